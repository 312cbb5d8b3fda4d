// The fake broker as a process of its own, for end-to-end tests of the built agent.
//
//   fake_broker [--plain] [--tenant T] [--namespace N] [--cert F --key F] [--port P]
//               [--journal FILE]
//
// With --journal, every message handed to a consumer and every acknowledgement is appended to
// FILE as it happens (see FakeBroker::Options::journal), so a test can still tell what a
// killed broker had delivered and been acknowledged.
// Serves wss (ws with --plain) on 127.0.0.1 and first prints one JSON line:
//   {"port": N, "consumer_base": "...", "producer_base": "...", "ca_cert": "..."}
// ("ca_cert" only when it made its own test PKI, that is without --cert/--key).
// It is then driven by one command per line on standard input and answers each with one
// JSON line on standard output:
//   publish <topic> <message as Base64> [<messageId>]   -> {"messageId": "..."}
//   publish_raw <topic> <frame text to the end of the line> -> {"ok": true}
//   connections                     -> [{"id","role","path","query","topic","subscription","open",
//                                        "received": [{"kind","data","code"}...]}...]
//   produced [<topic>]              -> [{"connection","topic","frame","payload","context","messageId"}...]
//   acks                            -> [{"connection","topic","subscription","frame","messageId"}...]
//   refuse <status>                 -> {"ok": true}      (0 accepts again)
//   receipts on|off                 -> {"ok": true}
//   stall on|off [<connection id>]  -> {"ok": true}
//   pings on|off [<connection id>]  -> {"ok": true}      (answering of Pings)
//   close [<connection id>]         -> {"ok": true}      (closing handshake, code 1000)
//   drop [<connection id>]          -> {"ok": true}      (TCP closed, no handshake)
//   ping [<connection id>]          -> {"ok": true}
//   quit                            (also at the end of standard input)
// Payloads and frames in the answers are text; "payload" is the decoded message.
// An unknown or malformed command answers {"error": "..."}.
#include "tests/fakes/fake_broker.hpp"

#include <iostream>
#include <nlohmann/json.hpp>
#include <optional>
#include <sstream>
#include <string>

#include "platform/encoding.hpp"
#include "tests/fakes/test_pki.hpp"

namespace {

using velmora::fakes::BrokerConnection;
using velmora::fakes::FakeBroker;
using Json = nlohmann::json;

std::optional<std::uint64_t> optional_id(std::istringstream& in) {
  std::uint64_t id;
  if (in >> id) return id;
  return std::nullopt;
}

bool on_off(const std::string& word) { return word == "on"; }

Json connections_json(const FakeBroker& broker) {
  Json out = Json::array();
  for (const auto& c : broker.connections()) {
    Json received = Json::array();
    for (const auto& f : c.received) {
      received.push_back({{"kind", std::string(velmora::fakes::to_string(f.kind))},
                          {"data", velmora::platform::encoding::base64_encode(f.data)},
                          {"code", f.close_code}});
    }
    out.push_back({{"id", c.id},
                   {"role", c.role == BrokerConnection::Role::Consumer ? "consumer" : "producer"},
                   {"path", c.path},
                   {"query", c.query},
                   {"topic", c.topic},
                   {"subscription", c.subscription},
                   {"open", c.open},
                   {"received", received}});
  }
  return out;
}

Json handle(FakeBroker& broker, const std::string& line, bool& quit) {
  std::istringstream in(line);
  std::string command;
  in >> command;
  const Json ok{{"ok", true}};
  if (command == "quit") {
    quit = true;
    return ok;
  }
  if (command == "publish") {
    std::string topic, message, id;
    if (!(in >> topic >> message)) return Json{{"error", "usage: publish <topic> <base64> [<messageId>]"}};
    auto bytes = velmora::platform::encoding::base64_decode(message);
    if (!bytes) return Json{{"error", "message is not Base64"}};
    std::optional<std::string> wanted;
    if (in >> id) wanted = id;
    return Json{{"messageId", broker.publish(topic, *bytes, wanted)}};
  }
  if (command == "publish_raw") {
    std::string topic;
    if (!(in >> topic)) return Json{{"error", "usage: publish_raw <topic> <frame>"}};
    std::string frame;
    std::getline(in, frame);
    if (!frame.empty() && frame.front() == ' ') frame.erase(0, 1);
    broker.publish_raw(topic, frame);
    return ok;
  }
  if (command == "connections") return connections_json(broker);
  if (command == "produced") {
    std::string topic;
    in >> topic;
    Json out = Json::array();
    for (const auto& m : broker.produced(topic)) {
      out.push_back({{"connection", m.connection},
                     {"topic", m.topic},
                     {"frame", m.frame},
                     {"payload", m.payload},
                     {"context", m.context},
                     {"messageId", m.message_id}});
    }
    return out;
  }
  if (command == "acks") {
    Json out = Json::array();
    for (const auto& a : broker.acks()) {
      out.push_back({{"connection", a.connection},
                     {"topic", a.topic},
                     {"subscription", a.subscription},
                     {"frame", a.frame},
                     {"messageId", a.message_id}});
    }
    return out;
  }
  if (command == "refuse") {
    int status;
    if (!(in >> status)) return Json{{"error", "usage: refuse <status>"}};
    broker.refuse_connections(status);
    return ok;
  }
  if (command == "receipts" || command == "stall" || command == "pings") {
    std::string word;
    if (!(in >> word) || (word != "on" && word != "off")) return Json{{"error", "usage: " + command + " on|off"}};
    if (command == "receipts") {
      broker.set_receipts(on_off(word));
    } else if (command == "stall") {
      broker.stall(on_off(word), optional_id(in));
    } else {
      broker.answer_pings(on_off(word), optional_id(in));
    }
    return ok;
  }
  if (command == "close") {
    broker.close_connections(1000, {}, optional_id(in));
    return ok;
  }
  if (command == "drop") {
    broker.drop_connections(optional_id(in));
    return ok;
  }
  if (command == "ping") {
    broker.send_ping({}, optional_id(in));
    return ok;
  }
  return Json{{"error", "unknown command: " + command}};
}

}  // namespace

int main(int argc, char** argv) {
  FakeBroker::Options options;
  for (int i = 1; i < argc; ++i) {
    const std::string arg = argv[i];
    auto value = [&]() -> std::string {
      if (i + 1 >= argc) {
        std::cerr << "missing value for " << arg << "\n";
        std::exit(2);
      }
      return argv[++i];
    };
    if (arg == "--plain") {
      options.tls = false;
    } else if (arg == "--tenant") {
      options.tenant = value();
    } else if (arg == "--namespace") {
      options.ns = value();
    } else if (arg == "--cert") {
      options.cert = value();
    } else if (arg == "--key") {
      options.key = value();
    } else if (arg == "--port") {
      options.port = static_cast<std::uint16_t>(std::stoi(value()));
    } else if (arg == "--journal") {
      options.journal = value();
    } else {
      std::cerr << "unknown argument " << arg << "\n";
      return 2;
    }
  }
  Json ready;
  if (options.tls && options.cert.empty()) ready["ca_cert"] = velmora::fakes::test_pki().ca_cert.string();
  FakeBroker broker(options);
  ready["port"] = broker.port();
  ready["consumer_base"] = broker.consumer_base();
  ready["producer_base"] = broker.producer_base();
  std::cout << ready.dump() << std::endl;

  std::string line;
  bool quit = false;
  while (!quit && std::getline(std::cin, line)) {
    if (line.empty()) continue;
    std::cout << handle(broker, line, quit).dump() << std::endl;
  }
  return 0;
}
