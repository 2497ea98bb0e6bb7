// Device ownership and loopback connections: the claims a session makes on
// local devices for its connections (in the process-wide owner table and in
// its own ownership records), the multi-connection decisions and lists, and
// the loopback connections that keep a shared multi-connect device usable on
// this computer.
//
// A loopback connection is a USB server and a USB client of one local device
// inside the daemon, joined by an in-process relay stream pair; both
// transports carry the loopback id as their connection id and report to the
// session through a sink that outlives it. Loopback ids are drawn from the
// process-wide table (daemon/session/LoopbackIds.h), so that no other
// session's loopback and no master connection holds the same one. Loopback
// records are written on the deferred work loop only.
#include <chrono>

#include "common/core/Logging.h"
#include "common/net/RelaySocket.h"
#include "daemon/session/DeviceOwners.h"
#include "daemon/session/LoopbackIds.h"
#include "daemon/session/MasterWords.h"
#include "daemon/session/SessionImpl.h"
#include "usb/nuvo/proxy/Device.h"

namespace nexalis {

namespace {

constexpr int kLogChannel = 0;

// The "func" of an allow rule that lets a device serve several connections.
constexpr int kFuncMulticonn = 1;

// Null for a null device and for one that is not USB. The result is a plain pointer, valid only
// while the caller keeps the device's shared pointer.
USB::Device* AsUsbDevice(const BaseDevice::Ptr& device) { return dynamic_cast<USB::Device*>(device.get()); }

}  // namespace

// The loopback transports' delegate: forwards to the session while it lives.
// The transports hold a reference to it, so a sink whose transports have not
// all ended when the session goes is kept for the rest of the process.
class SessionImpl::LoopbackSink : public USB::Transport::Delegate {
 public:
  explicit LoopbackSink(SessionImpl* session) : session_(session) {}

  // Called once for each transport made; UTTerminated takes the count down again.
  void Created() { ++live_; }
  // No call reaches the session after this returns.
  void Detach() {
    std::unique_lock<std::mutex> lock(mutex_);
    // Cleared before waiting: later callbacks then get null from Enter, and only those already
    // inside must finish. Calling this from inside a forwarded callback would wait for itself
    // forever.
    session_ = nullptr;
    idle_.wait(lock, [this] { return active_ == 0; });
  }
  static void RetireIfNeeded(const std::shared_ptr<LoopbackSink>& sink) {
    if (!sink || sink->live_ <= 0) return;
    NX_LOGGER(kLogChannel);
    logger.Warning("%d loopback USB transport(s) have not ended; they report to nothing", sink->live_.load());
    static std::mutex mutex;
    // Allocated and never deleted, so the destruction of statics at process exit cannot take a
    // sink from a transport that still refers to it.
    static auto* retired = new std::vector<std::shared_ptr<LoopbackSink>>();
    std::lock_guard<std::mutex> lock(mutex);
    retired->push_back(sink);
  }

  void UTLaunched(uint32_t id, bool server, int status) override {
    if (SessionImpl* session = Enter()) {
      session->UTLaunched(id, server, status);
      Leave();
    }
  }
  void UTUpdated(uint32_t id, const Json::Value& parameters) override {
    if (SessionImpl* session = Enter()) {
      session->UTUpdated(id, parameters);
      Leave();
    }
  }
  void UTClosed(uint32_t id, int status) override {
    if (SessionImpl* session = Enter()) {
      session->UTClosed(id, status);
      Leave();
    }
  }
  void UTTerminated(uint32_t id, bool server, int status) override {
    // Counted ahead of Enter, so that an end is counted even when the session is already detached.
    --live_;
    if (SessionImpl* session = Enter()) {
      session->UTTerminated(id, server, status);
      Leave();
    }
  }
  bool UTReconnect(uint32_t id) override {
    // False is also the answer once the session is detached.
    bool result = false;
    if (SessionImpl* session = Enter()) {
      result = session->UTReconnect(id);
      Leave();
    }
    return result;
  }
  void UTDisconnect(uint32_t id) override {
    if (SessionImpl* session = Enter()) {
      session->UTDisconnect(id);
      Leave();
    }
  }

