// Reconnection of remote devices.
//
// Automatic reconnection asks the master server for a new connection to a
// remembered device ("connect_remote_dev") when its node shows it again; it
// runs on the deferred work loop, one attempt at a time, and waits for the
// server's acknowledgement and answer. Each wait is bounded (an unanswered
// attempt counts as refused) and ends when the master channel fails its
// pending requests, so an attempt never holds the loop or the session's end.
// A device is asked for by one request at a time: while the master server
// still sets up a connection of this computer to it (an answer that did not
// come in time), no other request is sent; that connection's share or end
// decides what comes next.
// Refusals retry after 10, 20, 30 and 40 s; the fifth disables the device.
// The memory of remembered devices counts the refusals: each refused or
// unanswered attempt is counted there as it ends, an accepted one starts
// the count again, and so does remembering or forgetting the device.
//
// An accepted attempt whose connection ends without ever linking (the nodes
// cannot reach each other, both still online) is followed by the next
// attempt only after a wait: 10 s, doubled after each such connection up to
// 60 s, so that a cut link costs the master server a few requests a minute
// instead of one request per failed link. Meanwhile the device's node is
// checked every 3 s through the node table's probes of its endpoints (those
// it announced and those this computer last dialled it at, all at once, a
// silent one holding up no other check); once a check finds it
// unreachable, the first check that reaches it again asks for its waiting
// devices at once, and a connection to one of them whose set-up still
// dials endpoints that do not answer dials the one the check reached next. While the node is away (offline to the master server)
// it is not checked, and its devices keep their waits and counts: its
// return asks for those whose wait ran out meanwhile, once, the others
// wait on, however a device offered again would be asked for otherwise
// (a master link that keeps dropping costs no more requests than a cut
// peer link), and a probe that reaches it after its return asks for all
// of them. A connection that is shared ends the wait; one
// that ends within a minute of that (the longest wait) counts as one that
// never linked, so a link that keeps dying is asked for no more often than
// the waits allow. The wait starts again from zero when a connection to the
// device held that long or the node turns reachable, and ends when the
// device leaves its node or is no longer remembered.
//
// A device that came back under another id (plugged into another port) is
// remembered under its old id: an attempt names the device by its present
// id, as the master server knows it at its node, and reads the parameters
// remembered under the old one. Once the master server accepted it, the
// device is remembered under its present id in place of the old one.
//
// Keep-device reconnection asks for a new link of an established connection
// whose network stream broke ("reconnect_dev"), and retries a refusal every
// 3 s while the connection still waits and its peer is online.
#include <algorithm>
#include <tuple>
#include <vector>

#include "common/core/Logging.h"
#include "common/core/Semaphore.h"
#include "common/json/Helpers.h"
#include "daemon/process/DaemonSettings.h"
#include "daemon/session/MasterWords.h"
#include "daemon/session/SessionImpl.h"

