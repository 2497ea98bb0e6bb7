/*
 * Keeps a table of clients and a table of gateways and lets one worker thread bring the two
 * together. Registrations and interface updates change the tables, then launch or wake the worker.
 * Each pass walks the gateways, requests the mappings that are new, invalid or due, and collects
 * the earliest time at which it must run again. Mappings live in the client and are keyed by
 * gateway pair, so a client can hold one per gateway. After a pass that changed a mapping or met a
 * new client, the clients with valid mappings are called back. The worker ends when neither table
 * holds work.
 */
#include "common/natt/PortMapper.h"

#include <arpa/inet.h>

#include <algorithm>
#include <chrono>
#include <set>

#include "common/core/Logging.h"
#include "common/core/Tools.h"
#include "common/natt/MappingRecords.h"
#include "common/settings/Global.h"
#include "common/settings/JsonText.h"

namespace nexalis::Net::NATT {

bool MappedEndpoint::operator<(const MappedEndpoint& other) const {
  const uint32_t a = ntohl(address), b = ntohl(other.address);
  if (a != b) return a < b;
  return port < other.port;
}

int AddPortMapperClient(unsigned short port, const std::string& records, ClientCallback callback) {
  return PortMapper::Instance().AddClient(port, records, std::move(callback));
}

void RemovePortMapperClient(int id) { PortMapper::Instance().RemoveClient(id); }

void OnNetworkInterfacesUpdated(const Info::Interfaces& interfaces) {
  PortMapper::Instance().OnNetworkInterfacesUpdated(interfaces);
}

// The clock advances one second per second_ms of steady time: with second_ms at 10, 250 real ms
// read as 25 s. second_ms is the divisor, so it must be above 0.
PortMapper::Options PortMapper::Accelerated(int64_t second_ms) {
  Options options;
  const time_t start = time(nullptr);
  const int64_t steady = Core::Tools::SteadyTime();
  options.now = [start, steady, second_ms] {
    return start + static_cast<time_t>((Core::Tools::SteadyTime() - steady) / second_ms);
  };
  options.second_ms = second_ms;
  return options;
}

PortMapper::PortMapper() : PortMapper(Options{}) {}

PortMapper::PortMapper(const Options& options) : options_(options) {
  if (!options_.now) options_.now = [] { return time(nullptr); };
  if (options_.second_ms <= 0) options_.second_ms = 1000;
  // This must follow the defaulting of options_.now: the engines then share the mapper's clock,
  // and the end times they report can be compared with it.
  if (!options_.engines.now) options_.engines.now = options_.now;
}

// The thread is moved out under the mutex but joined without it, because the worker takes
// worker_mutex_ itself before it leaves its loop. With terminating_ set first, LaunchWorker starts
// no further thread, and the signal ends a sleep that may have no time limit.
PortMapper::~PortMapper() {
  std::thread worker;
  {
    std::lock_guard<std::mutex> lock(worker_mutex_);
    terminating_ = true;
    worker = std::move(worker_);
  }
  wake_.Signal();
  if (worker.joinable()) worker.join();
}

PortMapper& PortMapper::Instance() {
  // Never destroyed: its worker may still be talking to a gateway at exit.
  static auto* instance = new PortMapper();
  return *instance;
}

// For a long lease ending at 10000 this turns true at 9941, when 59 s are left; for a 90 s lease
// ending at 1090 it does at 1045. A permanent mapping, with expire_at 0, would also read as due,
// so ClientPass sorts it out before asking.
bool PortMapper::RenewalDue(const Mapping& mapping, time_t now) {
  if (IsShortLease(mapping.lease)) return now >= mapping.expire_at - mapping.lease / 2;
  return mapping.expire_at - now < kRenewBefore;
}

// The wake must fall where RenewalDue is already true, or the worker would wake and find nothing
// to do. A long lease ending at 10000 gives 9970, inside the window that opens at 9941; a short
// one uses the same half-lease formula in both places. Since 0 means no wake, an end below 31
// yields 0 rather than a time of zero or less.
time_t PortMapper::RenewalWake(const Mapping& mapping) {
  if (mapping.expire_at == 0) return 0;
  if (IsShortLease(mapping.lease)) return mapping.expire_at - mapping.lease / 2;
  return mapping.expire_at >= kWakeBefore + 1 ? mapping.expire_at - kWakeBefore : 0;
}

int PortMapper::Setting(const char* key, int fallback) const {
  return Settings::Global::GetInt(key, fallback, true);
}

int PortMapper::AddClient(unsigned short port, const std::string& records, ClientCallback callback) {
  NX_LOGGER(0);
  // Ids start at 1, which leaves 0 free to mean no client in RemoveClient.
  const int id = ++client_counter_;
  {
    std::lock_guard<std::mutex> lock(client_mutex_);
    Client& client = clients_[id];
    client.callback = std::move(callback);
    client.port = port;
    for (const MappingRecord& record : RestoreMappingRecords(records, port, options_.now())) {
      Mapping& mapping = client.mappings[{ntohl(record.local_ip), ntohl(record.gw_ip)}];
      mapping.external_port = record.ext_port;
      mapping.expire_at = record.expire_at;
      // A restored mapping is only a hint: it stays invalid until the gateway confirms it, so it
      // is not reported to the client yet. Its external port is handed to the gateway in the first
      // request.
      mapping.valid = false;
    }
  }
  // The exchange lets just the first registration with this instance reset the status setting.
  if (first_client_.exchange(false) && !Settings::Global::Get(kUpnpStatusSetting, "", true).empty()) {
    Settings::Global::Set(kUpnpStatusSetting, "", true);
  }
  logger.Debug("#upnp Registered client #%d", id);
  // Called after client_mutex_ is released, because HasWork locks it again and std::mutex is not
  // recursive.
  LaunchWorker();
  return id;
}

void PortMapper::RemoveClient(int id) {
  NX_LOGGER(0);
  if (id == 0) return;
  bool removed = false;
  {
    std::lock_guard<std::mutex> lock(client_mutex_);
    removed = clients_.erase(id) > 0;
  }
  if (removed) {
    logger.Debug("#upnp Unregistered client #%d; knocking to Worker...", id);
    // A sleeping worker has to look again, since with the last client gone it may be able to end.
    // Removing a client creates no work, so no new worker is launched.
    wake_.Signal();
  } else {
    logger.Warning("#upnp Client #%d was not registered", id);
  }
}

// Interfaces without an IPv4 address or a router are left out, and the set merges duplicates. A
// pair already in the table keeps its state, so repeating the same list wakes nobody.
void PortMapper::OnNetworkInterfacesUpdated(const Info::Interfaces& interfaces) {
  NX_LOGGER(0);
  std::set<GatewayKey> keys;
  for (const Info::Interface& i : interfaces) {
    if (i.ipv4 != 0 && i.router != 0) keys.insert({ntohl(i.ipv4), ntohl(i.router)});
  }
  bool changed = false;
  {
    std::lock_guard<std::mutex> lock(gateway_mutex_);
    for (const GatewayKey& key : keys) {
      if (gateways_.count(key)) continue;
      // The context holds the table's own mutex by reference, and the settings lambda captures
      // this, so a gateway must not outlive the mapper.
      auto gateway = std::make_unique<Gateway>(
          key, GatewayContext{gateway_mutex_, options_.engines, options_.now,
                              [this](const char* k, int fallback) { return Setting(k, fallback); }});
      gateway->state = Gateway::kSearchPending;
      gateway->refresh = true;
      logger.Debug("#upnp add gateway %s to search queue", gateway->Describe().c_str());
      gateways_.emplace(key, std::move(gateway));
      changed = true;
    }
    for (auto& [key, gateway] : gateways_) {
      if (keys.count(key) || gateway->removed) continue;
      // The entry is only flagged here, because the worker may be talking to this gateway through
      // a plain pointer. MaybeDoWork erases it after its clients' mappings have been marked
      // invalid.
      gateway->removed = true;
      logger.Debug("#upnp remove gateway %s from active set.", gateway->Describe().c_str());
      changed = true;
    }
  }
  if (changed) {
    logger.Debug("#upnp network interfaces were changed - we should launch worker");
    LaunchWorker();
  }
}

bool PortMapper::HasWork() {
  std::lock_guard<std::mutex> clients(client_mutex_);
  std::lock_guard<std::mutex> gateways(gateway_mutex_);
  return HasWorkLocked();
}

// Needs both table mutexes held. A working gateway counts only while there are clients to serve;
// one that was not found or is dead counts only once it is flagged as removed, so that the worker
// can erase it.
bool PortMapper::HasWorkLocked() {
  for (const auto& [key, gateway] : gateways_) {
    switch (gateway->state) {
      case Gateway::kSearchPending:
      case Gateway::kLost:
      case Gateway::kRemoved:
        return true;
      case Gateway::kOK:
        if (!clients_.empty()) return true;
        break;
      default:
        break;
    }
    if (gateway->removed) return true;
  }
  return false;
}

void PortMapper::LaunchWorker() {
  NX_LOGGER(0);
  if (!HasWork()) return;
  std::unique_lock<std::mutex> lock(worker_mutex_);
  if (terminating_) return;
  // Callers change the tables before they get here. A worker about to end checks HasWork under
  // this same mutex, so it either sees the new work or has already cleared running_, and then a
  // new thread is started below.
  if (running_) {
    logger.Debug("#upnp Wake up worker thread");
    lock.unlock();
    wake_.Signal();
    return;
  }
  logger.Debug("#upnp Launching Worker thread...");
  if (worker_.joinable()) worker_.join();  // the previous worker has left its loop
  // Set before the thread exists, so that a second caller signals this worker instead of launching
  // another.
  running_ = true;
  worker_ = std::thread([this] { Worker(); });
  lock.unlock();
  started_.Wait();
  logger.Debug("#upnp Worker thread was launched.");
}

void PortMapper::Worker() {
  NX_LOGGER(0);
  Core::Tools::SetThreadName("natt:mapper");
  logger.Debug("#upnp Thread started");
  started_.Signal();
  for (;;) {
    time_t next_wake = 0;
    MaybeDoWork(next_wake);
    {
      // Nothing left and nobody knocking: end now rather than sleep until a
      // signal that may never come.
      std::lock_guard<std::mutex> lock(worker_mutex_);
      if (terminating_ || (!HasWork() && wake_.GetValue() == 0)) {
        if (!terminating_) logger.Debug("#upnp No more clients and no active tasks left. Going down...");
        running_ = false;
        break;
      }
    }
    const time_t now = options_.now();
    if (next_wake == 0) {
      logger.Debug("#upnp Sleeping until signal...");
      wake_.Wait();
    } else if (next_wake <= now) {
      logger.Debug("#upnp No time to sleep. Keep working...");
    } else {
      logger.Debug("#upnp Sleeping for %lld seconds...", static_cast<long long>(next_wake - now));
      // next_wake is in seconds of the mapper's clock and the semaphore waits in real
      // milliseconds: 30 s at second_ms 10 is a wait of 300 ms.
      wake_.Wait(static_cast<long long>(next_wake - now) * options_.second_ms);
    }
    std::lock_guard<std::mutex> lock(worker_mutex_);
    // The tables may have changed during the sleep. After the last client was removed, for
    // instance, the worker ends here without another pass.
    if (terminating_ || (!HasWork() && wake_.GetValue() == 0)) {
      if (!terminating_) logger.Debug("#upnp Woke up. No more clients and no active tasks left. Going down...");
      running_ = false;
      break;
    }
    logger.Debug("#upnp Woke up. Checking for work...");
  }
  logger.Debug("#upnp Thread stopped");
  // WaitIdle tests running_ while holding idle_mutex_. Taking it here keeps the notification from
  // falling between that test and the start of its wait, where it would be lost.
  std::lock_guard<std::mutex> lock(idle_mutex_);
  idle_.notify_all();
}

void PortMapper::MaybeDoWork(time_t& next_wake) {
  NX_LOGGER(0);
  logger.Debug("#upnp Looking for work tasks...");
  next_wake = 0;
  bool changed = false;
  std::vector<Gateway*> gateways;
  {
    std::lock_guard<std::mutex> lock(gateway_mutex_);
    for (auto& [key, gateway] : gateways_) gateways.push_back(gateway.get());
  }
  // Only this thread erases gateways, so the pointers stay valid.
  std::vector<GatewayKey> removed;
  for (Gateway* gateway : gateways) {
    {
      std::lock_guard<std::mutex> lock(gateway_mutex_);
      // The flag becomes the state only here, between two conversations, so a gateway flagged
      // while it is being asked keeps its state until the next pass.
      if (gateway->removed) gateway->state = Gateway::kRemoved;
    }
    if (gateway->state == Gateway::kRemoved) removed.push_back(gateway->key);
    ProcessGateway(*gateway, next_wake, changed);
  }
  {
    std::lock_guard<std::mutex> lock(gateway_mutex_);
    // Erased only after ProcessGateway has marked the clients' mappings on it invalid; a mapping
    // left valid would be reported as having an unknown gateway.
    for (const GatewayKey& key : removed) gateways_.erase(key);
  }
  bool notify = changed;
  if (!notify) {
    std::lock_guard<std::mutex> lock(client_mutex_);
    // A client starts with notify set, so a new one triggers a round even if this pass changed no
    // mapping.
    for (const auto& [id, client] : clients_) notify = notify || client.notify;
  }
  if (notify) DoNotifyClients();
}

void PortMapper::ProcessGateway(Gateway& gateway, time_t& next_wake, bool& changed) {
  NX_LOGGER(0);
  // Keeps the earliest time asked for. Callers must not pass 0, which stands for no wake at all.
  auto wakeAt = [&next_wake](time_t t) {
    if (next_wake == 0 || next_wake > t) next_wake = t;
  };
  switch (gateway.state) {
    case Gateway::kSearchPending:
      logger.Debug("#upnp searching gateway %s ...", gateway.Describe().c_str());
      if (gateway.Search()) {
        logger.Info("#upnp successfully found gateway %s ...", gateway.Describe().c_str());
        gateway.ListMappings();
        ClientPass(gateway, next_wake, changed);
      } else {
        logger.Debug("#upnp gateway %s not found. skip that entry.", gateway.Describe().c_str());
        std::lock_guard<std::mutex> lock(gateway_mutex_);
        if (!gateway.removed) gateway.state = Gateway::kNotFound;
      }
      break;
    case Gateway::kOK:
      ClientPass(gateway, next_wake, changed);
      break;
    case Gateway::kLost:
      if (options_.now() >= gateway.next_check) {
        logger.Debug("#upnp it's time to recheck lost gateway %s", gateway.Describe().c_str());
        if (gateway.Recheck()) {
          logger.Debug("#upnp successfully re-discovered gateway %s", gateway.Describe().c_str());
          gateway.ListMappings();
          ClientPass(gateway, next_wake, changed);
          break;
        }
        // After a failed recheck, a next_check of 0 means that no further try is planned, so the
        // gateway is given up; any other value becomes a wake time.
        if (gateway.next_check == 0) {
          logger.Info("#upnp gateway %s was lost forever.", gateway.Describe().c_str());
          gateway.SetState(Gateway::kDead);
          break;
        }
        logger.Debug("#upnp gateway %s is lost now but we will try to find it again later.",
                     gateway.Describe().c_str());
      }
      if (gateway.next_check > 0) wakeAt(gateway.next_check);
      break;
    case Gateway::kRemoved:
      ClientPass(gateway, next_wake, changed);
      break;
    default:
      break;
  }
}

void PortMapper::ClientPass(Gateway& gateway, time_t& next_wake, bool& changed) {
  NX_LOGGER(0);
  auto wakeAt = [&next_wake](time_t t) {
    if (next_wake == 0 || next_wake > t) next_wake = t;
  };
  const std::string gatewayText = DottedIPv4(gateway.gateway_ip);
  const std::string localText = DottedIPv4(gateway.local_ip);
  const bool isRemoved = gateway.state == Gateway::kRemoved;
  // Only ids are kept, because client_mutex_ is released while the gateway is asked and a client
  // may be removed meanwhile. Each step looks its client up again and drops the result if it is
  // gone.
  std::vector<int> ids;
  {
    std::lock_guard<std::mutex> lock(client_mutex_);
    for (const auto& [id, client] : clients_) ids.push_back(id);
  }
  for (int id : ids) {
    unsigned short port = 0;
    uint16_t externalPort = 0;
    time_t expireAt = 0;
    {
      std::lock_guard<std::mutex> lock(client_mutex_);
      auto found = clients_.find(id);
      if (found == clients_.end()) continue;
      Client& client = found->second;
      port = client.port;
      logger.Debug("#upnp Checking Client #%d against gateway '%s' at local '%s' with external '%s'...", id,
                   gatewayText.c_str(), localText.c_str(), DottedIPv4(gateway.external_ip).c_str());
      auto mapping = client.mappings.find(gateway.key);
      if (isRemoved) {
        if (mapping != client.mappings.end()) {
          logger.Debug("#upnp gateway %s is removed - try to remove mapping", gateway.Describe().c_str());
          logger.Debug("#upnp mark mappings of removed gateway %s as invalid", gateway.Describe().c_str());
          if (mapping->second.valid) {
            mapping->second.valid = false;
            changed = true;
          }
        }
        continue;
      }
      if (mapping == client.mappings.end()) {
        logger.Debug("#upnp Found not yet mapped port: %d", port);
        logger.Debug("#upnp Created new client #%d mapping record of port %d via gateway '%s'", id, port,
                     gatewayText.c_str());
        mapping = client.mappings.emplace(gateway.key, Mapping{}).first;
      } else {
        const Mapping& m = mapping->second;
        const time_t now = options_.now();
        // The order of these tests matters: refresh comes first so that even permanent mappings
        // are requested again, and validity comes before expire_at because a failed mapping
        // carries its retry time there.
        if (gateway.refresh) {
          logger.Debug("#upnp refresh mapped port as we (re)start working with that gateway");
        } else if (!m.valid) {
          logger.Debug("#upnp mapping is marked as invalid - force to update it now");
        } else if (m.expire_at == 0) {
          logger.Debug("#upnp skip permanent mapping");
          continue;
        } else if (m.expire_at <= now) {
          logger.Debug("#upnp expired mapping: %d -> %d", m.external_port, port);
        } else if (RenewalDue(m, now)) {
          if (IsShortLease(m.lease)) {
            logger.Debug("#upnp mapping is past half of its %lld seconds lease: %d -> %d",
                         static_cast<long long>(m.lease), m.external_port, port);
          } else {
            logger.Debug("#upnp mapping is about to expire in next 60 seconds: %d -> %d", m.external_port, port);
          }
        } else {
          if (const time_t wake = RenewalWake(m)) wakeAt(wake);
          continue;
        }
      }
      // The last known port and end time go into the request, and the same variables are read back
      // afterwards as the gateway's answer.
      externalPort = mapping->second.external_port;
      expireAt = mapping->second.expire_at;
    }

    // The gateway is asked without any table mutex held.
    logger.Info("#upnp Updating client #%d maping of port %u using gateway '%s'", id, port, gatewayText.c_str());
    const std::string description = "tarvelon at " + localText + ":" + std::to_string(port);
    const int lease = Setting(kUpnpLeaseSetting, kDefaultLeaseTime);
    GatewayEngine::Ptr engine;
    {
      std::lock_guard<std::mutex> lock(gateway_mutex_);
      engine = gateway.engine;
    }
    const time_t before = options_.now();  // the lease granted is at most expireAt - before
    bool mapped = engine && engine->UpdateMapping(description, port, externalPort, lease, expireAt);
    if (mapped && externalPort == 0) {
      // Peers cannot reach port 0: such an answer is no mapping.
      logger.Warning("#upnp gateway '%s' mapped port %u to external port 0 - refused", gatewayText.c_str(), port);
      mapped = false;
    }
    if (mapped) {
      Mapping made;
      made.external_port = externalPort;
      made.expire_at = expireAt;
      // With before at 1000, an answer of 1090 gives a lease of 90 s and a wake at 1045, while
      // 4600 gives 3600 s and a wake at 4570. A permanent mapping, with expireAt 0, gets lease 0.
      made.lease = expireAt > before ? expireAt - before : 0;
      made.valid = true;
      {
        std::lock_guard<std::mutex> lock(client_mutex_);
        auto found = clients_.find(id);
        if (found != clients_.end()) found->second.mappings[gateway.key] = made;
      }
      logger.Debug("#upnp External port mapped");
      if (const time_t wake = RenewalWake(made)) wakeAt(wake);
      {
        std::lock_guard<std::mutex> lock(gateway_mutex_);
        gateway.attempts = 0;
      }
      changed = true;
      continue;
    }
    logger.Warning("#upnp Failed to update clients #%d mapping of port %u using gateway '%s'", id, port,
                   gatewayText.c_str());
    {
      std::lock_guard<std::mutex> lock(client_mutex_);
      auto found = clients_.find(id);
      if (found != clients_.end()) {
        Mapping& m = found->second.mappings[gateway.key];
        m.external_port = externalPort;
        // Only the step from valid to invalid counts as a change, so repeated failures do not
        // start a new round of notifications.
        if (m.valid) {
          m.valid = false;
          changed = true;
        }
      }
    }
    if (!gateway.CheckStatus()) {
      logger.Debug("#upnp gateway %s is lost, will try to recheck it later.", gateway.Describe().c_str());
      logger.Debug("#upnp have to stop the work with gateway %s for now.", gateway.Describe().c_str());
      if (gateway.next_check > 0) wakeAt(gateway.next_check);
      // The remaining clients are not tried, as they would ask the same unreachable gateway.
      break;
    }
    int failures = 0;
    {
      std::lock_guard<std::mutex> lock(gateway_mutex_);
      // The count belongs to the gateway, not to a client, and a success resets it: three clients
      // failing one after another in one pass reach the limit just as one client failing three
      // times does.
      failures = ++gateway.attempts;
    }
    if (failures >= kMaxMappingFailures) {
      logger.Debug("#upnp gateway %s seems ok but we're unable to map port after %d attempts. sorry",
                   gateway.Describe().c_str(), failures);
      gateway.SetState(Gateway::kDead);
      break;
    }
    logger.Debug("#upnp gateway %s seems ok, try to remap port again later.", gateway.Describe().c_str());
    const time_t retry = options_.now() + kRetryAfter;
    {
      std::lock_guard<std::mutex> lock(client_mutex_);
      auto found = clients_.find(id);
      if (found != clients_.end()) found->second.mappings[gateway.key].expire_at = retry;
    }
    // The wake is what brings the retry about. The mapping stays invalid and is therefore
    // requested on any pass, so a signal before that time retries it sooner.
    wakeAt(retry);
  }
  {
    std::lock_guard<std::mutex> lock(gateway_mutex_);
    // Cleared only after the loop, so that the refresh applies to each client visited in it.
    gateway.refresh = false;
  }
  gateway.ListMappings();
}

void PortMapper::DoNotifyClients() {
  NX_LOGGER(0);
  logger.Debug("#upnp Notifying clients with list of external endpoints...");
  // Both mutexes stay locked through the callbacks, client table first as in HasWork; the opposite
  // order could deadlock against it.
  std::lock_guard<std::mutex> clients(client_mutex_);
  std::lock_guard<std::mutex> gateways(gateway_mutex_);
  for (auto& [id, client] : clients_) {
    client.notify = false;
    MappedEndpoints endpoints;
    Json::Value records(Json::arrayValue);
    for (const auto& [key, mapping] : client.mappings) {
      if (!mapping.valid) continue;
      auto gateway = gateways_.find(key);
      if (gateway == gateways_.end()) {
        logger.Warning("#upnp Client has mapping with unknown gateway: '%s' via '%s'",
                       DottedIPv4(htonl(key.second)).c_str(), DottedIPv4(htonl(key.first)).c_str());
        continue;
      }
      // The set merges equal endpoints, but each valid mapping still gets its own record, so there
      // can be more records than endpoints.
      endpoints.insert(MappedEndpoint{gateway->second->external_ip, mapping.external_port});
      MappingRecord record;
      record.local_ip = htonl(key.first);
      record.local_port = client.port;
      record.gw_ip = htonl(key.second);
      record.ext_ip = gateway->second->external_ip;
      record.ext_port = mapping.external_port;
      record.expire_at = static_cast<int32_t>(static_cast<uint32_t>(mapping.expire_at & 0xFFFFFFFF));
      records.append(MappingRecordJson(record));
    }
    if (endpoints.empty()) {
      logger.Debug("#upnp Client #%d has no mapped external endpoints", id);
      continue;
    }
    logger.Debug("#upnp Notifying Client #%d about %lu mapped external endpoints", id,
                 static_cast<unsigned long>(endpoints.size()));
    client.callback(endpoints, Settings::JsonText::Compact(records));
  }
  logger.Debug("#upnp Clients were notified.");
}

std::vector<PortMapper::GatewayView> PortMapper::Gateways() {
  std::lock_guard<std::mutex> lock(gateway_mutex_);
  std::vector<GatewayView> views;
  for (const auto& [key, g] : gateways_) {
    views.push_back(GatewayView{key, g->state, g->engine ? g->engine->Name() : std::string(), g->external_ip,
                                g->attempts, g->next_check});
  }
  return views;
}

bool PortMapper::WorkerRunning() {
  std::lock_guard<std::mutex> lock(worker_mutex_);
  return running_;
}

// Returns true at once if no worker is running and false if one still is when the time is up. The
// limit is in real milliseconds, whatever clock the options set.
bool PortMapper::WaitIdle(int64_t ms) {
  const auto deadline = std::chrono::steady_clock::now() + std::chrono::milliseconds(ms);
  std::unique_lock<std::mutex> lock(idle_mutex_);
  return idle_.wait_until(lock, deadline, [this] { return !WorkerRunning(); });
}

}  // namespace nexalis::Net::NATT
