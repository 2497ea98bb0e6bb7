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
  void SetNewPipeStatus(int32_t status);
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
  std::string GetConnectionIdByDevice(const std::string& node_id, const std::string& device_id);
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

  ManualEvent pipe_status_event_;
  ManualEvent server_status_event_;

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

  mutable std::mutex banners_mutex_;
  Json::Value banners_{Json::objectValue};

  std::mutex multiconn_mutex_;
  Json::Value multiconn_{Json::objectValue};

  std::mutex team_mutex_;
  Json::Value team_{Json::objectValue};
};

}  // namespace nexalis::control
