// The fake cloud as a process of its own, for end-to-end tests of the built agent.
//
//   fake_cloud --script answers.json [--requests requests.jsonl] [--port N] [--cert F --key F]
//
// Prints the port it listens on as one line on standard output, then serves until killed.
// Without --cert/--key it uses the test PKI and prints "ca_cert=<path>" on standard error.
// The script is read again whenever its modification time changes:
//   {"routes": [{"method": "POST", "path": "/agent/authenticate", "status": 200,
//                "headers": [["Content-Type", "application/json"]], "body": {...} or "text",
//                "delay_ms": 0, "never_answer": false, "once": false}, ...]}
// A body given as JSON (not a string) is sent compact, with Content-Type "application/json"
// when the route gives no headers. Each request is appended to the --requests file as one
// JSON line {"method","target","headers":[[name,value],...],"body"}.
#include "tests/fakes/fake_cloud.hpp"

#include <chrono>
#include <cstdio>
#include <fstream>
#include <iostream>
#include <nlohmann/json.hpp>
#include <string>
#include <thread>

#include "tests/fakes/test_pki.hpp"

namespace {

using velmora::fakes::CloudAnswer;
using velmora::fakes::FakeCloud;

void load_script(FakeCloud& cloud, const std::filesystem::path& file) {
  std::ifstream in(file);
  nlohmann::json script = nlohmann::json::parse(in);
  const nlohmann::json& routes = script.is_array() ? script : script.at("routes");
  cloud.clear_answers();
  for (const auto& r : routes) {
    CloudAnswer a;
    a.status = r.value("status", 200);
    if (r.contains("headers")) {
      for (const auto& h : r.at("headers"))
        a.headers.push_back({h.at(0).get<std::string>(), h.at(1).get<std::string>()});
    }
    if (r.contains("body")) {
      const auto& body = r.at("body");
      if (body.is_string()) {
        a.body = body.get<std::string>();
      } else {
        a.body = body.dump();
        if (!r.contains("headers")) a.headers.push_back({"Content-Type", "application/json"});
      }
    }
    a.delay = std::chrono::milliseconds(r.value("delay_ms", 0));
    a.never_answer = r.value("never_answer", false);
    const std::string method = r.at("method").get<std::string>();
    const std::string path = r.at("path").get<std::string>();
    if (r.value("once", false)) {
      cloud.push_answer(method, path, std::move(a));
    } else {
      cloud.set_answer(method, path, std::move(a));
    }
  }
}

int usage() {
  std::cerr << "usage: fake_cloud --script FILE [--requests FILE] [--port N] [--cert FILE --key FILE]\n";
  return 2;
}

}  // namespace

int main(int argc, char** argv) {
  std::filesystem::path script, requests, cert, key;
  std::uint16_t port = 0;
  for (int i = 1; i < argc; ++i) {
    std::string arg = argv[i];
    if (i + 1 >= argc) return usage();
    std::string value = argv[++i];
    if (arg == "--script") {
      script = value;
    } else if (arg == "--requests") {
      requests = value;
    } else if (arg == "--port") {
      port = static_cast<std::uint16_t>(std::stoi(value));
    } else if (arg == "--cert") {
      cert = value;
    } else if (arg == "--key") {
      key = value;
    } else {
      return usage();
    }
  }
  if (script.empty() || cert.empty() != key.empty()) return usage();
  if (cert.empty()) std::cerr << "ca_cert=" << velmora::fakes::test_pki().ca_cert.string() << std::endl;

  try {
    FakeCloud cloud(port, cert, key);
    if (!requests.empty()) cloud.record_to_file(requests);
    load_script(cloud, script);
    auto loaded_at = std::filesystem::last_write_time(script);
    std::cout << cloud.port() << std::endl;
    for (;;) {
      std::this_thread::sleep_for(std::chrono::milliseconds(50));
      std::error_code ec;
      auto now = std::filesystem::last_write_time(script, ec);
      if (ec || now == loaded_at) continue;
      try {
        load_script(cloud, script);
        loaded_at = now;
      } catch (const std::exception& e) {
        // Probably caught half-written; the next turn reads it again.
        std::cerr << "fake_cloud: script not loaded: " << e.what() << std::endl;
      }
    }
  } catch (const std::exception& e) {
    std::cerr << "fake_cloud: " << e.what() << std::endl;
    return 1;
  }
}
