#include "tests/fakes/test_pki.hpp"

#include <openssl/evp.h>
#include <openssl/pem.h>
#include <openssl/x509.h>
#include <openssl/x509v3.h>
#include <stdlib.h>
#include <unistd.h>

#include <cstdio>
#include <cstdlib>
#include <memory>
#include <mutex>
#include <stdexcept>

namespace velmora::fakes {
namespace {

// Deleters that let unique_ptr free OpenSSL keys and certificates on every exit path, including
// the exceptions thrown by check.
struct KeyFree {
  void operator()(EVP_PKEY* k) const { EVP_PKEY_free(k); }
};
struct CertFree {
  void operator()(X509* c) const { X509_free(c); }
};
using Key = std::unique_ptr<EVP_PKEY, KeyFree>;
using Cert = std::unique_ptr<X509, CertFree>;

// Turns each OpenSSL failure into an exception naming the step that failed.
void check(bool ok, const char* what) {
  if (!ok) throw std::runtime_error(std::string("test PKI: ") + what);
}

Key new_key() {
  Key key(EVP_EC_gen("P-256"));
  check(key != nullptr, "key generation");
  return key;
}

// Builds one extension from an OpenSSL config string such as "critical,CA:TRUE". The issuer is set
// in the context so "keyid:always" can take its subject key identifier. X509_add_ext adds a copy,
// so the extension is freed here.
void add_ext(X509* cert, X509* issuer, int nid, const std::string& value) {
  X509V3_CTX ctx;
  X509V3_set_ctx_nodb(&ctx);
  X509V3_set_ctx(&ctx, issuer, cert, nullptr, nullptr, 0);
  X509_EXTENSION* ext = X509V3_EXT_conf_nid(nullptr, &ctx, nid, value.c_str());
  check(ext != nullptr, "extension");
  X509_add_ext(cert, ext, -1);
  X509_EXTENSION_free(ext);
}

// A certificate for `subject_cn` with `key`, signed by issuer/issuer_key (self-signed when null).
Cert make_cert(const std::string& subject_cn, EVP_PKEY* key, X509* issuer, EVP_PKEY* issuer_key, bool is_ca,
               const std::string& subject_alt_names) {
  // One counter for every certificate made in the process, so serial numbers differ. make_cert
  // runs only inside authority() or make_test_certificate, both under pki_mutex.
  static long serial = 1;
  Cert cert(X509_new());
  check(cert != nullptr, "certificate");
  // Version value 2 means an X.509 v3 certificate, which is required for extensions.
  X509_set_version(cert.get(), 2);
  ASN1_INTEGER_set(X509_get_serialNumber(cert.get()), serial++);
  // Valid from one hour in the past, so a peer whose clock runs slightly behind still accepts it,
  // until 30 days ahead.
  X509_gmtime_adj(X509_getm_notBefore(cert.get()), -3600);
  X509_gmtime_adj(X509_getm_notAfter(cert.get()), 30L * 24 * 3600);
  X509_set_pubkey(cert.get(), key);
  X509_NAME* name = X509_get_subject_name(cert.get());
  X509_NAME_add_entry_by_txt(name, "O", MBSTRING_ASC, reinterpret_cast<const unsigned char*>("Velmora test"), -1, -1,
                             0);
  X509_NAME_add_entry_by_txt(name, "CN", MBSTRING_ASC, reinterpret_cast<const unsigned char*>(subject_cn.c_str()), -1,
                             -1, 0);
  // With no issuer the certificate signs itself, so its issuer name is its own subject.
  X509* signer = issuer ? issuer : cert.get();
  X509_set_issuer_name(cert.get(), X509_get_subject_name(signer));
  add_ext(cert.get(), signer, NID_subject_key_identifier, "hash");
  // Only issued certificates carry an authority key identifier pointing at the signer's key.
  if (issuer) add_ext(cert.get(), signer, NID_authority_key_identifier, "keyid:always");
  if (is_ca) {
    add_ext(cert.get(), signer, NID_basic_constraints, "critical,CA:TRUE");
    add_ext(cert.get(), signer, NID_key_usage, "critical,keyCertSign,cRLSign");
  } else {
    add_ext(cert.get(), signer, NID_basic_constraints, "critical,CA:FALSE");
    add_ext(cert.get(), signer, NID_key_usage, "critical,digitalSignature,keyEncipherment");
    add_ext(cert.get(), signer, NID_ext_key_usage, "serverAuth");
    // An empty alt-name string adds no subjectAltName extension.
    if (!subject_alt_names.empty()) add_ext(cert.get(), signer, NID_subject_alt_name, subject_alt_names);
  }
  // Signed with the issuer's key, or with the certificate's own key when it is self-signed.
  check(X509_sign(cert.get(), issuer_key ? issuer_key : key, EVP_sha256()) > 0, "signing");
  return cert;
}

void write_cert(const std::filesystem::path& path, X509* cert) {
  FILE* f = std::fopen(path.c_str(), "w");
  check(f != nullptr, "open certificate file");
  bool ok = PEM_write_X509(f, cert) == 1;
  // The file is closed before the write result is checked, so a failed write does not leak the
  // handle.
  std::fclose(f);
  check(ok, "write certificate");
}

void write_key(const std::filesystem::path& path, EVP_PKEY* key) {
  FILE* f = std::fopen(path.c_str(), "w");
  check(f != nullptr, "open key file");
  // The key is written unencrypted, with no cipher and no passphrase.
  bool ok = PEM_write_PrivateKey(f, key, nullptr, nullptr, 0, nullptr, nullptr) == 1;
  std::fclose(f);
  check(ok, "write key");
}

std::string alt_names(const std::vector<std::string>& dns, const std::vector<std::string>& ips) {
  std::string out;
  // Appended piece by piece: g++ 12 at -O3 reports a false -Wrestrict for a literal joined
  // to a temporary string.
  for (const auto& d : dns) out.append(out.empty() ? "" : ",").append("DNS:").append(d);
  for (const auto& i : ips) out.append(out.empty() ? "" : ",").append("IP:").append(i);
  return out;
}

// Keeps the CA key and certificate in memory so later certificates can be signed by them.
struct Authority {
  TestPki pki;
  Key ca_key;
  Cert ca_cert;
};

std::mutex pki_mutex;

Authority& authority() {
  // Heap-allocated and never deleted, so it is not destroyed before the exit hook uses it.
  static Authority* a = [] {
    auto* made = new Authority;
    std::string tmpl = (std::filesystem::temp_directory_path() / "velmora-pki-XXXXXX").string();
    // mkdtemp replaces the trailing XXXXXX in place, so tmpl holds the created directory's name
    // afterwards.
    check(mkdtemp(tmpl.data()) != nullptr, "temporary directory");
    made->pki.dir = tmpl;
    made->pki.ca_cert = made->pki.dir / "ca.pem";
    made->pki.server_cert = made->pki.dir / "server.pem";
    made->pki.server_key = made->pki.dir / "server.key";
    made->ca_key = new_key();
    made->ca_cert = make_cert("Velmora test CA", made->ca_key.get(), nullptr, nullptr, true, "");
    write_cert(made->pki.ca_cert, made->ca_cert.get());
    Key server_key = new_key();
    Cert server = make_cert("localhost", server_key.get(), made->ca_cert.get(), made->ca_key.get(), false,
                            alt_names({"localhost"}, {"127.0.0.1"}));
    write_cert(made->pki.server_cert, server.get());
    write_key(made->pki.server_key, server_key.get());
    // Overwrites any SSL_CERT_FILE already set in the environment.
    setenv("SSL_CERT_FILE", made->pki.ca_cert.c_str(), 1);
    // Every test process makes its own; do not leave them piling up in the temporary directory.
    // Only the process that made it removes it (a forked child leaving with exit() must not).
    static const pid_t owner = getpid();
    std::atexit([] {
      if (getpid() != owner) return;
      std::error_code ignored;
      std::filesystem::remove_all(authority().pki.dir, ignored);
    });
    return made;
  }();
  return *a;
}

}  // namespace

// The lock serialises first-time generation with make_test_certificate, which writes into the same
// directory and uses the shared serial counter.
const TestPki& test_pki() {
  std::lock_guard lock(pki_mutex);
  return authority().pki;
}

TestCertificate make_test_certificate(const std::string& stem, const std::vector<std::string>& dns_names,
                                      const std::vector<std::string>& ip_addresses, bool untrusted_issuer) {
  std::lock_guard lock(pki_mutex);
  Authority& a = authority();
  // Files are named after stem; calling again with the same stem overwrites them.
  TestCertificate out{a.pki.dir / (stem + ".pem"), a.pki.dir / (stem + ".key")};
  Key key = new_key();
  Key other_ca_key;
  Cert other_ca;
  X509* issuer = a.ca_cert.get();
  EVP_PKEY* issuer_key = a.ca_key.get();
  // The untrusted CA exists only for this call and is never written out, so no trust store can
  // contain it.
  if (untrusted_issuer) {
    other_ca_key = new_key();
    other_ca = make_cert("Velmora untrusted CA", other_ca_key.get(), nullptr, nullptr, true, "");
    issuer = other_ca.get();
    issuer_key = other_ca_key.get();
  }
  // stem also becomes the certificate's common name.
  Cert cert = make_cert(stem, key.get(), issuer, issuer_key, false, alt_names(dns_names, ip_addresses));
  write_cert(out.cert, cert.get());
  write_key(out.key, key.get());
  return out;
}

}  // namespace velmora::fakes