namespace nexalis {

namespace {

constexpr int kLogChannel = 0;
// Error word of an attempt whose answer did not come in time.
constexpr const char* kNoAnswer = "no_answer";
// Members of a remembered device's parameters.
constexpr const char* kDevInfo = "dev_info";
constexpr const char* kConnParams = "conn_params";

// The "link" member of a request: the preferred paths of the setting
// "connect_link" (kept as JSON text), from protocol version 5 on; null when
// none is to be sent.
Json::Value ConnectLink(int protocolVersion) {
  if (protocolVersion <= 4) return Json::Value();
  Json::Value link = Settings::Daemon::GetConnectLink();
  if (!link.isArray() || link.empty()) return Json::Value();
  return link;
}

}  // namespace

// The answer one automatic reconnection waits for. The handlers may run
// after the attempt gave up; they only touch this record.
struct SessionImpl::ReconnectWait {
  Core::Semaphore semaphore;
  std::mutex mutex;
  bool acknowledged = false;
  bool aborted = false;
  std::string error;
};

bool SessionImpl::PostDeferredTask(std::function<void(SessionImpl&)> task, int64_t delayMs) {
  Core::WorkLoop::Ptr loop = deferredLoop_;
  if (!loop) return false;
  std::weak_ptr<SessionImpl> weak = Self();
  auto run = [weak, task = std::move(task)] {
    std::shared_ptr<SessionImpl> self = weak.lock();
    if (self && !self->terminating_) task(*self);
  };
  if (delayMs > 0) return loop->PerformAfter(delayMs, std::move(run)) != 0;
  return loop->Perform(std::move(run));
}

bool SessionImpl::DisableAutoReconnect(const std::string& devid, const std::string& nid) {
  NX_LOGGER(kLogChannel);
  logger.Info("Disable auto-reconnect to device '%s' at node #%s", devid.c_str(), nid.c_str());
  ForgetReconnectOnShare(nid, devid);
  autoReconnect_->DisableDevice(nid, devid);
  PostDeferredTask([nid](SessionImpl& session) { session.PruneLinkBackoffs(nid); });
  return true;
}

bool SessionImpl::IsConnectionEnded(const std::string& cid) {
  std::lock_guard<std::mutex> lock(connectionEndsMutex_);
  return endedConnections_.count(cid) != 0;
}

void SessionImpl::MarkConnectionEnded(const std::string& cid, const std::string& nidServer, const std::string& devid) {
  if (cid.empty()) return;
  std::lock_guard<std::mutex> lock(connectionEndsMutex_);
  const auto [entry, added] = endedConnections_.emplace(cid, std::make_pair(nidServer, devid));
  if (!added) {
    if (!devid.empty()) entry->second = {nidServer, devid};
    return;
  }
  endedOrder_.push_back(cid);
  if (endedOrder_.size() > kEndedConnectionsKept) {
    endedConnections_.erase(endedOrder_.front());
    endedOrder_.pop_front();
  }
}

void SessionImpl::ForgetEndedConnections() {
  std::lock_guard<std::mutex> lock(connectionEndsMutex_);
  endedConnections_.clear();
  endedOrder_.clear();
}

bool SessionImpl::GetEndedConnectionDevice(const std::string& cid, std::string& nidServer, std::string& devid) {
  std::lock_guard<std::mutex> lock(connectionEndsMutex_);
  auto found = endedConnections_.find(cid);
  if (found == endedConnections_.end() || found->second.second.empty()) return false;
  std::tie(nidServer, devid) = found->second;
  return true;
}

void SessionImpl::EndReconnectWait() {
  std::shared_ptr<ReconnectWait> wait;
  {
    std::lock_guard<std::mutex> lock(reconnectMutex_);
    wait = reconnectWait_;
  }
  if (!wait) return;
  {
    std::lock_guard<std::mutex> lock(wait->mutex);
    wait->aborted = true;
  }
  wait->semaphore.Signal();
  wait->semaphore.Signal();
}

void SessionImpl::DoAutoReconnect(const std::string& devid, const std::string& nid) {
  NX_LOGGER(kLogChannel);
  logger.Debug("#reconnect node %s device %s", nid.c_str(), devid.c_str());
  if (autoReconnect_->GetWaitingDevices(nid).count(devid) == 0) {
    logger.Debug("#reconnect device not in candidates");
    return;
  }
  // The remembered id the present device stands for.
  std::string remembered = devid;
  autoReconnect_->GetPendingId(nid, devid, remembered);
  Json::Value params;
  if (!autoReconnect_->GetDeviceParams(nid, remembered, params)) {
    logger.Error("There is no registered pending connection at Node#%s of device '%s'", nid.c_str(), devid.c_str());
    return;
  }
  std::string cid;
  if (connections_->FindDeviceConnection(nid, devid, cid)) {
    if (connections_->IsConnectionActive(cid)) {
      logger.Warning("Connection to device '%s' at Node#%s was already established: #%s.", devid.c_str(), nid.c_str(),
                     cid.c_str());
      // The device is in use: it waits no longer.
      PauseLinkBackoff(nid, devid);
    } else {
      logger.Error("Connection to device '%s' at Node#%s is being terminated: #%s. Schedule later.", devid.c_str(),
                   nid.c_str(), cid.c_str());
      PostDeferredTask([devid, nid](SessionImpl& session) { session.DoAutoReconnect(devid, nid); },
                       options_.auto_reconnect_busy_ms);
    }
    return;
  }
  // The connection of an earlier request is still being set up (its answer
  // did not come in time): its share or its end decides what comes next,
  // and a second request would only compete with it for the device.
  if (FindConnectionUnderWay(nid, devid, cid)) {
    logger.Info("Connection #%s to device '%s' at Node#%s is under way: no other request now", cid.c_str(),
                devid.c_str(), nid.c_str());
    return;
  }

  logger.Info("Auto-reconnecting device '%s' at Node#%s...", devid.c_str(), nid.c_str());
  const Json::Value& connParams = params[kConnParams];
  Json::Value request(Json::objectValue);
  request[master::kCmd] = master::kConnectRemoteDev;
  request[master::kDevid] = devid;
  request[master::kNidClient] = GetNodeId();
  request[master::kNidServer] = nid;
  request[master::kZip] = connParams.isObject() ? connParams[master::kZip] : Json::Value();
  request[master::kRestore] = true;
  if (connParams.isObject() && connParams.isMember(master::kKeepdev)) {
    // Sent as a boolean, whatever form the record keeps it in.
    const Json::Value& keepdev = connParams[master::kKeepdev];
    request[master::kKeepdev] = (keepdev.isBool() || keepdev.isNumeric()) && keepdev.asBool();
  }
  Json::Value link = ConnectLink(protocolVersion_);
  if (!link.isNull()) request[master::kLink] = link;

  JSON::Connection::Ptr master = GetMasterConnection();
  if (!master) {
    logger.Warning("No connection to Master: 'connect_remote_dev' of device '%s' at Node#%s dropped", devid.c_str(),
                   nid.c_str());
    return;
  }
  auto wait = std::make_shared<ReconnectWait>();
  {
    std::lock_guard<std::mutex> lock(reconnectMutex_);
    reconnectWait_ = wait;
  }
  logger.Debug("Auto-reconnect: sending 'connect_remote_dev' to server...");
  master->Request(
      request,
      [wait](const Json::Value&) {
        {
          std::lock_guard<std::mutex> lock(wait->mutex);
          wait->acknowledged = true;
        }
        wait->semaphore.Signal();
      },
      [wait](const Json::Value&) { wait->semaphore.Signal(); },
      [wait](const std::string& error, const Json::Value&) {
        {
          std::lock_guard<std::mutex> lock(wait->mutex);
          wait->error = error.empty() ? master::kError : error;
        }
        wait->semaphore.Signal();
      });

  // One bounded wait for each answer; silence counts as a refusal.
  auto waitOnce = [&]() {
    if (wait->semaphore.Wait(static_cast<long long>(options_.auto_reconnect_answer_ms))) return;
    std::lock_guard<std::mutex> lock(wait->mutex);
    if (wait->error.empty()) wait->error = kNoAnswer;
  };
  logger.Debug("Waiting for ACK on 'connect_remote_dev'...");
  waitOnce();
  std::string error;
  bool acknowledged = false;
  bool aborted = false;
  {
    std::lock_guard<std::mutex> lock(wait->mutex);
    error = wait->error;
    acknowledged = wait->acknowledged;
    aborted = wait->aborted;
  }
  if (acknowledged && error.empty() && !aborted) {
    logger.Debug("Waiting for response on 'connect_remote_dev'...");
    waitOnce();
    std::lock_guard<std::mutex> lock(wait->mutex);
    error = wait->error;
    aborted = wait->aborted;
  }
  {
    std::lock_guard<std::mutex> lock(reconnectMutex_);
    if (reconnectWait_ == wait) reconnectWait_.reset();
  }
  if (aborted) {
    logger.Debug("Auto-reconnect of device '%s' at Node#%s ended with the session", devid.c_str(), nid.c_str());
    return;
  }
  if (error.empty()) {
    logger.Debug("Reconnecting complete successfully.");
    autoReconnect_->ResetReconnectAttempts(nid, remembered);
    if (remembered != devid) RememberUnderPresentId(devid, remembered, nid, params);
    return;
  }

  logger.Error("Server did not acknowledged 'connect_remote_dev' request: %s", error.c_str());
  autoReconnect_->CountFailedAttempt(nid, remembered);
  const int attempts = autoReconnect_->GetReconnectAttempts(nid, remembered);
  if (error == master::kAlreadyExists || error == master::kDeviceNotFound) return;
  if (attempts > kAutoReconnectMaxFailures || error == master::kDeviceBusy) {
    DisableAutoReconnect(remembered, nid);
    control_->SendNotifyListDevsToAll(nid);
    return;
  }
  PostDeferredTask([devid, nid](SessionImpl& session) { session.DoAutoReconnect(devid, nid); },
                   attempts * options_.auto_reconnect_unit_ms);
}

bool SessionImpl::FindConnectionUnderWay(const std::string& nid, const std::string& devid, std::string& cid) {
  Json::Value conns;
  if (!nodes_->GetDevConnectionsArray(nid, devid, conns)) return false;
  const std::string own = GetNodeId();
  for (const Json::Value& conn : conns) {
    if (JSON::TextOf(conn, master::kNidClient) != own || JSON::TextOf(conn, master::kSt) == master::kDeleted) {
      continue;
    }
    cid = JSON::TextOf(conn, master::kCid);
    return true;
  }
  return false;
}

void SessionImpl::RememberUnderPresentId(const std::string& devid, const std::string& remembered,
                                         const std::string& nid, const Json::Value& params) {
  NX_LOGGER(kLogChannel);
  Json::Value device;
  const Json::Value info =
      nodes_->GetDeviceInfo(nid, devid, device) && device.isObject() ? device[master::kInfo] : params[kDevInfo];
  logger.Info("Device '%s' at Node#%s is remembered as '%s' from now on", remembered.c_str(), nid.c_str(),
              devid.c_str());
  autoReconnect_->EnableDevice(nid, devid, info, params[kConnParams]);
  // Unless it gave way as a twin of the present one already.
  autoReconnect_->DisableDevice(nid, remembered);
}

void SessionImpl::DoDeferAutoReconnect(const std::string& devid, const std::string& nid) {
  Core::WorkLoop::Ptr loop = deferredLoop_;
  if (!loop) return;
  DeferredReconnect& record = deferredReconnects_[nid];
  if (record.timer != 0) loop->Cancel(record.timer);
  record.devids.insert(devid);
  std::weak_ptr<SessionImpl> weak = Self();
  record.timer = loop->PerformAfter(options_.auto_reconnect_defer_ms, [weak, nid] {
    std::shared_ptr<SessionImpl> self = weak.lock();
    if (self && !self->terminating_) {
      // The timer has fired: its id is no longer one to cancel.
      auto found = self->deferredReconnects_.find(nid);
      if (found != self->deferredReconnects_.end()) found->second.timer = 0;
      self->DoUnDeferAutoReconnect(nid);
    }
  });
}

void SessionImpl::DoUnDeferAutoReconnect(const std::string& nid) {
  Core::WorkLoop::Ptr loop = deferredLoop_;
  DeferredReconnect& record = deferredReconnects_[nid];
  if (record.timer != 0 && loop) loop->Cancel(record.timer);
  const std::set<std::string> devids = std::move(record.devids);
  deferredReconnects_.erase(nid);
  for (const std::string& devid : devids) {
    PostDeferredTask([devid, nid](SessionImpl& session) { session.DoAutoReconnect(devid, nid); });
  }
}

// ---- Back-off of connections that never linked ---------------------------

int64_t SessionImpl::LinkBackoffDelay(int failures) const {
  const int64_t longest = std::max<int64_t>(options_.auto_reconnect_backoff_max_ms, 0);
  int64_t delay = std::max<int64_t>(options_.auto_reconnect_backoff_ms, 0);
  for (int n = 1; n < failures && delay < longest; ++n) delay *= 2;
  return std::min(delay, longest);
}

void SessionImpl::DoBackOffAutoReconnect(const std::string& devid, const std::string& nid) {
  NX_LOGGER(kLogChannel);
  Core::WorkLoop::Ptr loop = deferredLoop_;
  if (!loop) return;
  if (autoReconnect_->GetWaitingDevices(nid).count(devid) == 0) {
    logger.Debug("#reconnect device not in candidates");
    return;
  }
  LinkBackoff& backoff = linkBackoffs_[{nid, devid}];
  if (backoff.timer != 0) loop->Cancel(backoff.timer);
  ++backoff.failures;
  backoff.linked = false;
  backoff.due = false;
  const int64_t delay = LinkBackoffDelay(backoff.failures);
  logger.Info("Connection to device '%s' at Node#%s did not link (%d in a row): asking again in %lld ms",
              devid.c_str(), nid.c_str(), backoff.failures, static_cast<long long>(delay));
  std::weak_ptr<SessionImpl> weak = Self();
  backoff.timer = loop->PerformAfter(delay, [weak, nid, devid] {
    std::shared_ptr<SessionImpl> self = weak.lock();
    if (!self || self->terminating_) return;
    // The timer has fired: its id is no longer one to cancel; the count
    // stays until a connection links.
    auto found = self->linkBackoffs_.find({nid, devid});
    if (found == self->linkBackoffs_.end()) return;
    found->second.timer = 0;
    self->EndLinkWait(nid, devid);
  });
  WatchReachability(nid);
}

void SessionImpl::EndLinkWait(const std::string& nid, const std::string& devid) {
  NX_LOGGER(kLogChannel);
  auto found = linkBackoffs_.find({nid, devid});
  if (found == linkBackoffs_.end()) return;
  LinkBackoff& backoff = found->second;
  Core::WorkLoop::Ptr loop = deferredLoop_;
  if (backoff.timer != 0 && loop) loop->Cancel(backoff.timer);
  backoff.timer = 0;
  // A device its node does not offer now (the node is away) is asked for
  // on the node's return; the count stays.
  if (autoReconnect_->GetWaitingDevices(nid).count(devid) == 0) {
    backoff.due = true;
    logger.Debug("#reconnect the wait of device '%s' at Node#%s ran out while it is not offered", devid.c_str(),
                 nid.c_str());
    return;
  }
  DoAutoReconnect(devid, nid);
}

void SessionImpl::ResetLinkBackoff(const std::string& nid, const std::string& devid) {
  auto found = linkBackoffs_.find({nid, devid});
  if (found == linkBackoffs_.end()) return;
  Core::WorkLoop::Ptr loop = deferredLoop_;
  if (found->second.timer != 0 && loop) loop->Cancel(found->second.timer);
  linkBackoffs_.erase(found);
}

void SessionImpl::PauseLinkBackoff(const std::string& nid, const std::string& devid) {
  auto found = linkBackoffs_.find({nid, devid});
  if (found == linkBackoffs_.end()) return;
  Core::WorkLoop::Ptr loop = deferredLoop_;
  if (found->second.timer != 0 && loop) loop->Cancel(found->second.timer);
  found->second.timer = 0;
  found->second.linked = true;
  found->second.due = false;
}

bool SessionImpl::HasWaitingBackoff(const std::string& nid) const {
  for (auto it = linkBackoffs_.lower_bound({nid, std::string()}); it != linkBackoffs_.end() && it->first.first == nid;
       ++it) {
    if (!it->second.linked) return true;
  }
  return false;
}

void SessionImpl::ResumeBackedOff(const std::string& nid) {
  NX_LOGGER(kLogChannel);
  Core::WorkLoop::Ptr loop = deferredLoop_;
  const AutoReconnect::DeviceIds waiting = autoReconnect_->GetWaitingDevices(nid);
  std::vector<std::string> devids;
  auto it = linkBackoffs_.lower_bound({nid, std::string()});
  while (it != linkBackoffs_.end() && it->first.first == nid) {
    // A device whose connection linked is in use: it keeps its count. One
    // its node does not offer now (the node is away) keeps its wait for
    // the node's return.
    if (it->second.linked || waiting.count(it->first.second) == 0) {
      ++it;
      continue;
    }
    if (it->second.timer != 0 && loop) loop->Cancel(it->second.timer);
    devids.push_back(it->first.second);
    it = linkBackoffs_.erase(it);
  }
  reachabilityWatches_.erase(nid);
  for (const std::string& devid : devids) {
    logger.Info("Node#%s is reachable: device '%s' is asked for again now", nid.c_str(), devid.c_str());
    PostDeferredTask([devid, nid](SessionImpl& session) { session.DoAutoReconnect(devid, nid); });
  }
}

void SessionImpl::ResumeAfterReturn(const std::string& nid) {
  const AutoReconnect::DeviceIds waiting = autoReconnect_->GetWaitingDevices(nid);
  for (auto it = linkBackoffs_.lower_bound({nid, std::string()}); it != linkBackoffs_.end() && it->first.first == nid;
       ++it) {
    LinkBackoff& backoff = it->second;
    if (backoff.linked || !backoff.due || waiting.count(it->first.second) == 0) continue;
    backoff.due = false;
    AskAfterDueLinkWait(nid, it->first.second);
  }
  // Checks stopped while the node was away.
  if (HasWaitingBackoff(nid)) WatchReachability(nid);
}

bool SessionImpl::LinkWaitDecides(const std::string& nid, const std::string& devid) {
  NX_LOGGER(kLogChannel);
  auto found = linkBackoffs_.find({nid, devid});
  if (found == linkBackoffs_.end() || found->second.linked) return false;
  LinkBackoff& backoff = found->second;
  if (backoff.timer != 0) {
    logger.Info("Device '%s' at Node#%s is offered again while it waits after connections that never linked: its "
                "wait's end asks for it",
                devid.c_str(), nid.c_str());
    return true;
  }
  if (!backoff.due) return false;
  backoff.due = false;
  AskAfterDueLinkWait(nid, devid);
  return true;
}

void SessionImpl::AskAfterDueLinkWait(const std::string& nid, const std::string& devid) {
  NX_LOGGER(kLogChannel);
  logger.Info("Node#%s offers device '%s' again: its wait ran out while it was not offered, it is asked for now",
              nid.c_str(), devid.c_str());
  PostDeferredTask([devid, nid](SessionImpl& session) { session.DoAutoReconnect(devid, nid); });
}

void SessionImpl::PruneLinkBackoffs(const std::string& nid) {
  Core::WorkLoop::Ptr loop = deferredLoop_;
  // A node that is away reports no devices: its devices' waits stay until
  // it is back and says which it offers.
  if (nodes_->GetNodeStatus(nid) != master::kOnl) return;
  const AutoReconnect::DeviceIds waiting = autoReconnect_->GetWaitingDevices(nid);
  auto it = linkBackoffs_.lower_bound({nid, std::string()});
  while (it != linkBackoffs_.end() && it->first.first == nid) {
    if (waiting.count(it->first.second) != 0) {
      ++it;
      continue;
    }
    if (it->second.timer != 0 && loop) loop->Cancel(it->second.timer);
    it = linkBackoffs_.erase(it);
  }
}

void SessionImpl::DialWhereReached(const std::string& nid) {
  NX_LOGGER(kLogChannel);
  const std::string endpoint = nodes_->LastReachedEndpoint(nid);
  if (endpoint.empty()) return;
  for (auto it = linkBackoffs_.lower_bound({nid, std::string()}); it != linkBackoffs_.end() && it->first.first == nid;
       ++it) {
    std::string cid;
    if (!FindConnectionUnderWay(nid, it->first.second, cid) || !connector_->DialAnswering(cid, endpoint)) continue;
    logger.Info("Connection #%s to device '%s' at Node#%s dials %s next, where the node answers", cid.c_str(),
                it->first.second.c_str(), nid.c_str(), endpoint.c_str());
  }
}

void SessionImpl::WatchReachability(const std::string& nid) {
  auto found = reachabilityWatches_.find(nid);
  if (found != reachabilityWatches_.end()) return;
  ReachabilityWatch& watch = reachabilityWatches_[nid];
  watch.generation = ++reachabilityChecks_;
  CheckReachability(nid, watch.generation);
}

void SessionImpl::CheckReachability(const std::string& nid, uint64_t generation) {
  NX_LOGGER(kLogChannel);
  auto found = reachabilityWatches_.find(nid);
  if (found == reachabilityWatches_.end() || found->second.generation != generation) return;
  // A node that is away is not checked: its return asks for its devices.
  if (!HasWaitingBackoff(nid) || nodes_->GetNodeStatus(nid) != master::kOnl) {
    reachabilityWatches_.erase(found);
    return;
  }
  const uint64_t check = ++found->second.checks;
  std::weak_ptr<SessionImpl> weak = Self();
  // The answer comes on a prober thread, or from whoever drops the check;
  // it runs on this loop after this task.
  const bool checking =
      nodes_->CheckReachable(nid, [weak, nid, generation, check](Session::NodesManager::Reach reach) {
        if (std::shared_ptr<SessionImpl> self = weak.lock()) {
          self->PostDeferredTask([nid, generation, check, reach](SessionImpl& session) {
            session.OnReachabilityChecked(nid, generation, check, reach);
          });
        }
      });
  if (!checking) {
    // No endpoint of the node ever answered a probe: only the waits count.
    logger.Debug("#reconnect Node#%s has no probed endpoint to check", nid.c_str());
    reachabilityWatches_.erase(found);
    return;
  }
  // The next check comes after the interval whether or not this one has
  // answered: an endpoint that stays silent holds only its own probe, not
  // the checks of the others.
  PostDeferredTask([nid, generation](SessionImpl& session) { session.CheckReachability(nid, generation); },
                   std::max<int64_t>(options_.auto_reconnect_check_ms, 1));
}

void SessionImpl::OnReachabilityChecked(const std::string& nid, uint64_t generation, uint64_t check,
                                        Session::NodesManager::Reach reach) {
  NX_LOGGER(kLogChannel);
  using Reach = Session::NodesManager::Reach;
  auto found = reachabilityWatches_.find(nid);
  if (found == reachabilityWatches_.end() || found->second.generation != generation) return;
  ReachabilityWatch& watch = found->second;
  // A check that answers after a later one tells nothing newer.
  if (check <= watch.answered) return;
  watch.answered = check;
  if (reach == Reach::kUnknown || !HasWaitingBackoff(nid)) {
    reachabilityWatches_.erase(found);
    return;
  }
  if (reach == Reach::kReached && watch.unreached) {
    logger.Info("Node#%s answers again", nid.c_str());
    DialWhereReached(nid);
    ResumeBackedOff(nid);
    return;
  }
  if (reach == Reach::kUnreached && !watch.unreached) {
    logger.Info("Node#%s does not answer: its devices wait", nid.c_str());
    watch.unreached = true;
  }
}

// ---- Keep-device reconnection ------------------------------------------------

bool SessionImpl::SendReconnectDev(const std::string& cid) {
  NX_LOGGER(kLogChannel);
  if (!active_) return false;
  Json::Value request(Json::objectValue);
  request[master::kCmd] = master::kReconnectDev;
  request[master::kCid] = cid;
  Json::Value link = ConnectLink(protocolVersion_);
  if (!link.isNull()) request[master::kLink] = link;
  JSON::Connection::Ptr master = GetMasterConnection();
  if (!master) {
    logger.Warning("No connection to Master: 'reconnect_dev' of #%s not sent", cid.c_str());
    return false;
  }
  std::shared_ptr<SessionImpl> self = Self();
  master->Request(
      request,
      [](const Json::Value&) {
        NX_LOGGER(kLogChannel);
        logger.Debug("ACK");
      },
      [](const Json::Value&) {
        NX_LOGGER(kLogChannel);
        logger.Debug("OK");
      },
      [self, cid](const std::string& error, const Json::Value&) {
        NX_LOGGER(kLogChannel);
        logger.Info("Connection %s: Reconnect error: %s", cid.c_str(), error.c_str());
        if (!self->workLoop_) return;
        if (error == master::kConnectionNotFound) {
          logger.Debug("Connection %s not found: let's close it now.", cid.c_str());
          self->PostTask([cid](SessionImpl& session) { session.connections_->Close(cid); });
        } else {
          logger.Debug("Try to reconnect connection %s again.", cid.c_str());
          self->PostTask([cid](SessionImpl& session) { session.OnKeepdevReconnect(cid); },
                         self->options_.keepdev_reconnect_retry_ms);
        }
      });
  return true;
}

void SessionImpl::OnKeepdevReconnect(const std::string& cid) {
  NX_LOGGER(kLogChannel);
  if (!active_) return;
  if (!connections_->IsConnectionActive(cid)) {
    logger.Debug("Connection %s is no more active", cid.c_str());
    return;
  }
  if (!connections_->IsWaitingReconnect(cid)) {
    logger.Debug("Connection %s no more waiting reconnect", cid.c_str());
    return;
  }
  const std::string peer = connections_->GetConnectionPeerNode(cid);
  std::string status;
  {
    std::lock_guard<std::mutex> lock(nodesMutex_);
    status = nodes_->GetNodeStatus(peer);
  }
  if (status == master::kOnl) {
    SendReconnectDev(cid);
  } else {
    logger.Debug("Connection %s with node %s: node is not online (%s)", cid.c_str(), peer.c_str(), status.c_str());
  }
}

}  // namespace nexalis
