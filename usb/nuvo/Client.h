// nuvo::Client: the client translator. On the computer that uses a remote
// USB device it turns every transfer, cancel, port reset and endpoint reset
// of the virtual host controller (transfer messages, TransferMessage.h) into
// request packets whose data is a Windows URB in the 64-bit layout, sends
// them through its hub to the server translator of the sharing computer,
// matches each answer to its request by Irp number and hands a completion
// message back to the controller.
//
// Before any transfer it runs a short Plug-and-Play exchange with the server
// (START_DEVICE, QUERY_INTERFACE, IsDeviceHighSpeed) that yields the device's
// speed, from which the hub creates the virtual device. From the answers it
// relays it learns the device's configurations and pipe handles; it adjusts
// the descriptors of a SuperSpeed device for the high-speed virtual
// controller of the kernel-extension path; with "optimize-usb-traffic" 1 it
// completes bulk and interrupt OUT transfers at once and serves bulk and
// interrupt IN transfers from data the server pushes ahead.
//
// Threads: enqueue, enqueue_ioctl, dequeue and resetEndpoint run on the
// driver bridge's thread; everything else on the hub's work loop. One mutex
// guards the request tables, another the device state; neither is held
// while a response handler or a completion runs.
#pragma once

#include <array>
#include <atomic>
#include <cstddef>
#include <cstdint>
#include <ctime>
#include <deque>
#include <functional>
#include <map>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <unordered_map>
#include <unordered_set>
#include <vector>

#include "usb/nuvo/Crypt.h"
#include "usb/nuvo/Net.h"
#include "usb/nuvo/NetTranslator.h"
#include "usb/nuvo/StreamContext.h"
#include "usb/nuvo/TransferMessage.h"
#include "usb/nuvo/WUNP.h"

namespace nuvo {

constexpr const char* kOptimizeUsbTrafficSetting = "optimize-usb-traffic";

// The longest transfer a controller message may ask for.
constexpr uint32_t kMaxTransferLength = 2146483647;  // bytes (0x7FF0BDBF)
constexpr double kClientReadTimeout = 0.5;           // s
// An isochronous OUT transfer the server has not answered by then completes
// locally as a success.
constexpr double kIsochOutDeadline = 0.1;  // s

// The GUID of the USBDI bus interface the client asks for, in Windows byte
// order (Data1, Data2, Data3 little-endian, then Data4).
constexpr uint8_t kUsbdiInterfaceGuid[16] = {0x13, 0x6A, 0xA9, 0xB1, 0xE0, 0x3D, 0x74, 0x45,
                                             0x9B, 0x01, 0xC0, 0x8F, 0xEA, 0xB3, 0x18, 0xD6};
constexpr uint16_t kUsbdiInterfaceV1Bytes = 72;  // sizeof(USB_BUS_INTERFACE_USBDI_V1), 64-bit
// The InterfaceType and Interface values of QUERY_INTERFACE: any non-null
// value does; a constant keeps the client's addresses to itself.
constexpr uint64_t kQueryInterfaceToken = 1;

class Client : public NetTranslator {
 public:
  struct Options {
    // The "optimize-usb-traffic" value; empty reads the setting (once per process).
    std::optional<int> optimizeUsbTraffic;
    // Whether the virtual host controller is the user-space one of macOS 12
    // and later (descriptors are then never patched); empty asks the
    // operating system's version.
    std::optional<bool> userSpaceController;
    // Wall clock in seconds for isochronous OUT deadlines; empty: the system's.
    std::function<double()> clock;
  };

  // The configuration record of one configuration value.
  struct Configuration {
    uint64_t descriptorMarker = 0;  // 32 once the descriptor was recorded
    uint64_t handle = 0;            // from the server's select-configuration answer
    buffer descriptor;              // the whole configuration descriptor
    std::map<uint8_t, std::map<uint8_t, int>> interfaces;  // interface -> alternate setting -> pipes
  };

  // What the client learned of the device from the answers it relayed.
  struct DeviceState {
    uint8_t activeConfiguration = 0;
    uint8_t interfaceNumber = 0;
    uint8_t alternateSetting = 0;
    uint16_t vendorId = 0;
    uint16_t productId = 0;
    std::map<uint8_t, Configuration> configurations;
    uint64_t defaultPipe = 0;
    std::array<uint64_t, 16> inPipes{};
    std::array<uint64_t, 16> outPipes{};
    std::map<uint64_t, uint8_t> endpoints;  // pipe handle -> endpoint address
  };

  // `hub` owns the translator and outlives it.
  explicit Client(Net* hub, Options options = {});
  ~Client() override;
  Client(const Client&) = delete;
  Client& operator=(const Client&) = delete;

  // NetTranslator.
  Crypt createCrypt(const SpeedCallback& speed) override;
  int startup() override;
  void shutdown() override;
  void onDeviceDetached() override {}
  int enqueue(const buffer& message, const Completion& completion) override;
  int enqueue_ioctl(uintptr_t context, uint32_t deviceId, int function, buffer input, Completion completion) override;
  int dequeue(const buffer& message) override;
  int resetEndpoint(uint32_t pipe) override;
  double getReadTimeout() override { return kClientReadTimeout; }
  void onReadTimeout() override { sweepIsochOut(); }

