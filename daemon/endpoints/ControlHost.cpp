// The local endpoints: accepting, checking the client's user, TLS, and the
// identification exchange of control clients without a valid identity.
//
//   client --TCP loopback--> acceptor hand-over thread:
//     uid check -> wait for the TLS context -> TLS handshake ->
//     control: identified? hand over : "request_login", serve the table
//              below until a valid "set_certificate", then hand over
//     RDP:     RDP::Connection, hand over
#include "daemon/endpoints/ControlHost.h"

#include <pwd.h>
#include <sys/socket.h>
#include <unistd.h>

#include <atomic>
#include <condition_variable>
#include <ctime>
#include <map>
#include <mutex>
#include <optional>
#include <set>
#include <utility>
#include <vector>

#include "common/core/LogBurst.h"
#include "common/core/Logging.h"
#include "common/json/Helpers.h"
#include "common/platform/Platform.h"
#include "common/rdp/Connection.h"
#include "common/settings/JsonText.h"
#include "common/settings/UserDb.h"
#include "common/ssl/SSLSocket.h"
#include "daemon/endpoints/LoginClient.h"
#include "daemon/process/DaemonSettings.h"
#include "platform/peeruser/PeerUser.h"

namespace nexalis::Control::Host {

namespace {

constexpr int kLogChannel = 0;
constexpr const char* kLogName = "client";  // labels the replies' log lines

constexpr const char* kRequestLogin = "request_login";
constexpr const char* kSetCertificate = "set_certificate";
constexpr const char* kSetProxySettings = "set_proxy_settings";
constexpr const char* kGetProxySettings = "get_proxy_settings";
constexpr const char* kGetAllSettings = "get_all_settings";
constexpr const char* kSetAllSettings = "set_all_settings";

constexpr const char* kOK = "OK";
constexpr const char* kBadParameter = "bad_parameter";
constexpr const char* kError = "error";

constexpr const char* kFallbackConsoleUser = "root";
// The certificate request's key size and e-mail address ("_": none).
constexpr int kRequestKeyBits = 2048;
constexpr const char* kRequestEmail = "_";
// Part of every PEM private key's armour line.
constexpr const char* kPrivateKeyMark = "PRIVATE KEY";
// The console session of the RDP connections: one on this platform.
constexpr int kConsoleSession = 0;

const Json::Value kNoMembers(Json::objectValue);

std::string Text(const Json::Value& message, const char* key) {
  return Settings::JsonText::StringOr(Settings::JsonText::Member(message, key));
}

// The lines an endpoint says about its admitted clients, each kind logged
// for the first client of a user, then counted and summed up per user
// (UserKey) every Options::acceptor.logSummaryMs: a local process of an
// allowed user connecting in a loop, with a full handshake or with garbage,
// cannot fill the log either.
struct ClientLines {
  using Burst = Core::Logging::LogBurst;
  ClientLines(const std::string& endpoint, int64_t summaryMs)
      : places(kLogChannel, Core::Logging::kWarning, "Control::Host::ControlClientConnected",
               "Control clients refused for their user's places", Burst::Options::Every(summaryMs)),
        console(kLogChannel, Core::Logging::kInfo, "Control::Host::SecureClient",
                "Console user looked up for " + endpoint + " clients", Burst::Options::Every(summaryMs)),
        handshakes(kLogChannel, Core::Logging::kInfo, "Control::Host::Handshake",
                   "Failed TLS handshakes of " + endpoint + " clients", Burst::Options::Every(summaryMs)),
        identified(kLogChannel, Core::Logging::kInfo, "Control::Host::ControlClientConnected",
                   "Identified control clients", Burst::Options::Every(summaryMs)),
        unidentified(kLogChannel, Core::Logging::kInfo, "Control::Host::ControlClientConnected",
                     "Unidentified control clients", Burst::Options::Every(summaryMs)),
        waiting(kLogChannel, Core::Logging::kWarning, "Control::Host::ServeUnidentified",
                "Unidentified control clients refused for their user's waiting places",
                Burst::Options::Every(summaryMs)),
        unserved(kLogChannel, Core::Logging::kInfo, "Control::Host::ServeUnidentified",
                 "Unidentified control clients closed", Burst::Options::Every(summaryMs)) {}

