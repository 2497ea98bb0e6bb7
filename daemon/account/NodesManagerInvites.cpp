// Invitations and connections in the node table.
#include "daemon/account/NodesManager.h"

namespace nexalis {

// ---- Stand-ins until the node table is complete.

void Session::NodesManager::UpdateInvites(const Json::Value&) {}
Json::Value Session::NodesManager::ApplyInvite(const std::string&, const Json::Value&, const char*) {
  return Json::Value();
}
bool Session::NodesManager::UpdateConnections(const Json::Value&) { return launched_; }
void Session::NodesManager::UpdateConnectionState(const std::string&) {}
bool Session::NodesManager::GetInviteInfo(const NodeId&, const std::string&, Json::Value&) { return false; }
std::set<std::string> Session::NodesManager::GetConnectionIds() { return {}; }
bool Session::NodesManager::GetConnectionDevice(const std::string&, NodeId&, std::string&) { return false; }
bool Session::NodesManager::GetOneConnectionInfo(const std::string&, Json::Value&) { return false; }
bool Session::NodesManager::GetDevConnectionsArray(const NodeId&, const std::string&, Json::Value&) {
  return false;
}

}  // namespace nexalis
