// The session's table of the account's nodes: their devices, the device
// connections and invitations between them and which nodes this computer
// reaches directly, fed from the master server's account data and reported
// through the delegate. It never talks to the master server or to control
// clients itself.
//
// The table is split over three sources: NodesManager.cpp (node records,
// node JSON, offline mode, lookups), NodesManagerInvites.cpp (invitations
// and connections) and NodesManagerProbes.cpp (interface reports, endpoint
// probes, visibility).
//
// Threads: the writers run on the session's loop; queries also come from
// the device-connection and chat components; probes run on the prober's
// threads. One mutex guards the maps and every node record. Delegate calls
// are made without it, except NodesManagerAcceptsInvite,
// NodesManagerUpdatedInviteStatus, NodesManagerUpdatesConnectionMasterInfo,
// NodesManagerSetsConnectionAttributes and (inside UpdateConnectionState)
// NodesManagerChecksConnectionReconnecting, whose implementations must not
// come back into the table.
#pragma once

#include <atomic>
#include <condition_variable>
#include <cstdint>
#include <functional>
#include <map>
#include <memory>
#include <mutex>
#include <set>
#include <string>
#include <unordered_set>
#include <utility>
#include <vector>

#include <boost/asio/ip/address.hpp>
#include <json/value.h>

#include "common/core/LogBurst.h"
#include "common/core/Logging.h"
#include "common/core/WorkLoop.h"
#include "daemon/session/Session.h"

namespace nexalis {

class Session::NodesManager {
 public:
  using NodeId = std::string;
  using NodeIDs = std::unordered_set<NodeId>;
  // An IP endpoint; sets order by address, then port.
  using Endpoint = std::pair<boost::asio::ip::address, uint16_t>;

  struct Node {
    std::string nid;
    std::string name;
    std::string email;  // owner account's; empty for the own account
    std::string st;     // "onl", "off", "del"; empty until reported
    std::string ssl_crt_no;  // certificate serial, hexadecimal
    std::map<std::string, Json::Value> devs;
    std::map<std::string, std::map<std::string, Json::Value>> conns;  // devid -> cid -> entry
    std::map<std::string, std::set<std::string>> invites;             // devid -> invite ids
    std::set<Endpoint> endpoints;  // endpoints that passed a probe
    // The endpoints this computer dialled the node at for its latest direct
    // link that came up (the master server's "tcp_addr", which a node that
    // announces no endpoint is reached at): reachability checks probe them
    // too, and so does the node's return online, where one that passes
    // joins the probed endpoints, as an announced one would.
    std::set<Endpoint> dialled;
    std::string reached;  // "host:port" where a reachability check last reached it
    bool eip = false;
    bool udp = false;
    bool direct = false;  // the node reports reaching this computer directly
  };

  class Delegate : public Session::Info {
   public:
    virtual void NodesManagerUpdatedNodeStatus(const NodeId& nid, const std::string& status) = 0;
    virtual void NodesManagerUpdatedNodeDevices(const NodeId& nid, const Json::Value& node) = 0;
    virtual void NodesManagerUpdatedDeviceVisibility(const NodeId& nid, const std::string& devid,
                                                     bool visible) = 0;
    virtual void NodesManagerUpdatedNodeVisibility(const NodeId& nid, bool visible, bool report) = 0;
    virtual void NodesManagerUpdatedConnectionStatus(const std::string& cid, const NodeId& nidServer,
                                                     const std::string& devid, const std::string& status,
                                                     bool restore) = 0;
    virtual bool NodesManagerUpdatesConnectionMasterInfo(const std::string& cid, const Json::Value& info) = 0;
    virtual void NodesManagerUpdatedInviteStatus(const NodeId& nid, const std::string& devid,
                                                 const std::string& email, const std::string& status) = 0;
    virtual void NodesManagerDisablesDeviceReconnect(const std::string& devid, const NodeId& nid) = 0;
    virtual bool NodesManagerChecksConnectionReconnecting(const std::string& cid) = 0;
    virtual bool NodesManagerChecksConnectionActive(const std::string& cid) = 0;
    virtual bool NodesManagerWantsConnectionTransportState(const std::string& cid) = 0;
    virtual void NodesManagerSetsConnectionAttributes(const std::string& cid, const Json::Value& device) = 0;
    virtual void NodesManagerAcceptsInvite(const std::string& invid) = 0;
  };

