#include "platform/blocking.hpp"

#include <array>
#include <boost/asio/execution/context.hpp>
#include <boost/asio/execution/outstanding_work.hpp>
#include <boost/asio/execution_context.hpp>
#include <boost/asio/post.hpp>
#include <boost/asio/prefer.hpp>
#include <boost/asio/query.hpp>
#include <boost/asio/thread_pool.hpp>
#include <condition_variable>
#include <mutex>
#include <utility>
#include <vector>

namespace velmora::platform::detail {

namespace {

namespace asio = boost::asio;

struct Liveness {
  std::mutex m;
  bool alive = true;
};

// Per execution context: tells finished blocking work whether it may still post back.
class BlockingCompletions : public asio::execution_context::service {
 public:
  static asio::execution_context::id id;
  explicit BlockingCompletions(asio::execution_context& context)
      : asio::execution_context::service(context), liveness(std::make_shared<Liveness>()) {}
  std::shared_ptr<Liveness> liveness;

 private:
  void shutdown() override {
    std::lock_guard lock(liveness->m);
    liveness->alive = false;
  }
};

asio::execution_context::id BlockingCompletions::id;

constexpr std::array LANES = {Lane::General, Lane::LoginFacts, Lane::LogPositions};

asio::thread_pool& pool(Lane lane) {
  // Threads waiting for work sleep on a condition variable: an idle lane costs nothing, and a
  // lane never used has no threads. Never destroyed: work may still run when the process ends.
  static std::once_flag once[LANES.size()];
  static asio::thread_pool* threads[LANES.size()] = {};
  const auto i = static_cast<std::size_t>(lane);
  std::call_once(once[i], [&] { threads[i] = new asio::thread_pool(static_cast<std::size_t>(lane_threads(lane))); });
  return *threads[i];
}

// Blocking work posted and not yet finished, on every lane.
struct InFlight {
  std::mutex m;
  std::condition_variable idle;
  std::size_t count = 0;
};

InFlight& in_flight() {
  static auto* jobs = new InFlight();  // never destroyed, like the pools
  return *jobs;
}

}  // namespace

CompletionTarget::CompletionTarget(const asio::any_io_executor& ex)
    : ex_(ex), liveness_(asio::use_service<BlockingCompletions>(asio::query(ex, asio::execution::context)).liveness) {}

void CompletionTarget::post(std::function<void()> done) const {
  auto* liveness = static_cast<Liveness*>(liveness_.get());
  std::lock_guard lock(liveness->m);
  if (liveness->alive) {
    asio::post(ex_, std::move(done));
    return;
  }
  // The context is gone: whatever the completion holds must not be touched any more. It is
  // kept (reachable, not leaked) for the rest of the process.
  static std::mutex kept_mutex;
  static auto* kept = new std::vector<std::function<void()>>();
  std::lock_guard keep(kept_mutex);
  kept->push_back(std::move(done));
}

void post_blocking(const asio::any_io_executor& ex, Lane lane, std::function<void()> work, std::function<void()> done) {
  CompletionTarget target(ex);
  auto busy = asio::prefer(ex, asio::execution::outstanding_work.tracked);
  {
    std::lock_guard lock(in_flight().m);
    ++in_flight().count;
  }
  asio::post(pool(lane), [target = std::move(target), busy = std::move(busy), work = std::move(work),
                          done = std::move(done)]() mutable {
    work();
    {
      std::lock_guard lock(in_flight().m);
      if (--in_flight().count == 0) in_flight().idle.notify_all();
    }
    // The busy mark travels with the completion and ends on the executor's own thread.
    target.post([busy = std::move(busy), done = std::move(done)]() mutable { done(); });
  });
}

}  // namespace velmora::platform::detail

namespace velmora::platform {

bool wait_for_blocking_work_for_tests(std::chrono::milliseconds limit) {
  auto& jobs = detail::in_flight();
  std::unique_lock lock(jobs.m);
  return jobs.idle.wait_for(lock, limit, [&] { return jobs.count == 0; });
}

}  // namespace velmora::platform
