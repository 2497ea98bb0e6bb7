// nuvo::Server: the server translator. On the computer that shares a USB
// device it answers the request packets of the peer's client translator as
// the Windows USB stack would: Plug-and-Play requests, the internal USB
// IOCTLs, the hub IOCTLs a device's parent would answer, every URB function
// and the calls of the USBDI and USB camera function interfaces, in the
// 32-bit and the 64-bit Windows layouts. Each answer is the request packet
// itself with its Status, Information, data and URB rewritten.
//
// Whatever touches the physical device is a pure platform operation that a
// subclass implements (nuvo::MacServer). An operation returns the packet to
// send now, or nothing when it keeps the packet and sends the answer later
// with sendWunp (or when no answer is due). URB operations get the URB view
// of the packet's data (Urb.h), whose fields the server has checked against
// the URB's layout before the call.
//
// Every peer value is checked before use: a URB field is read only after the
// URB's Length has been checked against the structure that holds it and the
// data against the Length, size arithmetic on peer values is 64-bit, and a
// malformed request is answered with the protocol's error status for its
// kind (or, where the protocol sends no answer, logged and dropped).
//
// Threads: the hub calls everything on its work loop, one packet at a time;
// the server takes no lock. sendWunp and prepareTransferBuffer may be called
// by the platform from its completion threads.
#pragma once

#include <atomic>
#include <cstddef>
#include <cstdint>
#include <ctime>
#include <functional>
#include <memory>
#include <string>
#include <vector>

#include "usb/nuvo/ConfigurationDescr.h"
#include "usb/nuvo/Crypt.h"
#include "usb/nuvo/Net.h"
#include "usb/nuvo/NetTranslator.h"
#include "usb/nuvo/PnPInfo.h"
#include "usb/nuvo/Urb.h"
#include "usb/nuvo/WUNP.h"

namespace nuvo {

// Function-interface call record (MajorFunction 0xFF): 48 bytes; u32 0 is the
// function index, the other fields depend on the function; any output area
// follows the record.
constexpr size_t kFuncInterfaceBytes = 48;  // sizeof(FUNC_INTERFACE)
enum FuncInterfaceIndex : uint32_t {
  kFiNull = 0,
  kFiInterfaceReference = 1,
  kFiInterfaceDereference = 2,
  kFiGetUSBDIVersion = 3,
  kFiQueryBusTime = 4,
  kFiSubmitIsoOutUrb = 5,
  kFiQueryBusInformation = 6,
  kFiIsDeviceHighSpeed = 7,
  kFiEnumLogEntry = 8,
  kFiQueryBusTimeEx = 9,
  kFiQueryControllerType = 10,
  kFiUsbcamdInterfaceReference = 11,
  kFiUsbcamdInterfaceDereference = 12,
  kFiUsbcamdWaitOnDeviceEvent = 13,
  kFiUsbcamdBulkReadWrite = 14,
  kFiUsbcamdSetIsoPipeState = 15,
  kFiUsbcamdCancelBulkReadWrite = 16,
  kFiUsbcamdSetVideoFormat = 17,
  kFiIsochOutTimer = 18,
  kFiLast = kFiIsochOutTimer,
};

// The Context of the interface a QUERY_INTERFACE answer hands out: the peer
// never calls through it, and a constant keeps the server's addresses to itself.
constexpr uint64_t kQueryInterfaceContext = 1;

// Isochronous rate feedback: when the platform leaves this many isochronous
// OUT transfers pending (counted over the server's life), the client is told
// a new period for its local completion timer (ms).
constexpr int64_t kIsochFirstFeedbackPending = 10;
constexpr uint64_t kIsochFirstFeedbackPeriod = 10;  // ms
constexpr int64_t kIsochSecondFeedbackPending = 20;
constexpr uint64_t kIsochSecondFeedbackPeriod = 15;  // ms

// Answers with at least this much data go out gathered (Net::sendGather)
// when uncompressed; smaller ones are copied into one parcel, which costs
// less than a second piece.
constexpr size_t kGatherMinDataBytes = 2048;  // bytes

// The trim limit of the buffer cache at shutdown.
constexpr int64_t kServerShutdownCacheLimit = 8;

// What the USBDI GetUSBDIVersion call reports.
constexpr uint32_t kUsbdiVersion = 0x600;
constexpr uint32_t kDefaultSupportedUsbVersion = 0x200;  // without PnP information

class Server : public NetTranslator {
 public:
  using Packet = std::shared_ptr<WUNP_in>;

  // Pipe request kinds of do_urb_pipe_request.
  enum PipeRequest : int { kAbortPipe = 0, kResetPipe = 1, kClearStall = 2, kResetPipeAndClearStall = 3 };

  // `hub` owns the translator and outlives it.
  explicit Server(Net* hub);
  ~Server() override;

  // NetTranslator.
  Crypt createCrypt(const SpeedCallback& speed) override;
  int startup() override;
  void shutdown() override;
  void onDeviceDetached() override {}