  // Timing of the reachability probes; tests shorten it.
  struct ProbeTiming {
    int threads = 5;
    int64_t pauseMs = 1000;  // before connecting
    int waits = 299;         // connect waits ...
    int64_t waitMs = 100;    // ... of this length each
    // Send and receive limit of the probe socket during the TLS exchange,
    // so a peer that accepts and stays silent cannot hold a prober thread.
    int ioLimitMs = 30000;
    // Probes and endpoints dropped in a flood are logged once per burst,
    // which ends after this long without one.
    int64_t dropQuietMs = Core::Logging::LogBurst::kQuietMs;
  };

  // Probes queued or running at a time; a report's further endpoints are
  // dropped (a later report announces them again).
  static constexpr size_t kMaxProbes = 256;
  // Dialled endpoints kept per node (the first of a longer list).
  static constexpr size_t kMaxDialledEndpoints = 16;
  // Probes of reachability checks running at a time; a check's further
  // endpoints wait for a later check.
  static constexpr size_t kMaxCheckProbes = 64;

  NodesManager();
  explicit NodesManager(ProbeTiming timing);
  ~NodesManager();
  NodesManager(const NodesManager&) = delete;
  NodesManager& operator=(const NodesManager&) = delete;

  // ---- NodesManager.cpp
  bool Launch(Delegate* delegate);
  bool IsLaunched() const { return launched_; }
  // Stops the prober (waiting for running probes) and empties the node and
  // account tables; invitations and the connections index stay.
  void Terminate();
  // A complete report follows: empties the nodes and the connections index.
  void Clear();
  // The master link is gone: keeps only devices with a live connection that
  // can survive without the master; true when a node changed, with the
  // changed nodes in `changed`.
  bool SetOfflineMode(std::set<NodeId>& changed);
  bool UpdateNode(const NodeId& nid, const std::string& ownerEmail, const Json::Value& entry,
                  std::map<std::string, Json::Value>& changedDevices);

  // The table of account e-mails (user id -> e-mail), written by the
  // session while it applies an accounts report.
  void SetAccountEmail(const std::string& uid, const std::string& email);
  std::string GetAccountEmail(const std::string& uid);

  NodeIDs GetNodeIDs();
  std::string GetNodeStatus(const NodeId& nid);
  bool NodeEmailIsEmpty(const NodeId& nid);
  Json::Value GetNodeEndpoints(const NodeId& nid);
  // An endpoint as GetNodeEndpoints gives it: "v4:port" or "[v6]:port".
  static std::string EndpointText(const Endpoint& endpoint);
  // An endpoint of a node's interface report ("addr"): "v4 address:port" or
  // "[v6 address]:port", the port decimal, 1..65535. False for any other
  // text, leaving the endpoint as it was.
  static bool ParseEndpoint(const std::string& text, Endpoint& endpoint);
  int GetIdleTimeoutForDevice(const NodeId& nid, const std::string& devid);
  bool GetDeviceInfo(const NodeId& nid, const std::string& devid, Json::Value& info);
  bool PrepareNodeInfo(const NodeId& nid, Json::Value& info);
  bool PrepareNodeInfoLocked(const NodeId& nid, bool ownNode, Json::Value& info);
  void DumpNodeInfo(const Node& node);

  // ---- NodesManagerInvites.cpp
  void UpdateInvites(const Json::Value& account);
  // Merges one member of an invitation entry (the whole entry for a new
  // invitation) and returns the member's merged value, null when none.
  Json::Value ApplyInvite(const std::string& invid, const Json::Value& entry, const char* member);
  bool UpdateConnections(const Json::Value& account);
  void UpdateConnectionState(const std::string& cid);
  bool GetInviteInfo(const NodeId& nid, const std::string& devid, Json::Value& info);
  std::set<std::string> GetConnectionIds();
  bool GetConnectionDevice(const std::string& cid, NodeId& nidServer, std::string& devid);
  bool GetOneConnectionInfo(const std::string& cid, Json::Value& info);
  bool GetDevConnectionsArray(const NodeId& nid, const std::string& devid, Json::Value& array);

