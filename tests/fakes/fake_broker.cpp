/*
 * Implements FakeBroker on top of WsTestServer. The server's four callbacks feed Impl, which holds
 * each connection, held message, produced message and acknowledgement under one mutex. An upgrade
 * is accepted only when no refusal status is set and parse_path understands the path; on_open then
 * records the connection and, for a consumer, drains the messages held for its topic. Test-side
 * publish() goes through deliver(), which hands a frame to one open consumer or queues it. Text
 * frames from consumers become acks, and text frames from producers become produced messages
 * answered with receipts.
 */
#include "tests/fakes/fake_broker.hpp"

#include <fmt/chrono.h>
#include <fmt/format.h>

#include <cstdio>
#include <deque>
#include <map>
#include <mutex>
#include <nlohmann/json.hpp>

#include "platform/encoding.hpp"

namespace velmora::fakes {

namespace {

using Json = nlohmann::json;

// Returns the value of one hex digit in either case, or -1 for any other character.
int hex_value(char c) {
  if (c >= '0' && c <= '9') return c - '0';
  if (c >= 'a' && c <= 'f') return c - 'a' + 10;
  if (c >= 'A' && c <= 'F') return c - 'A' + 10;
  return -1;
}

// Turns '+' into a space and %XX into a byte only when two hex digits follow; any other character
// is kept as is. "a%2Fb+c" gives "a/b c", and "50%" stays "50%".
std::string form_decode(std::string_view s) {
  std::string out;
  for (std::size_t i = 0; i < s.size(); ++i) {
    if (s[i] == '+') {
      out.push_back(' ');
    } else if (s[i] == '%' && i + 2 < s.size() + 0 && hex_value(s[i + 1]) >= 0 && hex_value(s[i + 2]) >= 0) {
      out.push_back(static_cast<char>(hex_value(s[i + 1]) * 16 + hex_value(s[i + 2])));
      i += 2;
    } else {
      out.push_back(s[i]);
    }
  }
  return out;
}

// Splits on '&' and then on the first '='. Empty pieces are skipped and a name without '=' gets an
// empty value, so "a=1&&b" gives (a, 1) and (b, ""). Order and duplicates are kept, which param()
// relies on.
std::vector<std::pair<std::string, std::string>> parse_query(std::string_view query) {
  std::vector<std::pair<std::string, std::string>> out;
  while (!query.empty()) {
    auto amp = query.find('&');
    std::string_view pair = query.substr(0, amp);
    query = amp == std::string_view::npos ? std::string_view() : query.substr(amp + 1);
    if (pair.empty()) continue;
    auto eq = pair.find('=');
    if (eq == std::string_view::npos) {
      out.emplace_back(form_decode(pair), "");
    } else {
      out.emplace_back(form_decode(pair.substr(0, eq)), form_decode(pair.substr(eq + 1)));
    }
  }
  return out;
}

// Runs of '/' count as one separator, and leading or trailing ones add nothing: "/ws//v2/" gives
// [ws, v2].
std::vector<std::string> split_path(std::string_view path) {
  std::vector<std::string> parts;
  while (!path.empty()) {
    if (path.front() == '/') {
      path.remove_prefix(1);
      continue;
    }
    auto slash = path.find('/');
    parts.emplace_back(path.substr(0, slash));
    path = slash == std::string_view::npos ? std::string_view() : path.substr(slash);
  }
  return parts;
}

struct ParsedPath {
  BrokerConnection::Role role;
  std::string topic, subscription;
};

// "/ws/v2/consumer/persistent/t/n/req/sub" gives a consumer of "t/n/req" on subscription "sub". A
// producer path with an eighth segment, or a consumer path without one, is rejected.
std::optional<ParsedPath> parse_path(const std::string& path) {
  auto parts = split_path(path);
  if (parts.size() < 7 || parts[0] != "ws" || parts[1] != "v2") return std::nullopt;
  if (parts[3] != "persistent" && parts[3] != "non-persistent") return std::nullopt;
  std::string topic = parts[4] + "/" + parts[5] + "/" + parts[6];
  if (parts[2] == "consumer" && parts.size() == 8) {
    return ParsedPath{BrokerConnection::Role::Consumer, topic, parts[7]};
  }
  if (parts[2] == "producer" && parts.size() == 7) return ParsedPath{BrokerConnection::Role::Producer, topic, ""};
  return std::nullopt;
}

}  // namespace

// Searches linearly in query order, so the first of repeated names wins. A name given without '='
// yields an empty string, not nullopt.
std::optional<std::string> BrokerConnection::param(std::string_view name) const {
  for (const auto& [n, v] : query_params) {
    if (n == name) return v;
  }
  return std::nullopt;
}

struct FakeBroker::Impl {
  explicit Impl(Options o) : options(std::move(o)) {
    // If the file cannot be opened, journal stays null and record() writes nothing.
    if (!options.journal.empty()) journal = std::fopen(options.journal.c_str(), "a");
  }
  ~Impl() {
    if (journal) std::fclose(journal);
  }

