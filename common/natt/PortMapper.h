// The port mapper's state and its worker thread "natt:mapper", which starts
// when there is work and ends by itself when there is none. The free
// functions of NATT.h use one process-wide instance; tests make their own
// with a faster clock.
//
// Locking: the client table's mutex is taken before the gateway table's;
// the worker mutex before either. No table mutex is held while the worker
// talks to a gateway (a discovery alone takes seconds): the worker decides
// under the mutexes, talks without them, and writes the outcome back under
// them, so registrations and interface updates never wait for the network.
// Client callbacks run under both table mutexes, which is what guarantees
// that no callback of a client runs after RemoveClient returned.
#pragma once

#include <atomic>
#include <condition_variable>
#include <ctime>
#include <functional>
#include <map>
#include <memory>
#include <mutex>
#include <string>
#include <thread>
#include <vector>

#include "common/core/Semaphore.h"
#include "common/natt/Gateway.h"
#include "common/natt/NATT.h"

namespace nexalis::Net::NATT {

class PortMapper {
 public:
  // A mapping is renewed from this long before its lease ends, and the
  // worker wakes this long before that.
  static constexpr time_t kRenewBefore = 60;  // s
  static constexpr time_t kWakeBefore = 30;   // s
  // A failed mapping on a gateway that still answers is tried again after.
  static constexpr time_t kRetryAfter = 60;  // s
  // Failed mappings in a row on an answering gateway before it counts as dead.
  static constexpr int kMaxMappingFailures = 3;
  static constexpr int kDefaultLeaseTime = 3600;  // s, "upnp_lease_time"

  struct Options {
    // Seconds since the epoch; the default is the wall clock.
    std::function<time_t()> now;
    // Real milliseconds per second of that clock, for the worker's sleeps.
    int64_t second_ms = 1000;
    EngineOptions engines;
  };

  // A clock that starts at the wall clock's time and whose seconds last
  // second_ms real milliseconds, with the matching second_ms (tests).
  static Options Accelerated(int64_t second_ms);

  PortMapper();
  explicit PortMapper(const Options& options);
  // Stops the worker and waits for it.
  ~PortMapper();
  PortMapper(const PortMapper&) = delete;
  PortMapper& operator=(const PortMapper&) = delete;

  static PortMapper& Instance();

  int AddClient(unsigned short port, const std::string& records, ClientCallback callback);
  void RemoveClient(int id);
  void OnNetworkInterfacesUpdated(const Info::Interfaces& interfaces);

  // What a test may look at.
  struct GatewayView {
    GatewayKey key;
    Gateway::State state;
    std::string engine;  // "upnp", "natpmp" or empty
    uint32_t external_ip;
    int attempts;
    time_t next_check;
  };
  std::vector<GatewayView> Gateways();
  bool WorkerRunning();
  // Waits until the worker thread has ended by itself.
  bool WaitIdle(int64_t ms);
  time_t Now() const { return options_.now(); }

 private:
  struct Mapping {
    uint16_t external_port = 0;
    time_t expire_at = 0;  // 0: permanent
    time_t lease = 0;      // s the gateway granted at the last update; 0: not known
    bool valid = false;
  };
  // A lease shorter than twice kRenewBefore (a router may grant less than
  // asked for) is renewed, and woken for, once half of it has passed; a
  // longer one from kRenewBefore before its end, with the wake kWakeBefore
  // before it.
  static bool IsShortLease(time_t lease) { return lease > 0 && lease < 2 * kRenewBefore; }
  static bool RenewalDue(const Mapping& mapping, time_t now);
  // When the worker must wake for the mapping's renewal; 0 for none.
  static time_t RenewalWake(const Mapping& mapping);
  struct Client {
    ClientCallback callback;
    unsigned short port = 0;
    std::map<GatewayKey, Mapping> mappings;
    bool notify = true;
  };

  bool HasWork();
  bool HasWorkLocked();
  void LaunchWorker();
  void Worker();
  void MaybeDoWork(time_t& next_wake);
  void ProcessGateway(Gateway& gateway, time_t& next_wake, bool& changed);
  void ClientPass(Gateway& gateway, time_t& next_wake, bool& changed);
  void DoNotifyClients();
  int Setting(const char* key, int fallback) const;

  Options options_;
  std::mutex client_mutex_;
  std::map<int, Client> clients_;
  std::mutex gateway_mutex_;
  std::map<GatewayKey, std::unique_ptr<Gateway>> gateways_;
  std::atomic<int> client_counter_{0};
  std::atomic<bool> first_client_{true};

  std::mutex worker_mutex_;
  std::thread worker_;
  bool running_ = false;      // under worker_mutex_
  bool terminating_ = false;  // under worker_mutex_; set by the destructor
  Core::Semaphore started_;
  Core::Semaphore wake_;
  std::mutex idle_mutex_;
  std::condition_variable idle_;
};

}  // namespace nexalis::Net::NATT
