/*
 * Gathers device facts and talks to the cloud REST API. build_login_body collects the
 * operating-system name, the HMAC fingerprint of get_machine_id, uname and kernel-configuration
 * text, and the credentials. It writes them as one compact JSON object through ObjectWriter, whose
 * strings go through the word-at-a-time escaper append_json_string. authorize builds that body on
 * the blocking pool and posts it, while get_device_programs authenticates with
 * authenticated_headers instead.
 */
#include "parts/api/agent_api.hpp"

#include <fmt/format.h>
#include <openssl/evp.h>
#include <openssl/hmac.h>
#include <spdlog/spdlog.h>

#include <cstdint>
#include <cstring>
#include <system_error>

#include "parts/capabilities.hpp"
#include "parts/constants.hpp"
#include "parts/durations.hpp"
#include "parts/errors.hpp"
#include "parts/settings.hpp"
#include "parts/system_info.hpp"
#include "parts/terminal_identity.hpp"
#include "platform/blocking.hpp"
#include "platform/encoding.hpp"
#include "platform/timing.hpp"

namespace velmora::parts::api {

namespace {

using errors::ErrorCode;

// When /proc/cpuinfo cannot be read the core count is taken as 2.
constexpr std::size_t FALLBACK_CORE_COUNT = 2;

const std::string& cloud_base() { return settings::get().cloud_api_base; }

// Appends `text` (valid UTF-8) as a JSON string, escaped as nlohmann::json::dump() does. The
// login body carries the whole kernel configuration (hundreds of kilobytes) on every login, so
// runs that need no escaping are copied in one piece.
constexpr std::uint64_t bytes_of(unsigned char c) { return 0x0101010101010101ULL * c; }

// True when one of the eight bytes is a control character, '"' or '\\'.
constexpr bool needs_escape(std::uint64_t w) {
  // bytes_of repeats one byte in all eight lanes, e.g. bytes_of(0x80) is 0x8080808080808080, the
  // top bit of each lane.
  constexpr std::uint64_t HIGH = bytes_of(0x80);
  // Zero-byte test: subtracting 1 from a zero lane borrows into its top bit, and ~v drops lanes
  // whose top bit was already set, so a zero lane leaves a bit in HIGH.
  const auto has_zero = [](std::uint64_t v) { return ((v - bytes_of(1)) & ~v & HIGH) != 0; };
  // The same test with 0x20 flags a lane below 0x20. Bytes of 0x80 and above, as in UTF-8
  // multibyte characters, are masked out by ~w and are not taken as control characters.
  const bool has_control = ((w - bytes_of(0x20)) & ~w & HIGH) != 0;
  // XOR with a repeated '"' or '\\' turns a matching lane into zero, so has_zero finds quotes and
  // backslashes.
  return has_control || has_zero(w ^ bytes_of('"')) || has_zero(w ^ bytes_of('\\'));
}

// run_start marks where the pending unescaped run begins; the run is appended in one piece only
// when an escape is needed or at the end.
void append_json_string(std::string& out, std::string_view text) {
  static constexpr char HEX[] = "0123456789abcdef";
  out.push_back('"');
  const std::size_t n = text.size();
  std::size_t run_start = 0;
  std::size_t i = 0;
  while (i < n) {
    // A word is tested only while eight bytes remain; the tail and any flagged word fall through
    // to the per-byte check, so the word test only ever skips ahead.
    if (i + 8 <= n) {
      std::uint64_t word;
      std::memcpy(&word, text.data() + i, sizeof word);
      if (!needs_escape(word)) {
        i += 8;
        continue;
      }
    }
    const auto c = static_cast<unsigned char>(text[i]);
    if (c >= 0x20 && c != '"' && c != '\\') {
      ++i;
      continue;
    }
    // Flushes the run before this byte and starts the next one after it, so the byte is written
    // only in escaped form. E.g. for a"b, "a" is flushed at i=1, the escaped quote is appended,
    // and "b" is flushed at the end.
    out.append(text.substr(run_start, i - run_start));
    run_start = ++i;
    switch (c) {
      case '"':
        out.append("\\\"");
        break;
      case '\\':
        out.append("\\\\");
        break;
      case '\b':
        out.append("\\b");
        break;
      case '\f':
        out.append("\\f");
        break;
      case '\n':
        out.append("\\n");
        break;
      case '\r':
        out.append("\\r");
        break;
      case '\t':
        out.append("\\t");
        break;
      default:
        out.append("\\u00");
        out.push_back(HEX[c >> 4]);
        out.push_back(HEX[c & 0xF]);
    }
  }
  // Flushes the final run; for text that needed no escape this is the whole string in one append.
  out.append(text.substr(run_start));
  out.push_back('"');
}

// Writes the members of one JSON object compactly, in the order they are added.
class ObjectWriter {
 public:
  explicit ObjectWriter(std::size_t reserve) {
    out_.reserve(reserve);
    out_.push_back('{');
  }
  void text(std::string_view key, std::string_view value) {
    member(key);
    append_json_string(out_, value);
  }
  void texts(std::string_view key, const auto& values) {
    member(key);
    out_.push_back('[');
    bool first = true;
    for (const auto& v : values) {
      if (!first) out_.push_back(',');
      first = false;
      append_json_string(out_, v);
    }
    out_.push_back(']');
  }
  std::string finish() && {
    out_.push_back('}');
    return std::move(out_);
  }

