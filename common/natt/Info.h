// The network-interface monitor: one per process. It keeps the list of the
// computer's network interfaces with their names, hardware addresses, IP
// addresses and IPv4 routers, refreshes it on a schedule (3, 8 and 18 s
// after start; 2, 7 and 17 s after the last change of the configuration)
// and hands the whole list to every subscribed client after each refresh,
// on its "net:info" loop.
//
// The daemon starts it; each session subscribes with AddClient, passes the
// lists on to the port mapper and the external-address probe, and
// unsubscribes with RemoveClient. Common holds the loop, the client table,
// the schedule and the notification; Linux reads the configuration through
// platform/netconf and reschedules on its change notifications.
#pragma once

#include <boost/asio/ip/address.hpp>

#include <atomic>
#include <cstdint>
#include <ctime>
#include <functional>
#include <map>
#include <memory>
#include <mutex>
#include <set>
#include <string>

#include "common/core/WorkLoop.h"

namespace nexalis::Net::Info {

// router_mac until the router's hardware address is known.
inline constexpr const char* kNoRouterMac = "00-00-00-00-00-00";

// One network interface (one network service of the configuration).
struct Interface {
  uint32_t index = 0;  // position in the configuration's list of interfaces
  std::string name;    // display name, else the interface's own name
  std::string mac;     // hardware address text; empty when none
  // Ordered IPv4 first (by value), then IPv6 (by bytes, then scope id).
  std::set<boost::asio::ip::address> addresses;
  uint32_t ipv4 = 0;    // the first IPv4 address added, network byte order; 0 none
  uint32_t router = 0;  // IPv4 router, network byte order; 0 none
  std::string router_mac = kNoRouterMac;

  // Adds an address; the unspecified address is skipped, and the first IPv4
  // address added becomes ipv4.
  void AddAddress(const boost::asio::ip::address& address);

  // Order of the set: by mac (byte-wise), then by addresses element by
  // element. index, name, ipv4, router and router_mac take no part.
  bool operator<(const Interface& other) const;
};

// Two interfaces with the same mac and addresses occupy one entry: the one
// inserted first stays.
using Interfaces = std::set<Interface>;

using ClientCallback = std::function<void(const Interfaces&)>;

class Common {
 public:
  // Time base of the refresh schedule; tests shorten it.
  struct Options {
    int64_t second_ms = 1000;  // ms per second of the schedule
  };

  // Delays of the schedule, in seconds.
  static constexpr time_t kStartDelay = 3;
  static constexpr time_t kChangeDelay = 2;
  static constexpr time_t kSecondRefresh = 5;   // after the first refresh
  static constexpr time_t kThirdRefresh = 15;   // after the first refresh

  Common();
  explicit Common(const Options& options);
  virtual ~Common();
  Common(const Common&) = delete;
  Common& operator=(const Common&) = delete;

  // Fills the list from the configuration; the result is not looked at.
  virtual bool Update(Interfaces& out) = 0;
  // Terminates the loop (queued tasks are not cancelled).
  virtual void Shutdown() = 0;

  // Launches the loop and schedules the first refreshes; a second call only
  // warns.
  void Startup();
  // Cancels every queued refresh and queues three: after seconds, seconds
  // + 5 and seconds + 15 seconds.
  void ScheduleUpdate(time_t seconds);
  // Registers a client (ids from 1, never reused) and queues a notification,
  // so that a client that arrives after a refresh gets the current list at
  // once.
  int AddClient(ClientCallback callback);
  // Removes a client; an unknown id changes nothing. No callback of the
  // client runs after it returns (callbacks run under the client mutex).
  void RemoveClient(int id);
  // Calls every client not yet notified for the last refresh, in id order.
  void NotifyClients();

  const Core::WorkLoop::Ptr& GetLoop() const { return loop_; }

 protected:
  // Body of Shutdown for derived classes.
  void ShutdownCommon();
  // Ends the loop after cancelling what is queued. Derived destructors call
  // it first, so no refresh reaches a half-destroyed backend.
  void StopLoop();

 private:
  struct Client {
    ClientCallback callback;
    int64_t notified = 0;  // refresh time of the last notification
  };

  void Refresh();
  // Time of a refresh: seconds of the wall clock, made unique and
  // increasing so that a refresh always counts as new to every client.
  int64_t NextRefreshTime();

  Options options_;
  Core::WorkLoop::Ptr loop_;
  Interfaces interfaces_;      // the loop's thread only
  int64_t last_refresh_ = 0;   // written on the loop, read under mutex_
  std::map<int, Client> clients_;
  std::mutex mutex_;           // clients_ and last_refresh_
  std::atomic<uint32_t> client_counter_{0};
};

// The Linux backend: interfaces from platform/netconf, refreshes rescheduled
// on its netlink change notifications.
class Linux : public Common, public std::enable_shared_from_this<Linux> {
 public:
  Linux();
  explicit Linux(const Options& options);
  ~Linux() override;

  // Starts the change watcher, then Common::Startup.
  void Startup();
  bool Update(Interfaces& out) override;
  void Shutdown() override;

 private:
  struct WatcherHolder;
  std::unique_ptr<WatcherHolder> watcher_;
};

// The process's monitor, made and started on first use, released at exit.
std::shared_ptr<Common> Instance();
bool Startup();
int AddClient(ClientCallback callback);
void RemoveClient(int id);
// Leaves the monitor running: it lives until the process exits.
void Shutdown();

}  // namespace nexalis::Net::Info