  Options options;
  std::FILE* journal = nullptr;
  std::unique_ptr<WsTestServer> server;

  mutable std::mutex mu;
  // 0 accepts; any other value is the status every upgrade is refused with.
  int refuse_status = 0;
  bool receipts = true;
  // These defaults are applied to each new connection in on_open, so stall() and answer_pings()
  // without an id also reach later connections.
  bool stall_all = false;
  bool answer_pings_all = true;
  // Keyed by the server's connection id. An entry stays after close with open false, and handles
  // keeps its handle alongside under the same id.
  std::map<std::uint64_t, BrokerConnection> connections;
  std::map<std::uint64_t, WsConnectionPtr> handles;
  // Holds frames per full topic name while the topic has no open consumer, oldest first.
  std::map<std::string, std::deque<std::string>> pending;
  std::vector<ProducedMessage> produced;
  std::vector<BrokerAck> acks;
  std::uint64_t next_message = 1;

  // With the default options "requests" becomes "tavrilo/agents/requests".
  std::string full_topic(std::string_view topic) const {
    if (topic.find('/') != std::string_view::npos) return std::string(topic);
    return options.tenant + "/" + options.ns + "/" + std::string(topic);
  }

  std::string fresh_message_id() {
    const auto n = next_message++;
    // n = 1 gives "101:1:-1:0" and n = 1234 gives "102:234:-1:0", each then Base64-encoded. The
    // counter only grows, so ids never repeat within one broker.
    return platform::encoding::base64_encode(fmt::format("{}:{}:-1:0", 100 + n / 1000, n % 1000));
  }

  // Under mu: one line of the journal.
  void record(const char* event, const std::string& topic, const std::string& message_id) {
    if (!journal) return;
    const std::string line = Json{{"event", event}, {"topic", topic}, {"messageId", message_id}}.dump() + "\n";
    std::fwrite(line.data(), 1, line.size(), journal);
    // Flushing each line keeps it out of the stdio buffer, so it is on file before mu is released.
    std::fflush(journal);
  }

  // Under mu: sends a held or published frame to a consumer, journaled first.
  void hand_over(const WsConnectionPtr& handle, const std::string& topic, std::string frame) {
    if (journal) {
      const Json json = Json::parse(frame, nullptr, false);
      const bool has_id = json.is_object() && json.contains("messageId") && json["messageId"].is_string();
      // A frame from publish_raw need not be JSON; it is then journaled with an empty id.
      record("delivered", topic, has_id ? json["messageId"].get<std::string>() : std::string());
    }
    handle->send_text(std::move(frame));
  }

  // Under mu: hands the frame to the oldest open consumer of the topic, or holds it.
  void deliver(const std::string& topic, std::string frame) {
    // std::map iterates by ascending id, so the open consumer with the lowest id gets the frame
    // and no other consumer does.
    for (const auto& [id, c] : connections) {
      if (c.open && c.role == BrokerConnection::Role::Consumer && c.topic == topic) {
        hand_over(handles.at(id), topic, std::move(frame));
        return;
      }
    }
    pending[topic].push_back(std::move(frame));
  }

  // Under mu: the handles a control applies to.
  std::vector<WsConnectionPtr> targets(std::optional<std::uint64_t> id) const {
    std::vector<WsConnectionPtr> out;
    for (const auto& [cid, c] : connections) {
      if ((id && cid == *id) || (!id && c.open)) out.push_back(handles.at(cid));
    }
    return out;
  }

  // Runs before the upgrade completes. A refusal status wins over the path check, and paths that
  // do not parse get 404.
  int decide(const WsUpgradeRequest& request) {
    std::lock_guard lock(mu);
    if (refuse_status != 0) return refuse_status;
    return parse_path(request.path) ? 0 : 404;
  }

  // parsed is used unchecked; this relies on decide() having refused every path that does not
  // parse.
  void on_open(const WsConnectionPtr& handle) {
    std::lock_guard lock(mu);
    const auto& request = handle->request();
    auto parsed = parse_path(request.path);
    BrokerConnection c;
    c.id = handle->id();
    c.role = parsed->role;
    c.path = request.path;
    c.query = request.query;
    c.query_params = parse_query(request.query);
    c.topic = parsed->topic;
    c.subscription = parsed->subscription;
    c.open = true;
    // Settings made broker-wide before this connection opened apply to it too.
    if (stall_all) handle->set_stalled(true);
    if (!answer_pings_all) handle->set_answer_pings(false);
    connections[c.id] = c;
    handles[c.id] = handle;
    // Held frames go to this consumer in the order they were queued, which leaves the queue empty.
    if (c.role == BrokerConnection::Role::Consumer) {
      auto& held = pending[c.topic];
      while (!held.empty()) {
        hand_over(handle, c.topic, std::move(held.front()));
        held.pop_front();
      }
    }
  }

