// The test master server's connection brokering: it joins two logged-in
// nodes for one device connection or one channel over the path a test
// chooses, by sending both nodes the connection or channel commands with the
// same ticket values, and reading their link reports ("conn_info",
// "chan_info", "conn_udp_addr", "chan_udp_addr"). It also serves the nodes'
// "reconnect_dev": a channel on the connection's path family whose link
// becomes, through "chan_use" "reconnect_dev", the connection's new link.
//
// A node's own "connect_remote_dev" is answered "OK" with a new "cid" and
// brokered like Connect. Its "disconnect_remote_dev" {"cid"} (the one its
// control client asked for, not the session's own "master-" notice) is
// refused "command_invalid" without "cid" and "no_connection_id" for a
// connection it is no end of or that is ending; otherwise it is answered
// "OK" and the connection stopped like Stop, on a thread of the broker's own.
//
// A node's "chat_open" {"nid"} is refused "command_invalid" without "nid",
// "node_bad" for itself, an unknown node or one not linked to it,
// "node_offline" for a node not logged in and "node_cant_chat" for a node a
// test marked so; otherwise it is acknowledged "ACK", a channel with the use
// "chat" is brokered on a thread of the broker's own (the requester opens),
// and the final answer is "OK", or "tcp_error" when no path came up.
//
// Each state change of a connection ("connecting", "sharing", "shared",
// "reconnecting", "disconnecting", "deleted") is published through the
// server as the connection's complete entry. When a node logs in again
// without listing a running connection in its "x_node"."conns", it lost the
// connection: the other node is stopped ("peer_disconnected") and the entry
// ends "deleted". So it does when a node reports a running ("shared" or
// "reconnecting") connection "disconnected" in its current phase: the
// connection's end on that node failed (a broken link without keep-device,
// a keep-device wait that ran out).
//
// Paths (the words of a request's "link"):
//   "direct"      the using node (C) dials the sharing node (S), then S dials C
//   "direct1"     C dials S only        "direct2"  S dials C only
//   "udp"         both punch and run UDT over the hole
//   "redirector"  both dial the relay server
//   "rdp"         a channel over the two nodes' RDP connections, then
//                 "chan_use" "dev"
// An attempt that fails is stopped on both nodes before the next starts. A
// connection stopped while it is brokered gets no further attempt, and a
// link that came up meanwhile is stopped again: a stopped id never comes
// back.
//
// Threads: each brokering runs on the caller's thread (Connect, OpenChannel)
// or on a thread of the broker's own ("reconnect_dev", "connect_remote_dev",
// "disconnect_remote_dev", "chat_open"); replies and reports
// are read from the server's record, waited for with time limits.
#pragma once

#include <json/value.h>

#include <atomic>
#include <chrono>
#include <condition_variable>
#include <cstdint>
#include <functional>
#include <map>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <thread>
#include <vector>

#include "testbed/master/MasterServer.h"

namespace nexalis::testbed {

class RelayServer;

class Broker {
 public:
  static constexpr int64_t kCommandReply = 10000;   // ms, a reply to any command
  static constexpr int64_t kLinkAttempt = 40000;    // ms, one attempt's link reports
  static constexpr int64_t kSecondReport = 5000;    // ms, the UDP path's second report
  static constexpr int64_t kDeviceStart = 60000;    // ms, "conn_share" / "conn_add_remote"
  static constexpr int kStartRetries = 3;           // on "no_connection_id"
  static constexpr int64_t kStartRetryDelay = 500;  // ms
  static constexpr int64_t kConnectionEnd = 20000;  // ms, both nodes' end after "conn_stop"

  struct Options {
    std::vector<std::string> pathOrder = {"direct", "udp", "redirector"};
    RelayServer* relay = nullptr;  // the relay path needs one
    std::string relayId = "1";
    int64_t commandReplyMs = kCommandReply;
    int64_t linkAttemptMs = kLinkAttempt;
    int64_t secondReportMs = kSecondReport;
    int64_t deviceStartMs = kDeviceStart;
    int startRetries = kStartRetries;
    int64_t startRetryDelayMs = kStartRetryDelay;
    int64_t connectionEndMs = kConnectionEnd;
  };

