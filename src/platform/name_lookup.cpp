#include "platform/name_lookup.hpp"

#include <netdb.h>
#include <sys/socket.h>

#include <boost/asio/co_spawn.hpp>
#include <boost/asio/error.hpp>
#include <boost/asio/ip/address.hpp>
#include <boost/asio/redirect_error.hpp>
#include <boost/asio/steady_timer.hpp>
#include <boost/asio/strand.hpp>
#include <boost/asio/this_coro.hpp>
#include <boost/asio/use_awaitable.hpp>
#include <cerrno>
#include <charconv>
#include <cstring>
#include <deque>
#include <map>
#include <memory>
#include <mutex>
#include <system_error>
#include <thread>
#include <utility>

#include "platform/blocking.hpp"

namespace velmora::platform {

namespace {

namespace asio = boost::asio;
using tcp = asio::ip::tcp;
using Clock = std::chrono::steady_clock;
using Addresses = std::vector<asio::ip::address>;
using Answer = Result<Addresses>;

// One coroutine waiting for a name's answer. Its fields are used on its strand only.
struct Waiter {
  explicit Waiter(detail::CompletionTarget t) : target(std::move(t)) {}
  detail::CompletionTarget target;
  std::optional<Answer> answer;
  asio::steady_timer* wake = nullptr;  // while the coroutine waits; the answer cancels it
};

// The look-up of one name, with everyone waiting for it. Guarded by the registry's mutex.
struct Flight {
  explicit Flight(std::string h) : host(std::move(h)) {}
  std::string host;
  std::vector<std::shared_ptr<Waiter>> waiters;
  bool started = false;
};

struct Registry {
  std::mutex mutex;
  std::map<std::string, std::shared_ptr<Flight>> unanswered;  // by name
  std::deque<std::shared_ptr<Flight>> queued;                 // waiting for a thread
  int threads = 0;
};

Registry& registry() {
  // Never destroyed: look-up threads may outlive everything else.
  static auto* r = new Registry;
  return *r;
}

// The system resolver's answer, as the network library would give it (same hints, same
// error texts).
Answer system_lookup(const std::string& host) {
  addrinfo hints{};
  hints.ai_family = AF_UNSPEC;
  hints.ai_socktype = SOCK_STREAM;
  hints.ai_protocol = IPPROTO_TCP;
  addrinfo* found = nullptr;
  const int rc = ::getaddrinfo(host.c_str(), nullptr, &hints, &found);
  if (rc != 0) {
    boost::system::error_code ec;
    switch (rc) {
      case EAI_AGAIN:
        ec = asio::error::host_not_found_try_again;
        break;
      case EAI_FAIL:
        ec = asio::error::no_recovery;
        break;
      case EAI_MEMORY:
        ec = asio::error::no_memory;
        break;
      case EAI_NONAME:
      case EAI_ADDRFAMILY:
      case EAI_NODATA:
        ec = asio::error::host_not_found;
        break;
      case EAI_SYSTEM:
        ec = boost::system::error_code(errno, boost::system::system_category());
        break;
      default:
        return Error{gai_strerror(rc)};
    }
    return Error{ec.message()};
  }
  Addresses addresses;
  for (const addrinfo* a = found; a != nullptr; a = a->ai_next) {
    if (a->ai_family == AF_INET) {
      asio::ip::address_v4::bytes_type bytes;
      const auto* in = reinterpret_cast<const sockaddr_in*>(a->ai_addr);
      std::memcpy(bytes.data(), &in->sin_addr, bytes.size());
      addresses.emplace_back(asio::ip::address_v4(bytes));
    } else if (a->ai_family == AF_INET6) {
      asio::ip::address_v6::bytes_type bytes;
      const auto* in6 = reinterpret_cast<const sockaddr_in6*>(a->ai_addr);
      std::memcpy(bytes.data(), &in6->sin6_addr, bytes.size());
      addresses.emplace_back(asio::ip::address_v6(bytes, in6->sin6_scope_id));
    }
  }
  ::freeaddrinfo(found);
  if (addresses.empty()) return Error{boost::system::error_code(asio::error::host_not_found).message()};
  return addresses;
}

void deliver(std::vector<std::shared_ptr<Waiter>> waiters, const Answer& answer) {
  for (auto& w : waiters) {
    w->target.post([w, answer] {
      if (!w->wake) return;  // given up meanwhile
      w->answer = answer;
      w->wake->cancel();
    });
  }
}

// The next queued look-up that someone still waits for, marked started; nothing when there is
// none (the calling thread then ends and is no longer counted). Under the registry's mutex.
std::shared_ptr<Flight> take_next(Registry& r) {
  while (!r.queued.empty()) {
    auto next = std::move(r.queued.front());
    r.queued.pop_front();
    if (next->waiters.empty()) {
      r.unanswered.erase(next->host);
      continue;
    }
    next->started = true;
    return next;
  }
  --r.threads;
  return nullptr;
}

// A look-up thread: answers its name, then any queued ones, then ends.
void serve(std::shared_ptr<Flight> flight) {
  auto& r = registry();
  while (flight) {
    const Answer answer = system_lookup(flight->host);
    std::vector<std::shared_ptr<Waiter>> waiters;
    {
      std::lock_guard lock(r.mutex);
      r.unanswered.erase(flight->host);
      waiters = std::move(flight->waiters);
      flight = take_next(r);
    }
    deliver(std::move(waiters), answer);
  }
}

// Joins the look-up of `host` (starting or queueing it when there is none).
void join(const std::string& host, const std::shared_ptr<Waiter>& waiter) {
  auto& r = registry();
  std::shared_ptr<Flight> start;
  {
    std::lock_guard lock(r.mutex);
    auto& flight = r.unanswered[host];
    if (!flight) {
      flight = std::make_shared<Flight>(host);
      if (r.threads < MAX_NAME_LOOKUPS) {
        ++r.threads;
        flight->started = true;
        start = flight;
      } else {
        r.queued.push_back(flight);
      }
    }
    flight->waiters.push_back(waiter);
  }
  if (!start) return;
  try {
    std::thread(serve, start).detach();
  } catch (const std::system_error& e) {
    std::vector<std::shared_ptr<Waiter>> waiters;
    {
      std::lock_guard lock(r.mutex);
      r.unanswered.erase(host);
      waiters = std::move(start->waiters);
      --r.threads;
    }
    deliver(std::move(waiters), Error{std::string("cannot start a name look-up: ") + e.what()});
  }
}

// Stops waiting for `host`; a queued look-up nobody waits for any more is dropped.
void leave(const std::string& host, const std::shared_ptr<Waiter>& waiter) {
  auto& r = registry();
  std::lock_guard lock(r.mutex);
  auto it = r.unanswered.find(host);
  if (it == r.unanswered.end()) return;
  auto& waiters = it->second->waiters;
  std::erase(waiters, waiter);
  if (waiters.empty() && !it->second->started) {
    std::erase(r.queued, it->second);
    r.unanswered.erase(it);
  }
}

// (An optional only because co_spawn needs a default-constructible result.)
asio::awaitable<std::optional<Answer>> wait_for_answer(std::string host, std::optional<Clock::time_point> deadline) {
  auto ex = co_await asio::this_coro::executor;
  auto waiter = std::make_shared<Waiter>(detail::CompletionTarget(ex));
  asio::steady_timer wake(ex, deadline.value_or(Clock::time_point::max()));
  waiter->wake = &wake;
  join(host, waiter);
  // The answer arrives on this strand: it cannot slip in between the join and the wait.
  boost::system::error_code ignored;
  co_await wake.async_wait(asio::redirect_error(asio::use_awaitable, ignored));
  waiter->wake = nullptr;
  if (waiter->answer) co_return std::move(*waiter->answer);
  leave(host, waiter);
  co_return Error{"timed out", true};
}

}  // namespace

asio::awaitable<Result<std::vector<tcp::endpoint>>> look_up(std::string host, std::string port,
                                                            std::optional<Clock::time_point> deadline) {
  unsigned short port_number = 0;
  const auto [end, ec] = std::from_chars(port.data(), port.data() + port.size(), port_number);
  if (ec != std::errc() || end != port.data() + port.size()) co_return Error{"bad port " + port};

  boost::system::error_code literal;
  const auto address = asio::ip::make_address(host, literal);
  if (!literal) co_return std::vector<tcp::endpoint>{tcp::endpoint(address, port_number)};

  auto ex = co_await asio::this_coro::executor;
  auto waited = co_await asio::co_spawn(asio::make_strand(ex), wait_for_answer(host, deadline), asio::use_awaitable);
  auto& answer = *waited;
  if (!answer) co_return answer.error();
  std::vector<tcp::endpoint> endpoints;
  endpoints.reserve(answer->size());
  for (const auto& a : *answer) endpoints.emplace_back(a, port_number);
  co_return endpoints;
}

}  // namespace velmora::platform
