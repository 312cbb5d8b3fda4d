/*
 * Tests the channel manager against a local fake WebSocket service. It covers ChannelProviderErr's
 * text forms, grant-list parsing, and a ChannelManager fixture whose grants come from a scripted
 * provider. Each test drives manager coroutines on the fixture's two-thread Runtime. It then reads
 * the shared socket map, the program-logs flag and the stored position records through small
 * coroutines that take the same locks the manager takes. SetUp scales time to 0.05 and points
 * position files at a temporary directory, and TearDown undoes both. Some tests run single
 * keep-alive and message-processing passes by hand so that ping counts are deterministic.
 */
#include <arpa/inet.h>
#include <gtest/gtest.h>
#include <netinet/in.h>
#include <sys/socket.h>
#include <unistd.h>

#include <algorithm>
#include <future>
#include <nlohmann/json.hpp>

#include "channel_manager/api_response.hpp"
#include "channel_manager/manager.hpp"
#include "parts/cc/cc_global.hpp"
#include "parts/cc/program_logs.hpp"
#include "platform/encoding.hpp"
#include "platform/timing.hpp"
#include "tests/channels/channel_support.hpp"
#include "tests/cloud/cloud_support.hpp"
#include "tests/fakes/fake_channel_service.hpp"
#include "tests/support/log_capture.hpp"

namespace velmora::channel_test {
namespace {

using channel_manager::ChannelManager;
using channel_manager::ChannelProviderErr;
using Kind = channel_manager::ChannelProviderErr::Kind;
using fakes::FakeChannelService;

// Each kind's display form puts a fixed phrase before the message, and its debug form wraps the
// message in the kind's name and a quoted string. The third case checks that quotes, newline and
// backslash are escaped in the debug form but left raw in the display form.
TEST(ChannelProviderErrTest, DisplayAndDebugForms) {
  struct Case {
    Kind kind;
    std::string message;
    std::string display;
    std::string debug;
  };
  const std::vector<Case> cases = {
      {Kind::WebSocketConnErr, "refused", "WebSocket connection failed: refused", "WebSocketConnErr(\"refused\")"},
      {Kind::UnknownWebSocketTypeReturned, "other", "Unknown type of web socket returned: other",
       "UnknownWebSocketTypeReturned(\"other\")"},
      {Kind::CannotSendMsgErr, "a \"b\"\n\\", "Cannot send message: a \"b\"\n\\",
       "CannotSendMsgErr(\"a \\\"b\\\"\\n\\\\\")"},
      {Kind::NoChannelFound, "p1", "No channel found for the given parameter: p1", "NoChannelFound(\"p1\")"},
      {Kind::NoGrants, "No channel grants found.", "No channel grants: No channel grants found.",
       "NoGrants(\"No channel grants found.\")"},
  };
  for (const auto& c : cases) {
    const ChannelProviderErr e(c.kind, c.message);
    EXPECT_EQ(e.display(), c.display);
    EXPECT_EQ(e.debug(), c.debug);
  }
}

// Only a JSON array of complete grant objects is accepted. Extra members such as "more" are
// ignored, while a repeated key at either level makes the whole text fail.
TEST(ChannelGrantsTest, ReadsArraysOfGrantsAndRefusesEverythingElse) {
  const std::string good =
      R"({"channelType":{"programId":"p1","type":"program-log-channel"},"url":"ws://h/x","channelName":"n1","more":1})";
  auto ok = channel_manager::parse_channel_grants("[" + good + "]");
  ASSERT_TRUE(ok) << ok.error().message;
  ASSERT_EQ(ok->size(), 1u);
  // grant() takes url, name and program id in that order, with the type defaulting to
  // program-log-channel, so it builds the same grant the parser read.
  EXPECT_EQ((*ok)[0], grant("ws://h/x", "n1", "p1"));

  // An empty array parses to an empty list, not to an error.
  auto empty = channel_manager::parse_channel_grants("[]");
  ASSERT_TRUE(empty);
  EXPECT_TRUE(empty->empty());

  const std::vector<std::string> bad = {
      good,                                                                                        // not an array
      R"([{"url":5,"channelName":"n","channelType":{"type":"t","programId":"p"}}])",               // wrong type
      R"([{"url":"a","url":"b","channelName":"n","channelType":{"type":"t","programId":"p"}}])",   // repeated
      R"([{"url":"a","channelName":"n","channelType":{"type":"t","type":"u","programId":"p"}}])",  // nested repeat
      R"([{"url":"a","channelType":{"type":"t","programId":"p"}}])",                               // missing member
      R"([{"url":"a","channelName":"n","channelType":"program-log-channel"}])",                    // wrong nested type
      "not json",
  };
  // The streamed text names the failing input in the report.
  for (const auto& text : bad) EXPECT_FALSE(channel_manager::parse_channel_grants(text)) << text;
}

// A listener that never accepts: the kernel completes the TCP handshake, nobody answers.
class SilentListener {
 public:
  // sin_port is zero from the value-initialised addr, so bind lets the kernel choose a free
  // loopback port, which getsockname then reads back. A failure only records a test failure;
  // construction still completes.
  SilentListener() : fd_(::socket(AF_INET, SOCK_STREAM, 0)) {
    sockaddr_in addr{};
    addr.sin_family = AF_INET;
    addr.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    socklen_t len = sizeof addr;
    if (fd_ < 0 || ::bind(fd_, reinterpret_cast<sockaddr*>(&addr), sizeof addr) != 0 || ::listen(fd_, 8) != 0 ||
        ::getsockname(fd_, reinterpret_cast<sockaddr*>(&addr), &len) != 0) {
      ADD_FAILURE() << "cannot listen";
    }
    port_ = ntohs(addr.sin_port);
  }
  ~SilentListener() { close(); }
  std::string url() const { return "ws://127.0.0.1:" + std::to_string(port_) + "/silent"; }
  // A test may call this early. std::exchange leaves fd_ at -1, so the later destructor call does
  // nothing.
  void close() {
    if (fd_ >= 0) ::close(std::exchange(fd_, -1));
  }