  // ---- NodesManagerProbes.cpp
  bool ProcessNetworkInterfaces(const NodeId& nid, const Json::Value& entry);
  // Whether the node has a probed endpoint or reports reaching this
  // computer; `hasEndpoints` (when given) whether it has a probed endpoint.
  bool IsNodeVisible(const NodeId& nid, bool* hasEndpoints = nullptr);
  void ProbeEndpoint(const NodeId& nid, const Endpoint& endpoint);
  // What a reachability check found.
  enum class Reach { kReached, kUnreached, kUnknown };
  // Whether a node this computer reached before answers now: probes the
  // node's endpoints that passed a probe and those it was last dialled at
  // (SetDialledEndpoints), all at once, each on a thread of its own and
  // without the pause before connecting, so that no probe waits behind
  // another (a silent endpoint holds its probe up to the probe limits).
  // `done` runs once on a probe's thread: kReached as soon as one answers
  // as the node, kUnreached once each has failed, or kUnknown where the
  // check ended without an answer (the table was terminated; on the
  // caller's thread when no probe could run).
  // An endpoint whose probe of an earlier check still runs is not probed
  // again: a pass of that probe answers this check too, and when every
  // endpoint is such, this check answers with those probes. The table
  // keeps the endpoint that answered (LastReachedEndpoint) and does not
  // change otherwise. False, without a call, when the table is not
  // launched or the node has no probed or dialled endpoint.
  bool CheckReachable(const NodeId& nid, std::function<void(Reach)> done);
  // "host:port" of the endpoint at which a reachability check last reached
  // the node; empty when none did.
  std::string LastReachedEndpoint(const NodeId& nid);
  // A direct link this computer dialled to the node came up: the addresses
  // it was given ("host:port" texts of IP addresses; others are skipped)
  // replace the node's dialled endpoints, which reachability checks probe
  // as well. Nothing changes when none of them is an IP endpoint.
  void SetDialledEndpoints(const NodeId& nid, const Json::Value& addresses);

 private:
  // The record of a node, created empty when absent. Mutex held.
  Node& NodeLocked(const NodeId& nid);
  // Queues a probe unless the same one is queued or running, or kMaxProbes
  // are. Mutex held.
  void QueueProbeLocked(const NodeId& nid, const Endpoint& endpoint);
  // Starts and stops the prober loop (NodesManagerProbes.cpp).
  void StartProber(const std::string& sessionName);
  void StopProber();

  // ---- Probe helpers (NodesManagerProbes.cpp)
  // "[" address "]:" port, the name of a probe in its log lines.
  static std::string ProbeNameOf(const Endpoint& endpoint);
  // Waits for the probe's connect to complete, then checks the peer; true
  // when the peer proved to be the node.
  bool AwaitProbeConnect(int fd, const NodeId& nid, const std::string& name);
  // The TLS exchange of a connected probe socket; true for the right peer.
  bool VerifyProbePeer(int fd, const NodeId& nid, const std::string& name);
  // One probe of the endpoint (after the pause when `pause`); true when the
  // peer proved to be the node. Nothing in the table changes.
  bool ProbePasses(const NodeId& nid, const Endpoint& endpoint, bool pause);

  const ProbeTiming timing_;
  std::mutex mutex_;  // everything below
  std::atomic<bool> launched_{false};
  Delegate* delegate_ = nullptr;
  std::map<std::string, std::string> accounts_;  // uid -> e-mail
  std::map<std::string, Json::Value> invites_;   // invite id -> entry
  std::map<NodeId, Node> nodes_;
  std::map<std::string, std::pair<NodeId, std::string>> connections_;  // cid -> (server node, devid)
  Core::WorkLoop::Ptr prober_;
  // Probes queued on the prober or running: node id and endpoint.
  std::set<std::pair<NodeId, Endpoint>> probes_;
  // Probes of reachability checks running, by node id and endpoint: the
  // checks each answers, with whether its failure counts for the check
  // (see CheckReachable), and how many threads run them.
  struct ReachCheck;
  using CheckWaiters = std::vector<std::pair<std::shared_ptr<ReachCheck>, bool>>;
  std::map<std::pair<NodeId, Endpoint>, CheckWaiters> checks_;
  size_t checkThreads_ = 0;
  std::condition_variable checksEnded_;
  // A check probe's thread: probes the endpoint and answers its checks.
  void RunCheckProbe(const NodeId& nid, const Endpoint& endpoint);
  // The end of that probe (`passed`: the node answered there), the thread's
  // last touch of the table.
  void EndCheckProbe(const NodeId& nid, const Endpoint& endpoint, bool passed);
  // Probes dropped and endpoints ignored in a flood are logged once per
  // burst.
  Core::Logging::LogBurst droppedProbes_;
  Core::Logging::LogBurst ignoredEndpoints_;
};

}  // namespace nexalis
