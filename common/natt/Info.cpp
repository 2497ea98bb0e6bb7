/*
 * Keeps a list of the computer's network interfaces fresh on a work loop and hands it to
 * registered callbacks. Each scheduled refresh takes a new time stamp, refills the list through
 * the backend's Update and then calls the clients whose own stamp is older. The list belongs to
 * the loop's thread, while the client table and the stamp are guarded by one mutex. The Linux
 * backend's watcher restarts the schedule when the configuration changes.
 */
#include "common/natt/Info.h"

#include <arpa/inet.h>

#include <algorithm>

#include "common/core/Logging.h"
#include "common/core/Tools.h"
#include "platform/netconf/NetConf.h"

namespace nexalis::Net::Info {

void Interface::AddAddress(const boost::asio::ip::address& address) {
  if (address.is_unspecified()) return;
  addresses.insert(address);
  // Zero can mean "none yet" because the unspecified address was turned away above.
  if (address.is_v4() && ipv4 == 0) ipv4 = htonl(address.to_v4().to_uint());
}

bool Interface::operator<(const Interface& other) const {
  if (mac != other.mac) return mac < other.mac;
  return std::lexicographical_compare(addresses.begin(), addresses.end(), other.addresses.begin(),
                                      other.addresses.end());
}

Common::Common() : Common(Options{}) {}

Common::Common(const Options& options) : options_(options), loop_(Core::WorkLoop::Create("net:info")) {}

Common::~Common() { StopLoop(); }

void Common::StopLoop() {
  if (loop_->IsActive()) loop_->Terminate(true);
}

void Common::Startup() {
  NX_LOGGER(0);
  if (loop_->IsActive()) {
    logger.Warning("WorkLoop is already working");
    return;
  }
  loop_->Launch(1);
  ScheduleUpdate(kStartDelay);
}

void Common::ScheduleUpdate(time_t seconds) {
  NX_LOGGER(0);
  logger.Debug("Scheduling Interfaces update");
  // Emptying the queue first lets a burst of changes end in one set of three refreshes, timed from
  // the last change. With second_ms at 100, ScheduleUpdate(2) gives delays of 200, 700 and 1700
  // ms.
  loop_->CancelAll();
  const int64_t first = static_cast<int64_t>(seconds) * options_.second_ms;
  for (int64_t delay : {first, first + kSecondRefresh * options_.second_ms, first + kThirdRefresh * options_.second_ms}) {
    loop_->PerformAfter(delay, [this] { Refresh(); });
  }
}

void Common::ShutdownCommon() {
  NX_LOGGER(0);
  if (loop_->IsActive()) {
    loop_->Terminate(false);
  } else {
    logger.Warning("WorkLoop was terminated");
  }
}

int Common::AddClient(ClientCallback callback) {
  NX_LOGGER(0);
  std::lock_guard<std::mutex> lock(mutex_);
  const int id = static_cast<int>(++client_counter_);
  clients_[id] = Client{std::move(callback), 0};
  logger.Debug("Add NetInfo client #%d", id);
  // Queued, not called directly: interfaces_ belongs to the loop's thread, and NotifyClients locks
  // mutex_, which is held here and is not recursive.
  loop_->Perform([this] { NotifyClients(); });
  return id;
}

void Common::RemoveClient(int id) {
  NX_LOGGER(0);
  std::lock_guard<std::mutex> lock(mutex_);
  logger.Debug("Remove NetInfo client #%d", id);
  clients_.erase(id);
}

// The caller holds mutex_. With last_refresh_ at 100, a second refresh within second 100, or a
// clock set back to 50, yields 101.
int64_t Common::NextRefreshTime() {
  const int64_t now = Core::Tools::Time() / 1000;
  return std::max<int64_t>(now, last_refresh_ + 1);
}

void Common::Refresh() {
  NX_LOGGER(0);
  logger.Debug("Started updating Interfaces");
  {
    std::lock_guard<std::mutex> lock(mutex_);
    last_refresh_ = NextRefreshTime();
  }
  // Inserting into a set keeps an equal entry that is already there, so without this vanished
  // interfaces would stay and a changed router would go unseen.
  interfaces_.clear();
  Update(interfaces_);
  logger.Debug("Completed updating Interfaces");
  NotifyClients();
}

void Common::NotifyClients() {
  NX_LOGGER(0);
  std::lock_guard<std::mutex> lock(mutex_);
  if (clients_.empty()) {
    logger.Warning("No clients to notified");
    return;
  }
  if (last_refresh_ == 0) {
    logger.Warning("No Interfaces info yet");
    return;
  }
  for (auto& [id, client] : clients_) {
    if (client.notified >= last_refresh_) continue;
    logger.Debug("Notifying Client #%d", id);
    client.notified = last_refresh_;
    // Runs with mutex_ held and passes the list by reference: a callback must not call AddClient
    // or RemoveClient, and must copy what it keeps, since the next refresh clears the set.
    client.callback(interfaces_);
  }
}

struct Linux::WatcherHolder {
  nxplatform::NetConf::Watcher watcher;
};

Linux::Linux() : Linux(Options{}) {}

Linux::Linux(const Options& options) : Common(options), watcher_(std::make_unique<WatcherHolder>()) {}

Linux::~Linux() {
  watcher_->watcher.Stop();
  StopLoop();
}

// A shared_ptr must already own the object, otherwise weak_from_this gives an empty link and
// changes are ignored. A watcher that fails to start is only logged; the start schedule still
// runs.
void Linux::Startup() {
  NX_LOGGER(0);
  // The watcher's thread holds only a weak link, so a change notification
  // that races with destruction finds nothing to reschedule.
  std::weak_ptr<Linux> weak = weak_from_this();
  const bool started = watcher_->watcher.Start([weak] {
    NX_LOGGER(0);
    logger.Debug("Network configuration was updated");
    if (auto self = weak.lock()) self->ScheduleUpdate(kChangeDelay);
  });
  if (!started) {
    logger.Error("Failed to watch network configuration changes: %d", watcher_->watcher.LastError());
  }
  Common::Startup();
}

bool Linux::Update(Interfaces& out) {
  uint32_t position = 0;
  for (const auto& source : nxplatform::NetConf::ReadInterfaces()) {
    if (source.loopback) continue;
    Interface record;
    // Loopback takes no number, but a duplicate does: for A, a duplicate of A, then C, the set
    // ends up with indexes 0 and 2.
    record.index = position++;
    record.name = source.name;
    record.mac = source.mac;
    for (const auto& a : source.addresses) {
      if (a.family == AF_INET) {
        boost::asio::ip::address_v4::bytes_type bytes;
        std::copy_n(a.bytes.begin(), 4, bytes.begin());
        record.AddAddress(boost::asio::ip::address_v4(bytes));
      } else if (a.family == AF_INET6) {
        boost::asio::ip::address_v6::bytes_type bytes;
        std::copy_n(a.bytes.begin(), 16, bytes.begin());
        boost::asio::ip::address_v6 v6(bytes, a.scope_id);
        record.AddAddress(v6);
      }
    }
    record.router = source.router;
    // An empty text must not replace the kNoRouterMac default.
    if (!source.router_mac.empty()) record.router_mac = source.router_mac;
    out.insert(record);
  }
  return true;
}

void Linux::Shutdown() {
  watcher_->watcher.Stop();
  ShutdownCommon();
}

std::shared_ptr<Common> Instance() {
  static std::shared_ptr<Common> instance = [] {
    auto made = std::make_shared<Linux>();
    // Startup is not virtual, so it is called through the Linux pointer; through Common the
    // watcher would not be started.
    made->Startup();
    return std::shared_ptr<Common>(made);
  }();
  return instance;
}

bool Startup() {
  Instance();
  return true;
}

int AddClient(ClientCallback callback) { return Instance()->AddClient(std::move(callback)); }

void RemoveClient(int id) { Instance()->RemoveClient(id); }

void Shutdown() {}

}  // namespace nexalis::Net::Info
