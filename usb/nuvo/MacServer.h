// nuvo::MacServer: the platform half of the server translator. nuvo::Server
// answers a peer's request packets as the Windows USB stack would and hands
// every request that needs the physical device to one of its platform
// operations; MacServer runs them on the shared device through the USB
// device layer's proxies (nexalis::USB::DeviceProxy, HubProxy,
// InterfaceProxy): it claims and opens the device, selects configurations
// and alternate settings, runs control, bulk, interrupt and isochronous
// transfers, reads IN endpoints ahead into streams, resets ports and pipes
// and cancels requests. Each completion becomes the request's answer: at
// once (the operation returns the packet) or later, from the proxy's
// completion thread (sent with Server::sendWunp).
//
// Made by the hub through make(), which holds it by shared pointer; the
// proxies' completions hold it weakly, so a completion that runs after the
// server is gone only logs. After shutdown nothing more is sent.
//
// Threads: the platform operations run on the hub's work loop; completions
// on the device layer's completion threads. The pending table has its own
// mutex; the proxies are swapped under another, held only to copy them.
#pragma once

#include <atomic>
#include <cstddef>
#include <cstdint>
#include <map>
#include <memory>
#include <mutex>
#include <optional>
#include <unordered_map>

#include "usb/nuvo/Server.h"
#include "usb/nuvo/StreamContext.h"
#include "usb/nuvo/proxy/Device.h"
#include "usb/nuvo/proxy/DeviceProxy.h"
#include "usb/nuvo/proxy/HubProxy.h"
#include "usb/nuvo/proxy/InterfaceProxy.h"

namespace nuvo {

constexpr const char* kFixUsb30Setting = "fix_usb30";
constexpr double kServerReadTimeout = 100;  // s, what getReadTimeout reports

// The Microsoft OS string descriptor the server reads for the vendor code of
// GET_MS_FEATURE_DESCRIPTOR: string 0xEE, US English, up to 1024 bytes;
// "MSFT" in UTF-16 from byte 2, the vendor code at byte 16.
constexpr uint16_t kMsOsStringValue = 0x03EE;
constexpr uint16_t kMsOsStringLanguage = 0x0409;
constexpr uint16_t kMsOsStringBytes = 1024;
constexpr size_t kMsOsStringMinBytes = 17;
constexpr size_t kMsOsVendorCodeOffset = 16;

class MacServer : public Server, public std::enable_shared_from_this<MacServer> {
 public:
  struct Options {
    // The "fix_usb30" value; empty reads the setting (once per process).
    std::optional<int> fixUsb30;
  };

  static std::shared_ptr<NetTranslator> make(Net* hub);
  static std::shared_ptr<MacServer> make(Net* hub, Options options);
  ~MacServer() override;
  MacServer(const MacServer&) = delete;
  MacServer& operator=(const MacServer&) = delete;

  // NetTranslator.
  int startup() override;
  void shutdown() override;
  void onDeviceDetached() override;
  int enqueue(const buffer& message, const Completion& completion) override;
  int enqueue_ioctl(uintptr_t context, uint32_t deviceId, int function, buffer input, Completion completion) override;
  int dequeue(const buffer& message) override;
  int resetEndpoint(uint32_t pipe) override;
  double getReadTimeout() override;
  void onReadTimeout() override;

  // The platform operations, in slot order.
  Packet pnp_mn_query_pnp_device_state(const Packet& packet) override;
  Packet ioctl_usb_reset_port(const Packet& packet) override;
  Packet ioctl_usb_get_port_status(const Packet& packet) override;
  Packet fi_query_bus_time(const Packet& packet) override;
  Packet fi_query_bus_time_ex(const Packet& packet) override;
  Packet pnp_mn_start_device(const Packet& packet) override;
  Packet pnp_mn_remove_device(const Packet& packet) override;
  Packet pnp_mn_cancel_remove_device(const Packet& packet) override;
  Packet urb_get_current_frame_number(const Packet& packet) override;
  void do_cancel_irp(uint32_t irp) override;
  uint32_t do_unconfigure_device(const Packet& packet) override;
  uint32_t do_urb_select_configuration(const Packet& packet, const ConfigurationDescr::Ptr& configuration) override;
  uint32_t do_urb_select_interface(const Packet& packet, const InterfaceDescr::Ptr& iface) override;
  Packet do_urb_get_configuration(const Packet& packet, UrbView urb, uint32_t transferBufferLength) override;
  Packet do_urb_get_interface(const Packet& packet, UrbView urb, uint32_t transferBufferLength,
                              uint16_t interface) override;
  Packet do_urb_get_ms_feature_descriptor(const Packet& packet, UrbView urb, int reserved) override;
  Packet do_urb_control_transfer_ex(const Packet& packet, UrbView urb, bool noInData, uint32_t timeout) override;
  Packet do_urb_bulk_or_interrupt_transfer(const Packet& packet, UrbView urb, const EndpointDescr::Ptr& endpoint,
                                           uint32_t transferBufferLength, bool out) override;
  Packet do_urb_isoc_transfer(const Packet& packet, UrbView urb, const EndpointDescr::Ptr& endpoint,
                              bool out) override;
  Packet do_urb_control_feature_request(const Packet& packet, UrbView urb, uint8_t bmRequestType,
                                        uint8_t bRequest) override;
  Packet do_urb_control_vendor_or_class_request(const Packet& packet, UrbView urb, uint8_t bmRequestType,
                                                bool out) override;
  Packet do_urb_control_descriptor_request(const Packet& packet, UrbView urb, uint8_t bmRequestType, uint8_t bRequest,
                                           uint16_t wValue, bool get) override;
  Packet do_urb_control_get_status_request(const Packet& packet, UrbView urb, uint8_t bmRequestType,
                                           uint8_t bRequest) override;
  Packet do_urb_pipe_request(const Packet& packet, const EndpointDescr::Ptr& endpoint, int kind) override;
  int do_get_descriptor_from_node_connection(const uint8_t setup[8], buffer& data) override;
  Packet do_get_hub_descriptor(const Packet& packet) override;

