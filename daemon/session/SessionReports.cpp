// The session's picture of this computer for the master server: the node
// description of the login ("x_node") and, after login, "inf_nod"
// differences, each an "x_node" object with "diff" set and the changed part
// of the picture. They are sent without waiting for an answer.
//
// Interface lists are compared address by address (the key the master server
// knows), not record by record: an interface that gains or loses one
// address reports only that address, and an address still present is never
// reported as gone.
#include <arpa/inet.h>

#include <algorithm>
#include <map>
#include <utility>

#include "common/core/Logging.h"
#include "common/net/Tools.h"
#include "common/settings/Global.h"
#include "daemon/session/MasterWords.h"
#include "daemon/session/SessionImpl.h"

namespace nexalis {

namespace {

constexpr int kLogChannel = 0;
constexpr const char* kNoDelta = "no connection to Master or empty delta";
// Numbered settings "add_port_mapping_0", "_1", ...: "host:port" texts of
// forwardings made by hand, reported as they are.
constexpr const char* kPortMappingSetting = "add_port_mapping_";
// Non-zero: the external address of every probed local address is reported
// as an address of this computer, and every address of an interface is probed.
constexpr const char* kAllowExternalMappingsSetting = "allow_external_mappings";

// {"cmd": "inf_nod", "x_node": {"diff": true}}; the caller adds the rest.
Json::Value MakeInfNod() {
  Json::Value request;
  request[master::kCmd] = master::kInfNod;
  request[master::kXNode][master::kDiff] = true;
  return request;
}

bool IsUsableIPv4(const std::string& host) {
  in_addr address{};
  return inet_pton(AF_INET, host.c_str(), &address) == 1 && address.s_addr != 0;
}

// An address worth reporting: IPv4 not 0.0.0.0, IPv6 not all zero.
bool IsReportable(const boost::asio::ip::address& address) {
  if (address.is_v4()) return address.to_v4().to_uint() != 0;
  const auto bytes = address.to_v6().to_bytes();
  return std::any_of(bytes.begin(), bytes.end(), [](uint8_t b) { return b != 0; });
}

// The address text of a key (without the port): the comparisons use it, so
// that two lists differ exactly where the master server's keys differ.
std::string AddressText(const boost::asio::ip::address& address, const std::string& ifname) {
  if (address.is_v4()) return address.to_v4().to_string();
  const boost::asio::ip::address_v6 v6 = address.to_v6();
  std::string text = boost::asio::ip::address_v6(v6.to_bytes()).to_string();
  if (v6.scope_id() != 0) {
    text += '%';
    text += v6.is_link_local() && !ifname.empty() ? ifname : std::to_string(v6.scope_id());
  }
  return text;
}

// Address text -> the interface record it came from.
using AddressIndex = std::map<std::string, const Net::Info::Interface*>;

AddressIndex IndexAddresses(const Net::Info::Interfaces& interfaces) {
  AddressIndex index;
  for (const auto& record : interfaces) {
    for (const auto& address : record.addresses) index.emplace(AddressText(address, record.name), &record);
  }
  return index;
}

// The addresses of `from` whose text `other` does not hold, as records of
// their interfaces that carry only those addresses.
Net::Info::Interfaces AddressesMissingIn(const Net::Info::Interfaces& from, const AddressIndex& other) {
  Net::Info::Interfaces result;
  for (const auto& record : from) {
    Net::Info::Interface part = record;
    part.addresses.clear();
    part.ipv4 = 0;
    for (const auto& address : record.addresses) {
      if (other.count(AddressText(address, record.name)) == 0) part.AddAddress(address);
    }
    if (!part.addresses.empty()) result.insert(std::move(part));
  }
  return result;
}

Session::DeviceConnector::IPv4 ToIPv4(const boost::asio::ip::address_v4& address) {
  const auto bytes = address.to_bytes();
  return {bytes[0], bytes[1], bytes[2], bytes[3]};
}

std::string DottedIPv4(const Session::DeviceConnector::IPv4& address) {
  return boost::asio::ip::address_v4(boost::asio::ip::address_v4::bytes_type{address[0], address[1], address[2],
                                                                             address[3]})
      .to_string();
}

}  // namespace

std::string SessionImpl::AddressKey(const boost::asio::ip::address& address, const std::string& ifname,
                                    uint16_t port) {
  const std::string text = AddressText(address, ifname);
  if (address.is_v4()) return text + ":" + std::to_string(port);
  return "[" + text + "]:" + std::to_string(port);
}

std::string SessionImpl::EndpointKey(const Net::NATT::MappedEndpoint& endpoint) {
  return boost::asio::ip::address_v4(ntohl(endpoint.address)).to_string() + ":" + std::to_string(endpoint.port);
}

bool SessionImpl::PostNetworkTask(std::function<void(SessionImpl&)> task) {
  if (!workLoop_) return false;
  return workLoop_->Perform([this, task = std::move(task)] {
    if (!terminating_) task(*this);
  });
}

Net::Info::Interfaces SessionImpl::GetReportedInterfaces() {
  Net::Info::Interfaces reported = interfaces_;
  reported.insert(externalInterfaces_.begin(), externalInterfaces_.end());
  return reported;
}

void SessionImpl::OnNetInfoUpdated(const Net::Info::Interfaces& interfaces) {
  NX_LOGGER(kLogChannel);
  logger.Info("Session '%s' got updated list of Interfaces.", user_->GetEmail().c_str());

  PostNetworkTask([interfaces](SessionImpl& session) {
    NX_LOGGER(kLogChannel);
    const Net::Info::Interfaces added = AddressesMissingIn(interfaces, IndexAddresses(session.interfaces_));
    const Net::Info::Interfaces removed = AddressesMissingIn(session.interfaces_, IndexAddresses(interfaces));
    // The external addresses found by probing stay: they are not the
    // monitor's to take back.
    session.interfaces_ = interfaces;
    session.interfacesKnown_ = true;
    if (added.empty() && removed.empty()) {
      logger.Info("List of Interfaces is not changed.");
      return;
    }
    logger.Info("List of Interfaces is updated. We'll notify Master.");
    if (session.active_) {
      session.SendInterfacesDiff(&added, &removed, nullptr);
    } else if (session.GetMasterConnection()) {
      session.resendInterfaces_ = true;
    }
  });

  // The probes run here, on the monitor's loop: each address is probed once
  // per process, and the session's loop never waits for one.
  for (const auto& record : interfaces) {
    const bool allowExternal = Settings::Global::GetInt(kAllowExternalMappingsSetting, 0, true) != 0;
    bool chosen = false;
    for (const auto& address : record.addresses) {
      if (!address.is_v4() || address.to_v4().to_uint() == 0) continue;
      const Net::NATT::InterfaceState state = network_->LocalInterfaceState(address.to_v4());
      if (state.natt_compatible && !chosen) {
        chosen = true;
        const Session::DeviceConnector::IPv4 local = ToIPv4(address.to_v4());
        PostNetworkTask([local](SessionImpl& session) { session.UpdateLocalUDPAddress(local); });
        if (!allowExternal) break;
      }
      if (allowExternal && state.external_ip != 0) {
        Net::Info::Interface external;
        external.AddAddress(boost::asio::ip::address_v4(ntohl(state.external_ip)));
        PostNetworkTask([external](SessionImpl& session) {
          if (!session.externalInterfaces_.insert(external).second) return;
          if (session.active_) {
            const Net::Info::Interfaces added{external};
            session.SendInterfacesDiff(&added, nullptr, nullptr);
          } else if (session.GetMasterConnection()) {
            session.resendInterfaces_ = true;
          }
        });
      }
    }
  }

  network_->OnNetworkInterfacesUpdated(interfaces);
}

void SessionImpl::UpdateLocalUDPAddress(const Session::DeviceConnector::IPv4& address) {
  NX_LOGGER(kLogChannel);
  if (GetLocalUdpAddress() == address) return;
  SetLocalUdpAddress(address);
  logger.Info("Local interface '%s' will be used to traverse NAT with UDP. We'll notify Master.",
              DottedIPv4(address).c_str());
  if (!active_) return;
  const bool udp = address != Session::DeviceConnector::IPv4{};
  SendInterfacesDiff(nullptr, nullptr, &udp);
}

void SessionImpl::OnMappingsUpdated(const Net::NATT::MappedEndpoints& mappings, const std::string& text) {
  NX_LOGGER(kLogChannel);
  logger.Info("Session '%s' got updated list of Mappings: %s", user_->GetEmail().c_str(), text.c_str());
  // Posted, not waited for: the mapper calls with its tables locked, and a
  // termination running on the session's loop (the last reference may be
  // dropped there) waits for those locks to remove this client.
  PostNetworkTask([mappings, text](SessionImpl& session) {
    NX_LOGGER(kLogChannel);
    session.user_->SetMappingsDb(text);
    session.user_->Save();
    Net::NATT::MappedEndpoints added, removed;
    std::set_difference(mappings.begin(), mappings.end(), session.mappings_.begin(), session.mappings_.end(),
                        std::inserter(added, added.end()));
    std::set_difference(session.mappings_.begin(), session.mappings_.end(), mappings.begin(), mappings.end(),
                        std::inserter(removed, removed.end()));
    session.mappings_ = mappings;
    if (added.empty() && removed.empty()) {
      logger.Info("List of Mappings provided is same as before.");
      return;
    }
    logger.Info("List of Mappings is updated. We'll notify Master.");
    if (session.active_) {
      session.SendMappingsDiff(&added, &removed);
    } else {
      session.resendMappings_ = true;
    }
  });
}

Json::Value SessionImpl::MakeIflistInfo(const Net::Info::Interfaces* added, const Net::Info::Interfaces* removed,
                                        const bool* udp) {
  NX_LOGGER(kLogChannel);
  const uint16_t port = user_->GetP2pPort();
  if (port == 0) {
    logger.Error("We are not listening for any P2P port, so we won't send 'info_network_interface' to Master");
    return Json::Value(Json::objectValue);
  }
  Json::Value result(Json::objectValue);
  Json::Value& addr = result[master::kAddr] = Json::Value(Json::objectValue);
  for (const auto& [list, value] : {std::pair{added, true}, std::pair{removed, false}}) {
    if (list == nullptr) continue;
    for (const auto& record : *list) {
      for (const auto& address : record.addresses) {
        if (IsReportable(address)) addr[AddressKey(address, record.name, port)] = value;
      }
    }
  }
  if (udp != nullptr) result[master::kUdp] = *udp;
  return result;
}

Json::Value SessionImpl::MakeMappingsInfo(const Net::NATT::MappedEndpoints* added,
                                          const Net::NATT::MappedEndpoints* removed) {
  Json::Value result(Json::objectValue);
  Json::Value& addr = result[master::kAddr] = Json::Value(Json::objectValue);
  for (const auto& [list, value] : {std::pair{added, true}, std::pair{removed, false}}) {
    if (list == nullptr) continue;
    for (const auto& endpoint : *list) {
      if (endpoint.address != 0) addr[EndpointKey(endpoint)] = value;
    }
  }
  return result;
}

Json::Value SessionImpl::MakeConnsInfo() {
  Json::Value conns(Json::objectValue);
  for (const std::string& cid : connections_->GetLiveConnectionIds()) {
    Json::Value entry = connections_->GetMasterInfo(cid);
    if (entry.isObject()) conns[cid] = entry;
  }
  return conns;
}

Json::Value SessionImpl::MakeNodeInfo() {
  if (!interfacesKnown_ && netInfoClientId_ != 0) {
    // The monitor's first list comes seconds after the daemon starts, later
    // than the first login: the login reads the interfaces now, and that
    // list, when the same, is not reported again.
    NX_LOGGER(kLogChannel);
    Net::Info::Interfaces now;
    if (network_->ReadInterfaces(now)) {
      interfaces_ = std::move(now);
      interfacesKnown_ = true;
      logger.Info("Login takes the list of Interfaces read now (%zu).", interfaces_.size());
    }
  }
  const bool udp = GetLocalUdpAddress() != Session::DeviceConnector::IPv4{};
  const Net::Info::Interfaces interfaces = GetReportedInterfaces();
  Json::Value ifl = MakeIflistInfo(&interfaces, nullptr, &udp);
  const Json::Value maps = MakeMappingsInfo(&mappings_, nullptr);
  for (auto it = maps[master::kAddr].begin(); it != maps[master::kAddr].end(); ++it) {
    ifl[master::kAddr][it.name()] = *it;
  }
  for (int i = 0;; ++i) {
    const std::string text = Settings::Global::Get((kPortMappingSetting + std::to_string(i)).c_str(), "", true);
    if (text.empty()) break;
    std::string host, port;
    Net::Tools::SplitHostPort(text, host, port);
    if (IsUsableIPv4(host)) ifl[master::kAddr][text] = true;
  }
  Json::Value info;
  Json::Value& node = info[master::kNode];
  node[master::kDevs] = MakeDevlistInfo(&localDevices_, nullptr, false);
  node[master::kAddr] = ifl.get(master::kAddr, Json::Value());
  node[master::kUdp] = ifl.get(master::kUdp, Json::Value());
  const Json::Value conns = MakeConnsInfo();
  if (!conns.empty()) info[master::kConns] = conns;
  return info;
}

void SessionImpl::SendInterfacesDiff(const Net::Info::Interfaces* added, const Net::Info::Interfaces* removed,
                                     const bool* udp) {
  NX_LOGGER(kLogChannel);
  Json::Value value = MakeIflistInfo(added, removed, udp);
  logger.Info("Sending interfaces diff to Master (%d interfaces; UDP NAT-T is %s)", static_cast<int>(value.size()),
              udp == nullptr ? "unspecified" : (*udp ? "compatible" : "incompatible"));
  if (value.isMember(master::kAddr) && value[master::kAddr].empty()) value.removeMember(master::kAddr);
  if (value.empty() || !GetMasterConnection()) {
    logger.Warning("%s", kNoDelta);
    return;
  }
  Json::Value request = MakeInfNod();
  request[master::kXNode][master::kNode] = value;
  SendMasterRequest(request, nullptr, nullptr);
}

void SessionImpl::SendMappingsDiff(const Net::NATT::MappedEndpoints* added, const Net::NATT::MappedEndpoints* removed) {
  NX_LOGGER(kLogChannel);
  Json::Value value = MakeMappingsInfo(added, removed);
  if (value[master::kAddr].empty()) value.removeMember(master::kAddr);
  logger.Info("Sending mappings diff to Master (%d mappings)", static_cast<int>(value.size()));
  if (value.empty() || !GetMasterConnection()) {
    logger.Warning("%s", kNoDelta);
    return;
  }
  Json::Value request = MakeInfNod();
  request[master::kXNode][master::kNode] = value;
  SendMasterRequest(request, nullptr, nullptr);
}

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
