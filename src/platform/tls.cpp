#include "platform/tls.hpp"

#include <openssl/err.h>
#include <openssl/ssl.h>
#include <openssl/x509v3.h>

#include <boost/asio/ip/address.hpp>
#include <boost/asio/ssl/context.hpp>
#include <chrono>
#include <cstdint>
#include <cstdlib>
#include <functional>
#include <map>
#include <memory>
#include <mutex>
#include <optional>
#include <string>

namespace velmora::platform::tls {
namespace {

namespace ssl = boost::asio::ssl;
using Clock = std::chrono::steady_clock;

std::mutex& clock_mutex() {
  static std::mutex m;
  return m;
}
std::function<Clock::time_point()>& clock_for_tests() {
  static std::function<Clock::time_point()> f;
  return f;
}

std::string env_or_empty(const char* name) {
  const char* v = std::getenv(name);
  return v ? std::string(v) : std::string();
}

std::string openssl_error_text() {
  unsigned long code = ERR_get_error();
  if (code == 0) return "unknown TLS error";
  char buf[256];
  ERR_error_string_n(code, buf, sizeof buf);
  ERR_clear_error();
  return buf;
}

Clock::time_point now() {
  std::lock_guard lock(clock_mutex());
  return clock_for_tests() ? clock_for_tests()() : Clock::now();
}

// Sessions of earlier connections of one context, by "host port", each offered once to the
// next connection to the same host name and port: that connection's handshake then skips the
// server's certificate chain, which the full handshake that made the session (or the one
// before the resumptions it came from) has verified for that name. A session is offered only
// within SESSION_LIFETIME of that verification, so a server's chain is checked again at least
// once a day. A new context (the trust settings changed) starts with none. Few entries, the
// least recently stored dropped first: the agent talks to a handful of servers.
class SessionCache {
 public:
  static constexpr std::size_t MAX_ENTRIES = 32;

  ~SessionCache() {
    for (auto& [key, entry] : entries_) SSL_SESSION_free(entry.session);
  }

  // Takes over `session`, verified at `verified`.
  void put(const std::string& key, SSL_SESSION* session, Clock::time_point verified) {
    std::lock_guard lock(mutex_);
    auto it = entries_.find(key);
    if (it != entries_.end()) {
      SSL_SESSION_free(it->second.session);
      it->second = Entry{session, verified, ++stamp_};
      return;
    }
    if (entries_.size() >= MAX_ENTRIES) {
      auto oldest = entries_.begin();
      for (auto e = entries_.begin(); e != entries_.end(); ++e) {
        if (e->second.stored < oldest->second.stored) oldest = e;
      }
      SSL_SESSION_free(oldest->second.session);
      entries_.erase(oldest);
    }
    entries_.emplace(key, Entry{session, verified, ++stamp_});
  }

  // The session for `key` while it may still be offered, with the time of its verification;
  // the caller owns the session, which is no longer in the cache.
  std::pair<SSL_SESSION*, Clock::time_point> take(const std::string& key) {
    std::lock_guard lock(mutex_);
    auto it = entries_.find(key);
    if (it == entries_.end()) return {nullptr, {}};
    const Entry entry = it->second;
    entries_.erase(it);
    if (now() - entry.verified >= SESSION_LIFETIME) {
      SSL_SESSION_free(entry.session);
      return {nullptr, {}};
    }
    return {entry.session, entry.verified};
  }

