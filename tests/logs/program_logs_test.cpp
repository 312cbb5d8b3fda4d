#include "parts/cc/program_logs.hpp"

#include <gtest/gtest.h>

#include <nlohmann/json.hpp>

#include "parts/log_positions.hpp"
#include "platform/encoding.hpp"
#include "platform/rfc3339.hpp"
#include "platform/timing.hpp"
#include "tests/channels/channel_support.hpp"
#include "tests/cloud/cloud_support.hpp"
#include "tests/fakes/fake_channel_service.hpp"
#include "tests/support/log_capture.hpp"

namespace velmora::channel_test {
namespace {

namespace pl = parts::cc::program_logs;
using fakes::FakeChannelService;

std::string decoded_payload(const nlohmann::json& message) {
  auto inner = platform::encoding::base64_decode(message.at("payload").get<std::string>());
  return inner.value_or("<not base64>");
}

TEST(CreatePayloadTest, EncodesBodyAndNanosecondTime) {
  struct Case {
    std::string body;
    std::string time;
    std::string inner;
  };
  const std::vector<Case> cases = {
      {"hello world", "2024-06-10T06:13:21.000000001Z", R"({"body":"hello world","createdAt":1718000001000000001})"},
      {"x", "2024-06-10T08:13:21+02:00", R"({"body":"x","createdAt":1718000001000000000})"},
      {"say \"hi\"\n", "1969-12-31T23:59:59Z", R"({"body":"say \"hi\"\n","createdAt":-1000000000})"},
      {"far", "2300-01-01T00:00:00Z", R"({"body":"far","createdAt":null})"},
  };
  for (const auto& c : cases) {
    const auto message = pl::create_payload(c.body, c.time);
    EXPECT_EQ(message.size(), 1u);
    EXPECT_EQ(decoded_payload(message), c.inner) << c.time;
  }
  // The log shipping writes the frame directly; it must be byte for byte the message's text.
  const std::vector<std::pair<std::string, std::string>> frames = {
      {"hello world", "2024-06-10T06:13:21.000000001Z"},
      {"say \"hi\"\n\t\\ \x01\x1f\x7f", "2024-06-10T08:13:21+02:00"},
      {"caf\xC3\xA9 \xE2\x82\xAC \xF0\x9F\x98\x80", "1969-12-31T23:59:59.5Z"},
      {"bad \xFF\xFE bytes", "2024-06-10T06:13:21Z"},
      {"", "2300-01-01T00:00:00Z"},
  };
  for (const auto& [body, time] : frames) {
    EXPECT_EQ(pl::payload_frame(body, platform::rfc3339::parse(time).value()), pl::create_payload(body, time).dump())
        << body;
  }
  // Standard, padded alphabet.
  EXPECT_EQ(pl::create_payload("\xFF\xFE", "2024-06-10T06:13:21Z").at("payload").get<std::string>().back(), '=');
}

class PositionTest : public ::testing::Test {
 protected:
  void SetUp() override { parts::program_logs::set_positions_directory_for_tests(dir_ / "positions"); }
  void TearDown() override { parts::program_logs::set_positions_directory_for_tests({}); }
  void update(const std::string& program_id, const std::string& time) {
    rt_.run(pl::update_log_position(program_id, time));
  }
  Runtime rt_;
  cloud_test::TempDir dir_;
};

TEST_F(PositionTest, UpdateStoresTheTimeMinusAMinuteAndReleasesTheFreeze) {
  parts::program_logs::LogPositions frozen;
  frozen.set_position("p1", {"5"});
  frozen.set_position("other", {"7"});
  frozen.refresh_tailing = true;
  ASSERT_TRUE(frozen.save("p1"));

  update("p1", "2024-06-10T06:13:21.000000001Z");
  auto record = stored_record("p1");
  ASSERT_TRUE(record);
  EXPECT_EQ(record->last_position.at("p1").timestamp, "1717999941000000");
  // Nobody reads another program's entry in this file: the save leaves it out.
  EXPECT_FALSE(record->last_position.contains("other"));
  EXPECT_FALSE(record->refresh_tailing);

  // Before 1970 the text carries a sign.
  update("p1", "1970-01-01T00:00:30Z");
  EXPECT_EQ(stored_position("p1"), "-30000000");

  // A malformed file is replaced by a record with just the new position.
  cloud_test::write_file(parts::program_logs::position_file("p2"), R"({"last_position":{}})");
  update("p2", "2024-06-10T06:13:21Z");
  auto replaced = stored_record("p2");
  ASSERT_TRUE(replaced);
  EXPECT_EQ(replaced->last_position.size(), 1u);
  EXPECT_EQ(replaced->last_position.at("p2").timestamp, "1717999941000000");
}

TEST_F(PositionTest, UnparsableTimeWritesNothing) {
  testing::LogCapture logs;
  ASSERT_TRUE(parts::program_logs::LogPositions{}.save("p1"));
  const auto before = cloud_test::read_file(parts::program_logs::position_file("p1"));
  update("p1", "yesterday");
  EXPECT_EQ(cloud_test::read_file(parts::program_logs::position_file("p1")), before);
  EXPECT_TRUE(logs.contains("DEBUG: Failed to parse log timestamp: yesterday"));
}

TEST(LineTest, PositionsAndSince) {
  struct Case {
    std::string text;
    std::optional<std::int64_t> parsed;
    std::int64_t since;
  };
  const std::vector<Case> cases = {
      {"1718000000123456", 1718000000123456, 1717999940},
      {"+42000000", 42000000, -18},
      {"-5000000", -5000000, -65},
      {"", std::nullopt, -60},
      {"-", std::nullopt, -60},
      {"12a", std::nullopt, -60},
      {"9223372036854775807", INT64_MAX, 2147483647},
      {"-9223372036854775808", INT64_MIN, -2147483648},
      {"9223372036854775808", std::nullopt, -60},
  };
  for (const auto& c : cases) {
    EXPECT_EQ(pl::line::parse_position(c.text), c.parsed) << c.text;
    EXPECT_EQ(pl::line::since_for_position(c.text), c.since) << c.text;
  }
}

TEST(LineTest, WhichLinesAreShipped) {
  struct Case {
    std::optional<std::string> stored;
    std::string time;
    bool ship;
  };
  const std::string stored = "1718000000123456";  // 2024-06-10T06:13:20.123456Z
  const std::vector<Case> cases = {
      {std::nullopt, "2024-06-10T06:13:21Z", true},
      {std::nullopt, "not-a-time", false},
      {stored, "2024-06-10T06:13:20.123456Z", false},
      {stored, "2024-06-10T06:13:20.123456001Z", true},
      {stored, "2024-06-10T06:13:19Z", false},
      {stored, "garbage", false},
      {std::string("letters"), "2030-01-01T00:00:00Z", false},
  };
  for (const auto& c : cases) EXPECT_EQ(pl::line::should_ship(c.stored, c.time), c.ship) << c.time;

  const auto parts = pl::line::split("2024-06-10T06:13:21Z hello  world\n");
  ASSERT_TRUE(parts);
  EXPECT_EQ(parts->first, "2024-06-10T06:13:21Z");
  EXPECT_EQ(parts->second, "hello  world\n");
  EXPECT_FALSE(pl::line::split("no-blank-here"));
}

// A position is gone on from only when the clock has reached it and it names a time.
TEST(LineTest, UsablePositions) {
  const auto now = std::chrono::system_clock::time_point(std::chrono::microseconds(1718000000123456));
  const std::vector<std::pair<std::string, bool>> cases = {
      {"1718000000123456", true},     {"1718000000123455", true}, {"-5", true}, {"1718000000123457", false},
      {"9223372036854775807", false}, {"letters", false},         {"", false},
  };
  for (const auto& [stored, usable] : cases)
    EXPECT_EQ(pl::line::usable_position(stored, now).has_value(), usable) << stored;
}

TEST(LineTest, InvalidUtf8IsReplaced) {
  const std::string r = "\xEF\xBF\xBD";
  const std::vector<std::pair<std::string, std::string>> cases = {
      {"plain caf\xC3\xA9 \xE2\x82\xAC \xF0\x9F\x98\x80", "plain caf\xC3\xA9 \xE2\x82\xAC \xF0\x9F\x98\x80"},
      {"a\xFF"
       "b",
       "a" + r + "b"},
      {"cut \xE2\x82", "cut " + r},         // a truncated sequence is one replacement
      {"\xC0\xAF", r + r},                  // overlong
      {"\xED\xA0\x80", r + r + r},          // surrogate
      {"\xF4\x90\x80\x80", r + r + r + r},  // beyond U+10FFFF
      {"\xE2\x28\xA1", r + "(" + r},
  };
  for (const auto& [in, out] : cases) EXPECT_EQ(pl::line::to_utf8_lossy(in), out);
}

// The shipping side of a tailing task against the channel service, fed lines directly: what a
// reopened log gives again is recognised line by line, whatever the times of the two streams.
class LogShipperTest : public ::testing::Test {
 protected:
  void SetUp() override {
    // Pauses after a send of 5 ms.
    platform::timing::set_scale_for_tests(0.01);
    parts::program_logs::set_positions_directory_for_tests(dir_ / "positions");
    provider_->set(std::vector{grant(service_.url("/logs"), "program-log-channel-p1", "p1")});
    ASSERT_FALSE(rt_.run(manager_.update_managed_channels(flag_)));
  }
  void TearDown() override {
    parts::program_logs::set_positions_directory_for_tests({});
    platform::timing::set_scale_for_tests(1.0);
  }

