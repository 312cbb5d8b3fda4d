// The command-and-control supervisor tasks: the mode checker (online or autonomous, decided by
// a login every 4 s), the program-logs supervisor (keeps one log-shipping task running while
// online and restarts it when the program-logs flag goes false) and the program-state
// reporter (the program overview every 5 s while online). The command link's tasks are in
// nimbrel.hpp.
#pragma once

#include <boost/asio/any_io_executor.hpp>
#include <boost/asio/awaitable.hpp>
#include <functional>

#include "channel_manager/manager.hpp"
#include "parts/cc/cc_global.hpp"
#include "parts/cc/dispatch.hpp"
#include "platform/result.hpp"
#include "platform/watch.hpp"

namespace velmora::parts::cc::cc_handler {

// Started as a detached task on the switch from autonomous to online.
using OnlineHook = std::function<void(const boost::asio::any_io_executor&)>;
// Starts the WireGuard update (report the routes, fetch and apply the configuration) detached.
void start_wireguard_update(const boost::asio::any_io_executor& executor);

// Every 4 s (first tick at once): a login decides the mode; the only writer of it.
boost::asio::awaitable<void> periodically_check_online_state(SharedConnectionMode connection_mode,
                                                             OnlineHook on_online = start_wireguard_update);

// The body of the program-logs task: runs until its shutdown signal turns true.
using ProgramLogsTask =
    std::function<boost::asio::awaitable<platform::Status>(ChannelManagerHandle, platform::WatchReceiver<bool>)>;

// Every 5 ms: starts, stops or restarts the program-logs task by the mode and the flag.
boost::asio::awaitable<void> send_program_logs(SharedConnectionMode connection_mode,
                                               ChannelManagerHandle channel_manager,
                                               SharedProgramLogsFlag program_logs_up_to_date,
                                               ProgramLogsTask task = {});

// Every 5 s while online: the program overview report (its result is ignored).
using ReportTask = std::function<boost::asio::awaitable<void>()>;
boost::asio::awaitable<void> send_program_state_to_cloud(SharedConnectionMode connection_mode, ReportTask report = {});

}  // namespace velmora::parts::cc::cc_handler
