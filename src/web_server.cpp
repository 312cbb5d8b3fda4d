#include "web_server.hpp"

#include <fmt/format.h>
#include <spdlog/spdlog.h>

#include <algorithm>
#include <boost/asio/co_spawn.hpp>
#include <boost/asio/ip/tcp.hpp>
#include <boost/asio/post.hpp>
#include <boost/asio/redirect_error.hpp>
#include <boost/asio/strand.hpp>
#include <boost/asio/this_coro.hpp>
#include <boost/asio/use_awaitable.hpp>
#include <boost/beast/core/flat_buffer.hpp>
#include <boost/beast/core/tcp_stream.hpp>
#include <boost/beast/http.hpp>
#include <boost/url/parse.hpp>
#include <chrono>
#include <functional>
#include <mutex>
#include <nlohmann/json.hpp>

#include "parts/config.hpp"
#include "parts/durations.hpp"
#include "parts/system_info.hpp"
#include "platform/change_notice.hpp"
#include "platform/detached.hpp"
#include "platform/docker_engine.hpp"
#include "platform/interval.hpp"
#include "platform/process.hpp"
#include "platform/select.hpp"
#include "platform/timing.hpp"
#include "web_build_files.hpp"

namespace velmora::web_server {

namespace asio = boost::asio;
namespace beast = boost::beast;
namespace http = beast::http;

namespace {

// Rust-like debug forms, used in the skip lines so an operator sees what was skipped.
std::string debug_names(const std::optional<std::vector<std::string>>& names) {
  if (!names) return "None";
  std::string out = "Some([";
  for (std::size_t i = 0; i < names->size(); ++i) {
    if (i > 0) out += ", ";
    out += nlohmann::json((*names)[i]).dump();
  }
  return out + "])";
}

std::string debug_labels(const std::map<std::string, std::string>& labels) {
  std::string out = "{";
  bool first = true;
  for (const auto& [k, v] : labels) {
    if (!first) out += ", ";
    first = false;
    out += nlohmann::json(k).dump() + ": " + nlohmann::json(v).dump();
  }
  return out + "}";
}

// The request path without its query. An absolute-form target ("http://host:port/path", as
// sent to proxies and allowed of any client) is routed by its path.
std::string_view path_of(std::string_view target) {
  if (!target.starts_with('/')) {
    if (const auto uri = boost::urls::parse_absolute_uri(target); uri && uri->has_authority()) {
      const std::string_view path = uri->encoded_path();
      return path.empty() ? std::string_view("/") : path;
    }
  }
  const auto q = target.find('?');
  return q == std::string_view::npos ? target : target.substr(0, q);
}

using Clock = std::chrono::steady_clock;

// Who is served, who waits and who is turned away. At most MAX_CONNECTIONS connections are
// served at once, at most MAX_CONNECTIONS_PER_CLIENT of them for one client address; a
// connection past its client's share waits for one of that client's own to end, the ones that
// have spoken in the order they came. At most MAX_WAITING_PER_CLIENT connections of one client
// and MAX_WAITING_CONNECTIONS in all wait; further ones are closed at once. Where a newcomer
// finds the places it could take all held, it pushes out the oldest connection holding such a
// place that has sent nothing yet: a flood of silent connections cannot keep the ones queued
// behind it out.
class Admission : public std::enable_shared_from_this<Admission> {
 public:
  // One taken connection's place: served, or waiting for its turn. Giving it up (destroying it)
  // lets the next one in.
  class Ticket {
   public:
    Ticket(std::shared_ptr<Admission> admission, std::uint64_t id) : admission_(std::move(admission)), id_(id) {}
    Ticket(Ticket&& o) noexcept : admission_(std::move(o.admission_)), id_(o.id_) {}
    Ticket(const Ticket&) = delete;
    Ticket& operator=(const Ticket&) = delete;
    Ticket& operator=(Ticket&&) = delete;
    ~Ticket() {
      if (admission_) admission_->leave(id_);
    }

    // The connection has sent its first bytes, so it is pushed out no more. False when it has
    // been pushed out already.
    bool spoke() { return admission_->spoke(id_); }

