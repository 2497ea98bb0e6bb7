#include "common/settings/Global.h"
#include "common/ssl/SSL.h"

#include "common/core/Logging.h"
#include "common/ssl/RootCAData.inc"
#include "platform/paths/SystemRoot.h"

#include <openssl/core_names.h>
#include <openssl/err.h>
#include <openssl/evp.h>
#include <openssl/pem.h>
#include <openssl/x509v3.h>
#include <arpa/inet.h>
#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <csignal>

#include <atomic>
#include <cerrno>
#include <cstdint>
#include <cstring>
#include <mutex>
#include <vector>

namespace nexalis::SSL {

namespace {

constexpr int kHostSlot = 0;  // SSL_CTX application-data slot of the host name
constexpr int kVerifyPeerMode = SSL_VERIFY_PEER | SSL_VERIFY_FAIL_IF_NO_PEER_CERT;  // 3

// OpenSSL lock table: kept for the life-cycle calls only, nothing reads it.
std::vector<std::atomic_flag*>& GetLocks() {
  static std::vector<std::atomic_flag*> locks;
  return locks;
}

std::mutex& RootMutex() {
  static std::mutex mutex;
  return mutex;
}

std::string& RootText() {
  static std::string text(kBuiltInRootCA);
  return text;
}

void FreeContext(SSL_CTX* ctx) {
  if (ctx == nullptr) return;
  char* host = static_cast<char*>(SSL_CTX_get_ex_data(ctx, kHostSlot));
  if (host != nullptr) {
    SSL_CTX_set_ex_data(ctx, kHostSlot, nullptr);
    OPENSSL_free(host);
  }
  SSL_CTX_free(ctx);
}

// Whether the expected server name is an IPv4 or IPv6 address literal.
bool IsAddressLiteral(const char* host) {
  unsigned char address[sizeof(in6_addr)];
  return inet_pton(AF_INET, host, address) == 1 || inet_pton(AF_INET6, host, address) == 1;
}

bool StoreHost(SSL_CTX* ctx, const std::string& host) {
  char* copy = static_cast<char*>(OPENSSL_zalloc(host.size() + 1));
  if (copy == nullptr) return false;
  std::memcpy(copy, host.data(), host.size());
  return SSL_CTX_set_ex_data(ctx, kHostSlot, copy) == 1 || (OPENSSL_free(copy), false);
}

// Largest file of trusted certificates read (a full public CA bundle is
// about 200 KiB).
constexpr size_t kMaxTrustFileBytes = 4u << 20;  // bytes

enum class Trust { kRead, kMissing, kUntrusted, kUnreadable };

// Why a file or folder that decides whom to trust cannot be trusted: it must
// belong to root and nobody else may write it. Empty when it can.
std::string Distrust(const struct stat& info, const char* what) {
  if (info.st_uid != 0) return std::string(what) + " is not owned by root";
  if ((info.st_mode & (S_IWGRP | S_IWOTH)) != 0) return std::string("others can write ") + what;
  return {};
}

// Reads a file that decides whom to trust ("cacert.pem", the root CA file).
// The folder, then the file inside it (never through a symbolic link), are
// opened once and checked by their descriptors, and the text is read from
// the checked descriptor: nothing can be swapped in between.
Trust ReadTrustedFile(const std::string& path, std::string& text, std::string& why) {
  const size_t slash = path.find_last_of('/');
  const std::string folder = slash == std::string::npos ? "." : slash == 0 ? "/" : path.substr(0, slash);
  const std::string name = slash == std::string::npos ? path : path.substr(slash + 1);
  if (name.empty()) {
    why = "it is not a file";
    return Trust::kUnreadable;
  }
  const int dir = open(folder.c_str(), O_RDONLY | O_DIRECTORY | O_CLOEXEC);
  if (dir < 0) {
    why = std::strerror(errno);
    return errno == ENOENT || errno == ENOTDIR ? Trust::kMissing : Trust::kUnreadable;
  }
  // Non-blocking, so that a FIFO in its place cannot hold the caller.
  const int fd = openat(dir, name.c_str(), O_RDONLY | O_NOFOLLOW | O_CLOEXEC | O_NONBLOCK);
  const int openError = errno;
  struct stat folderInfo {}, info {};
  const bool folderKnown = fstat(dir, &folderInfo) == 0;
  close(dir);
  if (fd < 0) {
    if (openError == ENOENT) return Trust::kMissing;
    why = openError == ELOOP ? "it is a symbolic link" : std::strerror(openError);
    return openError == ELOOP ? Trust::kUntrusted : Trust::kUnreadable;
  }
  struct Closer {
    int fd;
    ~Closer() { close(fd); }
  } closer {fd};
  if (!folderKnown || fstat(fd, &info) != 0) {
    why = std::strerror(errno);
    return Trust::kUnreadable;
  }
  if (!S_ISREG(info.st_mode)) {
    why = "it is not a regular file";
    return Trust::kUntrusted;
  }
  why = Distrust(info, "it");
  if (why.empty()) why = Distrust(folderInfo, "its folder");
  if (!why.empty()) return Trust::kUntrusted;
  if (static_cast<uint64_t>(info.st_size) > kMaxTrustFileBytes) {
    why = "it is larger than " + std::to_string(kMaxTrustFileBytes) + " bytes";
    return Trust::kUnreadable;
  }
  text.clear();
  char buffer[16384];
  for (;;) {
    const ssize_t n = read(fd, buffer, sizeof(buffer));
    if (n < 0 && errno == EINTR) continue;
    if (n < 0) {
      why = std::strerror(errno);
      return Trust::kUnreadable;
    }
    if (n == 0) break;
    text.append(buffer, static_cast<size_t>(n));
    if (text.size() > kMaxTrustFileBytes) {
      why = "it is larger than " + std::to_string(kMaxTrustFileBytes) + " bytes";
      return Trust::kUnreadable;
    }
  }
  return Trust::kRead;
}

// Standard group of at least `bits` bits (none above 8192).
const char* DHGroupName(int bits) {
  if (bits <= 1024) return "dh_1024_160";
  if (bits <= 2048) return "ffdhe2048";
  if (bits <= 3072) return "ffdhe3072";
  if (bits <= 4096) return "ffdhe4096";
  if (bits <= 6144) return "ffdhe6144";
  if (bits <= 8192) return "ffdhe8192";
  return nullptr;
}

}  // namespace

void Initialize() {
  NX_LOGGER(0);
  auto& locks = GetLocks();
  for (auto* flag : locks) delete flag;
  locks.assign(1, new std::atomic_flag());
  locks[0]->clear();
  logger.Debug("Created %d OpenSSL locks.", static_cast<int>(locks.size()));
  OPENSSL_init_ssl(0, nullptr);
  // The TLS library writes to sockets with plain write(): a peer that has gone
  // must give EPIPE, not end the process (macOS sockets use SO_NOSIGPIPE).
  struct sigaction current {};
  if (sigaction(SIGPIPE, nullptr, &current) == 0 && current.sa_handler == SIG_DFL) signal(SIGPIPE, SIG_IGN);

  const std::string rootFile = Settings::Global::Get(kRootCAFileSetting, std::string(), true);
  if (!rootFile.empty() && LoadRootCAFile(rootFile)) {
    logger.Info("Root CA loaded from '%s'", rootFile.c_str());
  }
}

void Cleanup() {
  auto& locks = GetLocks();
  for (auto* flag : locks) delete flag;
  locks.clear();
  CONF_modules_unload(1);
}

std::string GetRootCA() {
  std::lock_guard<std::mutex> lock(RootMutex());
  return RootText();
}

void SetRootCA(const std::string& pem) {
  std::lock_guard<std::mutex> lock(RootMutex());
  RootText() = pem;
}

bool LoadRootCAFile(const std::string& path) {
  NX_LOGGER(0);
  std::string text, why;
  const Trust trust = ReadTrustedFile(path, text, why);
  if (trust == Trust::kUntrusted) {
    logger.Error("Refusing root CA file '%s': %s", path.c_str(), why.c_str());
    return false;
  }
  if (trust != Trust::kRead) {
    logger.Error("Unable to read root CA file '%s'", path.c_str());
    return false;
  }
  BIO* in = BIO_new_mem_buf(text.data(), static_cast<int>(text.size()));
  X509* cert = in ? PEM_read_bio_X509(in, nullptr, nullptr, nullptr) : nullptr;
  BIO_free(in);
  if (cert == nullptr) {
    logger.Error("No certificate in root CA file '%s'", path.c_str());
    ERR_clear_error();
    return false;
  }
  BIO* out = BIO_new(BIO_s_mem());
  bool ok = out != nullptr && PEM_write_bio_X509(out, cert) == 1;
  if (ok) {
    char* data = nullptr;
    long length = BIO_get_mem_data(out, &data);
    SetRootCA(std::string(data, static_cast<size_t>(length)));
  }
  BIO_free(out);
  X509_free(cert);
  return ok;
}

Context CreateContext(const std::string& identity, const std::string& host, bool verify,
                      const std::string& expectedServerHost) {
  NX_LOGGER(0);
  // A server name is checked only inside peer verification: a named server
  // without verification would be any server.
  if (identity.empty() == host.empty() || (!expectedServerHost.empty() && (identity.empty() || !verify))) {
    logger.Error("bad arguments");
    return {};
  }
  SSL_CTX* raw = SSL_CTX_new(TLS_method());
  if (raw == nullptr) {
    logger.Error("SSL_CTX_new failed (m/b you forgot to invoke SSL_library_init() in main)");
    return {};
  }
  Context ctx(raw, FreeContext);
  // The library's own TLS 1.3 suites, AES-128-GCM first: where the processor
  // has AES instructions it encrypts a third faster than AES-256-GCM, and
  // the links between daemons carry whole USB transfers.
  if (SSL_CTX_set_ciphersuites(raw, kCipherSuites) != 1) logger.Warning("SSL_CTX_set_ciphersuites failed");

  // A host-checking context also trusts "cacert.pem", so a build without a
  // built-in root can still reach a service whose root is there.
  const std::string root = GetRootCA();
  if (!host.empty() && root.empty()) {
    logger.Info("No built-in root CA: trusting only \"%s\"", kCABundleName);
  } else {
    Certificates ca(root);
    bool added = false;
    if (!ca.loaded) {
      logger.Error("Failed to load CA certificate");
    } else if (X509_STORE_add_cert(SSL_CTX_get_cert_store(raw), ca.first) != 1) {
      logger.Error("X509_STORE_add_cert(CA) failed");
    } else {
      added = true;
    }
    if (!added) {
      logger.Error("Unable to add CA to SSL_CTX");
      return {};
    }
  }

  if (!host.empty() && !AddMozillaRootCAToContext(raw)) {
    logger.Warning("Unable to add Mozilla's root CAs to SSL_CTX");
    AddSystemRootCAToContext(raw);
  }

  ERR_clear_error();
  if (verify) SSL_CTX_set_verify(raw, kVerifyPeerMode, VerifyCB);

  if (!identity.empty()) {
    Certificates certs(identity);
    PrivateKey key(identity);
    if (!certs.loaded || !key.loaded) {
      logger.Error("Failed to load Identity");
      return {};
    }
    if (SSL_CTX_use_certificate(raw, certs.first) != 1) {
      logger.Error("SSL_CTX_use_certificate failed: %d", static_cast<int>(ERR_peek_last_error()));
      return {};
    }
    SSL_CTX_clear_extra_chain_certs(raw);
    ERR_clear_error();
    while (!certs.queue.empty()) {
      X509* cert = certs.queue.front();
      if (SSL_CTX_add_extra_chain_cert(raw, cert) != 1) {
        logger.Error("SSL_CTX_add_extra_chain_cert failed");
        break;
      }
      certs.queue.pop_front();  // the context owns it now
    }
    const unsigned long last = ERR_peek_last_error();
    if (last != 0 && !(ERR_GET_LIB(last) == ERR_LIB_PEM && ERR_GET_REASON(last) == PEM_R_NO_START_LINE)) {
      logger.Error("Failed adding certificates to chain: %d", static_cast<int>(last));
      return {};
    }
    if (!certs.queue.empty()) {
      logger.Error("Not each certificate was added to chain");
      return {};
    }
    if (SSL_CTX_use_PrivateKey(raw, key.key) != 1) {
      logger.Error("SSL_CTX_use_PrivateKey failed: %d", static_cast<int>(ERR_peek_last_error()));
    }
  }

  const std::string& checked = host.empty() ? expectedServerHost : host;
  if (!checked.empty() && !StoreHost(raw, checked)) {
    logger.Error("failed to allocate memory to store hostname");
    return {};
  }
  ERR_clear_error();
  return ctx;
}

Context CreateContextDH(int bits) {
  NX_LOGGER(0);
  EVP_PKEY* params = nullptr;
  if (bits > 0) {
    const char* group = DHGroupName(bits);
    EVP_PKEY_CTX* gen = group ? EVP_PKEY_CTX_new_from_name(nullptr, "DH", nullptr) : nullptr;
    if (gen != nullptr && EVP_PKEY_paramgen_init(gen) == 1) {
      OSSL_PARAM set[] = {
          OSSL_PARAM_construct_utf8_string(OSSL_PKEY_PARAM_GROUP_NAME, const_cast<char*>(group), 0),
          OSSL_PARAM_construct_end()};
      if (EVP_PKEY_CTX_set_params(gen, set) != 1 || EVP_PKEY_paramgen(gen, &params) != 1) params = nullptr;
    }
    EVP_PKEY_CTX_free(gen);
    if (params == nullptr) {
      logger.Error("DH failed");
      ERR_clear_error();
      return {};
    }
    EVP_PKEY_CTX* check = EVP_PKEY_CTX_new_from_pkey(nullptr, params, nullptr);
    const bool valid = check != nullptr && EVP_PKEY_param_check(check) == 1;
    EVP_PKEY_CTX_free(check);
    if (!valid) {
      logger.Error("DH_check failed");
      EVP_PKEY_free(params);
      ERR_clear_error();
      return {};
    }
  }

  SSL_CTX* raw = SSL_CTX_new(TLS_method());
  if (raw == nullptr) {
    logger.Error("SSL_CTX_new failed (m/b you forgot to invoke SSL_library_init() in main)");
    EVP_PKEY_free(params);
    return {};
  }
  Context ctx(raw, FreeContext);
  // Anonymous suites do not exist in TLS 1.3.
  SSL_CTX_set_max_proto_version(raw, TLS1_2_VERSION);
  if (SSL_CTX_set_cipher_list(raw, kCipherListDH) != 1) {
    logger.Error("SSL_CTX_set_cipher_list failed");
    EVP_PKEY_free(params);
    return {};
  }
  if (params != nullptr && SSL_CTX_set0_tmp_dh_pkey(raw, params) != 1) {  // takes the key on success
    logger.Error("SSL_CTX_set_tmp_dh failed");
    EVP_PKEY_free(params);
    return {};
  }
  ERR_clear_error();
  return ctx;
}

int VerifyCB(int ok, X509_STORE_CTX* store) {
  NX_LOGGER(0);
  if (ok == 0) return 0;
  const int depth = X509_STORE_CTX_get_error_depth(store);
  if (depth > 0) return 1;
  auto* ssl = static_cast<::SSL*>(X509_STORE_CTX_get_ex_data(store, SSL_get_ex_data_X509_STORE_CTX_idx()));
  SSL_CTX* ctx = ssl ? SSL_get_SSL_CTX(ssl) : nullptr;
  const char* host = ctx ? static_cast<const char*>(SSL_CTX_get_ex_data(ctx, kHostSlot)) : nullptr;
  if (host == nullptr) return 1;
  logger.Info("[%d]: hostname: '%.255s'", depth, host);
  X509* cert = X509_STORE_CTX_get_current_cert(store);
  if (cert == nullptr) {
    logger.Error("can't get current cert");
    return 1;
  }
  if (IsAddressLiteral(host)) {
    // A server named by its address: the certificate must list that address
    // among its IP addresses (a host-name check would compare it with DNS
    // names and never match).
    const int result = X509_check_ip_asc(cert, host, 0);
    logger.Info("[%d]: X509_check_ip_asc result = %d", depth, result);
    if (result == 1) return 1;
    X509_STORE_CTX_set_error(store, X509_V_ERR_IP_ADDRESS_MISMATCH);
    return 0;
  }
  char* peer = nullptr;
  const int result = X509_check_host(cert, host, std::strlen(host), X509_CHECK_FLAG_NO_PARTIAL_WILDCARDS, &peer);
  logger.Info("[%d]: X509_check_host result = %d", depth, result);
  if (peer != nullptr) {
    logger.Info("[%d]: matching peername: %s", depth, peer);
    OPENSSL_free(peer);
  }
  if (result == 1) return 1;
  // Names the reason in the handshake's verify result.
  X509_STORE_CTX_set_error(store, X509_V_ERR_HOSTNAME_MISMATCH);
  return 0;
}

bool AddMozillaRootCAToContext(SSL_CTX* ctx) {
  NX_LOGGER(0);
  const std::string path = nxplatform::SystemPath(std::string(kDataDirectory) + "/" + kCABundleName);
  if (path.empty()) return false;
  std::string text, why;
  const Trust trust = ReadTrustedFile(path, text, why);
  if (trust == Trust::kMissing) return false;
  if (trust == Trust::kUntrusted) {
    logger.Warning("ignoring '%s': %s", path.c_str(), why.c_str());
    return false;
  }
  // Every certificate and revocation list of the bundle, as a CA file of
  // SSL_CTX_load_verify_locations would give them.
  size_t added = 0;
  bool ok = trust == Trust::kRead;
  if (ok) {
    BIO* in = BIO_new_mem_buf(text.data(), static_cast<int>(text.size()));
    STACK_OF(X509_INFO)* infos = in ? PEM_X509_INFO_read_bio(in, nullptr, nullptr, nullptr) : nullptr;
    BIO_free(in);
    X509_STORE* store = SSL_CTX_get_cert_store(ctx);
    for (int i = 0; infos != nullptr && i < sk_X509_INFO_num(infos); ++i) {
      X509_INFO* info = sk_X509_INFO_value(infos, i);
      if (info->x509 != nullptr) {
        ok = ok && X509_STORE_add_cert(store, info->x509) == 1;
        ++added;
      }
      if (info->crl != nullptr) {
        ok = ok && X509_STORE_add_crl(store, info->crl) == 1;
        ++added;
      }
    }
    sk_X509_INFO_pop_free(infos, X509_INFO_free);
    ERR_clear_error();
  }
  if (ok && added > 0) return true;
  logger.Warning("unable to add a root CA to ssl context");
  return false;
}

bool AddSystemRootCAToContext(SSL_CTX*) { return true; }

}  // namespace nexalis::SSL
