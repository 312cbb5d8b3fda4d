// Stand-in for the cloud REST service: HTTPS on 127.0.0.1 with the test PKI, scripted answers
// per method and path, and a record of every request it received.
#pragma once

#include <chrono>
#include <cstdint>
#include <filesystem>
#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "platform/http_client.hpp"

namespace velmora::fakes {

struct CloudAnswer {
  int status = 200;
  platform::HttpHeaders headers{};  // sent as given, before Content-Length
  std::string body{};
  std::chrono::milliseconds delay{0};  // wait before answering
  bool never_answer = false;           // read the request, then keep the connection silent

  // A 200 (or other status) answer with Content-Type "application/json".
  static CloudAnswer json(std::string body, int status = 200);
};

struct RecordedRequest {
  std::string method;
  std::string target;             // path with query, as sent
  platform::HttpHeaders headers;  // in arrival order, original spelling
  std::string body;
  bool tls_resumed = false;  // the connection's handshake resumed an earlier session

  std::string path() const;  // target without the query
  std::optional<std::string> header(std::string_view name) const { return platform::find_header(headers, name); }
};

class FakeCloud {
 public:
  // Listens on 127.0.0.1 at an ephemeral port (or `port` when not 0), with the test PKI's
  // server certificate unless `cert`/`key` are given; serves from a thread of its own.
  FakeCloud();
  FakeCloud(std::uint16_t port, std::filesystem::path cert, std::filesystem::path key);
  ~FakeCloud();
  FakeCloud(const FakeCloud&) = delete;
  FakeCloud& operator=(const FakeCloud&) = delete;

  std::uint16_t port() const;
  std::string base_url() const;  // "https://127.0.0.1:<port>"

  // Answer to every request with this method and path. `path` without '?' matches any
  // query; with '?' it must match the whole target. Replaces an earlier standing answer.
  void set_answer(const std::string& method, const std::string& path, CloudAnswer answer);
  // One-time answers, used in order before the standing answer of the route.
  void push_answer(const std::string& method, const std::string& path, CloudAnswer answer);
  // Forgets every answer; unknown routes get 404 with an empty body.
  void clear_answers();

  // Every request so far, in arrival order (a request is recorded once fully read, before
  // it is answered).
  std::vector<RecordedRequest> requests() const;
  std::vector<RecordedRequest> requests_to(const std::string& method, const std::string& path) const;
  void clear_requests();
  // Waits until at least `count` requests match (method and path, or all when both empty); the
  // time-out is lengthened by platform::timing::test_slowdown().
  bool wait_for_requests(std::size_t count, std::chrono::milliseconds timeout, const std::string& method = {},
                         const std::string& path = {}) const;

  // Also appends each request as one JSON line {"method","target","headers":[[name,value]...],"body"}.
  void record_to_file(std::filesystem::path file);

  // Drops every open connection (silent ones included).
  void close_connections();

  struct Impl;

 private:
  std::shared_ptr<Impl> impl_;
};

}  // namespace velmora::fakes