    // True once the connection is served; false when it has been pushed out or `deadline`
    // came first.
    asio::awaitable<bool> turn(Clock::time_point deadline) {
      for (;;) {
        const auto seen = admission_->changed_.version();
        const auto state = admission_->try_serve(id_);
        if (state != Place::Waiting) co_return state == Place::Served;
        if (Clock::now() >= deadline) co_return false;
        co_await platform::select(admission_->changed_.changed_since(seen), platform::sleep_until(deadline));
      }
    }

   private:
    std::shared_ptr<Admission> admission_;
    std::uint64_t id_;
  };

  // The place of a connection just taken from `client`, or nothing when it is to be closed at
  // once. `push_out` closes the connection; it may be called from any thread.
  std::optional<Ticket> admit(const asio::ip::address& client, std::function<void()> push_out) {
    std::function<void()> pushed_out;
    std::optional<Ticket> ticket;
    {
      std::lock_guard lock(m_);
      const Counts n = count(client);
      const bool own_room = n.client_serving < WebServer::MAX_CONNECTIONS_PER_CLIENT && !has_ready(client, next_id_);
      bool served = false;
      if (own_room && n.serving < WebServer::MAX_CONNECTIONS) {
        served = true;
      } else if (own_room && (pushed_out = take_oldest_silent(true))) {
        served = true;
      } else if (n.client_waiting >= WebServer::MAX_WAITING_PER_CLIENT) {
        return std::nullopt;
      } else if (n.waiting >= WebServer::MAX_WAITING_CONNECTIONS && !(pushed_out = take_oldest_silent(false))) {
        return std::nullopt;
      }
      const std::uint64_t id = next_id_++;
      entries_.emplace(id, Entry{client, served, true, std::move(push_out)});
      ticket.emplace(shared_from_this(), id);
    }
    if (pushed_out) {
      pushed_out();
      changed_.bump();
    }
    return ticket;
  }

  // Pushes out the oldest connection, served or waiting, that has sent nothing yet; false when
  // there is none.
  bool push_out_oldest_silent() {
    std::function<void()> pushed_out;
    {
      std::lock_guard lock(m_);
      pushed_out = take_oldest_silent(std::nullopt);
    }
    if (!pushed_out) return false;
    pushed_out();
    changed_.bump();
    return true;
  }

  // Bumped whenever a connection has ended, its descriptor closed.
  platform::ChangeNotice& gone() { return gone_; }

 private:
  enum class Place { Served, Waiting, Gone };

  struct Entry {
    asio::ip::address client;
    bool served = false;
    bool silent = true;  // nothing received yet
    std::function<void()> push_out;
  };

  struct Counts {
    std::size_t serving = 0, waiting = 0, client_serving = 0, client_waiting = 0;
  };

  // Callers hold m_.
  Counts count(const asio::ip::address& client) const {
    Counts n;
    for (const auto& [id, e] : entries_) {
      (e.served ? n.serving : n.waiting)++;
      if (e.client == client) (e.served ? n.client_serving : n.client_waiting)++;
    }
    return n;
  }

  // Whether a waiting connection of `client` taken before `before` has spoken: it goes first.
  bool has_ready(const asio::ip::address& client, std::uint64_t before) const {
    for (auto it = entries_.begin(); it != entries_.end() && it->first < before; ++it) {
      const Entry& e = it->second;
      if (e.client == client && !e.served && !e.silent) return true;
    }
    return false;
  }

  // Removes the oldest silent connection (served ones, waiting ones, or either) from the places
  // and gives its push_out, or nothing.
  std::function<void()> take_oldest_silent(std::optional<bool> served) {
    for (auto it = entries_.begin(); it != entries_.end(); ++it) {
      if (!it->second.silent || (served && it->second.served != *served)) continue;
      auto push_out = std::move(it->second.push_out);
      entries_.erase(it);
      return push_out;
    }
    return {};
  }

  bool spoke(std::uint64_t id) {
    std::lock_guard lock(m_);
    const auto it = entries_.find(id);
    if (it == entries_.end()) return false;
    it->second.silent = false;
    return true;
  }

