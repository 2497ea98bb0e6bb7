// The only implementation of Session: it owns the session work loop
// ("session:" + the user record's key), the deferred work loop
// ("defered:" + key), the master link and every session component, and is
// the delegate of each component.
//
// Threads: the master link's handlers, the login replies, every timer and
// the components' callbacks run on the session work loop, so activation,
// deactivation, logout and the master commands never overlap. Terminate,
// UpdateDevices, AddControlClient and AddRdpConnection are called by the
// daemon from its own loop. Tasks the session posts for itself hold a
// shared pointer to it made from its weak self-reference.
#pragma once

#include <atomic>
#include <condition_variable>
#include <cstdint>
#include <ctime>
#include <deque>
#include <functional>
#include <map>
#include <memory>
#include <mutex>
#include <set>
#include <string>
#include <system_error>
#include <utility>
#include <vector>

#include <json/value.h>

#include "common/core/WorkLoop.h"
#include "common/json/Connection.h"
#include "common/multiconn/Bwlist.h"
#include "common/net/TCPConnector.h"
#include "common/ssl/SSL.h"
#include "daemon/account/ChatManager.h"
#include "daemon/account/Control.h"
#include "daemon/account/NodesManager.h"
#include "daemon/connections/AutoReconnect.h"
#include "daemon/connections/DeviceConnections.h"
#include "daemon/connections/DeviceConnector.h"
#include "daemon/session/BannersInfo.h"
#include "daemon/session/MemberInfo.h"
#include "daemon/session/Session.h"
#include "daemon/session/SessionNetwork.h"
#include "daemon/usb/link/NuvoLinkTransport.h"
#include "daemon/usb/link/Transport.h"