  // The bundle's callbacks (hub's work loop).
  // `connected`: starts the device; the result of sending the first request.
  int connected();
  // `received`: an answer, or data the server pushed.
  void onWunpReceived(const WUNP_in::Ptr& packet);
  // `deviceNameReceived`: parses a device-name string; 0 also when it does not parse.
  int onDeviceNameReceived(const buffer& text);

  // State, for logs and tests.
  DeviceState deviceState() const;
  uint32_t hcdPatchMode() const { return hcdPatchMode_.load(); }
  size_t pendingCount() const;
  size_t urbCount() const;
  size_t ignoreCount() const;
  // The Irp the next request would get, without taking it.
  uint32_t peekNextIrp() const { return irpCounter_.load() + 1 == 0 ? 1 : irpCounter_.load() + 1; }
  // Tests: the Irp counter continues from `value`.
  void setIrpCounter(uint32_t value) { irpCounter_.store(value); }
  // "[C] actconfig #N, ifnum #N, altnum #N".
  std::string deviceStateLine() const;

 private:
  using Request = WUNP_out::Ptr;

  uint32_t nextIrp();
  int optimizeTraffic() const;
  bool userSpaceController() const;
  double now() const;
  // Serializes and sends; with `keep` the request waits in the tables for its answer.
  int sendWunp(const Request& request, bool keep);

  // The start exchange.
  int sendStartDevice();
  void onStartDevice(const Request& request, const WUNP_in::Ptr& answer);
  void sendQueryInterface();
  void onQueryInterface(const Request& request, const WUNP_in::Ptr& answer);
  void sendIsDeviceHighSpeed();
  void onIsDeviceHighSpeed(const Request& request, const WUNP_in::Ptr& answer);
  void reportSpeed(usb_device_speed speed);

  // Requests.
  bool checkMessage(const buffer& message) const;
  buffer buildControlUrb(const buffer& message);
  buffer buildSelectConfiguration(uint8_t configuration);
  buffer buildSelectInterface(uint8_t interfaceNumber, uint8_t alternate);
  uint64_t pipeHandle(uint32_t endpoint, bool in) const;

  // Auto-in: serves an IN transfer from pushed data or queues it on its stream.
  MacStreamContext::Outcome serveOrQueue(const std::shared_ptr<MacStreamContext>& stream, const buffer& message,
                                         const Completion& completion);
  void takePushedData(const WUNP_in::Ptr& packet);

  // Without auto-in: the bytes of a cancelled bulk or interrupt IN transfer
  // whose answer came after the cancel, kept by endpoint number for the
  // endpoint's next IN transfers. All under mutex_.
  bool inFlightLocked(uint32_t endpoint) const;
  void carryLocked(uint32_t endpoint, const uint8_t* bytes, size_t n);
  // The head chunk's bytes, at most `length`; empty when none are kept.
  buffer takeCarriedLocked(uint32_t endpoint, uint32_t length);
  // An answer to an IN transfer of an endpoint with kept bytes: its own
  // bytes go behind them, and it carries the head of the kept ones instead.
  void serveCarriedLocked(uint32_t endpoint, uint32_t transferLength, const WUNP_in::Ptr& answer);
  void keepCancelledAnswerLocked(uint32_t endpoint, const WUNP_in::Ptr& answer);

  // Answers.
  void onServerResponse(const Request& request, const WUNP_in::Ptr& answer);
  void onSelectConfiguration(const WUNP_in::Ptr& answer, const UrbView& urb);
  void onSelectInterface(const WUNP_in::Ptr& answer, const UrbView& urb);
  void recordDescriptors(const Request& request, const WUNP_in::Ptr& answer, const UrbView& urb);
  void patchDeviceDescriptor(uint8_t* descriptor, size_t size);
  void setPipeHandleLocked(uint8_t endpointAddress, uint64_t handle, uint32_t pipeType);
  void clearPipeHandlesLocked();
  buffer makeIsochCompletion(const Request& request, const UrbView& urb, bool in, int status);
  void sweepIsochOut();
  void commitIsochOut(const Request& request);

  Net* const hub_;
  const Options options_;
  std::time_t startTime_ = 0;
  std::atomic<uint32_t> lastStartFrame_{0};
  std::atomic<uint32_t> frameDelta_{0};
  SpeedCallback speedCallback_;
  std::atomic<uint32_t> irpCounter_{0};
  std::atomic<uint32_t> hcdPatchMode_{0};

  mutable std::mutex stateMutex_;
  DeviceState state_;

  mutable std::mutex mutex_;  // the three tables
  std::unordered_map<uint64_t, uint32_t> urbTable_;  // URB context -> Irp
  std::map<uint32_t, Request> pending_;              // Irp -> request
  std::unordered_set<uint32_t> ignore_;              // Irps whose answers are dropped
  std::unordered_map<uint32_t, uint32_t> cancelledIn_;  // Irp -> endpoint number of a cancelled bulk/interrupt IN
  std::array<std::deque<buffer>, 16> carried_;           // kept bytes by endpoint number, oldest first
};

// The macOS form: the client translator the hub creates.
class MacClient : public Client {
 public:
  using Client::Client;
  ~MacClient() override;

  static std::shared_ptr<NetTranslator> make(Net* hub);
  static std::shared_ptr<NetTranslator> make(Net* hub, Options options);
};

// The "optimize-usb-traffic" setting as the client reads it: once per
// process. Tests make the next read go to the setting again.
int optimizeUsbTrafficSetting();
void forgetOptimizeUsbTrafficSetting();

}  // namespace nuvo
