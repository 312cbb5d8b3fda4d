// Peak resident memory of the HTTP relay while local services send large answers or are sent
// large bodies, and how long an ordinary answer takes beside endless ones. The relay runs as
// the agent runs it (one event-loop thread, the request tasks sharing one client and the
// relay's bounds); a task stands in for the link's writer and drops each queued message. The
// local service runs in a child process, so its own memory is not counted.
//
// BM_RelayOneLargeAnswer: one answer of 200 MiB. BM_RelayEightLargeAnswers: eight of them at
// once. no_length:1 answers run until the connection closes (the relay cannot know their size
// before reading); no_length:0 ones announce their Content-Length. BM_RelayEightAnswersThatFit:
// eight answers of 16 MiB at once, each relayed whole. For these "peak_growth_mib" is the growth
// of the resident high-water mark over the resident size before the requests.
//
// BM_RelayBodiesToAServiceThatNeverReads: 40 requests with a body of 10 MiB each, taken off the
// broker one after the other as the link takes them (the broker's frame unwrapped, then the
// request started), to a service that reads their heads and nothing more (it hangs up after
// 3 s). "peak_resident_mib" is the process's resident high-water mark, the figure the agent's
// aim of 256 MiB is for.
//
// BM_RelayOrdinaryAnswerBesideFourStreams: four answers without a length that send a chunk
// every 2 s for 8 s, then an ordinary GET: "answer_ms" is the time until its answer is queued.
#include <benchmark/benchmark.h>
#include <malloc.h>
#include <netinet/in.h>
#include <signal.h>
#include <spdlog/spdlog.h>
#include <sys/prctl.h>
#include <sys/socket.h>
#include <sys/wait.h>
#include <unistd.h>

#include <boost/asio/co_spawn.hpp>
#include <boost/asio/detached.hpp>
#include <boost/asio/io_context.hpp>
#include <boost/asio/post.hpp>
#include <boost/asio/this_coro.hpp>
#include <boost/asio/use_awaitable.hpp>
#include <chrono>
#include <cstdlib>
#include <fstream>
#include <memory>
#include <optional>
#include <string>

#include "parts/strelon.hpp"
#include "parts/strelon_link.hpp"
#include "platform/encoding.hpp"

// GCC 12 reports coroutine frames' deallocation as a mismatched delete (a false positive).
#pragma GCC diagnostic ignored "-Wmismatched-new-delete"

namespace {

namespace asio = boost::asio;
namespace strelon = velmora::parts::strelon;

constexpr std::size_t MIB = 1 << 20;

// A local web service in a child process: "GET /<size>/<announced>" is answered with <size>
// bytes, with a Content-Length when <announced> is 1, otherwise up to the connection's end.
// Each connection is served by a process of its own; writing stops when the reader hangs up.
class FloodService {
 public:
  FloodService() {
    const int listener = ::socket(AF_INET, SOCK_STREAM, 0);
    sockaddr_in a{};
    a.sin_family = AF_INET;
    a.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    socklen_t len = sizeof a;
    if (listener < 0 || ::bind(listener, reinterpret_cast<sockaddr*>(&a), sizeof a) != 0 ||
        ::getsockname(listener, reinterpret_cast<sockaddr*>(&a), &len) != 0 || ::listen(listener, 64) != 0) {
      return;
    }
    pid_ = ::fork();
    if (pid_ == 0) {
      ::prctl(PR_SET_NAME, "flood-service");
      ::signal(SIGCHLD, SIG_IGN);  // connection processes are reaped by the kernel
      for (;;) {
        const int c = ::accept(listener, nullptr, nullptr);
        if (c < 0) continue;
        if (::fork() == 0) serve(c);
        ::close(c);
      }
    }
    ::close(listener);
    port_ = ntohs(a.sin_port);
  }
  ~FloodService() {
    if (pid_ > 0) {
      ::kill(pid_, SIGKILL);
      ::waitpid(pid_, nullptr, 0);
    }
  }
  bool ok() const { return pid_ > 0; }
  std::string base() const { return "http://127.0.0.1:" + std::to_string(port_); }

