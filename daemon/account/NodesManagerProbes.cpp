// Reachability of nodes: interface reports, endpoint probes, visibility.
//
// A probe connects to one endpoint a node announced, runs a throw-away TLS
// handshake with the session's context and accepts the endpoint only when
// the peer's certificate carries the node's id (common name) and the serial
// the master server reported for it. Probes of announced endpoints run on
// the prober's threads, those of reachability checks each on a thread of
// its own; the table's mutex is held only to read the serial and to add the
// endpoint, never while connecting or during the TLS exchange.
#include "daemon/account/NodesManager.h"

#include <fcntl.h>
#include <netinet/in.h>
#include <poll.h>
#include <sys/socket.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <charconv>
#include <chrono>
#include <memory>
#include <mutex>
#include <thread>
#include <vector>

#include "common/core/Errno.h"
#include "common/core/Logging.h"
#include "common/core/Tools.h"
#include "common/net/Tools.h"
#include "common/ssl/SSLSocket.h"

namespace nexalis {

namespace {

// Members of a node's interface report.
constexpr char kUdp[] = "udp";
constexpr char kEip[] = "eip";
constexpr char kSslCrtNo[] = "ssl_crt_no";
constexpr char kAddr[] = "addr";
constexpr char kDirect[] = "direct";

constexpr int kDecimal = 10;
constexpr int kHexadecimal = 16;

// A flag member as the JSON library converts it (null is false); false when
// the member is text, an array or an object.
bool ReadFlag(const Json::Value& value, bool& flag) {
  if (!value.isConvertibleTo(Json::booleanValue)) return false;
  flag = value.asBool();
  return true;
}

// The whole text as an unsigned number of the base; false for an empty
// text, a sign, any other character or a value beyond 64 bits.
bool ParseUnsigned(const std::string& text, int base, uint64_t& value) {
  if (text.empty()) return false;
  const char* end = text.data() + text.size();
  const auto [stop, error] = std::from_chars(text.data(), end, value, base);
  return error == std::errc() && stop == end;
}

}  // namespace

bool Session::NodesManager::ParseEndpoint(const std::string& text, Endpoint& endpoint) {
  std::string host, port;
  Net::Tools::SplitHostPort(text, host, port);
  uint64_t number = 0;
  if (!ParseUnsigned(port, kDecimal, number) || number == 0 || number > UINT16_MAX) return false;
  boost::system::error_code error;
  const boost::asio::ip::address_v6 v6 = boost::asio::ip::make_address_v6(host, error);
  if (!error) {
    endpoint = {boost::asio::ip::address(v6), static_cast<uint16_t>(number)};
    return true;
  }
  const boost::asio::ip::address_v4 v4 = boost::asio::ip::make_address_v4(host, error);
  if (error) return false;
  endpoint = {boost::asio::ip::address(v4), static_cast<uint16_t>(number)};
  return true;
}

void Session::NodesManager::StartProber(const std::string& sessionName) {
  Core::WorkLoop::Ptr prober = Core::WorkLoop::Create(("nodes:prober:" + sessionName).c_str());
  prober->Launch(timing_.threads);
  std::lock_guard<std::mutex> lock(mutex_);
  prober_ = std::move(prober);
}

// Cancels the queued probes and waits for the running ones; these give up
// after their current connect wait once the launched flag is cleared.
void Session::NodesManager::StopProber() {
  Core::WorkLoop::Ptr prober;
  {
    std::lock_guard<std::mutex> lock(mutex_);
    prober = std::move(prober_);
  }
  if (prober) prober->Terminate(true);
  std::unique_lock<std::mutex> lock(mutex_);
  // Cancelled probes never run to take themselves out.
  probes_.clear();
  // Running check probes give up after their current wait; each takes its
  // entry out of checks_ and ends its checks before it counts itself out,
  // so none is left once they are all gone.
  checksEnded_.wait(lock, [this] { return checkThreads_ == 0; });
}

void Session::NodesManager::QueueProbeLocked(const NodeId& nid, const Endpoint& endpoint) {
  NX_LOGGER(0);
  if (!prober_) return;
  auto key = std::make_pair(nid, endpoint);
  if (probes_.count(key) != 0) {
    logger.Debug("Probe '%s' of node %s is already queued.", ProbeNameOf(endpoint).c_str(), nid.c_str());
    return;
  }
  if (probes_.size() >= kMaxProbes) {
    if (droppedProbes_.Count()) {
      logger.Warning("Probe '%s' of node %s dropped: %zu probes are queued.", ProbeNameOf(endpoint).c_str(),
                     Core::Logging::Excerpt(nid).c_str(), probes_.size());
    }
    return;
  }
  probes_.insert(key);
  // Out of the set as it starts: a report that comes while it runs queues
  // the next probe of the endpoint.
  prober_->Perform([this, key] {
    {
      std::lock_guard<std::mutex> lock(mutex_);
      probes_.erase(key);
    }
    ProbeEndpoint(key.first, key.second);
  });
}

bool Session::NodesManager::ProcessNetworkInterfaces(const NodeId& nid, const Json::Value& entry) {
  NX_LOGGER(0);
  Delegate* delegate = nullptr;
  {
    std::lock_guard<std::mutex> lock(mutex_);
    if (launched_) delegate = delegate_;
  }
  if (delegate == nullptr) return false;
  const bool before = IsNodeVisible(nid);
  // This computer's node id, as the first member of the session's info
  // record holds it (without building the rest of the record).
  const std::string own = delegate->GetNodeId();
  if (!entry.isObject()) {
    logger.Warning("Node %s: interface report is not an object.", nid.c_str());
    return true;
  }
  {
    std::lock_guard<std::mutex> lock(mutex_);
    Node& node = NodeLocked(nid);
    ReadFlag(entry[kUdp], node.udp);
    ReadFlag(entry[kEip], node.eip);
    if (entry[kSslCrtNo].isString()) node.ssl_crt_no = entry[kSslCrtNo].asString();
    const Json::Value& addresses = entry[kAddr];
    if (nid != own && addresses.isObject()) {
      for (const std::string& text : addresses.getMemberNames()) {
        Endpoint endpoint;
        bool probe = false;
        if (!ParseEndpoint(text, endpoint) || !ReadFlag(addresses[text], probe)) {
          if (ignoredEndpoints_.Count()) {
            logger.Warning("Node %s: ignoring endpoint '%s'.", Core::Logging::Excerpt(nid).c_str(),
                           Core::Logging::Excerpt(text).c_str());
          }
          continue;
        }
        if (!probe) {
          node.endpoints.erase(endpoint);
        } else {
          // Also for an endpoint that passed before: every report is probed,
          // unless that probe is still to come.
          QueueProbeLocked(nid, endpoint);
        }
      }
    }
  }
  const Json::Value& direct = entry[kDirect];
  bool reachesUs = false;
  if (direct.isObject() && direct.isMember(own) && ReadFlag(direct[own], reachesUs)) {
    std::lock_guard<std::mutex> lock(mutex_);
    NodeLocked(nid).direct = reachesUs;
  }
  const bool after = IsNodeVisible(nid);
  if (after != before) {
    logger.Debug("Node %s became %s.", nid.c_str(), after ? "visible" : "invisible");
    // The node's own report changed it: nothing for the master server.
    delegate->NodesManagerUpdatedNodeVisibility(nid, after, false);
  }
  return true;
}

bool Session::NodesManager::IsNodeVisible(const NodeId& nid, bool* hasEndpoints) {
  std::lock_guard<std::mutex> lock(mutex_);
  auto found = nodes_.find(nid);
  if (found == nodes_.end()) return false;
  if (hasEndpoints != nullptr) *hasEndpoints = !found->second.endpoints.empty();
  return !found->second.endpoints.empty() || found->second.direct;
}

bool Session::NodesManager::ProbePasses(const NodeId& nid, const Endpoint& endpoint, bool pause) {
  NX_LOGGER(0);
  if (!launched_) return false;
  const std::string host = endpoint.first.to_string();
  const std::string port = std::to_string(endpoint.second);
  const std::string name = ProbeNameOf(endpoint);
  std::shared_ptr<addrinfo> address = Net::Tools::GetAddrInfoPtr(host, port);
  if (!address) {
    logger.Error("Probe '%s': failed to resolve.", name.c_str());
    return false;
  }
  if (pause && timing_.pauseMs > 0) std::this_thread::sleep_for(std::chrono::milliseconds(timing_.pauseMs));
  logger.Debug("Probe '%s': connecting...", name.c_str());
  const int fd = socket(address->ai_family, SOCK_STREAM | SOCK_CLOEXEC, IPPROTO_TCP);
  if (fd < 0) {
    const int error = Compat::ToWire(errno);
    logger.Error("Probe '%s': failed to allocate socket: %s (%d).", name.c_str(),
                 Core::Tools::Compat::strerror(error).c_str(), error);
    return false;
  }
  bool passed = false;
  if (Net::Tools::SetSocketBlocking(fd, false)) {
    const int result = connect(fd, address->ai_addr, address->ai_addrlen);
    if (result == 0 || errno == EINPROGRESS) {
      passed = AwaitProbeConnect(fd, nid, name);
    } else {
      const int error = Compat::ToWire(errno);
      logger.Debug("Probe '%s': failed to connect: %s (%d).", name.c_str(),
                   Core::Tools::Compat::strerror(error).c_str(), error);
    }
  }
  close(fd);
  return passed;
}

void Session::NodesManager::ProbeEndpoint(const NodeId& nid, const Endpoint& endpoint) {
  NX_LOGGER(0);
  if (!ProbePasses(nid, endpoint, true)) return;

  Delegate* delegate = nullptr;
  bool had = false;
  {
    std::lock_guard<std::mutex> lock(mutex_);
    if (!launched_) return;
    Node& node = NodeLocked(nid);
    // Read and added under one lock, so that of two probes of a node that
    // pass at once only the first counts as its first endpoint.
    had = !node.endpoints.empty();
    node.endpoints.insert(endpoint);
    delegate = delegate_;
  }
  if (had || delegate == nullptr) return;
  logger.Debug("Node %s became %s.", nid.c_str(), "visible");
  Core::WorkLoop::Ptr loop = delegate->GetWorkLoop();
  // This computer's own view of the node changed: the session reports it.
  // The notice is dropped when the table was terminated meanwhile.
  if (loop) {
    loop->Perform([this, delegate, nid] {
      {
        std::lock_guard<std::mutex> lock(mutex_);
        if (!launched_ || delegate_ != delegate) return;
      }
      delegate->NodesManagerUpdatedNodeVisibility(nid, true, true);
    });
  }
}

// One reachability check: its answer, given once, and how many of the
// probes that count for it have yet to fail.
struct Session::NodesManager::ReachCheck {
  explicit ReachCheck(std::function<void(Reach)> callback) : done(std::move(callback)) {}
  // Unanswered at its end (the table was terminated): kUnknown.
  ~ReachCheck() {
    if (done) done(Reach::kUnknown);
  }
  ReachCheck(const ReachCheck&) = delete;
  ReachCheck& operator=(const ReachCheck&) = delete;