  // ---- The platform. Operations 6-11 are NetTranslator's (client-side and
  // read-timeout operations); these follow them in slot order.
  virtual Packet pnp_mn_query_pnp_device_state(const Packet& packet) = 0;
  virtual Packet ioctl_usb_reset_port(const Packet& packet) = 0;
  virtual Packet ioctl_usb_get_port_status(const Packet& packet) = 0;
  virtual Packet fi_query_bus_time(const Packet& packet) = 0;
  virtual Packet fi_query_bus_time_ex(const Packet& packet) = 0;
  virtual Packet pnp_mn_start_device(const Packet& packet) = 0;
  virtual Packet pnp_mn_remove_device(const Packet& packet) = 0;
  virtual Packet pnp_mn_cancel_remove_device(const Packet& packet) = 0;
  virtual Packet urb_get_current_frame_number(const Packet& packet) = 0;
  // A packet whose Cancel word is set: cancel request `irp`. Nothing is sent
  // for the cancel packet itself.
  virtual void do_cancel_irp(uint32_t irp) = 0;
  // The next three return a USBD status that the server writes into the URB.
  virtual uint32_t do_unconfigure_device(const Packet& packet) = 0;
  // `configuration` is already the current configuration, checked and filled.
  virtual uint32_t do_urb_select_configuration(const Packet& packet, const ConfigurationDescr::Ptr& configuration) = 0;
  // `iface` is the new alternate setting, checked and filled; it replaces the
  // interface of its number when the result is 0.
  virtual uint32_t do_urb_select_interface(const Packet& packet, const InterfaceDescr::Ptr& iface) = 0;
  virtual Packet do_urb_get_configuration(const Packet& packet, UrbView urb, uint32_t transferBufferLength) = 0;
  virtual Packet do_urb_get_interface(const Packet& packet, UrbView urb, uint32_t transferBufferLength,
                                      uint16_t interface) = 0;
  virtual Packet do_urb_get_ms_feature_descriptor(const Packet& packet, UrbView urb, int reserved) = 0;
  // noInData: the setup packet is host-to-device or has wLength 0 (the data
  // then holds exactly the bytes to send). timeout: ms, 0 = none.
  virtual Packet do_urb_control_transfer_ex(const Packet& packet, UrbView urb, bool noInData, uint32_t timeout) = 0;
  virtual Packet do_urb_bulk_or_interrupt_transfer(const Packet& packet, UrbView urb,
                                                   const EndpointDescr::Ptr& endpoint, uint32_t transferBufferLength,
                                                   bool out) = 0;
  // Returning nothing for an OUT transfer counts it as pending for the rate feedback.
  virtual Packet do_urb_isoc_transfer(const Packet& packet, UrbView urb, const EndpointDescr::Ptr& endpoint,
                                      bool out) = 0;
  virtual Packet do_urb_control_feature_request(const Packet& packet, UrbView urb, uint8_t bmRequestType,
                                                uint8_t bRequest) = 0;
  // Also runs the server's own standard requests (see submit): their packet
  // carries a stored callback that completes the original request.
  virtual Packet do_urb_control_vendor_or_class_request(const Packet& packet, UrbView urb, uint8_t bmRequestType,
                                                        bool out) = 0;
  virtual Packet do_urb_control_descriptor_request(const Packet& packet, UrbView urb, uint8_t bmRequestType,
                                                   uint8_t bRequest, uint16_t wValue, bool get) = 0;
  virtual Packet do_urb_control_get_status_request(const Packet& packet, UrbView urb, uint8_t bmRequestType,
                                                   uint8_t bRequest) = 0;
  virtual Packet do_urb_pipe_request(const Packet& packet, const EndpointDescr::Ptr& endpoint, int kind) = 0;
  // Not called by the server: a synchronous control read for the platform's own use.
  virtual int do_get_descriptor_from_node_connection(const uint8_t setup[8], buffer& data) = 0;
  // Not called by the server.
  virtual Packet do_get_hub_descriptor(const Packet& packet) = 0;

  // ---- For the hub and the platform.
  // The `received` callback: dispatches a request and sends its answer, if any.
  void onWunpReceived(const Packet& packet);
  // Serializes with the server's direction and the hub's compression and
  // hands the parcel to the hub; the hub's result (0 sent).
  int sendWunp(const Packet& packet);
  // The `connected` callback: sends the device-name string as a parcel of type 4.
  int sendDeviceName();
  // The `peerNameReceived` callback.
  void onPeerName(const buffer& name);
  // Sizes the packet's data to the URB's Length plus n bytes and returns the
  // start of the transfer area behind the URB, renewing `urb` over the
  // resized data; null (data unchanged) when the URB can no longer be viewed
  // or the answer could not travel in one parcel. The area is zeroed, but
  // for kOverwrite: a caller that keeps only the bytes the device wrote
  // (and cuts the area off when none come) pays no fill per transfer.
  enum class AreaFill { kZeros, kOverwrite };
  static uint8_t* prepareTransferBuffer(const Packet& packet, UrbView& urb, size_t n,
                                        AreaFill fill = AreaFill::kZeros);

