// nexalis::USB::NuvoLinkHub: binds one redirected device to the rest of the
// system. On the sharing side it owns the server translator (nuvo::MacServer)
// that executes requests on the local physical device and serves every
// connection to that device (one at a time in shared mode); on the using
// side it owns the client translator (nuvo::MacClient) of one connection,
// whose device the driver bridge presents as a virtual device. It is the
// translator's Net (sending request packets, PnP data, claiming the device)
// and the local device's Owner (told when the physical device goes away or
// comes back), and it routes request packets between the translator and the
// USB transports of its connections.
//
// Hubs live in one process-wide registry keyed by their id text (the device
// id text on the sharing side, the decimal connection id on the using side)
// from Acquire until the Shutdown of their last connection.
#pragma once

#include <chrono>
#include <cstdint>
#include <deque>
#include <map>
#include <memory>
#include <mutex>
#include <string>
#include <utility>

#include "common/core/Semaphore.h"
#include "common/core/WorkLoop.h"
#include "common/devid/BaseDevice.h"
#include "daemon/usb/driver/DriverDevices.h"
#include "usb/nuvo/Crypt.h"
#include "usb/nuvo/Net.h"
#include "usb/nuvo/buffer.h"

namespace nuvo {
class WUNP_in;
}

namespace nexalis::USB {

class Device;
class NuvoLinkTransport;

class NuvoLinkHub : public ::Net, public BaseDevice::Owner, public std::enable_shared_from_this<NuvoLinkHub> {
 public:
  using Ptr = std::shared_ptr<NuvoLinkHub>;
  using Completion = DriverDevices::Completion;
  using TransportPtr = std::shared_ptr<NuvoLinkTransport>;

  // Long intervals, shortened by tests (process-wide, see SetTiming).
  struct Timing {
    int64_t claimWaitMs = 10000;      // a claim waits this long for the device to appear
    int64_t removeWaitMs = 10000;     // a using-side start-up waits this long for an old virtual device to go
    int64_t adapterIdleMs = 1500;     // shared mode: a connection keeps the device this long after its last request
    int64_t attachTimeoutMs = -1;     // a detached device is awaited this long; < 0: "wait_device_timeout" seconds
  };
  static constexpr int kDefaultWaitDeviceTimeout = 10;  // seconds, "wait_device_timeout"

  // Replaces the intervals of hubs made from now on; returns the old ones.
  static Timing SetTiming(const Timing& timing);
  static Timing GetTiming();

  // The registered hub of that id text, or a new one registered under it.
  static Ptr Acquire(const std::string& idText);
  // Acquire with the device's id text; a hub without a device yet takes the
  // device, its id text and the shared flag.
  static Ptr AcquireForDevice(const std::shared_ptr<Device>& device, bool shared);
  // The registered hub of that id text, or null (nothing is made).
  static Ptr Find(const std::string& idText);

  ~NuvoLinkHub() override;

  // A connection starts using the hub (on the transport's loop at launch, on
  // its reader thread after a RESET). The first one makes the work loop and
  // starts the translator. 0, or the translator's start-up error.
  int Startup(const TransportPtr& transport, Completion completion);
  // A connection ends; the last one stops the translator, releases the
  // device and unregisters the hub.
  void Shutdown(const TransportPtr& transport, Completion completion);
  // Using side: the driver presents the device with the speed the peer
  // reported; the completion gets the driver's status, or 2 or 22.
  bool CreateVirtualDevice(int speed, Completion completion);
  bool RemoveVirtualDevice(Completion completion);
  // Sharing side: releases the physical device; using side: removes the
  // virtual device.
  void ReleaseDriverDevice(const TransportPtr& transport, Completion completion);
  // A request packet received on a connection, for the translator.
  void SendDataToDriver(const TransportPtr& transport, const std::shared_ptr<nuvo::WUNP_in>& packet);

  const std::string& GetIdText() const { return id_text_; }
  bool IsServer() const;
  bool IsShared() const;
  // The virtual device: -1 never created, 1 created, 0 removed.
  int GetVirtualDeviceState();
  size_t GetTransportCount();

