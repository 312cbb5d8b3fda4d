#include <boost/asio/co_spawn.hpp>
#include <boost/asio/io_context.hpp>
#include <boost/asio/thread_pool.hpp>
#include <boost/asio/use_future.hpp>
#include <CLI/CLI.hpp>
#include <fmt/format.h>
#include <spdlog/spdlog.h>

#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <exception>
#include <future>
#include <iostream>
#include <string_view>
#include <thread>

#include "app.hpp"
#include "parts/capabilities.hpp"
#include "parts/cc/cc_global.hpp"
#include "parts/config.hpp"
#include "parts/constants.hpp"
#include "parts/logging.hpp"

namespace velmora {

namespace asio = boost::asio;

void get_version() {
  std::cout << parts::constants::AGENT_VERSION << '\n'
            << "variant: " << parts::capabilities::variant_label() << '\n'
            << "capabilities: " << parts::capabilities::joined(",") << '\n'
            << std::flush;
}

namespace {

// The runtime: one worker thread per processor core, at least two, since the start-up
// thread only sleeps once the services run.
asio::thread_pool& runtime() {
  static asio::thread_pool pool(std::max(2u, std::thread::hardware_concurrency()));
  return pool;
}

}  // namespace

asio::awaitable<void> async_main() {
  // 1. The shared values, before any task exists.
  auto connection_mode = parts::cc::make_connection_mode();
  auto program_logs_up_to_date = parts::cc::make_program_logs_up_to_date();

  // 2. The logger.
  parts::logging::install(parts::constants::LOG_FILTER_LEVEL());

  // 3. The agent's services. They are not part of this build yet: check the configuration
  // as the command-and-control start-up would, then stop instead of pretending to run.
  parts::config::AgentConfig config;
  (void)config.get_agent_id();
  (void)config.get_agent_secret();
  (void)connection_mode;
  (void)program_logs_up_to_date;
  spdlog::error("The agent's services are not built into this version yet; stopping.");
  spdlog::default_logger()->flush();
  std::_Exit(2);
  co_return;
}

void start_main_runtime() {
  try {
    auto done = asio::co_spawn(runtime(), async_main(), asio::use_future);
    done.get();
  } catch (const std::exception& e) {
    std::fprintf(stderr, "Tavrilo Agent: the runtime failed: %s\n", e.what());
    std::_Exit(1);
  }
  // 4. Keep the process alive; all work happens on the runtime's worker threads.
  for (;;) std::this_thread::sleep_for(std::chrono::seconds(1));
}

int main(int argc, char** argv) {
  CLI::App app{"Remote management agent for the Tavrilo service", "Tavrilo Agent"};
  app.add_subcommand("start", "Starts the agent")->alias("s");
  app.add_subcommand("version", "Returns the current version")->alias("v");
  app.allow_extras();

  // The first argument picks the command; anything that names no command starts the agent.
  const std::string_view first = argc > 1 ? std::string_view(argv[1]) : std::string_view();
  if (first == "version" || first == "v") {
    get_version();
    return 0;
  }
  if (first == "-h" || first == "--help") {
    std::cout << app.help();
    return 0;
  }
  start_main_runtime();
}

}  // namespace velmora

int main(int argc, char** argv) { return velmora::main(argc, argv); }
