// Every fixed duration of the agent, in one table. Code uses them through
// platform::timing::scaled(), so tests can run them scaled down.
#pragma once

#include <chrono>

namespace velmora::parts::durations {

using namespace std::chrono_literals;

// Cloud REST client
inline constexpr auto CLOUD_REQUEST_TIMEOUT = 30s;

// Logging
// The longest wait of a flush for the log records queued before it (on the way out of the
// process): a standard error that takes nothing (a stalled journal) must not keep the agent
// from ending.
inline constexpr auto LOG_FLUSH_LIMIT = 5s;

// Local web server
// Waiting for a connection's next request, and reading one request once its first bytes have
// arrived (the answer's write has the same bound): a LAN client cannot hold a connection, and
// with it a descriptor, by sending nothing or sending slowly.
inline constexpr auto WEB_IDLE_TIMEOUT = 30s;
inline constexpr auto WEB_REQUEST_TIMEOUT = 10s;
// From a connection's accept: its first bytes must have come by then (a silent connection holds
// a place another client could use), and a connection waiting for its client's turn is closed
// unserved then.
inline constexpr auto WEB_FIRST_BYTE_TIMEOUT = 5s;
inline constexpr auto WEB_WAIT_LIMIT = 10s;
// After a failed accept (descriptors or memory exhausted, a connection aborted early).
inline constexpr auto WEB_ACCEPT_RETRY_PAUSE = 100ms;

// Docker engine client
inline constexpr auto DOCKER_REQUEST_TIMEOUT = 120s;
// Image pulls (through the engine client and the raw authenticated pull) may go this long
// without a byte from the engine: it reports a layer's progress only every few hundred KiB,
// which over a slow cellular link can take minutes.
inline constexpr auto DOCKER_PULL_IDLE_TIMEOUT = 10min;

// Docker manager
// The pause between clearing the program-logs flag and removing a program's container.
inline constexpr auto CONTAINER_REMOVAL_PAUSE = 8s;

// Container creation
// The pause after a new container started, before the log tailing is reset and the build
// is reported done.
inline constexpr auto CONTAINER_START_SETTLE_PAUSE = 3s;

// Bundles
// The bundle download fails when no byte arrives for this long; the whole download has no
// limit, since a large bundle over a slow link takes what it takes.
inline constexpr auto BUNDLE_DOWNLOAD_IDLE_TIMEOUT = 120s;

// Registry credentials
// The whole GetAuthorizationToken exchange with Amazon ECR; a hung call would hold up the
// deployment (and with it the command reader).
inline constexpr auto ECR_REQUEST_TIMEOUT = 30s;

// WireGuard cloud link
// The interface stays down this long before the new configuration is written.
inline constexpr auto WIREGUARD_RESTART_PAUSE = 5s;

// Child processes: a child still running after its time-out is killed with whatever it started
// (its process group) and reaped, and the call fails.
// "uname" (the login's facts) and "ip" (interface check, routing table).
inline constexpr auto UNAME_TIMEOUT = 10s;
inline constexpr auto IP_COMMAND_TIMEOUT = 10s;
// "sudo wg-quick up|down": besides the interface, it may look up the peers' names.
inline constexpr auto WG_QUICK_TIMEOUT = 60s;
// "sudo sysctl" for packet forwarding.
inline constexpr auto SYSCTL_TIMEOUT = 10s;
// The updater: "chmod" of its script and "systemd-run" starting it as a unit of its own.
inline constexpr auto UPDATER_CHMOD_TIMEOUT = 10s;
inline constexpr auto UPDATER_START_TIMEOUT = 30s;

// Command and control
// The mode checker's period ("c2c_reconnect_time").
inline constexpr auto C2C_RECONNECT_TIME = 4s;
// The program-logs supervisor's period.
inline constexpr auto PROGRAM_LOGS_SUPERVISOR_PERIOD = 5ms;
// The program-state reporter's period.
inline constexpr auto PROGRAM_STATE_REPORT_PERIOD = 5s;
// Command link: the keeper's pause between its checks for a connection, and the pinger's period.
inline constexpr auto NIMBREL_KEEPER_TURN = 2s;
inline constexpr auto NIMBREL_PING_PERIOD = 2s;

// Broker links (command link, Strelon and terminal tunnels): bound on one connection
// attempt, TCP, TLS and the opening handshake together: a gateway that never answers must not
// hold a link's supervisor for good.
inline constexpr auto BROKER_CONNECT_TIMEOUT = 30s;
// Bound on one write (a Ping, an acknowledgement, a relayed answer): a broker that stops
// reading would otherwise hold the writer, and with the relay whatever budget its queued
// answers hold, for good. A write that runs out fails the connection, which is then made anew.
// Pulsar's largest message (5 MB by default) fits in it over a link of about 400 kbit/s.
inline constexpr auto BROKER_WRITE_TIMEOUT = 120s;

// Terminal tunnel link
// Pause between checks of the connection mode while the agent is autonomous.
inline constexpr auto TERMINAL_MODE_POLL = 5s;
// Wait after a login answer without a terminal grant.
inline constexpr auto TERMINAL_NO_GRANT_WAIT = 30s;
// Pause after a disconnection before the next attempt.
inline constexpr auto TERMINAL_RECONNECT_PAUSE = 1s;
// Ping period of the producer socket.
inline constexpr auto TERMINAL_PRODUCER_PING = 60s;

// Program channels
// The whole channel-grant request.
inline constexpr auto CHANNEL_GRANT_TIMEOUT = 30s;
// Bound on opening one channel (TCP, TLS, opening handshake): the socket map is held during
// the attempt, so a peer that accepts and never answers must not stall every channel.
inline constexpr auto CHANNEL_CONNECT_TIMEOUT = 10s;
// Bound on every write on a channel (pings, log lines); a write that runs out fails the
// connection, and the keep-alive then removes the channel.
inline constexpr auto CHANNEL_WRITE_TIMEOUT = 10s;
// After each chunk of 100 messages of a batch.
inline constexpr auto CHANNEL_CHUNK_PAUSE = 10ms;
// Keep-alive: the pause before each pass and the pause after re-positioning a program.
inline constexpr auto CHANNEL_KEEP_ALIVE_PAUSE = 3s;
inline constexpr auto CHANNEL_REPOSITION_PAUSE = 2s;
// Re-sync period.
inline constexpr auto CHANNEL_RESYNC_PERIOD = 5s;
// Message processing: the pause before each pass and the wait for one frame per channel.
inline constexpr auto CHANNEL_PROCESSING_PAUSE = 5ms;
inline constexpr auto CHANNEL_READ_WAIT = 20ms;

// Log shipping
// The wait before a log with a stored position is reopened.
inline constexpr auto LOG_BACKTRACK_WAIT = 6s;
// How far the stored position trails the last line that went out, and how far before the stored
// position a reopened log starts: a restart sends that much again rather than lose lines that
// were in flight.
inline constexpr auto LOG_RESUME_BACKTRACK = 60s;
// The read loop's quiet timer and the least time between two flushes.
inline constexpr auto LOG_FLUSH_INTERVAL = 1s;
// After every send of a batch or a single line.
inline constexpr auto LOG_SEND_PAUSE = 500ms;
// Before a failed log request is made again when no position is stored (with a position, the
// backtracking wait already paces it).
inline constexpr auto LOG_REOPEN_PAUSE = 1s;
// The least time between two saves of a program's position while its lines go out (it is saved
// besides when its log ends and when its tailing stops). Each save is a file replacement with
// two flushes to disk, which wear the device's flash storage; a resumed log replays the minute
// before the stored position anyway.
inline constexpr auto LOG_POSITION_SAVE_INTERVAL = 10s;

// Strelon tunnel link
// Pause between checks of the connection mode while the agent is autonomous.
inline constexpr auto STRELON_MODE_POLL = 5s;
// Ping period of the consumer and the producer socket.
inline constexpr auto STRELON_PING_PERIOD = 60s;
// A relayed request is answered 504 when its service sends no byte for this long (connecting
// and sending the request included), and when its answer is not complete after the second.
inline constexpr auto STRELON_SILENCE_LIMIT = 60s;
inline constexpr auto STRELON_ANSWER_LIMIT = 120s;
// The longest wait for room in the relay's memory budget before an answer gets 503.
inline constexpr auto STRELON_SHARE_WAIT = 30s;

}  // namespace velmora::parts::durations
