// What the daemon has told the control library: the pipe's and the master
// link's state, the drivers' state, this computer's node and device tree,
// the trees of the account's other computers, the computers announced but
// not yet described, the invites found in the trees, the banners, the
// multi-connection lists and the account's team. The notification handlers
// and the controller write into it; the events and the operations read it.
// Two callbacks tell the controller that the status or a computer changed;
// they always fire after the tree guard is released.
//
// The model also owns the library's settings file "nexalis.cfg" with the
// default connection parameters.
#pragma once

#include <atomic>
#include <chrono>
#include <condition_variable>
#include <cstdint>
#include <functional>
#include <map>
#include <memory>
#include <mutex>
#include <set>
#include <string>
#include <vector>

#include <json/value.h>

#include "control/ManualEvent.h"

namespace nexalis::protocol {

// "bestsize" -> "zlib", "bestspeed" -> "lz4"; any other value unchanged.
std::string ConvertCompressAliasToReal(const std::string& value);

}  // namespace nexalis::protocol

namespace nexalis::control {

// One file read or written whole.
class CConfigFile {
 public:
  explicit CConfigFile(std::string path) : path_(std::move(path)) {}
  // False when out is null or the file cannot be opened or sized; an empty
  // file gives "" and true; otherwise true when at least one byte was read
  // (false leaves out unchanged).
  bool ReadFile(std::string* out) const;
  // Creates or truncates the file and writes text; true when every byte
  // was written.
  bool WriteFile(const std::string& text) const;

 private:
  std::string path_;
};

class CDllModel {
 public:
  using Ptr = std::shared_ptr<CDllModel>;

  enum EPipeStatus : int32_t {
    EPS_unknown = 0,
    EPS_disconnected = 1,
    EPS_connected = 2,
    EPS_busy = 3,  // never set
  };
  enum EServerStatus : int32_t {
    ESS_waiting = 0,
    ESS_login_required = 1,
    ESS_offline = 2,
    ESS_online = 3,
    ESS_upgrade_required = 4,
  };

  static Ptr Create();
  ~CDllModel();
  CDllModel(const CDllModel&) = delete;
  CDllModel& operator=(const CDllModel&) = delete;

  // ---- status ----
  void OnPipeConnected(bool connected);
  // A pipe status other than connected ends a set-up (below); connected
  // leaves it to the daemon's first server status.
  void SetNewPipeStatus(int32_t status);
  // TCP to the daemon is up and the pipe's TLS link is being set up: the
  // pipe is told as not connected, and the command-line tool's queries wait
  // for the set-up's outcome, for up to wait_ms from now: a pipe status
  // other than connected, or once connected, the daemon's first server
  // status (for up to the first-status wait from then). A daemon that is
  // slow to finish its handshake or to tell its status (a loaded machine)
  // is then not taken for one that is not there or has no server.
  void OnPipeSettingUp(int64_t wait_ms);
  // The set-up ends without an outcome (the controller stopped).
  void EndPipeSetUp();
  bool IsPipeSettingUp();
  void SetPipeBroken(bool broken);
  void SetRequestLogin();
  void SetRequiredSoftwareUpgrade();
  void SetUnknownServerStatus();
  void SetLocalNodeOnline(bool online);
  void SetUsbDriverOk(bool ok);
  void SetSerialDriverOk(bool ok);
  // The "status" object of the "status_changed" event.
  Json::Value GetDaemonStatusAsJsonValue();
  int32_t GetPipeStatus() const;
  bool IsPipeBroken() const;
  int32_t GetServerStatus() const;

  // Written by the controller's misc info; the invites index uses it.
  void SetAccountEmail(const std::string& email);
  std::string GetAccountEmail();

  void SetStatusChangedCallback(std::function<void()> callback);
  void SetNodeChangedCallback(std::function<void(const std::string&)> callback);
  void ResetAllCallbacks();

