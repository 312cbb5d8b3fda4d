#include "web_server.hpp"

#include <fmt/format.h>
#include <spdlog/spdlog.h>

#include <boost/asio/co_spawn.hpp>
#include <boost/asio/ip/tcp.hpp>
#include <boost/asio/redirect_error.hpp>
#include <boost/asio/this_coro.hpp>
#include <boost/asio/use_awaitable.hpp>
#include <boost/beast/core/flat_buffer.hpp>
#include <boost/beast/core/tcp_stream.hpp>
#include <boost/beast/http.hpp>
#include <nlohmann/json.hpp>

#include "parts/config.hpp"
#include "parts/system_info.hpp"
#include "platform/detached.hpp"
#include "platform/docker_engine.hpp"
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

// The request path without its query.
std::string_view path_of(std::string_view target) {
  const auto q = target.find('?');
  return q == std::string_view::npos ? target : target.substr(0, q);
}

asio::awaitable<void> serve_connection(std::shared_ptr<WebServer> server, asio::ip::tcp::socket socket) {
  beast::tcp_stream stream(std::move(socket));
  beast::flat_buffer buffer;
  beast::error_code ec;
  for (;;) {
    http::request<http::string_body> req;
    co_await http::async_read(stream, buffer, req, asio::redirect_error(asio::use_awaitable, ec));
    if (ec) break;
    const Response answer = co_await server->handle_request(req.target());
    http::response<http::string_body> res{static_cast<http::status>(answer.status), req.version()};
    if (answer.content_type) res.set(http::field::content_type, *answer.content_type);
    res.keep_alive(req.keep_alive());
    res.body() = answer.body;
    res.prepare_payload();
    co_await http::async_write(stream, res, asio::redirect_error(asio::use_awaitable, ec));
    if (ec || !res.keep_alive()) break;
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
  if (!containers) co_return platform::Error{fmt::format("Failed to list containers: {}", containers.error().display())};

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
    list.push_back(
        nlohmann::json{{"appUrl", app->appUrl}, {"isVisible", app->isVisible}, {"name", app->name}, {"appIcon", app->appIcon}});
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
    auto mode = co_await connection_mode->lock();
    const bool online = *mode == parts::cc::ConnectionMode::Online;
    mode.unlock();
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
  try {
    const asio::ip::tcp::endpoint endpoint(asio::ip::make_address(server->addr), server->port);
    asio::ip::tcp::acceptor acceptor(ex);
    acceptor.open(endpoint.protocol());
    acceptor.set_option(asio::socket_base::reuse_address(true));
    acceptor.bind(endpoint);
    acceptor.listen();
    server->bound_port_ = acceptor.local_endpoint().port();
    for (;;) {
      auto socket = co_await acceptor.async_accept(asio::use_awaitable);
      asio::co_spawn(socket.get_executor(), serve_connection(server, std::move(socket)),
                     platform::detached_logged("web server connection"));
    }
  } catch (const std::exception& e) {
    spdlog::error("Web server error: {}", e.what());
  }
}

}  // namespace velmora::web_server
