// Answers of the account web service to the login's steps, as the control
// library turns them into outcomes and the login state machine acts on them.
// The input's first byte picks a login by access key ('K') or by e-mail and
// password (anything else); the rest is one answer per step, separated by
// lines "%%": each is everything the service sends (status line, headers,
// body), read by the library's web client from a transport serving those
// bytes and handed to the controller's response handler. An empty answer is a
// lost connection. A login ended by an answer is started again for the next.
//
// After each answer the machine's step is one the login allows after the one
// before (add -> add again after a lost connection, delete after
// "NODE_EXISTS", set_certificate after an accepted certificate, or the end;
// delete -> add after "OK", or the end); a login ends within its retry and
// delete rounds; while it runs its operation stays open, and when it ends the
// operation is finished with an "error" word; an error result carries no
// certificate, timestamp or level; a certificate is accepted exactly when it
// reads as a chain ending with the root and every link is signed by its
// issuer and valid now (checked with OpenSSL here); the daemon's login
// request stays as it was.
//
// The library logs at its debug level meanwhile, through a writer that keeps
// the lines of each step (a login's start and an answer): none holds the
// login's password or access key (unless the answer itself carried it where
// no secret goes), nor the text of any member of the answer that holds a
// secret (a password, key, token, certificate, request, identity or private
// key, by its name in any case), unless that text stands in the body outside
// a secret too; of a body the web client handed on that does not read as
// JSON by a strict reader of its own (cut short, say), none of the strings
// written after a secret's member name.
#include <json/reader.h>
#include <json/value.h>
#include <json/writer.h>
#include <openssl/bio.h>
#include <openssl/err.h>
#include <openssl/pem.h>
#include <openssl/x509.h>
#include <openssl/x509v3.h>

#include <algorithm>
#include <cctype>
#include <cstdarg>
#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <memory>
#include <mutex>
#include <set>
#include <string>
#include <vector>

#include "common/core/Logging.h"
#include "common/ssl/SSL.h"
#include "control/DllController.h"
#include "control/DllModel.h"
#include "control/EventsQueue.h"
#include "control/LoginFsm.h"
#include "control/web/HTTPSImpl.h"
#include "fuzz/InputTransport.h"
#include "tests/support/EventsQueueDoubles.h"