  // ---- trees (under the tree guard) ----
  void SetLocalNodeInfo(const std::string& node_id, const std::string& name);
  void SetLocalNodeExtIp(bool confirmed);
  std::string GetLocalNodeId();
  std::string GetLocalCompName();
  bool IsLocalNodeId(const std::string& id);
  void SetLocalTree(const Json::Value& tree);
  void SetRemoteTree(const Json::Value& tree);
  void SetLocalTreeOffline();
  void ForgetAllRemoteNodes();
  // Replaces the announced computers; the known-nodes event is set when each
  // of them is this computer or has a tree, cleared otherwise.
  void SetKnownNodesIds(const Json::Value& list);
  void UpdateKnownNodesIds(const std::string& id);
  void UpdateNodeName(const std::string& node_id, const std::string& name);
  void RemoveNode(const std::string& node_id);
  Json::Value GetNodeTreeAsJsonValue(const std::string& node_id);
  // The ids of every computer the model holds a tree of (the local one
  // first when it has a tree).
  std::vector<std::string> GetNodeIds();
  // The connection to act on for a device of that computer: the one this
  // process's last connect of it was answered with, else this computer's
  // own listed connection, else the first listed; never one known to have
  // ended ("" when none is left).
  std::string GetConnectionIdByDevice(const std::string& node_id, const std::string& device_id);
  // A connect of the device was answered with the connection id.
  void SetAnsweredConnection(const std::string& node_id, const std::string& device_id,
                             const std::string& connection_id);
  // This process's disconnect of the connection was answered: its connect
  // answer no longer names the device's connection.
  void ForgetAnsweredConnection(const std::string& connection_id);
  // The daemon reported the connection ended: the trees may still list it
  // until the daemon's next report of its computer.
  void SetConnectionEnded(const std::string& connection_id);
  bool IsMyConnection(const std::string& node_id, const std::string& device_id);
  // The invites index: node id -> invite id -> {"from", "to", "id_comp",
  // "id_device", "status"}, as one JSON object.
  Json::Value GetInvitesIndexAsJsonValue();
  void ForgetAll();

  // The events that the command-line tool's queries wait on.
  ManualEvent& PipeStatusEvent() { return pipe_status_event_; }
  ManualEvent& ServerStatusEvent() { return server_status_event_; }
  ManualEvent& LocalNodeInfoEvent() { return local_node_info_event_; }
  ManualEvent& LocalTreeEvent() { return local_tree_event_; }
  ManualEvent& KnownNodesEvent() { return known_nodes_event_; }

  // ---- the command-line tool's queries ----
  // Read on the caller's thread while the library's thread fills the model:
  // each waits a short while for the data that may still be on its way.
  // Texts are compact JSON; "" means nothing. Every member read from a
  // stored tree is type-checked: a member of the wrong type reads as absent.
  static constexpr int64_t kStatusWaitMs = 150;  // ms, for each of the pipe-status and server-status events
  static constexpr int64_t kDataWaitMs = 100;    // ms, for the local-information or local-devices event
  // ms, while online, for the account's data (the announced computers'
  // trees) that a new client is told just after the status; only a daemon
  // that announces a computer without its tree makes a query wait it out.
  static constexpr int64_t kAccountWaitMs = 1000;
  // ms, once a new pipe is up, for the daemon's first server status, which
  // it sends a new client first thing: as long as the library waits for any
  // answer of the daemon's before it takes it for silent.
  static constexpr int64_t kFirstStatusWaitMs = 5000;
  // ms, for this computer's tree once it is owed: the daemon told this
  // computer's node over a working pipe, and the library asked for the local
  // list (put off by up to 1.5 s when asked twice in a second, then answered
  // within the 5 s after which the daemon counts as silent).
  static constexpr int64_t kLocalTreeWaitMs = 6500;
  struct QueryWaits {
    int64_t status_ms = kStatusWaitMs;
    int64_t data_ms = kDataWaitMs;
    int64_t account_ms = kAccountWaitMs;
    int64_t first_status_ms = kFirstStatusWaitMs;
    int64_t local_tree_ms = kLocalTreeWaitMs;
    // ms from a pipe set-up's start that queries wait for it at most (a
    // caller that asks only whether the daemon answers); -1: up to the
    // set-up's outcome.
    int64_t setup_ms = -1;
  };
  // Tests shorten the waits (0: only what has arrived counts).
  void SetQueryWaits(const QueryWaits& waits);
  QueryWaits GetQueryWaits() const;

