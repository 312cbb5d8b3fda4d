// The relay's work on an answer's head grows with the head, never with its square: an answer
// of 10,800 header fields (about what a 64 KiB head holds), of distinct names or of one name,
// never holds the event loop up.
#include <gtest/gtest.h>

#include <algorithm>
#include <boost/asio/co_spawn.hpp>
#include <boost/asio/executor_work_guard.hpp>
#include <boost/asio/io_context.hpp>
#include <boost/asio/use_future.hpp>
#include <chrono>
#include <memory>
#include <string>
#include <thread>

#include "parts/strelon.hpp"
#include "tests/strelon/local_service.hpp"
#include "tests/support/loop_lag.hpp"

namespace velmora::parts::strelon {
namespace {

namespace asio = boost::asio;
using namespace std::chrono_literals;

#if defined(__SANITIZE_ADDRESS__)
// The sanitizers make the relay's own work on the loop several times slower.
constexpr auto LOOP_BOUND = 400ms;
#else
constexpr auto LOOP_BOUND = 100ms;
#endif

TEST(RelayHeads, NoAnswerHeadHoldsTheEventLoopUp) {
  LocalService service;
  ASSERT_FALSE(service.base().empty()) << "the local service did not start";
  asio::io_context loop;
  auto work = asio::make_work_guard(loop);
  std::thread runner([&] { loop.run(); });
  const auto client = std::make_shared<const platform::HttpClient>();
  {
    testing::LoopLagProbe probe(loop.get_executor());
    for (const std::string path : {"/headers/10800/distinct", "/headers/10800/same", "/headers/255/distinct"}) {
      TunnelRequest request{.request_id = "heads", .forward_url = service.base(), .method = "GET", .path = path};
      auto answer = asio::co_spawn(loop, handle_forwarded_request(client, std::move(request)), asio::use_future);
      ASSERT_EQ(answer.wait_for(60s), std::future_status::ready) << path;
      EXPECT_NE(answer.get().status, 0) << path;
      std::chrono::nanoseconds held{0};
      for (const auto& stall : probe.take_stalls()) held = std::max(held, stall.lateness - stall.waiting_for_processor);
      EXPECT_LT(held, LOOP_BOUND) << path << ": the event loop was held up "
                                  << std::chrono::duration_cast<std::chrono::milliseconds>(held).count() << " ms";
    }
  }
  work.reset();
  runner.join();
}

}  // namespace
}  // namespace velmora::parts::strelon
