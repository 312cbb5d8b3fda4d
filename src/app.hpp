// The process entry: command line and start-up sequence.
#pragma once

#include <boost/asio/awaitable.hpp>

namespace velmora {

// Parses the command line and runs the command; returns the exit status.
int main(int argc, char** argv);

// Prints the three version lines.
void get_version();

// Builds the multi-threaded runtime and runs async_main on it; never returns.
[[noreturn]] void start_main_runtime();

// The start-up sequence.
boost::asio::awaitable<void> async_main();

}  // namespace velmora
