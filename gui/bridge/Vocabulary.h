// The words the application shares with the control library's event JSON:
// event names, member keys, member values, error words and a few single
// texts, and the small typed views the model reads events through (status
// enumerations of computers, devices and invitations, the compression
// setting of a connection). Every reader of an event uses these names, never
// literals, so the bridge, the model and the pages cannot disagree.
//
// The fixed texts are character arrays, so comparing two of them by mistake
// (a pointer comparison) is refused by the compiler; compare against a
// std::string or Json::Value::asString() instead.
#pragma once

#include <json/value.h>

#include <optional>
#include <string>
#include <string_view>

#include "control/web/HTTPSProtocol.h"

namespace nexalis::gui {

// Event names ("event").
inline constexpr char NexalisEvent_LoginRequired[] = "login_required";
inline constexpr char NexalisEvent_StatusChanged[] = "status_changed";
inline constexpr char NexalisEvent_ComputerChanged[] = "computer_changed";
inline constexpr char NexalisEvent_CommandResult[] = "command_result";
inline constexpr char NexalisEvent_ConnectionStatus[] = "connection_status";
inline constexpr char NexalisEvent_MiscInfo[] = "misc_info";
inline constexpr char NexalisEvent_Banner[] = "banner";
inline constexpr char NexalisEvent_MulticonnBwlist[] = "multiconn_bwlist";

// Keys of events.
inline constexpr char NexalisKey_Event_DaemonStatus[] = "status";           // "status_changed": status object
inline constexpr char NexalisKey_Event_CompInfo[] = "comp_info";            // "computer_changed": computer
inline constexpr char NexalisKey_Event_IdCmd[] = "id_cmd";                  // "command_result": command id
inline constexpr char NexalisKey_Event_CommandStatus[] = "status";          // "command_result": "finished"/"timeout"
inline constexpr char NexalisKey_Event_Parameters[] = "parameters";         // "command_result": its parameters
inline constexpr char NexalisKey_Event_Result[] = "result";                 // "command_result": the daemon's answer
inline constexpr char NexalisKey_Event_IdConnection[] = "id_connection";    // "connection_status"
inline constexpr char NexalisKey_Event_IdDevice[] = "id_device";            // "connection_status"
inline constexpr char NexalisKey_Event_ConnectionStatus[] = "status";       // "connection_status": state word
inline constexpr char NexalisKey_Event_IdleTimeout[] = "idle_timeout";      // "connection_status": object
inline constexpr char NexalisKey_Event_Reconnect[] = "reconnect";           // "connection_status": flag
inline constexpr char NexalisKey_Event_Email[] = "email";                   // "misc_info"; a team member's e-mail
inline constexpr char NexalisKey_Event_ServerVersion[] = "server_version";  // "misc_info"
inline constexpr char NexalisKey_Event_Nick[] = "nick";                     // "misc_info"; a team member's nick
inline constexpr char NexalisKey_Event_ServerError[] = "server_error";      // "login_required"
inline constexpr char NexalisKey_Event_XBanners[] = "x_banners";            // "banner": the container
inline constexpr char NexalisKey_Event_Multiconn[] = "multiconn";           // "multiconn_bwlist": rule lists
inline constexpr char NexalisKey_Event_Errmsg[] = "errmsg";                 // "command_result": result's message
inline constexpr char NexalisKey_Status_Pipe[] = "pipe";                    // status object: daemon link
inline constexpr char NexalisKey_Status_Server[] = "server";                // status object: master server
inline constexpr char NexalisKey_Status_UsbDriver[] = "usb_driver";         // status object: USB driver
inline constexpr char NexalisKey_CmdResult_Error[] = "error";               // a command result's error word
inline constexpr char NexalisKey_CmdResult_UserEmail[] = "user_email";      // a log-in result's e-mail

// Keys of computers, devices, connections, invitations and banners.
inline constexpr char NexalisKey_CompInfo_Devices[] = "devices";
inline constexpr char NexalisKey_CompInfo_Local[] = "local";
inline constexpr char NexalisKey_Device_IdDevice[] = "id_device";
inline constexpr char NexalisKey_Device_Kind[] = "kind";
inline constexpr char NexalisKey_Device_Name[] = "name";
inline constexpr char NexalisKey_Device_DevStatus[] = "status";
inline constexpr char NexalisKey_Device_Description[] = "description";
inline constexpr char NexalisKey_Device_UsbInfo[] = "usb_info";
inline constexpr char NexalisKey_Device_ConnectInfo[] = "connect_info";
inline constexpr char NexalisKey_Device_Invites[] = "invites";
inline constexpr char NexalisKey_Device_Multiconnect[] = "multiconnect";
inline constexpr char NexalisKey_Usb_Class[] = "class";
inline constexpr char NexalisKey_Usb_SubClass[] = "sub_class";
inline constexpr char NexalisKey_Usb_Protocol[] = "protocol";
inline constexpr char NexalisKey_Usb_IdVendor[] = "id_vendor";
inline constexpr char NexalisKey_Usb_IdProduct[] = "id_product";
inline constexpr char NexalisKey_Usb_IdRevision[] = "id_revision";
inline constexpr char NexalisKey_ConnectInfo_IdCompClient[] = "id_comp_client";
inline constexpr char NexalisKey_ConnectInfo_EmailClient[] = "email_client";
inline constexpr char NexalisKey_ConnectInfo_IdRedirector[] = "id_redirector";
inline constexpr char NexalisKey_ConnectInfo_IsUdp[] = "is_udp";
inline constexpr char NexalisKey_ConnectInfo_ConnStatus[] = "status";
inline constexpr char NexalisKey_IdleTimeout_Started[] = "started";
inline constexpr char NexalisKey_IdleTimeout_Seconds[] = "seconds";
inline constexpr char NexalisKey_XBanners_Banners[] = "banners";
inline constexpr char NexalisKey_Banner_Text[] = "text";
inline constexpr char NexalisKey_Banner_Url[] = "url";
inline constexpr char NexalisKey_Banner_Severity[] = "severity";
inline constexpr char NexalisKey_Banner_Valid[] = "valid";
inline constexpr char NexalisKey_ProxyAuth_Passwd[] = "proxy_passwd";
inline constexpr char NexalisKey_ConnParams_Compression[] = "compress";

// Parameters of the multi-connection request e-mail template.
inline constexpr char NexalisKey_Params_RealEmail[] = "real_email";
inline constexpr char NexalisKey_Params_DevName[] = "dev_name";
inline constexpr char NexalisKey_Params_DevVid[] = "dev_vid";
inline constexpr char NexalisKey_Params_DevPid[] = "dev_pid";
inline constexpr char NexalisKey_Params_DevRev[] = "dev_rev";
inline constexpr char NexalisKey_Params_DevClass[] = "dev_class";
inline constexpr char NexalisKey_Params_DevSubclass[] = "dev_subclass";
inline constexpr char NexalisKey_Params_DevProtocol[] = "dev_protocol";
inline constexpr char NexalisKey_Params_SoftwareName[] = "software_name";
inline constexpr char NexalisKey_Params_SoftwareVendor[] = "software_vendor";
inline constexpr char NexalisKey_Params_SoftwareUrl[] = "software_url";
inline constexpr char NexalisKey_Params_WillHelp[] = "will_help";

// Member values.
inline constexpr char NexalisValue_StatusPipe_Connected[] = "connected";
inline constexpr char NexalisValue_StatusPipe_Disconnected[] = "disconnected";
inline constexpr char NexalisValue_StatusServer_Connected[] = "connected";
inline constexpr char NexalisValue_StatusServer_LoginRequired[] = "login_required";
inline constexpr char NexalisValue_StatusServer_UpgradeRequired[] = "server_upgrade_required";
inline constexpr char NexalisValue_DeviceKind_Usbdevice[] = "usbdevice";
inline constexpr char NexalisValue_DeviceDevStatus_Online[] = "onl";
inline constexpr char NexalisValue_DeviceDevStatus_Offline[] = "off";
inline constexpr char NexalisValue_DeviceDevStatus_Deleted[] = "del";
inline constexpr char NexalisValue_DeviceDevStatus_Locked[] = "lok";
inline constexpr char NexalisValue_DeviceDevStatus_Listed[] = "lst";
inline constexpr char NexalisValue_EmailTemplateName_DongleMulticonnectRequest[] = "dongle_multiconnect_request";
inline constexpr char NexalisValue_ConnectInfoConnStatus_Connecting[] = "connecting";
inline constexpr char NexalisValue_ConnectInfoConnStatus_Done[] = "done";
inline constexpr char NexalisValue_ConnectInfoConnStatus_Aborted[] = "aborted";
inline constexpr char NexalisValue_ConnectInfoConnStatus_Sharing[] = "sharing";
inline constexpr char NexalisValue_ConnectInfoConnStatus_Disconnecting[] = "disconnecting";
inline constexpr char NexalisValue_ConnectInfoConnStatus_Reconnecting[] = "reconnecting";

// Single texts.
inline constexpr char NexalisStrBool_True[] = "true";                // a true flag sent as text ("is_udp")
inline constexpr char NexalisCmdStatus_Finished[] = "finished";      // a command's result arrived
inline constexpr char NexalisCmdStatus_Timeout[] = "timeout";        // the library stopped waiting
inline constexpr char NexalisDriver_OK[] = "OK";                     // the USB driver works
inline constexpr char NexalisCompression_No[] = "no";                // compression off
inline constexpr char NexalisCompression_Lz4[] = "lz4";              // the fast algorithm's own name
inline constexpr char NexalisCompression_Zlib[] = "zlib";            // the small algorithm's own name
inline constexpr char NexalisCompression_Bestsize[] = "bestsize";    // setting word, small algorithm
inline constexpr char NexalisCompression_Bestspeed[] = "bestspeed";  // setting word, fast algorithm

// Error words of command results ("error").
inline constexpr char NexalisError_Ok[] = "OK";
inline constexpr char NexalisError_NoDriver[] = "no_driver";
inline constexpr char NexalisError_DriverError[] = "driver_error";
inline constexpr char NexalisError_BadCertificate[] = "bad_certificate";
inline constexpr char NexalisError_WrongLocalTime[] = "wrong_local_time";
inline constexpr char NexalisError_HttpConnectionError[] = "http_connection_error";
inline constexpr char NexalisError_UserNotFound[] = "user_not_found";
inline constexpr char NexalisError_CONFIRM_REQUIRED[] = "CONFIRM_REQUIRED";
inline constexpr char NexalisError_NOT_REGISTERED[] = "NOT_REGISTERED";
inline constexpr char NexalisError_WRONG_PASSWORD[] = "WRONG_PASSWORD";
inline constexpr char NexalisError_NODE_EXISTS[] = "NODE_EXISTS";
inline constexpr char NexalisError_PERMISSION_DENIED[] = "PERMISSION_DENIED";
// The bridge's own word for a failed command whose message went to the
// delegate (it replaces the daemon's word in the result).
inline constexpr char NexalisError_Errmsg[] = "__errmsg";

// Error words of log-ins: the control library's own texts (the account
// service's status words and the library's protocol outcome words), so the
// application and the library never differ.
inline constexpr const char* NexalisError_KEY_UNKNOWN = IO::Protocol::HTTPS::astatus::KEY_UNKNOWN;
inline constexpr const char* NexalisError_KEY_DISABLED = IO::Protocol::HTTPS::astatus::KEY_DISABLED;
inline constexpr const char* NexalisError_KEY_REVOKED = IO::Protocol::HTTPS::astatus::KEY_REVOKED;
inline constexpr const char* NexalisError_KEY_USED = IO::Protocol::HTTPS::astatus::KEY_USED;
inline constexpr const char* NexalisError_WRONG_VERSION = IO::Protocol::JSON::error::WRONG_VERSION;
inline constexpr const char* NexalisError_master_cant_login = IO::Protocol::HTTPS::astatus::master_cant_login;
inline constexpr const char* NexalisError_node_blocked = IO::Protocol::HTTPS::astatus::node_blocked;
inline constexpr const char* NexalisError_only_token_allowed = IO::Protocol::HTTPS::astatus::only_token_allowed;
inline constexpr const char* NexalisError_unsupported_protocol = IO::Protocol::JSON::error::unsupported_protocol;
inline constexpr const char* NexalisError_wrong_platform = IO::Protocol::HTTPS::astatus::wrong_platform;
inline constexpr const char* NexalisError_disabled = IO::Protocol::HTTPS::astatus::disabled;

// Typed views of the event JSON. Each enumeration has a raw text value:
// rawValue() gives it, fromRawValue<E>() parses it (the case whose raw value
// equals the text exactly, case-sensitive; any other text gives nothing).
namespace Obj {

// A computer object of "computer_changed".
struct CompInfo {
  enum class NodeStatus { online, offline, deleted };  // "online", "offline", "deleted"
  enum class ExternalIp { none, confirmed };           // "none", "confirmed"

