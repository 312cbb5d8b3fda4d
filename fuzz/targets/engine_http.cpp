// Replies of the Docker engine on its Unix socket, read by the agent's own client: HTTP heads,
// plain, chunked and streamed bodies, the engine's JSON answers (container list, inspection,
// creation), pull progress, log streams and the raw authenticated pull. A small server on a
// socket of the target's own answers the client's connections in turn with the replies the
// input holds, then closes each. The first input byte picks the operation.
#include <boost/asio/as_tuple.hpp>
#include <boost/asio/local/stream_protocol.hpp>
#include <boost/asio/use_awaitable.hpp>
#include <boost/asio/write.hpp>
#include <cstddef>
#include <cstdint>
#include <cstdlib>
#include <string>
#include <vector>

#include "fuzz/support.hpp"
#include "parts/cc/cc_global.hpp"
#include "parts/deploy/docker.hpp"
#include "platform/docker_engine.hpp"
#include "platform/unix_http.hpp"

namespace asio = boost::asio;
using asio::local::stream_protocol;
namespace platform = velmora::platform;
namespace deploy = velmora::parts::deploy;
using namespace std::chrono_literals;

namespace {

std::string socket_path() { return (tavrilo_fuzz::scratch_directory() / "engine.sock").string(); }

// Writes the reply, ends the sending side and reads until the client has gone, so that the
// client never sees its unread request as a reset connection.
asio::awaitable<void> answer(stream_protocol::socket peer, std::string reply) {
  auto [wec, wn] = co_await asio::async_write(peer, asio::buffer(reply), asio::as_tuple(asio::use_awaitable));
  (void)wn;
  boost::system::error_code ignored;
  peer.shutdown(stream_protocol::socket::shutdown_send, ignored);
  char sink[4096];
  for (;;) {
    auto [rec, rn] = co_await peer.async_read_some(asio::buffer(sink), asio::as_tuple(asio::use_awaitable));
    (void)rn;
    if (rec) break;
  }
}

asio::awaitable<void> serve(stream_protocol::acceptor& acceptor, std::vector<std::string> replies) {
  for (std::size_t i = 0;; ++i) {
    auto [ec, peer] = co_await acceptor.async_accept(asio::as_tuple(asio::use_awaitable));
    if (ec) co_return;
    std::string reply = i < replies.size() ? std::move(replies[i]) : std::string();
    asio::co_spawn(acceptor.get_executor(), answer(std::move(peer), std::move(reply)), tavrilo_fuzz::FailOnException{});
  }
}

// Reads every event of a body or log stream; a finite reply must come to an end.
asio::awaitable<void> drain(platform::unix_http::BodyStream& stream) {
  for (;;) {
    auto event = co_await stream.next();
    if (event.kind != platform::unix_http::StreamEvent::Kind::Data) co_return;
  }
}

asio::awaitable<void> drain(platform::LogStream& stream) {
  for (;;) {
    auto event = co_await stream.next();
    if (event.kind != platform::LogStream::Event::Kind::Output) co_return;
  }
}

asio::awaitable<void> operate(std::uint8_t op) {
  const platform::unix_http::Options options{socket_path(), std::chrono::nanoseconds(2s)};
  auto engine = platform::DockerEngine::connect_with_socket(socket_path(), 2s);
  FUZZ_CHECK(engine.ok());
  switch (op % 13) {
    case 0: {
      platform::unix_http::Request request{"GET", "/v1.53/info", {}, {}};
      (void)co_await platform::unix_http::send(options, std::move(request));
      break;
    }
    case 1: {
      platform::unix_http::Request request{"HEAD", "/_ping", {}, {}};
      (void)co_await platform::unix_http::send(options, std::move(request));
      break;
    }
    case 2: {
      platform::unix_http::Request request{"GET", "/v1.53/events", {}, {}};
      auto stream = co_await platform::unix_http::open_stream(options, std::move(request));
      if (stream) co_await drain(**stream);
      break;
    }
    case 3:
      (void)co_await platform::unix_http::exchange_raw(options, "GET /_ping HTTP/1.1\r\nHost: docker\r\n\r\n");
      break;
    case 4:
      (void)co_await engine->list_containers(true);
      break;
    case 5:
      (void)co_await engine->inspect_container("p1");
      break;
    case 6:
      (void)co_await engine->create_container("p1", nlohmann::json{{"Image", "busybox"}});
      break;
    case 7:
      (void)co_await engine->create_image("busybox:latest", "linux/arm64", std::nullopt);
      break;
    case 8: {
      platform::LogOptions log_options;
      log_options.timestamps = true;
      auto logs = co_await engine->logs("p1", log_options);
      if (logs) co_await drain(**logs);
      break;
    }
    case 9: {
      deploy::DockerManager manager(std::move(*engine));
      (void)co_await manager.list_containers();
      break;
    }
    case 10: {
      deploy::DockerManager manager(std::move(*engine));
      (void)co_await manager.start_container("p1", velmora::parts::cc::make_program_logs_up_to_date());
      break;
    }
    case 11: {
      deploy::DockerManager manager(std::move(*engine));
      (void)co_await manager.stop_container("p1", velmora::parts::cc::make_program_logs_up_to_date());
      break;
    }
    case 12: {
      deploy::RegistryCredentials credentials;
      credentials.username = "user";
      credentials.password = "secret";
      (void)co_await deploy::docker::pull_image_reference_with_registry_auth("registry.example/p1:1", credentials);
      break;
    }
  }
}

asio::awaitable<void> exchange(std::uint8_t op, std::vector<std::string> replies) {
  auto ex = co_await asio::this_coro::executor;
  std::filesystem::remove(socket_path());
  stream_protocol::acceptor acceptor(ex, stream_protocol::endpoint(socket_path()));
  asio::co_spawn(ex, serve(acceptor, std::move(replies)), tavrilo_fuzz::FailOnException{});
  co_await operate(op);
  acceptor.close();
}

}  // namespace

extern "C" int LLVMFuzzerInitialize(int*, char***) {
  tavrilo_fuzz::quiet_logs();
  // The raw pull finds the engine the way every other engine call does.
  ::setenv("DOCKER_HOST", ("unix://" + socket_path()).c_str(), 1);
  return 0;
}

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  tavrilo_fuzz::Input in(data, size);
  const std::uint8_t op = in.byte();
  std::vector<std::string> replies;
  while (!in.empty()) replies.emplace_back(in.piece());
  tavrilo_fuzz::run(exchange(op, std::move(replies)));
  return 0;
}