  // The computers a filter selects: kinds (this computer, this account's
  // other computers, other accounts' computers) and states.
  struct NodesFilter {
    bool local = false;
    bool remote = false;
    bool other = false;
    bool online = false;
    bool offline = false;
  };
  // "KIND" or "STATE-KIND": false for an empty filter, a dash first or
  // last, or a second dash; state is "" without a dash.
  static bool SplitNodesFilter(const std::string& filter, std::string& state, std::string& kind);
  // KIND "local" (alone only), "remote", "other", "my" (local and remote) or
  // "all"; STATE "online" or "offline" (absent: both). False otherwise.
  static bool ParseNodesFilter(const std::string& filter, NodesFilter& out);

  // True when both the pipe-status and the server-status events are set
  // (each waited for up to the status wait; the server status only while
  // the pipe is connected, as none can come without it). A pipe set-up in
  // progress is waited for first, up to its own limit.
  bool WaitForData();
  // Waits for this computer's tree: up to the local-tree wait while it is
  // owed, else up to the data wait.
  void WaitForLocalTree();
  // While the server is connected: waits up to the account wait until every
  // computer the daemon announced has its tree and the account's e-mail is
  // known (this computer's node id comes before them).
  void WaitForAccountData();
  // The pipe is connected and not broken, the server connected and both
  // drivers OK; when so, the account's data waited for.
  bool IsLoggedIn();
  // The status object; "" while the pipe status is not known. The account's
  // data is waited for first; while the pipe is connected, a server status
  // not told yet reads as "disconnected".
  std::string GetDaemonStatusAsJson();
  // {"local": true, "status", "id_comp", "comp_name", "external_ip",
  // "devices": count}; "" while the pipe is busy or this computer's node id
  // is not known.
  std::string GetLocalNodeInfoAsJson();
  // {"id_comp", "comp_name", "status", "external_ip", ["email"], "devices":
  // count} of a known (remote) computer; "" unless the pipe or the server
  // is connected, or when the computer is not known.
  std::string GetNodeInfoAsJson(const std::string& node_id);
  // The device object as stored; "" when not found (or, for another
  // computer, unless the pipe or the server is connected).
  std::string GetLocalDeviceInfoAsJson(const std::string& device_id);
  std::string GetNodeDeviceInfoAsJson(const std::string& node_id, const std::string& device_id);
  // {"id_invite", "email" (the invited address), "status", "from",
  // "id_comp", "id_device"}: this computer's invites first, then the other
  // computers' in node-id order; "" when not found.
  std::string GetInviteInfoAsJson(const std::string& invite_id);
  // The JSON array of the device ids in the tree's order and its length;
  // -1 and out unchanged when there is nothing to tell (pipe busy; for
  // another computer: neither pipe nor server connected, or not known).
  // A device counts when it is an object with a non-empty text "id_device",
  // here and in the node information's "devices".
  int GetLocalDeviceIdsAsJson(std::string& out);
  int GetNodeDeviceIdsAsJson(const std::string& node_id, std::string& out);
  // The JSON array of the node ids the filter selects (this computer first)
  // and its length; -1 and out unchanged for a bad filter, or without the
  // server link unless the filter's kind takes this computer and its node
  // id is known (then the list holds at most this computer).
  int GetNodesAsJson(const std::string& filter, std::string& out);

  // ---- banners (on the library's loop only), lists, team ----
  // The changed banners of a "banner" notification ({} when none changed).
  Json::Value UpdateBanners(const Json::Value& notification);
  Json::Value MergeBanners(const Json::Value& banners);
  Json::Value ResetBanners(const Json::Value& banners);
  Json::Value GetBanners() const;
  void SetMulticonnBwlist(const Json::Value& json);
  Json::Value GetMutliconnBwlistAsJsonValue();
  void ClearMulticonnBwlist();
  void SetTeamInfo(const Json::Value& json);
  Json::Value GetTeamInfoAsJsonValue();
  void ClearTeamInfo();

  // ---- the settings file ----
  // Tests point it elsewhere; "" keeps the data directory's "nexalis.cfg".
  static void SetDllSettingsPathForTest(const std::string& path);
  static std::string GetDllSettingsPath();
  static std::string DefaultDefaultConnectParameters();
  static std::string GetDefaultConnectParameters();
  static bool SetDefaultConnectParameters(const std::string& parameters);
  static std::string GetDefaultCompress();
  static std::string GetDefaultReconnect();