  // Queues one line of the log ("<time> <text>"); the time is the fraction of the second it
  // comes in, in nanoseconds.
  void line(pl::Stream stream, int nanos, const std::string& text) {
    char time[64];
    std::snprintf(time, sizeof time, "2024-06-10T06:13:21.%09dZ ", nanos);
    shipper_.queue(stream, time + text);
  }
  void flush() { rt_.run(shipper_.flush()); }
  // The texts the service received, in order.
  std::vector<std::string> received(std::size_t n) {
    EXPECT_TRUE(FakeChannelService::wait_until([&] { return service_.texts("/logs").size() >= n; }));
    std::this_thread::sleep_for(std::chrono::milliseconds(50));  // anything more would show now
    std::vector<std::string> out;
    for (const auto& text : service_.texts("/logs")) {
      auto inner = nlohmann::json::parse(decoded_payload(nlohmann::json::parse(text)));
      out.push_back(inner.at("body").get<std::string>());
    }
    return out;
  }
  void remove_channel() {
    rt_.run([](channel_manager::SharedSocketMap sockets) -> asio::awaitable<void> {
      auto map = co_await sockets->lock();
      map->clear();
    }(manager_.sockets));
  }

  Runtime rt_;
  cloud_test::TempDir dir_;
  FakeChannelService service_;
  std::shared_ptr<ScriptedProvider> provider_ = std::make_shared<ScriptedProvider>();
  channel_manager::ChannelManager manager_{provider_};
  parts::cc::SharedProgramLogsFlag flag_ = parts::cc::make_program_logs_up_to_date();
  pl::LogShipper shipper_{"p1", platform::make_shared_mutex(manager_)};
};

// Each stream's lines come in the order of their times, but a stderr line may come after a stdout
// line with a later time, and lines may share a time. A reopened log skips exactly the lines that
// went out.
TEST_F(LogShipperTest, ReopenedLogSkipsWhatWentOutAndNothingElse) {
  using pl::Stream;
  shipper_.open(std::nullopt);
  line(Stream::Out, 2, "out a");
  line(Stream::Err, 1, "err a");
  line(Stream::Out, 2, "out b");
  flush();
  ASSERT_EQ(received(3), (std::vector<std::string>{"out a", "err a", "out b"}));

  // The log is reopened (the engine restarted the container) and gives its lines again, then
  // lines that came after: one on stderr at the time of a stderr line that went out, and so older
  // than the newest line that went out, and one on stdout at the time of the last ones.
  shipper_.open(std::nullopt);
  line(Stream::Out, 2, "out a");
  line(Stream::Err, 1, "err a");
  line(Stream::Out, 2, "out b");
  line(Stream::Err, 1, "err b");
  line(Stream::Out, 2, "out c");
  line(Stream::Out, 3, "out d");
  flush();
  EXPECT_EQ(received(6), (std::vector<std::string>{"out a", "err a", "out b", "err b", "out c", "out d"}));
}

// A batch that did not go out, then batches that did (the channel came back), then a reopened
// log: the lines of the batch that did not go out are sent then.
TEST_F(LogShipperTest, ReopenedLogSendsWhatABatchThatFailedLeftOut) {
  using pl::Stream;
  shipper_.open(std::nullopt);
  line(Stream::Out, 1, "first");
  flush();
  ASSERT_EQ(received(1).size(), 1u);
  remove_channel();
  line(Stream::Out, 2, "lost");
  flush();
  ASSERT_FALSE(rt_.run(manager_.update_managed_channels(flag_)));
  line(Stream::Out, 3, "after");
  flush();
  ASSERT_EQ(received(2), (std::vector<std::string>{"first", "after"}));

  shipper_.open(std::nullopt);
  line(Stream::Out, 1, "first");
  line(Stream::Out, 2, "lost");
  line(Stream::Out, 3, "after");
  line(Stream::Out, 4, "new");
  flush();
  const auto got = received(4);
  for (const char* text : {"first", "lost", "after", "new"}) {
    EXPECT_NE(std::find(got.begin(), got.end(), text), got.end()) << text;
  }
}

}  // namespace
}  // namespace velmora::channel_test
