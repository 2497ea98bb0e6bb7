// Test helper: one computer's side of device connections as the session
// drives it, without the session: a link to the test master server (TLS,
// the channel "Master", "hello", "login", pings), the master's connection and
// channel commands answered by calling the peer connector and the
// device-connection table through their own interfaces, and both
// components' delegates reporting back to the master server ("conn_info",
// "chan_info", "conn_udp_addr", "chan_udp_addr", "reconnect_dev",
// "disconnect_remote_dev") as the session does.
//
// Everything runs on the node's loop ("session:<nid>"), as on the session
// loop; the USB transports' own callbacks arrive on their loops.
#pragma once

#include <json/value.h>

#include <chrono>
#include <condition_variable>
#include <future>
#include <map>
#include <memory>
#include <mutex>
#include <string>
#include <vector>

#include "common/core/Logging.h"
#include "common/core/WorkLoop.h"
#include "common/json/Connection.h"
#include "common/net/TCPConnector.h"
#include "common/net/Tools.h"
#include "common/ssl/SSL.h"
#include "common/ssl/SSLSocket.h"
#include "daemon/connections/DeviceConnections.h"
#include "daemon/connections/DeviceConnector.h"
#include "testbed/master/MasterServer.h"
#include "testbed/netns/Loopback.h"
#include "testbed/probe/ProbeServer.h"

namespace nexalis::Testing {

// Tests build a node, add devices and RDP links, call Start, and then follow it through WaitEvent.
// Master commands enter at OnCommand, which calls the connector or the table; their outcomes come
// back through the delegate overrides, which record an event, notify the master, or both. Test
// threads and callbacks share the state under mutex_, which is released before any call into the
// connector, the table, the master link or a transport. The helpers Event, Remember and Master
// lock it themselves, so call them without holding it.
class PeerNode : public Session::DeviceConnector::Delegate, public Session::DeviceConnections::Delegate {
 public:
  struct Setup {
    std::string nid;
    std::string email;
    std::string hid;
    // Handed to SSL::CreateContext by the constructor, so one identity serves the master link and
    // the peer links.
    std::string identity;  // chain and key
    int masterPort = 0;
    Session::DeviceConnector::Options connector;
    Session::DeviceConnections::Options table;
    // Passed to both StartDeviceServer and StartDeviceClient.
    int inactivitySeconds = 0;  // of the device sides
  };

  // A node on loopback: its identity issued by `master`, its listener on
  // 127.0.0.1 and ::1, its hole puncher asking `probe` and knocking on a
  // loopback decoy, waiting `punchMs` for each step.
  static Setup LoopbackSetup(testbed::MasterServer& master, const Testbed::ProbeServer& probe, const std::string& nid,
                             const std::string& email, int punchMs) {
    // For nid "a" the hardware id is "HW-a". The identity is issued for that same pair, and the
    // login later sends the same hid, so change both together.
    Setup setup;
    setup.nid = nid;
    setup.email = email;
    setup.hid = "HW-" + nid;
    setup.identity = master.IssueNodeIdentity(nid, setup.hid).identity;
    setup.masterPort = master.Port();
    setup.connector.ipv4Host = "127.0.0.1";
    setup.connector.ipv6Host = "::1";
    setup.connector.puncher.probe.host = probe.Address();
    setup.connector.puncher.probe.port = probe.PortText();
    setup.connector.puncher.decoy = Testbed::LoopbackText(3);
    // The same value goes into wait_ms and timeout_ms: with punchMs 200, both are 200.
    setup.connector.puncher.wait_ms = punchMs;
    setup.connector.puncher.timeout_ms = punchMs;
    return setup;
  }

  // loop_ takes its name from setup_.nid, not from the parameter, which has already been moved
  // from. This depends on setup_ being declared before loop_.
  explicit PeerNode(Setup setup)
      : setup_(std::move(setup)), loop_(Core::WorkLoop::Create(("session:" + setup_.nid).c_str())) {
    loop_->Launch(1);
    context_ = SSL::CreateContext(setup_.identity, "", true);
    connector_ = std::make_unique<Session::DeviceConnector>(setup_.connector);
    table_ = std::make_unique<Session::DeviceConnections>(setup_.table);
  }

