/*
 * Builds and signs X.509 certificates with OpenSSL, and reads fields back from PEM certificates
 * and requests. An authority keeps one key and certificate, either generated and self-signed or
 * parsed from PEM, and the issuing methods use both to sign leaves. Each certificate is made in
 * the same order: subject, serial, validity and public key first, then the extensions, and the
 * signature last because it covers all of them. Server and node identities get a fresh key here,
 * while a signed request keeps the requester's key and so comes back without a private one.
 * Results leave as PEM text, so callers handle no OpenSSL objects.
 */
#include "testbed/master/Authority.h"

#include <openssl/bio.h>
#include <openssl/bn.h>
#include <openssl/err.h>
#include <openssl/evp.h>
#include <openssl/pem.h>
#include <openssl/rand.h>
#include <openssl/x509.h>
#include <openssl/x509v3.h>

#include <cinttypes>
#include <cstdio>
#include <cstring>
#include <vector>

namespace nexalis::testbed {

namespace {

// 86400 s a day times 3650 days is 315,360,000 s, about ten years. It is counted from the moment
// of issue, not from the backdated start.
constexpr long kAuthorityValidity = 86400L * 3650;  // s
// Starting an hour in the past lets a peer whose clock runs somewhat behind accept a certificate
// that was just made.
constexpr long kAuthorityBackdate = -3600;          // s
constexpr int kRsaBits = 2048;
constexpr const char* kServerCommonName = "testbed-master";
constexpr const char* kRequestEmail = "_";

using KeyPtr = std::unique_ptr<EVP_PKEY, decltype(&EVP_PKEY_free)>;
using CertPtr = std::unique_ptr<X509, decltype(&X509_free)>;

// The data pointer refers to the BIO's own buffer, so the text is copied here and the caller may
// free the BIO afterwards.
std::string BioText(BIO* bio) {
  char* data = nullptr;
  const long length = BIO_get_mem_data(bio, &data);
  return length > 0 ? std::string(data, static_cast<size_t>(length)) : std::string();
}

std::string CertPem(X509* cert) {
  BIO* out = BIO_new(BIO_s_mem());
  PEM_write_bio_X509(out, cert);
  std::string text = BioText(out);
  BIO_free(out);
  return text;
}

std::string KeyPem(EVP_PKEY* key) {
  BIO* out = BIO_new(BIO_s_mem());
  // No cipher and no passphrase are given, so the key is written unencrypted and can be loaded
  // without a prompt.
  PEM_write_bio_PrivateKey(out, key, nullptr, nullptr, 0, nullptr, nullptr);
  std::string text = BioText(out);
  BIO_free(out);
  return text;
}

KeyPtr NewKey(Authority::KeyKind kind) {
  // Every kind other than kRsa2048 gets a key on the P-256 curve, which OpenSSL calls prime256v1.
  EVP_PKEY* key = kind == Authority::KeyKind::kRsa2048 ? EVP_RSA_gen(kRsaBits) : EVP_EC_gen("prime256v1");
  return KeyPtr(key, EVP_PKEY_free);
}

// Positive and below 2^63, never 0.
int64_t NewSerial() {
  uint64_t value = 0;
  while (value == 0) {
    RAND_bytes(reinterpret_cast<unsigned char*>(&value), sizeof(value));
    // Clearing the top bit keeps the cast below from turning negative. A draw of
    // 0x8000000000000000 becomes 0 here and is drawn again.
    value &= 0x7fffffffffffffffull;
  }
  return static_cast<int64_t>(value);
}

std::string Hex(int64_t value) {
  char text[32];
  // Without a width, %x pads nothing: 255 gives "ff". The longest value has 16 digits, which fits
  // the buffer with its terminator.
  std::snprintf(text, sizeof(text), "%" PRIx64, static_cast<uint64_t>(value));
  return text;
}

void AddExtension(X509* cert, X509* issuer, int nid, const std::string& value) {
  X509V3_CTX ctx;
  X509V3_set_ctx_nodb(&ctx);
  // Without an issuer the certificate stands as its own, which is the self-signed case. The
  // context also gives "hash" the subject's public key, so that key must be set before extensions
  // are added.
  X509V3_set_ctx(&ctx, issuer ? issuer : cert, cert, nullptr, nullptr, 0);
  // The value uses the syntax of OpenSSL's configuration files, where a leading "critical," sets
  // the critical flag.
  X509_EXTENSION* ext = X509V3_EXT_conf_nid(nullptr, &ctx, nid, value.c_str());
  if (ext != nullptr) {
    // X509_add_ext stores a copy, so the extension made here is still ours to free.
    X509_add_ext(cert, ext, -1);
    X509_EXTENSION_free(ext);
  }
}

void AddName(X509_NAME* name, const char* field, const std::string& value) {
  // The length of -1 makes OpenSSL measure the C string; the last two arguments append the field
  // as a new component of its own, so fields keep the order of the calls.
  X509_NAME_add_entry_by_txt(name, field, MBSTRING_UTF8, reinterpret_cast<const unsigned char*>(value.c_str()), -1,
                             -1, 0);
}

std::string NameEntry(X509_NAME* name, int nid) {
  // Finds the first entry of that type. A missing name or entry gives an empty string, so callers
  // can't tell an absent field from an empty one.
  const int index = name ? X509_NAME_get_index_by_NID(name, nid, -1) : -1;
  if (index < 0) return {};
  unsigned char* text = nullptr;
  // Converts whatever string type the entry was encoded with to UTF-8 in a newly allocated buffer,
  // which is freed below; a negative length means that the conversion failed.
  const int length = ASN1_STRING_to_UTF8(&text, X509_NAME_ENTRY_get_data(X509_NAME_get_entry(name, index)));
  std::string result = length >= 0 && text ? std::string(reinterpret_cast<char*>(text), static_cast<size_t>(length))
                                           : std::string();
  OPENSSL_free(text);
  return result;
}

}  // namespace

// Keeps the OpenSSL types out of the header. Both members start null, and loading from PEM leaves
// one null when its text does not parse.
struct Authority::Data {
  KeyPtr key{nullptr, EVP_PKEY_free};
  CertPtr cert{nullptr, X509_free};

