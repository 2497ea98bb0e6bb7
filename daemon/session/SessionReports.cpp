// The session's reports to the master server after login: "inf_nod"
// differences, each an "x_node" object with "diff" set and the changed part
// of this node's picture. They are sent without waiting for an answer.
#include "common/core/Logging.h"
#include "daemon/session/MasterWords.h"
#include "daemon/session/SessionImpl.h"

namespace nexalis {

namespace {

constexpr int kLogChannel = 0;

// {"cmd": "inf_nod", "x_node": {"diff": true}}; the caller adds the rest.
Json::Value MakeInfNod() {
  Json::Value request;
  request[master::kCmd] = master::kInfNod;
  request[master::kXNode][master::kDiff] = true;
  return request;
}

}  // namespace

void SessionImpl::SendConnectionDiff(const std::string& cid, const std::string& zip) {
  NX_LOGGER(kLogChannel);
  logger.Info("Sending connection diff to Master (id %s, zip '%s')", cid.c_str(), zip.c_str());
  if (!GetMasterConnection()) return;
  Json::Value request = MakeInfNod();
  request[master::kXNode][master::kConns][cid][master::kZip] = zip;
  SendMasterRequest(request, nullptr, nullptr);
}

void SessionImpl::SendInfoNodeVisible(const std::map<std::string, bool>& visible) {
  NX_LOGGER(kLogChannel);
  logger.Info("Sending direct diff to Master (%d entriess)", static_cast<int>(visible.size()));
  if (!GetMasterConnection()) return;
  Json::Value direct(Json::objectValue);
  for (const auto& entry : visible) direct[entry.first] = entry.second;
  Json::Value request = MakeInfNod();
  request[master::kXNode][master::kNode][master::kDirect] = direct;
  SendMasterRequest(request, nullptr, nullptr);
}

void SessionImpl::SendInfoRdpChannel(const std::map<std::string, std::string>& channels) {
  NX_LOGGER(kLogChannel);
  logger.Info("Sending rdp diff to Master (%d entries)", static_cast<int>(channels.size()));
  if (!GetMasterConnection()) return;
  Json::Value rdp(Json::objectValue);
  for (const auto& entry : channels) rdp[entry.first] = entry.second;
  Json::Value request = MakeInfNod();
  request[master::kXNode][master::kNode][master::kRdp] = rdp;
  SendMasterRequest(request, nullptr, nullptr);
}

}  // namespace nexalis
