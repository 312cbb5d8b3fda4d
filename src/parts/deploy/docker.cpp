/*
 * Wraps the container engine client for deployments: container statuses keyed by name, lookup by
 * name, start, stop and removal that reset the program-log tailing, and image pulls. Each
 * lifecycle call first refuses an invalid program id, then looks the container up by name and
 * answers NotFound or an "already" outcome without asking the engine for anything more. Pulls
 * without credentials go through the client; pulls with credentials send a raw HTTP request over
 * the engine's socket with a base64url registry-auth header. That raw reply is read to its end,
 * parsed for its status and headers, de-chunked, and its JSON progress lines are scanned for an
 * error item, because a 2xx reply can still carry a failed pull. utf8_lossy turns engine bytes
 * into valid UTF-8 text before they are logged or returned.
 */
#include "parts/deploy/docker.hpp"

#include <spdlog/spdlog.h>

#include <boost/asio/steady_timer.hpp>
#include <boost/asio/this_coro.hpp>
#include <boost/asio/use_awaitable.hpp>
#include <charconv>
#include <limits>
#include <nlohmann/json.hpp>
#include <vector>

#include "parts/durations.hpp"
#include "parts/log_positions.hpp"
#include "parts/program_id.hpp"
#include "platform/encoding.hpp"
#include "platform/json_record.hpp"
#include "platform/timing.hpp"
#include "platform/unix_http.hpp"

// GCC 12 wrongly reports the coroutine frame's own operator delete as mismatched.
#if defined(__GNUC__) && !defined(__clang__)
#pragma GCC diagnostic ignored "-Wmismatched-new-delete"
#endif

