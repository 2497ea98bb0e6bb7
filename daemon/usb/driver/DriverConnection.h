// nexalis::USB::Driver::Connection: the driver bridge's connection to the
// host side, and the delegate of the user-space host controller.
//
// IOUSBHost mode: it owns the controller (15 ports on each of its two
// interfaces), attaches and detaches virtual devices on it, and turns every
// transfer the controller hands over into a transfer message
// (usb/nuvo/TransferMessage.h) for the hub registered under the device id
// (usb/nuvo/HubRegistry.h); the hub's completion message becomes the
// controller's CompleteTransfer.
//
// Kernel-extension mode: the connection to the proxy service's controller
// client (the kernel extensions' user client, type 1), its request and
// response queues and the dispatch source on the requests queue's port. The
// kernel's submits become transfer messages for the hubs as above, and
// their completions responses to the kernel; the device operations are the
// client's external methods.
//
// Threads: delegate operations run on the controller queue; kernel requests
// on the connection's dispatch queue "us.velmaric.nexalis.iokit";
// completions arrive on the hubs' threads and their responses to the
// kernel are serialised by the response lock; the device operations run on
// the calling hub's thread.
#pragma once

#include <atomic>
#include <cstdint>
#include <map>
#include <memory>
#include <mutex>
#include <span>
#include <vector>

#include "daemon/usb/driver/Driver.h"
#include "daemon/usb/driver/IOUSBHostController.h"
#include "kext/nuproxy/NuvolinkProtocol.h"
#include "usb/nuvo/buffer.h"

class Net;

namespace nxplatform::iokit {
class Connection;
}
namespace nxkernel {
class IORegistryEntry;
template <class T>
class OSPtr;
}  // namespace nxkernel

