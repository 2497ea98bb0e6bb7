// The device-connection table: how a row lives and ends, keep-device
// reconnection, and the transports' callbacks.
#include <vector>

#include "common/core/Logging.h"
#include "common/core/Tools.h"
#include "common/json/Helpers.h"
#include "daemon/connections/DeviceConnections.h"
#include "daemon/connections/DeviceConnectionsRow.h"

namespace nexalis {

namespace {

constexpr int kLogChannel = 0;

// Reads one text member, passing "" as the fallback. When the object belongs to a row, the caller
// holds that row's mutex, as the methods below do.
std::string Text(const Json::Value& object, const char* key) { return JSON::MaybeGetStringFromJson(object, key, ""); }

}  // namespace

// ---- The transports' callbacks --------------------------------------------------------

void Session::DeviceConnections::UTLaunched(uint32_t connectionId, bool, int status) {
  NX_LOGGER(kLogChannel);
  const std::string cid = std::to_string(connectionId);
  logger.Info("Peer connection #%s was launched.", cid.c_str());
  RowPtr row = Find(cid);
  if (!row) {
    // Already removed (ended from the other side, or replaced on reconnect).
    logger.Info("Peer connection #%s was not registered", cid.c_str());
    return;
  }
  // Makes the row count as active again, even after an earlier UTClosed on the same connection.
  row->closing = false;
  Json::Value command;
  {
    // The command is copied out so that the delegate is called without the row's mutex; a delegate
    // that asks the table about this row would otherwise block on it.
    std::lock_guard<std::mutex> lock(row->mutex);
    command = row->startCommand;
  }
  if (Delegate* delegate = GetDelegate()) delegate->DeviceConnectionWasLaunched(cid, command, status);
}

void Session::DeviceConnections::UTUpdated(uint32_t connectionId, const Json::Value& update) {
  NX_LOGGER(kLogChannel);
  const std::string cid = std::to_string(connectionId);
  logger.Info("Peer connection #%s was updated.", cid.c_str());
  RowPtr row = Find(cid);
  if (!row) {
    // Already removed (ended from the other side, or replaced on reconnect).
    logger.Info("Peer connection #%s was not registered", cid.c_str());
    return;
  }
  // The type check comes first because JsonCpp's isMember expects an object. An update without
  // "zip" changes nothing in the row and is not reported.
  if (!update.isObject() || !update.isMember("zip")) return;
  std::string nidServer;
  {
    std::lock_guard<std::mutex> lock(row->mutex);
    row->parameters["zip"] = update["zip"];
    nidServer = Text(row->parameters, "nid_server");
  }
  if (Delegate* delegate = GetDelegate()) {
    // The delegate gets the whole update, while the row stores just its "zip".
    delegate->DeviceConnectionParametersUpdated(cid, nidServer, row->devid, update);
  }
}

void Session::DeviceConnections::UTClosed(uint32_t connectionId, int) {
  NX_LOGGER(kLogChannel);
  const std::string cid = std::to_string(connectionId);
  logger.Info("Peer connection #%s was closed.", cid.c_str());
  RowPtr row = Find(cid);
  if (!row) {
    // Already removed (ended from the other side, or replaced on reconnect).
    logger.Info("Peer connection #%s was not registered", cid.c_str());
    return;
  }
  // The row stays in the table, marked as closing; it leaves when UTTerminated arrives.
  row->closing = true;
}

void Session::DeviceConnections::UTTerminated(uint32_t connectionId, bool, int error) {
  NX_LOGGER(kLogChannel);
  const std::string cid = std::to_string(connectionId);
  logger.Info("Peer connection #%s was terminated.", cid.c_str());
  RowPtr row = Find(cid);
  if (!row) {
    // Already removed (ended from the other side, or replaced on reconnect).
    logger.Info("Peer connection #%s is not registered", cid.c_str());
    return;
  }
  // Set before the delegate is told, so that a reconnect request arriving meanwhile finds the row
  // inactive.
  row->closing = true;
  std::string phase;
  std::string nidServer;
  {
    // Both texts are taken now, under the lock, because the delegate call below runs without it.
    std::lock_guard<std::mutex> lock(row->mutex);
    phase = Text(row->parameters, "phase");
    nidServer = Text(row->parameters, "nid_server");
  }
  logger.Debug("Notifying about removing connection #%s...", cid.c_str());
  if (Delegate* delegate = GetDelegate()) {
    const int64_t elapsed = Now() - row->startedMs;
    // Whole seconds, rounded down and not below zero: 2900 ms gives 2, and a clock that stepped
    // back gives 0.
    const time_t seconds = static_cast<time_t>(elapsed > 0 ? elapsed / 1000 : 0);
    delegate->DeviceConnectionWasTerminated(cid, row->devid, nidServer, phase, error, seconds);
  }
  logger.Debug("Notifications about Peer connection #%s removing were sent.", cid.c_str());
  logger.Debug("Removing Peer connection #%s...", cid.c_str());
  // Removal follows the report, so an emptied table in Terminate means that the delegate has
  // already heard of each row that ended this way. Swapping the two would let Terminate clear the
  // delegate before the report is sent.
  Remove(cid);
  logger.Info("Peer connection #%s was removed.", cid.c_str());
  EnumerateDevicesLater();
}

bool Session::DeviceConnections::UTReconnect(uint32_t connectionId) {
  const std::string cid = std::to_string(connectionId);
  if (Delegate* delegate = GetDelegate()) delegate->DeviceConnectionIsReconnecting(cid);
  // The result goes back to the transport: false when the row is gone or closing, true otherwise,
  // even if the request could not be sent.
  return DoReconnect(cid);
}

void Session::DeviceConnections::UTDisconnect(uint32_t connectionId) {
  const std::string cid = std::to_string(connectionId);
  // Passes on the wish alone; the row and its closing flag are left as they are.
  if (Delegate* delegate = GetDelegate()) delegate->DeviceConnectionWantsDisconnect(cid);
}

// ---- Ending rows ------------------------------------------------------------------------

bool Session::DeviceConnections::Close(const ConnectionId& cid) {
  NX_LOGGER(kLogChannel);
  RowPtr row = Find(cid);
  if (!row) {
    // An id the master server or a client named after the connection
    // ended (or before it was set up here): nothing to close, no fault.
    logger.Info("Peer connection #%s was not registered", cid.c_str());
    return false;
  }
  logger.Info("Terminating peer connection #%s...", cid.c_str());
  // The exchange lets one caller through, so a repeated Close returns true without a second
  // Terminate. No lock is held here, because a transport may report its end from inside Terminate,
  // which leads straight into UTTerminated.
  if (!row->closing.exchange(true)) row->transport->Terminate();
  logger.Info("Termination of peer connection #%s was started.", cid.c_str());
  return true;
}

void Session::DeviceConnections::CancelIncomplete() {
  NX_LOGGER(kLogChannel);
  if (!launched_) {
    logger.Warning("Already terminated");
    return;
  }
  // Walks a copy of the ids, since ending a row changes the table during the loop. Find then skips
  // the ids that have left in the meantime.
  for (const ConnectionId& cid : GetConnectionIds()) {
    RowPtr row = Find(cid);
    if (!row) continue;
    std::string state;
    {
      std::lock_guard<std::mutex> lock(row->mutex);
      // A row without master info keeps an empty state and therefore counts as incomplete. The
      // lock ends with this block: UTTerminated takes the same mutex and may run inside the
      // Terminate call below.
      if (row->masterInfo.isObject()) state = Text(row->masterInfo, "st");
    }
    if (state == "shared" || state == "reconnecting") continue;
    if (!row->closing.exchange(true)) {
      row->transport->Terminate();
      logger.Info("incomplete connection #%s is closing", cid.c_str());
    }
  }
}

void Session::DeviceConnections::StopAllConnections() {
  NX_LOGGER(kLogChannel);
  if (!launched_) {
    logger.Warning("Already terminated");
    return;
  }
  // Starts the end of the rows and returns without waiting. Unlike Terminate, it leaves launched_
  // set, so the table stays in use.
  for (const ConnectionId& cid : GetConnectionIds()) Close(cid);
}

void Session::DeviceConnections::Terminate() {
  NX_LOGGER(kLogChannel);
  // Clearing the flag in one step lets a single caller do the shutdown; a second one returns at
  // once, without waiting for the first.
  if (!launched_.exchange(false)) {
    logger.Debug("Already terminated");
    return;
  }
  logger.Info("Terminating...");
  for (const ConnectionId& cid : GetConnectionIds()) Close(cid);
  const int64_t deadline = Core::Tools::SteadyTime() + options_.terminateWaitMs;
  // Taken after the Close calls, since rows that end inside Close have to be able to leave the
  // table.
  std::unique_lock<std::mutex> lock(mutex_);
  while (!rows_.empty()) {
    const int64_t left = deadline - Core::Tools::SteadyTime();
    if (left <= 0) {
      // A transport that never ends must not hold the session's end.
      logger.Error("%zu peer connection(s) did not terminate within %lld ms; removing them", rows_.size(),
                   static_cast<long long>(options_.terminateWaitMs));
      for (const auto& entry : rows_) logger.Error("Removing peer connection #%s unterminated", entry.first.c_str());
      // These rows go without a DeviceConnectionWasTerminated report. A late callback from their
      // transports finds no row.
      rows_.clear();
      break;
    }
    logger.Info("Waiting for Peer Connections to terminate...");
    // Waiting releases mutex_, so rows can be removed meanwhile. Each wait is cut to the poll
    // interval or the time left: with a limit of 300 ms and a poll of 50 ms, the log line above
    // repeats about six times, and a remainder of 20 ms is waited as 20 ms.
    removed_.wait_for(lock, std::chrono::milliseconds(std::min(left, options_.terminatePollMs)),
                      [this] { return rows_.empty(); });
  }
  lock.unlock();
  // Cleared last, so that rows ending during the wait are still reported to the session.
  delegate_ = nullptr;
  logger.Info("Terminated.");
}

// ---- Keep-device reconnection ------------------------------------------------------------

bool Session::DeviceConnections::DisableKeepdev(const ConnectionId& cid) {
  NX_LOGGER(kLogChannel);
  if (!launched_) {
    logger.Error("DeviceConnections is dead.");
    return false;
  }
  RowPtr row = Find(cid);
  if (!row) return false;
  // Affects the transport's reconnecting alone; the connection itself is not closed.
  row->transport->DisableReconnect();
  return true;
}

bool Session::DeviceConnections::DoReconnect(const ConnectionId& cid) {
  NX_LOGGER(kLogChannel);
  // Refuses a row that is gone or closing, so a connection being ended is not brought back.
  if (!IsConnectionActive(cid)) {
    logger.Warning("Unable to reconnect device connection #%s. Probably it was already disconnected", cid.c_str());
    return false;
  }
  Delegate* delegate = GetDelegate();
  if (delegate != nullptr && delegate->DeviceConnectionWantsReconnect(cid)) {
    logger.Info("Trying to reconnect device connection #%s", cid.c_str());
  } else {
    logger.Warning("Failed to reconnect device connection #%s", cid.c_str());
    logger.Warning("Probably we lose connection to master server, we will try again later");
  }
  // True also when the request was not sent: the transport goes on waiting, and
  // OnKeepdevReconnectAgain or OnKeepdevReconnectToNode can ask again.
  return true;
}

// Collects the ids of rows whose transports wait for a new link; a null node means the rows of
// every peer. The callers run DoReconnect on the result after mutex_ is released, so the delegate
// is not called under it.
Session::DeviceConnections::ConnectionIds Session::DeviceConnections::CollectWaiting(const NodeId* node) {
  NX_LOGGER(kLogChannel);
  ConnectionIds waiting;
  std::lock_guard<std::mutex> lock(mutex_);
  for (const auto& [cid, row] : rows_) {
    if (node != nullptr && row->peerNodeId != *node) continue;
    // Runs under mutex_, so a transport's IsReconnecting must not call back into anything that
    // takes this lock.
    if (!row->transport->IsReconnecting()) continue;
    logger.Debug("connection %s is waiting for reconnect", cid.c_str());
    waiting.insert(cid);
  }
  return waiting;
}

void Session::DeviceConnections::OnKeepdevReconnectAgain() {
  NX_LOGGER(kLogChannel);
  logger.Debug("collecting connections waiting for reconnect...");
  for (const ConnectionId& cid : CollectWaiting(nullptr)) {
    logger.Debug("trying to reconnect connection %s...", cid.c_str());
    DoReconnect(cid);
  }
  logger.Debug("done");
}

void Session::DeviceConnections::OnKeepdevReconnectToNode(const NodeId& nid) {
  NX_LOGGER(kLogChannel);
  logger.Debug("collecting connections related to node %s waiting for reconnect...", nid.c_str());
  for (const ConnectionId& cid : CollectWaiting(&nid)) {
    logger.Debug("trying to reconnect connection %s...", cid.c_str());
    DoReconnect(cid);
  }
  logger.Debug("done");
}

// ---- The transports' delegate ---------------------------------------------------------------

Session::DeviceConnections* Session::DeviceConnections::Sink::Enter() {
  std::lock_guard<std::mutex> lock(mutex_);
  // The table is read and the call counted under one lock, so Detach sees either the count or a
  // call that got null. A null result is not counted and must not be followed by Leave.
  if (table_ != nullptr) ++active_;
  return table_;
}

void Session::DeviceConnections::Sink::Leave() {
  std::lock_guard<std::mutex> lock(mutex_);
  if (--active_ == 0) idle_.notify_all();
}

void Session::DeviceConnections::Sink::Detach() {
  std::unique_lock<std::mutex> lock(mutex_);
  // Cleared before the wait, so no new call can join; the wait then ends when the counted ones
  // have left. Calling this from inside a forwarded callback would wait for that very callback.
  table_ = nullptr;
  idle_.wait(lock, [this] { return active_ == 0; });
}

void Session::DeviceConnections::Sink::RetireIfNeeded(const std::shared_ptr<Sink>& sink) {
  if (sink->live_ <= 0) return;
  NX_LOGGER(kLogChannel);
  logger.Warning("%d USB transport(s) of a removed connection table have not ended; they report to nothing",
                 sink->live_.load());
  static std::mutex mutex;
  // The vector is allocated once and not deleted, so the sinks in it outlive even the destruction
  // of statics at process exit.
  static auto* retired = new std::vector<std::shared_ptr<Sink>>();
  std::lock_guard<std::mutex> lock(mutex);
  retired->push_back(sink);
}

void Session::DeviceConnections::Sink::UTLaunched(uint32_t connectionId, bool server, int status) {
  if (DeviceConnections* table = Enter()) {
    table->UTLaunched(connectionId, server, status);
    Leave();
  }
}

void Session::DeviceConnections::Sink::UTUpdated(uint32_t connectionId, const Json::Value& parameters) {
  if (DeviceConnections* table = Enter()) {
    table->UTUpdated(connectionId, parameters);
    Leave();
  }
}

void Session::DeviceConnections::Sink::UTClosed(uint32_t connectionId, int status) {
  if (DeviceConnections* table = Enter()) {
    table->UTClosed(connectionId, status);
    Leave();
  }
}

void Session::DeviceConnections::Sink::UTTerminated(uint32_t connectionId, bool server, int error) {
  // Counted down before Enter, so an end reported after Detach is counted too.
  --live_;
  if (DeviceConnections* table = Enter()) {
    table->UTTerminated(connectionId, server, error);
    Leave();
  }
}

bool Session::DeviceConnections::Sink::UTReconnect(uint32_t connectionId) {
  bool result = false;
  if (DeviceConnections* table = Enter()) {
    result = table->UTReconnect(connectionId);
    Leave();
  }
  // After Detach this is still false, which tells the transport that nobody takes up its
  // reconnect.
  return result;
}

void Session::DeviceConnections::Sink::UTDisconnect(uint32_t connectionId) {
  if (DeviceConnections* table = Enter()) {
    table->UTDisconnect(connectionId);
    Leave();
  }
}

}  // namespace nexalis
