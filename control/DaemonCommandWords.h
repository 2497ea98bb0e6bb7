// The command words of the local control link that the control library
// sends to the daemon and the notification words it handles, as the daemon
// spells them (daemon/account/Control.cpp, ControlCommands.cpp).
#pragma once

namespace nexalis::protocolv3::daemon::command {

// Requests the library sends
inline constexpr const char* kGetLocalListDev = "get_local_list_dev";
inline constexpr const char* kGetProxySettings = "get_proxy_settings";
// Requests behind the library's operations
inline constexpr const char* kConnectRemoteDev = "connect_remote_dev";
inline constexpr const char* kDisconnectRemoteDev = "disconnect_remote_dev";
inline constexpr const char* kChangeConnectionParameters = "change_connection_parameters";
inline constexpr const char* kForgetConnection = "forget_connection";
inline constexpr const char* kInviteAdd = "invite_add";
inline constexpr const char* kInviteDel = "invite_del";
inline constexpr const char* kInviteAccept = "invite_accept";
inline constexpr const char* kSendEmail = "send_email";
inline constexpr const char* kNodeLogout = "node_logout";
inline constexpr const char* kNodeSetName = "node_set_name";
inline constexpr const char* kSetDevName = "set_dev_name";
inline constexpr const char* kSetAccessDevice = "set_access_device";
inline constexpr const char* kSetDisconnectTimeout = "set_disconnect_timeout";
inline constexpr const char* kSetComportName = "set_comport_name";
inline constexpr const char* kSetProxySettings = "set_proxy_settings";
inline constexpr const char* kDisconnectAll = "disconnect_all";

// Notifications the daemon pushes
inline constexpr const char* kNodeInfo = "node_info";
inline constexpr const char* kNotifyListDevs = "notify_list_devs";
inline constexpr const char* kBanner = "banner";
inline constexpr const char* kRequestLogin = "request_login";
inline constexpr const char* kRequiredSoftwareUpgrade = "required_software_upgrade";
inline constexpr const char* kServiceStatus = "service_status";
inline constexpr const char* kConnectionStatus = "connection_status";
inline constexpr const char* kChatMsg = "chat_msg";
inline constexpr const char* kChatStatus = "chat_status";
inline constexpr const char* kMulticonnBwlist = "multiconn_bwlist";
inline constexpr const char* kTeam = "team";

// The request that ends a login: the issued certificate for the daemon
inline constexpr const char* kSetCertificate = "set_certificate";

}  // namespace nexalis::protocolv3::daemon::command

namespace nexalis::protocolv3::daemon::param {

// Members of "node_info" beyond the node description's
inline constexpr const char* kServer = "server";
inline constexpr const char* kNodes = "nodes";

// Members of "request_login"
inline constexpr const char* kPlatform = "platform";
inline constexpr const char* kHid = "hid";
inline constexpr const char* kCsr = "csr";
inline constexpr const char* kServerError = "server_error";

// Members of "banner", "multiconn_bwlist" and "team"
inline constexpr const char* kXBanners = "x_banners";
inline constexpr const char* kMulticonn = "multiconn";
inline constexpr const char* kTeam = "team";

// Members of "service_status" and its "status" object
inline constexpr const char* kSsl = "ssl";
inline constexpr const char* kCrtExists = "crt_exists";
inline constexpr const char* kCrtValid = "crt_valid";
inline constexpr const char* kConnected = "connected";
inline constexpr const char* kLogged = "logged";
inline constexpr const char* kUsb = "usb";
inline constexpr const char* kDriverUsbOk = "driver_usb_ok";
inline constexpr const char* kDriverSerialOk = "driver_serial_ok";

// Members of the requests behind the library's operations
inline constexpr const char* kDevid = "devid";
inline constexpr const char* kKeepdev = "keepdev";
inline constexpr const char* kLang = "lang";
inline constexpr const char* kInvite3 = "invite3";
inline constexpr const char* kTemplate = "template";
inline constexpr const char* kParams = "params";
inline constexpr const char* kMulti = "multi";

// The value of "err" that answers a handled notification
inline constexpr const char* kOK = "OK";

// Member of "set_certificate" (with "email" and "kind")
inline constexpr const char* kCertificate = "certificate";

}  // namespace nexalis::protocolv3::daemon::param
