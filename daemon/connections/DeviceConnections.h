// The session's table of established device connections: one USB transport
// (daemon/usb/link/Transport.h) per connection, carrying one device between this
// daemon and a peer over the link the peer connector made. The session adds
// a row when the connector reports a device connection, starts its sharing
// side ("conn_share") or using side ("conn_add_remote"), asks the table's
// queries, hands a reconnecting connection its new link, and closes rows.
//
// Life of a row: registered (Add) -> starting (a start returned 0) ->
// running (UTLaunched) -> reconnecting (UTReconnect, while the transport's
// window is open; SetIoTransport brings it back) -> closing (Close,
// CancelIncomplete, UTClosed) -> removed (UTTerminated).
//
// Keep-device: a connection whose link breaks keeps its device; the table
// asks the session to send "reconnect_dev" (DoReconnect), again when the
// session is activated (OnKeepdevReconnectAgain) and when the peer node
// comes online (OnKeepdevReconnectToNode).
//
// Threads: the session loop calls the operations and receives UTLaunched,
// UTUpdated and UTClosed; UTTerminated, UTReconnect and UTDisconnect arrive
// on each transport's own loop. The table lock guards the map; a row's
// members that several loops touch are guarded by the row's own lock. The
// delegate is never called with the table lock held, except for the scan of
// serial-port names in StartDeviceClient.
#pragma once

#include <json/value.h>

#include <atomic>
#include <condition_variable>
#include <cstdint>
#include <functional>
#include <map>
#include <memory>
#include <mutex>
#include <set>
#include <string>

#include "common/core/WorkLoop.h"
#include "common/devid/BaseDevice.h"
#include "common/io/Transport.h"
#include "daemon/session/Session.h"
#include "daemon/usb/link/Transport.h"

namespace nexalis {

class Session::DeviceConnections : public USB::Transport::Delegate {
 public:
  using ConnectionId = std::string;
  using NodeId = std::string;
  using ConnectionIds = std::set<ConnectionId>;

  // Results of the device-side starts.
  static constexpr int kStarted = 0;
  static constexpr int kBusy = 16;
  static constexpr int kNotRegistered = 19;
  static constexpr int kRefused = 22;
  static constexpr int kTerminated = 89;

  // Longest wait of Terminate for the rows to leave: a transport ends its
  // second stage 10 s after its first at the latest, so rows still there
  // after this are stuck, and are removed with a log line.
  static constexpr int64_t kTerminateWait = 15000;  // ms
  // Terminate's log cadence while it waits.
  static constexpr int64_t kTerminatePoll = 1000;  // ms

  using TransportFactory =
      std::function<USB::Transport::Ptr(uint32_t connectionId, int compression, bool keepDevice, IO::Transport::Ptr io,
                                        USB::Transport::Delegate& delegate, Core::WorkLoop::Ptr ownerLoop)>;

  struct Options {
    // Makes a row's USB transport; empty: USB::NuvoLinkTransport::Create.
    TransportFactory makeTransport;
    int64_t terminateWaitMs = kTerminateWait;
    int64_t terminatePollMs = kTerminatePoll;
    // Has the watcher of local USB devices enumerate them again (after a
    // device server started, after a row was removed), on the session loop.
    // Empty: nothing is asked.
    std::function<void()> enumerateDevices;
    // Monotonic milliseconds, for the duration of a connection.
    std::function<int64_t()> clockMs;
  };

  class Delegate : public Session::Info {
   public:
    virtual void DeviceConnectionParametersUpdated(const ConnectionId& cid, const NodeId& nidServer,
                                                   const std::string& devid, const Json::Value& update) = 0;
    virtual void DeviceConnectionWasLaunched(const ConnectionId& cid, const Json::Value& startCommand, int status) = 0;
    virtual void DeviceConnectionWasTerminated(const ConnectionId& cid, const std::string& devid,
                                               const NodeId& nidServer, const std::string& phase, int error,
                                               time_t seconds) = 0;
    virtual void DeviceConnectionIsReconnecting(const ConnectionId& cid) = 0;
    virtual void DeviceConnectionWantsDisconnect(const ConnectionId& cid) = 0;
    virtual bool DeviceConnectionWantsComportName(const std::string& devid, const NodeId& nidServer,
                                                  std::string& name) = 0;
    virtual bool DeviceConnectionWantsReconnect(const ConnectionId& cid) = 0;
    virtual int DeviceConnectionFindsMulticonnRule(const BaseDevice::Ptr& device) = 0;
  };

  DeviceConnections();
  explicit DeviceConnections(Options options);
  // Terminate, then the table goes; transports that never ended keep a
  // harmless delegate.
  ~DeviceConnections() override;
  DeviceConnections(const DeviceConnections&) = delete;
  DeviceConnections& operator=(const DeviceConnections&) = delete;

  // False with "Already launched" when launched.
  bool Launch(Delegate* delegate);
  bool IsLaunched() const { return launched_; }

