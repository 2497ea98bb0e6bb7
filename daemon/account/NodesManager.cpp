#include "daemon/account/NodesManager.h"

#include "common/core/Logging.h"

namespace nexalis {

Session::NodesManager::NodesManager() : NodesManager(ProbeTiming()) {}

Session::NodesManager::NodesManager(ProbeTiming timing) : timing_(timing) {}

Session::NodesManager::~NodesManager() { Terminate(); }

bool Session::NodesManager::Launch(Delegate* delegate) {
  NX_LOGGER(0);
  std::string name;
  {
    std::lock_guard<std::mutex> lock(mutex_);
    if (launched_) {
      logger.Error("Already launched");
      return false;
    }
    if (delegate == nullptr) {
      logger.Error("Bad arguments");
      return false;
    }
    delegate_ = delegate;
    launched_ = true;
  }
  StartProber(delegate->GetSessionName());
  logger.Debug("Launched.");
  return true;
}

void Session::NodesManager::Terminate() {
  NX_LOGGER(0);
  {
    std::lock_guard<std::mutex> lock(mutex_);
    if (!launched_) return;
    launched_ = false;
    delegate_ = nullptr;
    logger.Debug("Terminating...");
    nodes_.clear();
    accounts_.clear();
  }
  // Waits for running probes outside the lock: they take it to finish.
  StopProber();
  logger.Debug("Terminated.");
}

Session::NodesManager::Node& Session::NodesManager::NodeLocked(const NodeId& nid) {
  Node& node = nodes_[nid];
  node.nid = nid;
  return node;
}

// ---- Stand-ins until the node table is complete.

void Session::NodesManager::Clear() {}
bool Session::NodesManager::SetOfflineMode(std::set<NodeId>& changed) {
  changed.clear();
  return false;
}
bool Session::NodesManager::UpdateNode(const NodeId&, const std::string&, const Json::Value&,
                                       std::map<std::string, Json::Value>& changedDevices) {
  changedDevices.clear();
  return launched_;
}
void Session::NodesManager::SetAccountEmail(const std::string& uid, const std::string& email) {
  std::lock_guard<std::mutex> lock(mutex_);
  accounts_[uid] = email;
}
std::string Session::NodesManager::GetAccountEmail(const std::string& uid) {
  std::lock_guard<std::mutex> lock(mutex_);
  auto found = accounts_.find(uid);
  return found == accounts_.end() ? std::string() : found->second;
}
Session::NodesManager::NodeIDs Session::NodesManager::GetNodeIDs() { return {}; }
std::string Session::NodesManager::GetNodeStatus(const NodeId&) { return {}; }
bool Session::NodesManager::NodeEmailIsEmpty(const NodeId&) { return false; }
Json::Value Session::NodesManager::GetNodeEndpoints(const NodeId&) { return Json::Value(Json::arrayValue); }
int Session::NodesManager::GetIdleTimeoutForDevice(const NodeId&, const std::string&) { return 0; }
bool Session::NodesManager::GetDeviceInfo(const NodeId&, const std::string&, Json::Value&) { return false; }
bool Session::NodesManager::PrepareNodeInfo(const NodeId&, Json::Value&) { return false; }
bool Session::NodesManager::PrepareNodeInfoLocked(const NodeId&, bool, Json::Value&) { return false; }
void Session::NodesManager::DumpNodeInfo(const Node&) {}

}  // namespace nexalis
