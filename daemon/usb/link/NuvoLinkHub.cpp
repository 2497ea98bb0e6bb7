/*
 * Connects one USB device with its peers: transports register in Startup, the first starts a work
 * loop and a translator, and the last to leave takes both down in Shutdown. On the server side the
 * hub claims the physical device through the driver and follows its detach and return; on the
 * client side it has the driver create and remove a virtual one. Packets go straight on to the
 * translator. Separate locks guard the transports, the device, its state and the translator; where
 * they nest, the registry's lock comes before device_lock_, and state_lock_ before lock_.
 */
#include "daemon/usb/link/NuvoLinkHub.h"

#include <chrono>
#include <random>

#include "common/core/Logging.h"
#include "common/settings/Global.h"
#include "daemon/usb/link/LinkLog.h"
#include "daemon/usb/link/NuvoLinkTransport.h"
#include "daemon/usb/local/UsbVendors.h"
#include "usb/nuvo/Client.h"
#include "usb/nuvo/Device.h"
#include "usb/nuvo/HubRegistry.h"
#include "usb/nuvo/LittleEndian.h"
#include "usb/nuvo/MacServer.h"
#include "usb/nuvo/PnPInfo.h"
#include "usb/nuvo/WUNP.h"
#include "usb/nuvo/proxy/Device.h"
#include "usb/nuvo/usb_device_speed.h"

