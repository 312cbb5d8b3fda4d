// The login and the device-program list against the fake cloud over real TLS.
#include "parts/api/agent_api.hpp"

#include <gtest/gtest.h>
#include <sys/resource.h>

#include <atomic>
#include <boost/asio/co_spawn.hpp>
#include <boost/asio/detached.hpp>
#include <boost/asio/io_context.hpp>
#include <functional>
#include <future>
#include <nlohmann/json.hpp>
#include <thread>

#include "parts/api/add_build_log.hpp"
#include "parts/logging.hpp"
#include "platform/blocking.hpp"
#include "tests/cloud/cloud_env.hpp"
#include "tests/support/log_capture.hpp"

namespace velmora::parts::api {
namespace {

using cloud_test::CREDENTIAL_HEADERS;
using cloud_test::literal;
using cloud_test::run;
using cloud_test::sent_headers;
using fakes::CloudAnswer;

// This is the login answer most tests use. The terminal grant holds only tokens, which is why
// requests_channel reads as nullopt in the first test.
constexpr const char* GRANTS = R"({"commandAndControlChannel":{"channel":"cc-topic","token":"cc-token"},)"
                               R"("strelonTunnel":{"consumerToken":"c-token","producerToken":"p-token"},)"
                               R"("terminalTunnel":{"requestsToken":"rt","responsesToken":"st"}})";
// This is the machineId value the login body must carry for the fixture's machine facts.
constexpr const char* FINGERPRINT = "a0f2ae8c8e9a4e63684390dfa6c2fc88dbfe8a0065e78da568b4e8db21ced092";

class Login : public cloud_test::CloudEnv {
 protected:
  // Each call loads the configuration anew, so a test can rewrite config/default.yml between
  // logins and the next login sees the change.
  std::optional<AuthorizeResponse> authorize() { return run(AgentApi{config::AgentConfig::load(), {}}.authorize()); }

  // The login body for the fixture's facts; `kernel` and `noise` as they should appear.
  std::string expected_body(const std::string& kernel, const std::optional<std::string>& noise) const {
    // deviceInfo is this machine's uname -a output as a JSON string, so the expected body follows
    // whatever host runs the test.
    const std::string device_info = nlohmann::json(cloud_test::shell_output("uname -a")).dump();
    // The body is compared as exact text with its keys in alphabetical order. Any reordered or
    // added key breaks the equality, and noisePublicKey is left out entirely when noise is
    // nullopt.
    return R"({"agentId":"agent-7","agentSecret":"s3cret","agentVersion":"1.0.24","architecture":")" +
           cloud_test::debian_architecture_of_this_machine() + R"(",)"
           R"("capabilities":["cloudlink","terminal"],"deviceInfo":)" +
           device_info + R"(,"kernelConfig":)" + kernel + R"(,"machineId":")" + FINGERPRINT + "\"" +
           (noise ? R"(,"noisePublicKey":")" + *noise + "\"" : "") +
           R"(,"operatingSystem":"linux","variant":"base+cloudlink+terminal"})";
  }
};

TEST_F(Login, SendsTheDeviceFactsAndReadsTheGrants) {
  cloud().set_answer("POST", "/agent/authenticate", CloudAnswer::json(GRANTS));
  testing::LogCapture logs;
  auto grants = authorize();
  ASSERT_TRUE(grants.has_value());
  EXPECT_EQ(grants->command_and_control_channel.channel, "cc-topic");
  EXPECT_EQ(grants->strelon_tunnel.producer_token, "p-token");
  ASSERT_TRUE(grants->terminal_tunnel.has_value());
  EXPECT_EQ(grants->terminal_tunnel->requests_channel, std::nullopt);

  const auto requests = cloud().requests();
  ASSERT_EQ(requests.size(), 1u);
  EXPECT_EQ(requests[0].method, "POST");
  EXPECT_EQ(requests[0].target, "/agent/authenticate");
  // No credential headers: the login carries them in its body.
  EXPECT_EQ(sent_headers(requests[0]),
            (std::vector<std::string>{"Content-Type: application/json", "Accept: application/json"}));
  // With the kernel config file present and a key pair available, kernelConfig is that file's text
  // as a JSON string and noisePublicKey is the fixture's key.
  EXPECT_EQ(requests[0].body,
            expected_body(nlohmann::json(cloud_test::KERNEL_CONFIG).dump(), cloud_test::NOISE_PUBLIC));
  // A successful login writes no log line at any captured level.
  EXPECT_TRUE(logs.lines().empty());
}