  void on_frame(const WsConnectionPtr& handle, const WsFrame& frame) {
    std::lock_guard lock(mu);
    auto it = connections.find(handle->id());
    // Frames on connections the broker does not know are ignored.
    if (it == connections.end()) return;
    auto& c = it->second;
    // Every frame is kept before the text check, control and binary frames included.
    c.received.push_back(frame);
    if (frame.kind != WsFrame::Kind::Text) return;
    const Json json = Json::parse(frame.data, nullptr, false);
    // Any text frame from a consumer counts as an ack. Its message id stays empty unless the frame
    // is a JSON object with a string messageId.
    if (c.role == BrokerConnection::Role::Consumer) {
      BrokerAck ack{c.id, c.topic, c.subscription, frame.data, ""};
      if (json.is_object() && json.contains("messageId") && json["messageId"].is_string()) {
        ack.message_id = json["messageId"].get<std::string>();
      }
      record("ack", c.topic, ack.message_id);
      acks.push_back(std::move(ack));
      return;
    }
    ProducedMessage message{c.id, c.topic, frame.data, "", "", ""};
    const bool has_context = json.is_object() && json.contains("context") && json["context"].is_string();
    if (has_context) message.context = json["context"].get<std::string>();
    Json receipt;
    // Invalid Base64 leaves payload empty, but the message still gets an id and an ok receipt. A
    // frame without a string payload is still recorded as produced, without an id, and gets an
    // error receipt.
    if (json.is_object() && json.contains("payload") && json["payload"].is_string()) {
      message.payload = platform::encoding::base64_decode(json["payload"].get<std::string>()).value_or("");
      message.message_id = fresh_message_id();
      receipt = Json{{"result", "ok"}, {"messageId", message.message_id}};
    } else {
      receipt = Json{{"result", "error"}, {"errorMsg", "Invalid message: expected an object with a payload"}};
    }
    if (has_context) receipt["context"] = message.context;
    produced.push_back(std::move(message));
    // With receipts off the frame is still recorded; only the answer is withheld.
    if (receipts) handle->send_text(receipt.dump());
  }