  // State, for tests.
  nexalis::USB::DeviceProxy::Ptr deviceProxy() const;
  nexalis::USB::HubProxy::Ptr hubProxy() const;
  size_t pendingCount() const;
  bool isPending(uint32_t irp) const;

 protected:
  MacServer(Net* hub, Options options);

 private:
  using DeviceProxy = nexalis::USB::DeviceProxy;
  using InterfaceProxy = nexalis::USB::InterfaceProxy;
  using IOReturn = nexalis::USB::IOReturn;

  int fixUsb30() const;
  void setDeviceProxy(DeviceProxy::Ptr proxy);
  // Claims the device through the hub and opens it; the proxy, or empty.
  // `result` receives the claim's result.
  DeviceProxy::Ptr claimAndOpen(int& claimResult);
  // The interface proxy of the endpoint's interface; `bad` is set when the
  // endpoint's interface no longer exists.
  InterfaceProxy::Ptr interfaceOf(const EndpointDescr::Ptr& endpoint, bool* gone = nullptr) const;
  // The interface proxy of an interface number. The IOUSBHost family keys
  // its interface proxies by number, the IOKit family by their place in the
  // platform's list; the places of the numbers are learnt from the proxies
  // (which know their numbers) once a configuration is selected.
  InterfaceProxy::Ptr interfaceProxy(const DeviceProxy::Ptr& proxy, uint8_t number) const;
  void learnInterfacePlaces(const DeviceProxy::Ptr& proxy, size_t interfaces);

  // A request submitted to the device, with what a cancel needs of its URB
  // (read once, before the device layer may touch the packet).
  struct Pending {
    Packet packet;
    bool hasUrb = false;
    uint16_t function = 0;
    uint64_t pipeHandle = 0;
  };

  void addPending(const Packet& packet);
  // False (logged "[S] Pending WUNP not found") when it was not there.
  bool removePending(const Packet& packet);
  // Takes the packet out without a line (an answer that goes out at once).
  void dropPending(const Packet& packet);
  // Sends an answer that completes later: through the packet's stored
  // callback when it has one; nothing once the server has shut down.
  void sendLater(const Packet& packet);

  // Control transfers.
  Packet executeControl(const Packet& packet, const char* name, const uint8_t setup[8], uint8_t* data,
                        size_t dataBytes);
  void completeControl(const Packet& packet, uint32_t bytes, IOReturn status, bool in);
  // Clears an endpoint's halt on both ends through its pipe, for the
  // CLEAR_FEATURE(ENDPOINT_HALT) the platform refuses as a control request.
  IOReturn clearEndpointHalt(uint16_t endpointAddress);

  // Bulk and interrupt transfers, streams.
  void completeReadWrite(const Packet& packet, uint32_t bytes, IOReturn status, bool out);
  Packet makeStream(const Packet& packet, const EndpointDescr::Ptr& endpoint, uint32_t length);
  void submitStreamRead(const StreamContext::Ptr& stream);
  void completeStream(const StreamContext::Ptr& stream, uint32_t bytes, IOReturn status);
  // Commits a read of `bytes` and answers the waiting packets from the stream.
  void answerFromStream(const StreamContext::Ptr& stream, uint32_t bytes);
  // A stream that reads no more answers its waiting packets with `status`.
  void endStream(const StreamContext::Ptr& stream, IOReturn status);
  // Answers a packet from the stream's bytes; null when it cannot.
  Packet completeFromStream(StreamContext& stream, const Packet& packet);

  // Isochronous transfers.
  void completeIsoch(const Packet& packet, const void* frames, uint32_t count, IOReturn status, bool hostForm);
  void sendIsochResponse(const Packet& packet, uint32_t usbdStatus, size_t bytes);

  const Options options_;
  std::atomic<bool> stopped_{false};

  mutable std::mutex proxyMutex_;
  DeviceProxy::Ptr deviceProxy_;
  nexalis::USB::HubProxy::Ptr hubProxy_;
  std::map<uint8_t, uint32_t> interfacePlaces_;  // interface number -> the proxy's index

  mutable std::mutex pendingMutex_;
  std::unordered_map<uint32_t, Pending> pending_;
};

// The "fix_usb30" setting as the server reads it: once per process. Tests
// make the next read go to the setting again.
int fixUsb30Setting();
void forgetFixUsb30Setting();
// IOReturn of a frame record to the USBD status of its isochronous packet.
uint32_t isochFrameStatus(int ioReturn);

}  // namespace nuvo