TEST_F(Login, MissingFactsLeaveFieldsEmptyOrOut) {
  cloud().set_answer("POST", "/agent/authenticate", CloudAnswer::json(GRANTS));
  // Removing the release's kernel config makes kernelConfig an empty string and adds a DEBUG line,
  // yet the login still goes out.
  std::filesystem::remove(paths_.boot_dir / ("config-" + release_));
  // No key pair can be had: the body goes out with ten keys.
  cloud_test::write_file("config/default.yml", "agent_id: agent-7\nagent_secret: s3cret\n");
  // Key generation is replaced by one that always fails. With no stored key in the rewritten
  // configuration, noisePublicKey drops out of the body.
  terminal_identity::set_generator_for_tests(
      []() -> edge_terminal::Expected<edge_terminal::noise::AgentKeypair, edge_terminal::noise::NoiseError> {
        return edge_terminal::noise::NoiseError::library("unavailable");
      });
  testing::LogCapture logs;
  EXPECT_TRUE(authorize().has_value());
  const auto requests = cloud().requests();
  ASSERT_EQ(requests.size(), 1u);
  EXPECT_EQ(requests[0].body, expected_body(R"("")", std::nullopt));
  EXPECT_TRUE(logs.contains("DEBUG: Kernel config not found"));
}

// A configuration the agent cannot rewrite (its aliases cannot be written back unchanged) keeps
// no key pair: the pair made at the first login serves every later one, with one ERROR line,
// and is stored once the file takes it.
TEST_F(Login, AKeyPairThatCannotBeStoredIsKeptForTheRun) {
  cloud().set_answer("POST", "/agent/authenticate", CloudAnswer::json(GRANTS));
  // The self-referencing alias gives a file the agent cannot write back unchanged. Both logins
  // still succeed.
  const std::string file = "agent_id: agent-7\nagent_secret: s3cret\nloop: &self [*self]\n";
  cloud_test::write_file("config/default.yml", file);
  testing::LogCapture logs;
  ASSERT_TRUE(authorize().has_value());
  ASSERT_TRUE(authorize().has_value());

  const auto requests = cloud().requests();
  ASSERT_EQ(requests.size(), 2u);
  const auto key = [](const fakes::RecordedRequest& r) {
    return nlohmann::json::parse(r.body).value("noisePublicKey", "");
  };
  EXPECT_TRUE(cloud_test::is_hex64(key(requests[0]))) << requests[0].body;
  // The second login reuses the pair kept in memory instead of making a new one, and the persist
  // ERROR appears once across both logins.
  EXPECT_EQ(key(requests[1]), key(requests[0]));
  EXPECT_EQ(logs.messages(),
            std::vector<std::string>{"ERROR: Failed to persist Noise identity; will retry next authenticate"});
  // The unwritable file is left byte for byte as it was.
  EXPECT_EQ(cloud_test::read_file("config/default.yml"), file);

  // Once the file can take it, the same pair is stored.
  cloud_test::write_file("config/default.yml", "agent_id: agent-7\nagent_secret: s3cret\n");
  // After the file becomes a plain mapping, the third login sends the same key and stores it under
  // noise_public_key.
  ASSERT_TRUE(authorize().has_value());
  ASSERT_EQ(cloud().requests().size(), 3u);
  EXPECT_EQ(key(cloud().requests()[2]), key(requests[0]));
  EXPECT_EQ(config::AgentConfig("config/default.yml").get_text("noise_public_key"), key(requests[0]));
}

TEST_F(Login, AnswerBranches) {
  struct Case {
    const char* name;
    CloudAnswer answer;
    std::vector<std::string> logs;
  };
  // The 500 and 403 lines end with the base URL, so it is read once here for the expectations.
  const std::string dest = cloud().base_url();
  // A 200 without the Strelon grant and a 200 that is not JSON fail silently. A 401 logs at DEBUG
  // only when its body has a readable message field. Other statuses log TVX-E10002 with the status
  // and destination.
  const std::vector<Case> cases = {
      {"200 without the strelon grant",
       CloudAnswer::json(R"({"commandAndControlChannel":{"channel":"c","token":"t"}})"),
       {}},
      {"200 not JSON", CloudAnswer::json("<html>ok</html>"), {}},
      {"401 with a message",
       CloudAnswer::json(R"({"message":"Agent credentials rejected"})", 401),
       {"DEBUG: Error: Agent credentials rejected"}},
      {"401 without a readable message", CloudAnswer::json("Unauthorized", 401), {}},
      {"500",
       CloudAnswer::json("{}", 500),
       {"DEBUG: Error: 500, TVX-E10002 - Unhandled/unknown authentication error.. Dest: " + dest}},
      {"403",
       CloudAnswer::json("{}", 403),
       {"DEBUG: Error: 403, TVX-E10002 - Unhandled/unknown authentication error.. Dest: " + dest}},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    cloud().set_answer("POST", "/agent/authenticate", c.answer);
    testing::LogCapture logs;
    EXPECT_FALSE(authorize().has_value());
    EXPECT_EQ(logs.messages(), c.logs);
  }
}

