#include "platform/blocking.hpp"

#include <boost/asio/execution/context.hpp>
#include <boost/asio/execution/outstanding_work.hpp>
#include <boost/asio/execution_context.hpp>
#include <boost/asio/post.hpp>
#include <boost/asio/prefer.hpp>
#include <boost/asio/query.hpp>
#include <boost/asio/thread_pool.hpp>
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

asio::thread_pool& pool() {
  // Threads waiting for work sleep on a condition variable: an idle pool costs nothing. Never
  // destroyed: work may still run when the process ends.
  static auto* threads = new asio::thread_pool(BLOCKING_THREADS);
  return *threads;
}

}  // namespace

void post_blocking(const asio::any_io_executor& ex, std::function<void()> work, std::function<void()> done) {
  auto& context = asio::query(ex, asio::execution::context);
  auto liveness = asio::use_service<BlockingCompletions>(context).liveness;
  auto busy = asio::prefer(ex, asio::execution::outstanding_work.tracked);
  asio::post(pool(), [ex, liveness, busy = std::move(busy), work = std::move(work), done = std::move(done)]() mutable {
    work();
    std::lock_guard lock(liveness->m);
    if (liveness->alive) {
      // The busy mark travels with the completion and ends on the executor's own thread.
      asio::post(ex, [busy = std::move(busy), done = std::move(done)]() mutable { done(); });
    } else {
      // The context is gone: whatever the completion holds must not be touched any more. It is
      // kept (reachable, not leaked) for the rest of the process.
      static std::mutex kept_mutex;
      static auto* kept = new std::vector<std::shared_ptr<void>>();
      std::lock_guard keep(kept_mutex);
      kept->push_back(
          std::make_shared<std::pair<decltype(busy), std::function<void()>>>(std::move(busy), std::move(done)));
    }
  });
}

}  // namespace velmora::platform::detail