  Burst places;        // refused for the user's places among the control connections
  Burst console;       // the console user's name, looked up for each client
  Burst handshakes;    // failed TLS handshakes
  Burst identified;    // control clients handed over as identified
  Burst unidentified;  // control clients without an identity
  Burst waiting;       // unidentified clients refused for the user's waiting places
  Burst unserved;      // unidentified clients gone or timed out before their identity
};

// The key of one user's counts in ClientLines.
std::string UserKey(uid_t uid) { return "of uid " + std::to_string(uid); }

// Whether a line of that kind about a client of the user is to be logged:
// the first of a burst, or any once the endpoint was cleaned up.
bool FirstOf(const std::shared_ptr<ClientLines>& lines, Core::Logging::LogBurst ClientLines::*kind, uid_t uid) {
  return !lines || ((*lines).*kind).Count(UserKey(uid));
}

struct Endpoint {
  Net::TCPAcceptor::Ptr acceptor;
  Options options;
  ContextSource::Ptr contexts;
  std::shared_ptr<ClientLines> lines;
};

// The lines of clients refused as they are accepted, each user's (or, when
// the user cannot be told, each address's) logged once, then counted and
// summed up: a local process connecting in a loop cannot fill the log.
struct AcceptRefusals {
  using Burst = Core::Logging::LogBurst;
  AcceptRefusals(const char* endpoint, int64_t summaryMs)
      : ofUsers(kLogChannel, Core::Logging::kWarning, "Control::Host::ClientMayConnect",
                std::string("Refused ") + endpoint + " connections", Burst::Options::Every(summaryMs)),
        ofGone(kLogChannel, Core::Logging::kDebug, "Control::Host::ClientMayConnect",
               std::string("Refused ") + endpoint + " connections of clients already gone",
               Burst::Options::Every(summaryMs)) {}

  Core::Logging::LogBurst ofUsers;  // warnings: users not let in, users that cannot be told
  Core::Logging::LogBurst ofGone;   // debug: clients gone before their user was looked up
};

// The client's address without its port ("[127.0.0.1]").
std::string HostOf(const std::string& peer) {
  const size_t colon = peer.rfind(':');
  return colon == std::string::npos ? peer : peer.substr(0, colon);
}

struct State {
  std::mutex mutex;  // the members below up to placesMutex
  std::condition_variable idle;  // handOvers fell to 0
  IncommingControlCallback controlCallback;
  IncommingRdpCallback rdpCallback;
  Endpoint control;
  Endpoint rdp;
  std::set<std::shared_ptr<LoginClient>> waiting;
  std::map<uid_t, size_t> waitingOfUser;    // the waiting clients per user
  // The user an endpoint's acceptor found for a descriptor, from its check
  // to its hand-over (a number reused later is written again first).
  std::map<int, uid_t> admitted;
  std::set<JSON::Connection::Ptr> pending;  // made and not yet handed over
  std::set<int> handshaking;                // descriptors in their TLS handshake
  size_t handOvers = 0;
  // Control connections alive per user, under a mutex of their own: a
  // place is given back wherever a channel is destroyed.
  std::mutex placesMutex;
  std::map<uid_t, size_t> clientsOfUser;
  // Counts Cleanup calls: a client accepted under an earlier one is closed.
  std::atomic<uint64_t> generation{0};
};

State& GetState() {
  static State* state = new State();  // hand-over threads may outlive main
  return *state;
}

bool Current(uint64_t generation) { return GetState().generation.load() == generation; }

// Hands the identity just stored to every other client of the console user
// still waiting to be identified.
void AdoptIdentityInWaitingClients(const std::string& console, const Settings::User::Ptr& user) {
  std::vector<std::shared_ptr<LoginClient>> others;
  {
    State& state = GetState();
    std::lock_guard<std::mutex> lock(state.mutex);
    for (const std::shared_ptr<LoginClient>& client : state.waiting) {
      if (client->Console() == console) others.push_back(client);
    }
  }
  for (const std::shared_ptr<LoginClient>& client : others) client->Adopt(user);
}

// Counts a running hand-over of the current generation; Cleanup waits for
// the count to fall to 0.
class HandOver {
 public:
  explicit HandOver(uint64_t generation) {
    State& state = GetState();
    std::lock_guard<std::mutex> lock(state.mutex);
    counted_ = state.generation.load() == generation;
    if (counted_) ++state.handOvers;
  }
  ~HandOver() {
    if (!counted_) return;
    State& state = GetState();
    std::lock_guard<std::mutex> lock(state.mutex);
    if (--state.handOvers == 0) state.idle.notify_all();
  }
  HandOver(const HandOver&) = delete;
  HandOver& operator=(const HandOver&) = delete;
  explicit operator bool() const { return counted_; }