  // Net.
  const std::shared_ptr<velmaric::Device>& getName() override;
  uint32_t getDeviceId() override;
  std::string getPeerName() override;
  int getWunpCompression() override;
  void onDeviceName(const velmaric::Device& device) override;
  void onPeerName(const std::string& name) override;
  int send(const nuvo::buffer& parcel, size_t* outLength) override;
  int sendGather(const nuvo::buffer& head, const nuvo::buffer& data, size_t* outLength) override;
  int sendReset() override;
  std::shared_ptr<nuvo::PnPInfo> createPnPInfo() override;
  std::shared_ptr<Device> getDevice() override;
  int claimUSBDevice() override;
  int releaseUSBDevice() override;
  bool isConnected() override;
  int enqueue(const nuvo::buffer& message, const NetTranslator::Completion& completion) override;
  int enqueue_ioctl(uintptr_t context, uint32_t deviceId, int function, nuvo::buffer input,
                    NetTranslator::Completion completion) override;
  int dequeue(const nuvo::buffer& message) override;
  int resetEndpoint(uint32_t pipe) override;

  // BaseDevice::Owner.
  int DeviceWasAttached(bool& handled) override;
  void DeviceWasDetached(BaseDevice::Owner::Completion completion) override;

 private:
  struct Pending {
    TransportPtr transport;
    std::shared_ptr<nuvo::WUNP_in> packet;
  };

  explicit NuvoLinkHub(std::string idText);

  std::shared_ptr<NetTranslator> Translator();
  Core::WorkLoop::Ptr Loop();
  bool IsRegistered(const TransportPtr& transport);
  // Hands a packet to the translator's receive callback.
  void Deliver(const std::shared_ptr<nuvo::WUNP_in>& packet);
  // Routes a received packet (straight to the translator, or through the
  // hub's loop in shared mode).
  void Route(const TransportPtr& transport, const std::shared_ptr<nuvo::WUNP_in>& packet);
  // Routes the packets that came before the translator had started, in order.
  void FlushEarlyPackets();
  void SendDataToDriverOnLoop(const TransportPtr& transport, const std::shared_ptr<nuvo::WUNP_in>& packet);
  // Notes a request of the current adapter; the one armed timer looks at
  // the time of the last when it fires (no timer work per request).
  void ArmAdapterTimer();
  void ScheduleAdapterTimer(int64_t delayMs);
  void OnAdapterTimer();
  void OnAdapterTimeout();
  void Unregister();

  const std::string id_text_;
  const std::string name_;  // "hub_id:<id text>", the logger's name
  const uint32_t device_id_;
  const Timing timing_;

  Core::WorkLoop::Ptr loop_;  // made by the first Startup; under lock_
  std::mutex translator_lock_;  // translator, crypt, early packets
  std::shared_ptr<NetTranslator> translator_;
  nuvo::Crypt crypt_;
  bool delivering_ = false;  // the translator has started: packets go straight to it
  std::deque<Pending> early_;  // received before the translator started
  std::shared_ptr<velmaric::Device> name_record_;

  std::mutex device_lock_;  // device, its id text and the shared flag (set once)
  std::shared_ptr<Device> device_;
  std::string device_id_text_;
  bool shared_ = false;
  bool server_ = false;

  std::mutex lock_;  // the hub mutex: the transports map
  std::map<uint32_t, TransportPtr> transports_;

  // Shared mode routing; the hub's loop only (and the last Shutdown, once
  // the loop has ended).
  uint32_t current_adapter_ = 0;
  uint64_t adapter_timer_ = 0;
  std::chrono::steady_clock::time_point adapter_last_request_;
  std::deque<Pending> pending_;
  std::mutex configuration_lock_;
  nuvo::buffer remembered_configuration_;

  std::mutex state_lock_;  // virtual device state and the device wait flags
  int virtual_device_state_ = -1;
  uint32_t virtual_device_id_ = 0;  // the connection id it was created under
  bool waiting_device_ = false;
  bool send_reset_on_appear_ = false;
  uint64_t attach_timer_ = 0;
  Core::Semaphore device_semaphore_;
};

}  // namespace nexalis::USB
