// Test helper: a certificate authority and node identities made at test time
// with the OpenSSL API (nothing is stored on disk or committed).
#pragma once

#include <openssl/bn.h>
#include <openssl/evp.h>
#include <openssl/pem.h>
#include <openssl/x509.h>
#include <openssl/x509v3.h>

#include <cstdint>
#include <ctime>
#include <memory>
#include <string>

namespace nexalis::Testing {

using KeyPtr = std::shared_ptr<EVP_PKEY>;
using CertPtr = std::shared_ptr<X509>;

inline KeyPtr MakeKey() {
  return KeyPtr(EVP_EC_gen("prime256v1"), EVP_PKEY_free);
}

inline KeyPtr MakeRsaKey(unsigned bits = 2048) {
  return KeyPtr(EVP_RSA_gen(bits), EVP_PKEY_free);
}

inline std::string Pem(X509* cert) {
  BIO* out = BIO_new(BIO_s_mem());
  PEM_write_bio_X509(out, cert);
  char* data = nullptr;
  long length = BIO_get_mem_data(out, &data);
  std::string text(data, static_cast<size_t>(length));
  BIO_free(out);
  return text;
}

inline std::string Pem(EVP_PKEY* key) {
  BIO* out = BIO_new(BIO_s_mem());
  PEM_write_bio_PrivateKey(out, key, nullptr, nullptr, 0, nullptr, nullptr);
  char* data = nullptr;
  long length = BIO_get_mem_data(out, &data);
  std::string text(data, static_cast<size_t>(length));
  BIO_free(out);
  return text;
}

struct CertSpec {
  std::string commonName;
  int64_t serial = 1;
  long notBeforeOffset = -3600;     // seconds from now
  long notAfterOffset = 86400 * 30;  // seconds from now
  bool ca = false;
  std::string dnsName;  // subjectAltName DNS entry, when given
  std::string ipAddress;  // subjectAltName IP entry, when given
  std::string serialDecimal;  // overrides serial (numbers beyond 64 bits)
};

// Signs `key`'s certificate with issuerKey (self-signed when issuer is null).
inline CertPtr MakeCert(const CertSpec& spec, EVP_PKEY* key, X509* issuer, EVP_PKEY* issuerKey) {
  X509* cert = X509_new();
  X509_set_version(cert, 2);
  if (spec.serialDecimal.empty()) {
    ASN1_INTEGER_set_int64(X509_get_serialNumber(cert), spec.serial);
  } else {
    BIGNUM* number = nullptr;
    BN_dec2bn(&number, spec.serialDecimal.c_str());
    BN_to_ASN1_INTEGER(number, X509_get_serialNumber(cert));
    BN_free(number);
  }
  X509_gmtime_adj(X509_getm_notBefore(cert), spec.notBeforeOffset);
  X509_gmtime_adj(X509_getm_notAfter(cert), spec.notAfterOffset);
  X509_set_pubkey(cert, key);
  X509_NAME* name = X509_get_subject_name(cert);
  X509_NAME_add_entry_by_txt(name, "CN", MBSTRING_UTF8,
                             reinterpret_cast<const unsigned char*>(spec.commonName.c_str()), -1, -1, 0);
  X509_set_issuer_name(cert, issuer ? X509_get_subject_name(issuer) : name);
  X509V3_CTX ctx;
  X509V3_set_ctx_nodb(&ctx);
  X509V3_set_ctx(&ctx, issuer ? issuer : cert, cert, nullptr, nullptr, 0);
  auto add = [&](int nid, const char* value) {
    X509_EXTENSION* ext = X509V3_EXT_conf_nid(nullptr, &ctx, nid, value);
    X509_add_ext(cert, ext, -1);
    X509_EXTENSION_free(ext);
  };
  add(NID_basic_constraints, spec.ca ? "critical,CA:TRUE" : "CA:FALSE");
  if (spec.ca) add(NID_key_usage, "critical,keyCertSign,cRLSign");
  std::string altNames;
  if (!spec.dnsName.empty()) altNames = "DNS:" + spec.dnsName;
  if (!spec.ipAddress.empty()) altNames += (altNames.empty() ? "IP:" : ",IP:") + spec.ipAddress;
  if (!altNames.empty()) add(NID_subject_alt_name, altNames.c_str());
  X509_sign(cert, issuerKey ? issuerKey : key, EVP_sha256());
  return CertPtr(cert, X509_free);
}

// A root CA plus helpers to issue node identities (own certificate, the root
// last, then the private key).
struct TestCA {
  explicit TestCA(const std::string& name = "Test Root CA") {
    key = MakeRsaKey();
    CertSpec spec;
    spec.commonName = name;
    spec.ca = true;
    spec.notAfterOffset = 86400L * 365;
    cert = MakeCert(spec, key.get(), nullptr, nullptr);
    pem = Pem(cert.get());
  }

  std::string Identity(const CertSpec& spec, KeyPtr* keyOut = nullptr) const {
    KeyPtr nodeKey = MakeKey();
    CertPtr nodeCert = MakeCert(spec, nodeKey.get(), cert.get(), key.get());
    if (keyOut) *keyOut = nodeKey;
    return Pem(nodeCert.get()) + pem + Pem(nodeKey.get());
  }

  KeyPtr key;
  CertPtr cert;
  std::string pem;
};

}  // namespace nexalis::Testing
