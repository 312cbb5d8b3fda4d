/*
 * Tests how parse_and_switch_message routes a raw message text to the installed command handlers,
 * and what the program-control handlers log when a request cannot be read or the container engine
 * cannot be reached. The Dispatch fixture installs recording handlers with
 * set_command_handlers_for_tests in SetUp and passes std::nullopt in TearDown. Each case clears
 * the shared call list, opens a fresh LogCapture, runs one dispatch on the cloud_test runtime and
 * then compares both the calls and the log lines exactly. ProgramControl points DOCKER_HOST at a
 * socket path that does not exist and puts the earlier value back afterwards.
 */
#include "parts/cc/dispatch.hpp"

#include <gtest/gtest.h>

#include <cstdlib>
#include <mutex>
#include <string>
#include <vector>

#include "parts/cc/program_commands.hpp"
#include "tests/cloud/cloud_support.hpp"
#include "tests/support/log_capture.hpp"

namespace velmora::parts::cc {
namespace {

namespace asio = boost::asio;

// What the recording handlers saw: "<handler> <data>".
std::mutex calls_mutex;
// Every recording handler appends here under calls_mutex, because handlers may run on runtime
// threads rather than the test thread. The tests clear it before each case.
std::vector<std::string> calls;

void record(std::string call) {
  std::lock_guard lock(calls_mutex);
  calls.push_back(std::move(call));
}

// A free function, assigned by address, rather than a lambda. It ignores the channel manager and
// the logs flag and records the data as compact JSON through dump.
asio::awaitable<void> record_deploy(nlohmann::json data, ChannelManagerHandle, SharedProgramLogsFlag) {
  record("deploy " + data.dump());
  co_return;
}

class Dispatch : public ::testing::Test {
 protected:
  void SetUp() override {
    // Clearing before the handlers are installed keeps records left by an earlier test out of this
    // test's expectations.
    calls.clear();
    CommandHandlers h;
    h.deploy_advise = &record_deploy;
    h.self_update = [] { record("self-update"); };
    h.stop_program = [](nlohmann::json data, SharedProgramLogsFlag) -> asio::awaitable<void> {
      record("stop " + data.dump());
      co_return;
    };
    h.start_program = [](nlohmann::json data, SharedProgramLogsFlag) -> asio::awaitable<void> {
      record("start " + data.dump());
      co_return;
    };
    h.remove_program = [](nlohmann::json data, SharedProgramLogsFlag) -> asio::awaitable<void> {
      record("remove " + data.dump());
      co_return;
    };
    h.program_overview = []() -> asio::awaitable<void> {
      record("overview");
      co_return;
    };
    h.wireguard_latest_config = [](const asio::any_io_executor&) { record("wireguard"); };
    set_command_handlers_for_tests(h);
  }
  void TearDown() override { set_command_handlers_for_tests(std::nullopt); }

