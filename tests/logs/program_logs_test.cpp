#include "parts/cc/program_logs.hpp"

#include <gtest/gtest.h>

#include <nlohmann/json.hpp>

#include "parts/log_positions.hpp"
#include "platform/encoding.hpp"
#include "platform/rfc3339.hpp"
#include "platform/timing.hpp"
#include "tests/channels/channel_support.hpp"
#include "tests/cloud/cloud_support.hpp"
#include "tests/support/log_capture.hpp"

namespace velmora::channel_test {
namespace {

namespace pl = parts::cc::program_logs;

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

}  // namespace
}  // namespace velmora::channel_test