 private:
  bool counted_ = false;
};

std::optional<uid_t> UidOfUser(const std::string& name) {
  struct passwd entry {};
  struct passwd* found = nullptr;
  std::vector<char> buffer(16384);
  if (getpwnam_r(name.c_str(), &entry, buffer.data(), buffer.size(), &found) != 0 || found == nullptr) {
    return std::nullopt;
  }
  return found->pw_uid;
}

// The console user's name ("root" when there is none); logged when asked.
std::string ConsoleUser(int descriptor, bool log) {
  NX_LOGGER(kLogChannel);
  int session = kConsoleSession;
  Platform::GetConsoleUserForSocket(descriptor, &session);
  const std::string console = Platform::GetConsoleUser();
  if (console.empty()) {
    if (log) logger.Warning("Failed to get Console user, defaulting to 'root'");
    return kFallbackConsoleUser;
  }
  if (log) logger.Info("Console user: %s", console.c_str());
  return console;
}

// Whether the client's user may use the endpoint: root or the console user.
// Runs on the accept thread as the client is accepted, so a client of
// another user is closed before it holds anything; `uid` is the user's.
// A refusal is logged at once for the first client of its user (or
// address) and counted in `refusals` after it.
bool ClientMayConnect(int descriptor, const std::string& peer, const char* endpoint, AcceptRefusals& refusals,
                      uid_t& uid) {
  NX_LOGGER(kLogChannel);
  const nxplatform::PeerUser::Result owner = nxplatform::PeerUser::ClientUid(descriptor);
  if (!owner.found) {
    // A client that closed its end at once has no owner left to check; it
    // is gone, and refusing it is nothing to report.
    const std::string from = "from " + HostOf(peer);
    if (owner.gone) {
      if (refusals.ofGone.Count(from)) {
        logger.Debug("Refused %s connection from %s: its user cannot be told (%s).", endpoint, peer.c_str(),
                     owner.error.c_str());
      }
    } else if (refusals.ofUsers.Count(from + " whose user cannot be told")) {
      logger.Warning("Refused %s connection from %s: its user cannot be told (%s).", endpoint, peer.c_str(),
                     owner.error.c_str());
    }
    return false;
  }
  uid = owner.uid;
  if (owner.uid == 0) return true;
  const std::string console = ConsoleUser(descriptor, false);
  const std::optional<uid_t> consoleUid = UidOfUser(console);
  if (consoleUid && *consoleUid == owner.uid) return true;
  if (refusals.ofUsers.Count(UserKey(owner.uid))) {
    logger.Warning("Refused %s connection from %s: its user (uid %u) is neither root nor the console user '%s'.",
                   endpoint, peer.c_str(), static_cast<unsigned>(owner.uid), console.c_str());
  }
  return false;
}

// The acceptor's check of a client: refused, or admitted with its user as
// the key that bounds its hand-overs, so that one user's silent clients
// cannot take the hand-overs kept for the other. The user is kept for the
// client's hand-over.
Net::TCPAcceptor::Admit AdmitAllowedUsers(const char* endpoint, int64_t summaryMs) {
  auto refusals = std::make_shared<AcceptRefusals>(endpoint, summaryMs);
  return [endpoint, refusals](int descriptor, const std::string& peer) -> std::optional<std::string> {
    uid_t uid = 0;
    if (!ClientMayConnect(descriptor, peer, endpoint, *refusals, uid)) return std::nullopt;
    State& state = GetState();
    {
      std::lock_guard<std::mutex> lock(state.mutex);
      state.admitted[descriptor] = uid;
    }
    return "uid " + std::to_string(uid);
  };
}

// The user the acceptor found for the descriptor, taken; nullopt when none
// was kept.
std::optional<uid_t> TakeAdmittedUser(int descriptor) {
  State& state = GetState();
  std::lock_guard<std::mutex> lock(state.mutex);
  auto found = state.admitted.find(descriptor);
  if (found == state.admitted.end()) return std::nullopt;
  const uid_t uid = found->second;
  state.admitted.erase(found);
  return uid;
}

// One of the user's places among the control connections, given back when
// the last holder lets it go (the connection's channel, once destroyed);
// null when the user holds them all.
std::shared_ptr<void> TakeClientPlace(uid_t uid, size_t limit) {
  State& state = GetState();
  {
    std::lock_guard<std::mutex> lock(state.placesMutex);
    size_t& held = state.clientsOfUser[uid];
    if (held >= limit) {
      if (held == 0) state.clientsOfUser.erase(uid);
      return nullptr;
    }
    ++held;
  }
  struct Place {
    explicit Place(uid_t user) : uid(user) {}
    Place(const Place&) = delete;
    Place& operator=(const Place&) = delete;
    const uid_t uid;
    ~Place() {
      State& state = GetState();
      std::lock_guard<std::mutex> lock(state.placesMutex);
      auto found = state.clientsOfUser.find(uid);
      if (found != state.clientsOfUser.end() && --found->second == 0) state.clientsOfUser.erase(found);
    }
  };
  return std::make_shared<Place>(uid);
}

// The endpoint's TLS context, waited for; empty when it cannot be made or
// Cleanup came first.
SSL::Context WaitForContext(const ContextSource::Ptr& contexts, const std::string& peer, uint64_t generation) {
  SSL::Context context = contexts->Ready();
  if (context) return context;
  NX_LOGGER(kLogChannel);
  logger.Debug("Client from %s waits for the endpoint's TLS context.", peer.c_str());
  context = contexts->Wait([generation] { return !Current(generation); });
  if (!Current(generation)) return SSL::Context();
  if (!context) logger.Error("No TLS context for the client from %s; closing it.", peer.c_str());
  return context;
}

// The server side of the TLS handshake; the descriptor is closed on
// failure, which is logged (with its reason) for the user's first client,
// then counted. Cleanup shuts the descriptors in their handshake down.
IO::Transport::Ptr Handshake(int descriptor, const std::string& peer, const SSL::Context& context,
                             uint64_t generation, uid_t uid, const std::shared_ptr<ClientLines>& lines) {
  State& state = GetState();
  {
    std::lock_guard<std::mutex> lock(state.mutex);
    if (!Current(generation)) {
      close(descriptor);
      return nullptr;
    }
    state.handshaking.insert(descriptor);
  }
  std::string failure;
  IO::Transport::Ptr transport =
      IO::CreateSSLTransport(peer, descriptor, context, true, nullptr, Net::kHandshakeTimeout, nullptr, &failure);
  {
    std::lock_guard<std::mutex> lock(state.mutex);
    state.handshaking.erase(descriptor);
  }
  if (!transport) {
    NX_LOGGER(kLogChannel);
    if (FirstOf(lines, &ClientLines::handshakes, uid)) {
      logger.Info("TLS handshake with the client from %s failed; closing it.", peer.c_str());
      if (!failure.empty()) logger.Error("%s", failure.c_str());
    }
    close(descriptor);
  }
  return transport;
}

// The steps both endpoints take with an accepted client (whose user `uid`
// the acceptor checked): the console user's name in `console`, the wait for
// the context, the TLS handshake. Null when one fails; the descriptor is
// then closed.
IO::Transport::Ptr SecureClient(int descriptor, const std::string& peer, const ContextSource::Ptr& contexts,
                                uint64_t generation, uid_t uid, const std::shared_ptr<ClientLines>& lines,
                                std::string& console) {
  console = ConsoleUser(descriptor, FirstOf(lines, &ClientLines::console, uid));
  if (!contexts) {
    close(descriptor);
    return nullptr;
  }
  const SSL::Context context = WaitForContext(contexts, peer, generation);
  if (!context) {
    close(descriptor);
    return nullptr;
  }
  return Handshake(descriptor, peer, context, generation, uid, lines);
}

// Gives the connection to the daemon object, or ends it when the endpoint
// was cleaned up meanwhile.
void HandControl(const Settings::User::Ptr& user, const JSON::Connection::Ptr& connection, uint64_t generation) {
  IncommingControlCallback callback;
  {
    State& state = GetState();
    std::lock_guard<std::mutex> lock(state.mutex);
    state.pending.erase(connection);
    if (Current(generation)) callback = state.controlCallback;
  }
  if (!callback) {
    connection->Terminate();
    return;
  }
  callback(user, connection);
}

// Checked for every client: the identity's dates are not logged each time.
bool IsIdentified(const Settings::User::Ptr& user) {
  return user && !user->GetEmail().empty() && SSL::ValidateIdentity(user->GetIdent(), true, false);
}

// The cached certificate request, made when there is none; empty when it
// cannot be made.
std::string CachedRequest(const std::string& hardwareId) {
  RequestCache& cache = Requests();
  std::lock_guard<std::mutex> lock(cache.mutex);
  if (cache.csr.empty() || cache.key.empty()) {
    std::string csr;
    std::string key;
    SSL::GenerateCSR(kRequestKeyBits, hardwareId, kRequestEmail, csr, key);
    cache.csr = csr;
    cache.key = key;
    if (csr.empty() || key.empty()) {
      cache.csr.clear();
      cache.key.clear();
    }
  }
  return cache.csr;
}

}  // namespace

void LoginClient::Reply(const Json::Value& request, const char* word, const Json::Value& members) {
  JSON::SendResponse(kLogName, connection_, request, word, members);
}

RequestCache& Requests() {
  static RequestCache* cache = new RequestCache();
  return *cache;
}

void LoginClient::OnRequest(const std::string& cmd, const Json::Value& message) {
  using Settings::Daemon::Client;
  // Every client served here passed the uid check.
  if (cmd == kSetCertificate) return SetCertificate(message);
  if (cmd == kSetProxySettings) {
    const bool stored = Settings::Daemon::ApplyProxySettingsFromGui(message, Client::kChecked);
    return Reply(message, stored ? kOK : kBadParameter, kNoMembers);
  }
  if (cmd == kGetProxySettings) return Reply(message, kOK, Settings::Daemon::ProxySettingsForGui());
  if (cmd == kGetAllSettings) {
    return Reply(message, kOK, Settings::Daemon::PrepareSettingsForGui(Settings::Daemon::kAllFlags));
  }
  if (cmd == kSetAllSettings) {
    const bool applied = Settings::Daemon::ApplySettingsFromGui(message, Client::kChecked);
    return Reply(message, applied ? kOK : kBadParameter, kNoMembers);
  }
  Reply(message, kError, kNoMembers);
}

// Stores the identity only when the certificate and the cached key make a
// valid one (chain to the root CA, matching key, dates); otherwise the
// client keeps waiting.
void LoginClient::SetCertificate(const Json::Value& message) {
  NX_LOGGER(kLogChannel);
  const std::string certificate = Text(message, "certificate");
  const std::string email = Text(message, "email");
  const std::string kind = Text(message, "kind");
  Settings::User::Ptr user;
  {
    RequestCache& cache = Requests();
    std::lock_guard<std::mutex> lock(cache.mutex);
    // The key is the request's: a key sent along would be the one checked.
    const std::string identity = certificate + cache.key;
    if (email.empty() || cache.key.empty() || certificate.find(kPrivateKeyMark) != std::string::npos ||
        !SSL::ValidateIdentity(identity, true)) {
      logger.Warning("Refused 'set_certificate' from %s: no valid identity for '%s'.", peer_.c_str(),
                     Core::Logging::Excerpt(email).c_str());
      return Reply(message, kBadParameter, kNoMembers);
    }
    user = Settings::UserDb::GetUser(console_, email);
    user->SetEmail(email);
    user->SetKind(kind);
    user->SetIdent(identity);
    user->SetTeamNick(std::string());
    user->Save();
    cache.csr.clear();
    cache.key.clear();
  }
  logger.Info("Control client from %s identified as: %s", peer_.c_str(), Core::Logging::Excerpt(email).c_str());
  {
    std::lock_guard<std::mutex> lock(mutex_);
    identified_ = user;
  }
  Reply(message, kOK, kNoMembers);
  Wake();
  AdoptIdentityInWaitingClients(console_, user);
}

void LoginClient::OnFailure(const std::error_code& code) {
  NX_LOGGER(kLogChannel);
  logger.Debug("Client connection failed %d: %s", code.value(), code.message().c_str());
  connection_->Terminate();
  Wake();
}

namespace {

// Serves an unidentified control client until it is identified, fails or
// runs out of time; hands it over only when identified.
void ServeUnidentified(const std::string& console, const std::string& peer, uid_t uid,
                       const Settings::User::Ptr& user, const JSON::Connection::Ptr& connection,
                       const Options& options, const std::shared_ptr<ClientLines>& lines, uint64_t generation) {
  NX_LOGGER(kLogChannel);
  State& state = GetState();
  auto client = std::make_shared<LoginClient>(console, peer, connection);
  bool admitted = false;
  {
    std::lock_guard<std::mutex> lock(state.mutex);
    const size_t ofUser = state.waitingOfUser.count(uid) != 0 ? state.waitingOfUser[uid] : 0;
    const bool room = state.waiting.size() < options.maxWaitingClients;
    const bool share = ofUser < options.maxWaitingClientsPerUser;
    admitted = Current(generation) && room && share;
    if (admitted) {
      state.waiting.insert(client);
      ++state.waitingOfUser[uid];
    } else {
      if (Current(generation) && !room) {
        logger.Warning("Too many unidentified control clients waiting (%zu); closing the one from %s.",
                       state.waiting.size(), peer.c_str());
      } else if (Current(generation) && FirstOf(lines, &ClientLines::waiting, uid)) {
        logger.Warning("Too many unidentified control clients of uid %u waiting (%zu); closing the one from %s.",
                       static_cast<unsigned>(uid), ofUser, peer.c_str());
      }
      state.pending.erase(connection);
    }
  }
  if (!admitted) {
    connection->Terminate();
    return;
  }
  auto leave = [&] {
    std::lock_guard<std::mutex> lock(state.mutex);
    if (state.waiting.erase(client) != 0) {
      auto found = state.waitingOfUser.find(uid);
      if (found != state.waitingOfUser.end() && --found->second == 0) state.waitingOfUser.erase(found);
    }
    state.pending.erase(connection);
  };
  // An identity stored by another client since this one was checked, but
  // before it was listed as waiting, reached no adoption: look again.
  Settings::User::Ptr stored = Settings::UserDb::GetUser(console, std::string());
  if (IsIdentified(stored)) {
    leave();
    if (FirstOf(lines, &ClientLines::identified, uid)) {
      logger.Info("Incomming Control identified as: %s", stored->GetEmail().c_str());
    }
    return HandControl(stored, connection, generation);
  }
  const std::string hardwareId = Platform::GetHardwareId();
  const std::string csr = CachedRequest(hardwareId);
  // The handlers hold the client weakly: it lives as long as this wait.
  std::weak_ptr<LoginClient> weak = client;
  const bool launched = !csr.empty() && connection->Launch(
      [weak](const std::string& cmd, const std::string&, const Json::Value& message) {
        if (auto self = weak.lock()) self->OnRequest(cmd, message);
      },
      [weak](const std::error_code& code) {
        if (auto self = weak.lock()) self->OnFailure(code);
      },
      nullptr);
  if (!launched) {
    logger.Error(csr.empty() ? "Failed to make a certificate request for the Client connection."
                             : "Failed to launch Client connection.");
    leave();
    connection->Terminate();
    return;
  }
  std::string name = user ? user->GetLocalNodeName() : std::string();
  if (name.empty()) name = Platform::GetHostName();
  Json::Value request(Json::objectValue);
  request["cmd"] = kRequestLogin;
  request["name"] = name;
  request["platform"] = Platform::GetSystemType();
  request["hid"] = hardwareId;
  request["csr"] = csr;
  // The logout reason goes to every client asked while it is stored, and
  // stays stored until one of them answers "request_login": the first that
  // answers has it, and a client that leaves unanswered (it may have gone
  // before the request was even sent) takes it from nobody.
  const std::string reason = Settings::UserDb::PeekLogoutReason(console);
  request["server_error"] = reason;
  JSON::SendRequest(
      kLogName, connection, request,
      [console, reason, peer](const Json::Value&) {
        NX_LOGGER(kLogChannel);
        Settings::UserDb::ForgetLogoutReason(console, reason);
        logger.Debug("Control client from %s answered 'request_login'.", peer.c_str());
      },
      // A client that leaves unanswered is told, counted, as its wait ends.
      [](const std::string& error, const Json::Value&) {
        JSON::LogErrorResponse(kLogName, kRequestLogin, error, Core::Logging::kDebug);
      });

  const bool woken = client->Wait(options.loginWaitMs);
  leave();
  Settings::User::Ptr identified = client->Identified();
  if (identified) return HandControl(identified, connection, generation);
  if ((!woken || Current(generation)) && FirstOf(lines, &ClientLines::unserved, uid)) {
    if (!woken) {
      logger.Info("Control client from %s was not identified within %lld ms; closing it.", peer.c_str(),
                  static_cast<long long>(options.loginWaitMs));
    } else {
      logger.Info("Control client from %s left before it was identified.", peer.c_str());
    }
  }
  connection->Terminate();
}

std::string TagPrefix() {
  return "gui-" + Platform::GetHostName() + "-" + std::to_string(static_cast<long long>(time(nullptr))) + "-";
}

void ControlClientConnected(int descriptor, const std::string& peer, uint64_t generation) {
  NX_LOGGER(kLogChannel);
  const std::optional<uid_t> uid = TakeAdmittedUser(descriptor);
  HandOver handOver(generation);
  if (!handOver) {
    close(descriptor);
    return;
  }
  if (!uid) {
    logger.Warning("Control connection from %s was not checked; closing it.", peer.c_str());
    close(descriptor);
    return;
  }
  Options options;
  ContextSource::Ptr contexts;
  std::shared_ptr<ClientLines> lines;
  {
    State& state = GetState();
    std::lock_guard<std::mutex> lock(state.mutex);
    options = state.control.options;
    contexts = state.control.contexts;
    lines = state.control.lines;
  }
  // Held by the client's channel: one user's clients, even ones that
  // have gone but are not yet released, never take the other's places.
  JSON::Connection::Options channel = options.channel;
  channel.lease = TakeClientPlace(*uid, options.maxClientsPerUser);
  if (!channel.lease) {
    // Clients that come faster than they go are refused in floods.
    if (FirstOf(lines, &ClientLines::places, *uid)) {
      logger.Warning("Too many control clients of uid %u (%zu); closing the one from %s.",
                     static_cast<unsigned>(*uid), options.maxClientsPerUser, peer.c_str());
    }
    close(descriptor);
    return;
  }
  std::string console;
  IO::Transport::Ptr transport = SecureClient(descriptor, peer, contexts, generation, *uid, lines, console);
  if (!transport) return;
  JSON::Connection::Ptr connection = JSON::Connection::Create(transport, "Control", TagPrefix(), channel);
  {
    State& state = GetState();
    std::lock_guard<std::mutex> lock(state.mutex);
    if (!Current(generation)) {
      connection->Terminate();
      return;
    }
    state.pending.insert(connection);
  }
  Settings::User::Ptr user = Settings::UserDb::GetUser(console, std::string());
  if (IsIdentified(user)) {
    if (FirstOf(lines, &ClientLines::identified, *uid)) {
      logger.Info("Incomming Control identified as: %s", user->GetEmail().c_str());
    }
    return HandControl(user, connection, generation);
  }
  if (FirstOf(lines, &ClientLines::unidentified, *uid)) {
    logger.Info("Failed to identify Incomming Control connection from: %s", peer.c_str());
  }
  ServeUnidentified(console, peer, *uid, user, connection, options, lines, generation);
}

void RdpClientConnected(int descriptor, const std::string& peer, uint64_t generation) {
  const std::optional<uid_t> uid = TakeAdmittedUser(descriptor);
  HandOver handOver(generation);
  if (!handOver) {
    close(descriptor);
    return;
  }
  if (!uid) {
    NX_LOGGER(kLogChannel);
    logger.Warning("RDP channel connection from %s was not checked; closing it.", peer.c_str());
    close(descriptor);
    return;
  }
  ContextSource::Ptr contexts;
  std::shared_ptr<ClientLines> lines;
  {
    State& state = GetState();
    std::lock_guard<std::mutex> lock(state.mutex);
    contexts = state.rdp.contexts;
    lines = state.rdp.lines;
  }
  std::string console;
  IO::Transport::Ptr transport = SecureClient(descriptor, peer, contexts, generation, *uid, lines, console);
  if (!transport) return;
  RDP::Connection::Ptr connection = RDP::Connection::Create(transport, kConsoleSession, console, false);
  if (!connection) {
    transport->Shutdown();
    return;
  }
  Settings::User::Ptr user = Settings::UserDb::GetUser(console, std::string());
  IncommingRdpCallback callback;
  {
    State& state = GetState();
    std::lock_guard<std::mutex> lock(state.mutex);
    if (Current(generation)) callback = state.rdpCallback;
  }
  if (!callback) {
    connection->Shutdown();
    return;
  }
  callback(user, connection);
}

using Connected = void (*)(int descriptor, const std::string& peer, uint64_t generation);

// Opens one endpoint: a new acceptor replacing the endpoint's earlier one.
bool Open(Endpoint State::*which, Connected connected, const char* endpointName, const std::string& host,
          const std::string& port, const Options& options, const std::function<void(State&)>& setCallback,
          const std::function<void(State&)>& clearCallback) {
  State& state = GetState();
  Net::TCPAcceptor::Options acceptorOptions = options.acceptor;
  acceptorOptions.admit = AdmitAllowedUsers(endpointName, options.acceptor.logSummaryMs);
  Net::TCPAcceptor::Ptr acceptor = Net::TCPAcceptor::Create(acceptorOptions);
  ContextSource::Ptr contexts = options.contexts ? options.contexts : ContextSource::Process();
  Net::TCPAcceptor::Ptr previous;
  uint64_t generation = 0;
  {
    std::lock_guard<std::mutex> lock(state.mutex);
    setCallback(state);
    Endpoint& endpoint = state.*which;
    previous = std::move(endpoint.acceptor);
    endpoint = Endpoint{acceptor, options, contexts,
                        std::make_shared<ClientLines>(endpointName, options.acceptor.logSummaryMs)};
    generation = state.generation.load();
  }
  if (previous) previous->Terminate();
  contexts->Prepare(ContextBits(host));
  const bool launched = acceptor->Launch(
      [connected, generation](int descriptor, const std::string& peer) { connected(descriptor, peer, generation); },
      host, port, true);
  if (!launched) {
    NX_LOGGER(kLogChannel);
    logger.Info("Failed to open port %s for control connection", port.c_str());
    std::lock_guard<std::mutex> lock(state.mutex);
    Endpoint& endpoint = state.*which;
    if (endpoint.acceptor == acceptor) {
      clearCallback(state);
      endpoint.acceptor.reset();
    }
  }
  return launched;
}

// One count of held bytes for every control client of the process.
const JSON::HeldBytes::Ptr& ClientsHeldBytes() {
  static const JSON::HeldBytes::Ptr* held = new JSON::HeldBytes::Ptr(std::make_shared<JSON::HeldBytes>(kClientsHeldBytes));
  return *held;
}

// One bound on the send queues of every control client of the process.
const JSON::QueueBudget::Ptr& ClientsQueueBudget() {
  static const JSON::QueueBudget::Ptr* budget =
      new JSON::QueueBudget::Ptr(std::make_shared<JSON::QueueBudget>(kClientsSendQueueBytes));
  return *budget;
}

}  // namespace

Options::Options() {
  channel.send_queue_bytes = kClientSendQueueBytes;
  channel.send_queue_total = ClientsQueueBudget();
  channel.max_requests_in_flight = kClientRequestsInFlight;
  // A client's requests and the pushes it gets are routine: only a debug
  // log shows them one by one.
  channel.traffic_level = Core::Logging::kDebug;
  // So is a client's end: the endpoint tells clients that leave, counted.
  channel.end_level = Core::Logging::kDebug;
  channel.held_bytes = ClientsHeldBytes();
  acceptor.maxHandOversPerAddress = acceptor.maxHandOvers - kHandOversKeptForOtherUser;
  acceptor.firstBytesTimeoutMs = Net::TCPAcceptor::kFirstBytesTimeout;
  acceptor.sharePort = false;
}

bool Setup(const std::string& host, const std::string& port, IncommingControlCallback callback) {
  return SetupWithOptions(host, port, std::move(callback), Options());
}

bool SetupWithOptions(const std::string& host, const std::string& port, IncommingControlCallback callback,
                      const Options& options) {
  return Open(
      &State::control, ControlClientConnected, "control", host, port, options,
      [&callback](State& state) { state.controlCallback = std::move(callback); },
      [](State& state) { state.controlCallback = nullptr; });
}

bool SetupRdp(const std::string& host, const std::string& port, IncommingRdpCallback callback) {
  return SetupRdpWithOptions(host, port, std::move(callback), Options());
}

bool SetupRdpWithOptions(const std::string& host, const std::string& port, IncommingRdpCallback callback,
                         const Options& options) {
  return Open(
      &State::rdp, RdpClientConnected, "RDP channel", host, port, options,
      [&callback](State& state) { state.rdpCallback = std::move(callback); },
      [](State& state) { state.rdpCallback = nullptr; });
}

void Cleanup() {
  State& state = GetState();
  Net::TCPAcceptor::Ptr control;
  Net::TCPAcceptor::Ptr rdp;
  std::vector<ContextSource::Ptr> sources;
  std::set<JSON::Connection::Ptr> pending;
  std::set<std::shared_ptr<LoginClient>> waiting;
  {
    std::lock_guard<std::mutex> lock(state.mutex);
    ++state.generation;
    control = std::move(state.control.acceptor);
    rdp = std::move(state.rdp.acceptor);
    for (const ContextSource::Ptr& source : {state.control.contexts, state.rdp.contexts}) {
      if (source) sources.push_back(source);
    }
    state.control = Endpoint();
    state.rdp = Endpoint();
    state.controlCallback = nullptr;
    state.rdpCallback = nullptr;
    pending = state.pending;
    waiting = state.waiting;
    // A handshake in progress fails at once.
    for (int descriptor : state.handshaking) shutdown(descriptor, SHUT_RDWR);
  }
  if (control) control->Terminate();
  if (rdp) rdp->Terminate();
  for (const ContextSource::Ptr& source : sources) source->WakeAll();
  for (const JSON::Connection::Ptr& connection : pending) connection->Terminate();
  for (const std::shared_ptr<LoginClient>& client : waiting) client->Wake();
  for (const ContextSource::Ptr& source : sources) source->WaitIdle();
  std::unique_lock<std::mutex> lock(state.mutex);
  state.idle.wait(lock, [&] { return state.handOvers == 0; });
}

std::string ControlPort() {
  State& state = GetState();
  std::lock_guard<std::mutex> lock(state.mutex);
  return state.control.acceptor ? state.control.acceptor->GetPort() : std::string();
}

std::string RdpPort() {
  State& state = GetState();
  std::lock_guard<std::mutex> lock(state.mutex);
  return state.rdp.acceptor ? state.rdp.acceptor->GetPort() : std::string();
}

size_t WaitingClients() {
  State& state = GetState();
  std::lock_guard<std::mutex> lock(state.mutex);
  return state.waiting.size();
}

}  // namespace nexalis::Control::Host