namespace nexalis {

class SessionImpl : public Session,
                    public Session::ChatManager::Delegate,
                    public Session::Control::Delegate,
                    public Session::DeviceConnector::Delegate,
                    public Session::DeviceConnections::Delegate,
                    public Session::NodesManager::Delegate,
                    public USB::Transport::Delegate,
                    public std::enable_shared_from_this<SessionImpl> {
 public:
  // The session's status bits, reported to control clients.
  enum StatusFlag : int {
    SSL_CRT_EXISTS = 0,
    SSL_CRT_VALID = 1,
    SERVER_CONNECTED = 2,
    SERVER_LOGGED = 3,
    LISTEN_PORT = 4,
    EXTERNAL_IP = 5,
    USB_DRIVER_OK = 6,
    COM_DRIVER_OK = 7,
  };
  static constexpr int kStatusFlagCount = 8;

  // Protocol versions this session speaks; the first is the initial one.
  static constexpr int kInitialProtocolVersion = 3;
  // Versions below this one are refused after the login is sent.
  static constexpr int kMinimumProtocolVersion = 4;

  // Delays, all shortened by tests.
  static constexpr int kReconnectDelay = 3;                 // s, every failed or lost master link
  static constexpr int64_t kLoginWatchdog = 30000;          // ms after the link came up
  static constexpr int64_t kStatsPeriod = 3000;             // ms, "connection_status" timer
  static constexpr int64_t kKeepdevRetryDelay = 5000;       // ms after activation
  static constexpr int64_t kRenewalRequestDelay = 1000;     // ms before a due renewal is asked for
  static constexpr int64_t kRenewalRecheckDelay = 1800000;  // ms between checks waiting for activity
  static constexpr int kCsrBits = 2048;
  // Connection commands and reconnection.
  static constexpr int64_t kConnStopCloseDelay = 10000;    // ms, "conn_stop" on the sharing side
  static constexpr int64_t kKeepdevReconnectRetry = 3000;  // ms, a refused "reconnect_dev"
  static constexpr int64_t kAutoReconnectUnit = 10000;     // ms x failed attempts before the next
  static constexpr int64_t kAutoReconnectBusyRetry = 3000; // ms, the old connection still ending
  static constexpr int64_t kAutoReconnectDefer = 60000;    // ms, a node not reachable directly yet
  // Longest wait of one automatic reconnection for each of the master
  // server's answers; past it the attempt counts as refused.
  static constexpr int64_t kAutoReconnectAnswer = 30000;   // ms
  // Failed automatic reconnections of a device after which it is disabled.
  static constexpr int kAutoReconnectMaxFailures = 4;
  // A remembered device whose connection ended without ever linking is asked
  // for again only after a wait, doubled after each such connection up to
  // the longest; meanwhile its node is checked for reachability every
  // kAutoReconnectCheck, and a node that answers again after a failed check
  // has its devices asked for at once.
  static constexpr int64_t kAutoReconnectBackoff = 10000;     // ms, after the first such connection
  static constexpr int64_t kAutoReconnectBackoffMax = 60000;  // ms, the longest wait
  static constexpr int64_t kAutoReconnectCheck = 3000;        // ms between reachability checks
  // A connection shared for at least this long is one that worked: when it
  // ends, its device is asked for again at once and its waits start from
  // zero. One that ended sooner says the link is flaky: its device waits
  // as after a connection that never linked. As long as the longest wait,
  // so that a link that keeps dying costs the master server no more
  // requests than the waits allow.
  static constexpr int64_t kAutoReconnectHeld = kAutoReconnectBackoffMax;  // ms
  // The any-user setting that sets the first wait of the daemon's sessions
  // (ms, kBackoffSettingMin to kBackoffSettingMax); the longest is then
  // kBackoffSpan times it, as is the time a connection must hold to count as
  // one that worked, and the checks come at most the first wait apart.
  static constexpr const char* kAutoReconnectBackoffSetting = "auto_reconnect_backoff_ms";
  static constexpr int kBackoffSettingMin = 100;     // ms
  static constexpr int kBackoffSettingMax = 600000;  // ms
  static constexpr int kBackoffSpan = 6;
  // Connection ids the session remembers as ended, so that nothing the
  // master server sends later sets one up again.
  static constexpr size_t kEndedConnectionsKept = 4096;
  // Longest wait of Terminate for the loopback connections' transports to
  // end (their second stage is forced 10 s after the first at the latest).
  static constexpr int64_t kLoopbackTerminateWait = 15000;  // ms

  // Renewal advance: one day below this validity, else a third of it.
  static constexpr time_t kShortValidity = 691200;    // s (8 days)
  static constexpr time_t kAdvanceDivisor = 259200;   // s (3 days)
  static constexpr time_t kSecondsPerDay = 86400;     // s

  // "server_host" when the setting is absent: this build's master server is
  // the local test double.
  static constexpr const char* kDefaultServerHost = "localhost";
  static constexpr const char* kDefaultServerPort = "12063";
  static constexpr const char* kDefaultServerPortAlt = "12064";

  struct Options {
    // Length of one second in the session's second-based delays
    // (reconnection, certificate checks).
    int64_t second_ms = 1000;
    int64_t login_watchdog_ms = kLoginWatchdog;
    int64_t stats_period_ms = kStatsPeriod;
    int64_t keepdev_retry_ms = kKeepdevRetryDelay;
    int64_t renewal_request_delay_ms = kRenewalRequestDelay;
    int64_t renewal_recheck_ms = kRenewalRecheckDelay;
    // Time-outs of the master channel (its ping unit among them).
    JSON::Connection::Options channel;
    // Makes the TCP connector of each connection attempt (the proxy-aware
    // connector by default).
    std::function<Net::TCPConnector::Ptr()> create_connector;
    // Intervals of the loopback connections' USB transports, and how long
    // Terminate waits for them.
    USB::NuvoLinkTransportTiming loopback_timing;
    int64_t loopback_terminate_wait_ms = kLoopbackTerminateWait;
    // Registrations with the network services (Session::Network::Create by
    // default).
    std::shared_ptr<Session::Network> network;
    // The peer connector's listeners and time limits, and the connection
    // table's (tests listen on loopback and shorten them).
    Session::DeviceConnector::Options connector;
    Session::DeviceConnections::Options connections;
    // Connection commands and reconnection (shortened by tests).
    int64_t conn_stop_close_ms = kConnStopCloseDelay;
    int64_t keepdev_reconnect_retry_ms = kKeepdevReconnectRetry;
    int64_t auto_reconnect_unit_ms = kAutoReconnectUnit;
    int64_t auto_reconnect_busy_ms = kAutoReconnectBusyRetry;
    int64_t auto_reconnect_defer_ms = kAutoReconnectDefer;
    int64_t auto_reconnect_answer_ms = kAutoReconnectAnswer;
    int64_t auto_reconnect_backoff_ms = kAutoReconnectBackoff;
    int64_t auto_reconnect_backoff_max_ms = kAutoReconnectBackoffMax;
    int64_t auto_reconnect_check_ms = kAutoReconnectCheck;
    int64_t auto_reconnect_held_ms = kAutoReconnectHeld;
    // The local UDP address until the network monitor reports one (0.0.0.0:
    // none; UDP connections are refused).
    Session::DeviceConnector::IPv4 local_udp_address{};
    // Makes the memory of automatically reconnected devices; empty:
    // AutoReconnect::Create.
    std::function<AutoReconnect::Ptr()> make_auto_reconnect;
    // Whether the USB driver layer has its driver connection; empty: the
    // driver bridge's answer (USB::Driver::IsAttached).
    std::function<bool()> usb_driver_attached;
    // The node table's reachability probes (shortened by tests).
    Session::NodesManager::ProbeTiming probe_timing;
  };

  // Creation: constructs the session, sets up its identity and queues its
  // first connection attempt; empty on failure.
  static std::shared_ptr<SessionImpl> Create(Settings::User::Ptr user, OnLogout onLogout);
  // The waits of automatic reconnection from the any-user setting
  // kAutoReconnectBackoffSetting when it holds a whole number of ms in range;
  // any other value is named in a warning and leaves the options as they are.
  static void ReadBackoffSetting(Options& options);
  static std::shared_ptr<SessionImpl> Create(Settings::User::Ptr user, OnLogout onLogout, const Options& options);

  ~SessionImpl() override;

  // ---- Session
  void Terminate() override;
  Settings::User::Ptr GetUser() override;
  void UpdateDevices(const Devices& devices) override;
  bool AddControlClient(JSON::Connection::Ptr connection) override;
  bool AddRdpConnection(RdpConnection connection) override;
  // The hand-over AddControlClient queues, on the session's loop; false
  // when the client was refused (and closed).
  bool AdoptControlClient(const JSON::Connection::Ptr& connection);

  // ---- Session::Info (every delegate)
  InfoRecord GetSessionInfo() override;
  Core::WorkLoop::Ptr GetWorkLoop() override;
  SSL::Context GetSSLContext() override;
  std::string GetNodeId() override;
  std::string GetSessionName() override;
  Settings::User::Ptr GetUserSettings() override;

  // ---- Session::Control::Delegate
  bool ControlRequestsMaster(const Json::Value& request, JSON::Connection::OnAck onAck,
                             JSON::Connection::OnResponse onResponse, JSON::Connection::OnError onError) override;
  bool ControlUpdatesDeviceDescription(const std::string& devid, const std::string& name) override;
  bool ControlUpdatesDeviceStatusEx(const std::string& devid, bool locked, bool listed, bool multi) override;
  bool ControlUpdatesDisconnectTimeout(const std::string& devid, int32_t seconds) override;
  int ControlUpdatesComportVirtualName(const std::string& devid, const std::string& nid,
                                       const std::string& name) override;
  bool ControlUpdatesConnectionParameters(const std::string& cid, const std::string& zip) override;
  bool ControlEnablesDeviceReconnect(const std::string& devid, const std::string& nidServer,
                                     const std::string& zip) override;
  bool ControlDisablesDeviceReconnect(const std::string& devid, const std::string& nidServer) override;
  bool ControlDisablesConnectionReconnect(const std::string& cid) override;
  bool ControlClosesConnection(const std::string& cid) override;
  bool ControlWantsDisconnectAll() override;
  bool ControlClosesLocalDeviceConnection(const std::string& devid) override;
  bool ControlWantsServerLoginStatus() override;
  bool ControlWantsServiceStatus(Json::Value& status) override;
  bool ControlWantsLocalDevices(std::string& nid, std::string& name, Json::Value& devices) override;
  bool ControlWantsNodeInfo(const std::string& nid, Json::Value& node) override;
  bool ControlWantsConnectionsInfo(Json::Value& connections) override;
  bool ControlWantsConnectionStats(const std::string& cid, Json::Value& stats) override;
  bool ControlWantsBanners(Json::Value& banners) override;
  bool ControlWantsToChat(const Json::Value& command) override;
  bool ControlSendsChatMessage(const Json::Value& command) override;
  bool ControlAcknowledgesChatMessage(const Json::Value& command) override;
  bool ControlWantsChatHistory(const std::string& nid, std::string& status, Json::Value& history) override;
  void ControlDeletesInvite(const std::string& invid) override;
  bool ControlWantsMulticonnBwlist(Json::Value& lists) override;
  bool ControlWantsTeamInfo(Json::Value& team) override;
  int ControlWantsProtocolVersion() override;

  // ---- Session::ChatManager::Delegate
  void ChatUpdatedStatus(const std::string& nid, const std::string& status) override;
  void ChatReceivedMessage(const std::string& nid, const Json::Value& entry) override;
  void ChatUpdatedMessageStatus(const std::string& nid, const std::string& status,
                                const Json::Value& history) override;
  bool ChatRequestsMaster(const Json::Value& request, JSON::Connection::OnAck onAck,
                          JSON::Connection::OnResponse onResponse, JSON::Connection::OnError onError) override;
  std::string ChatWantsNodeStatus(const std::string& nid) override;
  bool ChatWantsSessionActive() override;

  // ---- Session::DeviceConnector::Delegate
  void DeviceConnectorEstablishedChannel(const std::string& chid, const Json::Value& parameters,
                                         IO::Transport::Ptr transport) override;
  void DeviceConnectorEstablishedConnection(const std::string& cid, const Json::Value& parameters,
                                            IO::Transport::Ptr transport) override;
  void DeviceConnectorFailedToEstablishChannel(const std::string& chid, const std::string& phase,
                                               int error) override;
  void DeviceConnectorFailedToEstablishConnection(const std::string& cid, const std::string& devid,
                                                  const std::string& phase, int error) override;
  void DeviceConnectorBoundUDPEndpoint2(const std::string& id, const DeviceConnector::IPv4& address,
                                        uint16_t port, bool isConnection) override;
  void DeviceConnectorEstablishedChatChannel(const std::string& peerNodeId, IO::Transport::Ptr transport) override;
  void DeviceConnectorReconnectingOK(const std::string& cid, IO::Transport::Ptr transport,
                                     const std::string& symmetricKey) override;
  RdpConnection DeviceConnectorWantsRdpConnection(const std::string& peerNodeId,
                                                  const std::string& rdpAddress) override;

  // ---- Session::DeviceConnections::Delegate
  void DeviceConnectionParametersUpdated(const std::string& cid, const std::string& nidServer,
                                         const std::string& devid, const Json::Value& update) override;
  void DeviceConnectionWasLaunched(const std::string& cid, const Json::Value& startCommand, int status) override;
  void DeviceConnectionWasTerminated(const std::string& cid, const std::string& devid, const std::string& nidServer,
                                     const std::string& phase, int error, time_t seconds) override;
  void DeviceConnectionIsReconnecting(const std::string& cid) override;
  void DeviceConnectionWantsDisconnect(const std::string& cid) override;
  bool DeviceConnectionWantsComportName(const std::string& devid, const std::string& nidServer,
                                        std::string& name) override;
  bool DeviceConnectionWantsReconnect(const std::string& cid) override;
  int DeviceConnectionFindsMulticonnRule(const BaseDevice::Ptr& device) override;

  // ---- Session::NodesManager::Delegate
  void NodesManagerUpdatedNodeStatus(const std::string& nid, const std::string& status) override;
  void NodesManagerUpdatedNodeDevices(const std::string& nid, const Json::Value& node) override;
  void NodesManagerUpdatedDeviceVisibility(const std::string& nid, const std::string& devid, bool visible) override;
  void NodesManagerUpdatedNodeVisibility(const std::string& nid, bool visible, bool report) override;
  void NodesManagerUpdatedConnectionStatus(const std::string& cid, const std::string& nidServer,
                                           const std::string& devid, const std::string& status,
                                           bool restore) override;
  bool NodesManagerUpdatesConnectionMasterInfo(const std::string& cid, const Json::Value& info) override;
  void NodesManagerUpdatedInviteStatus(const std::string& nid, const std::string& devid, const std::string& email,
                                       const std::string& status) override;
  void NodesManagerDisablesDeviceReconnect(const std::string& devid, const std::string& nid) override;
  bool NodesManagerChecksConnectionReconnecting(const std::string& cid) override;
  bool NodesManagerChecksConnectionActive(const std::string& cid) override;
  bool NodesManagerWantsConnectionTransportState(const std::string& cid) override;
  void NodesManagerSetsConnectionAttributes(const std::string& cid, const Json::Value& device) override;
  void NodesManagerAcceptsInvite(const std::string& invid) override;

  // ---- USB::Transport::Delegate (the loopback connections' transports)
  void UTLaunched(uint32_t connectionId, bool server, int status) override;
  void UTUpdated(uint32_t connectionId, const Json::Value& parameters) override;
  void UTClosed(uint32_t connectionId, int status) override;
  void UTTerminated(uint32_t connectionId, bool server, int status) override;
  bool UTReconnect(uint32_t connectionId) override;
  void UTDisconnect(uint32_t connectionId) override;

  // ---- Device list (SessionDevices.cpp)
  // The device-list JSON: one member per device id; `full` for control
  // clients and offline entries, short for the master server. Either
  // pointer may be null.
  Json::Value MakeDevlistInfo(const Devices* devices, const Devices* deleted, bool full);
  // Reports added (or changed) and removed devices to the master server as
  // an "inf_nod" difference, then pushes this node's list to control clients.
  void SendDevicesDiff(const Devices* added, const Devices* removed);
  // An owner is recorded for the device and it is not `nid`.
  bool IsDeviceOwnedByOtherNode(const std::string& devid, const std::string& nid);
  // A copy of the local devices.
  Devices GetLocalDevices();
  // A copy of the offline device entries (device id -> entry).
  Json::Value GetOfflineDevices();

  // ---- Device ownership and loopback connections (SessionOwnership.cpp)
  using VectorDevIds = std::vector<std::string>;
  // Claims the local device for node `nid` and connection `cid`.
  bool RegisterConnection(const std::string& devid, const std::string& nid, const std::string& cid);
  // Releases the claim of `cid`; true when the device has no claim left.
  bool UnregisterConnection(const std::string& devid, const std::string& nid, const std::string& cid);
  // Multi-connect classes of a local device: not a USB device, a deny rule,
  // no rule or an allow rule whose "func" is not 1, an allow rule with
  // "func" 1.
  static constexpr int kClassNotUsb = 0;
  static constexpr int kClassDenied = 1;
  static constexpr int kClassSingle = 2;
  static constexpr int kClassMulti = 3;
  int ClassifyMulticonnDevice(const BaseDevice::Ptr& device);
  // A USB device whose multi-connect value is 1.
  bool IsMulticonnAllowed(const BaseDevice::Ptr& device);
  // Applies new allow and deny lists; the ids of the local devices whose
  // class changed (empty when the value is not an object).
  VectorDevIds SetMulticonnBwlist(const Json::Value& json);
  // Reports the listed devices that are attached and unlocked as changed.
  void SendMulticonnDevicesDiff(const VectorDevIds& devids);
  void MaybeStartLoopbackConnection(const std::string& devid);
  void MaybeDropLoopbackConnection(const std::string& devid);
  // Post the loopback start or stop to the deferred work loop.
  bool MakeLoopbackConnection(const std::string& devid);
  bool DropLoopbackConnection(const std::string& devid);
  void StartAllLoopbackConnections();
  // The connection ids this session registered for the device.
  std::set<std::string> GetOwnershipRecord(const std::string& devid);
  // The device ids of the loopback records (one entry per record).
  std::vector<std::string> GetLoopbackDevices();

  // ---- Status flags
  static const char* StatusFlagName(StatusFlag flag);
  void SetStatusFlag(StatusFlag flag, bool on);
  bool GetStatusFlag(StatusFlag flag);

  // ---- Life cycle
  void Activate(const Json::Value& reply);
  void Deactivate();
  void NotifyLogout(const std::string& reason);
  // Puts the node table in offline mode and pushes the lists of the nodes
  // that changed to control clients.
  void SwitchNodesToOfflineMode();
  void LaunchAutoReconnect();
  void TerminateAutoReconnect();
  void OnDeviceConnectionsStatsTimer();
  bool IsActive() const { return active_; }
  bool IsTerminating() const { return terminating_; }

  // ---- Master link
  bool ConnectToMasterAsync(int seconds);
  bool ConnectToMaster();
  void MasterConnectionChecker();
  void OnMasterConnectionFailure(const std::error_code& error);
  // The master channel; empty while no link is up.
  JSON::Connection::Ptr GetMasterConnection();
  // Replaces the master channel (ending the one it had); the session adopts
  // a new link this way, and tests and fuzz targets hand in a channel of
  // their own.
  void SetMasterConnection(JSON::Connection::Ptr connection);

  // ---- Login
  void LoginNode();
  void RequireSoftwareUpgrade();
  int GetProtocolVersion() const { return protocolVersion_; }
  void SetProtocolVersion(int version) { protocolVersion_ = version; }
  const std::set<int>& GetSupportedVersions() const { return supportedVersions_; }
  // The node description of the login ("x_node").
  Json::Value MakeNodeInfo();

  // ---- Identity
  bool SetupIdentity(const std::string& identity);
  void VerifyIdentityExpiration();
  void GetNewCertificate();
  // Whole days before notAfter at which the certificate is renewed.
  static int RenewalAdvanceDays(bool readable, time_t notBefore, time_t notAfter);

  // ---- Master commands
  void OnMasterCommand(const std::string& cmd, const std::string& tag, const Json::Value& command);
  void SendMasterReply(const Json::Value& command, const std::string& word);
  // Sends a request (or notice) to the master server; false, with a log line
  // naming the word, when there is no master link.
  bool SendMasterRequest(const Json::Value& request, JSON::Connection::OnResponse onResponse,
                         JSON::Connection::OnError onError);

  // ---- Master announcements (SessionAnnouncements.cpp)
  // "banner", "multiconn" and "team": a value that is not an object is
  // ignored; a difference before login is dropped with a warning.
  void UpdateBanners(const Json::Value& message);
  void UpdateBwlist(const Json::Value& message);
  void UpdateTeamInfo(const Json::Value& message);
  // A team message without the login test.
  void ApplyTeamInfo(const Json::Value& message);
  // "inf_acc": a full copy empties the node table first. Always false
  // (activation then pushes "node_info").
  bool UpdateAccounts(const Json::Value& message);
  void ApplyNodeDiff(const std::string& nid, const std::string& ownerEmail, const Json::Value& entry);
  // One invitation of the account data; its node id goes into `noted`.
  void ApplyInvite(const std::string& invid, const Json::Value& entry, std::set<std::string>& noted);
  // ---- Invitation requests (SessionNodeDelegate.cpp)
  // "invite_add" for an invitation of this node's device; the reply is only
  // logged.
  void SendInviteAdd(const std::string& devid, const std::string& email);

  // ---- Connection and channel notices (SessionConnCommands.cpp)
  // "conn_info"; duration only when at least 1 s, reason only when not
  // empty. Dropped with a log line while there is no master link.
  void SendConnectionInfo(const std::string& cid, const std::string& phase, const std::string& st,
                          const std::string& reason, time_t duration);
  // "conn_udp_addr" (isConnection) or "chan_udp_addr".
  void SendUDPAddr2(const std::string& id, const std::string& address, uint16_t port, bool isConnection);
  // "chan_info"; "tcp_addr" only when not empty.
  void SendChannelInfo(const std::string& chid, const std::string& phase, const std::string& st,
                       const std::string& tcpAddr);
  Session::DeviceConnector::IPv4 GetLocalUdpAddress();
  void SetLocalUdpAddress(const Session::DeviceConnector::IPv4& address);
  // The attached local device of that id, empty when none.
  BaseDevice::Ptr FindLocalDevice(const std::string& devid);
  Session::DeviceConnector& Connector() { return *connector_; }
  Session::DeviceConnections& Connections() { return *connections_; }
  Session::NodesManager& Nodes() { return *nodes_; }
  const Options& GetOptions() const { return options_; }

  // ---- Reconnection (SessionReconnect.cpp)
  void DoAutoReconnect(const std::string& devid, const std::string& nid);
  void DoDeferAutoReconnect(const std::string& devid, const std::string& nid);
  void DoUnDeferAutoReconnect(const std::string& nid);
  bool SendReconnectDev(const std::string& cid);
  void OnKeepdevReconnect(const std::string& cid);
  bool DisableAutoReconnect(const std::string& devid, const std::string& nid);
  // After an accepted reconnection of a device that came back under another
  // id: remembers it under its present id (devid) in place of the old one.
  void RememberUnderPresentId(const std::string& devid, const std::string& remembered, const std::string& nid,
                              const Json::Value& params);
  // Ends the wait of an automatic reconnection in progress (Terminate).
  void EndReconnectWait();
  // The back-off of connections that never linked (deferred work loop).
  // Counts one more such connection of the device and asks again after
  // the wait, watching its node's reachability meanwhile.
  void DoBackOffAutoReconnect(const std::string& devid, const std::string& nid);
  // The device's wait has run out (its timer): it is asked for now, or on
  // its node's return when the node does not offer it now.
  void EndLinkWait(const std::string& nid, const std::string& devid);
  // The device's wait starts again from zero (a connection to it held).
  void ResetLinkBackoff(const std::string& nid, const std::string& devid);
  // A connection to the device linked: its pending wait ends, but its count
  // stays until the connection has held, so a link that dies soon after it
  // linked waits longer each time.
  void PauseLinkBackoff(const std::string& nid, const std::string& devid);
  // Whether a device of the node waits (not one whose connection linked).
  bool HasWaitingBackoff(const std::string& nid) const;
  // The node's waiting devices are asked for now, their waits from zero;
  // those it does not offer now keep their waits.
  void ResumeBackedOff(const std::string& nid);
  // The node is back online: its waiting devices whose wait ran out while
  // it was away are asked for now, keeping their counts; the others wait
  // on. Its reachability is checked again.
  void ResumeAfterReturn(const std::string& nid);
  // The device, offered again, waits after connections that never linked:
  // while its wait runs, its end asks for it; when the wait ran out while
  // the device was not offered, it is asked for now, once (its node's
  // return finds it asked). Returns whether the wait decided; false when
  // the device has no wait, or a connection to it linked since, or it was
  // asked for when its wait ran out.
  bool LinkWaitDecides(const std::string& nid, const std::string& devid);
  // The wait that ran out while the device was not offered is over (the
  // caller cleared its mark): the device is asked for now, keeping its count.
  void AskAfterDueLinkWait(const std::string& nid, const std::string& devid);
  // Drops the waits of the node's devices that no longer wait for a
  // reconnection (gone from the node, or no longer remembered); nothing
  // while the node is not online.
  void PruneLinkBackoffs(const std::string& nid);
  // The wait after `failures` connections that never linked.
  int64_t LinkBackoffDelay(int failures) const;
  // Reachability checks of a node with waiting devices.
  void WatchReachability(const std::string& nid);
  // A check reached the node again: the set-ups of connections to its
  // waiting devices that still dial endpoints that do not answer dial the
  // one the check reached next.
  void DialWhereReached(const std::string& nid);
  void CheckReachability(const std::string& nid, uint64_t generation);
  void OnReachabilityChecked(const std::string& nid, uint64_t generation, uint64_t check,
                             Session::NodesManager::Reach reach);
  // A connection of this computer to the device that the node table holds
  // and the master server has not deleted (`cid`): one still being set up
  // for an earlier request, or up. False when there is none.
  bool FindConnectionUnderWay(const std::string& nid, const std::string& devid, std::string& cid);
  // Posts to the deferred work loop (after delayMs); false when it is gone.
  bool PostDeferredTask(std::function<void(SessionImpl&)> task, int64_t delayMs = 0);

  // ---- Reports to the master server (SessionReports.cpp), each an
  // "inf_nod" difference sent when a master connection exists.
  // A connection's new compression word.
  void SendConnectionDiff(const std::string& cid, const std::string& zip);
  // Peers found directly reachable (true) or no longer (false), by node id.
  void SendInfoNodeVisible(const std::map<std::string, bool>& visible);
  // RDP channels: peer node id -> channel value as decimal text ("" when it
  // closed).
  void SendInfoRdpChannel(const std::map<std::string, std::string>& channels);
  // The interface monitor's new list (its "net:info" loop): the address
  // differences go to the master server, each IPv4 address's NAT traversal
  // state is asked, and the list goes on to the port mapper.
  void OnNetInfoUpdated(const Net::Info::Interfaces& interfaces);
  // The port mapper's new endpoints and its state text to store (its
  // thread; the work is posted to the session work loop).
  void OnMappingsUpdated(const Net::NATT::MappedEndpoints& mappings, const std::string& text);
  // A new local address for UDP NAT traversal (session work loop).
  void UpdateLocalUDPAddress(const Session::DeviceConnector::IPv4& address);
  // {"addr": {key: true for added, false for removed}, "udp": *udp when
  // given}; an empty object while there is no peer port.
  Json::Value MakeIflistInfo(const Net::Info::Interfaces* added, const Net::Info::Interfaces* removed,
                             const bool* udp);
  // {"addr": {endpoint key: true for added, false for removed}}.
  Json::Value MakeMappingsInfo(const Net::NATT::MappedEndpoints* added, const Net::NATT::MappedEndpoints* removed);
  // Connection id -> what the connection table keeps for the master server.
  Json::Value MakeConnsInfo();
  void SendInterfacesDiff(const Net::Info::Interfaces* added, const Net::Info::Interfaces* removed,
                          const bool* udp);
  void SendMappingsDiff(const Net::NATT::MappedEndpoints* added, const Net::NATT::MappedEndpoints* removed);
  // The master server's key of an interface address: "a.b.c.d:port" or
  // "[v6]:port", a scoped IPv6 address with "%" and the interface name
  // (link-local, name known) or the scope number after its text.
  static std::string AddressKey(const boost::asio::ip::address& address, const std::string& ifname, uint16_t port);
  // "a.b.c.d:port" of a mapped endpoint.
  static std::string EndpointKey(const Net::NATT::MappedEndpoint& endpoint);
  // The interface set as reported: the monitor's list and the external
  // addresses found (session work loop).
  Net::Info::Interfaces GetReportedInterfaces();

  // ---- Control delegate and device settings (SessionControl.cpp,
  // SessionDeviceSettings.cpp)
  // Remembers the connected remote device for automatic reconnection; false
  // when the node table does not know it or no connection to it is up.
  bool EnableAutoReconnect(const std::string& devid, const std::string& nid);
  // The node table reports connection `cid` of the device shared: enables
  // the device's automatic reconnection when a control client asked for it
  // before the connection was up (session work loop).
  void EnableAutoReconnectOnShare(const std::string& cid, const std::string& nid, const std::string& devid);
  // Forgets such a request.
  void ForgetReconnectOnShare(const std::string& nid, const std::string& devid);
  // Whether this node's connection to the device comes back by itself: the
  // device is remembered for automatic reconnection, or is to be once its
  // connection is shared. The "auto_connect" of "connection_status".
  bool ReconnectsAutomatically(const std::string& nid, const std::string& devid);
  // Why a remote device is free again for automatic reconnection.
  enum class FreedBy {
    kReappeared,     // its node offers it (again)
    kEndedLinked,    // a connection to it that held (shared for auto_reconnect_held_ms) ended
    kEndedUnlinked,  // a connection to it ended without ever being shared, or soon after
  };
  // Decides on an automatic reconnection of a remote device that is free
  // again: at once, deferred until its node is reachable, or after the
  // back-off of a connection that never linked (session work loop).
  void ConsiderAutoReconnect(const std::string& nid, const std::string& devid, FreedBy cause);
  // Whether the master server stopped or deleted the connection id: its
  // set-up, links and starts are refused from then on (any thread).
  bool IsConnectionEnded(const std::string& cid);
  // Remembers the connection id as ended (the last kEndedConnectionsKept),
  // with the remote device it was for when known.
  void MarkConnectionEnded(const std::string& cid, const std::string& nidServer = std::string(),
                           const std::string& devid = std::string());
  // Forgets the ended connection ids: the ids a master connection hands
  // out are its own, and a new one (a restarted master server) may hand
  // out the same ids again for new connections.
  void ForgetEndedConnections();
  // The remote device of an ended connection; false when unknown.
  bool GetEndedConnectionDevice(const std::string& cid, std::string& nidServer, std::string& devid);

  // ---- RDP channel-control connections (SessionRdp.cpp)
  // Sends each connection of the RDP table a hello (activation).
  void SendRdpHellos();

 private:
  struct PrivateTag {};

 public:
  SessionImpl(PrivateTag, Settings::User::Ptr user, OnLogout onLogout, const Options& options);

 private:
  // The session as a shared pointer for the tasks it posts.
  std::shared_ptr<SessionImpl> Self() { return shared_from_this(); }
  // Posts a task to the session work loop holding the session; a delayed
  // task is one of the session's timers.
  bool PostTask(std::function<void(SessionImpl&)> task, int64_t delayMs = 0);
  // Cancels every timer the session has queued.
  void CancelTimers();
  // Runs on the session work loop with the TLS transport of a new link.
  void LaunchMasterConnection(IO::Transport::Ptr transport);
  SSL::Context MakeMasterContext(const std::string& host);

  const Options options_;

  std::mutex stateMutex_;  // activation and deactivation; nodeId_, server_
  std::atomic<bool> active_{false};
  std::atomic<bool> terminating_{false};
  std::atomic<bool> activationComplete_{false};
  // Reports that could not be made before login (session work loop).
  bool resendDevices_ = false;
  bool resendInterfaces_ = false;
  bool resendMappings_ = false;

  const Settings::User::Ptr user_;
  OnLogout onLogout_;  // taken out by the first logout
  Core::WorkLoop::Ptr workLoop_;
  std::mutex timersMutex_;  // timers_
  std::set<uint64_t> timers_;

  std::mutex contextMutex_;  // sslContext_, identityInUse_, masterContext_*
  SSL::Context sslContext_;
  std::string identityInUse_;
  SSL::Context masterContext_;
  std::string masterContextHost_;

  std::mutex masterMutex_;  // master_
  JSON::Connection::Ptr master_;

  const std::set<int> supportedVersions_{3, 4, 5};
  std::atomic<int> protocolVersion_{kInitialProtocolVersion};
  std::string nodeId_{"0"};
  std::string server_;
  std::atomic<uint32_t> accountLevel_{0};
  BannersInfo banners_;

  std::unique_ptr<Session::Control> control_;
  std::unique_ptr<Session::DeviceConnector> connector_;
  std::unique_ptr<Session::DeviceConnections> connections_;
  std::unique_ptr<Session::NodesManager> nodes_;
  std::mutex nodesMutex_;
  std::unique_ptr<Session::ChatManager> chats_;

  std::shared_ptr<Session::Network> network_;
  uint32_t netInfoClientId_ = 0;
  uint32_t portMapperClientId_ = 0;

  Devices localDevices_;
  std::map<std::string, Json::Value> offlineDevices_;
  // Device id -> invitee e-mail -> {"invid", "st"}.
  std::map<std::string, std::map<std::string, Json::Value>> deviceInvites_;

  Core::WorkLoop::Ptr deferredLoop_;
  std::shared_ptr<AutoReconnect> autoReconnect_;
  // Devices (node id, device id) whose automatic reconnection a control
  // client asked for with a "connect_remote_dev" that the master server
  // accepted before the connection was up: remembered once the node table
  // reports the connection shared (SessionDeviceSettings.cpp).
  std::mutex reconnectOnShareMutex_;
  std::set<std::pair<std::string, std::string>> reconnectOnShare_;

  std::recursive_mutex statusMutex_;
  uint64_t statusFlags_ = 0;

  multiconn::Bwlist bwlist_;

  std::mutex rdpMutex_;
  std::map<int, RdpConnection> rdpConnections_;
  std::map<int, std::string> rdpPeers_;
  // The observers of an RDP connection (its reader thread).
  void OnRdpCommand(const RdpConnection& connection, uint8_t type, const std::vector<uint8_t>& payload);
  void OnRdpClose(const RdpConnection& connection);
  // This node's id as the number the hello carries.
  uint32_t NodeNumber();

  // ---- Network reports (SessionReports.cpp), session work loop only
  Net::Info::Interfaces interfaces_;          // the monitor's last list
  bool interfacesKnown_ = false;              // interfaces_ holds a list (the monitor's, or read for the login)
  Net::Info::Interfaces externalInterfaces_;  // nameless records of external addresses
  Net::NATT::MappedEndpoints mappings_;
  // Runs a task of a network service's callback on the session work loop;
  // nothing once the session terminates. Plain pointer: the callbacks end
  // before Terminate returns and the loop ends before the session does.
  bool PostNetworkTask(std::function<void(SessionImpl&)> task);

  // ---- Connection commands and reconnection
  std::mutex udpMutex_;  // localUdpAddress_
  Session::DeviceConnector::IPv4 localUdpAddress_{};
  // Deferred automatic reconnections per node (deferred work loop only).
  struct DeferredReconnect {
    uint64_t timer = 0;
    std::set<std::string> devids;
  };
  std::map<std::string, DeferredReconnect> deferredReconnects_;
  // Waits of devices whose connections never linked, by (node id, device
  // id), and the reachability checks of their nodes (deferred work loop
  // only).
  struct LinkBackoff {
    int failures = 0;
    uint64_t timer = 0;
    bool linked = false;  // a connection to the device linked since the last failure
    bool due = false;     // the wait ran out while the device was not offered (its node away)
  };
  std::map<std::pair<std::string, std::string>, LinkBackoff> linkBackoffs_;
  struct ReachabilityWatch {
    uint64_t generation = 0;  // of this watch; answers of an earlier one are ignored
    bool unreached = false;   // a check found the node unreachable
    uint64_t checks = 0;      // checks started, numbering them
    uint64_t answered = 0;    // the latest check whose answer counted
  };
  std::map<std::string, ReachabilityWatch> reachabilityWatches_;
  uint64_t reachabilityChecks_ = 0;
  std::mutex connectionEndsMutex_;  // workedConnections_, endedConnections_, endedOrder_
  // Connections to other nodes' devices the master server reported shared,
  // until it reports them deleted, with the time (steady clock, ms) of the
  // first such report.
  std::map<std::string, int64_t> workedConnections_;
  // Connection ids the master server stopped or deleted, with their remote
  // device's node and id when known; endedOrder_ has them oldest first.
  std::map<std::string, std::pair<std::string, std::string>> endedConnections_;
  std::deque<std::string> endedOrder_;
  std::mutex reconnectMutex_;  // reconnectWait_
  // The answer an automatic reconnection waits for; Terminate ends the wait.
  struct ReconnectWait;
  std::shared_ptr<ReconnectWait> reconnectWait_;

  subacc::MemberInfo team_;

  // ---- Ownership (SessionOwnership.cpp)
  class LoopbackSink;
  struct LoopbackRecord {
    USB::Transport::Ptr server;
    USB::Transport::Ptr client;
    std::string devid;
  };
  // Posts a task holding the session to the session work loop; nothing
  // once the session is being destroyed.
  bool PostIfAlive(std::function<void(SessionImpl&)> task);
  // Posts a task holding a plain pointer to the deferred work loop.
  bool PostDeferred(std::function<void()> task);
  BaseDevice::Ptr FindLocalDeviceLocked(const std::string& devid);
  void StartLoopback(const std::string& devid);
  void StopLoopback(const std::string& devid);
  void OnLoopbackLaunched(uint32_t id, bool server, int status);
  void OnLoopbackTerminated(uint32_t id, bool server);
  void OnLoopbackDisconnect(uint32_t id);
  // Terminate: ends every loopback connection and waits for their transports.
  void TerminateLoopbacks();
  // Destruction: gives up what this session still owns in the process table.
  void ReleaseAllClaims();

  std::mutex ownershipMutex_;  // deviceConnections_, multiconnDecisions_, localDevices_ for other loops
  std::map<std::string, std::set<std::string>> deviceConnections_;
  std::map<std::string, int> multiconnDecisions_;
  std::mutex loopbackMutex_;  // loopbacks_ (written on the deferred loop)
  std::condition_variable loopbacksChanged_;
  std::map<uint32_t, LoopbackRecord> loopbacks_;
  std::shared_ptr<LoopbackSink> loopbackSink_;
};

}  // namespace nexalis