  // A probe of the check ended; `counts`: its failure counts.
  void Probed(bool passed, bool counts) {
    std::function<void(Reach)> answer;
    Reach reach = Reach::kReached;
    {
      std::lock_guard<std::mutex> lock(mutex);
      if (!done) return;
      if (!passed) {
        if (!counts || --left != 0) return;
        reach = Reach::kUnreached;
      }
      answer = std::move(done);
      done = nullptr;
    }
    answer(reach);
  }

  std::mutex mutex;
  std::function<void(Reach)> done;
  size_t left = 0;
};

bool Session::NodesManager::CheckReachable(const NodeId& nid, std::function<void(Reach)> done) {
  NX_LOGGER(0);
  auto check = std::make_shared<ReachCheck>(std::move(done));
  std::vector<Endpoint> fresh;
  size_t counted = 0;
  {
    std::lock_guard<std::mutex> lock(mutex_);
    auto found = nodes_.find(nid);
    if (!launched_ || !prober_ || found == nodes_.end() ||
        (found->second.endpoints.empty() && found->second.dialled.empty())) {
      check->done = nullptr;
      return false;
    }
    const Node& node = found->second;
    std::vector<Endpoint> all(node.endpoints.begin(), node.endpoints.end());
    for (const Endpoint& endpoint : node.dialled) {
      if (node.endpoints.count(endpoint) == 0) all.push_back(endpoint);
    }
    std::vector<Endpoint> joined;
    for (const Endpoint& endpoint : all) {
      if (checks_.count({nid, endpoint}) != 0) {
        joined.push_back(endpoint);
      } else if (checkThreads_ + fresh.size() < kMaxCheckProbes) {
        fresh.push_back(endpoint);
      }
    }
    // The probes of earlier checks count for this one only when it runs
    // none of its own.
    const bool joinedCount = fresh.empty();
    check->left = counted = joinedCount ? joined.size() : fresh.size();
    for (const Endpoint& endpoint : joined) checks_[{nid, endpoint}].emplace_back(check, joinedCount);
    for (const Endpoint& endpoint : fresh) checks_[{nid, endpoint}].emplace_back(check, true);
    checkThreads_ += fresh.size();
  }
  // None to run or join: the check ends here, unanswered.
  if (counted == 0) logger.Debug("Node %s: every probe of a reachability check is busy.", nid.c_str());
  check.reset();  // held by its probes from here
  for (const Endpoint& endpoint : fresh) {
    try {
      std::thread([this, nid, endpoint] { RunCheckProbe(nid, endpoint); }).detach();
    } catch (const std::exception& e) {
      logger.Error("Probe '%s': no thread for a reachability check: %s.", ProbeNameOf(endpoint).c_str(), e.what());
      EndCheckProbe(nid, endpoint, false);
    }
  }
  return true;
}

void Session::NodesManager::RunCheckProbe(const NodeId& nid, const Endpoint& endpoint) {
  EndCheckProbe(nid, endpoint, launched_ && ProbePasses(nid, endpoint, false));
}

void Session::NodesManager::EndCheckProbe(const NodeId& nid, const Endpoint& endpoint, bool passed) {
  CheckWaiters waiters;
  {
    std::lock_guard<std::mutex> lock(mutex_);
    auto found = checks_.find({nid, endpoint});
    if (found != checks_.end()) {
      waiters = std::move(found->second);
      checks_.erase(found);
    }
    auto node = nodes_.find(nid);
    if (passed && node != nodes_.end()) node->second.reached = EndpointText(endpoint);
  }
  NX_LOGGER(0);
  logger.Debug("Probe '%s': checked node %s, %s.", ProbeNameOf(endpoint).c_str(), nid.c_str(),
               passed ? "reached" : "not reached");
  // A probe that gave up as the table was terminated answers nothing: its
  // checks end unanswered (kUnknown).
  if (launched_) {
    for (const auto& [check, counts] : waiters) check->Probed(passed, counts);
  }
  waiters.clear();
  // The last touch of the table: Terminate waits for it.
  std::lock_guard<std::mutex> lock(mutex_);
  --checkThreads_;
  checksEnded_.notify_all();
}

std::string Session::NodesManager::LastReachedEndpoint(const NodeId& nid) {
  std::lock_guard<std::mutex> lock(mutex_);
  auto found = nodes_.find(nid);
  return found == nodes_.end() ? std::string() : found->second.reached;
}

void Session::NodesManager::SetDialledEndpoints(const NodeId& nid, const Json::Value& addresses) {
  if (!addresses.isArray()) return;
  std::set<Endpoint> dialled;
  for (const Json::Value& address : addresses) {
    if (dialled.size() >= kMaxDialledEndpoints) break;
    Endpoint endpoint;
    if (address.isString() && ParseEndpoint(address.asString(), endpoint)) dialled.insert(endpoint);
  }
  if (dialled.empty()) return;
  std::lock_guard<std::mutex> lock(mutex_);
  NodeLocked(nid).dialled = std::move(dialled);
}

// ---- Probe helpers (NodesManagerProbes.cpp)

std::string Session::NodesManager::ProbeNameOf(const Endpoint& endpoint) {
  return "[" + endpoint.first.to_string() + "]:" + std::to_string(endpoint.second);
}

bool Session::NodesManager::AwaitProbeConnect(int fd, const NodeId& nid, const std::string& name) {
  NX_LOGGER(0);
  if (!launched_) return false;
  for (int wait = 0; wait < timing_.waits; ++wait) {
    pollfd ready {fd, POLLOUT, 0};
    const int count = poll(&ready, 1, static_cast<int>(timing_.waitMs));
    if (count < 0 && errno != EINTR) {
      const int error = Compat::ToWire(errno);
      logger.Debug("Probe '%s': failed to connect: %s (%d).", name.c_str(),
                   Core::Tools::Compat::strerror(error).c_str(), error);
      return false;
    }
    if (count <= 0) {
      if (!launched_) return false;
      continue;
    }
    int soError = 0;
    socklen_t length = sizeof(soError);
    if (getsockopt(fd, SOL_SOCKET, SO_ERROR, &soError, &length) != 0) soError = errno;
    if (soError != 0) {
      const int error = Compat::ToWire(soError);
      logger.Debug("Probe '%s': failed to connect: %s (%d).", name.c_str(),
                   Core::Tools::Compat::strerror(error).c_str(), error);
      return false;
    }
    return VerifyProbePeer(fd, nid, name);
  }
  return false;
}

bool Session::NodesManager::VerifyProbePeer(int fd, const NodeId& nid, const std::string& name) {
  NX_LOGGER(0);
  std::string serialText;
  Delegate* delegate = nullptr;
  {
    std::lock_guard<std::mutex> lock(mutex_);
    if (!launched_) return false;
    serialText = NodeLocked(nid).ssl_crt_no;
    delegate = delegate_;
  }
  if (delegate == nullptr) return false;
  logger.Debug("Probe '%s': connected.", name.c_str());
  // A peer that accepts and stays silent holds this thread at most for the
  // limit: in the handshake, which ProbePeer bounds itself, in the wait for
  // its close alert and in any blocking read or write on the socket.
  const int ioLimitMs = timing_.ioLimitMs;
  const int closeLimitMs = ioLimitMs > 0 ? std::min(SSL::kProbeCloseTimeout, ioLimitMs) : SSL::kProbeCloseTimeout;
  bool passed = false;
  if (Net::Tools::SetSocketBlocking(fd, true)) {
    Net::Tools::SetSocketTimeouts(fd, std::max(ioLimitMs, 0));
    uint64_t serial = 0;
    uint64_t id = 0;
    if (SSL::ProbePeer(fd, delegate->GetSSLContext(), serial, id, closeLimitMs, ioLimitMs)) {
      logger.Info("Probe '%s': node id - %llu, cert serial - %llu.", name.c_str(),
                  static_cast<unsigned long long>(id), static_cast<unsigned long long>(serial));
      uint64_t expectedSerial = 0;
      uint64_t expectedId = 0;
      passed = ParseUnsigned(serialText, kHexadecimal, expectedSerial) && serial == expectedSerial &&
               ParseUnsigned(nid, kDecimal, expectedId) && id == expectedId;
      if (!passed) {
        logger.Warning("Probe '%s': unexpected peer - node_id %s, cert_serial - %s.", name.c_str(), nid.c_str(),
                       serialText.c_str());
      }
    }
  }
  shutdown(fd, SHUT_RDWR);
  logger.Debug("Probe '%s': disconnected.", name.c_str());
  return passed;
}

}  // namespace nexalis
