// The TLS client settings every outgoing connection of the agent uses (HTTPS and wss):
// peers verified against the system trust store, host names checked, SNI sent.
#pragma once

#include <chrono>
#include <functional>
#include <memory>
#include <string_view>

#include "platform/result.hpp"

namespace boost::asio::ssl {
class context;
}
struct ssl_st;

namespace velmora::platform::tls {

inline constexpr const char* CLIENT_CIPHER_LIST =
    "DEFAULT:!aNULL:!eNULL:!MD5:!3DES:!DES:!RC4:!IDEA:!SEED:!aDSS:!SRP:!PSK";

// Client context: TLS 1.2 or newer, CLIENT_CIPHER_LIST, peer verification on, trust from
// OpenSSL's default verify paths (which read SSL_CERT_FILE and SSL_CERT_DIR). One context is
// shared by the process and made anew when either variable has changed since it was made.
// It keeps the sessions of its verified connections for resumption (see below).
// Fails only when the context cannot be set up.
Result<std::shared_ptr<boost::asio::ssl::context>> client_context();

// Prepares one connection (the native handle of a stream made from client_context()) for
// `host` before its handshake: a DNS name is sent as SNI and must match the certificate's
// names; an IP address literal (IPv6 with or without brackets) must match an IP entry and
// sends no SNI. A session that an earlier connection of the same context to the same host and
// port left behind is offered for resumption, once, and only within SESSION_LIFETIME of the
// full handshake that verified the server's chain (resuming does not extend it). The context
// keeps the sessions of the 32 host and port pairs used last.
Status prepare_client_connection(ssl_st* ssl, std::string_view host, std::string_view port);

inline constexpr std::chrono::hours SESSION_LIFETIME{24};

// Test-only hook: the clock that session ages are measured with (an empty function restores
// the steady clock).
void set_clock_for_tests(std::function<std::chrono::steady_clock::time_point()> clock);

}  // namespace velmora::platform::tls
