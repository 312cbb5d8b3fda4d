/*
 * Runs the three supervisors of the command-and-control side. The mode checker logs in on each
 * tick and writes the shared connection mode. The program-logs supervisor reads that mode and the
 * program-logs flag to start, stop or restart one log task, whose end is reported back through a
 * TaskEnd record and a "finished" watch. The reporter sends the overview only while online.
 */
#include "parts/cc/cc_handler.hpp"

#include <spdlog/spdlog.h>

#include <boost/asio/co_spawn.hpp>
#include <boost/asio/this_coro.hpp>
#include <exception>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <utility>

#include "parts/cc/nimbrel.hpp"
#include "parts/cc/program_logs.hpp"
#include "parts/cc/program_state.hpp"
#include "parts/cc/wireguard.hpp"
#include "parts/durations.hpp"
#include "platform/detached.hpp"
#include "platform/interval.hpp"
#include "platform/select.hpp"
#include "platform/timing.hpp"

namespace velmora::parts::cc::cc_handler {

namespace asio = boost::asio;
using platform::timing::scaled;

void start_wireguard_update(const asio::any_io_executor& executor) {
  asio::co_spawn(executor, get_latest_wireguard_config(), platform::detached_logged("WireGuard update"));
}

asio::awaitable<void> periodically_check_online_state(SharedConnectionMode connection_mode, OnlineHook on_online) {
  const auto executor = co_await asio::this_coro::executor;
  platform::Interval every(executor, scaled(durations::C2C_RECONNECT_TIME));
  for (;;) {
    co_await every.tick();
    const auto grant = co_await authenticate_to_cloud();
    if (!grant) {
      auto mode = co_await connection_mode->lock();
      // Logged only on leaving Online; repeated failed logins while already autonomous stay
      // silent.
      if (*mode == ConnectionMode::Online) spdlog::info("Transitioning from online mode to autonomous mode.");
      *mode = ConnectionMode::Autonomous;
      continue;
    }
    ConnectionMode was;
    {
      auto mode = co_await connection_mode->lock();
      was = *mode;
    }
    // The hook runs only on the autonomous-to-online edge. The mode starts as Autonomous, so the
    // first successful login triggers it, and the lock is not held while it runs.
    if (was == ConnectionMode::Autonomous) {
      spdlog::info("Transitioning from autonomous mode to online mode.");
      if (on_online) on_online(executor);
    }
    // The lock is taken again only to write. This task is the mode's only writer, so the value
    // read above is still current.
    auto mode = co_await connection_mode->lock();
    *mode = ConnectionMode::Online;
  }
}

namespace {

// How a program-logs task ended.
struct TaskEnd {
  // Guards done and failure, which run_task writes and stop_task reads.
  std::mutex m;
  bool done = false;
  std::optional<std::string> failure;
};

// The supervisor's slot: the running task's shutdown signal, and a watch that turns true when
// the task has ended.
struct TaskSlot {
  platform::WatchSender<bool> shutdown;
  std::shared_ptr<TaskEnd> end;
  platform::WatchReceiver<bool> finished;
};

// Runs the task body and records its end.
asio::awaitable<void> run_task(asio::awaitable<platform::Status> body, std::shared_ptr<TaskEnd> end,
                               std::shared_ptr<platform::WatchSender<bool>> finished) {
  // A failed status and a thrown exception both end up as failure text; an empty optional means
  // the body ended cleanly.
  std::optional<std::string> failure;
  try {
    auto status = co_await std::move(body);
    if (!status) failure = status.error().message;
  } catch (const std::exception& e) {
    failure = e.what();
  }
  {
    std::lock_guard lock(end->m);
    // done and failure are stored before finished is sent, so a waiter that sees finished true
    // also sees the failure.
    end->done = true;
    end->failure = std::move(failure);
  }
  finished->send(true);
}

asio::awaitable<void> stop_task(std::optional<TaskSlot>& slot, const char* signalled, const char* stopped) {
  // The caller's slot is emptied first, so it reads as empty while this waits for the task to end.
  TaskSlot task = std::move(*slot);
  slot.reset();
  bool done;
  {
    std::lock_guard lock(task.end->m);
    done = task.end->done;
  }
  // A task that has ended no longer listens to its signal.
  if (!done) {
    task.shutdown.send(true);
    spdlog::debug("{}", signalled);
  }
  // Waits until the task has ended; a false from changed() also ends the wait.
  while (!task.finished.borrow()) {
    if (!co_await task.finished.changed()) break;
  }
  std::optional<std::string> failure;
  {
    std::lock_guard lock(task.end->m);
    failure = task.end->failure;
  }
  if (failure) {
    spdlog::error("Program logs task failed to finish gracefully: {}", *failure);
  } else {
    spdlog::debug("{}", stopped);
  }
}

asio::awaitable<TaskSlot> start_task(const asio::any_io_executor& executor, const ProgramLogsTask& body,
                                     ChannelManagerHandle channel_manager,
                                     SharedProgramLogsFlag program_logs_up_to_date) {
  auto [shutdown, shutdown_rx] = platform::make_watch(false);
  {
    // Set to true before the body starts, so any false written while the task runs marks it for a
    // restart.
    auto flag = co_await program_logs_up_to_date->lock();
    *flag = true;
  }
  auto end = std::make_shared<TaskEnd>();
  auto [finished_tx, finished_rx] = platform::make_watch(false);
  auto finished = std::make_shared<platform::WatchSender<bool>>(std::move(finished_tx));
  // Calling the body only creates the coroutine; it runs once spawned below.
  auto body_run = body(std::move(channel_manager), std::move(shutdown_rx));
  asio::co_spawn(executor, run_task(std::move(body_run), end, std::move(finished)),
                 platform::detached_logged("program-logs task"));
  TaskSlot slot{std::move(shutdown), std::move(end), std::move(finished_rx)};
  co_return slot;
}

}  // namespace

asio::awaitable<void> send_program_logs(SharedConnectionMode connection_mode, ChannelManagerHandle channel_manager,
                                        SharedProgramLogsFlag program_logs_up_to_date, ProgramLogsTask task) {
  // An empty task falls back to the real log-shipping body.
  if (!task) task = program_logs::start_program_logs;
  const auto executor = co_await asio::this_coro::executor;
  platform::Interval every(executor, scaled(durations::PROGRAM_LOGS_SUPERVISOR_PERIOD));
  std::optional<TaskSlot> slot;
  for (;;) {
    co_await every.tick();
    // Taken before the values are read, so that no later change is missed.
    const auto mode_version = connection_mode->version();
    const auto flag_version = program_logs_up_to_date->version();
    ConnectionMode mode;
    {
      auto guard = co_await connection_mode->lock();
      mode = *guard;
    }
    // When autonomous, a running task is stopped. The next tick finds the slot empty and sleeps
    // until the mode changes.
    if (mode == ConnectionMode::Autonomous) {
      if (slot) {
        co_await stop_task(slot, "Sent shutdown signal to program logs task.", "Program logs task stopped gracefully.");
      } else {
        // Every further tick would find the same until the mode changes: sleep until it does,
        // then go on at the next tick of the schedule.
        co_await connection_mode->changed_since(mode_version);
        every.skip_missed();
      }
      continue;
    }
    bool up_to_date;
    {
      auto guard = co_await program_logs_up_to_date->lock();
      up_to_date = *guard;
    }
    // An up-to-date running task is left alone until the mode or the flag changes.
    if (slot && up_to_date) {
      // Likewise until the mode or the flag changes.
      co_await platform::select(connection_mode->changed_since(mode_version),
                                program_logs_up_to_date->changed_since(flag_version));
      every.skip_missed();
      continue;
    }
    // Reached when online with no task, or with the flag false: the old task is stopped before a
    // fresh one is started.
    if (slot) {
      co_await stop_task(slot,
                         "Sent shutdown signal to program logs task to refresh the logs for any deployment, stopping "
                         "or starting of programs",
                         "Program logs task stopped gracefully and will be restarted.");
    }
    slot.emplace(co_await start_task(executor, task, channel_manager, program_logs_up_to_date));
  }
}

asio::awaitable<void> send_program_state_to_cloud(SharedConnectionMode connection_mode, ReportTask report) {
  if (!report) report = handle_request_program_overview_message;
  const auto executor = co_await asio::this_coro::executor;
  platform::Interval every(executor, scaled(durations::PROGRAM_STATE_REPORT_PERIOD));
  for (;;) {
    co_await every.tick();
    ConnectionMode mode;
    {
      auto guard = co_await connection_mode->lock();
      mode = *guard;
    }
    // Autonomous ticks do nothing; the report's result is not checked.
    if (mode == ConnectionMode::Online) co_await report();
  }
}

}  // namespace velmora::parts::cc::cc_handler