 private:
  int fd_;
  std::uint16_t port_ = 0;
};

// manager_ holds provider_, so a test changes the grants the manager sees by calling
// provider_->set at any point, including between the re-syncs the manager runs on its own.
class ChannelManagerTest : public ::testing::Test {
 protected:
  void SetUp() override {
    // 0.5 s for a channel connection to a local stand-in, enough on a loaded machine.
    platform::timing::set_scale_for_tests(0.05);
    // Position records go under this test's temporary directory, so stored_record and
    // stored_position only see files written during this test.
    parts::program_logs::set_positions_directory_for_tests(dir_ / "positions");
  }
  void TearDown() override {
    // An empty path removes the override, and then the time scale goes back to 1.0.
    parts::program_logs::set_positions_directory_for_tests({});
    platform::timing::set_scale_for_tests(1.0);
  }

  // The flag is a lock-guarded bool shared with the manager. Reading it in a coroutine on rt_
  // waits for the same lock, so it never sees a half-done update.
  bool flag_value() {
    return rt_.run([](parts::cc::SharedProgramLogsFlag f) -> asio::awaitable<bool> {
      auto g = co_await f->lock();
      co_return *g;
    }(flag_));
  }
  void set_flag(bool v) {
    rt_.run([](parts::cc::SharedProgramLogsFlag f, bool v) -> asio::awaitable<void> {
      auto g = co_await f->lock();
      *g = v;
    }(flag_, v));
  }
  // The socket map's keys, sorted so comparisons do not depend on the map's iteration order.
  std::vector<std::string> names() {
    return rt_.run([](channel_manager::SharedSocketMap s) -> asio::awaitable<std::vector<std::string>> {
      auto map = co_await s->lock();
      std::vector<std::string> out;
      for (const auto& e : *map) out.push_back(e.first);
      std::sort(out.begin(), out.end());
      co_return out;
    }(manager_.sockets));
  }
  // Locks the map first and then the single socket. It returns nullopt once the channel is no
  // longer managed, so a check that pings(n) != 0 also stays true after the channel is removed.
  std::optional<std::uint16_t> pings(const std::string& name) {
    return rt_.run(
        [](channel_manager::SharedSocketMap s, std::string n) -> asio::awaitable<std::optional<std::uint16_t>> {
          auto map = co_await s->lock();
          auto it = map->find(n);
          if (it == map->end()) co_return std::nullopt;
          auto sock = co_await it->second->lock();
          co_return sock->pings_in_flight;
        }(manager_.sockets, name));
  }
  // Pings sent on the first connection to `path`.
  std::ptrdiff_t pings_sent(const std::string& path) {
    // Only the first connection counts, so a reconnection to the same path does not add to the
    // total.
    auto c = service_.connections(path);
    if (c.empty()) return 0;
    return std::count_if(c[0].frames.begin(), c[0].frames.end(),
                         [](const fakes::WsFrame& f) { return f.kind == fakes::WsFrame::Kind::Ping; });
  }
  // Counts exact matches of whole captured lines, level prefix included.
  static std::size_t count(const testing::LogCapture& logs, const std::string& message) {
    const auto m = logs.messages();
    return static_cast<std::size_t>(std::count(m.begin(), m.end(), message));
  }