TEST_F(Login, NoAnswerGivesNothingAndLogsNothing) {
  platform::timing::set_scale_for_tests(0.01);  // the 30 s time-out becomes 300 ms
  CloudAnswer silent;
  // The fake takes the request but never replies, so the login ends on its time-out. Exactly one
  // request is recorded, showing it was not retried.
  silent.never_answer = true;
  cloud().set_answer("POST", "/agent/authenticate", silent);
  testing::LogCapture logs;
  EXPECT_FALSE(authorize().has_value());
  EXPECT_EQ(cloud().requests().size(), 1u);

  // A refused connection also yields nullopt, and neither kind of failure writes a log line.
  use_closed_port();
  EXPECT_FALSE(authorize().has_value());
  EXPECT_TRUE(logs.lines().empty());
}

// Slow blocking work (children, flushes to disk) that fills the blocking pool does not hold up
// the login's facts: the login goes out while every such job still waits.
TEST_F(Login, GoesOutWhileSlowWorkFillsTheBlockingPool) {
  cloud().set_answer("POST", "/agent/authenticate", CloudAnswer::json(GRANTS));
  // release is a one-shot gate shared by every slow job. Each job counts itself in running and
  // then blocks until the test sets the value.
  std::promise<void> release;
  std::shared_future<void> released = release.get_future().share();
  std::atomic<int> running{0};
  boost::asio::io_context slow_loop(1);
  // Twice as many jobs as pool threads are started, so every pool thread is taken and further jobs
  // wait.
  for (int i = 0; i < 2 * platform::BLOCKING_THREADS; ++i) {
    boost::asio::co_spawn(
        slow_loop,
        [&]() -> boost::asio::awaitable<void> {
          co_await platform::run_blocking([&] {
            ++running;
            released.wait();
          });
        },
        boost::asio::detached);
  }
  // The slow loop runs on its own thread, leaving the test thread free. The test spins until
  // BLOCKING_THREADS jobs are inside the pool, which means the pool is full.
  std::thread slow_thread([&] { slow_loop.run(); });
  while (running < platform::BLOCKING_THREADS) std::this_thread::yield();

  // The login runs on another thread so the wait can give up after 10 s instead of hanging if the
  // login needed the pool.
  auto login = std::async(std::launch::async, [&] { return authorize(); });
  const bool answered = login.wait_for(std::chrono::seconds(10)) == std::future_status::ready;
  // The gate opens before anything is checked, so every slow job ends and the join cannot block
  // whatever the login did.
  release.set_value();
  slow_thread.join();
  EXPECT_TRUE(answered) << "the login waited for the slow jobs";
  EXPECT_TRUE(login.get().has_value());
}

TEST_F(Login, AnUnsupportedOperatingSystemEndsTheProcess) {
  // With Darwin as the operating-system type, the login ends the process with status 1 and a
  // TVX-E10004 line that names the type it read.
  cloud_test::write_file(paths_.ostype, "Darwin\n");
  // The threadsafe style runs the death test in a freshly started process, which suits a test
  // binary that may already run other threads.
  GTEST_FLAG_SET(death_test_style, "threadsafe");
  // The regex is matched against the child's standard error, so logging is installed inside the
  // child before the login.
  EXPECT_EXIT(
      {
        logging::install(spdlog::level::info);
        (void)authorize();
      },
      ::testing::ExitedWithCode(1), literal("ERROR: Error: TVX-E10004 - ") + ".*" + literal("You had Darwin."));
}

