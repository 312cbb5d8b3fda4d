// A small stand-in for the Docker engine on a Unix socket, for the replies a real engine will
// not give: malformed or truncated answers, lying chunk sizes, error bodies, silence. Every
// request is recorded; each answer is written as raw bytes.
#pragma once

#include <chrono>
#include <filesystem>
#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

namespace velmora::fakes {

struct EngineReply {
  // Written in order, with `gap` between the parts.
  std::vector<std::string> parts;
  std::chrono::milliseconds gap{0};
  // After the parts: keep the connection open and silent until the fake is destroyed.
  bool hang = false;

  static EngineReply raw(std::string bytes) { return EngineReply{{std::move(bytes)}}; }
  // A complete reply with Content-Length.
  static EngineReply http(int status, std::string body, std::string content_type = "application/json",
                          std::string extra_headers = {});
  // A chunked reply, one chunk per element, with the final zero chunk.
  static EngineReply chunked(int status, const std::vector<std::string>& chunks,
                             std::string content_type = "application/json");
};

struct EngineRequest {
  std::string method;
  std::string target;  // as sent, with the API version prefix and the query
  std::string route;   // target without "/v<version>" and without the query
  std::string head;    // the whole request head
  std::string body;

  std::optional<std::string> header(std::string_view name) const;
};

class FakeEngine {
 public:
  // Listens on `socket_path` (removed first if present). GET /_ping answers with API-Version
  // `api_version` unless another answer is set for it.
  explicit FakeEngine(std::filesystem::path socket_path, std::string api_version = "1.45");
  ~FakeEngine();
  FakeEngine(const FakeEngine&) = delete;
  FakeEngine& operator=(const FakeEngine&) = delete;

  const std::filesystem::path& socket_path() const;

  // The reply to every request with this method and route; unknown routes get a 404 JSON body.
  void on(const std::string& method, const std::string& route, EngineReply reply);
  std::vector<EngineRequest> requests() const;
  // Requests other than the version ping.
  std::vector<EngineRequest> api_requests() const;

 private:
  struct Impl;
  std::unique_ptr<Impl> impl_;
};

}  // namespace velmora::fakes
