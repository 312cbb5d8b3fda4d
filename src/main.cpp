#include <fmt/format.h>
#include <malloc.h>
#include <pthread.h>
#include <signal.h>
#include <spdlog/spdlog.h>
#include <unistd.h>

#include <CLI/CLI.hpp>
#include <boost/asio/co_spawn.hpp>
#include <boost/asio/executor_work_guard.hpp>
#include <boost/asio/io_context.hpp>
#include <boost/asio/this_coro.hpp>
#include <boost/asio/use_future.hpp>
#include <csignal>
#include <cstdio>
#include <cstdlib>
#include <exception>
#include <functional>
#include <future>
#include <iostream>
#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <thread>

#include "app.hpp"
#include "parts/capabilities.hpp"
#include "parts/cc/cc.hpp"
#include "parts/cc/cc_global.hpp"
#include "parts/config.hpp"
#include "parts/constants.hpp"
#include "parts/deploy/bundle.hpp"
#include "parts/deploy/docker.hpp"
#include "parts/errors.hpp"
#include "parts/logging.hpp"
#include "parts/strelon.hpp"
#include "parts/terminal_tunnel.hpp"
#include "platform/blocking.hpp"
#include "platform/detached.hpp"
#include "web_server.hpp"

namespace velmora {

namespace asio = boost::asio;

void get_version() {
  std::cout << parts::constants::AGENT_VERSION << '\n'
            << "variant: " << parts::capabilities::variant_label() << '\n'
            << "capabilities: " << parts::capabilities::joined(",") << '\n'
            << std::flush;
}

std::function<void(asio::io_context&)>& runtime_hook() {
  static std::function<void(asio::io_context&)> hook;
  return hook;
}

namespace {

// The runtime: one event-loop thread runs every task; the start-up thread only sleeps once
// the services run. Work that blocks (child processes, slow file operations) goes to the small
// pool of platform::run_blocking, so the loop's timers stay on time. One loop thread measured
// cheapest at idle: the agent's short periodic ticks never wake a second thread, and what they
// do is far below one core.
asio::io_context& runtime() {
  static auto* context = [] {
    auto* io = new asio::io_context(1);
    if (const auto& hook = runtime_hook()) hook(*io);
    std::thread([io] {
      auto work = asio::make_work_guard(*io);
      io->run();
    }).detach();
    return io;
  }();
  return *context;
}

// Stops the process after an error level line: the agent cannot run without it.
[[noreturn]] void cannot_start(const std::string& message) {
  spdlog::error("{}", message);
  spdlog::default_logger()->flush();
  std::_Exit(1);
}

}  // namespace

asio::awaitable<void> start_services(parts::cc::SharedConnectionMode connection_mode,
                                     parts::cc::SharedProgramLogsFlag program_logs_up_to_date) {
  // The local engine; without it the agent does not start.
  auto docker = parts::deploy::DockerManager::connect_with_local_defaults();
  if (!docker) cannot_start("Could not connect to the Docker engine: " + docker.error().display());
  // A deployment the last run did not live to finish leaves the old program or the new one.
  co_await platform::run_blocking([] { parts::deploy::ZipManager().repair(); });

  // Everything the start-up needs from the configuration is read here, before any task runs:
  // once the tasks run, a read can fail for want of a descriptor, and that must not end the agent.
  auto command_control = parts::cc::CommandControl::create();
  const std::uint16_t http_port = command_control.config.get_http_port();
  auto initialized = co_await command_control.initialize(connection_mode, program_logs_up_to_date);
  if (!initialized) parts::errors::fatal_error(initialized.error().message);

  spdlog::info("Agent version {}", parts::constants::AGENT_VERSION);

  const auto executor = co_await asio::this_coro::executor;
  auto server = std::make_shared<web_server::WebServer>("0.0.0.0", http_port, connection_mode);
  asio::co_spawn(executor, web_server::WebServer::start(std::move(server)), platform::detached_logged("web server"));
  asio::co_spawn(executor, parts::strelon::strelon_tunnel_task(connection_mode),
                 platform::detached_logged("Strelon supervisor"));
  asio::co_spawn(executor, parts::terminal_tunnel::terminal_tunnel_task(connection_mode),
                 platform::detached_logged("terminal supervisor"));
  // The engine client and the command-and-control object live as long as the process.
  static std::optional<parts::deploy::DockerManager> kept_docker;
  static std::optional<parts::cc::CommandControl> kept_command_control;
  kept_docker.emplace(std::move(*docker));
  kept_command_control.emplace(std::move(command_control));
}

asio::awaitable<void> async_main() {
  // 1. The shared values, before any task exists.
  auto connection_mode = parts::cc::make_connection_mode();
  auto program_logs_up_to_date = parts::cc::make_program_logs_up_to_date();

  // 2. The logger.
  parts::logging::install(parts::constants::LOG_FILTER_LEVEL());

  // 3. The agent's services, each step finished before the next.
  co_await start_services(connection_mode, program_logs_up_to_date);
}

namespace {

// Ctrl+C and "kill" (SIGINT, SIGTERM) end the agent as they always did, once the log records
// queued so far have been written out. Both signals are blocked before any thread starts, so
// every thread inherits that (children get the default mask back before their program runs),
// and one thread of their own waits for them.
void end_on_signals() {
  sigset_t ending;
  sigemptyset(&ending);
  sigaddset(&ending, SIGINT);
  sigaddset(&ending, SIGTERM);
  ::pthread_sigmask(SIG_BLOCK, &ending, nullptr);
  std::thread([ending] {
    int signal = 0;
    while (::sigwait(&ending, &signal) != 0) {
    }
    spdlog::default_logger()->flush();
    // The signal's own default action ends the process, with the status it always gave.
    std::signal(signal, SIG_DFL);
    sigset_t only;
    sigemptyset(&only);
    sigaddset(&only, signal);
    ::pthread_sigmask(SIG_UNBLOCK, &only, nullptr);
    ::raise(signal);
    std::_Exit(128 + signal);
  }).detach();
}

}  // namespace

void start_main_runtime() {
  end_on_signals();
  try {
    auto done = asio::co_spawn(runtime(), async_main(), asio::use_future);
    done.get();
  } catch (const std::exception& e) {
    spdlog::default_logger()->flush();
    std::fprintf(stderr, "Tavrilo Agent: the runtime failed: %s\n", e.what());
    std::_Exit(1);
  }
  // 4. Keep the process alive; all work happens on the runtime's worker threads. This thread
  // sleeps until a signal comes (the signal thread takes them all), not on a timer, so it adds
  // no wake-up to an idle agent.
  for (;;) ::pause();
}

int main(int argc, char** argv) {
  // A closed standard error or output (a reader that went away) must fail the write, not end
  // the agent. Child processes get the default action back before they run their program.
  std::signal(SIGPIPE, SIG_IGN);

  CLI::App app{"Remote management agent for the Tavrilo service", "Tavrilo Agent"};
  app.add_subcommand("start", "Starts the agent")->alias("s");
  app.add_subcommand("version", "Returns the current version")->alias("v");
  app.allow_extras();

  // A help option anywhere on the line asks for the help, whatever else is there.
  for (int i = 1; i < argc; ++i) {
    const std::string_view arg(argv[i]);
    if (arg == "-h" || arg == "--help") {
      std::cout << app.help();
      return 0;
    }
  }
  // The first argument picks the command; anything that names no command starts the agent.
  const std::string_view first = argc > 1 ? std::string_view(argv[1]) : std::string_view();
  if (first == "version" || first == "v") {
    get_version();
    return 0;
  }
  // One malloc arena for every thread: the blocking pool's threads allocate little and seldom,
  // and an arena of their own each kept about 0.1 MiB more resident without any gain.
  ::mallopt(M_ARENA_MAX, 1);
  start_main_runtime();
}

}  // namespace velmora

int main(int argc, char** argv) { return velmora::main(argc, argv); }