  // State, for the platform and for tests.
  Net* hub() const { return hub_; }
  uint32_t deviceId() const { return deviceId_; }
  const std::shared_ptr<PnPInfo>& pnpInfo() const { return pnpInfo_; }
  const ConfigurationDescr::Ptr& currentConfiguration() const { return configuration_; }
  int64_t irpsReceived() const { return irpsReceived_; }
  int64_t pendingIsochOut() const { return pendingIsochOut_.load(); }

 protected:
  // The platform's startup sets it from the hub; empty when the hub cannot build it.
  void setPnPInfo(std::shared_ptr<PnPInfo> info) { pnpInfo_ = std::move(info); }

 private:
  // A standard control request that the server makes for a request of its
  // own (descriptor from a node connection). Gets the original packet, the
  // URB status of the request and the bytes it delivered.
  using SubmitCompletion = std::function<void(const Packet& original, uint32_t usbdStatus, size_t received)>;

  // Dispatch by major function.
  Packet deviceControl(const Packet& packet);
  Packet internalDeviceControl(const Packet& packet);
  Packet pnp(const Packet& packet);
  Packet functionInterface(const Packet& packet);

  // Internal and external IOCTLs.
  Packet notImplemented(const Packet& packet, const char* name);
  Packet notSupported(const Packet& packet, const char* name);
  Packet busNotification(const Packet& packet);
  Packet controllerName(const Packet& packet);
  Packet topologyAddress(const Packet& packet);
  Packet nodeConnectionInformation(const Packet& packet, bool ex);
  Packet descriptorFromNodeConnection(const Packet& packet);
  Packet submit(const Packet& packet, const uint8_t setup[8], size_t destinationOffset,
                const SubmitCompletion& completion);

  // PnP.
  Packet queryInterface(const Packet& packet);
  Packet queryCapabilities(const Packet& packet);
  Packet queryId(const Packet& packet);
  Packet queryDeviceText(const Packet& packet);
  Packet queryBusInformation(const Packet& packet);
  Packet noPnPInfo(const Packet& packet, const char* name);

  // URB functions.
  Packet urbDispatch(const Packet& packet);
  Packet lengthFailure(const Packet& packet, const char* name);
  Packet handleFailure(const Packet& packet, const char* name, int handleType, uint64_t handle);
  EndpointDescr::Ptr findPipe(uint64_t pipeHandle) const;
  Packet urbSelectConfiguration(const Packet& packet);
  Packet urbSelectInterface(const Packet& packet);
  Packet urbPipeRequest(const Packet& packet, int kind, const char* name);
  Packet urbControlTransfer(const Packet& packet, bool ex, const char* name);
  Packet urbBulkOrInterruptTransfer(const Packet& packet);
  Packet urbIsochTransfer(const Packet& packet);
  Packet urbControlDescriptorRequest(const Packet& packet, bool get, uint8_t recipient, const char* name);
  Packet urbControlFeatureRequest(const Packet& packet, bool set, uint8_t recipient, const char* name);
  Packet urbControlGetStatusRequest(const Packet& packet, uint8_t recipient, const char* name);
  Packet urbControlVendorOrClassRequest(const Packet& packet, uint8_t type, uint8_t recipient, const char* name);
  Packet urbGetConfiguration(const Packet& packet);
  Packet urbGetInterface(const Packet& packet);
  Packet urbGetMsFeatureDescriptor(const Packet& packet);
  void handleIsochRate();
  void sendNewIsochTimer(uint64_t period);

  // Function-interface calls.
  Packet fiGetUSBDIVersion(const Packet& packet);
  Packet fiQueryBusInformation(const Packet& packet);
  Packet fiIsDeviceHighSpeed(const Packet& packet);
  Packet fiEnumLogEntry(const Packet& packet);
  Packet fiQueryControllerType(const Packet& packet);
  Packet fiUsbcamd(const Packet& packet, uint32_t index);
  Packet fiIsochOutTimer(const Packet& packet);

  int speed() const { return pnpInfo_ ? pnpInfo_->speed : 0; }

  Net* const hub_;
  const uint32_t deviceId_;
  std::time_t startTime_ = 0;
  int64_t irpsReceived_ = 0;
  std::atomic<int64_t> pendingIsochOut_{0};
  std::shared_ptr<PnPInfo> pnpInfo_;
  ConfigurationDescr::Ptr configuration_;
};

// The controller's bandwidth for a device speed (usb_device_speed), kbit/s;
// 0 (unknown) is logged and taken as high speed.
uint32_t get_bus_bandwidth(int speed);
// A text as the peer reads it: UTF-16LE without terminator; empty for an
// empty text or one that is not UTF-8 (logged).
std::vector<uint8_t> toPeerText(const std::string& text);

}  // namespace nuvo
