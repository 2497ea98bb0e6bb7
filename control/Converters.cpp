/*
 * Renames and reshapes JSON between the daemon's keys and the outward ones. Each converter wraps
 * its input in a RootMapper, copies members one by one into the mapper's target and returns that
 * target, so a member that no line names is dropped. Nested objects go through child mappers,
 * which write into their parent's target. A node descends from computer to devices, then to each
 * device's USB data, connections and invites. Only the proxy settings are converted in both
 * directions.
 */
#include "control/Converters.h"

#include "control/ControlProtocolWords.h"
#include "control/DaemonWords.h"
#include "control/Mapper.h"

namespace nexalis::control {

namespace daemon = protocolv3::daemon;
namespace outward = control_protocol;

namespace {

constexpr Json::ArrayIndex kClassTripleSize = 3;  // "cls": [class, sub class, protocol]

// These give the type of a mapped child whose source has the wrong type: "usb": 5 still yields
// "usb_info": {}. They are built during static initialisation, so no converter may run from
// another file's static initialiser.
const Json::Value kEmptyObject(Json::objectValue);
const Json::Value kEmptyArray(Json::arrayValue);

// The elements a list member stands for. The daemon sends arrays; a single
// object is taken as a list of one. Other types have no elements.
std::vector<const Json::Value*> ListElements(const Json::Value& list) {
  // The pointers refer into the caller's list, or to the list itself when it is an object. They
  // are valid only while that value lives unchanged.
  std::vector<const Json::Value*> elements;
  if (list.isArray()) {
    for (const Json::Value& element : list) elements.push_back(&element);
  } else if (list.isObject()) {
    elements.push_back(&list);
  }
  return elements;
}

// The presence test reads `info` while map_child reads the mapper's own source, so both must be
// the same object, as they are in MapDevice. Without "usb" no "usb_info" is written at all.
void MapUsbInfo(Mapper& device, const Json::Value& info) {
  if (!HasMember(info, daemon::kUsb)) return;
  Mapper usb = device.map_child(outward::kUsbInfo, daemon::kUsb, kEmptyObject);
  const Json::Value& cls = MemberOf(usb.source(), daemon::kCls);
  // The triple is taken whole or not at all: [3, 1, 2] gives class 3, sub class 1 and protocol 2,
  // while [3, 1] gives none of them. The type checks come before asInt because it throws on a text
  // that it can't convert and would cut 3.5 to 3.
  if (cls.isArray() && cls.size() == kClassTripleSize && cls[0].isInt() && cls[1].isInt() && cls[2].isInt()) {
    usb.target()[outward::kClass] = cls[0].asInt();
    usb.target()[outward::kSubClass] = cls[1].asInt();
    usb.target()[outward::kProtocol] = cls[2].asInt();
  }
  usb.copy(outward::kIdVendor, daemon::kVid);
  usb.copy(outward::kIdProduct, daemon::kPid);
  usb.copy(outward::kIdRevision, daemon::kRev);
  usb.copy(outward::kUsbPort, daemon::kLoc);
}

void MapConnection(Mapper& conn) {
  conn.copy(outward::kIdConnection, daemon::kCid);
  conn.copy(outward::kIdCompServer, daemon::kNidServer);
  conn.copy(outward::kIdCompClient, daemon::kNidClient);
  conn.copy(outward::kEmailClient, daemon::kEmailClient);
  conn.copy_bool(outward::kReconnect, daemon::kRestore, old_bools);
  conn.copy(outward::kCompress, daemon::kZip, map_new_compression);
  // The outward words differ from the daemon's for some states: "shared" becomes "done" and
  // "deleted" becomes "aborted". A state outside the map leaves "status" out.
  conn.copy(outward::kStatus, daemon::kSt, map_new_connection_status);
  conn.copy(outward::kLink, daemon::kLink);
  // "is_udp" is derived from the link word: "udp" gives "true", "direct" gives "false", and a
  // missing link gives no member.
  conn.copy_equal(outward::kIsUdp, daemon::kLink, daemon::kUdp, old_bools);
  // The redirector's id is passed on only when the link word is "redirector"; with "direct" a
  // "redid" in the message is ignored.
  conn.copy_if_condition_eq(outward::kIdRedirector, daemon::kRedid, daemon::kLink, daemon::kRedirector);
}

// The id is a parameter because the daemon keeps it as the device's key in "devs", not inside the
// device object. The device status is copied without a word map, so "lok" and "onl" go out as they
// came, unlike the computer's status.
void MapDevice(Mapper& device, const std::string& id) {
  device.target()[outward::kIdDevice] = id;
  device.copy(outward::kStatus, daemon::kSt);

  // The members of "info" land directly in the device object.
  const Json::Value& info = MemberOf(device.source(), daemon::kInfo);
  // This second mapper shares the device's target but reads from "info", which is how two source
  // levels end up in one flat object.
  Mapper flat(info, device.target());
  flat.copy(outward::kDescription, daemon::kNick);
  flat.copy(outward::kName, daemon::kName);
  flat.copy(outward::kTimeout, daemon::kTimeout);
  flat.copy(outward::kMulticonnect, daemon::kMkn);
  flat.copy(outward::kKind, daemon::kKind, map_new_device_kind);
  MapUsbInfo(flat, info);
  if (HasMember(info, daemon::kCom)) {
    flat.map_child(outward::kComInfo, daemon::kCom, kEmptyObject).copy(outward::kOriginalName, daemon::kOriginalName);
  }

  // Testing first keeps two cases apart: without "conns" there is no "connect_info", while "conns"
  // of an unusable type gives an empty array.
  if (HasMember(device.source(), daemon::kConns)) {
    Mapper conns = device.map_child(outward::kConnectInfo, daemon::kConns, kEmptyArray);
    for (const Json::Value* element : ListElements(conns.source())) {
      // An element that is not an object still gets its entry, so ["5", null] becomes [{}, {}] and
      // the positions are kept.
      Mapper conn = add_array_item(conns, *element);
      MapConnection(conn);
    }
  }

  if (HasMember(device.source(), daemon::kInvites)) {
    Mapper invites = device.map_child(outward::kInvites, daemon::kInvites, kEmptyArray);
    const Json::Value& list = invites.source();
    // Unlike "conns", a single object is not taken as a list of one here; it leaves "invites" an
    // empty array.
    if (list.isArray()) {
      for (const Json::Value& element : list) {
        Mapper invite = add_array_item(invites, element);
        invite.copy(outward::kIdInvite, daemon::kInvid);
        invite.copy(outward::kEmail, daemon::kTo);
        invite.copy(outward::kStatus, daemon::kSt, map_new_invite_status);
      }
    }
  }
}

}  // namespace

// Turns the daemon's "devs" object, keyed by device id, into an outward array whose elements carry
// the id as "id_device".
Json::Value OldFormatNodeInfo(const Json::Value& node) {
  RootMapper root(node);
  root.copy(outward::kIdComp, daemon::kNid);
  root.copy(outward::kCompName, daemon::kName);
  root.copy(outward::kStatus, daemon::kSt, map_new_node_status);
  root.copy_bool(outward::kExternalIp, daemon::kEip, false_true_pair(outward::kNone, outward::kConfirmed));
  root.copy(outward::kEmail, daemon::kEmail);

  // No presence test here, so "devices" is in every result, as an empty array when there is
  // nothing to list.
  Mapper devices = root.map_child(outward::kDevices, daemon::kDevs, kEmptyArray);
  const Json::Value& devs = devices.source();
  // getMemberNames may be called only on an object or null, so an array or a text has to be kept
  // away from it.
  if (devs.isObject()) {
    // getMemberNames is in ascending byte order of the names.
    for (const std::string& id : devs.getMemberNames()) {
      Mapper device = add_array_item(devices, devs[id]);
      MapDevice(device, id);
    }
  }
  return root.target();
}

// The statistics are rebuilt member by member, so counters not named here do not reach the outward
// status. "stats" and "idle_timeout" appear only when the daemon sent them.
Json::Value OldFormatConnectionStatus(const Json::Value& message) {
  RootMapper root(message);
  root.copy(outward::kIdConnection, daemon::kIdConnection);
  root.copy(outward::kIdComp, daemon::kIdComp);
  root.copy(outward::kIdDevice, daemon::kIdDevice);
  root.copy_bool(outward::kServiceAutoConnect, daemon::kAutoConnect, old_bools);
  root.copy(outward::kStatus, daemon::kStatus, map_new_connection_status);
  if (HasMember(message, daemon::kStats)) {
    Mapper stats = root.map_child(outward::kStats, daemon::kStats, kEmptyObject);
    stats.copy(outward::kKbytesIn, daemon::kKbytesIn);
    stats.copy(outward::kKbytesOut, daemon::kKbytesOut);
    if (HasMember(stats.source(), daemon::kIdleTimeout)) {
      Mapper idle = stats.map_child(outward::kIdleTimeout, daemon::kIdleTimeout, kEmptyObject);
      idle.copy(outward::kStarted, daemon::kStarted);
      idle.copy(outward::kSeconds, daemon::kSeconds);
    }
  }
  return root.target();
}

// The error word passes through without a map, so callers see the daemon's own word. Bulk content
// such as "devs" is left behind.
Json::Value OldFormatResponse(const Json::Value& answer) {
  RootMapper root(answer);
  root.copy(outward::kCommand, daemon::kCmd);
  root.copy(outward::kTag, daemon::kTag);
  root.copy(outward::kError, daemon::kErr);
  root.copy(outward::kIdConnection, daemon::kCid);
  root.copy(outward::kIdInvite, daemon::kInvid);
  root.copy(outward::kIdComp, daemon::kNid);
  root.copy(outward::kName, daemon::kName);
  root.copy(outward::kErrmsg, daemon::kErrmsg);
  return root.target();
}

// The daemon's booleans go out as the texts "true" and "false". A part that is missing from the
// input, "settings" or "auth", is missing from the output too.
Json::Value OldFormatProxySettings(const Json::Value& settings) {
  RootMapper root(settings);
  if (HasMember(settings, daemon::kSettings)) {
    Mapper proxy = root.map_child(outward::kProxySettings, daemon::kSettings, kEmptyObject);
    proxy.copy_bool(outward::kEnabled, daemon::kEnabled, old_bools);
    proxy.copy(outward::kProxyHost, daemon::kHost);
    proxy.copy(outward::kProxyPort, daemon::kPort);
    proxy.copy(outward::kProxyType, daemon::kType, map_new_proxy_type);
    proxy.copy_bool(outward::kProxyDns, daemon::kDns, old_bools);
  }
  if (HasMember(settings, daemon::kAuth)) {
    Mapper auth = root.map_child(outward::kProxyAuth, daemon::kAuth, kEmptyObject);
    auth.copy_bool(outward::kEnabled, daemon::kEnabled, old_bools);
    auth.copy(outward::kProxyUser, daemon::kUser);
    auth.copy(outward::kProxyPasswd, daemon::kPasswd);
  }
  return root.target();
}

Json::Value NewFormatProxySettings(const Json::Value& settings) {
  RootMapper root(settings);
  if (HasMember(settings, outward::kProxySettings)) {
    Mapper proxy = root.map_child(daemon::kSettings, outward::kProxySettings, kEmptyObject);
    // The value is compared as text with "true" and stored as a real boolean: "TRUE" gives false,
    // and a boolean true counts as its text "true". A missing member stays missing and does not
    // turn into false.
    proxy.copy_equal(daemon::kEnabled, outward::kEnabled, outward::kTrue, new_bools);
    proxy.copy(daemon::kHost, outward::kProxyHost);
    proxy.copy(daemon::kPort, outward::kProxyPort);
    proxy.copy(daemon::kType, outward::kProxyType, map_old_proxy_type);
    proxy.copy_equal(daemon::kDns, outward::kProxyDns, outward::kTrue, new_bools);
  }
  if (HasMember(settings, outward::kProxyAuth)) {
    Mapper auth = root.map_child(daemon::kAuth, outward::kProxyAuth, kEmptyObject);
    auth.copy_equal(daemon::kEnabled, outward::kEnabled, outward::kTrue, new_bools);
    auth.copy(daemon::kUser, outward::kProxyUser);
    auth.copy(daemon::kPasswd, outward::kProxyPasswd);
  }
  return root.target();
}

// The entries are copies, so they stay usable after the device object changes or is destroyed.
std::vector<Json::Value> ConnectInfoEntries(const Json::Value& device) {
  std::vector<Json::Value> entries;
  const Json::Value& list = MemberOf(device, outward::kConnectInfo);
  if (list.isObject()) {
    entries.push_back(list);
  } else if (list.isArray()) {
    for (const Json::Value& entry : list) {
      if (entry.isObject()) entries.push_back(entry);
    }
  }
  return entries;
}

}  // namespace nexalis::control
