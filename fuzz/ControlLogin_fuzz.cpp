// What the control endpoint serves a client before it is identified: each
// input is a sequence of lines, one request each, to one unidentified client
// of the console user. A line is
//   <selector byte> <certificate byte> <JSON body text>
// The selector picks a word of the table, or ('*') takes the word from the
// body text up to its first space. For "set_certificate" the certificate
// byte picks the "certificate" member: the body's own, or one made at start
// with the test authority (the root CA of this run) for the cached request's
// key: valid, for another key, with a key appended, expired, from another
// authority, without the authority's certificate, or valid with one byte
// changed.
//
// Every request gets exactly one reply under its own "cmd" and "tag" with a
// known reply word, and the reply frames and reads back; an identity taken
// is one that OpenSSL itself finds whole (each certificate parses and is
// within its dates, the key matches the first, the first is signed by the
// root CA) under the e-mail address sent; a refused certificate leaves the
// stored identity and the request's key as they were; a refused settings
// change leaves the settings as they were, and no password leaves.
#include <json/value.h>
#include <openssl/bio.h>
#include <openssl/err.h>
#include <openssl/pem.h>
#include <openssl/x509.h>

#include <algorithm>
#include <cstdint>
#include <cstdlib>
#include <memory>
#include <set>
#include <string>
#include <vector>

#include "common/core/Logging.h"
#include "common/settings/Global.h"
#include "common/settings/UserDb.h"
#include "common/ssl/SSL.h"
#include "daemon/endpoints/LoginClient.h"
#include "daemon/process/DaemonSettings.h"
#include "fuzz/ChannelCommands.h"
#include "fuzz/OwnFolder.h"
#include "tests/support/TestPKI.h"

namespace {

using namespace nexalis;

constexpr const char* kConsole = "alice";
constexpr const char* kSetCertificate = "set_certificate";
const std::vector<std::string> kWords = {kSetCertificate, "set_proxy_settings", "get_proxy_settings",
                                         "get_all_settings", "set_all_settings"};
const std::set<std::string> kSettingChanges = {"set_proxy_settings", "set_all_settings"};
const std::set<std::string> kReplyWords = {"OK", "bad_parameter", "error"};

// The certificates made at start.
struct Pki {
  std::string csr;
  std::string key;                 // the cached request's key, PEM
  std::string caPem;               // this run's root CA
  Testing::CertPtr ca;
  std::vector<std::string> texts;  // by certificate byte, 1 on; 1 is the valid one
};

const Pki& MakePki() {
  static Pki* pki = [] {
    auto* made = new Pki();
    Testing::KeyPtr caKey = Testing::MakeKey();
    Testing::CertSpec caSpec;
    caSpec.commonName = "fuzz root";
    caSpec.ca = true;
    made->ca = Testing::MakeCert(caSpec, caKey.get(), nullptr, nullptr);
    made->caPem = Testing::Pem(made->ca.get());
    Testing::KeyPtr key = Testing::MakeKey();
    made->key = Testing::Pem(key.get());
    made->csr = "request";
    Testing::CertSpec leaf;
    leaf.commonName = "100001";
    leaf.serial = 2;
    const std::string valid = Testing::Pem(Testing::MakeCert(leaf, key.get(), made->ca.get(), caKey.get()).get());
    Testing::KeyPtr other = Testing::MakeKey();
    const std::string otherLeaf =
        Testing::Pem(Testing::MakeCert(leaf, other.get(), made->ca.get(), caKey.get()).get());
    Testing::CertSpec expiredSpec = leaf;
    expiredSpec.notBeforeOffset = -7200;
    expiredSpec.notAfterOffset = -3600;
    const std::string expired =
        Testing::Pem(Testing::MakeCert(expiredSpec, key.get(), made->ca.get(), caKey.get()).get());
    Testing::KeyPtr strangerKey = Testing::MakeKey();
    Testing::CertPtr stranger = Testing::MakeCert(caSpec, strangerKey.get(), nullptr, nullptr);
    const std::string foreign =
        Testing::Pem(Testing::MakeCert(leaf, key.get(), stranger.get(), strangerKey.get()).get());
    made->texts = {"",
                   valid + made->caPem,
                   otherLeaf + made->caPem,
                   valid + made->caPem + made->key,
                   expired + made->caPem,
                   foreign + Testing::Pem(stranger.get()),
                   valid,
                   valid + made->caPem};
    return made;
  }();
  return *pki;
}

// The client end: records every message sent to it.
class RecordingClient : public JSON::Connection {
 public:
  std::vector<Json::Value> sent;

