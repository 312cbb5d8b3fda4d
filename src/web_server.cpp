#include "web_server.hpp"

#include <fmt/format.h>
#include <spdlog/spdlog.h>

#include <algorithm>
#include <boost/asio/co_spawn.hpp>
#include <boost/asio/ip/tcp.hpp>
#include <boost/asio/redirect_error.hpp>
#include <boost/asio/steady_timer.hpp>
#include <boost/asio/strand.hpp>
#include <boost/asio/this_coro.hpp>
#include <boost/asio/use_awaitable.hpp>
#include <boost/beast/core/flat_buffer.hpp>
#include <boost/beast/core/tcp_stream.hpp>
#include <boost/beast/http.hpp>
#include <boost/url/parse.hpp>
#include <deque>
#include <mutex>
#include <nlohmann/json.hpp>

#include "parts/config.hpp"
#include "parts/durations.hpp"
#include "parts/system_info.hpp"
#include "platform/change_notice.hpp"
#include "platform/detached.hpp"
#include "platform/docker_engine.hpp"
#include "platform/process.hpp"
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

// Who is served: at most MAX_CONNECTIONS connections at once, and at most
// MAX_CONNECTIONS_PER_CLIENT of them for one client address. A connection past its client's share
// waits for one of that client's own to end, in the order they came; at most
// MAX_WAITING_CONNECTIONS wait at once. The accept loop takes a connection only while there is
// room both to serve and to wait.
class Admission : public std::enable_shared_from_this<Admission> {
 public:
  // One taken connection's place: served, or waiting for its turn. Giving it up (destroying it)
  // lets the next one in.
  class Ticket {
   public:
    Ticket(std::shared_ptr<Admission> admission, asio::ip::address client, std::optional<std::uint64_t> waiting)
        : admission_(std::move(admission)), client_(std::move(client)), waiting_(waiting) {}
    Ticket(Ticket&& o) noexcept
        : admission_(std::move(o.admission_)), client_(std::move(o.client_)), waiting_(o.waiting_) {}
    Ticket(const Ticket&) = delete;
    Ticket& operator=(const Ticket&) = delete;
    Ticket& operator=(Ticket&&) = delete;
    ~Ticket() {
      if (admission_) admission_->leave(client_, waiting_);
    }

    // Completes once the connection is served.
    asio::awaitable<void> turn() {
      while (waiting_) {
        const auto seen = admission_->changed_.version();
        if (admission_->try_serve(client_, *waiting_)) {
          waiting_.reset();
          break;
        }
        co_await admission_->changed_.changed_since(seen);
      }
    }

   private:
    std::shared_ptr<Admission> admission_;
    asio::ip::address client_;
    std::optional<std::uint64_t> waiting_;  // the place in the client's queue while waiting
  };

  // Completes once one more connection may be taken.
  asio::awaitable<void> room_to_accept() {
    for (;;) {
      const auto seen = changed_.version();
      {
        std::lock_guard lock(m_);
        if (serving_ < WebServer::MAX_CONNECTIONS && waiting_ < WebServer::MAX_WAITING_CONNECTIONS) co_return;
      }
      co_await changed_.changed_since(seen);
    }
  }

  // The place of a connection just taken from `client`.
  Ticket admit(asio::ip::address client) {
    std::lock_guard lock(m_);
    Client& c = clients_[client];
    if (c.queue.empty() && c.serving < WebServer::MAX_CONNECTIONS_PER_CLIENT && serving_ < WebServer::MAX_CONNECTIONS) {
      ++c.serving;
      ++serving_;
      return Ticket(shared_from_this(), std::move(client), std::nullopt);
    }
    const std::uint64_t place = next_place_++;
    c.queue.push_back(place);
    ++waiting_;
    return Ticket(shared_from_this(), std::move(client), place);
  }

 private:
  struct Client {
    std::size_t serving = 0;
    std::deque<std::uint64_t> queue;
  };

  bool try_serve(const asio::ip::address& client, std::uint64_t place) {
    {
      std::lock_guard lock(m_);
      Client& c = clients_[client];
      if (c.queue.empty() || c.queue.front() != place || c.serving >= WebServer::MAX_CONNECTIONS_PER_CLIENT ||
          serving_ >= WebServer::MAX_CONNECTIONS) {
        return false;
      }
      c.queue.pop_front();
      --waiting_;
      ++c.serving;
      ++serving_;
    }
    changed_.bump();
    return true;
  }

  void leave(const asio::ip::address& client, std::optional<std::uint64_t> waiting) {
    {
      std::lock_guard lock(m_);
      const auto it = clients_.find(client);
      if (it == clients_.end()) return;
      Client& c = it->second;
      if (waiting) {
        c.queue.erase(std::remove(c.queue.begin(), c.queue.end(), *waiting), c.queue.end());
        --waiting_;
      } else {
        --c.serving;
        --serving_;
      }
      if (c.serving == 0 && c.queue.empty()) clients_.erase(it);
    }
    changed_.bump();
  }

  std::mutex m_;
  std::size_t serving_ = 0;
  std::size_t waiting_ = 0;
  std::uint64_t next_place_ = 0;
  std::map<asio::ip::address, Client> clients_;
  platform::ChangeNotice changed_;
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

// Serves the requests of one connection in turn. The wait for a request's first bytes is
// bounded by the idle limit, the rest of the request and the answer's write by the request
// limit; a request that cannot be parsed is answered 400 and ends the connection.
asio::awaitable<void> serve_connection(std::shared_ptr<WebServer> server, asio::ip::tcp::socket socket,
                                       Admission::Ticket ticket) {
  co_await ticket.turn();
  beast::tcp_stream stream(std::move(socket));
  beast::flat_buffer buffer;
  beast::error_code ec;
  for (;;) {
    if (buffer.size() == 0) {
      stream.expires_after(platform::timing::scaled(parts::durations::WEB_IDLE_TIMEOUT));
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

  const parts::config::AgentConfig config;
  const std::string device_name = config.get_text("device_name").value_or("Tavrilo");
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
  // was taken) passes: the server pauses and accepts again. One line per run of the same
  // failure, so a starved agent does not fill its log.
  const auto admission = std::make_shared<Admission>();
  asio::steady_timer pause(ex);
  beast::error_code last_failure;
  for (;;) {
    co_await admission->room_to_accept();
    beast::error_code ec;
    // Each connection on a strand of its own: its stream's time limits fire on another
    // handler than its reads and writes.
    auto socket = co_await acceptor.async_accept(asio::make_strand(ex), asio::redirect_error(asio::use_awaitable, ec));
    if (ec) {
      if (ec != last_failure) spdlog::error("Web server could not accept a connection: {}", ec.message());
      last_failure = ec;
      pause.expires_after(platform::timing::scaled(parts::durations::WEB_ACCEPT_RETRY_PAUSE));
      co_await pause.async_wait(asio::redirect_error(asio::use_awaitable, ec));
      continue;
    }
    last_failure = {};
    platform::set_close_on_exec(socket.native_handle());
    auto ticket = admission->admit(client_address(socket));
    auto connection_ex = socket.get_executor();
    asio::co_spawn(connection_ex, serve_connection(server, std::move(socket), std::move(ticket)),
                   platform::detached_logged("web server connection"));
  }
}

}  // namespace velmora::web_server