namespace nexalis::USB {

class Driver::Connection final : public IOUSBHostController::Delegate,
                                 public std::enable_shared_from_this<Driver::Connection> {
 public:
  using Ptr = std::shared_ptr<Connection>;

  // Packets of the isochronous form a controller transfer travels in: one
  // frame is one packet on a low- or full-speed device, eight micro-frames
  // on a faster one.
  static constexpr uint32_t kIsochPacketsFullSpeed = 1;
  static constexpr uint32_t kIsochPacketsHighSpeed = 8;

  // The wait between two looks for a request's payload entry, which the
  // kernel writes after its header.
  static constexpr int kPayloadPollMs = 10;  // ms

  static Ptr Create();
  ~Connection();
  Connection(const Connection&) = delete;
  Connection& operator=(const Connection&) = delete;

  bool Startup();
  void Shutdown();

  // Device operations.
  bool AttachDevice(uint32_t deviceId, const int speed);
  bool DetachDevice(uint32_t deviceId);
  bool ClaimDevice(uint32_t location);
  bool ReleaseDevice(uint32_t location);
  uint32_t GetLocationIDByDevID(uint32_t deviceId);

  // IOUSBHostController::Delegate.
  bool EnqueueTransfer(uint64_t transferKey, uint64_t deviceId, uint8_t endpointNumber, uint8_t type,
                       uint8_t direction, IOUSBDeviceRequest* setup, void* buffer, uint32_t length) override;
  bool DequeueTransfer(uint64_t transferKey, uint64_t deviceId, uint8_t endpointNumber, uint8_t type,
                       uint8_t direction) override;
  void ResetPort(uint64_t portNumber, uint64_t deviceId) override;
  void ResetEndpoint(uint64_t deviceId, uint8_t endpointAddress, uint8_t type, uint8_t direction,
                     bool flag) override;
  void DeviceRemoved(uint64_t deviceId) override;

  // Kernel-extension mode: the response to a kernel request (with its
  // payload), and the dispatch source's handlers.
  bool SendNUVHCIResponse(const void* response, const void* payload);
  static void OnNUVHCIEventEntry(void* context);
  static void OnNUVHCICancelEntry(void* context);

  // Tests: the payload poll's wait (default kPayloadPollMs); returns the
  // value it replaces.
  static int SetPayloadPollMs(int ms);

  bool IsUserSpaceController() const { return userSpace_; }
  bool NoWait() const { return noWait_; }
  // False from the start of a shutdown on: the requests queue is read no more.
  bool IsActive() const { return active_; }
  IOUSBHostController& Controller() { return controller_; }

  // Builds the transfer message of a controller transfer: 48-byte header,
  // then the setup packet when given, then the out data; an isochronous
  // transfer (type 0) in the packet form with `packets` packets.
  static nuvo::buffer MakeTransferMessage(uint64_t transferKey, uint32_t deviceId, uint8_t endpointNumber, uint8_t type,
                                          uint8_t direction, const IOUSBDeviceRequest* setup, const void* buffer,
                                          uint32_t length, uint32_t packets);

  // Kernel-extension mode, the records of the kernel's queues:
  // The bytes a request header of its type must have: 32, 40 for control,
  // 44 + 12 per frame for isochronous.
  static size_t RequestHeaderBytes(const nuvolink::nuvhci_request& request);
  // The transfer message of a kernel submit (request types 0-3) with its
  // payload entry: the 48-byte header (64 + 16 per frame for isochronous),
  // the setup packet of a control transfer, then for OUT the data the
  // payload carries. Empty, with the reason in *error, for a request that
  // is no transfer, has more than 8 frames or announces more OUT data than
  // its payload holds.
  static nuvo::buffer MakeKernelTransferMessage(const nuvolink::nuvhci_request& request,
                                                std::span<const uint8_t> payload, const char** error);
  // The kernel's response to a completion of a submit of request type
  // `type` that asked for `requested` bytes: 24 bytes, or 104 with the
  // packet records for isochronous. The actual length counts at most the
  // bytes requested. IN: the payload is the data the message holds after
  // its header (and packet records), at most the actual length, and the
  // payload length says how much. OUT: the payload length is the actual
  // length written and *payload is empty: an OUT completion holds no data,
  // and its payload entry (whose size tells the kernel the amount) is zeros.
  // *payload stays inside the message.
  static nuvolink::nuvhci_response MakeNUVHCIResponse(const nuvo::buffer& message, uint16_t type, bool in,
                                                      uint32_t requested, std::span<const uint8_t>* payload);

 private:
  Connection();
  // The hub of the device id when it is there and has its connection, held
  // for the caller: a connection that ends meanwhile unregisters the hub and
  // lets it go, and the call still runs on a live hub (which refuses it).
  static std::shared_ptr<Net> ConnectedHub(uint64_t deviceId);
  // The device's generation: each attach makes a new one and removal ends
  // it, so a completion of a device that went never reaches its successor.
  uint64_t Generation(uint32_t deviceId);
  bool Current(uint32_t deviceId, uint64_t generation);
  uint32_t IsochPackets(uint32_t deviceId);
  void OnCompletion(uint64_t transferKey, uint32_t deviceId, uint64_t generation, bool in, bool isoch,
                    const nuvo::buffer& message);

  // Kernel requests, on the connection's queue: submits (types 0-3),
  // cancels (4) and port resets (5).
  void OnKernelSubmit(const nuvolink::nuvhci_request& request, std::span<const uint8_t> payload);
  void OnKernelCancel(const nuvolink::nuvhci_request& request);
  void OnKernelResetPort(const nuvolink::nuvhci_request& request);
  // A hub's completion of a kernel submit or port reset, answered to the kernel.
  void OnNUVHCIResponse(const nuvo::buffer& message, uint16_t type, bool in, uint32_t requested);
  // Answers a kernel request at once with a 24-byte response without payload.
  void AnswerKernel(uint64_t context, int status);

  // Kernel-extension mode of the life cycle and the device operations
  // (DriverKernelConnection.cpp).
  struct KernelLink;
  bool StartupKernel();
  void ShutdownKernel();
  void LaunchVHC();
  void OnNUVHCIEvent();
  bool AttachDeviceKernel(uint32_t deviceId, const int speed);
  bool DetachDeviceKernel(uint32_t deviceId);
  int32_t CallLocationMethod(uint32_t selector, uint32_t location);
  std::shared_ptr<nxplatform::iokit::Connection> KernelConnect();
  nxkernel::OSPtr<nxkernel::IORegistryEntry> KernelProxy();

  const bool userSpace_;
  const bool noWait_;
  std::atomic<bool> active_{false};
  bool controllerStarted_ = false;
  // Serialises the responses: each payload entry is followed by its own
  // method call before the next is enqueued. Held across that call, which
  // the kernel may keep until the client's close.
  std::mutex responseLock_;
  // Guards the kernel link's handle, proxy and responses mapping, and a
  // payload's write into that mapping; never held across a kernel call, so
  // a shutdown reaches the close while a response waits in the kernel.
  std::mutex linkLock_;
  // On the connection's queue: a request header whose payload entry is
  // still to come.
  bool pendingHeader_ = false;
  nuvolink::nuvhci_request savedHeader_{};
  const std::unique_ptr<KernelLink> kernel_;

  std::mutex devicesLock_;
  struct DeviceRecord {
    int speed = 0;
    uint64_t generation = 0;
    // Made by an attach that has not reached the controller yet: a removal
    // reported meanwhile is of an earlier attachment of the id.
    bool attaching = false;
  };
  std::map<uint32_t, DeviceRecord> devices_;
  uint64_t nextGeneration_ = 0;

  // Last member: destroyed first, so no controller call reaches a
  // half-destroyed connection.
  IOUSBHostController controller_;
};

}  // namespace nexalis::USB