  // A certificate for `publicKey` with the given subject, signed by this
  // authority (or by `publicKey`'s own key when selfSigned).
  CertPtr Make(X509_NAME* subject, EVP_PKEY* publicKey, int64_t serial, long notBefore, long notAfter,
               bool selfSigned) const {
    // Fills in the fields and leaves the signature to the caller, who adds the extensions first;
    // an extension added after signing would not be covered.
    CertPtr made(X509_new(), X509_free);
    X509* c = made.get();
    // Versions are numbered from 0, so 2 means X.509 v3, the version that allows extensions.
    X509_set_version(c, 2);
    ASN1_INTEGER_set_int64(X509_get_serialNumber(c), serial);
    X509_gmtime_adj(X509_getm_notBefore(c), notBefore);
    X509_gmtime_adj(X509_getm_notAfter(c), notAfter);
    X509_set_pubkey(c, publicKey);
    // The name is copied into the certificate, so the caller still owns and frees its own.
    X509_set_subject_name(c, subject);
    // While the constructor makes the authority's own certificate, cert is still null, so the
    // issuer has to be taken from the subject.
    X509_set_issuer_name(c, selfSigned ? subject : X509_get_subject_name(cert.get()));
    return made;
  }
};

Authority::Authority() : data_(std::make_unique<Data>()) {
  data_->key = NewKey(KeyKind::kRsa2048);
  X509_NAME* name = X509_NAME_new();
  AddName(name, "CN", "Tarvelon Test Authority");
  AddName(name, "O", "testbed");
  data_->cert = data_->Make(name, data_->key.get(), NewSerial(), kAuthorityBackdate, kAuthorityValidity, true);
  X509_NAME_free(name);
  X509* c = data_->cert.get();
  AddExtension(c, nullptr, NID_basic_constraints, "critical,CA:TRUE");
  AddExtension(c, nullptr, NID_key_usage, "critical,keyCertSign,cRLSign");
  AddExtension(c, nullptr, NID_subject_key_identifier, "hash");
  // Signed with the key whose public half the certificate carries, which makes it self-signed.
  X509_sign(c, data_->key.get(), EVP_sha256());
  pem_ = CertPem(c);
}

// A part that does not parse leaves its member null and nothing is thrown. Issuing uses both
// members, so Valid() has to be true first.
Authority::Authority(const std::string& certificatePem, const std::string& keyPem) : data_(std::make_unique<Data>()) {
  BIO* in = BIO_new_mem_buf(certificatePem.data(), static_cast<int>(certificatePem.size()));
  data_->cert.reset(PEM_read_bio_X509(in, nullptr, nullptr, nullptr));
  BIO_free(in);
  in = BIO_new_mem_buf(keyPem.data(), static_cast<int>(keyPem.size()));
  data_->key.reset(PEM_read_bio_PrivateKey(in, nullptr, nullptr, nullptr));
  BIO_free(in);
  // OpenSSL keeps errors in a queue for each thread; one left over from a failed parse could be
  // taken for the failure of a later call.
  ERR_clear_error();
  // The text is written again from the parsed certificate, so pem_ has OpenSSL's own layout
  // whatever surrounded the input; it stays empty when nothing was parsed.
  if (data_->cert) pem_ = CertPem(data_->cert.get());
}

// Defined here because unique_ptr needs the complete Data type to destroy it, and the header only
// declares it.
Authority::~Authority() = default;

bool Authority::Valid() const {
  // Besides both being present, the key must match the certificate's public key, so a pair mixed
  // from two authorities is not valid.
  return data_->cert && data_->key && X509_check_private_key(data_->cert.get(), data_->key.get()) == 1;
}

// The qualified name reaches the free function above; a plain KeyPem would find this member
// instead.
std::string Authority::KeyPem() const { return data_->key ? testbed::KeyPem(data_->key.get()) : std::string(); }

Authority::Issued Authority::IssueServer(const std::string& dnsName) const {
  Issued issued;
  KeyPtr key = NewKey(KeyKind::kRsa2048);
  X509_NAME* name = X509_NAME_new();
  AddName(name, "CN", kServerCommonName);
  issued.serial = NewSerial();
  CertPtr cert = data_->Make(name, key.get(), issued.serial, kAuthorityBackdate, kAuthorityValidity, false);
  X509_NAME_free(name);
  X509* c = cert.get();
  AddExtension(c, data_->cert.get(), NID_basic_constraints, "CA:FALSE");
  AddExtension(c, data_->cert.get(), NID_key_usage, "critical,digitalSignature,keyEncipherment");
  AddExtension(c, data_->cert.get(), NID_ext_key_usage, "serverAuth");
  AddExtension(c, data_->cert.get(), NID_subject_alt_name, "DNS:" + dnsName + ",IP:127.0.0.1,IP:::1");
  X509_sign(c, data_->key.get(), EVP_sha256());
  issued.certificate = CertPem(c);
  // The leaf comes first and its issuer follows, the order in which TLS sends a chain.
  issued.chain = issued.certificate + pem_;
  issued.key = testbed::KeyPem(key.get());
  issued.identity = issued.chain + issued.key;
  issued.serialHex = Hex(issued.serial);
  return issued;
}

namespace {

// Signs a node certificate for publicKey with the node profile.
Authority::Issued SignNode(X509* authorityCert, EVP_PKEY* authorityKey, const std::string& pem, EVP_PKEY* publicKey,
                           const std::string& nodeId, const std::string& description, const std::string& email,
                           const Authority::NodeProfile& profile) {
  // Serves both a generated key and a requester's key, and needs just the public half. key and
  // identity therefore stay empty here, and IssueNode fills them in.
  Authority::Issued issued;
  X509_NAME* name = X509_NAME_new();
  AddName(name, "CN", nodeId);
  // An empty description or e-mail leaves its field out of the subject altogether.
  if (!description.empty()) AddName(name, "description", description);
  if (!email.empty()) AddName(name, "emailAddress", email);
  issued.serial = NewSerial();
  CertPtr made(X509_new(), X509_free);
  X509* c = made.get();
  X509_set_version(c, 2);
  ASN1_INTEGER_set_int64(X509_get_serialNumber(c), issued.serial);
  X509_gmtime_adj(X509_getm_notBefore(c), profile.notBeforeOffset);
  // Both offsets count from now, so a negative notAfterOffset yields a certificate that has
  // already expired.
  X509_gmtime_adj(X509_getm_notAfter(c), profile.notAfterOffset);
  X509_set_pubkey(c, publicKey);
  X509_set_subject_name(c, name);
  X509_set_issuer_name(c, X509_get_subject_name(authorityCert));
  X509_NAME_free(name);
  AddExtension(c, authorityCert, NID_basic_constraints, "CA:FALSE");
  AddExtension(c, authorityCert, NID_key_usage, "critical,digitalSignature,keyEncipherment");
  // Both usages are listed because a node may be either end of a TLS connection.
  AddExtension(c, authorityCert, NID_ext_key_usage, "serverAuth,clientAuth");
  X509_sign(c, authorityKey, EVP_sha256());
  issued.certificate = CertPem(c);
  issued.chain = issued.certificate + pem;
  issued.serialHex = Hex(issued.serial);
  return issued;
}

}  // namespace

Authority::Issued Authority::IssueNode(const std::string& nodeId, const std::string& hardwareId,
                                       const NodeProfile& profile) const {
  KeyPtr key = NewKey(profile.key);
  Issued issued =
      SignNode(data_->cert.get(), data_->key.get(), pem_, key.get(), nodeId, hardwareId, kRequestEmail, profile);
  issued.key = testbed::KeyPem(key.get());
  issued.identity = issued.chain + issued.key;
  return issued;
}

Authority::Issued Authority::SignRequest(const std::string& requestPem, const std::string& nodeId,
                                         const NodeProfile& profile) const {
  BIO* in = BIO_new_mem_buf(requestPem.data(), static_cast<int>(requestPem.size()));
  X509_REQ* request = in ? PEM_read_bio_X509_REQ(in, nullptr, nullptr, nullptr) : nullptr;
  BIO_free(in);
  Issued issued;
  EVP_PKEY* publicKey = request ? X509_REQ_get0_pubkey(request) : nullptr;
  // The request must be signed by the key it carries, which proves that the requester holds the
  // private half. Otherwise issued stays empty.
  if (publicKey != nullptr && X509_REQ_verify(request, publicKey) == 1) {
    X509_NAME* subject = X509_REQ_get_subject_name(request);
    // The node id comes from the caller; any common name in the request is ignored, and just its
    // description and e-mail are carried over.
    issued = SignNode(data_->cert.get(), data_->key.get(), pem_, publicKey, nodeId,
                      NameEntry(subject, NID_description), NameEntry(subject, NID_pkcs9_emailAddress), profile);
  }
  // Freed after signing, because publicKey and subject are borrowed from the request.
  X509_REQ_free(request);
  ERR_clear_error();
  return issued;
}

bool Authority::ReadRequestSubject(const std::string& requestPem, std::string& description, std::string& email,
                                   int& keyBits) {
  BIO* in = BIO_new_mem_buf(requestPem.data(), static_cast<int>(requestPem.size()));
  X509_REQ* request = in ? PEM_read_bio_X509_REQ(in, nullptr, nullptr, nullptr) : nullptr;
  BIO_free(in);
  ERR_clear_error();
  // On failure the output arguments keep what the caller had in them.
  if (request == nullptr) return false;
  X509_NAME* subject = X509_REQ_get_subject_name(request);
  description = NameEntry(subject, NID_description);
  email = NameEntry(subject, NID_pkcs9_emailAddress);
  EVP_PKEY* key = X509_REQ_get0_pubkey(request);
  // The size of the key in bits, 2048 for an RSA key of that size and 256 for P-256, or 0 when the
  // key can't be read. The request's signature is not checked here.
  keyBits = key ? EVP_PKEY_get_bits(key) : 0;
  X509_REQ_free(request);
  return true;
}

bool Authority::ReadNodeCertificate(const std::string& certificatePem, std::string& nodeId,
                                    std::string& description, int64_t& serial) {
  BIO* in = BIO_new_mem_buf(certificatePem.data(), static_cast<int>(certificatePem.size()));
  X509* cert = in ? PEM_read_bio_X509(in, nullptr, nullptr, nullptr) : nullptr;
  BIO_free(in);
  ERR_clear_error();
  if (cert == nullptr) return false;
  X509_NAME* subject = X509_get_subject_name(cert);
  std::string cn = NameEntry(subject, NID_commonName);
  // "node 100001" loses its first five characters and becomes "100001"; a name without that prefix
  // is kept whole.
  if (cn.rfind("node ", 0) == 0) cn = cn.substr(5);
  nodeId = cn;
  description = NameEntry(subject, NID_description);
  serial = 0;
  // A serial that does not fit 64 signed bits is reported as 0, a value NewSerial never returns.
  if (ASN1_INTEGER_get_int64(&serial, X509_get0_serialNumber(cert)) != 1) serial = 0;
  ERR_clear_error();
  X509_free(cert);
  return true;
}

}  // namespace nexalis::testbed