namespace {

using nexalis::control::CDllController;
using nexalis::control::CLoginFsm;
using nexalis::Net::HTTPS;
using nexalis::Net::HTTPSImpl;

constexpr const char* kEmail = "alice@example.test";
constexpr const char* kPassword = "s3cret-Pa55";
constexpr const char* kKey = "AK-7f3e9c1d-unique";
constexpr const char* kCompName = "desk";
constexpr const char* kHid = "HID-A-0001";
constexpr const char* kSeparator = "%%\n";
constexpr int64_t kDeliveryMs = 1;
constexpr int kOperationTimeoutMs = 60000;
// Web steps of one login: the first add, three re-sends after lost
// connections and three delete-and-add rounds.
constexpr int kMaxSteps = 1 + 3 + 3 * 2;
constexpr size_t kKeptCertificateBytes = 16384;  // longest certificate text GoodChainOfLast keeps

// The root the certificates of the seeds chain to (P-256, valid for a century).
constexpr const char* kRootPem =
    "-----BEGIN CERTIFICATE-----\n"
    "MIIBfTCCASKgAwIBAgIBATAKBggqhkjOPQQDAjAUMRIwEAYDVQQDDAlGdXp6IFJv\n"
    "b3QwIBcNMjYxMjE2MDgxMDIzWhgPMjEyNjExMjIwODEwMjNaMBQxEjAQBgNVBAMM\n"
    "CUZ1enogUm9vdDBZMBMGByqGSM49AgEGCCqGSM49AwEHA0IABC37V/6j+9QstcAF\n"
    "PixmDnBZa6awKdmHEjtRp7+2zPk58H1HlXAQDcZg0D9z0c3RvWqmNvVmdHR4ckoQ\n"
    "3o4pzxSjYzBhMB0GA1UdDgQWBBTOKF2G3AitaxiMJaVdr31Xc6u+KDAfBgNVHSME\n"
    "GDAWgBTOKF2G3AitaxiMJaVdr31Xc6u+KDAPBgNVHRMBAf8EBTADAQH/MA4GA1Ud\n"
    "DwEB/wQEAwIBBjAKBggqhkjOPQQDAgNJADBGAiEA8MK4mMRmNd7qagxoHrsnRG+w\n"
    "s8pM87cu09/VgRRXnTMCIQC8gwLp64LszEQ1NHvdbeMcCF6OgzshyqWh1lHJfEOg\n"
    "7w==\n"
    "-----END CERTIFICATE-----\n";

enum Step : int { kIdle = 0, kAdd = 1, kDelete = 2, kSetCertificate = 3, kAddByKey = 4, kDeleteByKey = 5 };

// The steps a login may be at after an answer to the step before.
bool Allowed(int before, int after) {
  static const std::set<int> kAfter[] = {
      {kIdle},
      {kIdle, kAdd, kDelete, kSetCertificate},
      {kIdle, kAdd},
      {kIdle},
      {kIdle, kAddByKey, kDeleteByKey, kSetCertificate},
      {kIdle, kAddByKey},
  };
  return before >= kIdle && before <= kDeleteByKey && kAfter[before].count(after) == 1;
}

std::string Word(const Json::Value& object) {
  return object.isObject() && object["error"].isString() ? object["error"].asString() : std::string();
}

// A certificate chain as the login must take it: PEM certificates, the last
// one the root, each one signed by the key of the next, every one valid now.
bool GoodChain(const std::string& pem) {
  std::vector<X509*> chain;
  BIO* in = BIO_new_mem_buf(pem.data(), static_cast<int>(pem.size()));
  while (X509* cert = in != nullptr ? PEM_read_bio_X509(in, nullptr, nullptr, nullptr) : nullptr) {
    chain.push_back(cert);
  }
  BIO_free(in);
  BIO* rootIn = BIO_new_mem_buf(kRootPem, -1);
  X509* root = PEM_read_bio_X509(rootIn, nullptr, nullptr, nullptr);
  BIO_free(rootIn);
  bool good = root != nullptr && !chain.empty() && X509_cmp(chain.back(), root) == 0;
  for (size_t i = 0; good && i < chain.size(); ++i) {
    // The issuer: some later link (or the root itself) whose key verifies it.
    bool signedBy = false;
    for (size_t j = i; !signedBy && j < chain.size(); ++j) {
      EVP_PKEY* key = X509_get_pubkey(chain[j]);
      signedBy = key != nullptr && X509_check_issued(chain[j], chain[i]) == X509_V_OK &&
                 X509_verify(chain[i], key) == 1;
      EVP_PKEY_free(key);
    }
    good = signedBy && X509_cmp_current_time(X509_get0_notBefore(chain[i])) < 0 &&
           X509_cmp_current_time(X509_get0_notAfter(chain[i])) > 0;
  }
  for (X509* cert : chain) X509_free(cert);
  X509_free(root);
  ERR_clear_error();  // reading stops at the text's end with an error
  return good;
}

// GoodChain of the certificate checked last, kept while the certificate is
// the same: an input's answers and the inputs mutated from it mostly carry
// one certificate. The text is kept in room taken once, so that keeping it
// allocates nothing per input.
bool GoodChainOfLast(const std::string& pem) {
  static std::string* last = [] {
    auto* made = new std::string();
    made->reserve(kKeptCertificateBytes);
    return made;
  }();
  static bool known = false;
  static bool good = false;
  if (known && pem == *last) return good;
  good = GoodChain(pem);
  known = pem.size() <= last->capacity();
  if (known) last->assign(pem);
  return good;
}

// Member names whose values are secrets, compared without regard to case.
const std::set<std::string> kSecretNames = {"password",  "passwd",      "proxy_passwd", "key",
                                            "token",     "access_token", "certificate", "csr",
                                            "ident",     "identity",    "pkey",         "private_key",
                                            "secret",    "symmetric_key"};
// Texts shorter than this are too common to tell a leak.
constexpr size_t kShortestSecret = 8;
constexpr size_t kKeptLogBytes = 1 << 20;  // room for the lines of one step

bool IsSecretName(std::string name) {
  std::transform(name.begin(), name.end(), name.begin(), [](unsigned char c) { return std::tolower(c); });
  return kSecretNames.count(name) != 0;
}

// Every string under a secret member goes to `secrets`, every other string,
// member name and number to `open`.
void Collect(const Json::Value& value, bool secret, std::vector<std::string>& secrets,
             std::vector<std::string>& open) {
  if (value.isObject()) {
    for (auto it = value.begin(); it != value.end(); ++it) {
      const char* end = nullptr;
      const char* start = it.memberName(&end);
      const std::string name(start, end);
      open.push_back(name);
      Collect(*it, secret || IsSecretName(name), secrets, open);
    }
  } else if (value.isArray()) {
    for (const Json::Value& element : value) Collect(element, secret, secrets, open);
  } else if (value.isString()) {
    (secret ? secrets : open).push_back(value.asString());
  } else if (!value.isNull()) {
    open.push_back(value.asString());
  }
}

// The secrets of a body that does not read as JSON (cut short, say), found
// in its text: the string after each member name that is a secret's
// (`"Token" : "...`), up to its closing quote or the body's end, as it stands
// in the body.
void CollectFromText(const std::string& body, std::vector<std::string>& secrets) {
  auto skipSpaces = [&body](size_t at) {
    while (at < body.size() && std::isspace(static_cast<unsigned char>(body[at]))) ++at;
    return at;
  };
  // The end of the string starting at `at` (its closing quote or the body's end).
  auto stringEnd = [&body](size_t at) {
    while (at < body.size() && body[at] != '"') at += body[at] == '\\' ? 2 : 1;
    return std::min(at, body.size());
  };
  for (size_t at = body.find('"'); at != std::string::npos; at = body.find('"', at)) {
    const size_t nameEnd = stringEnd(at + 1);
    const std::string name = body.substr(at + 1, nameEnd - at - 1);
    at = nameEnd + 1;
    if (!IsSecretName(name)) continue;
    size_t value = skipSpaces(at);
    if (value >= body.size() || body[value] != ':') continue;
    value = skipSpaces(value + 1);
    if (value >= body.size() || body[value] != '"') continue;
    const size_t valueEnd = stringEnd(value + 1);
    secrets.push_back(body.substr(value + 1, valueEnd - value - 1));
    at = valueEnd + 1;
  }
}

size_t Occurrences(const std::string& text, const std::string& part) {
  size_t count = 0;
  for (size_t at = text.find(part); at != std::string::npos; at = text.find(part, at + 1)) ++count;
  return count;
}

// A text as the library's compact JSON writes it, without its quotes.
std::string Escaped(const std::string& text) {
  Json::FastWriter writer;
  writer.omitEndingLineFeed();
  const std::string quoted = writer.write(Json::Value(text));
  return quoted.size() >= 2 ? quoted.substr(1, quoted.size() - 2) : quoted;
}

// Keeps the lines the library logs, in room taken once: a line logged after
// an input's last look (by a request's own thread) then allocates nothing
// that outlives the input.
class LineKeeper : public nexalis::Core::Logging::Writer {
 public:
  LineKeeper() { lines_.reserve(kKeptLogBytes); }
  void VLog(int, const char*, const char* format, va_list args) override {
    char line[65536];
    va_list copy;
    va_copy(copy, args);
    std::vsnprintf(line, sizeof(line), format, copy);
    va_end(copy);
    std::lock_guard<std::mutex> lock(mutex_);
    lines_.append(line).push_back('\n');
  }
  std::string Take() {
    std::lock_guard<std::mutex> lock(mutex_);
    std::string taken(lines_);
    lines_.clear();
    return taken;
  }

