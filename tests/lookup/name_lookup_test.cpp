// Name look-ups of the HTTP and WebSocket clients against names that take long to look up (the
// look-up shim is preloaded into this test program: names ending in ".slow.test" take 8 s and
// then stand for 127.0.0.1). Every request runs on one event loop, as in the agent.
#include "platform/name_lookup.hpp"

#include <dlfcn.h>
#include <gtest/gtest.h>

#include <boost/asio/co_spawn.hpp>
#include <boost/asio/io_context.hpp>
#include <boost/asio/use_future.hpp>
#include <chrono>
#include <future>
#include <string>
#include <thread>
#include <vector>

#include "platform/http_client.hpp"
#include "platform/websocket.hpp"
#include "tests/fakes/fake_cloud.hpp"
#include "tests/fakes/test_pki.hpp"
#include "tests/fakes/ws_test_server.hpp"

namespace velmora::platform {
namespace {

namespace asio = boost::asio;
using namespace std::chrono_literals;
using Clock = std::chrono::steady_clock;

// How long the shim makes a slow look-up take (TAVRILO_SLOW_LOOKUP_MS of this test area).
constexpr auto SLOW_LOOKUP = 8s;
// Separates "answered on its own" from "queued behind look-ups of 8 s"; not a speed figure.
constexpr auto PROMPT = 4s;

// The shim's counters; the tests cannot run without the shim.
struct ShimCounters {
  int (*started)() = nullptr;
  int (*in_flight)() = nullptr;
  int (*peak)() = nullptr;
  void (*reset_peak)() = nullptr;
};

ShimCounters shim() {
  ShimCounters c;
  c.started = reinterpret_cast<int (*)()>(::dlsym(RTLD_DEFAULT, "tavrilo_slow_lookups_started"));
  c.in_flight = reinterpret_cast<int (*)()>(::dlsym(RTLD_DEFAULT, "tavrilo_slow_lookups_in_flight"));
  c.peak = reinterpret_cast<int (*)()>(::dlsym(RTLD_DEFAULT, "tavrilo_slow_lookups_peak"));
  c.reset_peak = reinterpret_cast<void (*)()>(::dlsym(RTLD_DEFAULT, "tavrilo_slow_lookups_reset_peak"));
  return c;
}

class NameLookup : public ::testing::Test {
 protected:
  void SetUp() override {
    ASSERT_NE(shim().started, nullptr) << "the look-up shim is not preloaded: run these tests through ctest";
    fakes::test_pki();
    cloud_.set_answer("GET", "/", {.body = "fine"});
  }
  // Look-ups left running end on their own; the next test starts without them.
  void TearDown() override {
    const auto until = Clock::now() + SLOW_LOOKUP + 5s;
    while (shim().in_flight() > 0 && Clock::now() < until) std::this_thread::sleep_for(50ms);
  }

  std::string https(const std::string& host) const {
    return "https://" + host + ":" + std::to_string(cloud_.port()) + "/";
  }

