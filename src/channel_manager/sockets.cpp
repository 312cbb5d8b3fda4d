// The program-log message that travels over a program channel and the resume position written
// when a line is queued or fails to go out. They belong to the log shipping (declared in
// parts/cc/program_logs.hpp) but live with the channels: the channel manager needs both, and
// the log shipping library is built on top of it.
#include "channel_manager/sockets.hpp"

#include <spdlog/spdlog.h>

#include <nlohmann/json.hpp>

#include "parts/cc/program_logs.hpp"
#include "parts/log_positions.hpp"
#include "platform/encoding.hpp"
#include "platform/rfc3339.hpp"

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

namespace {

// Sets the program's position to the line's time minus 60 s and clears refresh_tailing, in the
// record as loaded (an empty one when the file cannot be read).
void write_position(std::string_view program_id, std::string_view time, parts::program_logs::LogPositions positions) {
  auto parsed = platform::rfc3339::parse(time);
  std::optional<std::int64_t> micros;
  if (parsed) {
    parsed->seconds -= 60;
    micros = parsed->unix_micros();
  }
  if (!micros) {
    spdlog::debug("Failed to parse log timestamp: {}", time);
    return;
  }
  positions.set_position(std::string(program_id), parts::program_logs::LogPositionData{std::to_string(*micros)});
  positions.refresh_tailing = false;
  if (auto saved = positions.save(program_id); !saved) {
    spdlog::debug("Error saving log positions for program {}: {}", program_id, saved.error().message);
  }
}

parts::program_logs::LogPositions load_or_empty(std::string_view program_id) {
  auto loaded = parts::program_logs::LogPositions::load(program_id);
  return loaded ? std::move(loaded).value() : parts::program_logs::LogPositions{};
}

}  // namespace

void update_log_position(std::string_view program_id, std::string_view time) {
  write_position(program_id, time, load_or_empty(program_id));
}

void advance_log_position(std::string_view program_id, std::string_view time) {
  auto positions = load_or_empty(program_id);
  if (positions.refresh_tailing) return;
  write_position(program_id, time, std::move(positions));
}

}  // namespace velmora::parts::cc::program_logs