  // ---- Rows (the table's own Part)
  // Makes the row and its USB transport (not launched). False when the
  // table is not launched, the cid is not a canonical decimal u32 or already
  // a row, the "symmetric_key" does not decode, or the link carries no TLS
  // and no key was given.
  bool Add(const ConnectionId& cid, const Json::Value& parameters, IO::Transport::Ptr transport);
  int StartDeviceServer(const ConnectionId& cid, const std::string& phase, BaseDevice::Ptr device,
                        int inactivitySeconds, const Json::Value& command);
  int StartDeviceClient(const ConnectionId& cid, const std::string& phase, int inactivitySeconds,
                        const Json::Value& command);
  // A new link for a reconnecting connection; false when there is no row,
  // the key does not decode, or the link carries no TLS and no key was given.
  bool SetIoTransport(const ConnectionId& cid, IO::Transport::Ptr transport, const std::string& key);
  bool SetCompression(const ConnectionId& cid, const std::string& zip);
  bool SetComportName(const NodeId& nidServer, const std::string& devid, const std::string& name);

  ConnectionIds GetConnectionIds();
  ConnectionIds GetLiveConnectionIds();
  ConnectionIds GetDeviceConnectionIds(const NodeId& nidServer, const std::string& devid);
  bool FindDeviceConnection(const NodeId& nidServer, const std::string& devid, ConnectionId& cid);
  bool IsConnectionActive(const ConnectionId& cid);
  bool IsWaitingReconnect(const ConnectionId& cid);
  bool GetTransportState(const ConnectionId& cid);
  NodeId GetConnectionPeerNode(const ConnectionId& cid);
  bool GetConnectionInfo(const ConnectionId& cid, Json::Value& info);
  bool GetDevConnectionsArray(const NodeId& nidServer, const std::string& devid, Json::Value& array);
  bool GetConnectionStats(const ConnectionId& cid, Json::Value& stats);
  Json::Value GetMasterInfo(const ConnectionId& cid);
  bool SetMasterInfo(const ConnectionId& cid, const Json::Value& info);
  void SetConnectionAttributes(const ConnectionId& cid, const Json::Value& attributes);
  void SetNodeDeviceAttributes(const NodeId& nidServer, const std::map<std::string, Json::Value>& devices);
  // The same, under the name the session uses.
  void UpdateNodeDeviceInfo(const NodeId& nidServer, const std::map<std::string, Json::Value>& devices) {
    SetNodeDeviceAttributes(nidServer, devices);
  }
  std::map<std::string, Json::Value> GetNodeConnectionsInfo(const NodeId& nidServer);
  bool Remove(const ConnectionId& cid);

  // ---- Life cycle
  // Starts ending the row's transport (once); the row leaves at UTTerminated.
  bool Close(const ConnectionId& cid);
  // Closes the rows that the master server did not report "shared" or
  // "reconnecting".
  void CancelIncomplete();
  void StopAllConnections();
  // Closes every row and waits (at most terminateWaitMs) until all are gone.
  void Terminate();
  bool DisableKeepdev(const ConnectionId& cid);
  bool DoReconnect(const ConnectionId& cid);
  void OnKeepdevReconnectAgain();
  void OnKeepdevReconnectToNode(const NodeId& nid);

  // ---- USB::Transport::Delegate
  void UTLaunched(uint32_t connectionId, bool server, int status) override;
  void UTUpdated(uint32_t connectionId, const Json::Value& parameters) override;
  void UTClosed(uint32_t connectionId, int status) override;
  void UTTerminated(uint32_t connectionId, bool server, int error) override;
  bool UTReconnect(uint32_t connectionId) override;
  void UTDisconnect(uint32_t connectionId) override;

  // USB::NuvoLinkTransport::Create, the makers of rows' transports by default.
  static const TransportFactory& DefaultTransportFactory();

  // The connection number of a cid: a canonical decimal text (no sign, no
  // leading zero) that fits 32 bits.
  static bool ParseConnectionNumber(const std::string& cid, uint32_t& number);
  // The key bytes of a "symmetric_key": the decoded bytes followed by zero
  // bytes up to the length of the text (both daemons derive it this way).
  static bool DecodeKey(const std::string& text, std::string& key);

  class Row;
  class Sink;

 private:
  using RowPtr = std::shared_ptr<Row>;

  RowPtr Find(const ConnectionId& cid);
  // The row a start names, with the start's phase and command recorded;
  // null with `error` (kTerminated, kNotRegistered) when there is none.
  RowPtr RowForStart(const ConnectionId& cid, const std::string& phase, const Json::Value& command, int& error);
  Delegate* GetDelegate() const { return delegate_.load(); }
  // The rows whose transports report an open reconnect window; of one peer
  // node when given.
  ConnectionIds CollectWaiting(const NodeId* node);
  void EnumerateDevicesLater();
  int64_t Now() const;

  const Options options_;
  std::atomic<bool> launched_{false};
  std::atomic<Delegate*> delegate_{nullptr};
  // What the transports call; it outlives a table whose rows did not end.
  std::shared_ptr<Sink> sink_;

  std::mutex mutex_;  // rows_
  std::condition_variable removed_;
  std::map<ConnectionId, RowPtr> rows_;
};

}  // namespace nexalis
