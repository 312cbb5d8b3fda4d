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

Error invalid_type(const json& v, std::string_view expected) {
  return Error{"invalid type: " + platform::json::describe(v) + ", expected " + std::string(expected)};
}

// Reads the record straight from the parser's events, in one pass over the text, without a
// document built first: the time grows linearly with the file, however many entries it holds.
// A syntax error (nesting too deep included) wins over an error of the record's shape; of
// those, the first one in the text is given.
class RecordReader final : public json::json_sax_t {
 public:
  explicit RecordReader(LogPositions& record) : record_(record) {}

  bool null() override { return scalar(json(nullptr)); }
  bool boolean(bool v) override {
    if (expected() == Expect::Boolean) {
      record_.refresh_tailing = v;
      return true;
    }
    return scalar(json(v));
  }
  bool number_integer(number_integer_t v) override { return scalar(json(v)); }
  bool number_unsigned(number_unsigned_t v) override { return scalar(json(v)); }
  bool number_float(number_float_t v, const string_t&) override { return scalar(json(v)); }
  bool string(string_t& v) override {
    if (expected() == Expect::String) {
      stack_.back().timestamp = std::move(v);
      return true;
    }
    return scalar(json(std::move(v)));
  }
  // Never called for JSON text (only for binary formats).
  bool binary(binary_t&) override { return scalar(json(nullptr)); }

  bool start_object(std::size_t) override { return open(json::value_t::object); }
  bool start_array(std::size_t) override { return open(json::value_t::array); }
  bool end_array() override {
    stack_.pop_back();
    return true;
  }
  bool key(string_t& k) override {
    Frame& f = stack_.back();
    const unsigned field = f.role == Role::Root   ? (k == "last_position"     ? kLastPosition
                                                     : k == "refresh_tailing" ? kRefreshTailing
                                                                              : 0u)
                           : f.role == Role::Data ? (k == "timestamp" ? kTimestamp : 0u)
                                                  : 0u;
    if (field != 0) {
      if ((f.seen & field) != 0) shape_error(Error{"duplicate field `" + k + "`"});
      f.seen |= field;
    }
    f.key = std::move(k);
    return true;
  }
  bool end_object() override {
    Frame f = std::move(stack_.back());
    stack_.pop_back();
    if (f.role == Role::Data) {
      if ((f.seen & kTimestamp) == 0) return shape_error(Error{"missing field `timestamp`"});
      record_.last_position.insert_or_assign(std::move(f.id), LogPositionData{std::move(f.timestamp)});
    } else if (f.role == Role::Root) {
      if ((f.seen & kLastPosition) == 0) return shape_error(Error{"missing field `last_position`"});
      if ((f.seen & kRefreshTailing) == 0) return shape_error(Error{"missing field `refresh_tailing`"});
    }
    return true;
  }
  bool parse_error(std::size_t, const std::string&, const nlohmann::detail::exception& ex) override {
    syntax_error_ = Error{ex.what()};
    return false;
  }

  // The error that stopped the parser, or else the first one of the record's shape.
  std::optional<Error> error() const { return syntax_error_ ? syntax_error_ : shape_error_; }

 private:
  // What an object or array of the file is: the record, its map of positions, one position, or
  // a value the record ignores (or one of the wrong type).
  enum class Role { Root, Map, Data, Other };
  // What the value about to come must be.
  enum class Expect { Nothing, Record, Map, Data, Boolean, String };
  static constexpr unsigned kLastPosition = 1;
  static constexpr unsigned kRefreshTailing = 2;
  static constexpr unsigned kTimestamp = 4;
  struct Frame {
    Role role;
    unsigned seen = 0;  // the record's fields read in it
    std::string key;    // the last key read in it
    std::string id;     // of a position: its program id
    std::string timestamp;
  };