  fakes::FakeCloud cloud_;
  asio::io_context io_{1};
};

struct Outcome {
  bool ok = false;
  bool timed_out = false;
  std::string error;
  Clock::duration took{};
};

asio::awaitable<Outcome> get(std::string url, std::chrono::milliseconds timeout) {
  const auto start = Clock::now();
  HttpRequest request;
  request.url = std::move(url);
  request.timeout = timeout;
  auto response = co_await HttpClient{}.send(std::move(request));
  Outcome out;
  out.took = Clock::now() - start;
  out.ok = response.ok() && response->status == 200;
  if (!response) {
    out.timed_out = response.error().timed_out;
    out.error = response.error().message;
  }
  co_return out;
}

asio::awaitable<Outcome> ws_connect(std::string url, std::chrono::milliseconds timeout) {
  const auto start = Clock::now();
  ws::ConnectOptions options;
  options.connect_timeout = timeout;
  auto connection = co_await ws::connect(std::move(url), std::move(options));
  Outcome out;
  out.took = Clock::now() - start;
  out.ok = connection.ok();
  if (!connection) {
    out.timed_out = connection.error().timed_out;
    out.error = connection.error().message;
  }
  co_return out;
}

// Requests that time out in their look-up leave nothing behind that a later request to
// another name waits for: each look-up has its own bound, and a slow name holds up no other.
TEST_F(NameLookup, SlowNamesHoldUpNoOtherName) {
  fakes::WsTestServer ws_server(fakes::WsTestServer::Options{});
  const std::string ws_port = std::to_string(ws_server.port());
  struct Step {
    const char* what;
    bool websocket;
    std::string url;
    std::chrono::milliseconds timeout;
    bool answered;
  };
  const std::vector<Step> steps = {
      {"request to a slow name", false, https("first.slow.test"), 1000ms, false},
      {"WebSocket connect to a slow name", true, "ws://second.slow.test:" + ws_port + "/", 1000ms, false},
      {"request to another slow name", false, https("third.slow.test"), 1000ms, false},
      {"request to a local name", false, https("localhost"), 10000ms, true},
      {"WebSocket connect to a local name", true, "ws://localhost:" + ws_port + "/", 2000ms, true},
  };
  auto all = [&]() -> asio::awaitable<std::vector<Outcome>> {
    std::vector<Outcome> outcomes;
    for (const auto& step : steps) {
      // (Not a conditional expression around co_await: g++ 12 miscompiles that.)
      Outcome outcome;
      if (step.websocket) {
        outcome = co_await ws_connect(step.url, step.timeout);
      } else {
        outcome = co_await get(step.url, step.timeout);
      }
      outcomes.push_back(std::move(outcome));
    }
    co_return outcomes;
  };
  auto done = asio::co_spawn(io_, all(), asio::use_future);
  io_.run();
  const auto outcomes = done.get();
  for (std::size_t i = 0; i < steps.size(); ++i) {
    const auto& step = steps[i];
    const auto& outcome = outcomes[i];
    EXPECT_EQ(outcome.ok, step.answered) << step.what << ": " << outcome.error;
    if (!step.answered) {
      EXPECT_TRUE(outcome.timed_out) << step.what << ": " << outcome.error;
    }
    EXPECT_LT(outcome.took, PROMPT) << step.what;
  }
}

// Look-ups of one name share one thread, and at most MAX_NAME_LOOKUPS names are looked up at
// once. A name over that bound waits for a thread within its own deadline only, and a waiting
// look-up that everyone gave up on is never made.
TEST_F(NameLookup, LookUpsInFlightAreBoundedPerNameAndInAll) {
  struct Wave {
    const char* what;
    std::vector<std::string> names;
    int peak;  // slow look-ups in flight at once, at most
  };
  std::vector<std::string> distinct;
  for (int i = 0; i < MAX_NAME_LOOKUPS + 4; ++i) distinct.push_back("n" + std::to_string(i) + ".slow.test");
  const std::vector<Wave> waves = {
      {"four requests to one name", std::vector<std::string>(4, "same.slow.test"), 1},
      // The look-up of "same.slow.test" still holds its thread: the rest is left for these.
      {"more names than the bound", distinct, MAX_NAME_LOOKUPS},
  };
  const int started_before = shim().started();
  for (const auto& wave : waves) {
    shim().reset_peak();
    std::vector<std::future<Outcome>> requests;
    for (const auto& name : wave.names) {
      requests.push_back(asio::co_spawn(io_, get(https(name), 1000ms), asio::use_future));
    }
    io_.restart();
    io_.run();
    for (auto& request : requests) {
      const auto outcome = request.get();
      EXPECT_TRUE(outcome.timed_out) << wave.what << ": " << outcome.error;
      EXPECT_LT(outcome.took, PROMPT) << wave.what;
    }
    EXPECT_LE(shim().peak(), wave.peak) << wave.what;
  }
  // The look-ups still waiting for a thread when their requests gave up are never made, not
  // even once threads are free again.
  TearDown();
  EXPECT_EQ(shim().started() - started_before, MAX_NAME_LOOKUPS);

  auto local = asio::co_spawn(io_, get(https("localhost"), 10000ms), asio::use_future);
  io_.restart();
  io_.run();
  const auto outcome = local.get();
  EXPECT_TRUE(outcome.ok) << outcome.error;
}

}  // namespace
}  // namespace velmora::platform
