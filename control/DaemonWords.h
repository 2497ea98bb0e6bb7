// The words of the local control link as the daemon spells them: the
// members and value words the control library reads from the daemon's
// messages and writes into its commands. The library's own outward words
// are in ControlProtocolWords.h; the converters between the two layouts are
// in Converters.h.
#pragma once

#include <string>

namespace nexalis::protocolv3::daemon {

// Message members
inline constexpr const char* kCmd = "cmd";
inline constexpr const char* kTag = "tag";
inline constexpr const char* kErr = "err";
inline constexpr const char* kErrmsg = "errmsg";

// Members of a node description ("notify_list_devs", "get_local_list_dev")
inline constexpr const char* kNid = "nid";
inline constexpr const char* kName = "name";
inline constexpr const char* kSt = "st";
inline constexpr const char* kEip = "eip";
inline constexpr const char* kEmail = "email";
inline constexpr const char* kDevs = "devs";

// Members of a device entry and of its "info"
inline constexpr const char* kInfo = "info";
inline constexpr const char* kNick = "nick";
inline constexpr const char* kTimeout = "timeout";
inline constexpr const char* kMkn = "mkn";
inline constexpr const char* kKind = "kind";
inline constexpr const char* kUsb = "usb";
inline constexpr const char* kCom = "com";
inline constexpr const char* kCls = "cls";
inline constexpr const char* kVid = "vid";
inline constexpr const char* kPid = "pid";
inline constexpr const char* kRev = "rev";
inline constexpr const char* kLoc = "loc";
inline constexpr const char* kOriginalName = "original_name";
inline constexpr const char* kConns = "conns";
inline constexpr const char* kInvites = "invites";

// Members of a connection entry
inline constexpr const char* kCid = "cid";
inline constexpr const char* kNidServer = "nid_server";
inline constexpr const char* kNidClient = "nid_client";
inline constexpr const char* kEmailClient = "email_client";
inline constexpr const char* kRestore = "restore";
inline constexpr const char* kZip = "zip";
inline constexpr const char* kLink = "link";
inline constexpr const char* kRedid = "redid";

// Members of an invitation entry
inline constexpr const char* kInvid = "invid";
inline constexpr const char* kTo = "to";

// Members of "connection_status"
inline constexpr const char* kIdConnection = "id_connection";
inline constexpr const char* kIdComp = "id_comp";
inline constexpr const char* kIdDevice = "id_device";
inline constexpr const char* kAutoConnect = "auto_connect";
inline constexpr const char* kStatus = "status";
inline constexpr const char* kStats = "stats";
inline constexpr const char* kKbytesIn = "kbytes_in";
inline constexpr const char* kKbytesOut = "kbytes_out";
inline constexpr const char* kIdleTimeout = "idle_timeout";
inline constexpr const char* kStarted = "started";
inline constexpr const char* kSeconds = "seconds";

// Members of the proxy settings ("get_proxy_settings", "set_proxy_settings")
inline constexpr const char* kSettings = "settings";
inline constexpr const char* kAuth = "auth";
inline constexpr const char* kEnabled = "enabled";
inline constexpr const char* kHost = "host";
inline constexpr const char* kPort = "port";
inline constexpr const char* kType = "type";
inline constexpr const char* kDns = "dns";
inline constexpr const char* kUser = "user";
inline constexpr const char* kPasswd = "passwd";

// Node states
inline constexpr const char* kOnl = "onl";
inline constexpr const char* kOff = "off";
inline constexpr const char* kDel = "del";

// Connection states
inline constexpr const char* kConnecting = "connecting";
inline constexpr const char* kSharing = "sharing";
inline constexpr const char* kShared = "shared";
inline constexpr const char* kReconnecting = "reconnecting";
inline constexpr const char* kDisconnecting = "disconnecting";
inline constexpr const char* kDeleted = "deleted";

// Invitation states
inline constexpr const char* kCreated = "created";
inline constexpr const char* kAccepted = "accepted";

// Device kinds
inline constexpr const char* kSer = "ser";

// Link words
inline constexpr const char* kUdp = "udp";
inline constexpr const char* kRedirector = "redirector";

// Compression words
inline constexpr const char* kNo = "no";
inline constexpr const char* kLz4 = "lz4";
inline constexpr const char* kZlib = "zlib";

// Proxy types
inline constexpr const char* kNone = "none";
inline constexpr const char* kHttp = "http";
inline constexpr const char* kSocks4 = "socks4";
inline constexpr const char* kSocks5 = "socks5";

// The compression word the connect command sends when its caller gave none.
std::string GetDefaultCompressionAsStr();

}  // namespace nexalis::protocolv3::daemon