 private:
  CDllModel() = default;
  // Fired outside every guard.
  void FireStatusChanged();
  void MaybeFireNodeChangedCallback(const std::string& node_id);
  void UpdateKnownNodesIdsLocked(const std::string& id);

  // The device ids of a tree (objects with a non-empty text "id_device").
  static std::vector<std::string> DeviceIdsOf(const Json::Value& tree);
  // The known computers the filter selects, in node-id order: not deleted,
  // of a selected state (one that is neither online nor offline always
  // is), this account's (no "email") or another's.
  void AppendRemoteNodeIdsLocked(const NodesFilter& selected, std::vector<std::string>& ids);
  bool IsPipeBusy() const { return pipe_status_.load() == EPS_busy; }
  bool IsPipeOrServerConnected() const {
    return pipe_status_.load() == EPS_connected || server_status_.load() == ESS_online;
  }

  // Until its outcome or its deadline, whichever comes first.
  void WaitForPipeSetUp();
  // The pipe is up, and the daemon's first server status did not come
  // within the first-status wait (or the queries' own set-up wait).
  bool IsFirstStatusOverdue();
  // When queries stop waiting for the set-up in progress.
  std::chrono::steady_clock::time_point SetUpWaitEndLocked() const;
  // Ends a pipe set-up as it goes out of scope, once a server status setter
  // has stored what the daemon told.
  struct ServerStatusTold {
    CDllModel& model;
    explicit ServerStatusTold(CDllModel& owner) : model(owner) {}
    ~ServerStatusTold();
  };

  ManualEvent pipe_status_event_;
  ManualEvent server_status_event_;
  std::mutex setup_mutex_;  // the four below
  std::condition_variable setup_ended_;
  bool setting_up_ = false;
  std::chrono::steady_clock::time_point setup_started_;
  std::chrono::steady_clock::time_point setup_deadline_;
  std::atomic<int64_t> setup_wait_ms_{-1};
  std::atomic<int64_t> status_wait_ms_{kStatusWaitMs};
  std::atomic<int64_t> data_wait_ms_{kDataWaitMs};
  std::atomic<int64_t> account_wait_ms_{kAccountWaitMs};
  std::atomic<int64_t> first_status_wait_ms_{kFirstStatusWaitMs};
  std::atomic<int64_t> local_tree_wait_ms_{kLocalTreeWaitMs};

  std::mutex callbacks_mutex_;  // the two callbacks
  std::function<void()> status_changed_;
  std::function<void(const std::string&)> node_changed_;

  std::atomic<int32_t> pipe_status_{EPS_unknown};
  std::atomic<bool> pipe_broken_{false};
  std::atomic<int32_t> server_status_{ESS_waiting};
  std::atomic<bool> usb_driver_ok_{true};
  std::atomic<bool> serial_driver_ok_{true};

  std::mutex email_mutex_;
  std::string account_email_;
  ManualEvent account_email_event_;  // set while the account's e-mail is known

  ManualEvent local_node_info_event_;
  ManualEvent local_tree_event_;

  std::mutex tree_mutex_;  // everything from here to the invites index
  std::string local_node_id_;
  std::string local_comp_name_;
  std::string external_ip_ = "none";
  Json::Value local_tree_;  // null until the first tree
  std::map<std::string, Json::Value> remote_trees_;
  std::set<std::string> announced_;
  ManualEvent known_nodes_event_;
  std::map<std::string, std::map<std::string, Json::Value>> invites_;
  // Connection ids of the connects this process made, by (node id, device
  // id), and the ids of connections that ended.
  std::map<std::pair<std::string, std::string>, std::string> answered_connections_;
  std::set<std::string> ended_connections_;
  void ForgetAnsweredConnectionLocked(const std::string& connection_id);

  mutable std::mutex banners_mutex_;
  Json::Value banners_{Json::objectValue};

  std::mutex multiconn_mutex_;
  Json::Value multiconn_{Json::objectValue};

  std::mutex team_mutex_;
  Json::Value team_{Json::objectValue};
};

}  // namespace nexalis::control
