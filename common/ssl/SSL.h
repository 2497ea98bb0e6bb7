// Certificates and TLS contexts: the TLS library's start and end, the built-in
// root CA every identity chains to, certificate contexts for the master link
// and the links between daemons, host-checking contexts for HTTPS, anonymous
// Diffie-Hellman contexts for the local control link, the check of a stored
// identity and the making of a new key and signing request.
//
// Callers: the daemon (Initialize/Cleanup, CreateContextDH for the control
// endpoint, ValidateIdentity/GenerateCSR for control clients), the session
// core (ValidateIdentity, CreateContext, expiry and subject readers,
// GenerateCSR) and the control library (CreateContextDH(-1), host-checking
// CreateContext for the account web service).
#pragma once

#include <openssl/ssl.h>
#include <openssl/x509.h>

#include <cstdint>
#include <ctime>
#include <deque>
#include <memory>
#include <string>

namespace nexalis::SSL {

// Shared handle to one immutable SSL_CTX; empty means failure. The last
// holder frees the host-name copy kept in application-data slot 0 and the
// context.
using Context = std::shared_ptr<SSL_CTX>;

// Cipher list of the anonymous Diffie-Hellman contexts (TLS 1.2 only).
inline constexpr const char* kCipherListDH = "ADH-AES256-SHA256:@SECLEVEL=0";
// TLS 1.3 suites of certificate contexts, in order of preference.
inline constexpr const char* kCipherSuites =
    "TLS_AES_128_GCM_SHA256:TLS_AES_256_GCM_SHA384:TLS_CHACHA20_POLY1305_SHA256";
// Data directory holding the CA bundle of host-checking contexts.
inline constexpr const char* kDataDirectory = "/Library/Application Support/Tarvelon";
inline constexpr const char* kCABundleName = "cacert.pem";
// Setting naming a PEM file whose first certificate replaces the built-in
// root CA; read by Initialize.
inline constexpr const char* kRootCAFileSetting = "root_ca_file";

// Sets the TLS library up and, when "root_ca_file" names a PEM file, makes
// its certificate the root CA.
void Initialize();
void Cleanup();

// The built-in root CA in OpenSSL's canonical PEM layout: the build input given
// at configure time (NX_ROOT_CA_FILE; none by default) unless replaced.
std::string GetRootCA();
// Replaces the built-in root CA text (a setting naming a PEM file, or tests).
void SetRootCA(const std::string& pem);
// Reads a PEM file and makes its first certificate, rewritten in canonical
// layout, the root CA. False (root unchanged) when the file holds none.
bool LoadRootCAFile(const std::string& path);

// Exactly one of identity and host must be non-empty. An identity makes a
// certificate context that trusts only the root CA; a host makes a
// host-checking context that also trusts "cacert.pem" and checks the server's
// name. expectedServerHost, only with an identity and verify, makes a
// certificate context check its server's name as well (X509_check_host);
// without verify it is refused ("bad arguments"), since no name would be
// checked. A name that is an IPv4 or IPv6 address literal is checked against
// the certificate's IP addresses instead (X509_check_ip_asc).
Context CreateContext(const std::string& identity, const std::string& host, bool verify,
                      const std::string& expectedServerHost = std::string());

// bits > 0: a server-capable context with Diffie-Hellman parameters of a
// standard group of at least that size (1024: RFC 5114 1024-bit group,
// 2048/3072/4096/6144/8192: RFC 7919); bits <= 0: connecting side only.
Context CreateContextDH(int bits);

int VerifyCB(int ok, X509_STORE_CTX* store);
bool AddMozillaRootCAToContext(SSL_CTX* ctx);
bool AddSystemRootCAToContext(SSL_CTX* ctx);

// Whether the identity (certificate chain and key) chains to the root CA
// and is within its dates; the dates are logged unless `logDates` is false
// (a caller that checks it for every client of a loop).
bool ValidateIdentity(const std::string& identity, bool checkKey, bool logDates = true);
int GenerateCSR(int bits, const std::string& description, const std::string& email, std::string& csr,
                std::string& key);

time_t DecodeASN1Time(const ASN1_TIME* time, struct tm* out = nullptr);
bool GetCertificateValidity(const std::string& pem, time_t& notBefore, time_t& notAfter);
time_t GetCertificateExpiration(const std::string& pem);
bool GetSubjectEntry(const std::string& pem, const std::string& field, std::string& out);

// Temporary parse of a PEM text: the first certificate and a queue of every
// further certificate in text order. Certificates taken off the queue belong
// to the taker.
struct Certificates {
  explicit Certificates(const std::string& pem);
  ~Certificates();
  Certificates(const Certificates&) = delete;
  Certificates& operator=(const Certificates&) = delete;

  bool loaded = false;
  BIO* input = nullptr;
  X509* first = nullptr;
  std::deque<X509*> queue;
};

// Temporary parse of the first private key of a PEM text (no pass phrase).
struct PrivateKey {
  explicit PrivateKey(const std::string& pem);
  ~PrivateKey();
  PrivateKey(const PrivateKey&) = delete;
  PrivateKey& operator=(const PrivateKey&) = delete;

  bool loaded = false;
  BIO* input = nullptr;
  EVP_PKEY* key = nullptr;
};

// Serial of a certificate as a positive signed 64-bit number; 0 when it is
// missing, zero, negative or does not fit (such a peer has no usable serial).
int64_t GetSerial(X509* certificate);

}  // namespace nexalis::SSL