  ~PeerNode() override { Stop(); }

  // Listens, launches the table and logs in; false when a step failed.
  bool Start(std::chrono::milliseconds limit = std::chrono::seconds(30)) {
    // Launch fills in port_, and the login announces Endpoint(), which is built from it. The
    // listener must therefore be up before ConnectMaster, or the node would announce port 0.
    if (!connector_->Launch(this, port_)) return false;
    connector_->SetSSLContext(context_);
    // The table is launched before the login because the master may send connection commands as
    // soon as the node is known to it.
    table_->Launch(this);
    return ConnectMaster(limit);
  }

  // Logs out (the master link ends) and ends both components.
  void Stop() {
    DropMaster();
    if (connector_) connector_->Terminate();
    if (table_) table_->Terminate();
    loop_->Terminate(true);
    connector_.reset();
    table_.reset();
  }

  // The master link, again after DropMaster.
  bool ConnectMaster(std::chrono::milliseconds limit = std::chrono::seconds(30)) {
    auto tcp = Net::TCPConnector::Create(Net::TCPConnector::DirectOnly);
    std::promise<int> dialled;
    // The callback writes to a promise on this stack frame, so the function must not go on past
    // the get() below before the result has arrived.
    if (!tcp->Connect("127.0.0.1", std::to_string(setup_.masterPort),
                      [&dialled](int socket, const std::string&) { dialled.set_value(socket); })) {
      return false;
    }
    const int socket = dialled.get_future().get();
    tcp->Terminate();
    // A negative socket is the connector's way of reporting a failed dial.
    if (socket < 0) return false;
    IO::Transport::Ptr transport = IO::CreateSSLTransport("master", socket, context_, false);
    if (!transport) {
      // Without a transport nothing else owns the socket, so it is closed here.
      close(socket);
      return false;
    }
    auto master = JSON::Connection::Create(transport, "Master", "master-" + setup_.nid + "-");
    {
      // master_ has to be set before Launch: OnCommand ignores commands from a connection that is
      // not master_, so an early "hello" would be dropped and the login never sent. loggedIn_ is
      // cleared so that an earlier login cannot satisfy the wait below.
      std::lock_guard<std::mutex> lock(mutex_);
      master_ = master;
      loggedIn_ = false;
    }
    // The handlers keep a plain pointer, used only to compare with master_. It does not keep the
    // connection alive from within its own callbacks.
    JSON::Connection* raw = master.get();
    master->Launch([this, raw](const std::string& cmd, const std::string& tag,
                               const Json::Value& message) { OnCommand(raw, cmd, tag, message); },
                   [this, raw](const std::error_code&) { OnMasterLost(raw); }, loop_);
    std::unique_lock<std::mutex> lock(mutex_);
    // Recorded events wake this condition too, so the predicate decides. False is returned only
    // once the limit has passed without a login.
    return changed_.wait_for(lock, limit, [this] { return loggedIn_; });
  }
  // Takes the link out of master_ first, so the loss callback of a link dropped on purpose finds
  // no match in OnMasterLost and cancels nothing. Terminate runs outside the lock because the
  // callbacks need the mutex. Does nothing when there is no link.
  void DropMaster() {
    JSON::Connection::Ptr master;
    {
      std::lock_guard<std::mutex> lock(mutex_);
      master.swap(master_);
      loggedIn_ = false;
    }
    if (master) master->Terminate();
  }