  bool Launch(OnRequest, OnFailure, Core::WorkLoop::Ptr) override { return false; }
  void Terminate() override {}
  bool Send(const Json::Value& message) override {
    sent.push_back(message);
    return true;
  }
  void Ping(int64_t, bool) override {}
  void Request(const Json::Value&, OnResponse, OnError) override {}
  void Request(const Json::Value&, OnAck, OnResponse, OnError) override {}
  void Response(const std::string&, const std::string&, const std::string&, const JSON::Object&) override {}
};

// Every certificate of the identity parses and is within its dates, its key
// matches the first, and the first is signed by the root CA.
bool IsWholeIdentity(const std::string& identity, const Pki& pki) {
  std::unique_ptr<BIO, decltype(&BIO_free)> in(BIO_new_mem_buf(identity.data(), static_cast<int>(identity.size())),
                                               BIO_free);
  std::vector<Testing::CertPtr> chain;
  while (X509* cert = PEM_read_bio_X509(in.get(), nullptr, nullptr, nullptr)) chain.emplace_back(cert, X509_free);
  std::unique_ptr<BIO, decltype(&BIO_free)> keyIn(
      BIO_new_mem_buf(identity.data(), static_cast<int>(identity.size())), BIO_free);
  Testing::KeyPtr key(PEM_read_bio_PrivateKey(keyIn.get(), nullptr, nullptr, nullptr), EVP_PKEY_free);
  if (chain.empty() || !key || X509_check_private_key(chain.front().get(), key.get()) != 1) return false;
  for (const Testing::CertPtr& cert : chain) {
    if (X509_cmp_current_time(X509_get0_notBefore(cert.get())) > 0) return false;
    if (X509_cmp_current_time(X509_get0_notAfter(cert.get())) <= 0) return false;
  }
  return X509_verify(chain.front().get(), X509_get0_pubkey(pki.ca.get())) == 1;
}

std::string StoredIdentity() { return Settings::UserDb::GetUser(kConsole, std::string())->GetIdent(); }

void RunRequest(const Pki& pki, uint8_t selector, uint8_t variant, const char* text, size_t size,
                uint64_t serial) {
  fuzzing::Command command;
  if (!fuzzing::ReadCommand(selector, kWords, text, size, serial, command)) return;  // the channel drops it
  const std::string& word = command.word;
  const std::string& tag = command.tag;
  Json::Value& body = command.body;
  const size_t source = variant % pki.texts.size();
  if (word == kSetCertificate && source != 0) {
    std::string certificate = pki.texts[source];
    if (source + 1 == pki.texts.size()) {
      // One byte changed, at a place and to a value the variant and body pick.
      const size_t at = (static_cast<size_t>(variant >> 3) * 257 + command.textBytes * 31) % certificate.size();
      certificate[at] = static_cast<char>(certificate[at] ^ (1 + (variant >> 3)));
    }
    body["certificate"] = certificate;
  }

  const Json::Value allBefore = Settings::Daemon::PrepareSettingsForGui(Settings::Daemon::kAllFlags);
  const Json::Value proxyBefore = Settings::Daemon::ProxySettingsForGui();
  const std::string identityBefore = StoredIdentity();
  std::string keyBefore;
  {
    Control::Host::RequestCache& cache = Control::Host::Requests();
    std::lock_guard<std::mutex> lock(cache.mutex);
    keyBefore = cache.key;
  }

  auto client = std::make_shared<RecordingClient>();
  Control::Host::LoginClient login(kConsole, "127.0.0.1:1", client);
  login.OnRequest(word, body);

  if (client->sent.size() != 1) std::abort();
  const Json::Value& reply = client->sent.front();
  if (reply["cmd"] != word || reply["tag"] != tag || !reply["err"].isString()) std::abort();
  const std::string err = reply["err"].asString();
  if (kReplyWords.count(err) == 0) std::abort();
  if ((std::find(kWords.begin(), kWords.end(), word) == kWords.end()) != (err == "error")) std::abort();
  fuzzing::CheckFrames(reply);

  const Settings::User::Ptr identified = login.Identified();
  if (word == kSetCertificate && err == "OK") {
    if (!identified || identified->GetEmail().empty() || identified->GetEmail() != body["email"].asString()) {
      std::abort();
    }
    if (!IsWholeIdentity(identified->GetIdent(), pki) || StoredIdentity() != identified->GetIdent()) std::abort();
  } else {
    if (identified || StoredIdentity() != identityBefore) std::abort();
    Control::Host::RequestCache& cache = Control::Host::Requests();
    std::lock_guard<std::mutex> lock(cache.mutex);
    if (cache.key != keyBefore) std::abort();
  }

  const Json::Value allAfter = Settings::Daemon::PrepareSettingsForGui(Settings::Daemon::kAllFlags);
  const Json::Value proxyAfter = Settings::Daemon::ProxySettingsForGui();
  if (kSettingChanges.count(word) == 0 || err != "OK") {
    if (allAfter != allBefore || proxyAfter != proxyBefore) std::abort();
  }
  fuzzing::CheckMasked(proxyAfter["auth"]);
  fuzzing::CheckMasked(allAfter["proxy"]["auth"]);
  if (word == "get_proxy_settings") fuzzing::CheckMasked(reply["auth"]);
  if (word == "get_all_settings") fuzzing::CheckMasked(reply["proxy"]["auth"]);
}

// No settings and no identity, with the request of this run cached: each
// input starts from it and leaves it, so that it runs alike alone.
void StartState(const Pki& pki) {
  for (const char* key : {"proxy_settings", "proxy_auth", "connect_link", Settings::UserDb::kUsersKey}) {
    Settings::Global::Set(key, "", true);
  }
  Settings::UserDb::ForgetCachedUsers();
  Control::Host::RequestCache& cache = Control::Host::Requests();
  std::lock_guard<std::mutex> lock(cache.mutex);
  cache.csr = pki.csr;
  cache.key = pki.key;
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  static const Pki& pki = []() -> const Pki& {
    Core::Logging::SetLevel(0, 0);  // log lines cost more than the requests
    fuzzing::UseOwnSystemRoot();
    const Pki& made = MakePki();
    nexalis::SSL::SetRootCA(made.caPem);
    StartState(made);
    return made;
  }();
  static uint64_t serial = 0;

  // Each input starts from the start state: the first finds it made above,
  // every later one as the input before left it.
  fuzzing::ForEachLine(data, size, [&](uint8_t selector, uint8_t variant, const char* text, size_t length) {
    RunRequest(pki, selector, variant, text, length, ++serial);
  });
  // Left as it started, so that what one input holds is freed by that input
  // (libFuzzer scans for leaks after any input that ends with more blocks
  // than it began with).
  StartState(pki);
  ERR_clear_error();
  return 0;
}