namespace velmora::parts::deploy {

namespace asio = boost::asio;
using nlohmann::json;
using platform::ContainerSummary;
using platform::Unit;

namespace {

// Every malformed engine reply is returned as an io error of kind "invalid data" with this text.
DockerError invalid_data(const char* text) { return DockerError::io("invalid data", text); }

DockerError refused_id() { return DockerError::io("invalid input", "the program id is not a valid container name"); }

// Returns empty when the text is all white space; "  a b \r" gives "a b".
std::string trim(std::string_view s) {
  const auto b = s.find_first_not_of(" \t\r\n\v\f");
  if (b == std::string_view::npos) return {};
  const auto e = s.find_last_not_of(" \t\r\n\v\f");
  return std::string(s.substr(b, e - b + 1));
}

// Changes only ASCII letters, so header names compare without regard to case while other bytes are
// left as they are.
std::string ascii_lower(std::string s) {
  for (auto& c : s) {
    if (c >= 'A' && c <= 'Z') c = static_cast<char>(c - 'A' + 'a');
  }
  return s;
}

// Lines split at LF, with a CR before the LF dropped.
std::vector<std::string_view> split_lines(std::string_view text) {
  std::vector<std::string_view> out;
  std::size_t start = 0;
  while (start <= text.size()) {
    auto nl = text.find('\n', start);
    if (nl == std::string_view::npos) {
      // Text after the last LF counts as a line only when it is non-empty: "a\n" yields just "a",
      // and "" yields no lines.
      if (start < text.size()) out.push_back(text.substr(start));
      break;
    }
    auto line = text.substr(start, nl - start);
    if (!line.empty() && line.back() == '\r') line.remove_suffix(1);
    out.push_back(line);
    start = nl + 1;
  }
  return out;
}

// The error message of one progress line, if it is an error item.
std::optional<std::string> progress_error(const json& item) {
  // errorDetail.message is preferred over a top-level "error" string; non-object items are never
  // errors.
  if (!item.is_object()) return std::nullopt;
  if (auto d = item.find("errorDetail"); d != item.end() && d->is_object()) {
    if (auto m = d->find("message"); m != d->end() && m->is_string()) return m->get<std::string>();
  }
  if (auto e = item.find("error"); e != item.end() && e->is_string()) return e->get<std::string>();
  return std::nullopt;
}

// The guard holds the flag's lock until this coroutine returns.
asio::awaitable<void> clear_flag(const cc::SharedProgramLogsFlag& flag) {
  auto guard = co_await flag->lock();
  *guard = false;
}

// Logs the outcome of a pull through the engine client, named by `shown`.
DockerStatus report_pull(const std::string& shown, DockerStatus result) {
  // The result is returned unchanged; only the log line differs, with the status code and message
  // for server errors.
  if (result.ok()) {
    spdlog::info("Successfully pulled image: {}", shown);
  } else if (result.error().kind == DockerError::Kind::Server) {
    spdlog::error("Failed to pull image: {}. Server responded with status code {}: {}", shown,
                  result.error().status_code, result.error().message);
  } else {
    spdlog::error("Unexpected error while pulling image {}: {}", shown, result.error().debug());
  }
  return result;
}

}  // namespace

std::string_view to_string(ContainerLifecycleOutcome outcome) {
  switch (outcome) {
    case ContainerLifecycleOutcome::Started:
      return "Started";
    case ContainerLifecycleOutcome::Stopped:
      return "Stopped";
    case ContainerLifecycleOutcome::AlreadyRunning:
      return "AlreadyRunning";
    case ContainerLifecycleOutcome::AlreadyStopped:
      return "AlreadyStopped";
    case ContainerLifecycleOutcome::NotFound:
      return "NotFound";
  }
  // Reached only for a value outside the enumeration.
  return "Unknown";
}

DockerResult<DockerManager> DockerManager::connect_with_local_defaults() {
  // The engine gets two scaled limits: one for ordinary requests and one for idle waits during a
  // pull.
  auto engine = platform::DockerEngine::connect_with_local_defaults(
      platform::timing::scaled(durations::DOCKER_REQUEST_TIMEOUT),
      platform::timing::scaled(durations::DOCKER_PULL_IDLE_TIMEOUT));
  if (!engine) return engine.error();
  return DockerManager(std::move(*engine));
}

asio::awaitable<DockerResult<std::map<std::string, ProgramStatus>>> DockerManager::list_containers() {
  auto listed = co_await docker.list_containers(true);
  if (!listed) co_return listed.error();
  std::map<std::string, ProgramStatus> out;
  for (auto& c : *listed) {
    // Containers without a name or a state are left out; only the first name is used.
    if (!c.names || c.names->empty() || !c.state) continue;
    std::string_view first = c.names->front();
    while (!first.empty() && first.front() == '/') first.remove_prefix(1);
    std::string key(first);
    // When two containers map to the same key, the first one listed is kept.
    if (out.contains(key)) continue;
    out.emplace(key, ProgramStatus{key, *c.state, c.created});
  }
  co_return out;
}

asio::awaitable<DockerResult<std::optional<ContainerSummary>>> DockerManager::find_container_by_name(std::string name) {
  auto listed = co_await docker.list_containers(true);
  if (!listed) co_return listed.error();
  // Exact match against every name of each container: "app1" matches "/app1" but not "/app1-old";
  // no match gives an empty optional.
  const std::string target = "/" + name;
  for (auto& c : *listed) {
    if (!c.names) continue;
    for (const auto& n : *c.names) {
      if (n == target) co_return std::optional<ContainerSummary>(std::move(c));
    }
  }
  co_return std::optional<ContainerSummary>{};
}

asio::awaitable<DockerResult<ContainerLifecycleOutcome>> DockerManager::start_container(
    std::string name, cc::SharedProgramLogsFlag program_logs_up_to_date) {
  if (!program_id::check(name, "starting its container")) co_return refused_id();
  auto found = co_await find_container_by_name(name);
  if (!found) co_return found.error();
  if (!*found) {
    spdlog::info("No container with name {} found.", name);
    co_return ContainerLifecycleOutcome::NotFound;
  }
  // A container with no state counts as not running and is started.
  if ((*found)->state.value_or("") == "running") {
    spdlog::info("Container with name {} is already running.", name);
    co_return ContainerLifecycleOutcome::AlreadyRunning;
  }
  // Cleared before the start, so that the tailing restarts for the new run.
  co_await clear_flag(program_logs_up_to_date);
  spdlog::info("Container with name {} exists, starting.", name);
  // The log tailing resumes from just before the start request: every line of the new run goes
  // out, and nothing older than this start is shipped again.
  std::string started_at = program_logs::now_position();
  auto started = co_await docker.start_container(name);
  if (!started) {
    spdlog::error("Failed to start container {}: {}", name, started.error().display());
    co_return started.error();
  }
  // (The change is named first: g++ 12 destroys a capturing lambda twice when it is a temporary
  // inside a co_await expression.)
  program_logs::PositionsChange reset = [name, started_at](program_logs::LogPositions& record) {
    // Tailing is no longer asked to refresh, and this container's position becomes the time taken
    // just before the start request.
    record.refresh_tailing = false;
    record.set_position(name, program_logs::LogPositionData{started_at});
    return true;
  };
  co_await program_logs::change_positions(name, std::move(reset));
  // Once more, now that the container runs and its position is stored: a tailing restarted by
  // the first clear may have found it not running yet and ended.
  co_await clear_flag(program_logs_up_to_date);
  spdlog::info("Successfully started container {}.", name);
  co_return ContainerLifecycleOutcome::Started;
}

asio::awaitable<DockerResult<ContainerLifecycleOutcome>> DockerManager::stop_container(
    std::string name, cc::SharedProgramLogsFlag program_logs_up_to_date) {
  if (!program_id::check(name, "stopping its container")) co_return refused_id();
  auto found = co_await find_container_by_name(name);
  if (!found) co_return found.error();
  if (!*found) {
    spdlog::info("No container with name {} found.", name);
    co_return ContainerLifecycleOutcome::NotFound;
  }
  const std::string state = (*found)->state.value_or("");
  // Only these three states count as stopped; any other state, a missing one included, gets a stop
  // request.
  if (state == "created" || state == "exited" || state == "dead") {
    spdlog::info("Container with name {} is already stopped.", name);
    co_return ContainerLifecycleOutcome::AlreadyStopped;
  }
  co_await clear_flag(program_logs_up_to_date);
  spdlog::info("Container with name {} exists, stopping.", name);
  auto stopped = co_await docker.stop_container(name);
  if (!stopped) {
    spdlog::error("Failed to stop container {}: {}", name, stopped.error().display());
    co_return stopped.error();
  }
  spdlog::info("Successfully stopped container {}.", name);
  co_return ContainerLifecycleOutcome::Stopped;
}

asio::awaitable<DockerStatus> DockerManager::remove_container(std::string name,
                                                              cc::SharedProgramLogsFlag program_logs_up_to_date) {
  if (!program_id::check(name, "removing its container")) co_return refused_id();
  spdlog::info("Attempting to remove container {}.", name);
  auto found = co_await find_container_by_name(name);
  if (!found) co_return found.error();
  if (!*found) {
    spdlog::info("No container with name {} found.", name);
    // A missing container is a success, so removing twice is not an error.
    co_return Unit{};
  }
  spdlog::info("Container with name {} exists, starting removal.", name);
  co_await clear_flag(program_logs_up_to_date);
  spdlog::info("Mandatory sleep of 8 seconds");
  asio::steady_timer pause(co_await asio::this_coro::executor,
                           platform::timing::scaled(durations::CONTAINER_REMOVAL_PAUSE));
  co_await pause.async_wait(asio::use_awaitable);
  // Forced, so a running container is removed without a separate stop; v=false leaves its
  // anonymous volumes in place.
  const platform::RemoveContainerOptions forced{.v = false, .force = true, .link = false};
  auto removed = co_await docker.remove_container(name, forced);
  if (!removed) {
    spdlog::error("Failed to remove container {}: {}", name, removed.error().display());
    co_return removed.error();
  }
  spdlog::info("Successfully removed container {}.", name);
  co_return Unit{};
}

asio::awaitable<DockerStatus> DockerManager::pull_image(std::string image_name, std::string registry_prefix,
                                                        std::string username, std::string password) {
  // The reference is the prefix and name joined as given, so the prefix must supply its own "/":
  // "reg/" and "app" give "reg/app", pulled as "reg/app:latest".
  const std::string reference = registry_prefix + image_name;
  spdlog::info("Attempting to pull image: {}", image_name);
  RegistryCredentials creds;
  creds.username = std::move(username);
  creds.password = std::move(password);
  creds.serveraddress = registry_prefix;
  auto header = docker::registry_auth_header(creds);
  // A header that cannot be encoded is logged and returned like a failed pull.
  if (!header) co_return report_pull(image_name, header.error());
  co_return report_pull(image_name,
                        co_await docker.create_image(docker::with_default_tag(reference), "", std::move(*header)));
}

asio::awaitable<DockerStatus> DockerManager::pull_image_reference_anonymously(std::string reference) {
  spdlog::info("Attempting to pull image: {}", reference);
  co_return report_pull(reference, co_await docker.create_image(docker::with_default_tag(reference), "", std::nullopt));
}

asio::awaitable<DockerStatus> DockerManager::pull_image_reference(std::string reference,
                                                                  std::optional<RegistryCredentials> credentials) {
  // With credentials the raw socket path is taken instead of the client.
  if (!credentials) co_return co_await pull_image_reference_anonymously(std::move(reference));
  co_return co_await docker::pull_image_reference_with_registry_auth(std::move(reference), std::move(*credentials));
}

namespace docker {

// Absent values leave the map untouched; a present one replaces any earlier value under the key.
StringMap insert_string(StringMap map, std::string_view key, const std::optional<std::string>& value) {
  if (value) map.insert_or_assign(std::string(key), *value);
  return map;
}

DockerResult<std::string> registry_auth_header(const RegistryCredentials& c) {
  StringMap map;
  map = insert_string(std::move(map), "username", c.username);
  map = insert_string(std::move(map), "password", c.password);
  map = insert_string(std::move(map), "email", c.email);
  map = insert_string(std::move(map), "serveraddress", c.serveraddress);
  map = insert_string(std::move(map), "identitytoken", c.identitytoken);
  map = insert_string(std::move(map), "registrytoken", c.registrytoken);
  // "auth" is sent only when the username or the password is missing, so it never goes beside a
  // full username and password pair.
  if (!c.username || !c.password) map = insert_string(std::move(map), "auth", c.auth);
  std::string text;
  try {
    // nlohmann's object is key-ordered, so the keys come out in byte order.
    text = json(map).dump();
  } catch (const json::exception& e) {
    return DockerError::encoding(e.what());
  }
  // The engine expects X-Registry-Auth as base64url-encoded JSON.
  return platform::encoding::base64url_encode(text);
}

// With "Connection: close" the engine ends the reply by closing the connection, which is what lets
// the exchange read it to its end; the request has no body.
std::string build_pull_request(std::string_view api_version, std::string_view reference,
                               std::string_view registry_auth) {
  std::string r;
  r += "POST /v" + std::string(api_version) +
       "/images/create?fromImage=" + platform::encoding::form_urlencode_component(reference) + " HTTP/1.1\r\n";
  r += "Host: docker\r\n";
  r += "User-Agent: tavrilo-agent\r\n";
  r += "X-Registry-Auth: " + std::string(registry_auth) + "\r\n";
  r += "Content-Length: 0\r\n";
  r += "Connection: close\r\n";
  r += "\r\n";
  return r;
}

asio::awaitable<DockerStatus> pull_image_reference_with_registry_auth(std::string reference,
                                                                      RegistryCredentials credentials) {
  spdlog::info("Attempting to pull image: {}", reference);
  auto header = registry_auth_header(credentials);
  if (!header) co_return header.error();
  // The same engine as every other call (DOCKER_HOST honoured), in the API version it speaks.
  auto engine =
      platform::DockerEngine::connect_with_local_defaults(platform::timing::scaled(durations::DOCKER_REQUEST_TIMEOUT));
  if (!engine) co_return engine.error();
  const std::string version = co_await engine->api_version();
  // The reply is read to its end, which comes only when the pull is done: each wait for more of
  // it may last as long as a pull's idle limit.
  platform::unix_http::Options options{engine->socket_path(),
                                       platform::timing::scaled(durations::DOCKER_PULL_IDLE_TIMEOUT)};
  auto reply = co_await platform::unix_http::exchange_raw(
      options, build_pull_request(version, with_default_tag(reference), *header));
  // The timed_out flag is carried into the error, so a pull that went idle too long stays
  // distinguishable from other failures.
  if (!reply) co_return DockerError::io("other", reply.error().message, reply.error().timed_out);
  co_return handle_pull_response(reference, *reply);
}

DockerStatus handle_pull_response(std::string_view reference, std::string_view reply) {
  // The head ends at the first blank line; everything after it is the body.
  const auto end_of_head = reply.find("\r\n\r\n");
  if (reply.size() < 4 || end_of_head == std::string_view::npos) {
    return invalid_data("Docker returned an invalid HTTP response");
  }
  const std::string head = utf8_lossy(reply.substr(0, end_of_head));
  std::string body(reply.substr(end_of_head + 4));

  const auto lines = split_lines(head);
  if (lines.empty()) return invalid_data("Docker returned an invalid HTTP status");
  std::optional<std::uint16_t> status;
  {
    // The second white-space separated token of the status line.
    std::string_view first = lines.front();
    std::vector<std::string_view> tokens;
    std::size_t i = 0;
    while (i < first.size()) {
      while (i < first.size() && std::isspace(static_cast<unsigned char>(first[i]))) ++i;
      std::size_t j = i;
      while (j < first.size() && !std::isspace(static_cast<unsigned char>(first[j]))) ++j;
      if (j > i) tokens.push_back(first.substr(i, j - i));
      i = j;
    }
    if (tokens.size() >= 2) {
      std::string_view t = tokens[1];
      // A leading "+" is allowed, and the whole token must be decimal digits: "HTTP/1.1 200 OK"
      // gives 200, while "2x0", or a value above 65535, leaves no status.
      if (!t.empty() && t.front() == '+') t.remove_prefix(1);
      std::uint16_t v = 0;
      auto [p, ec] = std::from_chars(t.data(), t.data() + t.size(), v);
      if (!t.empty() && ec == std::errc() && p == t.data() + t.size()) status = v;
    }
  }
  if (!status) return invalid_data("Docker returned an invalid HTTP status");

  std::map<std::string, std::string> headers;
  // Lines without a colon are skipped; names are trimmed and lowercased, and a repeated header
  // keeps its last value.
  for (std::size_t k = 1; k < lines.size(); ++k) {
    const auto colon = lines[k].find(':');
    if (colon == std::string_view::npos) continue;
    headers.insert_or_assign(ascii_lower(trim(lines[k].substr(0, colon))), trim(lines[k].substr(colon + 1)));
  }
  // Any transfer-encoding value that contains "chunked", in any case, makes the body be
  // de-chunked.
  if (auto te = headers.find("transfer-encoding");
      te != headers.end() && ascii_lower(te->second).find("chunked") != std::string::npos) {
    auto decoded = decode_chunked_response(body);
    if (!decoded) return decoded.error();
    body = std::move(*decoded);
  }
  const std::string text = utf8_lossy(body);

  // A status outside 200..299 becomes a server error carrying the whole body text.
  if (*status < 200 || *status > 299) {
    spdlog::error("Failed to pull image: {}. Server responded with status code {}: {}", reference, *status, text);
    return DockerError::server(*status, text);
  }
  // Lines that are blank or do not parse as JSON are skipped; the first error item ends the scan,
  // so {"errorDetail":{"message":"x"},"error":"y"} fails with "x".
  for (auto line : split_lines(text)) {
    if (trim(line).empty()) continue;
    auto item = platform::json::parse_value(line);
    if (!item) continue;
    if (auto message = progress_error(*item)) {
      spdlog::error("Failed to pull image: {}. {}", reference, *message);
      return DockerError::stream(*message);
    }
  }
  spdlog::info("Successfully pulled image: {}", reference);
  return Unit{};
}

DockerResult<std::string> decode_chunked_response(std::string_view body) {
  // Trace for "3\r\nabc\r\n0\r\n\r\n": size 3 appends "abc", the CRLF after it is skipped, and
  // then size 0 returns "abc"; trailers after the last chunk are never read.
  std::string out;
  std::size_t pos = 0;
  for (;;) {
    // Fewer than two bytes left means there is no room for a size line, so a body without a zero
    // chunk is invalid.
    if (body.size() - pos < 2) return invalid_data("Docker returned an invalid chunked response");
    const auto crlf = body.find("\r\n", pos);
    if (crlf == std::string_view::npos) return invalid_data("Docker returned an invalid chunked response");
    std::string line = utf8_lossy(body.substr(pos, crlf - pos));
    // Chunk extensions after ";" are dropped before the hexadecimal size is read.
    if (auto semi = line.find(';'); semi != std::string::npos) line.resize(semi);
    std::string_view digits = line;
    std::string trimmed = trim(digits);
    digits = trimmed;
    if (!digits.empty() && digits.front() == '+') digits.remove_prefix(1);
    std::uint64_t size = 0;
    auto [p, ec] = std::from_chars(digits.data(), digits.data() + digits.size(), size, 16);
    if (digits.empty() || ec != std::errc() || p != digits.data() + digits.size()) {
      return invalid_data("Docker returned an invalid chunk size");
    }
    if (size == 0) return out;
    const std::size_t data_start = crlf + 2;
    // Compared as 64-bit values before the cast, so a size larger than the rest of the body is
    // refused rather than truncated.
    if (size > body.size() - data_start) return invalid_data("Docker chunk exceeds response length");
    out.append(body.substr(data_start, static_cast<std::size_t>(size)));
    pos = data_start + static_cast<std::size_t>(size);
    // The CRLF after the data is skipped only when present; its absence is tolerated.
    if (body.substr(pos, 2) == "\r\n") pos += 2;
  }
}

// An empty reference or one pinned by digest ("@") is returned as it is.
std::string with_default_tag(std::string_view reference) {
  if (reference.empty() || reference.find('@') != std::string_view::npos) return std::string(reference);
  // The tag is looked for only after the last "/", so a registry port is not mistaken for one:
  // "host:5000/app" gives "host:5000/app:latest", while "app:1" stays unchanged.
  const std::size_t last_part = reference.rfind('/');
  const std::string_view name = last_part == std::string_view::npos ? reference : reference.substr(last_part + 1);
  if (name.find(':') != std::string_view::npos) return std::string(reference);
  return std::string(reference) + ":latest";
}

// Well-formed sequences are copied byte for byte; each bad lead byte and each broken sequence
// becomes U+FFFD.
std::string utf8_lossy(std::string_view bytes) {
  static constexpr std::string_view kReplacement = "\xEF\xBF\xBD";
  std::string out;
  out.reserve(bytes.size());
  const auto* b = reinterpret_cast<const unsigned char*>(bytes.data());
  const std::size_t n = bytes.size();
  std::size_t i = 0;
  while (i < n) {
    const unsigned char c = b[i];
    if (c < 0x80) {
      out.push_back(static_cast<char>(c));
      ++i;
      continue;
    }
    std::size_t len = 0;
    unsigned char lo = 0x80, hi = 0xBF;
    // The lo and hi bounds narrow only the second byte: E0 and F0 refuse overlong forms, ED
    // refuses surrogates, F4 refuses values above U+10FFFF; C0, C1, F5 to FF and stray
    // continuation bytes take the else branch.
    if (c >= 0xC2 && c <= 0xDF) {
      len = 2;
    } else if (c == 0xE0) {
      len = 3, lo = 0xA0;
    } else if ((c >= 0xE1 && c <= 0xEC) || c == 0xEE || c == 0xEF) {
      len = 3;
    } else if (c == 0xED) {
      len = 3, hi = 0x9F;
    } else if (c == 0xF0) {
      len = 4, lo = 0x90;
    } else if (c >= 0xF1 && c <= 0xF3) {
      len = 4;
    } else if (c == 0xF4) {
      len = 4, hi = 0x8F;
    } else {
      out += kReplacement;
      ++i;
      continue;
    }
    // The longest valid prefix of the sequence is replaced by one U+FFFD when incomplete.
    std::size_t k = i + 1;
    bool ok = true;
    for (std::size_t m = 1; m < len; ++m, ++k) {
      const unsigned char lower = (m == 1) ? lo : 0x80;
      const unsigned char upper = (m == 1) ? hi : 0xBF;
      if (k >= n || b[k] < lower || b[k] > upper) {
        ok = false;
        break;
      }
    }
    if (ok) {
      out.append(bytes.substr(i, len));
    } else {
      out += kReplacement;
    }
    // k stops at the first byte that did not fit and is not consumed: "C3 41" gives U+FFFD, then
    // "A" on the next pass.
    i = k;
  }
  return out;
}

}  // namespace docker

}  // namespace velmora::parts::deploy
