// The peer connector of a session: the tickets of the channels and device
// connections the master server announces, the links between daemons that
// carry them (direct TCP, relay, UDP hole with UDT, RDP channel) and the
// report of every finished or failed link to the session.
//
// This build keeps the tickets; it makes no links yet: every connect request
// is refused, so the master server hears that no path came up.
#pragma once

#include <array>
#include <cstdint>
#include <map>
#include <mutex>
#include <string>

#include <json/value.h>

#include "common/io/Transport.h"
#include "common/ssl/SSL.h"
#include "daemon/session/Session.h"

namespace nexalis {

class Session::DeviceConnector {
 public:
  // One IPv4 address, four bytes in network order.
  using IPv4 = std::array<uint8_t, 4>;

  // Listening port used when the user record stores none.
  static constexpr uint16_t kDefaultPort = 5000;

  class Delegate : public Session::Info {
   public:
    virtual void DeviceConnectorEstablishedChannel(const std::string& chid, const Json::Value& parameters,
                                                   IO::Transport::Ptr transport) = 0;
    virtual void DeviceConnectorEstablishedConnection(const std::string& cid, const Json::Value& parameters,
                                                      IO::Transport::Ptr transport) = 0;
    // error: -1 a step of the connector failed, 0 cancelled, else the
    // transport's code.
    virtual void DeviceConnectorFailedToEstablishChannel(const std::string& chid, const std::string& phase,
                                                         int error) = 0;
    virtual void DeviceConnectorFailedToEstablishConnection(const std::string& cid, const std::string& devid,
                                                            const std::string& phase, int error) = 0;
    virtual void DeviceConnectorBoundUDPEndpoint2(const std::string& id, const IPv4& address, uint16_t port,
                                                  bool isConnection) = 0;
    virtual void DeviceConnectorEstablishedChatChannel(const std::string& peerNodeId,
                                                       IO::Transport::Ptr transport) = 0;
    virtual void DeviceConnectorReconnectingOK(const std::string& cid, IO::Transport::Ptr transport,
                                               const std::string& symmetricKey) = 0;
    virtual RdpConnection DeviceConnectorWantsRdpConnection(const std::string& peerNodeId,
                                                            const std::string& rdpAddress) = 0;
  };

  DeviceConnector();
  ~DeviceConnector();
  DeviceConnector(const DeviceConnector&) = delete;
  DeviceConnector& operator=(const DeviceConnector&) = delete;

  // Binds the delegate and listens; port 0 means kDefaultPort. Writes back
  // the port opened, 0 when none. False when already launched or without a
  // delegate.
  bool Launch(Delegate* delegate, uint16_t& port);
  // Stops listening and forgets every ticket without notifications.
  void Terminate();
  // Context of the TLS peer links made from now on.
  bool SetSSLContext(SSL::Context context);

  bool RegisterConnection(const std::string& cid, const Json::Value& command);
  bool RegisterChannel(const std::string& chid, const Json::Value& command);
  bool ConnectWithTCP(const std::string& id, const Json::Value& addresses, const std::string& redirectorId);
  bool PrepareUDP2(const std::string& id, const IPv4& localAddress, bool isConnection);
  bool ConnectWithUDP(const std::string& id, const IPv4& address, uint16_t port);
  bool ConnectWithRDP(const std::string& chid, const std::string& rdpAddress, bool accept);
  bool UseChannel(const Json::Value& command);
  bool GetTicketPhase(const std::string& id, std::string& phase);
  // Drops the ticket and reports the failure with error 0; true when there
  // was one.
  bool Cancel(const std::string& id);
  void CancelAll();

 private:
  struct Ticket {
    bool isChannel = false;
    std::string id;
    std::string peerNodeId;
    std::string peerSerialText;
    int64_t peerSerial = 0;
    std::string phase;
    Json::Value parameters;
  };

  std::mutex mutex_;  // every member below
  bool launched_ = false;
  Delegate* delegate_ = nullptr;
  SSL::Context context_;
  std::map<std::string, Ticket> tickets_;
};

}  // namespace nexalis