  struct ConnectRequest {
    std::string cid;     // empty: a new id
    std::string client;  // C, the node that uses the device
    std::string server;  // S, the node that shares it
    std::string devid;
    std::string zip = "lz4";
    bool restore = false;
    bool keepdev = false;
    std::vector<std::string> paths;  // empty: the broker's order
    // The connection's key: unset, 16 random bytes; "" none.
    std::optional<std::string> key;
    // After the link: "conn_share" to S, then "conn_add_remote" to C.
    bool startDevices = true;
    // Members merged into the commands sent to one node (by node id), to
    // make an attempt fail on purpose (a wrong "ssl_crt_other", another
    // "zip").
    std::map<std::string, Json::Value> changes;
  };

  struct Result {
    std::string word;   // "OK", or the failure: "tcp_error", an error word of a start, "node_offline",
                        // "canceled" (stopped while brokered)
    std::string id;     // the cid or chid
    std::string path;   // the path word that came up
    std::string phase;  // of that attempt
    std::vector<std::string> tried;
  };

  struct ChannelRequest {
    std::string opener;
    std::string other;
    std::vector<std::string> paths;  // "direct" (opener dials), "direct2", "udp", "redirector", "rdp"
    std::string use;                 // "chat", "dev", "reconnect_dev", or "" (no "chan_use")
    Json::Value params;
  };

  // A brokered device connection.
  struct Connection {
    std::string cid;
    std::string client;
    std::string server;
    std::string devid;
    std::string zip;
    bool restore = false;
    bool keepdev = false;
    std::string key;
    std::string path;     // the path word of the link that came up
    std::string dialler;  // on a direct path
    int phase = 0;
    std::string state;   // "connecting", "sharing", "shared", "reconnecting", "disconnecting", "deleted"
    int reconnects = 0;  // links handed over by "chan_use" "reconnect_dev"
    std::string link;    // "link" of its entry: the path family tried or in use
    std::string published;  // the state last pushed to the nodes
  };

  Broker(MasterServer& master, Options options);
  // Ends the reconnection threads and gives the server its own handling of
  // "reconnect_dev" back.
  ~Broker();
  Broker(const Broker&) = delete;
  Broker& operator=(const Broker&) = delete;

  // The endpoints a node is dialled at ("tcp_addr"), and the RDP channel
  // number a node reported for a peer.
  void SetEndpoints(const std::string& nid, std::vector<std::string> endpoints);
  void SetRdpNumber(const std::string& nid, const std::string& peer, const std::string& number);

  // Brokers a device connection; returns when it is up (and started) or
  // every path failed.
  Result Connect(const ConnectRequest& request);
  // Brokers a channel and puts it to its use.
  Result OpenChannel(const ChannelRequest& request);
  // "conn_stop" to both nodes; waits for both ends (or the time limit).
  bool Stop(const std::string& cid, const std::string& reason = "disconnect");

  // The connections brokered for the nodes' own "connect_remote_dev" so far
  // (answered "OK" with the new "cid", then brokered on a thread of the
  // broker's own, over the request's "link" paths when it has them).
  std::vector<Result> ServedRequests();
  // Waits until `count` of them were brokered; the last one.
  std::optional<Result> WaitServed(size_t count, std::chrono::milliseconds limit);

  // The channels brokered for the nodes' "chat_open" so far; waits until
  // `count` of them were brokered and returns the last one.
  std::optional<Result> WaitChatsServed(size_t count, std::chrono::milliseconds limit);

  // While held, "reconnect_dev" is acknowledged but no channel is brokered
  // until released.
  void HoldReconnections(bool hold);
  // While held, a node's "connect_remote_dev" is answered with its id (its
  // entry made, so it takes a disconnect) but brokered only once released.
  void HoldConnects(bool hold);

  std::optional<Connection> GetConnection(const std::string& cid);
  // Waits until the connection has had `count` reconnections.
  bool WaitReconnected(const std::string& cid, int count, std::chrono::milliseconds limit);
  // Waits until a node asked for the connection's reconnection `count` times.
  bool WaitReconnectRequests(const std::string& cid, size_t count, std::chrono::milliseconds limit);
  // How many times the nodes asked for the connection's reconnection so far.
  size_t ReconnectRequests(const std::string& cid);
  // The nodes whose "reconnect_dev" for the connection waits for its new
  // link (in the order they asked).
  std::vector<std::string> ReconnectWaiting(const std::string& cid);

 private:
  struct Attempt;

