#include "parts/log_positions.hpp"

#include <fcntl.h>
#include <spdlog/spdlog.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <chrono>
#include <cstring>
#include <fstream>
#include <memory>
#include <mutex>
#include <nlohmann/json.hpp>
#include <optional>
#include <set>
#include <sstream>
#include <variant>
#include <vector>

#include "parts/program_id.hpp"
#include "platform/async_mutex.hpp"
#include "platform/atomic_file.hpp"
#include "platform/blocking.hpp"
#include "platform/json_record.hpp"

namespace velmora::parts::program_logs {

namespace {

using nlohmann::json;
using platform::Error;
using platform::Result;
using platform::Status;

const std::filesystem::path kDefaultDirectory = "/opt/tavrilo/programs/log_positions";

std::mutex g_dir_mutex;
std::filesystem::path g_dir_override;

Error sys_error(const std::string& what, const std::filesystem::path& path, int err) {
  return Error{what + " " + path.string() + ": " + std::strerror(err)};
}

std::string describe(const json& v) {
  switch (v.type()) {
    case json::value_t::string:
      return "string " + v.dump();
    case json::value_t::boolean:
      return std::string("boolean `") + (v.get<bool>() ? "true" : "false") + "`";
    case json::value_t::number_integer:
    case json::value_t::number_unsigned:
      return "integer `" + v.dump() + "`";
    case json::value_t::number_float:
      return "floating point `" + v.dump() + "`";
    case json::value_t::null:
      return "null";
    case json::value_t::array:
      return "sequence";
    case json::value_t::object:
      return "map";
    default:
      return "value";
  }
}

Error invalid_type(const json& v, std::string_view expected) {
  return Error{"invalid type: " + describe(v) + ", expected " + std::string(expected)};
}

// What an object of the file is: the record, the map of positions, one position, or anything
// else (ignored values).
enum class Role { Root, Map, Data, Other };

// Whether a key is one of the fields of the record read at that level; only those may not
// appear twice.
bool is_record_field(Role role, const std::string& key) {
  if (role == Role::Root) return key == "last_position" || key == "refresh_tailing";
  if (role == Role::Data) return key == "timestamp";
  return false;
}

// Parses the text and reports a field of one of the two records that appears twice. Keys the
// records do not have are ignored however often they appear, and other objects (the map of
// positions, ignored values) may repeat keys; the last one counts there.
Result<json> parse_checking_duplicates(std::string_view text) {
  struct Frame {
    Role role;
    std::string last_key;
    std::set<std::string> keys;
  };
  std::vector<Frame> stack;
  std::string duplicate;
  std::string duplicate_record;

  auto role_for_new_container = [&](bool is_object) {
    if (!is_object) return Role::Other;
    if (stack.empty()) return Role::Root;
    const Frame& parent = stack.back();
    if (parent.role == Role::Root && parent.last_key == "last_position") return Role::Map;
    if (parent.role == Role::Map) return Role::Data;
    return Role::Other;
  };

  // Thrown out of the parser at the first array or object deeper than the limit.
  struct TooDeep {};
  json::parser_callback_t cb = [&](int /*depth*/, json::parse_event_t event, json& parsed) -> bool {
    switch (event) {
      case json::parse_event_t::object_start:
      case json::parse_event_t::array_start:
        if (stack.size() >= platform::json::MAX_NESTING) throw TooDeep{};
        stack.push_back(Frame{role_for_new_container(event == json::parse_event_t::object_start), {}, {}});
        break;
      case json::parse_event_t::object_end:
      case json::parse_event_t::array_end:
        if (!stack.empty()) stack.pop_back();
        break;
      case json::parse_event_t::key:
        if (!stack.empty() && parsed.is_string()) {
          Frame& f = stack.back();
          f.last_key = parsed.get<std::string>();
          if (is_record_field(f.role, f.last_key) && !f.keys.insert(f.last_key).second && duplicate.empty()) {
            duplicate = f.last_key;
          }
        }
        break;
      case json::parse_event_t::value:
        break;
    }
    return true;
  };

  json value;
  try {
    value = json::parse(text.begin(), text.end(), cb);
  } catch (const json::exception& e) {
    // Every failure of the JSON library is a reading error of the file: a syntax error, and also
    // a number beyond the range of a double ("4e444").
    return Error{e.what()};
  } catch (const TooDeep&) {
    return Error{"arrays and objects nested deeper than " + std::to_string(platform::json::MAX_NESTING) + " levels"};
  }
  if (!duplicate.empty()) return Error{"duplicate field `" + duplicate + "`"};
  return value;
}

// The lock of each program's file, while someone holds or waits for it.
using FileLock = platform::AsyncMutex<std::monostate>;
std::mutex g_file_locks_mutex;
std::unordered_map<std::string, std::weak_ptr<FileLock>> g_file_locks;

std::shared_ptr<FileLock> file_lock(const std::string& program_id) {
  std::lock_guard lk(g_file_locks_mutex);
  std::erase_if(g_file_locks, [](const auto& entry) { return entry.second.expired(); });
  auto& slot = g_file_locks[program_id];
  auto lock = slot.lock();
  if (!lock) {
    lock = std::make_shared<FileLock>();
    slot = lock;
  }
  return lock;
}

Result<LogPositionData> read_data(const json& v) {
  if (!v.is_object()) return invalid_type(v, "struct LogPositionData");
  auto it = v.find("timestamp");
  if (it == v.end()) return Error{"missing field `timestamp`"};
  if (!it->is_string()) return invalid_type(*it, "a string");
  return LogPositionData{it->get<std::string>()};
}

}  // namespace

std::filesystem::path positions_directory() {
  std::lock_guard lk(g_dir_mutex);
  return g_dir_override.empty() ? kDefaultDirectory : g_dir_override;
}

void set_positions_directory_for_tests(std::filesystem::path dir) {
  std::lock_guard lk(g_dir_mutex);
  g_dir_override = std::move(dir);
}

std::filesystem::path position_file(std::string_view program_id) {
  return positions_directory() / (std::string(program_id) + ".json");
}

std::string now_position() {
  const auto now = std::chrono::system_clock::now();
  return std::to_string(std::chrono::duration_cast<std::chrono::microseconds>(now.time_since_epoch()).count());
}

void LogPositions::set_position(std::string program_id, LogPositionData data) {
  last_position.insert_or_assign(std::move(program_id), std::move(data));
}

std::string LogPositions::to_json() const {
  std::string out = "{\"last_position\":{";
  bool first = true;
  for (const auto& [id, data] : last_position) {
    if (!first) out.push_back(',');
    first = false;
    out += json(id).dump();
    out += ":{\"timestamp\":";
    out += json(data.timestamp).dump();
    out.push_back('}');
  }
  out += "},\"refresh_tailing\":";
  out += refresh_tailing ? "true" : "false";
  out.push_back('}');
  return out;
}

Result<LogPositions> LogPositions::from_json(std::string_view text) {
  auto parsed = parse_checking_duplicates(text);
  if (!parsed) return parsed.error();
  const json& root = *parsed;
  if (!root.is_object()) return invalid_type(root, "struct LogPositions");

  LogPositions record;
  auto lp = root.find("last_position");
  if (lp == root.end()) return Error{"missing field `last_position`"};
  if (!lp->is_object()) return invalid_type(*lp, "a map");
  for (const auto& [id, value] : lp->items()) {
    auto data = read_data(value);
    if (!data) return data.error();
    record.last_position.insert_or_assign(id, std::move(*data));
  }
  auto rt = root.find("refresh_tailing");
  if (rt == root.end()) return Error{"missing field `refresh_tailing`"};
  if (!rt->is_boolean()) return invalid_type(*rt, "a boolean");
  record.refresh_tailing = rt->get<bool>();
  return record;
}

namespace {

// The record of the program's file; nothing when the file cannot be examined (it is missing).
std::optional<Result<LogPositions>> read_existing(std::string_view program_id) {
  if (!program_id::is_valid(program_id)) {
    return Result<LogPositions>(Error{"invalid program id '" + program_id::printable(program_id) + "'"});
  }
  const auto path = position_file(program_id);
  struct stat st {};
  if (::stat(path.c_str(), &st) != 0) return std::nullopt;
  std::ifstream in(path, std::ios::binary);
  if (!in) return Result<LogPositions>(sys_error("cannot open", path, errno));
  std::ostringstream buf;
  buf << in.rdbuf();
  if (in.bad()) return Result<LogPositions>(sys_error("cannot read", path, errno));
  return LogPositions::from_json(buf.str());
}

}  // namespace

Result<LogPositions> LogPositions::load(std::string_view program_id) {
  if (auto existing = read_existing(program_id)) return std::move(*existing);
  LogPositions empty;
  auto saved = empty.save(program_id);
  if (!saved) return saved.error();
  return empty;
}

boost::asio::awaitable<Result<LogPositions>> read_positions(std::string program_id) {
  const auto lock = file_lock(program_id);
  const auto held = co_await lock->lock();
  co_return co_await platform::run_blocking([&] { return LogPositions::load(program_id); },
                                            platform::Lane::LogPositions);
}

boost::asio::awaitable<bool> change_positions(std::string program_id, PositionsChange change) {
  const auto lock = file_lock(program_id);
  const auto held = co_await lock->lock();
  // Nothing when the record was left as it was.
  auto saved = co_await platform::run_blocking(
      [&]() -> std::optional<Status> {
        // A missing file is not created empty first: the changed record is written in its place.
        auto existing = read_existing(program_id);
        const bool readable = existing && existing->ok();
        LogPositions record = readable ? std::move(**existing) : LogPositions{};
        if (!change(record) && readable) return std::nullopt;
        return record.save(program_id);
      },
      platform::Lane::LogPositions);
  if (!saved) co_return false;
  if (!*saved) {
    spdlog::debug("Error saving log positions for program {}: {}", program_id, saved->error().message);
    co_return false;
  }
  co_return true;
}

Status LogPositions::save(std::string_view program_id) const {
  if (!program_id::is_valid(program_id)) {
    return Error{"invalid program id '" + program_id::printable(program_id) + "'"};
  }
  const auto dir = positions_directory();
  struct stat st {};
  if (::stat(dir.c_str(), &st) != 0) {
    std::error_code ec;
    std::filesystem::create_directories(dir, ec);
    if (ec) return Error{"cannot create " + dir.string() + ": " + ec.message()};
    if (::chmod(dir.c_str(), 0750) != 0) return sys_error("cannot change the mode of", dir, errno);
  }

  // Replaced as a whole, so a reader never meets a half-written record and a failed write
  // leaves the previous record in place. Flushed to disk (the new record before it takes the
  // file's name, the directory after): after a power cut the file could otherwise come back
  // empty, and the program's whole log would be shipped again. The log shipping writes it
  // after batches, not per line, so the flushes stay rare.
  platform::AtomicWriteOptions options;
  options.create_mode = 0640;
  options.mode = 0640;
  return platform::write_file_atomically(position_file(program_id), to_json(), options);
}

}  // namespace velmora::parts::program_logs
