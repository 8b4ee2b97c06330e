/*
 * Generates throwaway P-256 certificate authorities with OpenSSL, in memory only. Make builds a
 * self-signed CA, then signs a server and a client leaf with its key and returns all but the CA
 * key as PEM. Each of the two accessors keeps its own result for the life of the process.
 */
#include "core/kube/testing/pki.h"

#include <openssl/evp.h>
#include <openssl/pem.h>
#include <openssl/x509.h>
#include <openssl/x509v3.h>

#include <utility>
#include <vector>

namespace quorv::kube::testing {
namespace {

// Runs write against a memory BIO and returns what it wrote. The data pointer belongs to the BIO,
// so the bytes are copied out before the free.
std::string Pem(auto write) {
  BIO* bio = BIO_new(BIO_s_mem());
  write(bio);
  char* data = nullptr;
  long n = BIO_get_mem_data(bio, &data);
  std::string out(data, static_cast<size_t>(n));
  BIO_free(bio);
  return out;
}

X509* NewCert(EVP_PKEY* key, const char* cn, long serial) {
  X509* cert = X509_new();
  // Version numbers count from zero: 2 means X.509 v3, which extensions require.
  X509_set_version(cert, 2);
  ASN1_INTEGER_set(X509_get_serialNumber(cert), serial);
  // Valid from an hour ago until 24 hours from now; a process that runs longer than a day would
  // hold expired certificates.
  X509_gmtime_adj(X509_getm_notBefore(cert), -3600);
  X509_gmtime_adj(X509_getm_notAfter(cert), 24 * 3600);
  X509_set_pubkey(cert, key);
  X509_NAME* name = X509_get_subject_name(cert);
  X509_NAME_add_entry_by_txt(name, "CN", MBSTRING_ASC, reinterpret_cast<const unsigned char*>(cn), -1, -1, 0);
  return cert;
}

void AddExt(X509* cert, X509* issuer, int nid, const std::string& value) {
  X509V3_CTX ctx;
  X509V3_set_ctx_nodb(&ctx);
  X509V3_set_ctx(&ctx, issuer, cert, nullptr, nullptr, 0);
  X509_EXTENSION* ext = X509V3_EXT_conf_nid(nullptr, &ctx, nid, value.c_str());
  // X509_add_ext appends a copy, so ext is still ours to free.
  X509_add_ext(cert, ext, -1);
  X509_EXTENSION_free(ext);
}

TestPKI Make(const char* ca_name) {
  TestPKI out;
  EVP_PKEY* ca_key = EVP_EC_gen("P-256");
  X509* ca = NewCert(ca_key, ca_name, 1);
  // Issuer equals subject, which makes this the self-signed root. Signing comes last because the
  // signature covers the names and extensions set before it.
  X509_set_issuer_name(ca, X509_get_subject_name(ca));
  AddExt(ca, ca, NID_basic_constraints, "critical,CA:TRUE");
  AddExt(ca, ca, NID_key_usage, "critical,keyCertSign,cRLSign");
  X509_sign(ca, ca_key, EVP_sha256());

  auto leaf = [&](const char* cn, long serial, const std::vector<std::pair<int, std::string>>& exts,
                  std::string* cert_pem, std::string* key_pem) {
    EVP_PKEY* key = EVP_EC_gen("P-256");
    X509* cert = NewCert(key, cn, serial);
    X509_set_issuer_name(cert, X509_get_subject_name(ca));
    for (const auto& [nid, v] : exts) AddExt(cert, ca, nid, v);
    X509_sign(cert, ca_key, EVP_sha256());
    *cert_pem = Pem([&](BIO* b) { PEM_write_bio_X509(b, cert); });
    *key_pem = Pem([&](BIO* b) { PEM_write_bio_PrivateKey(b, key, nullptr, nullptr, 0, nullptr, nullptr); });
    // The certificate holds its own reference to the key, and both are already written out as PEM.
    X509_free(cert);
    EVP_PKEY_free(key);
  };
  leaf("fake-apiserver", 2,
       {{NID_subject_alt_name, "IP:127.0.0.1,DNS:localhost"},
        {NID_basic_constraints, "critical,CA:FALSE"},
        {NID_ext_key_usage, "serverAuth"}},
       &out.server_cert_pem, &out.server_key_pem);
  leaf("test-user", 3, {{NID_basic_constraints, "critical,CA:FALSE"}, {NID_ext_key_usage, "clientAuth"}},
       &out.client_cert_pem, &out.client_key_pem);
  out.ca_pem = Pem([&](BIO* b) { PEM_write_bio_X509(b, ca); });
  X509_free(ca);
  EVP_PKEY_free(ca_key);
  return out;
}

}  // namespace

const TestPKI& SharedTestPKI() {
  // Initialization of a local static is thread-safe, so concurrent first callers wait for one
  // Make.
  static const TestPKI pki = Make("test-ca");
  return pki;
}

const TestPKI& OtherTestPKI() {
  static const TestPKI pki = Make("other-ca");
  return pki;
}

}  // namespace quorv::kube::testing