  // The channel manager is null and the logs flag is fresh, and the recording handlers touch
  // neither. The test reads calls and logs only after cloud_test::run returns.
  static void dispatch(const std::string& text) {
    cloud_test::run([&]() -> asio::awaitable<int> {
      co_await parse_and_switch_message(text, nullptr, make_program_logs_up_to_date());
      co_return 0;
    }());
  }
};

// Each case expects exactly one handler call and no log line. Data is dumped from the parsed
// object, so its keys come out sorted: {"programId":"p1","force":true} is recorded as
// {"force":true,"programId":"p1"}. A missing data field reaches the handler as null. Self-update,
// overview and wireguard take no data, so the 42 and the extra field are ignored.
TEST_F(Dispatch, EachTypeReachesItsHandlerWithACopyOfData) {
  const struct {
    std::string command;
    std::string call;
  } cases[] = {
      {R"({"type":"deploy:advise","data":{"programId":"p"}})", R"(deploy {"programId":"p"})"},
      {R"({"type":"deploy:advise"})", "deploy null"},
      {R"({"type":"request:self-update","data":42})", "self-update"},
      {R"({"type":"request:stop-program","data":["p1"]})", R"(stop ["p1"])"},
      {R"({"data":{"programId":"p1","force":true},"type":"request:start-program"})",
       R"(start {"force":true,"programId":"p1"})"},
      {R"({"type":"request:remove-program","data":{"programId":"p1"}})", R"(remove {"programId":"p1"})"},
      // A request naming its program twice cannot be read; the handler gets nothing readable.
      {R"({"type":"request:remove-program","data":{"programId":"p1","programId":"p2"}})", "remove null"},
      {R"({"type":"request:program-overview","extra":1})", "overview"},
      {R"({"type":"wireguard:let-latest-config"})", "wireguard"},
  };
  // Streaming c.command into each expectation names the case that failed.
  for (const auto& c : cases) {
    calls.clear();
    testing::LogCapture logs;
    dispatch(c.command);
    EXPECT_EQ(calls, std::vector<std::string>{c.call}) << c.command;
    EXPECT_TRUE(logs.messages().empty()) << c.command;
  }
}

// Malformed JSON, including the unclosed object, and an unknown type both log an ERROR.
// Well-formed JSON that is not an object, or that has no string type, is dropped without a line.
// Type matching is exact, so the capital D and the trailing space are unknown types.
TEST_F(Dispatch, DroppedCommands) {
  const struct {
    std::string command;
    std::vector<std::string> logged;
  } cases[] = {
      {"not json", {"ERROR: A malformed message arrived."}},
      {R"({"type":"deploy:advise")", {"ERROR: A malformed message arrived."}},
      {"[1,2]", {}},
      {"5", {}},
      {R"({"type":5})", {}},
      {R"({"data":{}})", {}},
      {R"({"type":"Deploy:advise"})", {"ERROR: A message with an unsupported type arrived."}},
      {R"({"type":"request:self-update "})", {"ERROR: A message with an unsupported type arrived."}},
      {R"({"type":""})", {"ERROR: A message with an unsupported type arrived."}},
      // Data nested far deeper than any command needs is refused while parsing, before the
      // handlers' copy of it is made.
      {R"({"type":"deploy:advise","data":)" + std::string(100'000, '[') + std::string(100'000, ']') + "}",
       {"ERROR: A malformed message arrived."}},
  };
  for (const auto& c : cases) {
    calls.clear();
    testing::LogCapture logs;
    dispatch(c.command);
    // No case may reach a handler, not even the deeply nested deploy:advise, which is otherwise a
    // known type.
    EXPECT_TRUE(calls.empty()) << c.command;
    EXPECT_EQ(logs.messages(), c.logged) << c.command;
  }
}

// The program-control handlers against an engine address where nothing listens: what they
// log before and when the engine cannot be had.
class ProgramControl : public ::testing::Test {
 protected:
  // Any existing DOCKER_HOST is saved into old_ before it is overwritten (setenv's third argument
  // 1 allows overwriting), so TearDown can restore it.
  void SetUp() override {
    const char* old = std::getenv("DOCKER_HOST");
    if (old) old_ = old;
    ::setenv("DOCKER_HOST", "unix:///nonexistent/tavrilo-test/docker.sock", 1);
  }
  // Without a saved value the variable is unset rather than left pointing at the missing socket.
  void TearDown() override {
    if (old_) {
      ::setenv("DOCKER_HOST", old_->c_str(), 1);
    } else {
      ::unsetenv("DOCKER_HOST");
    }
  }
  // data goes through nlohmann::json::parse before the handler runs, so every caller must pass
  // valid JSON. The result is every message logged while the handler ran.
  template <typename Handler>
  static std::vector<std::string> run_handler(Handler handler, const std::string& data) {
    testing::LogCapture logs;
    cloud_test::run([&]() -> asio::awaitable<int> {
      co_await handler(nlohmann::json::parse(data), make_program_logs_up_to_date());
      co_return 0;
    }());
    return logs.messages();
  }
  std::optional<std::string> old_;
};

// The first block feeds requests whose shape does not fit: null, a numeric programId, an array and
// an empty object. Each gives exactly one deserialize error. The table then feeds a fitting
// request with an extra field, which is accepted and fails only when the engine client is created.
TEST_F(ProgramControl, UnreadableRequestsAndAMissingEngine) {
  using namespace program_control;
  const std::string start_bad = "ERROR: Got an advisory to start a program but could not deserialize the request.";
  const std::string stop_bad = "ERROR: Got an advisory to stop a program but could not deserialize the request.";
  const std::string remove_bad =
      "ERROR: Got an advisory to remove a docker program but could not deserialize the request.";
  EXPECT_EQ(run_handler(handle_start_program_message, "null"), std::vector<std::string>{start_bad});
  EXPECT_EQ(run_handler(handle_start_program_message, R"({"programId":7})"), std::vector<std::string>{start_bad});
  EXPECT_EQ(run_handler(handle_stop_program_message, R"(["p1","p2"])"), std::vector<std::string>{stop_bad});
  EXPECT_EQ(run_handler(handle_remove_program_message, "{}"), std::vector<std::string>{remove_bad});

  const struct {
    // The function-pointer type matches all three program_control handlers, so one table can hold
    // them.
    asio::awaitable<void> (*handler)(nlohmann::json, SharedProgramLogsFlag);
    std::string attempt;  // empty: the handler logs no attempt line
    std::string failure_prefix;
  } cases[] = {
      {handle_start_program_message, "INFO: Attempting to start program 'p1'.",
       "ERROR: Could not create Docker client to start program 'p1': "},
      {handle_stop_program_message, "INFO: Attempting to stop program 'p1'.",
       "ERROR: Could not create Docker client to stop program 'p1': "},
      {handle_remove_program_message, "", "ERROR: Could not create Docker client to remove program 'p1': "},
  };
  for (const auto& c : cases) {
    const auto lines = run_handler(c.handler, R"({"programId":"p1","other":true})");
    // Remove logs only its failure, while start and stop log an attempt line and then the failure.
    // ASSERT stops the test before front and back are read from a list of the wrong size.
    ASSERT_EQ(lines.size(), c.attempt.empty() ? 1u : 2u) << c.failure_prefix;
    if (!c.attempt.empty()) {
      EXPECT_EQ(lines.front(), c.attempt);
    }
    // rfind with position 0 returning 0 is a starts-with check. The text after the prefix comes
    // from the engine client's error and is not fixed.
    EXPECT_EQ(lines.back().rfind(c.failure_prefix, 0), 0u) << lines.back();
  }
}

}  // namespace
}  // namespace velmora::parts::cc
