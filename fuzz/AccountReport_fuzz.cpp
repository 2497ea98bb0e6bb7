// Account data as the master server sends it ("x_accs"."accs"): any JSON
// text is applied to a node table the way the session applies it (account
// e-mails, invitations, each node's interface report and node report, the
// connections), then every node is queried, offline mode applied and the
// table cleared, without throwing; every node JSON built is an object with
// a "devs" object, and no node has an endpoint that passed a probe.
//
// Endpoint announcements ("addr") are read by the table's own parser first,
// which must read back what it prints; each that reads is then pointed at a
// loopback port that refuses it (fuzz/LoopbackEndpoints.h), so the probes
// it starts reach nothing else.
#include <json/json.h>

#include <cstdint>
#include <cstdlib>
#include <map>
#include <memory>
#include <set>
#include <string>

#include "daemon/account/NodesManager.h"
#include "fuzz/LoopbackEndpoints.h"
#include "tests/support/NodesDelegate.h"

namespace {

constexpr const char* kOwnNid = "100001";

void Check(nexalis::Session::NodesManager& table, const std::string& nid) {
  Json::Value node;
  if (table.PrepareNodeInfo(nid, node) && (!node.isObject() || !node["devs"].isObject())) std::abort();
  table.GetNodeStatus(nid);
  table.NodeEmailIsEmpty(nid);
  // Nothing listens where the probes go: none can pass.
  const Json::Value endpoints = table.GetNodeEndpoints(nid);
  if (!endpoints.isNull() && !endpoints.empty()) std::abort();
  if (!node.isObject()) return;
  for (const std::string& devid : node["devs"].getMemberNames()) {
    Json::Value value;
    table.GetDeviceInfo(nid, devid, value);
    table.GetIdleTimeoutForDevice(nid, devid);
    Json::Value invites(Json::objectValue);
    table.GetInviteInfo(nid, devid, invites);
    Json::Value conns(Json::arrayValue);
    table.GetDevConnectionsArray(nid, devid, conns);
  }
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  Json::CharReaderBuilder builder;
  builder["stackLimit"] = 64;
  std::unique_ptr<Json::CharReader> reader(builder.newCharReader());
  const char* text = reinterpret_cast<const char*>(data);
  Json::Value accounts;
  std::string errors;
  try {
    if (!reader->parse(text, text + size, &accounts, &errors)) return 0;
  } catch (const Json::Exception&) {
    return 0;  // the reader's own limits (nesting depth)
  }
  if (!accounts.isObject()) return 0;

  static const nexalis::fuzzing::LoopbackEndpoints loopback;
  nexalis::Session::NodesManager::ProbeTiming timing;
  timing.threads = 1;
  timing.pauseMs = 0;
  timing.waits = 1;
  timing.waitMs = 10;
  timing.ioLimitMs = 10;
  nexalis::Session::NodesManager table(timing);
  nexalis::Testing::NodesDelegate delegate(kOwnNid);
  if (!table.Launch(&delegate)) std::abort();

  std::set<std::string> nids;
  for (const std::string& uid : accounts.getMemberNames()) {
    const Json::Value& account = accounts[uid];
    if (!account.isObject()) continue;
    if (account["email"].isString()) table.SetAccountEmail(uid, account["email"].asString());
    if (account.isMember("invites")) table.UpdateInvites(account);
    const Json::Value& nodes = account["nodes"];
    if (nodes.isObject()) {
      const std::string email = uid == "5001" ? std::string() : table.GetAccountEmail(uid);
      for (const std::string& nid : nodes.getMemberNames()) {
        Json::Value entry = nodes[nid];
        if (entry.isObject() && entry.isMember("addr")) entry["addr"] = loopback.Localised(entry["addr"]);
        table.ProcessNetworkInterfaces(nid, entry);
        std::map<std::string, Json::Value> changed;
        table.UpdateNode(nid, email, entry, changed);
        nids.insert(nid);
      }
    }
    if (account.isMember("conns")) table.UpdateConnections(account);
  }
  for (const std::string& cid : table.GetConnectionIds()) {
    Json::Value info(Json::objectValue);
    table.GetOneConnectionInfo(cid, info);
    std::string server, devid;
    table.GetConnectionDevice(cid, server, devid);
    table.UpdateConnectionState(cid);
  }
  for (const std::string& nid : nids) Check(table, nid);
  table.GetNodeIDs();
  std::set<std::string> changed;
  table.SetOfflineMode(changed);
  for (const std::string& nid : nids) Check(table, nid);
  table.Clear();
  table.Terminate();
  return 0;
}
