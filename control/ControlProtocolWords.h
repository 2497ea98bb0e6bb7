// The control library's outward words: the keys and value words of the JSON
// its users see in results, events and queries. The daemon's words are in
// DaemonWords.h; Converters.h translates between the two.
#pragma once

namespace nexalis::control_protocol {

// Command result
inline constexpr const char* kCommand = "command";
inline constexpr const char* kTag = "tag";
inline constexpr const char* kError = "error";
inline constexpr const char* kErrmsg = "errmsg";
inline constexpr const char* kName = "name";
// The "error" of a command that was timed out because the pipe it was sent
// on dropped (the daemon went away): no answer could come any more.
inline constexpr const char* kServiceGone = "service_gone";

// Computer ("comp_info")
inline constexpr const char* kIdComp = "id_comp";
inline constexpr const char* kCompName = "comp_name";
inline constexpr const char* kStatus = "status";
inline constexpr const char* kExternalIp = "external_ip";
inline constexpr const char* kEmail = "email";
inline constexpr const char* kDevices = "devices";

// Device
inline constexpr const char* kIdDevice = "id_device";
inline constexpr const char* kDescription = "description";
inline constexpr const char* kTimeout = "timeout";
inline constexpr const char* kMulticonnect = "multiconnect";
inline constexpr const char* kKind = "kind";
inline constexpr const char* kUsbInfo = "usb_info";
inline constexpr const char* kClass = "class";
inline constexpr const char* kSubClass = "sub_class";
inline constexpr const char* kProtocol = "protocol";
inline constexpr const char* kIdVendor = "id_vendor";
inline constexpr const char* kIdProduct = "id_product";
inline constexpr const char* kIdRevision = "id_revision";
inline constexpr const char* kUsbPort = "usb_port";
inline constexpr const char* kComInfo = "com_info";
inline constexpr const char* kOriginalName = "original_name";
inline constexpr const char* kConnectInfo = "connect_info";
inline constexpr const char* kInvites = "invites";
inline constexpr const char* kIdInvite = "id_invite";

// Connection
inline constexpr const char* kIdConnection = "id_connection";
inline constexpr const char* kIdCompServer = "id_comp_server";
inline constexpr const char* kIdCompClient = "id_comp_client";
inline constexpr const char* kEmailClient = "email_client";
inline constexpr const char* kReconnect = "reconnect";
inline constexpr const char* kCompress = "compress";
inline constexpr const char* kLink = "link";
inline constexpr const char* kIsUdp = "is_udp";
inline constexpr const char* kIdRedirector = "id_redirector";

// Connection status
inline constexpr const char* kServiceAutoConnect = "service_auto_connect";
inline constexpr const char* kStats = "stats";
inline constexpr const char* kKbytesIn = "kbytes_in";
inline constexpr const char* kKbytesOut = "kbytes_out";
inline constexpr const char* kIdleTimeout = "idle_timeout";
inline constexpr const char* kStarted = "started";
inline constexpr const char* kSeconds = "seconds";

// Proxy settings
inline constexpr const char* kProxySettings = "proxy_settings";
inline constexpr const char* kProxyAuth = "proxy_auth";
inline constexpr const char* kEnabled = "enabled";
inline constexpr const char* kProxyHost = "proxy_host";
inline constexpr const char* kProxyPort = "proxy_port";
inline constexpr const char* kProxyType = "proxy_type";
inline constexpr const char* kProxyDns = "proxy_dns";
inline constexpr const char* kProxyUser = "proxy_user";
inline constexpr const char* kProxyPasswd = "proxy_passwd";

// Value words
inline constexpr const char* kTrue = "true";
inline constexpr const char* kFalse = "false";
inline constexpr const char* kNone = "none";
inline constexpr const char* kConfirmed = "confirmed";
inline constexpr const char* kOnline = "online";
inline constexpr const char* kOffline = "offline";
inline constexpr const char* kDeleted = "deleted";
inline constexpr const char* kDone = "done";
inline constexpr const char* kAborted = "aborted";
inline constexpr const char* kUsbDevice = "usbdevice";
inline constexpr const char* kComPort = "comport";

}  // namespace nexalis::control_protocol
