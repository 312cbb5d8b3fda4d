#include "platform/tls.hpp"

#include <openssl/err.h>
#include <openssl/ssl.h>
#include <openssl/x509v3.h>

#include <boost/asio/ip/address.hpp>
#include <boost/asio/ssl/context.hpp>
#include <cstdlib>
#include <mutex>
#include <string>

namespace velmora::platform::tls {
namespace {

namespace ssl = boost::asio::ssl;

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

Status prepare_client_connection(ssl_st* ssl, std::string_view host) {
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
  return ok_status();
}

}  // namespace velmora::platform::tls