namespace nexalis::USB {

namespace {

namespace Logging = Core::Logging;
namespace le = nuvo::le;

constexpr int kLogChannel = LinkLog::kChannel;
constexpr uint16_t kVelmaricPort = 5000;           // the device record's TCP port
// Keeps the product in range: 4 * 0x3FFFFFFE is 0xFFFFFFF8, which still fits 32 bits.
constexpr uint32_t kMaxDrawnDeviceId = 0x3FFFFFFE;  // device ids are 4 x [0, this]
constexpr int kNoSingleTransport = -1;
constexpr int kCompletionNoDevice = 2;  // CreateVirtualDevice without exactly one connection, or refused
constexpr int kCompletionNoSpeed = 22;

using LinkLog::Log;

struct Registry {
  std::mutex lock;
  std::map<std::string, NuvoLinkHub::Ptr> hubs;
};
Registry& GetRegistry() {
  static Registry registry;
  return registry;
}

std::mutex& TimingLock() {
  static std::mutex lock;
  return lock;
}
NuvoLinkHub::Timing& CurrentTiming() {
  static NuvoLinkHub::Timing timing;
  return timing;
}

// Draws a multiple of 4: a draw of 5 gives 20. The generator is shared by all hubs and is not
// thread-safe by itself, so the draw happens under the lock.
uint32_t DrawDeviceId() {
  static std::mutex lock;
  static std::mt19937 generator(static_cast<uint32_t>(
      std::chrono::system_clock::now().time_since_epoch().count()));
  std::uniform_int_distribution<uint32_t> draw(0, kMaxDrawnDeviceId);
  std::lock_guard<std::mutex> guard(lock);
  return 4 * draw(generator);
}

// A completion that runs at most once, however many paths call it.
DriverDevices::Completion Once(DriverDevices::Completion completion) {
  if (!completion) return nullptr;
  // Shared by every copy of the returned function, so the first call through any copy wins, and
  // exchange settles a race between threads.
  auto done = std::make_shared<std::atomic<bool>>(false);
  return [done, completion = std::move(completion)](int status) {
    if (!done->exchange(true)) completion(status);
  };
}

int UsbDeviceSpeed(const std::string& name, int32_t speed) {
  switch (speed) {
    case Device::kSpeedLow:
      return USB_SPEED_LOW;
    case Device::kSpeedFull:
      return USB_SPEED_FULL;
    case Device::kSpeedHigh:
      return USB_SPEED_HIGH;
    case Device::kSpeedSuper:
      return USB_SPEED_SUPER;
    default:
      Log(name, Logging::kError, "(%d): invalid argument", speed);
      return USB_SPEED_UNKNOWN;
  }
}

}  // namespace

// --- registry and life --------------------------------------------------------

NuvoLinkHub::Timing NuvoLinkHub::SetTiming(const Timing& timing) {
  std::lock_guard<std::mutex> lock(TimingLock());
  Timing previous = CurrentTiming();
  CurrentTiming() = timing;
  return previous;
}

NuvoLinkHub::Timing NuvoLinkHub::GetTiming() {
  std::lock_guard<std::mutex> lock(TimingLock());
  return CurrentTiming();
}

// Building name_ from id_text_ relies on id_text_ being declared first in the class, since members
// are initialised in declaration order and idText has been moved from.
NuvoLinkHub::NuvoLinkHub(std::string idText)
    : id_text_(std::move(idText)), name_("hub_id:" + id_text_), device_id_(DrawDeviceId()), timing_(GetTiming()) {}

NuvoLinkHub::~NuvoLinkHub() {
  Core::WorkLoop::Ptr loop = Loop();
  if (loop) loop->Terminate(true);
}

NuvoLinkHub::Ptr NuvoLinkHub::Acquire(const std::string& idText) {
  Registry& registry = GetRegistry();
  std::lock_guard<std::mutex> lock(registry.lock);
  Ptr& hub = registry.hubs[idText];
  if (!hub) hub = Ptr(new NuvoLinkHub(idText));
  return hub;
}

NuvoLinkHub::Ptr NuvoLinkHub::AcquireForDevice(const std::shared_ptr<Device>& device, bool shared) {
  const std::string idText = device ? device->GetDevId() : std::string();
  Ptr hub = Acquire(idText);
  Registry& registry = GetRegistry();
  std::lock_guard<std::mutex> lock(registry.lock);
  std::lock_guard<std::mutex> deviceLock(hub->device_lock_);
  // Marks the hub as the server even when it already existed. The device, its id and `shared` are
  // taken from the first call that finds no device; later calls leave them unchanged.
  hub->server_ = true;
  if (!hub->device_) {
    hub->device_ = device;
    hub->device_id_text_ = idText;
    hub->shared_ = shared;
  }
  return hub;
}

NuvoLinkHub::Ptr NuvoLinkHub::Find(const std::string& idText) {
  Registry& registry = GetRegistry();
  std::lock_guard<std::mutex> lock(registry.lock);
  auto it = registry.hubs.find(idText);
  return it == registry.hubs.end() ? nullptr : it->second;
}

// Compares the entry with this hub, as another one may be registered under the same id. `self` is
// declared before the lock guard and so destroyed after it: if it held the last reference, the
// destructor would stop the work loop, which must not happen with the registry locked.
void NuvoLinkHub::Unregister() {
  Registry& registry = GetRegistry();
  Ptr self;  // dropped after the registry's lock
  std::lock_guard<std::mutex> lock(registry.lock);
  auto it = registry.hubs.find(id_text_);
  if (it != registry.hubs.end() && it->second.get() == this) {
    self = std::move(it->second);
    registry.hubs.erase(it);
  }
}

bool NuvoLinkHub::IsServer() const {
  std::lock_guard<std::mutex> lock(const_cast<std::mutex&>(device_lock_));
  return server_;
}

bool NuvoLinkHub::IsShared() const {
  std::lock_guard<std::mutex> lock(const_cast<std::mutex&>(device_lock_));
  return shared_;
}

int NuvoLinkHub::GetVirtualDeviceState() {
  std::lock_guard<std::mutex> lock(state_lock_);
  return virtual_device_state_;
}

size_t NuvoLinkHub::GetTransportCount() {
  std::lock_guard<std::mutex> lock(lock_);
  return transports_.size();
}

std::shared_ptr<NetTranslator> NuvoLinkHub::Translator() {
  std::lock_guard<std::mutex> lock(translator_lock_);
  return translator_;
}

// Takes lock_, a plain mutex, so it must not be called with lock_ held. The copy keeps the loop
// alive for the caller while Shutdown drops the member.
Core::WorkLoop::Ptr NuvoLinkHub::Loop() {
  std::lock_guard<std::mutex> lock(lock_);
  return loop_;
}

// The id alone is not enough: a newer transport may have taken the same connection id, and the
// older one then counts as gone.
bool NuvoLinkHub::IsRegistered(const TransportPtr& transport) {
  std::lock_guard<std::mutex> lock(lock_);
  auto it = transports_.find(transport->GetConnectionId());
  return it != transports_.end() && it->second == transport;
}

// Registers the transport and, for the first one, builds loop, crypt and translator. On a nonzero
// result the transport stays registered, and Shutdown is what undoes it. Only the first client
// transport's completion is kept, for creations of the virtual device; other calls drop theirs
// unused.
int NuvoLinkHub::Startup(const TransportPtr& transport, Completion completion) {
  const bool server = IsServer();
  std::shared_ptr<Device> device = getDevice();
  if (!name_record_) {
    name_record_ = std::make_shared<velmaric::Device>(
        velmaric::Device::Create("", kVelmaricPort, device ? device->GetIdSuffix() : std::string()));
  }
  size_t before = 0;
  {
    std::lock_guard<std::mutex> lock(lock_);
    before = transports_.size();
    transports_[transport->GetConnectionId()] = transport;
  }
  if (before == 0) {
    if (!server) nuvo::registerHub(transport->GetConnectionId(), shared_from_this());
    {
      std::lock_guard<std::mutex> lock(configuration_lock_);
      remembered_configuration_ = nuvo::buffer::create();
    }
    Log(name_, Logging::kDebug, "Launching WorkLoop...");
    Core::WorkLoop::Ptr loop = Core::WorkLoop::Create(("wl:" + name_).c_str());
    loop->Launch(1);
    {
      std::lock_guard<std::mutex> lock(lock_);
      loop_ = loop;
    }
    Log(name_, Logging::kDebug, "WorkLoop launched.");
    std::shared_ptr<NetTranslator> translator;
    nuvo::Crypt crypt;
    if (server) {
      Log(name_, Logging::kDebug, "Create server crypt");
      translator = nuvo::MacServer::make(this);
      crypt = translator->createCrypt(nullptr);
      if (device) device->SetOwner(this);
    } else {
      Log(name_, Logging::kDebug, "Create client crypt");
      translator = nuvo::MacClient::make(this);
      // A strong pointer would form a cycle, since the hub keeps the crypt that keeps this
      // callback, and the hub would stay alive until crypt_ is cleared.
      std::weak_ptr<NuvoLinkHub> weak = weak_from_this();
      // Each creation of the virtual device (also after a RESET) reports to
      // the transport that started the hub.
      Completion launched = std::move(completion);
      crypt = translator->createCrypt([weak, launched](usb_device_speed speed) {
        if (auto hub = weak.lock()) hub->CreateVirtualDevice(speed, launched);
      });
    }
    {
      std::lock_guard<std::mutex> lock(translator_lock_);
      translator_ = translator;
      crypt_ = crypt;
    }
    const int result = translator->startup();
    if (result != 0) return result;
    FlushEarlyPackets();
  }
  if (server) return 0;

  auto removed = std::make_shared<Core::Semaphore>();
  // Before a first creation the state is -1: RemoveVirtualDevice runs the completion itself and
  // returns false, so there is no wait. When a device from an earlier connection exists, the wait
  // gives the driver time to finish before a new one is asked for. The semaphore is shared because
  // the completion may come after the time-out, when this call has returned.
  if (RemoveVirtualDevice([removed](int) { removed->Signal(); })) removed->Wait(timing_.removeWaitMs);
  std::shared_ptr<NetTranslator> held;  // the crypt's callbacks point into it
  nuvo::Crypt crypt;
  {
    std::lock_guard<std::mutex> lock(translator_lock_);
    held = translator_;
    crypt = crypt_;
  }
  if (held && crypt.onConnected()) crypt.onConnected()();
  return 0;
}

// Does nothing for a transport that has already left, so it may be called twice; check and erase
// share one lock, so only one caller can be the last. The early returns leave the completion
// uncalled.
void NuvoLinkHub::Shutdown(const TransportPtr& transport, Completion completion) {
  {
    std::lock_guard<std::mutex> lock(lock_);
    auto it = transports_.find(transport->GetConnectionId());
    if (it == transports_.end() || it->second != transport) return;  // not (or no longer) registered
    transports_.erase(it);
    if (!transports_.empty()) return;
  }
  const bool server = IsServer();
  std::shared_ptr<NetTranslator> translator = Translator();
  if (translator) {
    Log(name_, Logging::kInfo, "Shutting down Translator...");
    // Runs without translator_lock_, so that a callback can still ask for the translator. The
    // local pointer keeps the object alive after the member is reset.
    translator->shutdown();
    {
      std::lock_guard<std::mutex> lock(translator_lock_);
      translator_.reset();
      crypt_ = nuvo::Crypt();
      delivering_ = false;
      early_.clear();
    }
    Log(name_, Logging::kInfo, "Translator terminated.");
  }
  std::shared_ptr<Device> device = getDevice();
  // With a different owner the release is skipped, because it would take the device from that
  // owner. A hub without a device takes the other branch, where a client has its virtual device
  // removed.
  if (device && device->GetOwner() != this) {
    // Someone else holds the device now; the hub still goes away.
    Log(name_, Logging::kError, "Physical device already released.");
  } else {
    if (device) device->SetOwner(nullptr);
    ReleaseDriverDevice(transport, std::move(completion));
  }
  {
    std::lock_guard<std::mutex> lock(configuration_lock_);
    remembered_configuration_ = nuvo::buffer::create();
  }
  if (!server) nuvo::unregisterHub(transport->GetConnectionId());
  Log(name_, Logging::kDebug, "Terminating WorkLoop...");
  Core::WorkLoop::Ptr loop;
  {
    // Moved out under the lock and terminated outside it: tasks on the loop, such as the attach
    // time-out, take lock_ themselves and could not finish if Terminate waited with it held.
    std::lock_guard<std::mutex> lock(lock_);
    loop = std::move(loop_);
    loop_.reset();
  }
  if (loop) loop->Terminate(true);
  // Its tasks have ended: the requests it still held for their turn go too
  // (each holds its connection, which holds this hub), with the turn.
  pending_.clear();
  current_adapter_ = 0;
  adapter_timer_ = 0;
  Log(name_, Logging::kDebug, "WorkLoop terminated.");
  Unregister();
}

// --- virtual and physical device ------------------------------------------------

bool NuvoLinkHub::CreateVirtualDevice(int speed, Completion completion) {
  completion = Once(std::move(completion));
  auto complete = [&completion](int status) {
    if (completion) completion(status);
  };
  if (speed == 0) {
    {
      std::lock_guard<std::mutex> lock(state_lock_);
      if (virtual_device_state_ == 1) {
        Log(name_, Logging::kError, "Virtual device already created.");
        return false;
      }
    }
    Log(name_, Logging::kError, "failed to query device speed.");
    complete(kCompletionNoSpeed);
    return false;
  }
  int id = kNoSingleTransport;
  {
    // Checking and setting the state under one lock lets just one of two callers go on. State 1
    // means asked for, not confirmed, as the driver is called later.
    std::lock_guard<std::mutex> lock(state_lock_);
    if (virtual_device_state_ == 1) {
      Log(name_, Logging::kError, "Virtual device already created.");
      return false;
    }
    Logging::Logger logger(name_.c_str(), kLogChannel);
    logger.Info("Creating Virtual USB Device with speed %d...", speed);
    virtual_device_state_ = 1;
    {
      std::lock_guard<std::mutex> transports(lock_);
      // The device gets the id of the one connection; with none or two there is no clear choice,
      // so id stays -1 and the creation is refused.
      if (transports_.size() == 1) id = static_cast<int>(transports_.begin()->first);
    }
    if (id != kNoSingleTransport) virtual_device_id_ = static_cast<uint32_t>(id);
  }
  // Completions run outside the hub's locks: they may end the connection.
  if (id == kNoSingleTransport) {
    complete(kCompletionNoDevice);
    return false;
  }
  DriverDevices::Ptr driver = DriverDevices::Get();
  // The completion is copied, not moved, because complete() still refers to it. Should the driver
  // both call it and return false, Once swallows the second call.
  if (!driver || !driver->CreateVirtualDevice(static_cast<uint32_t>(id), speed, completion)) {
    complete(kCompletionNoDevice);
    return false;
  }
  return true;
}

// The result says whether the driver took the request. With state 1 the completion goes to the
// driver; with -1 it runs here with 0, yet the result is false; with 0 it is not called. A caller
// must not wait for it on a false result.
bool NuvoLinkHub::RemoveVirtualDevice(Completion completion) {
  uint32_t id = 0;
  bool neverCreated = false;
  {
    std::lock_guard<std::mutex> lock(state_lock_);
    if (virtual_device_state_ == -1) {
      Log(name_, Logging::kError, "Virtual device was not ever created.");
      neverCreated = true;
    } else if (virtual_device_state_ == 0) {
      Log(name_, Logging::kError, "Virtual device already removed.");
      return false;
    } else {
      virtual_device_state_ = 0;
      id = virtual_device_id_;
    }
  }
  if (neverCreated) {
    if (completion) completion(0);
    return false;
  }
  DriverDevices::Ptr driver = DriverDevices::Get();
  return driver && driver->RemoveVirtualDevice(id, std::move(completion));
}

void NuvoLinkHub::ReleaseDriverDevice(const TransportPtr&, Completion completion) {
  if (IsServer()) {
    Log(name_, Logging::kDebug, "Asking driver to release Physical Device...");
    std::shared_ptr<Device> device = getDevice();
    DriverDevices::Ptr driver = DriverDevices::Get();
    if (driver && device) driver->ReleasePhysicalDevice(device->GetIdSuffix());
    Log(name_, Logging::kDebug, "Physical Device will be released soon.");
    return;
  }
  Log(name_, Logging::kDebug, "Asking driver to remove Virtual Device...");
  RemoveVirtualDevice(std::move(completion));
  Log(name_, Logging::kDebug, "Virtual Device will be removed soon.");
}

// Gives 0 when the device is claimed already or appears in time, 19 without a usable device, 14
// when the driver refuses and 60 on time-out. An accepted claim is finished by the device
// attaching again: DeviceWasAttached then signals the semaphore.
int NuvoLinkHub::claimUSBDevice() {
  std::shared_ptr<Device> device = getDevice();
  if (!device || !device->HasService()) return 19;
  const std::string text = device->GetIdSuffix();
  Log(name_, Logging::kDebug, "Started preparing device '%s'", text.c_str());
  DriverDevices::Ptr driver = DriverDevices::Get();
  if (driver && driver->IsPhysicalDeviceClaimed(text)) {
    Log(name_, Logging::kDebug, "Device '%s' is claimed allready...", text.c_str());
    return 0;
  }
  Log(name_, Logging::kDebug, "Claiming device '%s'...", text.c_str());
  {
    std::lock_guard<std::mutex> lock(state_lock_);
    // Set before the claim request, since the device may go and come back before
    // ClaimPhysicalDevice returns, and DeviceWasAttached signals only while this is set.
    waiting_device_ = true;
  }
  if (!driver || !driver->ClaimPhysicalDevice(text)) {
    {
      std::lock_guard<std::mutex> lock(state_lock_);
      waiting_device_ = false;
    }
    Log(name_, Logging::kError, "We're unable to claim device '%s'.", text.c_str());
    return 14;
  }
  Log(name_, Logging::kDebug, "Waiting %lld seconds for device '%s'...",
      static_cast<long long>(timing_.claimWaitMs / 1000), text.c_str());
  if (device_semaphore_.Wait(timing_.claimWaitMs)) {
    Log(name_, Logging::kDebug, "Device '%s' appered.", text.c_str());
    return 0;
  }
  {
    // Signals are sent under this lock and only with the flag set, so none can follow once it is
    // cleared; taking back one that came before is enough.
    std::lock_guard<std::mutex> lock(state_lock_);
    waiting_device_ = false;
  }
  // A signal that raced the time-out is taken back, so the next claim waits.
  device_semaphore_.Wait(0);
  Log(name_, Logging::kError, "Timed out while waiting for device '%s'.", text.c_str());
  return 60;
}

int NuvoLinkHub::releaseUSBDevice() {
  std::shared_ptr<Device> device = getDevice();
  const std::string text = device ? device->GetIdSuffix() : std::string();
  DriverDevices::Ptr driver = DriverDevices::Get();
  if (driver && driver->ReleasePhysicalDevice(text)) {
    Log(name_, Logging::kDebug, "Released device '%s'", text.c_str());
    return 0;
  }
  Log(name_, Logging::kError, "Failed to release device '%s'.", text.c_str());
  return 14;
}

int NuvoLinkHub::DeviceWasAttached(bool& handled) {
  std::shared_ptr<Device> device = getDevice();
  if (!device) return 0;
  const std::string suffix = device->GetIdSuffix();
  DriverDevices::Ptr driver = DriverDevices::Get();
  const bool claimed = driver && driver->IsPhysicalDeviceClaimed(suffix);
  // An unclaimed device is reported as handled and otherwise left alone; a claimed one goes
  // through the steps below with `handled` false.
  handled = !claimed;
  bool waiting = false;
  bool resetDue = false;
  {
    std::lock_guard<std::mutex> lock(state_lock_);
    waiting = waiting_device_;
    resetDue = send_reset_on_appear_;
  }
  Log(name_, Logging::kDebug, "was_claimed - %d; waiting_device - %d, send_reset_on_device_appeard - %d",
      claimed ? 1 : 0, waiting ? 1 : 0, resetDue ? 1 : 0);
  if (!claimed) return 0;
  std::string knownId;
  {
    std::lock_guard<std::mutex> lock(device_lock_);
    knownId = device_id_text_;
  }
  const std::string currentId = device->GetDevId();
  if (currentId != knownId) {
    Log(name_, Logging::kWarning, "Updating ID of device '%s' from '%s' to '%s'", suffix.c_str(), currentId.c_str(),
        knownId.c_str());
    device->SetDevId(knownId);
  }
  Log(name_, Logging::kDebug, "Device '%s' was attached.", suffix.c_str());
  {
    std::lock_guard<std::mutex> lock(state_lock_);
    if (attach_timer_ != 0) {
      if (Core::WorkLoop::Ptr loop = Loop()) loop->Cancel(attach_timer_);
      attach_timer_ = 0;
      Log(name_, Logging::kDebug, "Canceled device attach timeout.");
    }
    if (waiting_device_) {
      device_semaphore_.Signal();
      waiting_device_ = false;
    }
    // Read and cleared together, so that one detach leads to one RESET; sending waits until the
    // lock is released.
    resetDue = send_reset_on_appear_;
    send_reset_on_appear_ = false;
  }
  if (resetDue) {
    Log(name_, Logging::kDebug, "Sending RESET packet to peer");
    const int result = sendReset();
    if (result != 0) Log(name_, Logging::kError, "Sending RESET packet failed: %d", result);
  }
  return 0;
}

// Ignores a detach during a claim, and a further one while a RESET is already due. Otherwise the
// translator closes the device and a time-out starts: if the device does not return in time, the
// transports are terminated. The completion runs only on that time-out.
void NuvoLinkHub::DeviceWasDetached(BaseDevice::Owner::Completion completion) {
  std::shared_ptr<Device> device = getDevice();
  const std::string id = device ? device->GetDevId() : id_text_;
  Log(name_, Logging::kDebug, "Device '%s' was detached.", id.c_str());
  {
    std::lock_guard<std::mutex> lock(state_lock_);
    if (waiting_device_) {
      Log(name_, Logging::kDebug, "Device was detached while waiting for device to claime.");
      return;
    }
    if (send_reset_on_appear_) {
      Log(name_, Logging::kWarning, "Device was detached. RESET packet is scheduled already.");
      return;
    }
    Log(name_, Logging::kDebug, "Device was detached. Scheduling sending RESET packet on next device appear.");
    send_reset_on_appear_ = true;
  }
  if (std::shared_ptr<NetTranslator> translator = Translator()) {
    Log(name_, Logging::kDebug, "Asking translator to close device.");
    translator->onDeviceDetached();
  }
  Log(name_, Logging::kDebug, "Setting up device attach timeout.");
  // A negative timing means the setting, which counts in seconds: 30 becomes 30000 ms. The
  // conversion to 64 bits comes before the multiplication, so that a large setting cannot overflow
  // an int.
  const int64_t delayMs = timing_.attachTimeoutMs >= 0
                              ? timing_.attachTimeoutMs
                              : int64_t{Settings::Global::GetInt("wait_device_timeout", kDefaultWaitDeviceTimeout,
                                                                 true)} *
                                    1000;
  Core::WorkLoop::Ptr loop = Loop();
  if (!loop) return;
  auto self = shared_from_this();
  // Held until attach_timer_ has the new id. The task starts by taking the same lock, so even with
  // a delay of 0 it cannot clear the field before it is set, which would leave a stale id behind.
  std::lock_guard<std::mutex> lock(state_lock_);
  attach_timer_ = loop->PerformAfter(delayMs, [self, id, completion] {
    {
      std::lock_guard<std::mutex> guard(self->state_lock_);
      self->attach_timer_ = 0;
    }
    Log(self->name_, Logging::kDebug, "Terminating device '%s' due to timeout...", id.c_str());
    std::vector<TransportPtr> transports;
    {
      std::lock_guard<std::mutex> guard(self->lock_);
      // Copied so that Terminate runs without lock_, which Shutdown takes to remove a transport.
      for (const auto& [connection, transport] : self->transports_) transports.push_back(transport);
    }
    for (const TransportPtr& transport : transports) transport->Terminate();
    if (completion) completion();
    Log(self->name_, Logging::kDebug, "Terminated device '%s' due to timeout.", id.c_str());
  });
}

std::shared_ptr<Device> NuvoLinkHub::getDevice() {
  std::lock_guard<std::mutex> lock(device_lock_);
  return device_;
}

// --- Net ------------------------------------------------------------------------

const std::shared_ptr<velmaric::Device>& NuvoLinkHub::getName() { return name_record_; }
uint32_t NuvoLinkHub::getDeviceId() { return device_id_; }
std::string NuvoLinkHub::getPeerName() { return {}; }
int NuvoLinkHub::getWunpCompression() { return 0; }
void NuvoLinkHub::onDeviceName(const velmaric::Device&) {}
void NuvoLinkHub::onPeerName(const std::string&) {}

bool NuvoLinkHub::isConnected() {
  std::lock_guard<std::mutex> lock(lock_);
  return !transports_.empty();
}

int NuvoLinkHub::sendReset() {
  std::vector<TransportPtr> transports;
  {
    std::lock_guard<std::mutex> lock(lock_);
    for (const auto& [id, transport] : transports_) transports.push_back(transport);
  }
  // A transport that fails is logged and the rest still get their RESET; the result is 0 either
  // way.
  for (const TransportPtr& transport : transports) {
    const int result = transport->SendReset();
    if (result != 0) Log(name_, Logging::kError, "Sending RESET packet failed: %d", result);
  }
  return 0;
}

std::shared_ptr<nuvo::PnPInfo> NuvoLinkHub::createPnPInfo() {
  std::shared_ptr<Device> device = getDevice();
  if (!device) return nullptr;
  auto info = std::make_shared<nuvo::PnPInfo>();
  info->speed = UsbDeviceSpeed(name_, device->speed);
  // The record holds no bcdUSB of the device; the release its speed implies.
  info->setBcdUSB(info->speed == USB_SPEED_SUPER ? 0x0300 : info->speed == USB_SPEED_HIGH ? 0x0200 : 0x0110);
  info->setIdVendor(device->vendorId);
  info->setIdProduct(device->productId);
  info->setBcdDevice(device->release);
  info->setBNumConfigurations(device->configurations);
  const uint8_t cls = device->deviceClass;
  const uint8_t sub = device->deviceSubClass;
  const uint8_t proto = device->deviceProtocol;
  constexpr uint8_t kClassMiscellaneous = 0xEF;
  // Class EF, subclass 02, protocol 01 is USB's mark for a device that groups interfaces into
  // functions, so it counts as composite even without the flag. The class fields are filled in for
  // other devices only.
  if (device->composite || (cls == kClassMiscellaneous && sub == 0x02 && proto == 0x01)) {
    info->composite = true;
  } else {
    info->composite = false;
    info->deviceClass = cls;
    info->deviceSubClass = sub;
    info->deviceProtocol = proto;
  }
  info->root_hub_speed = UsbDeviceSpeed(name_, device->rootHubSpeed);
  if (!device->productName.empty()) {
    info->product = device->productName;
  } else if (!device->vendorName.empty()) {
    info->product = device->vendorName;
  } else {
    info->product = UsbVendorName(device->vendorId);
  }
  info->manufacturer = device->vendorName;
  info->serial = device->serial;
  info->root_hub_vid = device->rootHubVendorId;
  info->root_hub_pid = device->rootHubProductId;
  info->root_hub_rev = device->rootHubRelease;
  info->root_hub_bcdUSB = device->rootHubBcdUSB;
  info->root_hub_product = device->rootHubProductName;
  // The emulated root controller follows the root hub's speed.
  switch (info->root_hub_speed) {
    case USB_SPEED_HIGH:
      info->root_hub_pid = 2;
      info->root_hub_product = "EHCI Host Controller";
      break;
    case USB_SPEED_FULL:
      info->root_hub_pid = 1;
      info->root_hub_product = "UHCI Host Controller";
      break;
    case USB_SPEED_LOW:
      info->root_hub_pid = 0;
      info->root_hub_product = "OHCI Host Controller";
      break;
    // Takes in a SuperSpeed root hub as well as an unknown speed; the recorded values are logged
    // before they are replaced.
    default:
      Log(name_, Logging::kError, "Unexpected product ID %d '%s' of USB Controller. Defaulting to EHCI.",
          info->root_hub_pid, info->root_hub_product.c_str());
      info->root_hub_pid = 2;
      info->root_hub_product = "EHCI Host Controller";
      break;
  }
  Log(name_, Logging::kDebug, "PnPInfo: %s", info->toString().c_str());
  return info;
}

int NuvoLinkHub::enqueue(const nuvo::buffer& message, const NetTranslator::Completion& completion) {
  // The local copy keeps the translator alive if Shutdown resets the member during the call.
  // Before Startup and after Shutdown there is none, and this and the three calls below then give
  // 19 without running a completion.
  std::shared_ptr<NetTranslator> translator = Translator();
  return translator ? translator->enqueue(message, completion) : 19;
}

int NuvoLinkHub::enqueue_ioctl(uintptr_t context, uint32_t deviceId, int function, nuvo::buffer input,
                               NetTranslator::Completion completion) {
  std::shared_ptr<NetTranslator> translator = Translator();
  return translator ? translator->enqueue_ioctl(context, deviceId, function, std::move(input), std::move(completion))
                    : 19;
}

int NuvoLinkHub::dequeue(const nuvo::buffer& message) {
  std::shared_ptr<NetTranslator> translator = Translator();
  return translator ? translator->dequeue(message) : 19;
}

int NuvoLinkHub::resetEndpoint(uint32_t pipe) {
  std::shared_ptr<NetTranslator> translator = Translator();
  return translator ? translator->resetEndpoint(pipe) : 19;
}

}  // namespace nexalis::USB
