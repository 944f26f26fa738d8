/*
 * Creates a throwaway certificate authority and a server certificate signed by it, and writes them
 * as PEM files for a TLS server and its clients. The constructor makes the folder and then calls
 * make_files(), which must build the authority first because the server certificate takes its
 * issuer name, key identifier and signature from it. A failed check() throws, and the owning
 * pointers free the OpenSSL objects on the way out.
 */
#include "tests/fakes/http/test_ca.hpp"

#include <openssl/evp.h>
#include <openssl/pem.h>
#include <openssl/x509.h>
#include <openssl/x509v3.h>

#include <cstdio>
#include <cstdlib>
#include <filesystem>
#include <memory>
#include <stdexcept>

namespace vtr::fakes {

namespace {

struct KeyFree {
  void operator()(EVP_PKEY* k) const { EVP_PKEY_free(k); }
};
struct CertFree {
  void operator()(X509* c) const { X509_free(c); }
};
using Key = std::unique_ptr<EVP_PKEY, KeyFree>;
using Cert = std::unique_ptr<X509, CertFree>;

void check(bool ok, const char* what) {
  if (!ok) throw std::runtime_error(std::string("test CA: ") + what);
}

Key make_key() {
  Key key(EVP_EC_gen("P-256"));
  check(key != nullptr, "key generation failed");
  return key;
}

void add_ext(X509* cert, X509* issuer, int nid, const char* value) {
  X509V3_CTX ctx;
  X509V3_set_ctx_nodb(&ctx);
  // The context gives the extension code both certificates: "hash" is computed from the subject's
  // public key, and "keyid:always" copies the issuer's key identifier. Both must be in place
  // before the call.
  X509V3_set_ctx(&ctx, issuer, cert, nullptr, nullptr, 0);
  X509_EXTENSION* ext = X509V3_EXT_conf_nid(nullptr, &ctx, nid, value);
  check(ext != nullptr, "bad extension");
  check(X509_add_ext(cert, ext, -1) == 1, "could not add an extension");
  X509_EXTENSION_free(ext);
}

// Without an issuer the certificate is signed with its own key and marked as an authority; with
// one it becomes a server certificate.
Cert make_cert(EVP_PKEY* key, const char* common_name, long serial, X509* issuer, EVP_PKEY* issuer_key) {
  Cert cert(X509_new());
  check(cert != nullptr, "no certificate");
  X509* c = cert.get();
  // The field counts from zero, so 2 means version 3, the one that allows extensions.
  check(X509_set_version(c, 2) == 1, "version");
  ASN1_INTEGER_set(X509_get_serialNumber(c), serial);
  // Valid from an hour ago, which tolerates small clock differences, until seven days from now.
  X509_gmtime_adj(X509_getm_notBefore(c), -3600);
  X509_gmtime_adj(X509_getm_notAfter(c), 7 * 24 * 3600);
  check(X509_set_pubkey(c, key) == 1, "public key");
  X509_NAME* name = X509_get_subject_name(c);
  X509_NAME_add_entry_by_txt(name, "CN", MBSTRING_ASC, reinterpret_cast<const unsigned char*>(common_name), -1,
                             -1, 0);
  // A self-signed certificate is its own issuer, so its subject name must be filled in before it
  // is copied here.
  X509* signer = issuer ? issuer : c;
  check(X509_set_issuer_name(c, X509_get_subject_name(signer)) == 1, "issuer");
  add_ext(c, signer, NID_subject_key_identifier, "hash");
  if (issuer) {
    add_ext(c, signer, NID_authority_key_identifier, "keyid:always");
    add_ext(c, signer, NID_basic_constraints, "critical,CA:FALSE");
    add_ext(c, signer, NID_key_usage, "critical,digitalSignature,keyEncipherment");
    add_ext(c, signer, NID_ext_key_usage, "serverAuth");
    // Clients that connect by address need an IP entry; the common name "localhost" would not
    // match 127.0.0.1.
    add_ext(c, signer, NID_subject_alt_name, "IP:127.0.0.1,IP:::1,DNS:localhost");
  } else {
    add_ext(c, signer, NID_basic_constraints, "critical,CA:TRUE");
    add_ext(c, signer, NID_key_usage, "critical,keyCertSign,cRLSign");
  }
  // Signing comes last because the signature covers all the fields and extensions set above.
  check(X509_sign(c, issuer_key ? issuer_key : key, EVP_sha256()) > 0, "signing failed");
  return cert;
}

void write_file(const std::string& path, auto&& writer) {
  FILE* f = std::fopen(path.c_str(), "wb");
  check(f != nullptr, "could not write a PEM file");
  bool ok = writer(f);
  // Closed before the result is checked, so a throw does not leave the file open.
  std::fclose(f);
  check(ok, "PEM output failed");
}

}  // namespace

TestCa::TestCa() {
  // mkdtemp replaces the six X characters in place, so it needs a writable string, which then
  // holds the real path.
  std::string tmpl = (std::filesystem::temp_directory_path() / "vtr-test-ca-XXXXXX").string();
  check(::mkdtemp(tmpl.data()) != nullptr, "no temporary folder");
  dir_ = tmpl;
  ca_file_ = dir_ + "/ca.pem";
  cert_file_ = dir_ + "/server.pem";
  key_file_ = dir_ + "/server-key.pem";

  try {
    make_files();
  } catch (...) {
    // The destructor does not run when the constructor throws, so the folder is removed here.
    std::error_code ec;
    std::filesystem::remove_all(dir_, ec);
    throw;
  }
}

void TestCa::make_files() {
  Key ca_key = make_key();
  Cert ca = make_cert(ca_key.get(), "Veltrane Test CA", 1, nullptr, nullptr);
  Key server_key = make_key();
  Cert server = make_cert(server_key.get(), "localhost", 2, ca.get(), ca_key.get());

  write_file(ca_file_, [&](FILE* f) { return PEM_write_X509(f, ca.get()) == 1; });
  write_file(cert_file_, [&](FILE* f) { return PEM_write_X509(f, server.get()) == 1; });
  write_file(key_file_, [&](FILE* f) {
    // No cipher is given, so the key is written unencrypted and loads without a passphrase. The
    // authority's own key is never written out.
    return PEM_write_PrivateKey(f, server_key.get(), nullptr, nullptr, 0, nullptr, nullptr) == 1;
  });
}

TestCa::~TestCa() {
  // The error_code form keeps a failed removal from throwing out of the destructor.
  std::error_code ec;
  std::filesystem::remove_all(dir_, ec);
}

}  // namespace vtr::fakes