  Json::Value json{Json::objectValue};

  // "external_ip" when it is the text "none" or "confirmed"; otherwise nothing.
  std::optional<ExternalIp> externalIp() const;

  bool operator==(const CompInfo&) const = default;
};

// One invitation object of a device.
struct Invite {
  enum class InviteStatus { created, accepted, deleted };  // "created", "accepted", "deleted"

  Json::Value json{Json::objectValue};

  bool operator==(const Invite&) const = default;
};

namespace Device {
enum class DevStatus { online, offline, deleted, locked, listed };  // "onl", "off", "del", "lok", "lst"
}  // namespace Device

const char* rawValue(CompInfo::NodeStatus status);
const char* rawValue(CompInfo::ExternalIp address);
const char* rawValue(Invite::InviteStatus status);
const char* rawValue(Device::DevStatus status);

template <class E>
std::optional<E> fromRawValue(std::string_view raw);
template <>
std::optional<CompInfo::NodeStatus> fromRawValue<CompInfo::NodeStatus>(std::string_view raw);
template <>
std::optional<CompInfo::ExternalIp> fromRawValue<CompInfo::ExternalIp>(std::string_view raw);
template <>
std::optional<Invite::InviteStatus> fromRawValue<Invite::InviteStatus>(std::string_view raw);
template <>
std::optional<Device::DevStatus> fromRawValue<Device::DevStatus>(std::string_view raw);

}  // namespace Obj

// The compression setting of a connection. Its integer values are the
// setting's stored form; 0 is no case.
enum class CompressionTag : int { bestSize = 1, bestSpeed = 2, none = 3 };

// 1, 2 or 3 give their case; any other integer gives nothing.
std::optional<CompressionTag> CompressionTagFromRawValue(int raw);

// A connection's compression. Reading accepts both the setting words
// ("bestspeed", "bestsize", "no") and the algorithm names ("lz4", "zlib");
// writing always produces a setting word (the control library turns setting
// words into algorithm names when it talks to the daemon).
class Compression {
 public:
  explicit Compression(CompressionTag tag) : tag_(tag) {}

  // "bestsize" or "zlib" -> bestSize; "bestspeed" or "lz4" -> bestSpeed;
  // "no" -> none; exact and case-sensitive; anything else gives nothing.
  static std::optional<Compression> fromString(std::string_view text);
  // fromString of the object's "compress" member when it is a text;
  // otherwise (absent, another type, not an object) nothing.
  static std::optional<Compression> fromJson(const Json::Value& json);

  // The shared instances, made on first use and never replaced.
  static const Compression& bestSpeed();
  static const Compression& bestSize();
  static const Compression& none();

  CompressionTag tag() const { return tag_; }
  void setTag(CompressionTag tag) { tag_ = tag; }

  // The setting word: "bestsize", "bestspeed" or "no".
  const char* stringValue() const;
  // {"compress": stringValue()}.
  Json::Value jsonValue() const;
  // Writes the members of jsonValue() into the object (an existing
  // "compress" is overwritten; a null value becomes an object, any other
  // value that is not an object is left as it is).
  void update(Json::Value& json) const;

  bool operator==(const Compression&) const = default;

 private:
  CompressionTag tag_;
};

}  // namespace nexalis::gui