 private:
  // "/<size>/<announced>": <size> bytes of body, with a Content-Length when <announced> is 1,
  // otherwise up to the connection's end. "/sink/<ms>": nothing read past the head, nothing
  // answered, the connection closed after <ms>. "/stream/<period ms>/<total ms>": a chunk every
  // period, without a length, for the total time.
  [[noreturn]] static void serve(int c) {
    std::string request;
    char buf[4096];
    while (request.find("\r\n\r\n") == std::string::npos) {
      const ssize_t n = ::recv(c, buf, sizeof buf, 0);
      if (n <= 0) ::_exit(0);
      request.append(buf, static_cast<std::size_t>(n));
    }
    const std::size_t start = request.find(' ') + 1;
    const std::string path = request.substr(start, request.find(' ', start) - start);
    long a = 0, b = 0;
    if (std::sscanf(path.c_str(), "/sink/%ld", &a) == 1) {
      ::usleep(static_cast<useconds_t>(a) * 1000);
      ::_exit(0);
    }
    if (std::sscanf(path.c_str(), "/stream/%ld/%ld", &a, &b) == 2) {
      const std::string head = "HTTP/1.1 200 OK\r\nTransfer-Encoding: chunked\r\n\r\n";
      const std::string chunk = "c\r\ndata: tick\n\n\r\n";
      if (::send(c, head.data(), head.size(), MSG_NOSIGNAL) < 0) ::_exit(0);
      for (long t = 0; t < b; t += a) {
        if (::send(c, chunk.data(), chunk.size(), MSG_NOSIGNAL) < 0) ::_exit(0);
        ::usleep(static_cast<useconds_t>(a) * 1000);
      }
      const std::string end = "0\r\n\r\n";
      (void)::send(c, end.data(), end.size(), MSG_NOSIGNAL);
      ::_exit(0);
    }
    std::size_t size = 0;
    int announced = 0;
    std::sscanf(path.c_str(), "/%zu/%d", &size, &announced);
    const std::string head = announced ? "HTTP/1.1 200 OK\r\nContent-Length: " + std::to_string(size) + "\r\n\r\n"
                                       : std::string("HTTP/1.1 200 OK\r\nConnection: close\r\n\r\n");
    if (::send(c, head.data(), head.size(), MSG_NOSIGNAL) < 0) ::_exit(0);
    static char body[64 * 1024];
    std::fill(std::begin(body), std::end(body), 'x');
    for (std::size_t sent = 0; sent < size;) {
      const ssize_t n = ::send(c, body, std::min(sizeof body, size - sent), MSG_NOSIGNAL);
      if (n <= 0) break;
      sent += static_cast<std::size_t>(n);
    }
    ::_exit(0);
  }