  // First, so that it goes last: the sockets need their io_context while they close.
  Runtime rt_;
  cloud_test::TempDir dir_;
  FakeChannelService service_;
  std::shared_ptr<ScriptedProvider> provider_ = std::make_shared<ScriptedProvider>();
  // Built from provider_, which is declared earlier so it already exists here.
  ChannelManager manager_{provider_};
  parts::cc::SharedProgramLogsFlag flag_ = parts::cc::make_program_logs_up_to_date();
};

// A provider answering nullopt makes initialize and update_managed_channels each report NoGrants,
// with different messages. Neither opens a channel or leaves a keep-alive task logging pings, and
// the flag stays as it was.
TEST_F(ChannelManagerTest, InitializeWithNoGrantListOpensNothingAndStartsNoTask) {
  testing::LogCapture logs;
  provider_->set(std::nullopt);
  auto r = rt_.run(manager_.initialize(flag_));
  ASSERT_TRUE(r);
  EXPECT_EQ(*r,
            ChannelProviderErr(Kind::NoGrants,
                               "Failed to retrieve channel grants during initialisation. The API returned no data."));
  auto u = rt_.run(manager_.update_managed_channels(flag_));
  ASSERT_TRUE(u);
  EXPECT_EQ(*u, ChannelProviderErr(Kind::NoGrants, "No channel grants found."));
  std::this_thread::sleep_for(std::chrono::milliseconds(400));  // several scaled keep-alive periods
  EXPECT_EQ(count(logs, "DEBUG: Pinging program channels."), 0u);
  EXPECT_TRUE(flag_value());
}

// The middle one of three grants fails. A type that differs only by a trailing blank or by letter
// case is rejected as unknown, and a connection to port 1 is refused. The first channel stays
// open, the third is never dialled, the flag is cleared and no keep-alive starts.
TEST_F(ChannelManagerTest, InitializeStopsAtTheFirstFailingGrant) {
  struct Case {
    std::string label;
    channel_manager::ChannelGrant failing;
    Kind kind;
  };
  const std::vector<Case> cases = {
      {"trailing blank", grant(service_.url("/b"), "n2", "p2", "program-log-channel "),
       Kind::UnknownWebSocketTypeReturned},
      {"other case", grant(service_.url("/b"), "n2", "p2", "Program-log-channel"), Kind::UnknownWebSocketTypeReturned},
      {"refused", grant("ws://127.0.0.1:1/b", "n2", "p2"), Kind::WebSocketConnErr},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.label);
    testing::LogCapture logs;
    // Assigning a fresh manager gives each case an empty socket map, since the helpers read
    // manager_.sockets.
    ChannelManager manager(provider_);
    manager_ = manager;
    // Set before each case, so the clear checked at the end comes from this case's first channel
    // being added.
    set_flag(true);
    provider_->set(
        std::vector{grant(service_.url("/a"), "n1", "p1"), c.failing, grant(service_.url("/c"), "n3", "p3")});
    auto r = rt_.run(manager_.initialize(flag_));
    ASSERT_TRUE(r);
    EXPECT_EQ(r->kind(), c.kind);
    if (c.kind == Kind::UnknownWebSocketTypeReturned) {
      // For an unknown type, the error message is the rejected type string itself.
      EXPECT_EQ(r->message(), c.failing.channel_type.type);
    }
    EXPECT_EQ(names(), std::vector<std::string>{"n1"});
    EXPECT_TRUE(service_.connections("/c").empty());
    EXPECT_FALSE(flag_value());
    std::this_thread::sleep_for(std::chrono::milliseconds(400));  // several scaled keep-alive periods
    EXPECT_EQ(count(logs, "DEBUG: Pinging program channels."), 0u);
  }
}

// The two grants share one name. The map keeps a single entry, which holds the later connection,
// and the earlier connection is closed. The test waits for the close because it reaches the fake
// service asynchronously.
TEST_F(ChannelManagerTest, RepeatedNameKeepsTheSecondConnectionAndClosesTheFirst) {
  provider_->set(std::vector{grant(service_.url("/first"), "n", "p1"), grant(service_.url("/second"), "n", "p1")});
  // initialize returns an empty optional when there is no error.
  ASSERT_FALSE(rt_.run(manager_.initialize(flag_)));
  EXPECT_EQ(names(), std::vector<std::string>{"n"});
  EXPECT_TRUE(FakeChannelService::wait_until([&] {
    auto first = service_.connections("/first");
    return first.size() == 1 && !first[0].open;
  }));
  auto second = service_.connections("/second");
  ASSERT_EQ(second.size(), 1u);
  EXPECT_TRUE(second[0].open);
}

// Only adding a channel clears the flag. The empty grant list at the end neither removes n1 or n2
// nor clears the flag.
TEST_F(ChannelManagerTest, RefreshAddsOnlyNewNames) {
  provider_->set(std::vector{grant(service_.url("/a"), "n1", "p1")});
  ASSERT_FALSE(rt_.run(manager_.update_managed_channels(flag_)));
  set_flag(true);
  testing::LogCapture logs;
  // n1 comes with another URL and n0 is no longer granted: both are left as they are.
  provider_->set(std::vector{grant(service_.url("/other"), "n1", "p1"), grant(service_.url("/b"), "n2", "p2")});
  ASSERT_FALSE(rt_.run(manager_.update_managed_channels(flag_)));
  EXPECT_EQ(names(), (std::vector<std::string>{"n1", "n2"}));
  EXPECT_TRUE(service_.connections("/other").empty());
  // Exactly one log line, showing that only n2 was added.
  EXPECT_EQ(logs.messages(),
            std::vector<std::string>{"INFO: New channel with name n2 discovered. Adding to managed list."});
  EXPECT_FALSE(flag_value());
  set_flag(true);
  provider_->set(std::vector<channel_manager::ChannelGrant>{});
  ASSERT_FALSE(rt_.run(manager_.update_managed_channels(flag_)));
  EXPECT_EQ(names(), (std::vector<std::string>{"n1", "n2"}));
  EXPECT_TRUE(flag_value());
}

// An attempt on a listener that never answers the WebSocket handshake must end with
// WebSocketConnErr within the scaled connection bound. Nothing is added and the flag is left
// alone.
TEST_F(ChannelManagerTest, ConnectionAttemptToASilentPeerIsBounded) {
  SilentListener silent;
  const std::string url = silent.url();

  auto r = rt_.run(manager_.add_managed_channel(grant(url, "n", "p1"), flag_));
  // Closed only after the attempt has returned, since the attempt needs the listener.
  silent.close();
  ASSERT_TRUE(r);
  EXPECT_EQ(r->kind(), Kind::WebSocketConnErr);
  EXPECT_TRUE(names().empty());
  EXPECT_TRUE(flag_value());
}

// Lines for p1 go out as a JSON frame whose payload member is base64 of an inner object holding
// the body and createdAt. createdAt is the line's RFC 3339 time as an integer count of
// nanoseconds.
TEST_F(ChannelManagerTest, SingleLineGoesToTheProgramsChannelOrBecomesTheResumePosition) {
  provider_->set(std::vector{grant(service_.url("/a"), "program-log-channel-p1", "p1")});
  ASSERT_FALSE(rt_.run(manager_.initialize(flag_)));
  testing::LogCapture logs;

  const std::string time = "2024-06-10T06:13:21.000000001Z";
  ASSERT_FALSE(rt_.run(manager_.send_program_log("p1", "hello world", time)));
  ASSERT_TRUE(FakeChannelService::wait_until([&] { return service_.texts("/a").size() == 1; }));
  auto frame = nlohmann::json::parse(service_.texts("/a")[0]);
  auto inner = platform::encoding::base64_decode(frame.at("payload").get<std::string>());
  ASSERT_TRUE(inner);
  EXPECT_EQ(*inner, R"({"body":"hello world","createdAt":1718000001000000001})");
  EXPECT_TRUE(logs.contains("DEBUG: sent PROGRAM_LOG: hello world with the timestamp: " + time));
  EXPECT_FALSE(stored_position("p1"));  // a line that went out leaves the position alone

  // With no channel for p2 the send fails with NoChannelFound naming the program. The line's time
  // becomes p2's stored position instead: 1718000001000000001 ns is cut to 1718000001000000 µs,
  // and position_before subtracts the scaled resume backtrack from that.
  auto missing = rt_.run(manager_.send_program_log("p2", "lost", time));
  ASSERT_TRUE(missing);
  EXPECT_EQ(*missing, ChannelProviderErr(Kind::NoChannelFound, "p2"));
  EXPECT_EQ(stored_position("p2"), position_before(1718000001000000));
}

// The 250 messages go out as separate text frames, in order and only on p2's channel. Unlike a
// single line, each batch frame is the raw message string.
TEST_F(ChannelManagerTest, BatchGoesOutInOrderOnTheProgramsChannel) {
  provider_->set(std::vector{grant(service_.url("/a"), "program-log-channel-p1", "p1"),
                             grant(service_.url("/b"), "program-log-channel-p2", "p2")});
  ASSERT_FALSE(rt_.run(manager_.initialize(flag_)));
  testing::LogCapture logs;
  std::vector<std::string> messages;
  for (int i = 0; i < 250; ++i) messages.push_back("m" + std::to_string(i));
  ASSERT_FALSE(rt_.run(manager_.send_program_batch_logs("p2", messages)));
  ASSERT_TRUE(FakeChannelService::wait_until([&] { return service_.texts("/b").size() == 250; }));
  EXPECT_EQ(service_.texts("/b"), messages);
  EXPECT_TRUE(service_.texts("/a").empty());
  EXPECT_TRUE(logs.contains("DEBUG: Sent 250 logs for batching."));

  // A batch for an unmanaged program reports NoChannelFound with the program id.
  auto none = rt_.run(manager_.send_program_batch_logs("p3", messages));
  ASSERT_TRUE(none);
  EXPECT_EQ(*none, ChannelProviderErr(Kind::NoChannelFound, "p3"));
}

// With pings unanswered, the count in flight rises with each keep-alive pass. The log must show
// two re-position instructions before the removal at three pings, and the stored record is left
// with refresh_tailing set. The grant is still offered, so the periodic re-sync reconnects, making
// a second connection on /a.
TEST_F(ChannelManagerTest, SilentChannelIsRepositionedTwiceRemovedAndReaddedByTheResync) {
  service_.answer_pings(false);
  provider_->set(std::vector{grant(service_.url("/a"), "n", "p1")});
  testing::LogCapture logs;
  ASSERT_FALSE(rt_.run(manager_.initialize(flag_)));
  // Set after initialize has cleared it, so the later clear can only come from the re-sync.
  set_flag(true);

  const std::string removal = "DEBUG: Channel 'n' failed to respond after 3 pings. Removing it.";
  ASSERT_TRUE(FakeChannelService::wait_until([&] { return count(logs, removal) == 1; }));
  const auto m = logs.messages();
  const auto removed_at = std::find(m.begin(), m.end(), removal);
  // Only instructions logged before the removal line are counted.
  EXPECT_EQ(std::count(m.begin(), removed_at, "DEBUG: Instructed to re-position the logs for program_id p1"), 2);
  auto record = stored_record("p1");
  ASSERT_TRUE(record);
  EXPECT_TRUE(record->refresh_tailing);

  // Still granted: the re-sync opens it again, and that clears the program-logs flag.
  ASSERT_TRUE(FakeChannelService::wait_until([&] { return service_.connections("/a").size() == 2; }));
  EXPECT_TRUE(FakeChannelService::wait_until([&] { return !flag_value(); }));
  EXPECT_TRUE(logs.contains("INFO: New channel with name n discovered. Adding to managed list."));
}

// With pings answered, ten passes never reach the re-position threshold, and at most one ping is
// outstanding when checked.
TEST_F(ChannelManagerTest, AnsweringChannelIsNeverRepositioned) {
  provider_->set(std::vector{grant(service_.url("/a"), "n", "p1")});
  testing::LogCapture logs;
  ASSERT_FALSE(rt_.run(manager_.initialize(flag_)));
  // Ten keep-alive passes at the test scale.
  ASSERT_TRUE(FakeChannelService::wait_until([&] { return pings_sent("/a") >= 10; }));
  EXPECT_EQ(count(logs, "DEBUG: Instructed to re-position the logs for program_id p1"), 0u);
  EXPECT_EQ(names(), std::vector<std::string>{"n"});
  // value_or(99) makes a removed channel fail the check.
  EXPECT_LE(pings("n").value_or(99), 1);
}

// The processing task started over an empty list still reads a channel the re-sync adds later:
// its pongs keep the channel from being repositioned.
TEST_F(ChannelManagerTest, ChannelAddedLaterToAnEmptyListIsProcessed) {
  // initialize succeeds with an empty list; the grant set afterwards reaches the manager through
  // the re-sync.
  provider_->set(std::vector<channel_manager::ChannelGrant>{});
  testing::LogCapture logs;
  ASSERT_FALSE(rt_.run(manager_.initialize(flag_)));
  provider_->set(std::vector{grant(service_.url("/a"), "n", "p1")});
  // Six pings on the new channel without any re-positioning show that its pongs were read.
  ASSERT_TRUE(FakeChannelService::wait_until([&] { return pings_sent("/a") >= 6; }));
  EXPECT_EQ(count(logs, "DEBUG: Instructed to re-position the logs for program_id p1"), 0u);
  EXPECT_EQ(names(), std::vector<std::string>{"n"});
}

// Sets pings_in_flight by hand and calls message_processing_pass directly. Each step shows one
// incoming frame bringing the counter back to zero and clearing refresh_tailing, while the stored
// timestamp is kept.
TEST_F(ChannelManagerTest, ProcessingResetsCountersAndReleasesThePosition) {
  provider_->set(std::vector{grant(service_.url("/a"), "n", "p1")});
  ASSERT_FALSE(rt_.run(manager_.update_managed_channels(flag_)));
  testing::LogCapture logs;
  auto set_pings = [&](std::uint16_t v) {
    rt_.run([](channel_manager::SharedSocketMap s, std::uint16_t v) -> asio::awaitable<void> {
      auto map = co_await s->lock();
      auto sock = co_await map->at("n")->lock();
      sock->pings_in_flight = v;
    }(manager_.sockets, v));
  };
  auto pass_until_zero = [&] {
    // Capped at 200 passes, so a frame that never arrives fails the test instead of hanging it.
    for (int i = 0; i < 200 && pings("n") != 0; ++i) rt_.run(ChannelManager::message_processing_pass(manager_.sockets));
    return pings("n") == 0;
  };
  // The server-side id of the first connection, used to push frames to the client.
  const auto id = service_.connections("/a").at(0).id;

  // A text frame of any content releases the position.
  parts::program_logs::LogPositions frozen;
  // The braces set the position's timestamp, which is read back below as last_position's
  // timestamp.
  frozen.set_position("p1", {"123"});
  frozen.refresh_tailing = true;
  ASSERT_TRUE(frozen.save("p1"));
  set_pings(2);
  service_.send_text(id, "not json");
  ASSERT_TRUE(pass_until_zero());
  auto record = stored_record("p1");
  ASSERT_TRUE(record);
  EXPECT_FALSE(record->refresh_tailing);
  EXPECT_EQ(record->last_position.at("p1").timestamp, "123");

  // A malformed position file is replaced by an empty record.
  cloud_test::write_file(parts::program_logs::position_file("p1"), "{oops");
  set_pings(1);
  service_.send_text(id, "");
  ASSERT_TRUE(pass_until_zero());
  // The replacement compares equal to a default-constructed LogPositions.
  EXPECT_EQ(stored_record("p1"), parts::program_logs::LogPositions{});

  // A close frame counts as an answer but is not understood.
  set_pings(2);
  service_.close(id);
  ASSERT_TRUE(pass_until_zero());
  EXPECT_TRUE(logs.contains("DEBUG: Unsupported message type received on channel n."));
}

// A pong that comes late, after the keep-alive has frozen the position for the unanswered ping,
// shows the channel answers again: the freeze ends with it, as with a text frame. Otherwise only
// the cloud's next text frame, which may never come, would let the position move again.
TEST_F(ChannelManagerTest, LatePongEndsTheFreezeOfThePosition) {
  provider_->set(std::vector{grant(service_.url("/a"), "n", "p1")});
  ASSERT_FALSE(rt_.run(manager_.update_managed_channels(flag_)));
  parts::program_logs::LogPositions record;
  record.set_position("p1", {"123"});
  ASSERT_TRUE(record.save("p1"));

  // The service reads nothing meanwhile: the first ping goes unanswered, the second freezes.
  service_.stall(true);
  // Each pass sends a ping. The second pass, finding one already unanswered, writes
  // refresh_tailing into p1's record.
  rt_.run(ChannelManager::keep_alive_pass(manager_.sockets));
  rt_.run(ChannelManager::keep_alive_pass(manager_.sockets));
  ASSERT_EQ(pings("n"), 2);
  ASSERT_TRUE(stored_record("p1").value().refresh_tailing);

  // Then it answers both pings.
  service_.stall(false);
  // These passes read the two late pongs. The counter returning to zero must also clear
  // refresh_tailing and keep timestamp 123.
  for (int i = 0; i < 200 && pings("n") != 0; ++i) rt_.run(ChannelManager::message_processing_pass(manager_.sockets));
  ASSERT_EQ(pings("n"), 0);
  const auto after = stored_record("p1").value();
  EXPECT_FALSE(after.refresh_tailing);
  EXPECT_EQ(after.last_position.at("p1").timestamp, "123");
}

// No channel operation waits while it holds a lock another one needs: a batch for one program
// goes out at once while the keep-alive pauses after re-positioning another program, and while a
// channel is being opened to a peer that never answers.
TEST_F(ChannelManagerTest, ABatchGoesOutWhileOtherChannelsWait) {
  // Real durations: a re-positioning pause of 2 s, a connection attempt bounded at 10 s.
  platform::timing::set_scale_for_tests(1.0);
  // Two channels, so that one can be held up while the other's batch is sent.
  provider_->set(std::vector{grant(service_.url("/a"), "n1", "p1"), grant(service_.url("/b"), "n2", "p2")});
  ASSERT_FALSE(rt_.run(manager_.update_managed_channels(flag_)));
  // Sends a batch for p2; true when it went out while `other` was still under way.
  auto goes_out_before = [&](auto& other) {
    // Spawned with a future, so this thread waits only for the batch while the other operation
    // runs on the worker threads.
    auto sent = asio::co_spawn(rt_.context(), manager_.send_program_batch_logs("p2", {"m"}), asio::use_future);
    const bool ok = !sent.get();
    // A zero wait_for only polls: the other operation must still be unfinished once the batch has
    // gone out.
    return ok && other.wait_for(std::chrono::seconds(0)) != std::future_status::ready;
  };

  testing::LogCapture logs;
  // One ping in flight makes the next keep-alive pass treat n1 as silent, re-position p1 and then
  // pause.
  rt_.run([](channel_manager::SharedSocketMap s) -> asio::awaitable<void> {
    auto map = co_await s->lock();
    auto socket = co_await map->at("n1")->lock();
    socket->pings_in_flight = 1;
  }(manager_.sockets));
  auto pass = asio::co_spawn(rt_.context(), ChannelManager::keep_alive_pass(manager_.sockets), asio::use_future);
  // Waits for the re-position log, so the batch is sent during the pause and not before it.
  ASSERT_TRUE(FakeChannelService::wait_until(
      [&] { return logs.contains("DEBUG: Instructed to re-position the logs for program_id p1"); }));
  EXPECT_TRUE(goes_out_before(pass));
  pass.wait();

  SilentListener silent;
  const std::string url = silent.url();
  auto adding =
      asio::co_spawn(rt_.context(), manager_.add_managed_channel(grant(url, "n3", "p3"), flag_), asio::use_future);
  // Gives the connection attempt time to start, stretched by test_slowdown, so the batch overlaps
  // it.
  std::this_thread::sleep_for(std::chrono::milliseconds(100) * platform::timing::test_slowdown());
  EXPECT_TRUE(goes_out_before(adding));
  silent.close();
  adding.wait();
  // Each of the two batches reached p2's channel as one frame.
  EXPECT_EQ(service_.texts("/b"), (std::vector<std::string>{"m", "m"}));
}

}  // namespace
}  // namespace velmora::channel_test
