// The local web page: "/state", "/apps", "/" and the web UI's files built into the agent.
// Plain HTTP on the device's network, no authentication, as the page only shows what the
// device runs.
#pragma once

#include <atomic>
#include <boost/asio/awaitable.hpp>
#include <cstddef>
#include <cstdint>
#include <map>
#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "parts/cc/cc_global.hpp"
#include "platform/result.hpp"

namespace velmora::web_server {

// One app of the app list.
struct AppInfo {
  std::string appUrl;
  bool isVisible = false;
  std::string name;
  std::string appIcon;
};

// The app described by a container's labels, or nothing when "tvx.app.appUrl" or
// "tvx.app.isVisible" is missing.
std::optional<AppInfo> parse_app_labels(const std::map<std::string, std::string>& labels);

// The "/apps" answer for the running containers, or an error text.
boost::asio::awaitable<platform::Result<std::string>> get_visible_apps_json();

// A file of the web UI built into the agent, looked up by its relative path.
struct BuildFile {
  std::string_view path;
  std::string_view bytes;
};
std::optional<BuildFile> find_build_file(std::string_view path);
// Every built-in path (tests check the tree).
std::vector<std::string> build_files_for_tests();

// The Content-Type of a served file, from the text after its last ".".
std::string_view content_type_for(std::string_view path);

struct Response {
  unsigned status = 200;
  std::optional<std::string> content_type;
  std::string body;
};

class WebServer {
 public:
  // Connections served at once, and of one client address. A connection past its client's
  // share waits, unserved, for one of its own to end; a few of a client, and a bounded number in
  // all, wait so, and the client's further connections are closed at once. Where a newcomer
  // finds every place it could take held, it pushes out the oldest holder that has sent nothing
  // yet.
  static constexpr std::size_t MAX_CONNECTIONS = 32;
  static constexpr std::size_t MAX_CONNECTIONS_PER_CLIENT = 8;
  static constexpr std::size_t MAX_WAITING_PER_CLIENT = 4;
  static constexpr std::size_t MAX_WAITING_CONNECTIONS = 32;

  WebServer(std::string address, std::uint16_t port, parts::cc::SharedConnectionMode connection_mode);

  // Binds the address and serves HTTP/1.1 until serving fails ("Web server error: {}").
  static boost::asio::awaitable<void> start(std::shared_ptr<WebServer> server);

  // Answers one request by its target (the query is ignored). Never fails.
  boost::asio::awaitable<Response> handle_request(std::string_view target);

  // The port actually bound (useful when started on port 0 in tests); 0 before binding.
  std::uint16_t bound_port() const { return bound_port_.load(); }

  const std::string addr;
  const std::uint16_t port;
  const parts::cc::SharedConnectionMode connection_mode;

 private:
  std::atomic<std::uint16_t> bound_port_{0};
};

}  // namespace velmora::web_server