  pid_t pid_ = -1;
  std::uint16_t port_ = 0;
};

FloodService& service() {
  static FloodService s;
  return s;
}

// A "Vm..." line of /proc/self/status, in KiB.
long status_kib(const std::string& field) {
  std::ifstream in("/proc/self/status");
  for (std::string line; std::getline(in, line);) {
    if (line.rfind(field + ":", 0) == 0) return std::strtol(line.c_str() + field.size() + 1, nullptr, 10);
  }
  return -1;
}

// Starts a new high-water mark of resident memory at the present resident size.
bool reset_peak() {
  std::ofstream out("/proc/self/clear_refs");
  out << "5";
  return static_cast<bool>(out.flush());
}

asio::awaitable<void> writer(strelon::OutboundQueue queue, int& answers, int& failures) {
  while (auto message = co_await queue->receive()) {
    ++answers;
    // Each answer here is a 200, or the relay's 502 (or 503 when it found no room).
    failures += message->text.size() < 1024 ? 1 : 0;
  }
}

// `answers` requests at once, each answered with `size` bytes; the peak growth over all runs.
void relay(benchmark::State& state, int answers, std::size_t size, bool announced) {
  if (!service().ok()) {
    state.SkipWithError("cannot start the local service");
    return;
  }
  spdlog::set_level(spdlog::level::off);
  const auto client = std::make_shared<const velmora::platform::HttpClient>();
  const auto bounds = strelon::make_relay_bounds();
  const std::string path = "/" + std::to_string(size) + "/" + (announced ? "1" : "0");
  long growth_kib = 0;
  int relayed = 0, failed = 0;
  for (auto _ : state) {
    ::malloc_trim(0);
    if (!reset_peak()) {
      state.SkipWithError("cannot reset the resident high-water mark");
      return;
    }
    const long before = status_kib("VmRSS");
    asio::io_context ctx;
    auto queue = velmora::platform::make_channel<strelon::OutboundMessage>(strelon::OUTBOUND_CAPACITY);
    {
      strelon::OutboundSender sender(queue);
      for (int i = 0; i < answers; ++i) {
        strelon::TunnelRequest request{
            .request_id = "bench-" + std::to_string(i), .forward_url = service().base(), .method = "GET", .path = path};
        asio::co_spawn(ctx, strelon::request_task(client, bounds, std::move(request), sender), asio::detached);
      }
    }
    int done = 0, failures = 0;
    asio::co_spawn(ctx, writer(queue, done, failures), asio::detached);
    ctx.run();
    growth_kib = std::max(growth_kib, status_kib("VmHWM") - before);
    relayed += done - failures;
    failed += failures;
  }
  state.counters["peak_growth_mib"] = static_cast<double>(growth_kib) / 1024.0;
  state.counters["relayed_whole"] = relayed;
  state.counters["answered_502"] = failed;
}

// The request id of a queued producer text (its "context").
std::string context_of(const std::string& text) {
  const auto at = text.rfind(R"("context":")");
  if (at == std::string::npos) return {};
  const auto start = at + std::string_view(R"("context":")").size();
  return text.substr(start, text.find('"', start) - start);
}

// The producer text of a relayed POST with a body of `size` bytes, as the broker delivers it.
std::string post_frame(const std::string& path, std::size_t size) {
  strelon::TunnelRequest request{.request_id = "body",
                                 .guid = "g",
                                 .forward_url = service().base(),
                                 .method = "POST",
                                 .path = path,
                                 .body = velmora::platform::encoding::base64_encode(std::string(size, 'b'))};
  const std::string message = strelon::to_json(strelon::TunnelMessage(std::move(request)));
  return R"({"messageId":"m","payload":")" + velmora::platform::encoding::base64_encode(message) + R"("})";
}

// `requests` copies of `frame` taken off the broker one after the other, as the link does: each
// is unwrapped and its request task started before the next is read.
asio::awaitable<void> consume(std::shared_ptr<const velmora::platform::HttpClient> client,
                              std::shared_ptr<strelon::RelayBounds> bounds, strelon::OutboundSender sender,
                              int requests, const std::string& frame) {
  auto ex = co_await asio::this_coro::executor;
  for (int i = 0; i < requests; ++i) {
    auto unwrapped = strelon::unwrap_from_pulsar(frame);
    if (!unwrapped) continue;
    auto* request = std::get_if<strelon::TunnelRequest>(&unwrapped->message);
    if (request == nullptr) continue;
    asio::co_spawn(ex, strelon::request_task(client, bounds, std::move(*request), sender), asio::detached);
    co_await asio::post(ex, asio::use_awaitable);  // the next frame comes after a turn of the loop
  }
}

void BM_RelayBodiesToAServiceThatNeverReads(benchmark::State& state) {
  if (!service().ok()) {
    state.SkipWithError("cannot start the local service");
    return;
  }
  spdlog::set_level(spdlog::level::off);
  constexpr int REQUESTS = 40;
  const auto client = std::make_shared<const velmora::platform::HttpClient>();
  long peak_kib = 0;
  int answered = 0;
  // One frame as the link holds it while it reads (the agent holds each inbound message so).
  const std::string frame = post_frame("/sink/3000", 10 * MIB);
  for (auto _ : state) {
    ::malloc_trim(0);
    if (!reset_peak()) {
      state.SkipWithError("cannot reset the resident high-water mark");
      return;
    }
    asio::io_context ctx;
    auto queue = velmora::platform::make_channel<strelon::OutboundMessage>(strelon::OUTBOUND_CAPACITY);
    {
      strelon::OutboundSender sender(queue);
      asio::co_spawn(ctx, consume(client, strelon::make_relay_bounds(), sender, REQUESTS, frame), asio::detached);
    }
    int done = 0, small = 0;
    asio::co_spawn(ctx, writer(queue, done, small), asio::detached);
    ctx.run();
    peak_kib = std::max(peak_kib, status_kib("VmHWM"));
    answered += done;
  }
  state.counters["peak_resident_mib"] = static_cast<double>(peak_kib) / 1024.0;
  state.counters["answered"] = answered;
}

void BM_RelayOrdinaryAnswerBesideFourStreams(benchmark::State& state) {
  if (!service().ok()) {
    state.SkipWithError("cannot start the local service");
    return;
  }
  spdlog::set_level(spdlog::level::off);
  const auto client = std::make_shared<const velmora::platform::HttpClient>();
  double worst_ms = 0;
  for (auto _ : state) {
    asio::io_context ctx;
    const auto bounds = strelon::make_relay_bounds();
    auto queue = velmora::platform::make_channel<strelon::OutboundMessage>(strelon::OUTBOUND_CAPACITY);
    std::optional<std::chrono::steady_clock::time_point> asked, answered;
    {
      strelon::OutboundSender sender(queue);
      for (int i = 0; i < 4; ++i) {
        strelon::TunnelRequest request{.request_id = "stream-" + std::to_string(i),
                                       .forward_url = service().base(),
                                       .method = "GET",
                                       .path = "/stream/2000/8000"};
        asio::co_spawn(ctx, strelon::request_task(client, bounds, std::move(request), sender), asio::detached);
      }
      // The ordinary GET once the four streams have begun.
      ctx.run_for(std::chrono::milliseconds(300));
      strelon::TunnelRequest request{
          .request_id = "ordinary", .forward_url = service().base(), .method = "GET", .path = "/1000/1"};
      asked = std::chrono::steady_clock::now();
      asio::co_spawn(ctx, strelon::request_task(client, bounds, std::move(request), sender), asio::detached);
    }
    asio::co_spawn(
        ctx,
        [&]() -> asio::awaitable<void> {
          while (auto message = co_await queue->receive()) {
            if (context_of(message->text) == "ordinary") answered = std::chrono::steady_clock::now();
          }
        },
        asio::detached);
    ctx.run();
    if (!answered) {
      state.SkipWithError("the ordinary GET was not answered");
      return;
    }
    worst_ms = std::max(worst_ms, std::chrono::duration<double, std::milli>(*answered - *asked).count());
  }
  state.counters["answer_ms"] = worst_ms;
}

void BM_RelayOneLargeAnswer(benchmark::State& state) { relay(state, 1, 200 * MIB, state.range(0) == 0); }
void BM_RelayEightLargeAnswers(benchmark::State& state) { relay(state, 8, 200 * MIB, state.range(0) == 0); }
void BM_RelayEightAnswersThatFit(benchmark::State& state) { relay(state, 8, 16 * MIB, true); }

}  // namespace

BENCHMARK(BM_RelayBodiesToAServiceThatNeverReads)->Iterations(1)->Unit(benchmark::kMillisecond);
BENCHMARK(BM_RelayOrdinaryAnswerBesideFourStreams)->Iterations(1)->Unit(benchmark::kMillisecond);
BENCHMARK(BM_RelayOneLargeAnswer)->ArgName("no_length")->Arg(0)->Arg(1)->Iterations(3)->Unit(benchmark::kMillisecond);
BENCHMARK(BM_RelayEightLargeAnswers)
    ->ArgName("no_length")
    ->Arg(0)
    ->Arg(1)
    ->Iterations(3)
    ->Unit(benchmark::kMillisecond);
BENCHMARK(BM_RelayEightAnswersThatFit)->Iterations(3)->Unit(benchmark::kMillisecond);