 private:
  void member(std::string_view key) {
    // A size above 1 means a member already follows '{', so every member but the first is preceded
    // by a comma.
    if (out_.size() > 1) out_.push_back(',');
    append_json_string(out_, key);
    out_.push_back(':');
  }
  std::string out_;
};

}  // namespace

platform::Result<std::string> get_operating_system_name() {
  const auto& path = system_info::paths().ostype;
  auto text = system_info::read_whole_file(path);
  if (!text || !system_info::is_valid_utf8(*text)) {
    return platform::Error{fmt::format("{} ({}: {})", errors::report(ErrorCode::OperatingSystemNotDetected),
                                       path.string(),
                                       text ? "stream did not contain valid UTF-8" : text.error().message)};
  }
  std::string name = std::move(text).value();
  // Drop the last character (normally the line feed), all of its bytes.
  while (!name.empty() && (static_cast<unsigned char>(name.back()) & 0xC0) == 0x80) name.pop_back();
  // The continuation bytes (10xxxxxx) were stripped above, so this pops the lead byte: "Linux\n"
  // ends as "Linux", and a trailing two-byte character loses both bytes.
  if (!name.empty()) name.pop_back();
  // Only these two exact names pass; any other name, an empty file included, reaches fatal_error
  // below.
  if (name == "Linux") return std::string("linux");
  if (name == "Windows") return std::string("windows");
  errors::fatal_error(fmt::format("{} - {} You had {}.", errors::code_text(ErrorCode::UnsupportedOperatingSystem),
                                  errors::message(ErrorCode::UnsupportedOperatingSystem), name));
}

std::string machine_fingerprint(std::string_view cores, std::string_view vendor, std::string_view machine_id,
                                std::string_view key) {
  std::string joined;
  joined.reserve(cores.size() + vendor.size() + machine_id.size());
  joined.append(cores).append(vendor).append(machine_id);
  unsigned char mac[EVP_MAX_MD_SIZE];
  unsigned int len = 0;
  HMAC(EVP_sha256(), key.data(), static_cast<int>(key.size()), reinterpret_cast<const unsigned char*>(joined.data()),
       joined.size(), mac, &len);
  return platform::encoding::hex_encode(std::string_view(reinterpret_cast<const char*>(mac), len));
}

platform::Result<std::string> get_machine_id() {
  const auto p = system_info::paths();

  // If cpuinfo cannot be read, vendor stays empty and the fingerprint rests on the core default
  // and the machine id alone.
  std::string cores = std::to_string(FALLBACK_CORE_COUNT);
  std::string vendor;
  if (auto cpuinfo = system_info::read_whole_file(p.cpuinfo)) {
    cores = std::to_string(system_info::count_physical_cores(*cpuinfo));
    vendor = system_info::processor_vendor(*cpuinfo);
  }

  const auto failed = [](std::string_view detail) {
    return platform::Error{fmt::format("{} - {} {}", errors::code_text(ErrorCode::FingerprintFailed),
                                       errors::message(ErrorCode::FingerprintFailed), detail)};
  };
  std::error_code ec;
  // The dbus_machine_id path is used when it exists; otherwise etc_machine_id is chosen and its
  // existence is checked next.
  const auto& id_file = std::filesystem::exists(p.dbus_machine_id, ec) ? p.dbus_machine_id : p.etc_machine_id;
  if (!std::filesystem::exists(id_file, ec)) {
    // ec holds the error of the last existence check, if any; a plainly missing file gets the
    // fixed FileNotFound text.
    return failed(ec ? ec.message() : "FileNotFound: Could not find the files containing the System ID");
  }
  auto machine_id = system_info::read_whole_file(id_file);
  if (!machine_id) return failed(machine_id.error().message);
  if (!system_info::is_valid_utf8(*machine_id)) return failed("stream did not contain valid UTF-8");

  return machine_fingerprint(cores, vendor, *machine_id, settings::get().fingerprint_key);
}

platform::Result<platform::HttpHeaders> authenticated_headers(const platform::Result<config::AgentConfig>& config) {
  if (!config) return config.error();
  auto credentials = config->credentials();
  if (!credentials) return credentials.error();
  return platform::HttpHeaders{
      {"Content-Type", "application/json"},
      {"Accept", "application/json"},
      {"Agent-Id", std::move(credentials->agent_id)},
      {"Agent-Secret", std::move(credentials->agent_secret)},
  };
}

// The operating system and the fingerprint come first; a failure there returns before any uname or
// kernel-configuration work.
platform::Result<std::string> build_login_body(const config::AgentConfig& config) {
  const auto operating_system = get_operating_system_name();
  if (!operating_system) return operating_system.error();
  const auto machine_id = get_machine_id();
  if (!machine_id) return machine_id.error();

  std::string device_info;
  std::string kernel_config;
  // uname and kernel-configuration failures are only logged at debug level; their members are then
  // sent as empty strings and the login goes on.
  if (auto uname = system_info::get_uname_info(); !uname) {
    spdlog::debug("Error fetching uname info: {}", uname.error().message);
  } else {
    device_info = std::move(uname->all);
    // The kernel configuration is looked up by the running release, so it is tried only when uname
    // succeeded.
    if (auto kc = system_info::get_kernel_config(uname->release); !kc) {
      spdlog::debug("{}", kc.error().message);
    } else {
      kernel_config = std::move(kc).value();
    }
  }

  const auto credentials = config.credentials();
  if (!credentials) return credentials.error();
  // Optional: when no key can be had, the noisePublicKey member is left out entirely rather than
  // sent empty.
  const auto noise_public_key = terminal_identity::ensure_public_key_hex(config);

  // Keys in byte order of their names. Texts from the configuration are not checked for UTF-8
  // when loaded, so they are made valid here.
  // Room for the escapes too (about one line feed per 30 bytes of a kernel configuration).
  ObjectWriter body(device_info.size() + kernel_config.size() + kernel_config.size() / 8 + 1024);
  body.text("agentId", system_info::utf8_lossy(credentials->agent_id));
  body.text("agentSecret", system_info::utf8_lossy(credentials->agent_secret));
  body.text("agentVersion", constants::AGENT_VERSION);
  body.text("architecture", system_info::BUILD_ARCHITECTURE);
  body.texts("capabilities", capabilities::CAPABILITIES);
  body.text("deviceInfo", device_info);
  body.text("kernelConfig", kernel_config);
  body.text("machineId", *machine_id);
  if (noise_public_key) body.text("noisePublicKey", *noise_public_key);
  body.text("operatingSystem", *operating_system);
  body.text("variant", capabilities::variant_label());
  return std::move(body).finish();
}

// The login request carries no credential headers; the credentials travel in the body that
// build_login_body writes.
boost::asio::awaitable<std::optional<AuthorizeResponse>> AgentApi::authorize() const {
  platform::HttpRequest request;
  request.method = "POST";
  request.url = cloud_base() + "/agent/authenticate";
  request.headers = {{"Content-Type", "application/json"}, {"Accept", "application/json"}};
  if (!config) {
    spdlog::error("Could not log in: {}", config.error().message);
    co_return std::nullopt;
  }
  // The body's facts come from child processes ("uname") and file reads: gathered off the
  // event loop.
  auto body = co_await platform::run_blocking([this] { return build_login_body(*config); }, platform::Lane::LoginFacts);
  // Errors from the operating-system, fingerprint or credential steps of the body are logged with
  // their cause here.
  if (!body) {
    spdlog::error("Could not log in: {}", body.error().message);
    co_return std::nullopt;
  }
  request.body = std::move(body).value();
  // Unlike get_device_programs below, the login request sets an explicit time-out.
  request.timeout = platform::timing::scaled(durations::CLOUD_REQUEST_TIMEOUT);

  auto answer = co_await client.send(std::move(request));
  // A transport failure or time-out gives nothing, and no line is logged.
  if (!answer) co_return std::nullopt;

  switch (answer->status) {
    case 200: {
      auto grants = read_authorize_response(answer->body);
      if (!grants) co_return std::nullopt;
      co_return std::move(grants).value();
    }
    case 401:
      // The 401 body's message is logged only when it parses as an authorization error.
      if (auto err = read_authorize_error(answer->body)) spdlog::debug("Error: {}", err->message);
      co_return std::nullopt;
    default:
      spdlog::debug("Error: {:03}, {}. Dest: {}", answer->status, errors::report(ErrorCode::UnknownAuthenticationError),
                    cloud_base());
      co_return std::nullopt;
  }
}

boost::asio::awaitable<std::optional<GetDeviceProgramsResponse>> AgentApi::get_device_programs() const {
  platform::HttpRequest request;
  request.method = "GET";
  request.url = cloud_base() + "/agent/authenticated/programs";
  // Unlike authorize, this call authenticates through headers and sends no body.
  auto headers = authenticated_headers(config);
  if (!headers) {
    spdlog::error("Could not get the device programs: {}", headers.error().message);
    co_return std::nullopt;
  }
  request.headers = std::move(headers).value();

  auto answer = co_await client.send(std::move(request));
  // Here a transport failure is logged, as the generic unknown-authentication report.
  if (!answer) {
    spdlog::error("Error: {}", errors::report(ErrorCode::UnknownAuthenticationError));
    co_return std::nullopt;
  }
  switch (answer->status) {
    case 200: {
      auto programs = read_device_programs(answer->body);
      if (!programs) {
        spdlog::error("Could not read the device programs: {}", programs.error().message);
        co_return std::nullopt;
      }
      co_return std::move(programs).value();
    }
    case 401:
      if (auto err = read_authorize_error(answer->body)) spdlog::error("Error: {}", err->message);
      co_return std::nullopt;
    default:
      spdlog::error("Error: {}", errors::report(ErrorCode::UnknownAuthenticationError));
      co_return std::nullopt;
  }
}

}  // namespace velmora::parts::api
