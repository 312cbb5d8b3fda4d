/*
 * Runs a WebSocket test server and keeps, under one mutex, a record per connection id (path,
 * query, open flag, received frames) together with that connection's live handle. The server's
 * handlers fill these records from its I/O thread, while the public methods copy records out or
 * act on handles chosen by targets(). The service-wide ping and stall settings are stored so that
 * on_open applies them to connections opened later. Records are never erased, so a closed
 * connection stays listed with open set to false.
 */
#include "tests/fakes/fake_channel_service.hpp"

#include <map>
#include <mutex>

namespace velmora::fakes {

struct FakeChannelService::Impl {
  std::unique_ptr<WsTestServer> server;

  // Guards every field below it; the handlers and the public methods lock it before touching the
  // maps or the settings.
  mutable std::mutex mu;
  // Returned from the upgrade decision for each new connection, with 0 meaning accept, and set by
  // refuse_connections.
  int refuse_status = 0;
  bool answer_pings_all = true;
  bool stall_all = false;
  std::map<std::uint64_t, ChannelConnection> connections;
  // Filled in on_open together with connections, so every id in connections also has a handle here
  // and handles.at cannot throw for such an id.
  std::map<std::uint64_t, WsConnectionPtr> handles;

  // Under mu.
  std::vector<WsConnectionPtr> targets(std::optional<std::uint64_t> id) const {
    std::vector<WsConnectionPtr> out;
    for (const auto& [cid, c] : connections) {
      if ((id && cid == *id) || (!id && c.open)) out.push_back(handles.at(cid));
    }
    return out;
  }
};

FakeChannelService::FakeChannelService() : FakeChannelService(Options{}) {}

// The handlers capture a raw Impl pointer; this works because the destructor destroys the server
// before anything else in Impl goes.
FakeChannelService::FakeChannelService(Options options) : impl_(std::make_shared<Impl>()) {
  Impl* impl = impl_.get();
  WsTestServer::Handlers handlers;
  handlers.decide = [impl](const WsUpgradeRequest&) {
    std::lock_guard lock(impl->mu);
    return impl->refuse_status;
  };
  handlers.on_open = [impl](const WsConnectionPtr& h) {
    std::lock_guard lock(impl->mu);
    // The stored defaults are applied before the record exists, so a connection opened after
    // answer_pings(false) or stall(true) starts with them.
    if (!impl->answer_pings_all) h->set_answer_pings(false);
    if (impl->stall_all) h->set_stalled(true);
    // The record starts open with no frames; path and query are taken from the upgrade request.
    impl->connections[h->id()] = ChannelConnection{h->id(), h->request().path, h->request().query, true, {}};
    impl->handles[h->id()] = h;
  };
  handlers.on_frame = [impl](const WsConnectionPtr& h, const WsFrame& f) {
    std::lock_guard lock(impl->mu);
    auto it = impl->connections.find(h->id());
    // Frames for an id that has no record are ignored.
    if (it != impl->connections.end()) it->second.frames.push_back(f);
  };
  handlers.on_closed = [impl](const WsConnectionPtr& h) {
    std::lock_guard lock(impl->mu);
    auto it = impl->connections.find(h->id());
    // The record is kept with open set to false, so tests can still read its frames after the peer
    // closes.
    if (it != impl->connections.end()) it->second.open = false;
  };
  impl_->server = std::make_unique<WsTestServer>(WsTestServer::Options{options.tls, {}, {}, options.port}, handlers);
}

// Server is the first Impl member, so it would be destroyed last; resetting it here stops its
// thread and handlers while mu and the maps still exist.
FakeChannelService::~FakeChannelService() { impl_->server.reset(); }

std::uint16_t FakeChannelService::port() const { return impl_->server->port(); }
std::string FakeChannelService::base_url() const { return impl_->server->base_url(); }
std::string FakeChannelService::url(std::string_view path) const { return base_url() + std::string(path); }

std::vector<ChannelConnection> FakeChannelService::connections() const {
  std::lock_guard lock(impl_->mu);
  std::vector<ChannelConnection> out;
  for (const auto& [id, c] : impl_->connections) out.push_back(c);
  return out;
}

// Filters a locked copy, so no lock is held here; the result is ordered by id, and the query plays
// no part in the match.
std::vector<ChannelConnection> FakeChannelService::connections(std::string_view path) const {
  std::vector<ChannelConnection> out;
  for (auto& c : connections()) {
    if (c.path == path) out.push_back(std::move(c));
  }
  return out;
}

// Frames are grouped connection by connection in id order, not interleaved by arrival time across
// connections.
std::vector<std::string> FakeChannelService::texts(std::string_view path) const {
  std::vector<std::string> out;
  for (const auto& c : connections(path)) {
    for (const auto& f : c.frames) {
      if (f.kind == WsFrame::Kind::Text) out.push_back(f.data);
    }
  }
  return out;
}

void FakeChannelService::answer_pings(bool answer, std::optional<std::uint64_t> connection) {
  std::lock_guard lock(impl_->mu);
  // Only the call without an id changes the default for later connections; with an id, only that
  // connection changes.
  if (!connection) impl_->answer_pings_all = answer;
  for (const auto& h : impl_->targets(connection)) h->set_answer_pings(answer);
}

void FakeChannelService::stall(bool stalled, std::optional<std::uint64_t> connection) {
  std::lock_guard lock(impl_->mu);
  if (!connection) impl_->stall_all = stalled;
  for (const auto& h : impl_->targets(connection)) h->set_stalled(stalled);
}

// An unknown id sends nothing; a known but closed id still reaches its handle.
void FakeChannelService::send_text(std::uint64_t connection, std::string text) {
  std::lock_guard lock(impl_->mu);
  for (const auto& h : impl_->targets(connection)) h->send_text(text);
}

void FakeChannelService::send_text_to_path(std::string_view path, std::string text) {
  std::lock_guard lock(impl_->mu);
  for (const auto& [id, c] : impl_->connections) {
    // Only open connections whose path matches exactly are sent to.
    if (c.open && c.path == path) impl_->handles.at(id)->send_text(text);
  }
}

void FakeChannelService::drop(std::optional<std::uint64_t> connection) {
  std::lock_guard lock(impl_->mu);
  for (const auto& h : impl_->targets(connection)) h->drop();
}

void FakeChannelService::close(std::uint64_t connection, std::uint16_t code, std::string reason) {
  std::lock_guard lock(impl_->mu);
  for (const auto& h : impl_->targets(connection)) h->send_close(code, reason);
}

void FakeChannelService::refuse_connections(int status) {
  std::lock_guard lock(impl_->mu);
  impl_->refuse_status = status;
}

// Delegates to the server's polling helper; the service's state is not involved.
bool FakeChannelService::wait_until(const std::function<bool()>& condition, std::chrono::milliseconds timeout) {
  return WsTestServer::wait_until(condition, timeout);
}

}  // namespace velmora::fakes
