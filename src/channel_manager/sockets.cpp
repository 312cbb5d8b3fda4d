// The program-log message that travels over a program channel and the resume position written
// when a line fails to go out. They belong to the log shipping (declared in
// parts/cc/program_logs.hpp) but live with the channels: the channel manager needs both, and
// the log shipping library is built on top of it.
#include "channel_manager/sockets.hpp"

#include <spdlog/spdlog.h>

#include <nlohmann/json.hpp>

#include "parts/cc/program_logs.hpp"
#include "parts/durations.hpp"
#include "parts/log_positions.hpp"
#include "platform/encoding.hpp"
#include "platform/rfc3339.hpp"
#include "platform/timing.hpp"

namespace velmora::parts::cc::program_logs {

namespace {

// The compact text {"body":...,"createdAt":...} of a line, keys in this order.
std::string inner_text(std::string_view body, std::optional<std::int64_t> created_at) {
  std::string out = R"({"body":)";
  out += nlohmann::json(body).dump(-1, ' ', false, nlohmann::json::error_handler_t::replace);
  out += R"(,"createdAt":)";
  out += created_at ? std::to_string(*created_at) : std::string("null");
  out += '}';
  return out;
}

}  // namespace

nlohmann::json create_payload(std::string_view body, std::string_view time) {
  std::optional<std::int64_t> created_at;
  if (auto t = platform::rfc3339::parse(time)) created_at = t->unix_nanos();
  nlohmann::json message = nlohmann::json::object();
  message["payload"] = platform::encoding::base64_encode(inner_text(body, created_at));
  return message;
}

std::string payload_frame(std::string_view body, const platform::rfc3339::UtcTime& time) {
  std::string out = R"({"payload":")";
  out += platform::encoding::base64_encode(inner_text(body, time.unix_nanos()));
  out += R"("})";
  return out;
}

std::optional<std::string> resume_position(platform::rfc3339::UtcTime time) {
  constexpr std::int64_t kSecond = 1'000'000'000;
  const std::int64_t back = platform::timing::scaled(parts::durations::LOG_RESUME_BACKTRACK).count();
  std::int64_t nanos = static_cast<std::int64_t>(time.nanos) - back % kSecond;
  time.seconds -= back / kSecond + (nanos < 0 ? 1 : 0);
  time.nanos = static_cast<std::uint32_t>(nanos < 0 ? nanos + kSecond : nanos);
  const auto micros = time.unix_micros();
  if (!micros) return std::nullopt;
  return std::to_string(*micros);
}

boost::asio::awaitable<void> update_log_position(std::string program_id, std::string time) {
  const auto parsed = platform::rfc3339::parse(time);
  auto position = parsed ? resume_position(*parsed) : std::nullopt;
  if (!position) {
    spdlog::debug("Failed to parse log timestamp: {}", time);
    co_return;
  }
  // Named first: g++ 12 destroys a capturing lambda twice when it is a temporary inside a
  // co_await expression.
  parts::program_logs::PositionsChange change =
      [program_id, position = std::move(*position)](parts::program_logs::LogPositions& record) {
        record.set_position(program_id, parts::program_logs::LogPositionData{position});
        record.refresh_tailing = false;
        return true;
      };
  co_await parts::program_logs::change_positions(program_id, std::move(change));
}

}  // namespace velmora::parts::cc::program_logs
