// A throw-away certificate authority and server certificates for tests of TLS peers.
#pragma once

#include <filesystem>
#include <string>
#include <vector>

namespace velmora::fakes {

struct TestPki {
  std::filesystem::path dir, ca_cert, server_cert, server_key;
};

// Generated once per process at first call (a CA and a server certificate for 127.0.0.1 and
// localhost, made with OpenSSL's API, in a temporary directory); also sets SSL_CERT_FILE to
// the CA file.
const TestPki& test_pki();

struct TestCertificate {
  std::filesystem::path cert, key;
};

// A further server certificate in test_pki().dir, named `stem`.pem / `stem`.key, for the given
// DNS names and IP addresses. Signed by the test CA, or with `untrusted_issuer` by a new CA
// that nothing trusts.
TestCertificate make_test_certificate(const std::string& stem, const std::vector<std::string>& dns_names,
                                      const std::vector<std::string>& ip_addresses, bool untrusted_issuer = false);

}  // namespace velmora::fakes