  Place try_serve(std::uint64_t id) {
    {
      std::lock_guard lock(m_);
      const auto it = entries_.find(id);
      if (it == entries_.end()) return Place::Gone;
      if (it->second.served) return Place::Served;
      const Counts n = count(it->second.client);
      if (has_ready(it->second.client, id) || n.client_serving >= WebServer::MAX_CONNECTIONS_PER_CLIENT ||
          n.serving >= WebServer::MAX_CONNECTIONS) {
        return Place::Waiting;
      }
      it->second.served = true;
    }
    changed_.bump();
    return Place::Served;
  }

  void leave(std::uint64_t id) {
    {
      std::lock_guard lock(m_);
      entries_.erase(id);
    }
    changed_.bump();
    gone_.bump();
  }

  std::mutex m_;
  std::uint64_t next_id_ = 0;
  std::map<std::uint64_t, Entry> entries_;  // in the order they were taken
  platform::ChangeNotice changed_;          // a place may have come free
  platform::ChangeNotice gone_;
};

// The client's address, an IPv4 one as such when it came mapped into IPv6.
template <typename Socket>
asio::ip::address client_address(const Socket& socket) {
  beast::error_code ec;
  const auto endpoint = socket.remote_endpoint(ec);
  if (ec) return {};
  const auto address = endpoint.address();
  if (address.is_v6() && address.to_v6().is_v4_mapped()) {
    return asio::ip::make_address_v4(asio::ip::v4_mapped, address.to_v6());
  }
  return address;
}

// Parse errors of a request that arrived (not a peer that went away mid-request).
bool is_bad_request(const beast::error_code& ec) {
  return ec.category() == http::make_error_code(http::error::bad_method).category() &&
         ec != http::error::end_of_stream && ec != http::error::partial_message;
}

template <typename Message>
asio::awaitable<beast::error_code> write_message(beast::tcp_stream& stream, Message& message) {
  beast::error_code ec;
  stream.expires_after(platform::timing::scaled(parts::durations::WEB_REQUEST_TIMEOUT));
  co_await http::async_write(stream, message, asio::redirect_error(asio::use_awaitable, ec));
  co_return ec;
}

// Serves the requests of one connection in turn. Its first bytes must come soon after it was
// taken, whether it is served or waits; a waiting connection waits only so long. Then the wait
// for each further request is bounded by the idle limit, the rest of a request and the answer's
// write by the request limit; a request that cannot be parsed is answered 400 and ends the
// connection.
asio::awaitable<void> serve_connection(std::shared_ptr<WebServer> server, std::shared_ptr<beast::tcp_stream> held,
                                       Admission::Ticket ticket, Clock::time_point accepted) {
  using platform::timing::scaled;
  beast::tcp_stream& stream = *held;
  beast::flat_buffer buffer;
  beast::error_code ec;
  stream.expires_at(accepted + scaled(parts::durations::WEB_FIRST_BYTE_TIMEOUT));
  const std::size_t first =
      co_await stream.async_read_some(buffer.prepare(4096), asio::redirect_error(asio::use_awaitable, ec));
  if (ec || !ticket.spoke()) co_return;
  buffer.commit(first);
  stream.expires_never();
  if (!co_await ticket.turn(accepted + scaled(parts::durations::WEB_WAIT_LIMIT))) co_return;
  for (;;) {
    if (buffer.size() == 0) {
      stream.expires_after(scaled(parts::durations::WEB_IDLE_TIMEOUT));
      const std::size_t n =
          co_await stream.async_read_some(buffer.prepare(4096), asio::redirect_error(asio::use_awaitable, ec));
      if (ec) break;
      buffer.commit(n);
    }
    stream.expires_after(platform::timing::scaled(parts::durations::WEB_REQUEST_TIMEOUT));
    http::request<http::string_body> req;
    co_await http::async_read(stream, buffer, req, asio::redirect_error(asio::use_awaitable, ec));
    if (ec) {
      if (is_bad_request(ec)) {
        http::response<http::string_body> bad{http::status::bad_request, 11};
        bad.keep_alive(false);
        bad.body() = "Bad Request";
        bad.prepare_payload();
        ec = co_await write_message(stream, bad);
      }
      break;
    }
    stream.expires_never();
    const Response answer = co_await server->handle_request(req.target());
    const auto status = static_cast<http::status>(answer.status);
    if (req.method() == http::verb::head) {
      // The headers a GET would get, without the body.
      http::response<http::empty_body> res{status, req.version()};
      if (answer.content_type) res.set(http::field::content_type, *answer.content_type);
      res.keep_alive(req.keep_alive());
      res.content_length(answer.body.size());
      ec = co_await write_message(stream, res);
    } else {
      http::response<http::string_body> res{status, req.version()};
      if (answer.content_type) res.set(http::field::content_type, *answer.content_type);
      res.keep_alive(req.keep_alive());
      res.body() = answer.body;
      res.prepare_payload();
      ec = co_await write_message(stream, res);
    }
    if (ec || !req.keep_alive()) break;
  }
  stream.socket().shutdown(asio::ip::tcp::socket::shutdown_send, ec);
}

}  // namespace

std::optional<AppInfo> parse_app_labels(const std::map<std::string, std::string>& labels) {
  const auto url = labels.find("tvx.app.appUrl");
  if (url == labels.end()) return std::nullopt;
  const auto visible = labels.find("tvx.app.isVisible");
  if (visible == labels.end()) return std::nullopt;
  AppInfo app;
  app.appUrl = url->second;
  app.isVisible = visible->second == "true";
  const auto name = labels.find("tvx.app.appName");
  app.name = name == labels.end() ? "Unnamed" : name->second;
  const auto icon = labels.find("tvx.app.appIcon");
  app.appIcon = icon == labels.end() ? "none" : icon->second;
  return app;
}

asio::awaitable<platform::Result<std::string>> get_visible_apps_json() {
  auto engine = platform::DockerEngine::connect_with_local_defaults();
  if (!engine) co_return platform::Error{fmt::format("Failed to connect to Docker: {}", engine.error().display())};
  auto containers = co_await engine->list_containers(false);
  if (!containers)
    co_return platform::Error{fmt::format("Failed to list containers: {}", containers.error().display())};

  nlohmann::json list = nlohmann::json::array();
  for (const auto& c : *containers) {
    const auto labels_it = c.raw.find("Labels");
    if (labels_it == c.raw.end() || !labels_it->is_object()) {
      spdlog::error("Container skipped (no labels): {}", debug_names(c.names));
      continue;
    }
    std::map<std::string, std::string> labels;
    for (const auto& [k, v] : labels_it->items()) {
      if (v.is_string()) labels.emplace(k, v.get<std::string>());
    }
    const auto app = parse_app_labels(labels);
    if (!app) {
      spdlog::error("Container skipped due to missing required labels: {}", debug_labels(labels));
      continue;
    }
    // nlohmann::json keeps object keys sorted: appIcon, appUrl, isVisible, name.
    list.push_back(nlohmann::json{
        {"appUrl", app->appUrl}, {"isVisible", app->isVisible}, {"name", app->name}, {"appIcon", app->appIcon}});
  }

  const auto config = parts::config::AgentConfig::load();
  if (!config) co_return platform::Error{config.error().message};
  const std::string device_name = config->get_text("device_name").value_or("Tavrilo");
  const nlohmann::json answer = {{"apps", {{"deviceName", device_name}, {"list", std::move(list)}}}};
  co_return answer.dump();
}

std::optional<BuildFile> find_build_file(std::string_view path) {
  for (const auto& f : build_files::FILES) {
    if (f.path == path) return BuildFile{f.path, f.bytes};
  }
  return std::nullopt;
}

std::vector<std::string> build_files_for_tests() {
  std::vector<std::string> out;
  for (const auto& f : build_files::FILES) out.emplace_back(f.path);
  return out;
}

std::string_view content_type_for(std::string_view path) {
  const auto dot = path.rfind('.');
  const std::string_view ext = dot == std::string_view::npos ? path : path.substr(dot + 1);
  if (ext == "js") return "application/javascript";
  if (ext == "css") return "text/css";
  if (ext == "png") return "image/png";
  if (ext == "jpg" || ext == "jpeg") return "image/jpeg";
  if (ext == "html") return "text/html";
  if (ext == "json") return "application/json";
  return "application/octet-stream";
}

WebServer::WebServer(std::string address, std::uint16_t port_number, parts::cc::SharedConnectionMode mode)
    : addr(std::move(address)), port(port_number), connection_mode(std::move(mode)) {}

asio::awaitable<Response> WebServer::handle_request(std::string_view target) {
  const std::string_view path = path_of(target);
  if (path == "/state") {
    // The page polls this: it never queues behind a holder of the mode's lock.
    const bool online = connection_mode->snapshot() == parts::cc::ConnectionMode::Online;
    co_return Response{200, std::nullopt, online ? R"({"state":"online"})" : R"({"state":"offline"})"};
  }
  if (path == "/apps") {
    auto apps = co_await get_visible_apps_json();
    if (!apps) {
      spdlog::error("{}", apps.error().message);
      co_return Response{500, std::nullopt, "Failed to fetch app info"};
    }
    co_return Response{200, "application/json", std::move(*apps)};
  }
  if (path == "/") {
    const auto index = find_build_file("index.html");
    if (!index) {
      spdlog::error("Error reading index.html");
      co_return Response{500, std::nullopt, "Internal Server Error"};
    }
    co_return Response{200, std::nullopt, parts::system_info::utf8_lossy(index->bytes)};
  }
  const std::string_view relative = path.starts_with('/') ? path.substr(1) : path;
  const auto file = find_build_file(relative);
  if (!file) {
    spdlog::error("File not found: {}", path);
    co_return Response{404, std::nullopt, "Not Found"};
  }
  co_return Response{200, std::string(content_type_for(file->path)), std::string(file->bytes)};
}

asio::awaitable<void> WebServer::start(std::shared_ptr<WebServer> server) {
  auto ex = co_await asio::this_coro::executor;
  asio::ip::tcp::acceptor acceptor(ex);
  try {
    const asio::ip::tcp::endpoint endpoint(asio::ip::make_address(server->addr), server->port);
    acceptor.open(endpoint.protocol());
    platform::set_close_on_exec(acceptor.native_handle());
    acceptor.set_option(asio::socket_base::reuse_address(true));
    acceptor.bind(endpoint);
    acceptor.listen();
    server->bound_port_ = acceptor.local_endpoint().port();
  } catch (const std::exception& e) {
    spdlog::error("Web server error: {}", e.what());
    co_return;
  }

  // A failed accept (descriptors or memory running out, a client that went away before it
  // was taken) passes: the server pauses and accepts again; out of descriptors, it first pushes
  // out the oldest connection that has sent nothing yet, and accepts again once that one has
  // given its descriptor back. One line per run of the same failure, so a starved agent does
  // not fill its log.
  const auto admission = std::make_shared<Admission>();
  beast::error_code last_failure;
  for (;;) {
    beast::error_code ec;
    // Each connection on a strand of its own: its stream's time limits fire on another
    // handler than its reads and writes.
    auto socket = co_await acceptor.async_accept(asio::make_strand(ex), asio::redirect_error(asio::use_awaitable, ec));
    if (ec) {
      if (ec != last_failure) spdlog::error("Web server could not accept a connection: {}", ec.message());
      last_failure = ec;
      const auto pause = platform::timing::scaled(parts::durations::WEB_ACCEPT_RETRY_PAUSE);
      const auto seen = admission->gone().version();
      const bool out_of_descriptors =
          ec == boost::system::errc::too_many_files_open || ec == boost::system::errc::too_many_files_open_in_system;
      if (out_of_descriptors && admission->push_out_oldest_silent()) {
        co_await platform::select(admission->gone().changed_since(seen), platform::sleep_for(pause));
      } else {
        co_await platform::sleep_for(pause);
      }
      continue;
    }
    last_failure = {};
    const auto accepted = Clock::now();
    platform::set_close_on_exec(socket.native_handle());
    const auto client = client_address(socket);
    const auto connection_ex = socket.get_executor();
    auto stream = std::make_shared<beast::tcp_stream>(std::move(socket));
    auto ticket = admission->admit(client, [connection_ex, weak = std::weak_ptr(stream)] {
      asio::post(connection_ex, [weak] {
        if (const auto pushed_out = weak.lock()) pushed_out->close();
      });
    });
    if (!ticket) {
      stream->close();
      continue;
    }
    asio::co_spawn(connection_ex, serve_connection(server, std::move(stream), std::move(*ticket), accepted),
                   platform::detached_logged("web server connection"));
  }
}

}  // namespace velmora::web_server
