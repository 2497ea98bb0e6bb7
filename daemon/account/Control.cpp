/*
 * Builds the JSON notifications for control clients out of what the delegate reports and sends
 * them as requests on each client's channel. A client enters clients_ in Add and leaves it on a
 * failed launch, in OnFailure or in Terminate. Single notifications are queued at once, while long
 * runs of node lists and chat histories go through a Report, which ContinueReport takes up again
 * whenever the send queue has drained. Launch has to come first: methods that need session data
 * ask ActiveDelegate and give up when it returns null. Sends made under clientsMutex_ take
 * stateMutex_ inside it, so the two must not be nested the other way round.
 */
#include "daemon/account/Control.h"

#include <unordered_set>

#include "common/core/Errno.h"
#include "common/core/Logging.h"
#include "common/core/Tools.h"
#include "common/json/Helpers.h"
#include "daemon/session/SessionHost.h"

namespace nexalis {

namespace {

constexpr int kLogChannel = 0;
constexpr const char* kClientName = "client";  // label of the pushes' default log lines
// The word a channel ends its pending requests with when it is terminated.
constexpr const char* kTransportIsDead = "transport is dead";

// Words and members of the local control notifications.
constexpr const char* kCmd = "cmd";
constexpr const char* kServiceStatus = "service_status";
constexpr const char* kNodeInfo = "node_info";
constexpr const char* kNotifyListDevs = "notify_list_devs";
constexpr const char* kBanner = "banner";
constexpr const char* kMulticonnBwlist = "multiconn_bwlist";
constexpr const char* kTeam = "team";
constexpr const char* kConnectionStatus = "connection_status";
constexpr const char* kChatStatus = "chat_status";
constexpr const char* kChatMsg = "chat_msg";
constexpr const char* kRequiredSoftwareUpgrade = "required_software_upgrade";

}  // namespace

// A client's paced report in progress: a new client's whole report (the
// account's nodes as they were when it came, then the banner, the chat
// histories and the rest), or node lists pushed to every client at once;
// node lists pushed to every client while it runs follow it.
struct Session::Control::Report {
  // A whole report walks nids twice, once per step; a report of node lists only stays in
  // kNodeLists.
  enum class Step { kNodeLists, kChats };
  JSON::Connection* key = nullptr;  // the client's entry in reports_
  // Weak, because the callback that waits for queue room holds the report: a strong pointer here
  // would let a pending report keep its own client alive.
  std::weak_ptr<JSON::Connection> client;
  // A copy, so nodes that join the account while the report runs are not in it; when the run ends,
  // the content of `later` takes its place.
  std::vector<std::string> nids;
  bool whole = true;  // a new client's report; false: node lists only
  Step step = Step::kNodeLists;
  size_t next = 0;  // the next node of the step
  // Filled by SendNotifyListDevsToAll and emptied by ContinueReport, both under clientsMutex_. The
  // vector keeps the order of arrival, the set drops repeats.
  std::vector<std::string> later;
  std::unordered_set<std::string> laterSet;  // what `later` holds
};

Session::Control::Control() = default;

// The handlers given to the connections hold `this`, so the clients are closed before the members
// go. After an explicit Terminate this call returns at its launched_ check.
Session::Control::~Control() { Terminate(); }

// The delegate is borrowed, not owned. A second call is refused until Terminate has run, and a
// null delegate leaves the object not launched.
bool Session::Control::Launch(Delegate* delegate) {
  NX_LOGGER(kLogChannel);
  std::lock_guard<std::mutex> lock(stateMutex_);
  if (launched_) {
    logger.Error("Already launched");
    return false;
  }
  if (delegate == nullptr) {
    logger.Error("Bad arguments");
    return false;
  }
  delegate_ = delegate;
  launched_ = true;
  return true;
}

void Session::Control::Terminate() {
  NX_LOGGER(kLogChannel);
  {
    std::lock_guard<std::mutex> lock(stateMutex_);
    if (!launched_) return;
    // Cleared before the clients are closed: from here ActiveDelegate returns null, so commands
    // and delegate-backed pushes that arrive during the shutdown stop by themselves. The state
    // lock is released first because pushes take it while holding clientsMutex_.
    launched_ = false;
  }
  logger.Debug("Terminating...");
  {
    std::lock_guard<std::mutex> lock(clientsMutex_);
    if (clients_.empty()) {
      logger.Debug("No control connections.");
    } else {
      logger.Debug("Will close %d control connections.", static_cast<int>(clients_.size()));
      for (auto& entry : clients_) entry.second->Terminate();
      clients_.clear();
    }
    // A callback waiting for queue room may still hold its report; if it runs later,
    // ContinueReport finds no active delegate and ends.
    reports_.clear();
  }
  std::lock_guard<std::mutex> lock(stateMutex_);
  delegate_ = nullptr;
  logger.Debug("Terminated.");
}

// The caller uses the pointer after the lock is released, so the delegate has to outlive the calls
// that already fetched it, not just Terminate.
Session::Control::Delegate* Session::Control::ActiveDelegate() {
  std::lock_guard<std::mutex> lock(stateMutex_);
  return launched_ ? delegate_ : nullptr;
}

bool Session::Control::Add(Client connection) {
  NX_LOGGER(kLogChannel);
  Delegate* delegate = ActiveDelegate();
  if (delegate == nullptr || !connection) {
    logger.Warning("Control is dead.");
    return false;
  }
  JSON::Connection* raw = connection.get();
  // The connection's own handlers capture this weak pointer; a strong one would make the
  // connection own itself. An event that comes after the last reference is gone is dropped.
  std::weak_ptr<JSON::Connection> weak = connection;
  auto onRequest = [this, weak](const std::string& cmd, const std::string& tag, const Json::Value& message) {
    if (Client client = weak.lock()) OnCommand(client, cmd, tag, message);
  };
  auto onFailure = [this, weak](const std::error_code& error) {
    if (Client client = weak.lock()) OnFailure(client, error);
  };
  {
    std::lock_guard<std::mutex> lock(clientsMutex_);
    // Entered before the launch, so a failure reported as soon as the channel starts finds the
    // entry to remove. A launch that returns false takes it out again below.
    clients_[raw] = connection;
  }
  if (!connection->Launch(onRequest, onFailure, delegate->GetWorkLoop())) {
    logger.Debug("Failed to launch Contol client connection.");
    std::lock_guard<std::mutex> lock(clientsMutex_);
    clients_.erase(raw);
    return false;
  }

  logger.Debug("Sending current status to new Control client...");
  const bool logged = delegate->ControlWantsServerLoginStatus();
  const bool upgrade = Session::Host::Get()->IsUpgradeRequired();
  SendServiceStatus(connection);
  // Only a session that is not logged in and needs an upgrade gets the short form: logged=0,
  // upgrade=1 sends the service status and the upgrade notice. With logged=1, upgrade=1 the client
  // still gets the full report.
  if (logged || !upgrade) {
    SendNodeInfo(connection);
    auto report = std::make_shared<Report>();
    report->key = raw;
    report->client = connection;
    const auto nodeIds = delegate->GetSessionInfo().nodeIds;
    report->nids.assign(nodeIds.begin(), nodeIds.end());
    {
      std::lock_guard<std::mutex> lock(clientsMutex_);
      // Registered before the first message goes out, so node lists pushed to every client from
      // now on line up behind this report instead of starting a second one.
      reports_[raw] = report;
    }
    // May return with the report unfinished, waiting for the client to read; that is why the
    // closing log line is written in SendReportRest and not here.
    ContinueReport(report);
  } else {
    SendRequiredSoftwareUpgrade(connection);
    logger.Debug("Control client got current status.");
  }
  return true;
}

void Session::Control::ContinueReport(const std::shared_ptr<Report>& report) {
  using Step = Report::Step;
  // Locked anew on every entry, since the client may have gone while the report waited for its
  // queue.
  Client client = report->client.lock();
  // A client whose link failed or closed takes nothing more: the rest of its
  // report would go nowhere.
  while (client && client->IsActive() && ActiveDelegate() != nullptr) {
    if (report->next < report->nids.size()) {
      // Checked before each node, not by message size, so the last message let through may carry
      // the queue over the mark: at 1048575 bytes one more is still sent, at 1048576 the report
      // pauses and resumes below 524288.
      if (client->QueuedSendBytes() >= kReportQueueBytes) {
        // Half the mark: the queue still holds plenty to write meanwhile.
        client->WhenSendQueueBelow(kReportQueueBytes / 2, [this, report] { ContinueReport(report); });
        return;
      }
      const std::string& nid = report->nids[report->next++];
      if (report->step == Step::kNodeLists) {
        SendNotifyListDevs(client, nid);
      } else {
        SendChatHistory(client, nid);
      }
      continue;
    }
    // One walk over nids is done. A whole report on {A, B} sends lists A and B, resets next from 2
    // to 0, sends the banner, then chats A and B, resets again and sends the rest. A report of
    // node lists only passes both branches below untouched.
    report->next = 0;
    if (report->step == Step::kNodeLists && report->whole) {
      SendNotifyBanner(client);
      report->step = Step::kChats;
      continue;
    }
    if (report->step == Step::kChats) SendReportRest(client);
    // Node lists pushed to every client meanwhile come next.
    std::lock_guard<std::mutex> lock(clientsMutex_);
    // The test and the removal share one lock with SendNotifyListDevsToAll. If the lock were
    // released between them, nodes could be added to a report that has just ended and would not be
    // sent.
    if (report->later.empty()) {
      auto entry = reports_.find(report->key);
      // Removes only its own entry: the key is an address, and a newer report may have taken its
      // place under the same key.
      if (entry != reports_.end() && entry->second == report) reports_.erase(entry);
      return;
    }
    // The waiting nodes become a run of node lists only. Clearing laterSet with the list matters:
    // a node that changes again during this run must be accepted once more.
    report->nids.swap(report->later);
    report->later.clear();
    report->laterSet.clear();
    report->whole = false;
    report->step = Step::kNodeLists;
  }
  // Reached when the client is gone or inactive, or the control was terminated; nodes still in
  // `later` are dropped with the report. Left in the table, the entry would make later pushes
  // queue behind a report that no longer moves.
  std::lock_guard<std::mutex> lock(clientsMutex_);
  auto entry = reports_.find(report->key);
  if (entry != reports_.end() && entry->second == report) reports_.erase(entry);
}

// Sent in one go without looking at the queue mark, unlike the per-node parts before it.
void Session::Control::SendReportRest(const Client& client) {
  NX_LOGGER(kLogChannel);
  Delegate* delegate = ActiveDelegate();
  if (delegate == nullptr) return;
  SendMulticonnBwlist(client);
  SendTeamInfo(client);
  Json::Value records(Json::arrayValue);
  delegate->ControlWantsConnectionsInfo(records);
  // The delegate's result is not looked at: records starts as an empty array, so when nothing is
  // filled in, no connection is reported.
  if (records.isArray()) {
    for (const Json::Value& record : records) {
      // Missing members become empty strings or false. Either flag is enough for auto_connect:
      // {"restore": true} without "auto_connect" is sent as true.
      SendConnectionStatus(client, JSON::MaybeGetStringFromJson(record, "cid", ""),
                           JSON::MaybeGetStringFromJson(record, "nid_server", ""),
                           JSON::MaybeGetStringFromJson(record, "devid", ""),
                           JSON::MaybeGetStringFromJson(record, "st", ""),
                           JSON::MaybeGetBoolFromJson(record, "restore", false) ||
                               JSON::MaybeGetBoolFromJson(record, "auto_connect", false));
    }
  }
  logger.Debug("Control client got current status.");
}

bool Session::Control::HasClients() {
  std::lock_guard<std::mutex> lock(clientsMutex_);
  return !clients_.empty();
}

// The connection is taken by value, so it lives through this call even when the table held the
// last other reference. Erasing keys that are already gone, as after Terminate, does nothing.
void Session::Control::OnFailure(Client connection, const std::error_code& error) {
  NX_LOGGER(kLogChannel);
  // A client that closed its end (or whose end reset the link) left, as
  // every client does in the end; any other failure is the link's fault.
  const bool left = error.value() == Compat::kECONNRESET || error.value() == Compat::kEPIPE;
  if (left) {
    logger.Info("Control client left (error %d: %s)", error.value(), Compat::strerror(error.value()).c_str());
  } else {
    logger.Warning("Control connection failed with error %d: %s", error.value(),
                   Compat::strerror(error.value()).c_str());
  }
  connection->Terminate();
  std::lock_guard<std::mutex> lock(clientsMutex_);
  clients_.erase(connection.get());
  reports_.erase(connection.get());
}

// For pushes that need no log line on success. The client is dereferenced unchecked and must not
// be null. failureFormat is kept as a pointer until the reply comes, so it must be a string
// literal or live as long, with one %s for the error.
void Session::Control::Notify(const Client& client, const Json::Value& message, int failureLevel,
                              const char* failureFormat) {
  client->Request(
      message, [](const Json::Value&) {},
      [failureLevel, failureFormat](const std::string& error, const Json::Value&) {
        // A client that left before it answered (its channel ended the
        // push with this word) is no failure of the push, and its leaving
        // was said once already.
        if (error == kTransportIsDead) return;
        NX_LOGGER(kLogChannel);
        if (logger.IsEnabled(failureLevel)) {
          logger.Log(failureLevel, failureFormat, Core::Logging::Excerpt(error).c_str());
        }
      });
}

// Unlike Notify it accepts a null client, which is handed to JSON::SendRequest instead of being
// dereferenced here.
void Session::Control::Push(const Client& client, const char* cmd, const Json::Value& message) {
  if (!client) {
    JSON::SendRequest(kClientName, client, message, JSON::kLogOkResponse, JSON::kLogErrorResponse);
    return;
  }
  client->Request(
      message, [cmd](const Json::Value& reply) { JSON::LogOkResponse(kClientName, cmd, reply); },
      [cmd](const std::string& error, const Json::Value&) {
        // As in Notify: a client that left said so once.
        if (error != kTransportIsDead) JSON::LogErrorResponse(kClientName, cmd, error);
      });
}

// Runs `each` with clientsMutex_ held, and the mutex is not recursive: neither `each` nor a
// delegate method it calls may come back to HasClients, Add, OnFailure or another push to all on
// the same thread.
template <typename Each>
void Session::Control::ForEachClient(Each each) {
  std::lock_guard<std::mutex> lock(clientsMutex_);
  for (auto& entry : clients_) {
    Client client = entry.second;
    each(client);
  }
}

// ---- One client ------------------------------------------------------------

void Session::Control::SendServiceStatus(const Client& client) {
  Delegate* delegate = ActiveDelegate();
  if (delegate == nullptr) return;
  Json::Value status;
  if (!delegate->ControlWantsServiceStatus(status)) return;
  Json::Value message;
  message[kCmd] = kServiceStatus;
  message["status"] = status;
  Notify(client, message, Core::Logging::kDebug, "Failed to send 'service_status': %s");
}

void Session::Control::SendNodeInfo(const Client& client) {
  Delegate* delegate = ActiveDelegate();
  if (delegate == nullptr) return;
  const InfoRecord info = delegate->GetSessionInfo();
  Json::Value message;
  message[kCmd] = kNodeInfo;
  message["nid"] = info.nodeId;
  message["name"] = info.nodeName;
  message["server"] = info.server;
  message["email"] = info.email;
  // The cast fixes the JSON type as a 64-bit integer, whatever integer type the record uses.
  message["level"] = static_cast<Json::Int64>(info.level);
  if (!info.nick.empty()) message["nick"] = info.nick;
  // The array comes into being with the first append, so an account without nodes sends no "nodes"
  // member at all rather than an empty list.
  for (const std::string& nid : info.nodeIds) message["nodes"].append(nid);
  Notify(client, message, Core::Logging::kDebug, "Failed to deliver 'node_info': %s");
}

void Session::Control::SendNotifyListDevs(const Client& client, const std::string& nid) {
  Delegate* delegate = ActiveDelegate();
  if (delegate == nullptr) return;
  Json::Value node;
  if (!delegate->ControlWantsNodeInfo(nid, node)) return;
  // The delegate's object is itself the message; a "cmd" member it may already have is
  // overwritten.
  node[kCmd] = kNotifyListDevs;
  Notify(client, node, Core::Logging::kError, "Failed to 'notify_list_devs': %s");
}

void Session::Control::SendNotifyBanner(const Client& client) {
  NX_LOGGER(kLogChannel);
  Delegate* delegate = ActiveDelegate();
  if (delegate == nullptr) return;
  Json::Value xBanners(Json::objectValue);
  // Indexing creates the "banners" member and hands the delegate a reference to fill. When it
  // returns false the whole object is discarded and nothing is sent.
  if (!delegate->ControlWantsBanners(xBanners["banners"])) {
    logger.Warning("Banners were not sent to client");
    return;
  }
  SendBanner(client, xBanners);
}

// Takes the complete object that goes under "x_banners", so a caller with a bare list has to wrap
// it first, as SendNotifyBanner does with {"banners": ...}.
void Session::Control::SendBanner(const Client& client, const Json::Value& xBanners) {
  Json::Value message;
  message[kCmd] = kBanner;
  message["x_banners"] = xBanners;
  Push(client, kBanner, message);
}

void Session::Control::SendChatHistory(const Client& client, const std::string& nid) {
  Delegate* delegate = ActiveDelegate();
  if (delegate == nullptr) return;
  std::string status;
  Json::Value history;
  if (!delegate->ControlWantsChatHistory(nid, status, history)) return;
  SendChatStatusWithMessage(client, nid, status, history);
}

// Built from the arguments alone, without asking for the delegate; after Terminate the variant for
// all clients reaches nobody because the table was emptied.
void Session::Control::SendChatStatus(const Client& client, const std::string& nid, const std::string& status) {
  Json::Value message;
  message[kCmd] = kChatStatus;
  message["nid"] = nid;
  message["status"] = status;
  Push(client, kChatStatus, message);
}

void Session::Control::SendChatMessage(const Client& client, const std::string& nid, const Json::Value& entry) {
  Json::Value message;
  message[kCmd] = kChatMsg;
  message["nid"] = nid;
  message["msg"] = entry;
  Push(client, kChatMsg, message);
}

// Uses the same word as SendChatStatus, "chat_status"; the added "msg" member is what sets the two
// apart for the receiver.
void Session::Control::SendChatStatusWithMessage(const Client& client, const std::string& nid,
                                                 const std::string& status, const Json::Value& history) {
  Json::Value message;
  message[kCmd] = kChatStatus;
  message["nid"] = nid;
  message["status"] = status;
  message["msg"] = history;
  Push(client, kChatStatus, message);
}

void Session::Control::SendMulticonnBwlist(const Client& client) {
  NX_LOGGER(kLogChannel);
  Delegate* delegate = ActiveDelegate();
  if (delegate == nullptr) return;
  Json::Value message;
  message[kCmd] = kMulticonnBwlist;
  // The delegate writes straight into the message, so a refusal has to end the method here, before
  // a half-built message is pushed.
  if (!delegate->ControlWantsMulticonnBwlist(message["multiconn"])) {
    logger.Error("Unable to get multiconn bwlist");
    return;
  }
  Push(client, kMulticonnBwlist, message);
}

void Session::Control::SendTeamInfo(const Client& client) {
  NX_LOGGER(kLogChannel);
  Delegate* delegate = ActiveDelegate();
  if (delegate == nullptr) return;
  Json::Value message;
  message[kCmd] = kTeam;
  if (!delegate->ControlWantsTeamInfo(message["team"])) {
    logger.Error("Unable to get team info");
    return;
  }
  Push(client, kTeam, message);
}

void Session::Control::SendConnectionStatus(const Client& client, const std::string& cid, const std::string& nid,
                                            const std::string& devid, const std::string& status,
                                            bool autoConnect) {
  Delegate* delegate = ActiveDelegate();
  if (delegate == nullptr) return;
  Json::Value message;
  message[kCmd] = kConnectionStatus;
  message["id_connection"] = cid;
  message["id_comp"] = nid;
  message["id_device"] = devid;
  // Empty status and unavailable statistics are left out, not sent as empty values: a connection
  // with status "" and no statistics yields just the three ids, "auto_connect" and the word.
  if (!status.empty()) message["status"] = status;
  message["auto_connect"] = autoConnect;
  Json::Value stats;
  if (delegate->ControlWantsConnectionStats(cid, stats)) message["stats"] = stats;
  Notify(client, message, Core::Logging::kError, "Failed to 'connection_status': %s");
}

void Session::Control::SendRequiredSoftwareUpgrade(const Client& client) {
  Json::Value message;
  message[kCmd] = kRequiredSoftwareUpgrade;
  Push(client, kRequiredSoftwareUpgrade, message);
}

// ---- Every client ----------------------------------------------------------

void Session::Control::SendServiceStatusToAll() {
  // The delegate is asked again for each client, under clientsMutex_, so clients may get different
  // states if the session changes between two of them.
  ForEachClient([this](const Client& client) { SendServiceStatus(client); });
}

void Session::Control::SendNodeInfoToAll() {
  ForEachClient([this](const Client& client) { SendNodeInfo(client); });
}

// Goes straight into each client's queue, without the queue mark and without waiting for a report
// under way, so it can overtake that report. For many nodes use the overload below.
void Session::Control::SendNotifyListDevsToAll(const std::string& nid) {
  ForEachClient([this, &nid](const Client& client) { SendNotifyListDevs(client, nid); });
}

void Session::Control::SendNotifyListDevsToAll(const std::vector<std::string>& nids) {
  if (nids.empty()) return;
  std::vector<std::shared_ptr<Report>> started;
  {
    std::lock_guard<std::mutex> lock(clientsMutex_);
    for (auto& [raw, client] : clients_) {
      std::shared_ptr<Report>& report = reports_[raw];
      // The second test catches an entry left under a reused address: its weak pointer no longer
      // leads to this client, and a new report replaces it. For a client without a report, the
      // lookup above has just made an empty entry.
      if (report && report->client.lock() == client) {
        // Behind the report under way; a node already waiting there is
        // listed once, as it is when its turn comes.
        for (const std::string& nid : nids) {
          // With A already waiting, a push of {A, B} adds only B. Nodes the current run has still
          // to send are not compared, so they may be listed twice.
          if (report->laterSet.insert(nid).second) report->later.push_back(nid);
        }
        continue;
      }
      report = std::make_shared<Report>();
      report->key = raw;
      report->client = client;
      report->nids = nids;
      report->whole = false;
      started.push_back(report);
    }
  }
  // Started only after the lock is released, because ContinueReport takes clientsMutex_ itself
  // when a run ends.
  for (const std::shared_ptr<Report>& report : started) ContinueReport(report);
}

void Session::Control::SendBannerToAll(const Json::Value& xBanners) {
  ForEachClient([this, &xBanners](const Client& client) { SendBanner(client, xBanners); });
}

void Session::Control::SendChatStatusToAll(const std::string& nid, const std::string& status) {
  ForEachClient([&](const Client& client) { SendChatStatus(client, nid, status); });
}

void Session::Control::SendChatMessageToAll(const std::string& nid, const Json::Value& message) {
  ForEachClient([&](const Client& client) { SendChatMessage(client, nid, message); });
}

void Session::Control::SendChatStatusWithMessageToAll(const std::string& nid, const std::string& status,
                                                      const Json::Value& message) {
  ForEachClient([&](const Client& client) { SendChatStatusWithMessage(client, nid, status, message); });
}

void Session::Control::SendMulticonnBwlistToAll() {
  ForEachClient([this](const Client& client) { SendMulticonnBwlist(client); });
}

void Session::Control::SendTeamInfoToAll() {
  ForEachClient([this](const Client& client) { SendTeamInfo(client); });
}

void Session::Control::SendConnectionStatusToAll(const std::string& cid, const std::string& nid,
                                                 const std::string& devid, const std::string& status,
                                                 bool autoConnect) {
  // Every client gets the same arguments, but the statistics are fetched anew inside each send.
  ForEachClient([&](const Client& client) { SendConnectionStatus(client, cid, nid, devid, status, autoConnect); });
}

void Session::Control::SendRequiredSoftwareUpgradeToAll() {
  ForEachClient([this](const Client& client) { SendRequiredSoftwareUpgrade(client); });
}

}  // namespace nexalis