  // Zero until Start has launched the connector.
  uint16_t Port() const { return port_; }
  std::string Endpoint() const { return "127.0.0.1:" + std::to_string(port_); }
  Session::DeviceConnector& Connector() { return *connector_; }
  Session::DeviceConnections& Table() { return *table_; }
  // The local device served for "conn_share" of its device id.
  void AddDevice(const std::string& devid, BaseDevice::Ptr device) {
    std::lock_guard<std::mutex> lock(mutex_);
    devices_[devid] = std::move(device);
  }
  // Stored under the pair of peer and address; DeviceConnectorWantsRdpConnection finds it only
  // when both match exactly. A second call for the same pair replaces the first.
  void SetRdp(const std::string& peer, const std::string& address, Session::RdpConnection connection) {
    std::lock_guard<std::mutex> lock(mutex_);
    rdp_[{peer, address}] = std::move(connection);
  }
  // Events: "reconnecting:<cid>", "terminated:<cid>:<error>", "launched:<cid>:<status>",
  // "chat:<nid>", "disconnect:<cid>".
  bool WaitEvent(const std::string& event, std::chrono::milliseconds limit = std::chrono::seconds(30),
                 size_t count = 1) {
    std::unique_lock<std::mutex> lock(mutex_);
    return changed_.wait_for(
        lock, limit, [&] { return static_cast<size_t>(std::count(events_.begin(), events_.end(), event)) >= count; });
  }
  size_t CountEvent(const std::string& event) {
    std::lock_guard<std::mutex> lock(mutex_);
    return static_cast<size_t>(std::count(events_.begin(), events_.end(), event));
  }
  // Breaks the current link of a connection, as a network failure would
  // (its socket closes; the USB transport's read fails).
  bool CutLink(const std::string& cid) {
    IO::Transport::Ptr link;
    {
      std::lock_guard<std::mutex> lock(mutex_);
      auto found = links_.find(cid);
      if (found == links_.end()) return false;
      // The shared pointer is copied so that the socket can be closed after the lock is released,
      // even if a reconnection replaces the map entry meanwhile.
      link = found->second;
    }
    link->GetSocket()->Close();
    return true;
  }
  // Null until a chat channel has been established; a later channel replaces the earlier one.
  IO::Transport::Ptr ChatTransport() {
    std::lock_guard<std::mutex> lock(mutex_);
    return chat_;
  }
  // Passes an empty task through the loop and waits for it, so a test can let the loop catch up
  // before it checks results.
  void Settle() {
    loop_->PerformSync([] {});
  }

  // ---- Session::Info
  Session::InfoRecord GetSessionInfo() override {
    Session::InfoRecord record;
    record.nodeId = setup_.nid;
    return record;
  }
  Core::WorkLoop::Ptr GetWorkLoop() override { return loop_; }
  SSL::Context GetSSLContext() override { return context_; }
  std::string GetNodeId() override { return setup_.nid; }
  std::string GetSessionName() override { return setup_.nid; }
  Settings::User::Ptr GetUserSettings() override { return nullptr; }

  // ---- Peer connector delegate
  void DeviceConnectorEstablishedChannel(const std::string& chid, const Json::Value& parameters,
                                         IO::Transport::Ptr) override {
    Notice("chan_info", "chid", chid, "connected", Text(parameters, "phase"));
  }
  void DeviceConnectorEstablishedConnection(const std::string& cid, const Json::Value& parameters,
                                            IO::Transport::Ptr transport) override {
    // Noted before the table gets the transport, so that a test can cut the link as soon as the
    // table works with it.
    Remember(cid, transport);
    if (table_->Add(cid, parameters, transport)) {
      Notice("conn_info", "cid", cid, "connected", Text(parameters, "phase"), "OK");
      return;
    }
    // The table refused the connection, so the transport is shut down here and the master hears
    // "disconnected" instead of "connected".
    if (transport) transport->Shutdown();
    Notice("conn_info", "cid", cid, "disconnected", Text(parameters, "phase"), "tcp_error");
  }
  void DeviceConnectorFailedToEstablishChannel(const std::string& chid, const std::string& phase, int) override {
    Notice("chan_info", "chid", chid, "disconnected", phase);
  }
  void DeviceConnectorFailedToEstablishConnection(const std::string& cid, const std::string&, const std::string& phase,
                                                  int) override {
    Notice("conn_info", "cid", cid, "disconnected", phase, "tcp_error");
  }
  void DeviceConnectorBoundUDPEndpoint2(const std::string& id, const Session::DeviceConnector::IPv4& address,
                                        uint16_t port, bool isConnection) override {
    Json::Value notice;
    notice["cmd"] = isConnection ? "conn_udp_addr" : "chan_udp_addr";
    notice[isConnection ? "cid" : "chid"] = id;
    notice["udp_addr"] = std::to_string(address[0]) + "." + std::to_string(address[1]) + "." +
                         std::to_string(address[2]) + "." + std::to_string(address[3]) + ":" + std::to_string(port);
    RequestMaster(notice);
  }
  void DeviceConnectorEstablishedChatChannel(const std::string& peerNodeId, IO::Transport::Ptr transport) override {
    {
      // The transport is stored before the event is recorded, so a test woken by "chat:<nid>"
      // finds it in ChatTransport. The inner scope must end first, because Event locks the same
      // non-recursive mutex.
      std::lock_guard<std::mutex> lock(mutex_);
      chat_ = transport;
    }
    Event("chat:" + peerNodeId);
  }
  void DeviceConnectorReconnectingOK(const std::string& cid, IO::Transport::Ptr transport,
                                     const std::string& key) override {
    Remember(cid, transport);
    // The table decides, with the key, whether the new transport may replace the old one. If it
    // refuses, the transport is shut down here; a null transport is left alone.
    if (!table_->SetIoTransport(cid, transport, key) && transport) transport->Shutdown();
  }
  Session::RdpConnection DeviceConnectorWantsRdpConnection(const std::string& peer,
                                                           const std::string& address) override {
    std::lock_guard<std::mutex> lock(mutex_);
    auto found = rdp_.find({peer, address});
    return found == rdp_.end() ? nullptr : found->second;
  }