  // ---- Talking to the nodes
  std::string Command(const std::string& nid, Json::Value command, const Json::Value& changes = Json::Value());
  // The first record from index `from` on that matches, within limitMs.
  std::optional<Record> WaitRecord(const std::function<bool(const Record&)>& match, int64_t limitMs, size_t from);
  std::optional<Json::Value> WaitReply(const std::string& nid, const std::string& tag, int64_t limitMs);
  // The first report of `cmd` for the id and phase from the node, from
  // record `from` on.
  std::optional<Json::Value> WaitReport(const std::string& nid, const std::string& cmd, const std::string& idKey,
                                        const std::string& id, const std::string& phase, size_t from, int64_t limitMs,
                                        const std::function<bool(const Json::Value&)>& match);
  // The node's announced UDP endpoint for the id ("conn_udp_addr" or
  // "chan_udp_addr"), from record `from` on; none when the node reported the
  // id "disconnected" in this phase first (it could not prepare its side)
  // or the time ran out.
  std::optional<Json::Value> WaitUdpAddress(const std::string& nid, bool channel, const std::string& id,
                                            const std::string& phase, size_t from);
  std::string Serial(const std::string& nid);
  Json::Value Endpoints(const std::string& nid);
  std::string RdpNumber(const std::string& nid, const std::string& peer);
  std::string NewKey();

  // ---- Recipes
  bool ConnectionAttempt(Connection& connection, const std::string& word, const ConnectRequest& request,
                         std::string& failure);
  bool ChannelAttempt(const std::string& chid, const std::string& opener, const std::string& other,
                      const std::string& word, std::string& phase, std::string& failure);
  bool StartDevices(Connection& connection, std::string& failure);
  // Waits until every node of `up` reported "connected" for the id and
  // phase (lenient: at most secondReportMs after the first report), or one
  // of `nodes` reported "disconnected".
  bool WaitLink(const std::string& cmd, const std::string& idKey, const std::string& id, const std::string& phase,
                size_t from, const std::vector<std::string>& up, const std::vector<std::string>& nodes, bool lenient);
  void StopAttempt(const std::string& cid, const std::string& phase, const std::vector<std::string>& nodes,
                   bool channel);

  // ---- "reconnect_dev"
  void OnReconnectRequest(const std::string& nid, const Json::Value& request);
  void OnConnectRequest(const std::string& nid, const Json::Value& request);
  void OnDisconnectRequest(const std::string& nid, const Json::Value& request);
  void OnChatOpenRequest(const std::string& nid, const Json::Value& request);
  void Reconnect(const std::string& cid);

  void Update(const std::string& cid, const std::function<void(Connection&)>& change);
  // Pushes the connection's entry when its state changed since the last push.
  void Publish(const std::string& cid);
  // A node logged in again: each running connection of the node that its
  // login no longer lists has ended on that node, and the other node is
  // told so.
  void OnLogin(const std::string& nid, const Json::Value& login);
  // A node reported a running connection "disconnected" in its current
  // phase (its end failed, the link broke without keep-device): the
  // connection has ended, and the other node is told so.
  void OnNotice(const std::string& nid, const Json::Value& notice);
  // A node's report of connections whose compression a client changed: the
  // connection takes the new word and its entry is pushed again.
  void OnCompressionReport(const std::string& nid, const Json::Value& conns);
  // Stops the connection on the node that is not `ended` and marks it
  // "deleted" once that node reported its end: its reports of any phase from
  // now on, or with `since` its reports of the connection's phase from record
  // `since` on.
  void EndOnPeer(const std::string& cid, const std::string& ended, size_t since = std::string::npos);

  MasterServer& master_;
  const Options options_;
  std::atomic<bool> stopping_{false};
  std::atomic<uint64_t> tags_{0};

  std::mutex mutex_;  // everything below
  std::condition_variable changed_;
  std::map<std::string, std::vector<std::string>> endpoints_;
  std::map<std::pair<std::string, std::string>, std::string> rdp_;
  std::map<std::string, Connection> connections_;
  // Per cid: the "reconnect_dev" requests waiting for the channel's end
  // (node, request), and whether a channel is being brokered.
  std::map<std::string, std::vector<std::pair<std::string, Json::Value>>> waiting_;
  std::map<std::string, size_t> reconnectRequests_;
  std::vector<std::thread> threads_;
  bool hold_ = false;
  bool holdConnects_ = false;
  std::vector<Result> served_;
  std::vector<Result> chatsServed_;
};

}  // namespace nexalis::testbed