 private:
  std::mutex mutex_;
  std::string lines_;
};

// No secret of the login or of the answer stands in the lines logged.
// `answer`: everything the service sent; `body`: the body the web client
// handed on.
void CheckLogged(const std::string& logged, const std::string& answer, const std::string& body) {
  for (const char* own : {kPassword, kKey}) {
    if (logged.find(own) != std::string::npos && answer.find(own) == std::string::npos) {
      std::fprintf(stderr, "the login's secret '%s' was logged\n", own);
      std::abort();
    }
  }
  Json::CharReaderBuilder builder;
  Json::CharReaderBuilder::strictMode(&builder.settings_);
  builder["stackLimit"] = 64;
  std::unique_ptr<Json::CharReader> reader(builder.newCharReader());
  Json::Value parsed;
  std::string errors;
  bool json = false;
  try {
    json = reader->parse(body.data(), body.data() + body.size(), &parsed, &errors);
  } catch (const Json::Exception&) {
    json = false;  // deeper than the reader goes
  }
  std::vector<std::string> secrets;
  std::vector<std::string> open;
  if (json) {
    Collect(parsed, false, secrets, open);
  } else {
    CollectFromText(body, secrets);
  }
  for (const std::string& secret : secrets) {
    if (secret.size() < kShortestSecret) continue;
    const bool shown = json ? std::any_of(open.begin(), open.end(),
                                          [&](const std::string& text) {
                                            return text.find(secret) != std::string::npos ||
                                                   text.find(Escaped(secret)) != std::string::npos;
                                          })
                            : Occurrences(body, secret) > 1;
    if (shown) continue;
    if (logged.find(secret) != std::string::npos || logged.find(Escaped(secret)) != std::string::npos) {
      std::fprintf(stderr, "an answer's secret was logged: %s\n", secret.c_str());
      std::abort();
    }
  }
}

// Takes every connect and never connects: the request's answer comes from
// the input instead.
class NoConnector : public nexalis::Net::TCPConnector {
 public:
  bool Connect(const std::string&, const std::string&, OnConnect) override { return true; }
  bool Connect(const Endpoints&, OnConnect) override { return true; }
  bool Prefer(const std::string&, const std::string&) override { return false; }
  void Terminate() override {}
};

struct World {
  LineKeeper* lines = new LineKeeper();  // writers live to the end
  std::shared_ptr<nexalis::Testing::ManualTimer> timer = std::make_shared<nexalis::Testing::ManualTimer>();
  CDllController::Ptr controller;
  std::shared_ptr<CLoginFsm> fsm;
};

World& TheWorld() {
  static World* world = [] {
    nexalis::SSL::SetRootCA(kRootPem);
    auto* made = new World();
    nexalis::Core::Logging::SetLevel(nexalis::Core::Logging::kDebug, 0);
    nexalis::Core::Logging::AddWriter(made->lines, 0);
    CDllController::Options options;
    options.scheduler = made->timer;
    made->controller = CDllController::Create(options);
    CDllController::AccountOptions account;
    account.delivery_ms = kDeliveryMs;
    account.https.makeConnector = [] { return std::make_shared<NoConnector>(); };
    made->controller->SetAccountOptions(account);
    made->controller->EnableEventsQueue(true);
    made->fsm = made->controller->GetLoginFsm();
    // A model, so that the events of each input are fetched (and freed)
    // by that input.
    made->controller->SetModel(nexalis::control::CDllModel::Create());
    if (!made->fsm->OnLoginRequest(kCompName, "OSX", kHid, "-----BEGIN CERTIFICATE REQUEST-----\n")) std::abort();
    return made;
  }();
  return *world;
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  if (size < 1) return 0;
  World& world = TheWorld();
  CDllController& controller = *world.controller;
  CLoginFsm& fsm = *world.fsm;
  const bool byKey = data[0] == 'K';
  const std::string input(reinterpret_cast<const char*>(data) + 1, size - 1);

  std::vector<std::string> answers;
  for (size_t at = 0;;) {
    const size_t end = input.find(kSeparator, at);
    answers.push_back(input.substr(at, end == std::string::npos ? std::string::npos : end - at));
    if (end == std::string::npos) break;
    at = end + 3;
  }

  uint32_t meta = 0;
  int steps = 0;
  int resends = 0;
  int rounds = 0;
  for (const std::string& answer : answers) {
    if (fsm.GetSubState() == kIdle) {
      meta = controller.CreateAsyncCommand(byKey ? "LoginComputerByToken" : "LoginComputer", kOperationTimeoutMs,
                                           Json::Value(Json::objectValue));
      const bool started = byKey ? fsm.StartLoginByTokenProcess(kKey, "", "", -1, meta)
                                 : fsm.StartLoginProcess(kEmail, kPassword, "", "", -1, meta);
      if (!started || controller.ConfirmAsyncCommandStarted(meta, started) != meta) std::abort();
      steps = resends = rounds = 0;
    }
    const int before = fsm.GetSubState();
    const uint32_t id = fsm.GetInternalCmdId();
    if (id == 0 || fsm.GetMetaCmdId() != meta) std::abort();

    // The answer through the web client to the controller's handlers, and
    // the outcome from there to the login.
    Json::Value outcome;
    CLoginFsm* machine = &fsm;
    const nexalis::control::FSetCmdResult deliver = [&outcome, machine](uint32_t done, const Json::Value& value) {
      outcome = value;
      machine->SetCmdResult(done, value);
    };
    HTTPS::Options options;
    options.headerTimeoutMs = 0;
    options.bodyTimeoutMs = 0;
    options.makeConnector = [] { return nullptr; };
    std::string delivered;
    auto request = std::make_shared<HTTPSImpl>(HTTPSImpl::POST, "127.0.0.1", "1", "/nodes/add",
                                               HTTPS::Parameters{}, options);
    CDllController* owner = &controller;
    request->Launch(
        [owner, id, &deliver, &delivered](uint32_t status, const std::string& body) {
          delivered = body;
          owner->OnHTTPSResponse("/nodes/add", id, deliver, status, body);
        },
        [owner, id, &deliver](const std::string& reason) { owner->OnHTTPSError("/nodes/add", id, deliver, reason); });
    request->Exchange(std::make_shared<nexalis::Fuzz::InputTransport>(answer.data(), answer.size()));
    world.timer->Advance(kDeliveryMs);
    if (!outcome.isObject()) std::abort();  // every answer is delivered
    CheckLogged(world.lines->Take(), answer, delivered);

    const int after = fsm.GetSubState();
    const std::string word = Word(outcome);
    if (!Allowed(before, after)) std::abort();
    if (++steps > kMaxSteps) std::abort();
    const bool adding = before == kAdd || before == kAddByKey;
    if (adding && after == before) {
      if (word != "http_connection_error" && word != "try_again") std::abort();
      if (++resends > 3) std::abort();
    }
    if (adding && (after == kDelete || after == kDeleteByKey)) {
      if (word != "NODE_EXISTS") std::abort();
      if (++rounds > 3) std::abort();
    }
    if (!adding && after != kIdle && word != "OK") std::abort();
    if (!fsm.IsRequestValid() || fsm.GetDefaultCompName() != kCompName) std::abort();

    if (after != kIdle) {
      if (fsm.GetMetaCmdId() != meta || fsm.GetInternalCmdId() == id) std::abort();
      continue;
    }
    // The login ended: its operation holds the result.
    if (fsm.GetMetaCmdId() != 0) std::abort();
    const Json::Value record = controller.PopCmdResult(meta);
    if (record["status"] != "finished") std::abort();
    const Json::Value& result = record["result"];
    const std::string ending = Word(result);
    // The service's own word is passed on as it stands, even an empty one;
    // the library's words are never empty.
    if (ending.empty() && result["error"] != outcome["error"]) std::abort();
    // A word of the library's own (not the answer's) comes without the
    // answer's certificate, timestamp and level.
    if (ending != word &&
        (result.isMember("certificate") || result.isMember("timestamp") || result.isMember("level"))) {
      std::abort();
    }
    // No daemon link here: an accepted certificate ends at its hand-over.
    const Json::Value& code = outcome["http_status_code"];
    const bool offered = adding && word == "OK" && code.isIntegral() && code.asLargestInt() == 200;
    const Json::Value& certificate = outcome["certificate"];
    const bool good = offered && certificate.isString() && GoodChainOfLast(certificate.asString());
    if (good && ending != "pipe_error") std::abort();
    if (!good && ending == "pipe_error" && word != "pipe_error") std::abort();
    controller.GetEvents(-1);
  }

  // A login still running ends as its step timing out.
  if (fsm.GetSubState() != kIdle) {
    fsm.SetCmdTimeout(fsm.GetInternalCmdId());
    if (fsm.GetSubState() != kIdle || controller.PopCmdResult(meta)["status"] != "timeout") std::abort();
  }
  // Every input ends as it started: the announcement of the last event
  // fired, no event queued and no OpenSSL error left, so that what one input
  // holds is freed by that input (libFuzzer scans for leaks after any input
  // that ends with more blocks than it began with).
  world.timer->Advance(nexalis::control::EventsQueue::kDebounceMs);
  controller.GetEvents(-1);
  CheckLogged(world.lines->Take(), std::string(), std::string());
  ERR_clear_error();
  return 0;
}