  // ---- Device-connection table delegate
  void DeviceConnectionParametersUpdated(const std::string&, const std::string&, const std::string&,
                                         const Json::Value&) override {}
  // Sends the answer to "conn_share" or "conn_add_remote" that OnCommand left open when the start
  // returned 0. The original command comes back as an argument, so Reply can repeat its tag.
  void DeviceConnectionWasLaunched(const std::string& cid, const Json::Value& command, int status) override {
    Event("launched:" + cid + ":" + std::to_string(status));
    // The sign matters: 16 gives "device_busy", while -16 gives "remote_device_busy". A status not
    // listed becomes "error".
    const char* word = status == 0     ? "OK"
                       : status == 2   ? "no_driver"
                       : status == 16  ? "device_busy"
                       : status == 19  ? "no_device_id"
                       : status == 89  ? "canceled"
                       : status == -16 ? "remote_device_busy"
                                       : "error";
    Reply(command, word, cid);
  }
  void DeviceConnectionWasTerminated(const std::string& cid, const std::string&, const std::string&,
                                     const std::string& phase, int error, time_t seconds) override {
    Event("terminated:" + cid + ":" + std::to_string(error));
    Json::Value notice;
    notice["cmd"] = "conn_info";
    notice["cid"] = cid;
    notice["st"] = "disconnected";
    notice["phase"] = phase;
    // The reason and the duration are optional: error 0 leaves out the reason, and a connection
    // that lasted under one second has no duration.
    if (error != 0) notice["reason"] = "tcp_error";
    if (seconds >= 1) notice["duration"] = static_cast<Json::UInt>(seconds);
    RequestMaster(notice);
  }
  void DeviceConnectionIsReconnecting(const std::string& cid) override { Event("reconnecting:" + cid); }
  // Keepdev is disabled before anything else is done to the connection, and the table closes it
  // even when there is no master link to tell.
  void DeviceConnectionWantsDisconnect(const std::string& cid) override {
    Event("disconnect:" + cid);
    table_->DisableKeepdev(cid);
    Json::Value notice;
    notice["cmd"] = "disconnect_remote_dev";
    notice["cid"] = cid;
    JSON::Connection::Ptr master = Master();
    if (master) {
      // This goes out with Send, which is given no reply handlers, so the tag is built by hand:
      // node "a" and connection "7" give "master-a-d7".
      notice["tag"] = "master-" + setup_.nid + "-d" + cid;
      master->Send(notice);
    }
    table_->Close(cid);
  }
  bool DeviceConnectionWantsComportName(const std::string&, const std::string&, std::string&) override { return false; }
  // True means only that the request was handed to the master link; the outcome arrives later. If
  // the master no longer knows the connection, it is closed in the table, while other errors leave
  // it as it is. Without a master link the answer is false at once.
  bool DeviceConnectionWantsReconnect(const std::string& cid) override {
    JSON::Connection::Ptr master = Master();
    if (!master) return false;
    Json::Value request;
    request["cmd"] = "reconnect_dev";
    request["cid"] = cid;
    master->Request(
        request, [](const Json::Value&) {}, [](const Json::Value&) {},
        [this, cid](const std::string& error, const Json::Value&) {
          if (error == "connection_not_found") table_->Close(cid);
        });
    return true;
  }
  int DeviceConnectionFindsMulticonnRule(const BaseDevice::Ptr&) override { return 0; }

