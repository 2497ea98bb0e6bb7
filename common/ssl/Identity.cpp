// Identity checks and making: ValidateIdentity, GenerateCSR and the readers of
// certificate dates and subject fields.
#include "common/core/Logging.h"
#include "common/ssl/SSL.h"

#include <openssl/bn.h>
#include <openssl/err.h>
#include <openssl/evp.h>
#include <openssl/pem.h>
#include <openssl/rsa.h>

#include <cstring>
#include <vector>

namespace nexalis::SSL {

namespace {

constexpr int kErrorTextBytes = 256;
// OpenSSL by default does not check the signature of the self-signed certificate that ends a
// chain; this flag makes it do so.
constexpr unsigned long kCheckSelfSignedSignature = X509_V_FLAG_CHECK_SS_SIGNATURE;  // 0x4000
constexpr int kRsaExponent = 65537;
constexpr int kUtcTimePivot = 50;  // two-digit years below it are 20YY

// The BIO refers to the text without copying it, so the text must outlive all reading. Reading
// also uses it up, which is why a second pass over the same PEM needs a new one.
BIO* MemoryInput(const std::string& text) {
  return BIO_new_mem_buf(text.data(), static_cast<int>(text.size()));
}

// Takes the first error off the queue, usually the root cause, as later ones tend to follow from
// it. Stale errors must therefore be cleared before a step whose failure is to be reported.
std::string OldestErrorText() {
  OPENSSL_init_ssl(OPENSSL_INIT_LOAD_SSL_STRINGS | OPENSSL_INIT_LOAD_CRYPTO_STRINGS, nullptr);
  char text[kErrorTextBytes] = {};
  ERR_error_string_n(ERR_get_error(), text, sizeof(text));
  return text;
}

// Copies the bytes out, since the memory belongs to the BIO and goes away when the caller frees
// it.
std::string BioText(BIO* out) {
  char* data = nullptr;
  const long length = BIO_get_mem_data(out, &data);
  return length > 0 ? std::string(data, static_cast<size_t>(length)) : std::string();
}

// Chain check callback: the validity-time errors are checked (with their own
// message) after the chain, so only they are passed over; every other error
// keeps the library's negative verdict.
int verify_callback(int ok, X509_STORE_CTX* store) {
  if (ok) return ok;
  const int error = X509_STORE_CTX_get_error(store);
  return (error == X509_V_ERR_CERT_HAS_EXPIRED || error == X509_V_ERR_CERT_NOT_YET_VALID) ? 1 : 0;
}

// Formats in UTC; 0 gives "Thu Jan  1 00:00:00 1970". asctime_r ends its text with a newline,
// which is dropped so that it does not split a log line.
std::string AscTime(time_t value) {
  struct tm parts {};
  gmtime_r(&value, &parts);
  char text[64] = {};
  asctime_r(&parts, text);
  std::string result(text);
  if (!result.empty() && result.back() == '\n') result.pop_back();
  return result;
}

// The caller owns the result and must free it; null means that no certificate could be read.
X509* ReadFirstCertificate(const std::string& pem) {
  BIO* in = MemoryInput(pem);
  X509* cert = in ? PEM_read_bio_X509_AUX(in, nullptr, nullptr, nullptr) : nullptr;
  BIO_free(in);
  return cert;
}

// Two digits at offset; characters past the end count as '0'.
int Digits(const unsigned char* data, int length, int offset, int count) {
  int value = 0;
  for (int i = 0; i < count; ++i) {
    const int at = offset + i;
    // Treating missing characters as zero keeps the read inside the data: a UTCTime without
    // seconds, 10 digits long, gives 0 seconds.
    const int digit = at < length ? data[at] - '0' : 0;
    value = value * 10 + digit;
  }
  return value;
}

}  // namespace

// The first certificate is kept apart from the ones after it, and loaded depends on the first
// alone. The input BIO refers to the caller's text, so nothing may be read from it once that text
// is gone.
Certificates::Certificates(const std::string& pem) {
  input = MemoryInput(pem);
  if (input == nullptr) return;
  first = PEM_read_bio_X509(input, nullptr, nullptr, nullptr);
  loaded = first != nullptr;
  if (!loaded) return;
  while (X509* next = PEM_read_bio_X509(input, nullptr, nullptr, nullptr)) queue.push_back(next);
}

Certificates::~Certificates() {
  // The queue does not contain the first certificate, so that one is freed separately.
  for (X509* cert : queue) X509_free(cert);
  X509_free(first);
  BIO_free(input);
}

PrivateKey::PrivateKey(const std::string& pem) {
  input = MemoryInput(pem);
  if (input == nullptr) return;
  key = PEM_read_bio_PrivateKey(input, nullptr, nullptr, nullptr);
  loaded = key != nullptr;
}

PrivateKey::~PrivateKey() {
  EVP_PKEY_free(key);
  BIO_free(input);
}

int64_t GetSerial(X509* certificate) {
  // Returns 0 for a null certificate and for a serial that is zero, negative or too big for 64
  // bits, so 0 means "no usable serial". The failed conversion's error is cleared so that it is
  // not reported for a later failure.
  const ASN1_INTEGER* number = certificate ? X509_get0_serialNumber(certificate) : nullptr;
  int64_t value = 0;
  if (number == nullptr || ASN1_INTEGER_get_int64(&value, number) != 1 || value <= 0) {
    ERR_clear_error();
    return 0;
  }
  return value;
}

// Expects the identity to hold its own certificate first and the root CA last, plus the private
// key when checkKey is set. The checks run from loading through key match, root match and
// signatures to dates, and the first failure ends them.
bool ValidateIdentity(const std::string& identity, bool checkKey, bool logDates) {
  NX_LOGGER(0);
  const std::string root = GetRootCA();
  if (root.empty() || identity.empty()) {
    logger.Error("Failing due to: Empty identity");
    return false;
  }

  X509* rootCert = nullptr;
  std::vector<X509*> chain;
  EVP_PKEY* rootKey = nullptr;
  EVP_PKEY* key = nullptr;
  X509_STORE* store = nullptr;
  X509_STORE_CTX* storeCtx = nullptr;
  STACK_OF(X509)* untrusted = nullptr;

  // A lambda, so that any check can simply return while the OpenSSL objects, declared outside, are
  // freed in one place below.
  auto check = [&]() -> bool {
    BIO* rootIn = MemoryInput(root);
    rootCert = rootIn ? PEM_read_bio_X509_AUX(rootIn, nullptr, nullptr, nullptr) : nullptr;
    BIO_free(rootIn);
    BIO* in = MemoryInput(identity);
    if (in != nullptr) {
      while (X509* cert = PEM_read_bio_X509(in, nullptr, nullptr, nullptr)) chain.push_back(cert);
    }
    BIO_free(in);
    if (rootCert == nullptr || in == nullptr || chain.empty()) {
      logger.Error("failed to load x509");
      return false;
    }
    // Reading stops at the end of the text with a "no start line" error.
    ERR_clear_error();

    rootKey = X509_get_pubkey(rootCert);
    if (rootKey == nullptr) {
      logger.Error("failed to get public key");
      return false;
    }
    // Checks that the root is signed with its own key. The call returns 0 for a bad signature and
    // a negative value for an error, and both are refused.
    if (X509_verify(rootCert, rootKey) <= 0) {
      logger.Error("failed to verify public key");
      return false;
    }

    if (checkKey) {
      BIO* keyIn = MemoryInput(identity);
      key = keyIn ? PEM_read_bio_PrivateKey(keyIn, nullptr, nullptr, nullptr) : nullptr;
      BIO_free(keyIn);
      if (key == nullptr) {
        logger.Error("failed to read private key");
        return false;
      }
      // Compares the key with the first certificate, so the identity's own certificate must come
      // before those of its issuers.
      if (X509_check_private_key(chain.front(), key) <= 0) {
        logger.Error("failed to verify private key");
        return false;
      }
    }

    // Writing the last certificate back as PEM removes differences in layout and surrounding text.
    // The result must equal the start of the root text, which may go on after it; the size test
    // keeps memcmp within the root text.
    BIO* out = BIO_new(BIO_s_mem());
    const bool written = out != nullptr && PEM_write_bio_X509(out, chain.back()) == 1;
    const std::string top = written ? BioText(out) : std::string();
    BIO_free(out);
    if (top.empty() || top.size() > root.size() || std::memcmp(top.data(), root.data(), top.size()) != 0) {
      logger.Error("unexpected ca");
      return false;
    }

    // Only the root CA is trusted: a chain to any other anchor is refused.
    store = X509_STORE_new();
    untrusted = sk_X509_new_null();
    storeCtx = X509_STORE_CTX_new();
    bool ready = store && untrusted && storeCtx;
    if (ready) {
      // Must be set before X509_STORE_CTX_init, because the context takes the callback over from
      // the store there.
      X509_STORE_set_verify_cb(store, verify_callback);
      ready = X509_STORE_add_cert(store, rootCert) == 1;
      // These certificates only help to build the chain; being in this stack gives them no trust.
      for (X509* cert : chain) ready = ready && sk_X509_push(untrusted, cert) > 0;
      ready = ready && X509_STORE_CTX_init(storeCtx, store, chain.front(), untrusted) == 1;
    }
    if (ready) {
      // Comes after the init call, which sets up the parameters that hold the flags.
      X509_STORE_CTX_set_flags(storeCtx, kCheckSelfSignedSignature);
      ready = X509_verify_cert(storeCtx) > 0;
    }
    if (!ready) {
      // Without a context there is no error to ask for, and its allocation must have failed.
      const int error = storeCtx ? X509_STORE_CTX_get_error(storeCtx) : X509_V_ERR_OUT_OF_MEM;
      logger.Error("failed to verify x509_store (%s)", X509_verify_cert_error_string(error));
      return false;
    }

    for (X509* cert : chain) {
      const time_t now = time(nullptr);
      const time_t notAfter = DecodeASN1Time(X509_get0_notAfter(cert));
      const time_t notBefore = DecodeASN1Time(X509_get0_notBefore(cert));
      if (logDates) {
        logger.Info("Issue  date: %s", AscTime(notBefore).c_str());
        logger.Info("Expire date: %s", AscTime(notAfter).c_str());
      }
      // The start second is valid and the end second is not: with notAfter equal to now the
      // identity is refused. All certificates in the text are checked, the root included.
      if (!(notBefore <= now && now < notAfter)) {
        logger.Error("Failing due to: Certificate is expired");
        return false;
      }
    }
    return true;
  };

  const bool ok = check();
  if (!ok) logger.Error("Failing due to error: %.255s", OldestErrorText().c_str());

  // The context goes before the store and the stack it refers to. The store holds its own
  // reference to the root, so rootCert is still freed here. These free functions accept null,
  // which covers an early failure.
  X509_STORE_CTX_free(storeCtx);
  sk_X509_free(untrusted);  // the certificates themselves are freed below
  X509_STORE_free(store);
  EVP_PKEY_free(key);
  EVP_PKEY_free(rootKey);
  for (X509* cert : chain) X509_free(cert);
  X509_free(rootCert);
  return ok;
}

// Makes a new RSA key of the given size and a request signed with it. The outputs are assigned
// together or not at all; 0 is returned in both cases, so a caller learns of failure from the
// unchanged strings.
int GenerateCSR(int bits, const std::string& description, const std::string& email, std::string& csr,
                std::string& key) {
  NX_LOGGER(0);
  EVP_PKEY* pkey = nullptr;
  X509_REQ* request = X509_REQ_new();
  X509_NAME* name = X509_NAME_new();
  EVP_PKEY_CTX* gen = EVP_PKEY_CTX_new_from_name(nullptr, "RSA", nullptr);
  BIGNUM* exponent = BN_new();
  std::string csrText, keyText;

  const auto* descr = reinterpret_cast<const unsigned char*>(description.c_str());
  const auto* mail = reinterpret_cast<const unsigned char*>(email.c_str());
  // The chain stops at the first failure, and its order matters: the generator needs its size and
  // exponent before keygen, and the request needs its subject and public key before signing. The
  // length of -1 makes OpenSSL measure the text itself, so it ends at a zero byte.
  bool ok = request && name && gen && exponent &&
            X509_NAME_add_entry_by_txt(name, "description", MBSTRING_UTF8, descr, -1, -1, 0) == 1 &&
            X509_NAME_add_entry_by_txt(name, "emailAddress", MBSTRING_UTF8, mail, -1, -1, 0) == 1 &&
            X509_REQ_set_subject_name(request, name) == 1 && BN_set_word(exponent, kRsaExponent) == 1 &&
            EVP_PKEY_keygen_init(gen) == 1 && EVP_PKEY_CTX_set_rsa_keygen_bits(gen, bits) == 1 &&
            EVP_PKEY_CTX_set1_rsa_keygen_pubexp(gen, exponent) == 1 && EVP_PKEY_keygen(gen, &pkey) == 1 &&
            X509_REQ_set_pubkey(request, pkey) == 1 && X509_REQ_sign(request, pkey, EVP_sha256()) > 0 &&
            X509_REQ_verify(request, pkey) > 0;
  if (ok) {
    BIO* out = BIO_new(BIO_s_mem());
    if (out != nullptr && PEM_write_bio_X509_REQ(out, request) == 1) csrText = BioText(out);
    BIO_free(out);
    // The key is written in unencrypted PKCS#8 form, so keyText is secret.
    PKCS8_PRIV_KEY_INFO* p8 = EVP_PKEY2PKCS8(pkey);
    out = BIO_new(BIO_s_mem());
    if (p8 != nullptr && out != nullptr && PEM_write_bio_PKCS8_PRIV_KEY_INFO(out, p8) == 1) keyText = BioText(out);
    BIO_free(out);
    PKCS8_PRIV_KEY_INFO_free(p8);
  }
  if (csrText.empty() || keyText.empty()) {
    logger.Error("error: %.255s", OldestErrorText().c_str());
  } else {
    csr = csrText;
    key = keyText;
  }
  BN_free(exponent);
  EVP_PKEY_CTX_free(gen);
  X509_NAME_free(name);
  X509_REQ_free(request);
  EVP_PKEY_free(pkey);
  return 0;
}

// Reads the digits by position and takes them as UTC; what follows the seconds is not looked at.
// The UTCTime "250301120000Z" gives year 2025, month 03 and day 01 at 12:00:00.
time_t DecodeASN1Time(const ASN1_TIME* time, struct tm* out) {
  struct tm parts {};
  if (time != nullptr) {
    const unsigned char* data = ASN1_STRING_get0_data(time);
    const int length = ASN1_STRING_length(time);
    int offset = 0;
    if (ASN1_STRING_type(time) == V_ASN1_UTCTIME) {
      const int yy = Digits(data, length, 0, 2);
      // RFC 5280: UTCTime years 00-49 are 20YY, 50-99 are 19YY.
      parts.tm_year = (yy < kUtcTimePivot ? 2000 + yy : 1900 + yy) - 1900;
      // Both forms continue alike after the year, so only the start of the month differs: 2 after
      // a two-digit year, 4 after a four-digit one.
      offset = 2;
    } else if (ASN1_STRING_type(time) == V_ASN1_GENERALIZEDTIME) {
      parts.tm_year = Digits(data, length, 0, 4) - 1900;
      offset = 4;
    }
    // tm_mon counts from 0, so "03" becomes 2.
    parts.tm_mon = Digits(data, length, offset, 2) - 1;
    parts.tm_mday = Digits(data, length, offset + 2, 2);
    parts.tm_hour = Digits(data, length, offset + 4, 2);
    parts.tm_min = Digits(data, length, offset + 6, 2);
    parts.tm_sec = Digits(data, length, offset + 8, 2);
  }
  // Copied before timegm, which may adjust its argument, so the caller gets the fields as they
  // were read.
  if (out != nullptr) *out = parts;
  return timegm(&parts);
}

// Looks at the first certificate only and leaves both times untouched on false. The dates are read
// but not compared with the clock.
bool GetCertificateValidity(const std::string& pem, time_t& notBefore, time_t& notAfter) {
  X509* cert = ReadFirstCertificate(pem);
  if (cert == nullptr) return false;
  notBefore = DecodeASN1Time(X509_get0_notBefore(cert));
  notAfter = DecodeASN1Time(X509_get0_notAfter(cert));
  X509_free(cert);
  return true;
}

// Returns 0 when no certificate can be read, which a caller comparing with the current time sees
// as long expired.
time_t GetCertificateExpiration(const std::string& pem) {
  X509* cert = ReadFirstCertificate(pem);
  if (cert == nullptr) return 0;
  const time_t notAfter = DecodeASN1Time(X509_get0_notAfter(cert));
  X509_free(cert);
  return notAfter;
}

bool GetSubjectEntry(const std::string& pem, const std::string& field, std::string& out) {
  X509* cert = ReadFirstCertificate(pem);
  if (cert == nullptr) return false;
  bool found = false;
  // Accepts a short name such as "CN", a long name such as "commonName" or a dotted object
  // identifier; an unknown one gives NID_undef and the result false.
  const int nid = OBJ_txt2nid(field.c_str());
  X509_NAME* subject = X509_get_subject_name(cert);
  // The search starts before the first entry, so a field that occurs several times gives its first
  // value.
  const int index = (nid != NID_undef && subject) ? X509_NAME_get_index_by_NID(subject, nid, -1) : -1;
  if (index >= 0) {
    unsigned char* text = nullptr;
    const int length = ASN1_STRING_to_UTF8(&text, X509_NAME_ENTRY_get_data(X509_NAME_get_entry(subject, index)));
    if (length >= 0 && text != nullptr) {
      // The value is cut at its first zero byte, and strnlen keeps the search within the converted
      // length. An empty value still counts as found.
      out.assign(reinterpret_cast<const char*>(text), strnlen(reinterpret_cast<const char*>(text), length));
      found = true;
    }
    OPENSSL_free(text);
  }
  X509_free(cert);
  // Errors from an unknown field name or a failed conversion are dropped, so that OldestErrorText
  // does not report them for a later operation.
  ERR_clear_error();
  return found;
}

}  // namespace nexalis::SSL