 private:
  struct Entry {
    SSL_SESSION* session;
    Clock::time_point verified;
    std::uint64_t stored;
  };
  std::mutex mutex_;
  std::map<std::string, Entry> entries_;
  std::uint64_t stamp_ = 0;
};

// What a connection keeps for the session it ends up with: its cache key, and when the session
// it was offered had been verified (a resumed session keeps that time).
struct ConnectionSession {
  std::string key;
  std::optional<Clock::time_point> offered_verified;
};

// Where a context keeps its cache and a connection the key of its sessions; both are freed
// with their owner.
int cache_index() {
  static const int index = SSL_CTX_get_ex_new_index(
      0, nullptr, nullptr, nullptr,
      [](void*, void* ptr, CRYPTO_EX_DATA*, int, long, void*) { delete static_cast<SessionCache*>(ptr); });
  return index;
}

int key_index() {
  static const int index = SSL_get_ex_new_index(
      0, nullptr, nullptr, nullptr,
      [](void*, void* ptr, CRYPTO_EX_DATA*, int, long, void*) { delete static_cast<ConnectionSession*>(ptr); });
  return index;
}

SessionCache* cache_of(SSL_CTX* ctx) { return static_cast<SessionCache*>(SSL_CTX_get_ex_data(ctx, cache_index())); }

// Called once the handshake is done (for TLS 1.3, when the server's ticket arrives after it),
// so only for a peer that passed verification. A copy is kept: OpenSSL marks a connection's own
// session as not resumable when the connection is freed without a close_notify sent, which is
// how the HTTP client ends a connection once it has the whole answer.
int remember_session(SSL* ssl, SSL_SESSION* session) {
  const auto* kept = static_cast<const ConnectionSession*>(SSL_get_ex_data(ssl, key_index()));
  SessionCache* cache = cache_of(SSL_get_SSL_CTX(ssl));
  if (!kept || !cache || SSL_SESSION_is_resumable(session) != 1) return 0;
  const auto verified = SSL_session_reused(ssl) == 1 && kept->offered_verified ? *kept->offered_verified : now();
  if (SSL_SESSION* copy = SSL_SESSION_dup(session)) cache->put(kept->key, copy, verified);
  return 0;
}

Result<std::shared_ptr<ssl::context>> make_client_context() {
  boost::system::error_code ec;
  auto ctx = std::make_shared<ssl::context>(ssl::context::tls_client);
  ctx->set_options(ssl::context::default_workarounds | ssl::context::no_sslv2 | ssl::context::no_sslv3 |
                       ssl::context::no_tlsv1 | ssl::context::no_tlsv1_1 | ssl::context::no_compression,
                   ec);
  if (ec) return Error{"TLS context options: " + ec.message()};
  if (SSL_CTX_set_cipher_list(ctx->native_handle(), CLIENT_CIPHER_LIST) != 1) {
    return Error{"TLS cipher list: " + openssl_error_text()};
  }
  // Reads SSL_CERT_FILE / SSL_CERT_DIR, or the system locations when they are not set.
  ctx->set_default_verify_paths(ec);
  if (ec) return Error{"TLS trust store: " + ec.message()};
  ctx->set_verify_mode(ssl::verify_peer, ec);
  if (ec) return Error{"TLS verify mode: " + ec.message()};
  SSL_CTX* native = ctx->native_handle();
  auto* cache = new SessionCache;
  if (SSL_CTX_set_ex_data(native, cache_index(), cache) != 1) {
    delete cache;
    return Error{"TLS session cache: " + openssl_error_text()};
  }
  SSL_CTX_set_session_cache_mode(native, SSL_SESS_CACHE_CLIENT | SSL_SESS_CACHE_NO_INTERNAL_STORE);
  SSL_CTX_sess_set_new_cb(native, remember_session);
  return ctx;
}

}  // namespace

Result<std::shared_ptr<ssl::context>> client_context() {
  static std::mutex mutex;
  static std::shared_ptr<ssl::context> cached;
  static std::string cached_file, cached_dir;
  std::lock_guard lock(mutex);
  std::string file = env_or_empty("SSL_CERT_FILE");
  std::string dir = env_or_empty("SSL_CERT_DIR");
  if (cached && file == cached_file && dir == cached_dir) return cached;
  auto made = make_client_context();
  if (!made) return made.error();
  cached = made.value();
  cached_file = std::move(file);
  cached_dir = std::move(dir);
  return cached;
}

Status prepare_client_connection(ssl_st* ssl, std::string_view host, std::string_view port) {
  std::string name(host);
  if (name.size() >= 2 && name.front() == '[' && name.back() == ']') name = name.substr(1, name.size() - 2);
  boost::system::error_code ec;
  boost::asio::ip::make_address(name, ec);
  const bool is_ip = !ec;
  X509_VERIFY_PARAM* param = SSL_get0_param(ssl);
  if (is_ip) {
    if (X509_VERIFY_PARAM_set1_ip_asc(param, name.c_str()) != 1) return Error{"TLS: bad IP address " + name};
  } else {
    if (name.empty()) return Error{"TLS: empty host name"};
    X509_VERIFY_PARAM_set_hostflags(param, X509_CHECK_FLAG_NO_PARTIAL_WILDCARDS);
    if (X509_VERIFY_PARAM_set1_host(param, name.c_str(), name.size()) != 1) {
      return Error{"TLS: bad host name " + name};
    }
    if (SSL_set_tlsext_host_name(ssl, name.c_str()) != 1) return Error{"TLS: cannot set SNI for " + name};
  }
  SSL_set_verify(ssl, SSL_VERIFY_PEER, nullptr);

  auto kept = std::make_unique<ConnectionSession>();
  kept->key = name + " " + std::string(port);
  if (SessionCache* cache = cache_of(SSL_get_SSL_CTX(ssl))) {
    if (auto [session, verified] = cache->take(kept->key); session != nullptr) {
      // A session the server no longer takes just means a full handshake.
      SSL_set_session(ssl, session);
      SSL_SESSION_free(session);
      kept->offered_verified = verified;
    }
  }
  if (SSL_set_ex_data(ssl, key_index(), kept.get()) != 1) return Error{"TLS: cannot keep the session key"};
  kept.release();
  return ok_status();
}

void set_clock_for_tests(std::function<std::chrono::steady_clock::time_point()> clock) {
  std::lock_guard lock(clock_mutex());
  clock_for_tests() = std::move(clock);
}

}  // namespace velmora::platform::tls