// Facts or credentials that cannot be had while the agent runs fail that login, with one ERROR
// line naming why; nothing is sent.
TEST_F(Login, UnusableFactsOrCredentialsFailTheLoginAlone) {
  cloud().set_answer("POST", "/agent/authenticate", CloudAnswer::json(GRANTS));
  const struct {
    const char* name;
    std::function<void()> arrange;
    std::string line;
  } cases[] = {
      {"no machine id", [&] { std::filesystem::remove(paths_.etc_machine_id); },
       "ERROR: Could not log in: TVX-E10006 - Could not compute the machine fingerprint due to WMI or otherwise. "
       "FileNotFound: Could not find the files containing the System ID"},
      {"no operating-system type", [&] { std::filesystem::remove(paths_.ostype); },
       "ERROR: Could not log in: TVX-E10005 - Could not detect the operating system. (" + paths_.ostype.string() +
           ": No such file or directory)"},
      {"no agent secret", [] { cloud_test::write_file("config/default.yml", "agent_id: agent-7\n"); },
       "ERROR: Could not log in: TVX-E10009 - The configuration YAML file is missing the Agent secret key."},
      {"no agent id", [] { cloud_test::write_file("config/default.yml", "agent_secret: s\n"); },
       "ERROR: Could not log in: TVX-E10008 - The configuration YAML file is missing the agent ID key."},
      {"no configuration", [] { std::filesystem::remove("config/default.yml"); },
       "ERROR: Could not log in: TVX-E10007 - The configuration YAML file is malformed or missing. "
       "(config/default.yml: No such file or directory)"},
  };
  // The three files are saved first so each case can break one, and the loop restores all three
  // afterwards. Each case therefore meets only its own fault.
  const std::string facts[] = {cloud_test::read_file(paths_.etc_machine_id), cloud_test::read_file(paths_.ostype),
                               cloud_test::read_file("config/default.yml")};
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    c.arrange();
    testing::LogCapture logs;
    EXPECT_FALSE(authorize().has_value());
    EXPECT_EQ(logs.messages(), std::vector<std::string>{c.line});
    cloud_test::write_file(paths_.etc_machine_id, facts[0]);
    cloud_test::write_file(paths_.ostype, facts[1]);
    cloud_test::write_file("config/default.yml", facts[2]);
  }
  // None of the failed logins sent anything, and once everything is restored the same fixture logs
  // in again.
  EXPECT_TRUE(cloud().requests().empty());
  EXPECT_TRUE(authorize().has_value());
}

// While alive, the process can open no descriptor: every open, socket or pipe fails with
// EMFILE, as when the agent has run out of descriptors.
class NoFreeDescriptors {
 public:
  // Only the soft limit drops to 0 while the hard limit stays as saved. The destructor can
  // therefore raise it back without privilege.
  NoFreeDescriptors() {
    ::getrlimit(RLIMIT_NOFILE, &saved_);
    rlimit none = saved_;
    none.rlim_cur = 0;
    ::setrlimit(RLIMIT_NOFILE, &none);
  }
  // Tying the restore to the destructor lifts the limit even when the guarded code ends early.
  ~NoFreeDescriptors() { ::setrlimit(RLIMIT_NOFILE, &saved_); }
  // A copy would restore the limit a second time when it is destroyed, so copying is deleted.
  NoFreeDescriptors(const NoFreeDescriptors&) = delete;
  NoFreeDescriptors& operator=(const NoFreeDescriptors&) = delete;

 private:
  rlimit saved_{};
};

// Each cloud call loads the configuration anew while the agent runs. When that load fails (no
// descriptor free, no memory, the file gone or broken), the call fails with an ERROR line that
// names the cause; the process goes on, and the same call works once descriptors are free.
TEST_F(Login, CloudCallsFailAloneWhileNoDescriptorIsFree) {
  cloud().set_answer("POST", "/agent/authenticate", CloudAnswer::json(GRANTS));
  cloud().set_answer("GET", "/agent/authenticated/programs", CloudAnswer::json(R"({"programs":[]})"));
  cloud().set_answer("POST", "/agent/authenticated/builds/add-log", CloudAnswer::json("{}"));
  using Call = std::function<boost::asio::awaitable<bool>()>;
  const struct {
    const char* name;
    Call call;
  } cases[] = {
      {"login",
       []() -> boost::asio::awaitable<bool> {
         // The AgentApi is built inside the coroutine, so its configuration load happens under the
         // limit and its failure names the descriptor error.
         const AgentApi api{config::AgentConfig::load(), {}};
         co_return (co_await api.authorize()).has_value();
       }},
      {"device programs",
       []() -> boost::asio::awaitable<bool> {
         const AgentApi api{config::AgentConfig::load(), {}};
         co_return (co_await api.get_device_programs()).has_value();
       }},
      {"build log",
       []() -> boost::asio::awaitable<bool> {
         co_return (co_await add_build_log::add_log_to_build_deployment("b-1", "Done.", false)).ok();
       }},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    testing::LogCapture logs;
    std::optional<bool> done;
    {
      // On Linux, Asio opens descriptors of its own when a context is built. The context must
      // therefore exist before the limit, or the test would fail before the call.
      boost::asio::io_context ctx;  // made while descriptors are still free
      boost::asio::co_spawn(
          ctx,
          [&]() -> boost::asio::awaitable<void> {
            // The guard lives in the coroutine frame, so the limit holds for exactly the awaited
            // call and is lifted before run returns.
            const NoFreeDescriptors none;
            done = co_await c.call();
          },
          boost::asio::detached);
      ctx.run();
    }
    // false rather than nullopt shows the call completed and reported failure, instead of throwing
    // or never finishing.
    ASSERT_EQ(done, false);
    const auto messages = logs.messages();
    ASSERT_EQ(messages.size(), 1u) << ::testing::PrintToString(messages);
    // Exactly one line is expected: at ERROR level, carrying EMFILE's message text.
    EXPECT_EQ(messages[0].rfind("ERROR: ", 0), 0u) << messages[0];
    EXPECT_NE(messages[0].find("Too many open files"), std::string::npos) << messages[0];

    // Once the limit is lifted, the same call succeeds against the same answers, so the failure
    // left nothing behind.
    EXPECT_TRUE(run(c.call()));
  }
}

