// The process entry: command line and start-up sequence.
#pragma once

#include <boost/asio/awaitable.hpp>
#include <boost/asio/io_context.hpp>
#include <functional>

#include "parts/cc/cc_global.hpp"

namespace velmora {

// Parses the command line and runs the command; returns the exit status.
int main(int argc, char** argv);

// Prints the three version lines.
void get_version();

// Test builds only: when set (before main runs), called with the event loop once it exists,
// before anything runs on it. The scaled agent (bench/agent_scaled.cpp) watches the loop's
// lateness from here; the installed agent leaves it empty.
std::function<void(boost::asio::io_context&)>& runtime_hook();

// Builds the multi-threaded runtime and runs async_main on it; never returns.
[[noreturn]] void start_main_runtime();

// The agent's services: the Docker engine client, the command-and-control object and its
// initialisation, the version line, then the web server and the two tunnel supervisors as
// detached tasks. Ends the process when the engine or the configuration cannot be had.
boost::asio::awaitable<void> start_services(parts::cc::SharedConnectionMode connection_mode,
                                            parts::cc::SharedProgramLogsFlag program_logs_up_to_date);

// The start-up sequence.
boost::asio::awaitable<void> async_main();

}  // namespace velmora