  void on_closed(const WsConnectionPtr& handle) {
    std::lock_guard lock(mu);
    auto it = connections.find(handle->id());
    // The entry and its handle are kept, so connections() still lists it and targets() can still
    // reach it by id.
    if (it != connections.end()) it->second.open = false;
  }
};

FakeBroker::FakeBroker() : FakeBroker(Options{}) {}

// The callbacks hold a raw Impl pointer. It stays valid because the destructor resets the server,
// ending its callbacks, before impl_ is released.
FakeBroker::FakeBroker(Options options) : impl_(std::make_shared<Impl>(std::move(options))) {
  Impl* impl = impl_.get();
  WsTestServer::Handlers handlers;
  handlers.decide = [impl](const WsUpgradeRequest& r) { return impl->decide(r); };
  handlers.on_open = [impl](const WsConnectionPtr& c) { impl->on_open(c); };
  handlers.on_frame = [impl](const WsConnectionPtr& c, const WsFrame& f) { impl->on_frame(c, f); };
  handlers.on_closed = [impl](const WsConnectionPtr& c) { impl->on_closed(c); };
  impl_->server = std::make_unique<WsTestServer>(
      WsTestServer::Options{impl_->options.tls, impl_->options.cert, impl_->options.key, impl_->options.port},
      handlers);
}

FakeBroker::~FakeBroker() {
  // Stop the server (and its callbacks) before the state they use goes away.
  impl_->server.reset();
}

std::uint16_t FakeBroker::port() const { return impl_->server->port(); }

std::string FakeBroker::consumer_base() const {
  // Always the persistent form; the agent appends the topic, and for consumers the subscription,
  // to this.
  return impl_->server->base_url() + "/ws/v2/consumer/persistent/" + impl_->options.tenant + "/" + impl_->options.ns;
}

std::string FakeBroker::producer_base() const {
  return impl_->server->base_url() + "/ws/v2/producer/persistent/" + impl_->options.tenant + "/" + impl_->options.ns;
}

std::string FakeBroker::topic_name(std::string_view topic) const { return impl_->full_topic(topic); }

std::string FakeBroker::publish(std::string_view topic, std::string_view message,
                                std::optional<std::string> message_id) {
  std::lock_guard lock(impl_->mu);
  std::string id = message_id ? std::move(*message_id) : impl_->fresh_message_id();
  // A caller-given id is used unchanged and draws no fresh number. publishTime is the current UTC
  // second with a fixed ".000Z" fraction.
  Json frame{{"messageId", id},
             {"payload", platform::encoding::base64_encode(message)},
             {"properties", Json::object()},
             {"publishTime", fmt::format("{:%Y-%m-%dT%H:%M:%S}.000Z", fmt::gmtime(std::time(nullptr)))},
             {"redeliveryCount", 0}};
  impl_->deliver(impl_->full_topic(topic), frame.dump());
  return id;
}

void FakeBroker::publish_raw(std::string_view topic, std::string frame) {
  std::lock_guard lock(impl_->mu);
  // The frame is not wrapped: it is delivered or held exactly as given.
  impl_->deliver(impl_->full_topic(topic), std::move(frame));
}

std::size_t FakeBroker::pending(std::string_view topic) const {
  std::lock_guard lock(impl_->mu);
  auto it = impl_->pending.find(impl_->full_topic(topic));
  // Counts only frames held for lack of a consumer; delivered frames are not tracked here.
  return it == impl_->pending.end() ? 0 : it->second.size();
}

std::vector<BrokerConnection> FakeBroker::connections() const {
  std::lock_guard lock(impl_->mu);
  std::vector<BrokerConnection> out;
  for (const auto& [id, c] : impl_->connections) out.push_back(c);
  return out;
}

std::vector<BrokerConnection> FakeBroker::consumers(std::string_view topic) const {
  // connections() takes the lock and returns copies, so the filtering below runs unlocked on a
  // snapshot.
  const auto name = topic_name(topic);
  std::vector<BrokerConnection> out;
  for (auto& c : connections()) {
    if (c.role == BrokerConnection::Role::Consumer && c.topic == name) out.push_back(std::move(c));
  }
  return out;
}

std::vector<BrokerConnection> FakeBroker::producers(std::string_view topic) const {
  const auto name = topic_name(topic);
  std::vector<BrokerConnection> out;
  for (auto& c : connections()) {
    if (c.role == BrokerConnection::Role::Producer && c.topic == name) out.push_back(std::move(c));
  }
  return out;
}

std::vector<ProducedMessage> FakeBroker::produced(std::string_view topic) const {
  std::lock_guard lock(impl_->mu);
  // An empty topic returns every produced message across all topics.
  if (topic.empty()) return impl_->produced;
  const auto name = impl_->full_topic(topic);
  std::vector<ProducedMessage> out;
  for (const auto& m : impl_->produced) {
    if (m.topic == name) out.push_back(m);
  }
  return out;
}

std::vector<BrokerAck> FakeBroker::acks() const {
  std::lock_guard lock(impl_->mu);
  return impl_->acks;
}

std::vector<std::pair<WsUpgradeRequest, int>> FakeBroker::refused() const { return impl_->server->refused(); }

void FakeBroker::refuse_connections(int status) {
  std::lock_guard lock(impl_->mu);
  impl_->refuse_status = status;
}

void FakeBroker::set_receipts(bool on) {
  std::lock_guard lock(impl_->mu);
  impl_->receipts = on;
}

void FakeBroker::stall(bool stalled, std::optional<std::uint64_t> connection) {
  std::lock_guard lock(impl_->mu);
  // Without an id the setting also applies to future connections. With one, only that connection
  // changes and the broker-wide default stays.
  if (!connection) impl_->stall_all = stalled;
  for (const auto& h : impl_->targets(connection)) h->set_stalled(stalled);
}

void FakeBroker::answer_pings(bool answer, std::optional<std::uint64_t> connection) {
  std::lock_guard lock(impl_->mu);
  if (!connection) impl_->answer_pings_all = answer;
  for (const auto& h : impl_->targets(connection)) h->set_answer_pings(answer);
}

void FakeBroker::close_connections(std::uint16_t code, std::string reason, std::optional<std::uint64_t> connection) {
  std::lock_guard lock(impl_->mu);
  // Unlike stall() and answer_pings(), no default is kept, so later connections are unaffected.
  for (const auto& h : impl_->targets(connection)) h->send_close(code, reason);
}

void FakeBroker::drop_connections(std::optional<std::uint64_t> connection) {
  std::lock_guard lock(impl_->mu);
  for (const auto& h : impl_->targets(connection)) h->drop();
}

void FakeBroker::send_ping(std::string payload, std::optional<std::uint64_t> connection) {
  std::lock_guard lock(impl_->mu);
  for (const auto& h : impl_->targets(connection)) h->send_ping(payload);
}

bool FakeBroker::wait_until(const std::function<bool()>& condition, std::chrono::milliseconds timeout) {
  return WsTestServer::wait_until(condition, timeout);
}

}  // namespace velmora::fakes