class DevicePrograms : public cloud_test::CloudEnv {
 protected:
  std::optional<GetDeviceProgramsResponse> get() {
    // Each call loads the configuration anew, as the login fixture does.
    return run(AgentApi{config::AgentConfig::load(), {}}.get_device_programs());
  }
};

TEST_F(DevicePrograms, SendsCredentialsAndReadsTheList) {
  cloud().set_answer("GET", "/agent/authenticated/programs",
                     CloudAnswer::json(R"({"programs":[{"id":"p1","name":"Pump","hardRealtime":true}]})"));
  testing::LogCapture logs;
  auto programs = get();
  ASSERT_TRUE(programs.has_value());
  ASSERT_EQ(programs->programs.size(), 1u);
  EXPECT_EQ(programs->programs[0].id, "p1");
  // hardRealtime in the answer is read into hard_realtime.
  EXPECT_TRUE(programs->programs[0].hard_realtime);

  const auto requests = cloud().requests();
  ASSERT_EQ(requests.size(), 1u);
  EXPECT_EQ(requests[0].method, "GET");
  EXPECT_EQ(requests[0].target, "/agent/authenticated/programs");
  // Unlike the login, this request carries the credential headers and sends an empty body.
  EXPECT_EQ(sent_headers(requests[0]), CREDENTIAL_HEADERS);
  EXPECT_EQ(requests[0].body, "");
  EXPECT_TRUE(logs.lines().empty());
}

TEST_F(DevicePrograms, FailuresAreLoggedAtErrorLevel) {
  struct Case {
    const char* name;
    std::optional<CloudAnswer> answer;  // none: nothing listens
    std::string log_prefix;             // empty: nothing logged
  };
  const std::string unknown = "ERROR: Error: TVX-E10002 - Unhandled/unknown authentication error.";
  // A program entry holding only an id does not read as a program, so it counts as a wrong shape.
  // Read failures log the given prefix followed by their cause.
  const std::vector<Case> cases = {
      {"200 with programs of the wrong shape", CloudAnswer::json(R"({"programs":[{"id":"p1"}]})"),
       "ERROR: Could not read the device programs: "},
      {"200 not JSON", CloudAnswer::json("nope"), "ERROR: Could not read the device programs: "},
      {"401 with a message", CloudAnswer::json(R"({"message":"Unknown agent"})", 401), "ERROR: Error: Unknown agent"},
      {"401 without a readable message", CloudAnswer::json("", 401), ""},
      {"500", CloudAnswer::json("{}", 500), unknown},
      {"no answer", std::nullopt, unknown},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    // Every case sets its own address, so the cases do not depend on their order or on the closed
    // port a later case switches to.
    if (c.answer) {
      use_base(cloud().base_url());
      cloud().set_answer("GET", "/agent/authenticated/programs", *c.answer);
    } else {
      use_closed_port();
    }
    testing::LogCapture logs;
    EXPECT_FALSE(get().has_value());
    const auto messages = logs.messages();
    if (c.log_prefix.empty()) {
      EXPECT_TRUE(messages.empty());
    } else {
      ASSERT_EQ(messages.size(), 1u);
      // Only the prefix is compared, because the rest of the line carries the cause text.
      EXPECT_EQ(messages[0].rfind(c.log_prefix, 0), 0u) << messages[0];
    }
  }
}

}  // namespace
}  // namespace velmora::parts::api