 private:
  // Gives an empty string for a missing member, a member that is not a string, or a value that is
  // not an object. The object check comes first because JsonCpp does not allow lookup by key on
  // other kinds of value, such as arrays.
  static std::string Text(const Json::Value& object, const char* key) {
    if (!object.isObject()) return {};
    const Json::Value& value = object[key];
    return value.isString() ? value.asString() : std::string();
  }

  // Returns a counted copy, so the caller can go on using the link after the lock is released,
  // even if DropMaster clears master_ meanwhile.
  JSON::Connection::Ptr Master() {
    std::lock_guard<std::mutex> lock(mutex_);
    return master_;
  }
  void Remember(const std::string& cid, const IO::Transport::Ptr& transport) {
    std::lock_guard<std::mutex> lock(mutex_);
    links_[cid] = transport;
  }
  // Recording and waking happen under one lock, so a waiter cannot miss an event between its check
  // and its sleep. All waiters are woken, as they may wait for different things.
  void Event(const std::string& event) {
    std::lock_guard<std::mutex> lock(mutex_);
    events_.push_back(event);
    changed_.notify_all();
  }
  // The master's answer is ignored, and without a master link the request is dropped, not queued.
  void RequestMaster(const Json::Value& request) {
    if (JSON::Connection::Ptr master = Master()) {
      master->Request(
          request, [](const Json::Value&) {}, [](const std::string&, const Json::Value&) {});
    }
  }
  // idKey is "cid" for connections and "chid" for channels. The reason is left out when null, as
  // in the channel notices.
  void Notice(const char* cmd, const char* idKey, const std::string& id, const char* state, const std::string& phase,
              const char* reason = nullptr) {
    Json::Value notice;
    notice["cmd"] = cmd;
    notice[idKey] = id;
    notice["st"] = state;
    notice["phase"] = phase;
    if (reason != nullptr) notice["reason"] = reason;
    RequestMaster(notice);
  }
  // Repeats the command's name and tag so that the master can match the answer to its request. A
  // command that is not an object is not answered.
  void Reply(const Json::Value& command, const std::string& word, const std::string& cid) {
    JSON::Connection::Ptr master = Master();
    if (!master || !command.isObject()) return;
    Json::Value members(Json::objectValue);
    if (!cid.empty()) members["cid"] = cid;
    master->Response(Text(command, "cmd"), Text(command, "tag"), word, members);
  }

  void OnMasterLost(JSON::Connection* lost) {
    {
      std::lock_guard<std::mutex> lock(mutex_);
      // A link that was dropped or replaced no longer matches master_, so its late loss must not
      // reset the new link or cancel the work begun under it.
      if (master_.get() != lost) return;
      master_.reset();
      loggedIn_ = false;
    }
    // As the session on deactivation.
    connector_->CancelAll();
    table_->CancelIncomplete();
  }