 private:
  // Checks the pointer and counts the caller in under one lock, so Detach cannot slip between the
  // two. The forwarded call itself runs without the mutex. A non-null result must be paired with
  // one Leave; after null there must be none.
  SessionImpl* Enter() {
    std::lock_guard<std::mutex> lock(mutex_);
    if (session_ != nullptr) ++active_;
    return session_;
  }
  void Leave() {
    std::lock_guard<std::mutex> lock(mutex_);
    // Notified with the mutex held: Detach cannot return, and its caller cannot go on to let the
    // sink go, until this call has let go of the mutex.
    if (--active_ == 0) idle_.notify_all();
  }

  std::mutex mutex_;
  std::condition_variable idle_;
  SessionImpl* session_;
  // Callbacks now inside the session, guarded by mutex_.
  int active_ = 0;
  // Transports made and not yet terminated. Atomic because it changes without mutex_.
  std::atomic<int> live_{0};
};

// ---- Helpers ------------------------------------------------------------------------------------

bool SessionImpl::PostIfAlive(std::function<void(SessionImpl&)> task) {
  // Tasks of the deferred loop run with a plain pointer and may run while
  // the session is being destroyed: then there is nothing left to post to.
  std::shared_ptr<SessionImpl> self = weak_from_this().lock();
  if (!self || !workLoop_) return false;
  // The captured pointer keeps the session alive until the task has run. Termination is checked
  // when the task runs and not when it is posted, so a task queued earlier is still dropped.
  return workLoop_->Perform([self, task = std::move(task)] {
    if (!self->terminating_) task(*self);
  });
}

bool SessionImpl::PostDeferred(std::function<void()> task) {
  // The local copy keeps the loop alive during the call. Unlike PostIfAlive, this adds no
  // reference to the session and no check of terminating_, so a task that captures a plain session
  // pointer must have run or been dropped before the session goes.
  Core::WorkLoop::Ptr loop = deferredLoop_;
  return loop && loop->Perform(std::move(task));
}

// The caller holds ownershipMutex_. The returned pointer keeps the device alive after the lock is
// released.
BaseDevice::Ptr SessionImpl::FindLocalDeviceLocked(const std::string& devid) {
  auto found = localDevices_.find(devid);
  return found == localDevices_.end() ? nullptr : found->second;
}

std::set<std::string> SessionImpl::GetOwnershipRecord(const std::string& devid) {
  // Returns a copy, which may be out of date once the lock is gone. An unclaimed device gives an
  // empty set.
  std::lock_guard<std::mutex> lock(ownershipMutex_);
  auto found = deviceConnections_.find(devid);
  return found == deviceConnections_.end() ? std::set<std::string>() : found->second;
}

std::vector<std::string> SessionImpl::GetLoopbackDevices() {
  std::lock_guard<std::mutex> lock(loopbackMutex_);
  std::vector<std::string> devices;
  // A device is listed from before its server is launched until both of its transports have ended
  // or the start has failed.
  for (const auto& entry : loopbacks_) devices.push_back(entry.second.devid);
  return devices;
}

// ---- Claims -------------------------------------------------------------------------------------

bool SessionImpl::RegisterConnection(const std::string& devid, const std::string& nid, const std::string& cid) {
  // A claim passes three gates: the device is local, no other node owns it, and the
  // multi-connection decision admits one more connection. Only then is cid recorded. False means
  // that this call added no connection.
  NX_LOGGER(kLogChannel);
  if (nid.empty()) {
    logger.Error("Invalid node id.");
    return false;
  }
  std::lock_guard<std::mutex> ownership(ownershipMutex_);
  BaseDevice::Ptr device = FindLocalDeviceLocked(devid);
  if (!device) {
    logger.Warning("Device '%s' not found.", devid.c_str());
    return false;
  }
  DeviceOwners& owners = DeviceOwners::Get();
  // Taken after ownershipMutex_, as in UnregisterConnection; the opposite order somewhere could
  // deadlock. Holding it to the end makes the owner check and the new entry one step for all
  // sessions of the process.
  std::lock_guard<std::mutex> table(owners.Mutex());
  const std::string owner = owners.GetOwnerLocked(devid);
  // A device without an owner, or owned by this same node, passes; the node may hold it through
  // several connections.
  if (!owner.empty() && owner != nid) {
    logger.Info("Device '%s' is wanted by node #%s but it's already owned by node #%s", devid.c_str(), nid.c_str(),
                owner.c_str());
    return false;
  }
  logger.Debug("Device '%s' is claimed by Node #%s", devid.c_str(), nid.c_str());
  // Remembers whether the owner is new, since a refused second connection must not take the device
  // from the node's first one.
  const bool entered = owner.empty();
  if (entered) owners.SetOwnerLocked(devid, nid);
  // Takes back the owner this call entered, when the claim is refused.
  auto refuse = [&] {
    if (entered) owners.RemoveOwnerLocked(devid);
    // A record this call made stays empty; drop it so that it means nothing.
    auto record = deviceConnections_.find(devid);
    // Erasing the entry leaves the outer record reference dangling, so whoever calls refuse has to
    // return at once.
    if (record != deviceConnections_.end() && record->second.empty()) deviceConnections_.erase(record);
    return false;
  };

  std::set<std::string>& record = deviceConnections_[devid];
  // A repeated cid counts as a failure but leaves the earlier claim standing.
  if (record.count(cid) != 0) {
    logger.Warning("Device '%s' already has connection '%s'", devid.c_str(), cid.c_str());
    return false;
  }
  auto decided = multiconnDecisions_.find(devid);
  if (decided != multiconnDecisions_.end()) {
    // The first accepted claim fixes the decision for as long as the device is claimed, even if
    // the lists change. With no matching rule the first cid stores 0 and is accepted; a second cid
    // of the same node finds 0 and is refused, while the first stays recorded.
    if (decided->second != 1) return refuse();
    record.insert(cid);
    return true;
  }

  int decision = 0;
  if (USB::Device* usb = AsUsbDevice(device)) {
    // Preset to multi-connection, so that an allow rule for which FindRule writes no func counts
    // as one.
    int func = kFuncMulticonn;
    const int found = bwlist_.FindRule(usb->vendorId, usb->productId, usb->release, &func);
    if (found == multiconn::Bwlist::kDenied) {
      logger.Warning("Connect to device '%s' is blocked by black list rule.", devid.c_str());
      return refuse();
    }
    if (found == multiconn::Bwlist::kAllowed && func == kFuncMulticonn) {
      decision = 1;
    } else if (cid == kLocalConnectionId) {
      // A loopback accepted here would store a decision other than 1 and so shut out the
      // connections of other users that it is meant to sit beside.
      logger.Warning("Can't make local connect to device '%s' because only single-connect allowed.", devid.c_str());
      return refuse();
    } else {
      // An allow rule reaching this point has a func other than 1, so the stored value refuses a
      // second connection either way.
      decision = found == multiconn::Bwlist::kAllowed ? func : 0;
    }
  }
  // Stored after the last possible refusal, so a refused first claim leaves no decision behind.
  multiconnDecisions_[devid] = decision;
  record.insert(cid);
  return true;
}

// Gives back one connection's claim. True means that the last one went and the device is free;
// false covers errors as well as a device that other connections still hold, so it is no sign of
// failure by itself.
bool SessionImpl::UnregisterConnection(const std::string& devid, const std::string& nid, const std::string& cid) {
  NX_LOGGER(kLogChannel);
  if (nid.empty()) {
    logger.Error("Invalid node id.");
    return false;
  }
  bool dropLoopback = false;
  bool startLoopback = false;
  bool cleared = false;
  {
    std::lock_guard<std::mutex> ownership(ownershipMutex_);
    DeviceOwners& owners = DeviceOwners::Get();
    std::lock_guard<std::mutex> table(owners.Mutex());
    const std::string owner = owners.GetOwnerLocked(devid);
    if (owner.empty()) {
      logger.Error("Device '%s' is not owned by any Node (but node #%s was trying to clear ownership)", devid.c_str(),
                   nid.c_str());
      return false;
    }
    if (owner != nid) {
      logger.Error("Device '%s' is owned by node #%s but node #%s was trying to clear ownership", devid.c_str(),
                   owner.c_str(), nid.c_str());
      return false;
    }
    std::set<std::string>& record = deviceConnections_[devid];
    // A cid that was never recorded is passed over silently; what counts is whether the record is
    // empty afterwards.
    record.erase(cid);
    if (!record.empty()) {
      // From {local, "7"}, removing "7" leaves the loopback alone, and it is checked for dropping.
      // Removing the local id instead leaves {"7"}, and nothing more happens.
      if (cid != kLocalConnectionId && record.size() == 1 && *record.begin() == kLocalConnectionId) {
        logger.Debug("Node #%s still has local connection to device '%s', ownership is kept.", nid.c_str(),
                     devid.c_str());
        dropLoopback = true;
      } else {
        logger.Debug("Node #%s still has %d connection(s) to device '%s', ownership is kept.", nid.c_str(),
                     static_cast<int>(record.size()), devid.c_str());
      }
    } else {
      logger.Info("Completely clear ownership of device '%s' because no active connections registered by node #%s.",
                  devid.c_str(), nid.c_str());
      owners.RemoveOwnerLocked(devid);
      deviceConnections_.erase(devid);
      // The next first claim reads the lists afresh.
      multiconnDecisions_.erase(devid);
      cleared = true;
      // The end of a loopback must not ask for a new one: a failed StartLoopback also comes
      // through here, and would then be retried without end.
      startLoopback = !terminating_ && cid != kLocalConnectionId;
    }
  }
  // Posted after both locks are released. The tasks take ownershipMutex_ themselves and check
  // again, because claims may have changed by the time they run.
  if (dropLoopback) PostIfAlive([devid](SessionImpl& session) { session.MaybeDropLoopbackConnection(devid); });
  if (startLoopback) PostIfAlive([devid](SessionImpl& session) { session.MaybeStartLoopbackConnection(devid); });
  return cleared;
}

void SessionImpl::ReleaseAllClaims() {
  NX_LOGGER(kLogChannel);
  // No transport callback reaches the session from here on.
  if (loopbackSink_) {
    // Detached before the live count is read: transports still running then keep a sink that
    // forwards nothing.
    loopbackSink_->Detach();
    LoopbackSink::RetireIfNeeded(loopbackSink_);
  }
  // Claims whose connections never reported their end would keep the device
  // from every other session of the process.
  const std::string nid = GetNodeId();
  std::lock_guard<std::mutex> ownership(ownershipMutex_);
  for (const auto& record : deviceConnections_) {
    if (DeviceOwners::Get().RemoveOwner(record.first, nid)) {
      logger.Warning("Ownership of device '%s' released with its session", record.first.c_str());
    }
  }
  deviceConnections_.clear();
  multiconnDecisions_.clear();
}

// ---- Multi-connection rules ---------------------------------------------------------------------

int SessionImpl::DeviceConnectionFindsMulticonnRule(const BaseDevice::Ptr& device) {
  if (!device) return 0;
  std::lock_guard<std::mutex> ownership(ownershipMutex_);
  auto decided = multiconnDecisions_.find(device->GetDevId());
  // A claimed device answers with the decision fixed at its first claim. If the lists deny it
  // later, this still gives 1 until the last connection leaves, while ClassifyMulticonnDevice
  // already reports it as denied.
  if (decided != multiconnDecisions_.end()) return decided->second;
  USB::Device* usb = AsUsbDevice(device);
  if (usb == nullptr) return 0;
  int func = kFuncMulticonn;
  if (bwlist_.FindRule(usb->vendorId, usb->productId, usb->release, &func) == multiconn::Bwlist::kAllowed) {
    return func;
  }
  return 0;
}

int SessionImpl::ClassifyMulticonnDevice(const BaseDevice::Ptr& device) {
  // Looks at the current lists only, never at a decision already made, and takes no ownership
  // lock. An allow rule with func 1 gives multi; an allow rule with another func gives single, as
  // does having no rule.
  USB::Device* usb = AsUsbDevice(device);
  if (usb == nullptr) return kClassNotUsb;
  int func = kFuncMulticonn;
  switch (bwlist_.FindRule(usb->vendorId, usb->productId, usb->release, &func)) {
    case multiconn::Bwlist::kDenied:
      return kClassDenied;
    case multiconn::Bwlist::kAllowed:
      return func == kFuncMulticonn ? kClassMulti : kClassSingle;
    default:
      return kClassSingle;
  }
}

bool SessionImpl::IsMulticonnAllowed(const BaseDevice::Ptr& device) {
  return AsUsbDevice(device) != nullptr && DeviceConnectionFindsMulticonnRule(device) == 1;
}

SessionImpl::VectorDevIds SessionImpl::SetMulticonnBwlist(const Json::Value& json) {
  NX_LOGGER(kLogChannel);
  const Devices devices = GetLocalDevices();
  std::map<std::string, int> before;
  // Classified before the lists are replaced, since the old class cannot be worked out afterwards.
  for (const auto& entry : devices) before[entry.first] = ClassifyMulticonnDevice(entry.second);
  // When the new lists are not taken, nobody is notified and no loopback is touched.
  if (!bwlist_.SetNewBwlist(json)) return {};

  VectorDevIds changed;
  for (const auto& entry : devices) {
    const std::string& devid = entry.first;
    const int now = ClassifyMulticonnDevice(entry.second);
    // Both passes walk the same device snapshot, so the lookup finds an entry for each id.
    if (now == before[devid]) continue;
    changed.push_back(devid);
    if (now == kClassMulti) {
      // A locked device is still reported as changed, but gets no loopback.
      if (!user_->IsDeviceLocked(devid)) {
        logger.Debug("Got new b/w rule for device '%s' - white list enabled. Maybe start loopback connect.",
                     devid.c_str());
        PostIfAlive([devid](SessionImpl& session) { session.MaybeStartLoopbackConnection(devid); });
      }
    } else {
      logger.Debug("Got new b/w rule for device '%s' - white list disabled. Maybe drop loopback connect.",
                   devid.c_str());
      // Also reached on a change from single to denied. That is harmless, because the task drops a
      // loopback only where one holds the device alone.
      PostIfAlive([devid](SessionImpl& session) { session.MaybeDropLoopbackConnection(devid); });
    }
  }
  control_->SendMulticonnBwlistToAll();
  control_->SendNotifyListDevsToAll(GetNodeId());
  return changed;
}

void SessionImpl::SendMulticonnDevicesDiff(const VectorDevIds& devids) {
  Devices changed;
  {
    // The lock covers only the collecting; the diff is sent after it is released. Ids whose device
    // has gone or is locked are left out.
    std::lock_guard<std::mutex> ownership(ownershipMutex_);
    for (const std::string& devid : devids) {
      BaseDevice::Ptr device = FindLocalDeviceLocked(devid);
      if (device && !user_->IsDeviceLocked(devid)) changed[devid] = device;
    }
  }
  if (!changed.empty()) SendDevicesDiff(&changed, nullptr);
}

// ---- Loopback decisions -------------------------------------------------------------------------

void SessionImpl::MaybeStartLoopbackConnection(const std::string& devid) {
  NX_LOGGER(kLogChannel);
  if (terminating_) return;
  BaseDevice::Ptr device;
  {
    std::lock_guard<std::mutex> ownership(ownershipMutex_);
    auto record = deviceConnections_.find(devid);
    // The claim is made before the transports, so this also stops a second start while the first
    // is still under way.
    if (record != deviceConnections_.end() && record->second.count(kLocalConnectionId) != 0) return;
    device = FindLocalDeviceLocked(devid);
    if (!device) {
      logger.Warning("Device '%s' not found.", devid.c_str());
      return;
    }
  }
  // The class reads the lists only; it needs no ownership lock.
  if (user_->IsDeviceLocked(devid) || !user_->IsDeviceMulti(devid) || ClassifyMulticonnDevice(device) != kClassMulti) {
    return;
  }
  logger.Warning("Should start local connect to device '%s' because multi-connect is allowed.", devid.c_str());
  // The state may change before StartLoopback runs on the deferred loop; its RegisterConnection
  // call is the check that decides.
  PostIfAlive([devid](SessionImpl& session) { session.MakeLoopbackConnection(devid); });
}

void SessionImpl::MaybeDropLoopbackConnection(const std::string& devid) {
  NX_LOGGER(kLogChannel);
  bool drop = false;
  {
    std::lock_guard<std::mutex> ownership(ownershipMutex_);
    auto record = deviceConnections_.find(devid);
    // Any other connection on the device keeps the loopback; the end of the last of them brings
    // the check back through UnregisterConnection.
    if (record == deviceConnections_.end() || record->second.size() != 1 ||
        *record->second.begin() != kLocalConnectionId) {
      return;
    }
    BaseDevice::Ptr device = FindLocalDeviceLocked(devid);
    if (!device) {
      logger.Warning("Device '%s' not found.", devid.c_str());
      return;
    }
    if (user_->IsDeviceLocked(devid)) {
      drop = true;
    } else if (USB::Device* usb = AsUsbDevice(device)) {
      // Reads the lists directly. DeviceConnectionFindsMulticonnRule would return the decision
      // stored with the loopback's own claim, hiding a changed rule, and would lock the already
      // held ownershipMutex_ again.
      int func = kFuncMulticonn;
      const bool allowed = bwlist_.FindRule(usb->vendorId, usb->productId, usb->release, &func) ==
                               multiconn::Bwlist::kAllowed &&
                           func == kFuncMulticonn;
      if (!allowed) {
        logger.Warning("Should break local connect to device '%s' because only single-connect allowed.",
                       devid.c_str());
        drop = true;
      }
    } else {
      drop = true;
    }
  }
  if (drop) PostIfAlive([devid](SessionImpl& session) { session.DropLoopbackConnection(devid); });
}

bool SessionImpl::MakeLoopbackConnection(const std::string& devid) {
  // Hands the work to the deferred loop, where loopback records are written. The true returned
  // below says nothing about whether the connection comes up.
  PostDeferred([this, devid] { StartLoopback(devid); });
  return true;
}

bool SessionImpl::DropLoopbackConnection(const std::string& devid) {
  PostDeferred([this, devid] { StopLoopback(devid); });
  return true;
}

void SessionImpl::StartAllLoopbackConnections() {
  NX_LOGGER(kLogChannel);
  for (const auto& entry : GetLocalDevices()) {
    const std::string& devid = entry.first;
    // IsMulticonnAllowed takes ownershipMutex_, so this must not be called with that lock held.
    if (user_->IsDeviceShared(devid) && IsMulticonnAllowed(entry.second) && user_->IsDeviceMulti(devid)) {
      logger.Debug("Trying to make loop back connection for device %s", devid.c_str());
      MakeLoopbackConnection(devid);
    }
  }
}

// ---- Loopback connections (deferred work loop) --------------------------------------------------

void SessionImpl::StartLoopback(const std::string& devid) {
  // Claims the device, draws an id, builds the stream pair and both transports, then launches only
  // the server. The client follows in OnLoopbackLaunched, once the server has reported success.
  NX_LOGGER(kLogChannel);
  if (terminating_) return;
  const std::string nid = GetNodeId();
  // Claimed first, so a refusal leaves nothing to undo. A device that already has its loopback
  // normally stops here, as its local id is recorded.
  if (!RegisterConnection(devid, nid, kLocalConnectionId)) return;
  {
    std::lock_guard<std::mutex> lock(loopbackMutex_);
    for (const auto& entry : loopbacks_) {
      if (entry.second.devid == devid && entry.second.server && entry.second.client) {
        logger.Info("Already have local connection to %s", devid.c_str());
        return;
      }
    }
  }
  BaseDevice::Ptr device;
  {
    std::lock_guard<std::mutex> ownership(ownershipMutex_);
    device = FindLocalDeviceLocked(devid);
  }
  const uint32_t id = LoopbackIds::Get().Acquire();
  if (id == 0) {
    logger.Error("No loopback connection id is free; no local connection to %s", devid.c_str());
    // Without this the device would stay owned with no connection to give it back.
    UnregisterConnection(devid, nid, kLocalConnectionId);
    return;
  }
  // One sink serves all loopbacks of the session; it is made with the first.
  if (!loopbackSink_) loopbackSink_ = std::make_shared<LoopbackSink>(this);

  // The server end comes first because the client end is built from its socket, which is what
  // joins the two.
  IO::Transport::Ptr serverIo = Net::CreateRelayTransport("server", 0, nullptr);
  IO::Transport::Ptr clientIo =
      serverIo ? Net::CreateRelayTransport("client", 0, serverIo->GetSocket()) : IO::Transport::Ptr();
  LoopbackRecord record;
  record.devid = devid;
  if (serverIo && clientIo) {
    record.server = USB::NuvoLinkTransport::Create(id, USB::Transport::kCompressionNone, false, serverIo,
                                                   *loopbackSink_, workLoop_, options_.loopback_timing);
    if (record.server) loopbackSink_->Created();
    record.client = USB::NuvoLinkTransport::Create(id, USB::Transport::kCompressionNone, false, clientIo,
                                                   *loopbackSink_, workLoop_, options_.loopback_timing);
    if (record.client) loopbackSink_->Created();
  }
  {
    std::lock_guard<std::mutex> lock(loopbackMutex_);
    // Stored before the launch, because the reports that follow find their loopback by this id.
    loopbacks_[id] = record;
  }
  // Reads the decision that the claim above fixed, or 0 when the device has vanished since.
  const int multiconn = DeviceConnectionFindsMulticonnRule(device);
  if (device && record.server && record.server->LaunchUSBServer(device, 0, multiconn)) {
    logger.Info("Launched USB server for local connection to %s (conn_d=%d)", devid.c_str(), static_cast<int>(id));
    return;
  }
  logger.Info("Failed to establish local connection to %s", devid.c_str());
  // Reached for a missing device, a failed stream or transport, or a refused launch. Using the
  // local id here keeps UnregisterConnection from asking for another start.
  UnregisterConnection(devid, nid, kLocalConnectionId);
  // The transports that were made end at once; their termination finds no record.
  if (record.client) record.client->Terminate();
  if (record.server) record.server->Terminate();
  {
    std::lock_guard<std::mutex> lock(loopbackMutex_);
    loopbacks_.erase(id);
  }
  LoopbackIds::Get().Release(id);
  // TerminateLoopbacks may be waiting for the table to become empty.
  loopbacksChanged_.notify_all();
}

void SessionImpl::StopLoopback(const std::string& devid) {
  NX_LOGGER(kLogChannel);
  uint32_t id = 0;
  LoopbackRecord record;
  {
    std::lock_guard<std::mutex> lock(loopbackMutex_);
    for (const auto& entry : loopbacks_) {
      if (entry.second.devid == devid) {
        id = entry.first;
        // The copy holds references to both transports, so they can be terminated without
        // loopbackMutex_. The record stays in the table until OnLoopbackTerminated has heard from
        // both.
        record = entry.second;
        break;
      }
    }
  }
  // Zero can stand for "none found", since StartLoopback never stores a record under it.
  if (id == 0) return;
  logger.Info("Drop local connection to %s (conn_d=%d)", devid.c_str(), static_cast<int>(id));
  if (record.client) record.client->Terminate();
  if (record.server) record.server->Terminate();
}

void SessionImpl::OnLoopbackLaunched(uint32_t id, bool server, int status) {
  NX_LOGGER(kLogChannel);
  LoopbackRecord record;
  {
    std::lock_guard<std::mutex> lock(loopbackMutex_);
    auto found = loopbacks_.find(id);
    if (found == loopbacks_.end()) return;
    record = found->second;
  }
  if (!server) {
    logger.Debug("USB client of local connection to %s launched with status %d (conn_d=%d)", record.devid.c_str(),
                 status, static_cast<int>(id));
    return;
  }
  // A failed server launch starts no client and changes no record here; the claim is given back
  // when the server's termination is reported.
  if (status != 0) return;
  if (record.client && record.client->LaunchUSBClient(0)) return;
  logger.Info("Failed to launch USB client for local connection to %s (conn_d=%d)", record.devid.c_str(),
              static_cast<int>(id));
  // Ending the server is enough: its termination report gives back the claim and ends the client,
  // if there is one.
  if (record.server) record.server->Terminate();
}

void SessionImpl::OnLoopbackTerminated(uint32_t id, bool server) {
  NX_LOGGER(kLogChannel);
  LoopbackRecord record;
  bool ended = false;
  {
    std::lock_guard<std::mutex> lock(loopbackMutex_);
    auto found = loopbacks_.find(id);
    if (found == loopbacks_.end()) return;
    // The copy also lets the transport's last reference go after the lock is released, and keeps
    // the client reachable for the call below.
    record = found->second;  // what it held before this report
    if (server) {
      found->second.server.reset();
    } else {
      found->second.client.reset();
    }
    // Each side reports once. If the server ends first, the claim is released, the client is told
    // to end, and the client's report then removes the record. If the client ends first, only its
    // pointer is cleared, and the claim stays until the server reports.
    ended = !found->second.server && !found->second.client;
  }
  if (server) {
    // Tied to the server's report alone, so a loopback gives back its claim once and not twice.
    UnregisterConnection(record.devid, GetNodeId(), kLocalConnectionId);
    if (record.client) record.client->Terminate();
  }
  // Removed after the claim went, so whoever waits for the records to go
  // finds the device free.
  if (ended) {
    {
      std::lock_guard<std::mutex> lock(loopbackMutex_);
      loopbacks_.erase(id);
    }
    // Released after the record is erased, so that nobody can draw the id while this table still
    // uses it.
    LoopbackIds::Get().Release(id);
  }
  if (ended) logger.Debug("Local connection to %s ended (conn_d=%d)", record.devid.c_str(), static_cast<int>(id));
  loopbacksChanged_.notify_all();
}

void SessionImpl::OnLoopbackDisconnect(uint32_t id) {
  LoopbackRecord record;
  {
    std::lock_guard<std::mutex> lock(loopbackMutex_);
    auto found = loopbacks_.find(id);
    if (found == loopbacks_.end()) return;
    record = found->second;
  }
  // Only asks both ends to stop; the record and the claim go with their termination reports.
  if (record.client) record.client->Terminate();
  if (record.server) record.server->Terminate();
}

void SessionImpl::TerminateLoopbacks() {
  NX_LOGGER(kLogChannel);
  Core::WorkLoop::Ptr loop = deferredLoop_;
  if (!loop) return;
  auto terminate = [this] {
    NX_LOGGER(kLogChannel);
    std::map<uint32_t, LoopbackRecord> records;
    {
      std::lock_guard<std::mutex> lock(loopbackMutex_);
      // Copied so that the transports are terminated without the lock. New loopbacks are not held
      // off here but by the terminating_ check in StartLoopback.
      records = loopbacks_;
    }
    logger.Debug("Terminating Loopback Connections...");
    for (auto& entry : records) {
      if (entry.second.client) entry.second.client->Terminate();
      if (entry.second.server) entry.second.server->Terminate();
    }
    logger.Debug("Loopback Connections terminated...");
  };
  if (loop->IsInWorkerThread()) {
    terminate();
    return;  // the records leave through tasks of this same loop
  }
  // Once this returns, each recorded loopback has been told to end, and the wait below is only for
  // the reports.
  loop->PerformSync(terminate);
  // The transports report their end to the deferred loop, which removes the
  // records and releases the claims.
  std::unique_lock<std::mutex> lock(loopbackMutex_);
  // Returns at once when the table is already empty. Claims of loopbacks that miss the time limit
  // remain until ReleaseAllClaims takes them back.
  if (!loopbacksChanged_.wait_for(lock, std::chrono::milliseconds(options_.loopback_terminate_wait_ms),
                                  [this] { return loopbacks_.empty(); })) {
    logger.Warning("%d loopback connection(s) did not end in time", static_cast<int>(loopbacks_.size()));
  }
}

// ---- USB transport callbacks --------------------------------------------------------------------

void SessionImpl::UTLaunched(uint32_t connectionId, bool server, int status) {
  // The callbacks only post: records then change on one loop, and the sink is left quickly, which
  // matters because Detach waits for callbacks still inside.
  PostDeferred([this, connectionId, server, status] { OnLoopbackLaunched(connectionId, server, status); });
}

void SessionImpl::UTUpdated(uint32_t, const Json::Value&) {}

// A close changes nothing; a loopback's records and claim follow the termination report.
void SessionImpl::UTClosed(uint32_t, int) {}

void SessionImpl::UTTerminated(uint32_t connectionId, bool server, int) {
  PostDeferred([this, connectionId, server] { OnLoopbackTerminated(connectionId, server); });
}

// Declines, as nothing here would join a new stream pair for a loopback that lost its own.
bool SessionImpl::UTReconnect(uint32_t) { return false; }

void SessionImpl::UTDisconnect(uint32_t connectionId) {
  PostDeferred([this, connectionId] { OnLoopbackDisconnect(connectionId); });
}

}  // namespace nexalis