  Expect expected() const {
    if (stack_.empty()) return Expect::Record;
    const Frame& parent = stack_.back();
    switch (parent.role) {
      case Role::Root:
        if (parent.key == "last_position") return Expect::Map;
        if (parent.key == "refresh_tailing") return Expect::Boolean;
        return Expect::Nothing;
      case Role::Map:
        return Expect::Data;
      case Role::Data:
        return parent.key == "timestamp" ? Expect::String : Expect::Nothing;
      case Role::Other:
        return Expect::Nothing;
    }
    return Expect::Nothing;
  }

  static std::string_view name(Expect e) {
    switch (e) {
      case Expect::Record:
        return "struct LogPositions";
      case Expect::Map:
        return "a map";
      case Expect::Data:
        return "struct LogPositionData";
      case Expect::Boolean:
        return "a boolean";
      case Expect::String:
        return "a string";
      case Expect::Nothing:
        break;
    }
    return "nothing";
  }

  bool open(json::value_t type) {
    if (stack_.size() >= platform::json::MAX_NESTING) {
      syntax_error_ =
          Error{"arrays and objects nested deeper than " + std::to_string(platform::json::MAX_NESTING) + " levels"};
      return false;
    }
    const Expect want = expected();
    const bool object = type == json::value_t::object;
    Frame f{Role::Other};
    if (want == Expect::Record && object) {
      f.role = Role::Root;
    } else if (want == Expect::Map && object) {
      f.role = Role::Map;
    } else if (want == Expect::Data && object) {
      f.role = Role::Data;
      f.id = std::move(stack_.back().key);
    } else if (want != Expect::Nothing) {
      shape_error(invalid_type(json(type), name(want)));
    }
    stack_.push_back(std::move(f));
    return true;
  }

  bool scalar(const json& v) {
    const Expect want = expected();
    if (want != Expect::Nothing) shape_error(invalid_type(v, name(want)));
    return true;
  }

  // Noted; the reading goes on, so that a syntax error further on is the one given.
  bool shape_error(Error e) {
    if (!shape_error_) shape_error_ = std::move(e);
    return true;
  }

  LogPositions& record_;
  std::vector<Frame> stack_;
  std::optional<Error> syntax_error_;
  std::optional<Error> shape_error_;
};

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
  LogPositions record;
  RecordReader reader(record);
  const bool parsed = json::sax_parse(text.begin(), text.end(), &reader);
  if (auto error = reader.error()) return *error;
  if (!parsed) return Error{"invalid JSON"};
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
  // Read in one piece of the size the file had; a file replaced meanwhile by a longer one is
  // read to its end.
  std::string text(static_cast<std::size_t>(st.st_size), '\0');
  in.read(text.data(), static_cast<std::streamsize>(text.size()));
  text.resize(static_cast<std::size_t>(in.gcount()));
  if (in) {
    std::ostringstream rest;
    rest << in.rdbuf();
    text += rest.str();
  }
  if (in.bad()) return Result<LogPositions>(sys_error("cannot read", path, errno));
  return LogPositions::from_json(text);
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
  // Held across the read on the pool: the reads and rewrites of one file go one at a time.
  const auto held = co_await lock->lock();
  co_return co_await platform::run_blocking([&] { return LogPositions::load(program_id); },
                                            platform::Lane::LogPositions);
}

boost::asio::awaitable<bool> change_positions(std::string program_id, PositionsChange change) {
  const auto lock = file_lock(program_id);
  // Held across the read and the rewrite on the pool: no writer saves a record that another one
  // replaced after it was read.
  const auto held = co_await lock->lock();
  // Nothing when the record was left as it was.
  auto saved = co_await platform::run_blocking(
      [&]() -> std::optional<Status> {
        // A missing file is not created empty first: the changed record is written in its place.
        auto existing = read_existing(program_id);
        const bool readable = existing && existing->ok();
        LogPositions record = readable ? std::move(**existing) : LogPositions{};
        // Entries of other programs are read by nobody (each program has its own file): the
        // record is saved without them, so that a file that held many shrinks to its own.
        const auto entries = record.last_position.size();
        std::erase_if(record.last_position, [&](const auto& entry) { return entry.first != program_id; });
        const bool dropped = record.last_position.size() != entries;
        if (!change(record) && readable && !dropped) return std::nullopt;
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