  void OnCommand(JSON::Connection* from, const std::string& cmd, const std::string& tag, const Json::Value& message) {
    JSON::Connection::Ptr master = Master();
    // Commands from a link that is no longer current are ignored without an answer.
    if (!master || master.get() != from) return;
    // With an idKey, the id from the command is repeated in the answer. The lambda holds
    // references to this call's arguments, so use it only before OnCommand returns.
    auto answer = [&](const std::string& word, const std::string& idKey = std::string()) {
      Json::Value members(Json::objectValue);
      if (!idKey.empty()) members[idKey] = Text(message, idKey.c_str());
      master->Response(cmd, tag, word, members);
    };
    const Session::DeviceConnector::IPv4 local{127, 0, 0, 1};
    // The master speaks first, and the login is the reply to its "hello". ConnectMaster is
    // released only when the login succeeds; a refused login leaves it waiting until its limit.
    if (cmd == "hello") {
      Json::Value login;
      login["cmd"] = "login";
      login["proto"] = 5;
      login["email"] = setup_.email;
      login["hid"] = setup_.hid;
      login["kind"] = "";
      login["supported"] = Json::Value(Json::arrayValue);
      login["x_node"]["node"]["udp"] = true;
      login["x_node"]["node"]["addr"][Endpoint()] = true;
      master->Request(
          login,
          [this](const Json::Value&) {
            std::lock_guard<std::mutex> lock(mutex_);
            loggedIn_ = true;
            changed_.notify_all();
          },
          [](const std::string&, const Json::Value&) {});
      master->Ping(20, false);
    } else if (cmd == "ping") {
      answer("OK");
    } else if (cmd == "conn_accept") {
      answer(connector_->RegisterConnection(Text(message, "cid"), message) ? "OK" : "error", "cid");
    } else if (cmd == "conn_tcp") {
      const std::string cid = Text(message, "cid");
      // Two failures are kept apart: "error" when the connector refuses the registration,
      // "tcp_error" when it cannot begin connecting.
      if (!connector_->RegisterConnection(cid, message)) return answer("error", "cid");
      answer(connector_->ConnectWithTCP(cid, message["tcp_addr"], Text(message, "redid")) ? "OK" : "tcp_error", "cid");
    } else if (cmd == "conn_udp" || cmd == "chan_udp") {
      const bool channel = cmd == "chan_udp";
      const char* idKey = channel ? "chid" : "cid";
      const std::string id = Text(message, idKey);
      const std::string address = Text(message, "udp_addr");
      // "conn_udp" has two forms. Without an address it registers the connection and prepares a
      // UDP endpoint, which DeviceConnectorBoundUDPEndpoint2 reports. With an address it connects
      // an id that was prepared before, so nothing is registered. Channels use "chan_udp_start"
      // for the first step.
      if (address.empty() && !channel) {
        if (!connector_->RegisterConnection(id, message)) return answer("error", idKey);
        // The command is answered before the preparation starts. A failure after that can no
        // longer be the answer and goes out as a separate notice.
        answer("OK", idKey);
        if (!connector_->PrepareUDP2(id, local, true)) {
          Notice("conn_info", "cid", id, "disconnected", Text(message, "phase"), "tcp_error");
        }
        return;
      }
      std::string host, port;
      Net::Tools::SplitHostPort(address, host, port);
      boost::system::error_code error;
      const auto ip = boost::asio::ip::make_address_v4(host, error);
      if (error || port.empty()) return answer("error", idKey);
      answer(connector_->ConnectWithUDP(id, ip.to_bytes(), static_cast<uint16_t>(std::stoi(port))) ? "OK" : "error",
             idKey);
    } else if (cmd == "conn_share" || cmd == "conn_add_remote") {
      const std::string cid = Text(message, "cid");
      Json::Value info(Json::objectValue);
      // The connection must already be in the table, put there when the connector established it.
      // The info also supplies the "devid" for the lookup below.
      if (!table_->GetConnectionInfo(cid, info)) return answer("no_connection_id", "cid");
      int result = 0;
      if (cmd == "conn_share") {
        BaseDevice::Ptr device;
        {
          std::lock_guard<std::mutex> lock(mutex_);
          auto found = devices_.find(Text(info, "devid"));
          if (found != devices_.end()) device = found->second;
        }
        if (!device) return answer("no_device_id", "cid");
        result = table_->StartDeviceServer(cid, Text(message, "phase"), device, setup_.inactivitySeconds, message);
        // Only an immediate failure is answered here. On 0 the answer comes from
        // DeviceConnectionWasLaunched, so answering here as well would send two.
        if (result != 0) answer("internal_error", "cid");
      } else {
        result = table_->StartDeviceClient(cid, Text(message, "phase"), setup_.inactivitySeconds, message);
        if (result != 0) answer(result == 16 ? "device_busy" : "no_connection_id", "cid");
      }
    } else if (cmd == "conn_stop" || cmd == "chan_stop") {
      const bool channel = cmd == "chan_stop";
      const char* idKey = channel ? "chid" : "cid";
      const std::string id = Text(message, idKey);
      // The stop is acknowledged first, whatever state the id is in; any notice about its end
      // follows.
      answer("OK", idKey);
      std::string phase;
      // An id still held by the connector is cancelled only if the phase matches, so a late stop
      // for an earlier phase does not end a newer attempt. With another phase nothing more
      // happens.
      if (connector_->GetTicketPhase(id, phase)) {
        if (phase == Text(message, "phase")) connector_->Cancel(id);
      } else if (!channel && table_->IsConnectionActive(id)) {
        // Keepdev is turned off before closing only when the reason is "disconnect"; other reasons
        // leave it unchanged.
        if (Text(message, "reason") == "disconnect") table_->DisableKeepdev(id);
        table_->Close(id);
      } else {
        // Neither component knows the id, so neither will report its end. The node sends "aborted"
        // itself, with the phase taken from the command.
        Json::Value notice;
        notice["cmd"] = channel ? "chan_info" : "conn_info";
        notice[idKey] = id;
        notice["st"] = "aborted";
        notice["phase"] = Text(message, "phase");
        if (!channel) notice["reason"] = Text(message, "reason");
        RequestMaster(notice);
      }
    } else if (cmd == "chan_accept") {
      answer(connector_->RegisterChannel(Text(message, "chid"), message) ? "OK" : "error", "chid");
    } else if (cmd == "chan_tcp") {
      const std::string chid = Text(message, "chid");
      if (!connector_->RegisterChannel(chid, message)) return answer("error", "chid");
      answer(connector_->ConnectWithTCP(chid, message["tcp_addr"], Text(message, "redid")) ? "OK" : "tcp_error",
             "chid");
    } else if (cmd == "chan_udp_start") {
      const std::string chid = Text(message, "chid");
      if (!connector_->RegisterChannel(chid, message)) return answer("error", "chid");
      answer("OK", "chid");
      // False marks a channel, so the bound address is reported as "chan_udp_addr". The peer's
      // address then arrives with "chan_udp".
      if (!connector_->PrepareUDP2(chid, local, false)) {
        Notice("chan_info", "chid", chid, "disconnected", Text(message, "phase"));
      }
    } else if (cmd == "chan_rdp") {
      const std::string chid = Text(message, "chid");
      if (!connector_->RegisterChannel(chid, message)) return answer("error", "chid");
      // The role "accept" passes true; any other role, or none, passes false.
      answer(connector_->ConnectWithRDP(chid, Text(message, "rdp_addr"), Text(message, "role") == "accept") ? "OK"
                                                                                                            : "error",
             "chid");
    } else if (cmd == "chan_use") {
      // The connector reads what it needs from the whole message, and the answer carries no id. A
      // command matching no branch gets no answer.
      answer(connector_->UseChannel(message) ? "OK" : "error");
    }
  }

  // Must stay ahead of loop_, whose initializer reads it.
  Setup setup_;
  Core::WorkLoop::Ptr loop_;
  SSL::Context context_;
  std::unique_ptr<Session::DeviceConnector> connector_;
  std::unique_ptr<Session::DeviceConnections> table_;
  uint16_t port_ = 0;

  // Guards the members declared below it. The components, the context and port_ are used without
  // it.
  std::mutex mutex_;
  // Signalled on login and on each event, so waiters must check their own condition.
  std::condition_variable changed_;
  JSON::Connection::Ptr master_;
  bool loggedIn_ = false;
  std::vector<std::string> events_;
  std::map<std::string, BaseDevice::Ptr> devices_;
  std::map<std::pair<std::string, std::string>, Session::RdpConnection> rdp_;
  IO::Transport::Ptr chat_;
  std::map<std::string, IO::Transport::Ptr> links_;  // the current link of each connection
};

}  // namespace nexalis::Testing
