/*
 * Presents a bus's root hub as an ordinary high-speed USB device. Port state stays in the Bus:
 * class requests read it or change it there, and the hub only translates between it and the USB
 * wire formats. When a port changes, PortChanged wakes the status endpoint, whose IN handler
 * reports a bitmap of the ports with pending changes. The host then reads each port's status and
 * clears its change bits, and a port stays in the bitmap until that is done. Once the bus is gone,
 * class requests stall and the status endpoint has no data.
 */
#include "testbed/usbsim/Hub.h"

namespace usbsim {

namespace {

constexpr uint16_t kHubVendorId = 0x1209;
constexpr uint16_t kHubProductId = 0x0010;
constexpr uint8_t kHubClass = 0x09;
constexpr uint16_t kHubDescriptorValue = kDescHub << 8;
// wHubCharacteristics: per-port power switching (bits 1:0 = 01), per-port
// over-current protection (bits 4:3 = 01).
constexpr uint16_t kHubCharacteristics = 0x0009;
// 50 units of 2 ms make 100 ms.
constexpr uint8_t kPowerOnToGood = 50;  // x 2 ms

// Size of a bitmap with one bit per port plus bit 0 for the hub itself, rounded up to whole bytes:
// 7 ports fit in 1 byte, 8 ports need 2. The status endpoint and the hub descriptor must both use
// this size.
uint8_t BitmapBytes(uint8_t ports) { return static_cast<uint8_t>((ports + 1 + 7) / 8); }

DescriptorSet HubDescriptors(uint8_t ports) {
  DescriptorSet set;
  set.speed = Speed::kHigh;
  DeviceSpec& device = set.device;
  device.bcdUSB = 0x0200;
  device.deviceClass = kHubClass;
  device.deviceProtocol = 1;  // high speed, single transaction translator
  device.maxPacketSize0 = 64;
  device.vendorId = kHubVendorId;
  device.productId = kHubProductId;
  device.bcdDevice = 0x0100;
  device.iManufacturer = device.AddString("usbsim");
  device.iProduct = device.AddString("usbsim root hub");
  ConfigurationSpec configuration;
  configuration.value = 1;
  configuration.attributes = 0xE0;  // self-powered, remote wake-up
  configuration.maxPowerMilliAmps = 0;
  InterfaceSpec interface;
  interface.number = 0;
  AlternateSpec alternate;
  alternate.interfaceClass = kHubClass;
  EndpointSpec status;
  status.address = Hub::kStatusEndpoint;
  status.attributes = kEndpointInterrupt;
  // A complete change bitmap fits in one packet.
  status.maxPacketSize = BitmapBytes(ports);
  status.interval = 12;  // 2^11 micro-frames: 256 ms
  alternate.endpoints.push_back(status);
  interface.alternates.push_back(alternate);
  configuration.interfaces.push_back(interface);
  device.configurations.push_back(configuration);
  // The full-speed view a high-speed hub reports at its other speed.
  DeviceSpec other = device;
  // The copy is taken once the high-speed device is complete, because these lines index into its
  // configuration, interface and endpoint lists and change only what differs.
  other.deviceProtocol = 0;
  // At full speed the interval counts 1 ms frames directly instead of being an exponent, so 255
  // comes closest to the 256 ms above; keeping 12 would mean polling every 12 ms.
  other.configurations[0].interfaces[0].alternates[0].endpoints[0].interval = 255;  // ms
  set.otherSpeed = other;
  return set;
}

}  // namespace

// The bus must not be null, since its name is read here to build the hub's own.
Hub::Hub(const std::shared_ptr<Bus>& bus, uint8_t ports)
    : Device(bus->GetOptions().name + ":hub", HubDescriptors(ports)), owner_(bus), ports_(ports) {}

std::shared_ptr<Hub> Hub::Create(const std::shared_ptr<Bus>& bus, uint8_t ports) {
  return std::shared_ptr<Hub>(new Hub(bus, ports));
}

// Fills the two halves of a GET_STATUS reply for a port. A connected SuperSpeed port uses the USB
// 3 layout, which has a link state field and its own power bit; other ports, including empty ones,
// use the USB 2 layout.
void Hub::EncodePortStatus(const Bus::PortStatus& port, uint16_t& status, uint16_t& change) {
  status = 0;
  change = 0;
  if (port.connected && port.speed == Speed::kSuper) {
    status |= kStatusConnection;
    if (port.enabled) status |= kStatusEnable;
    if (port.overCurrent) status |= kStatusOverCurrent;
    // Suspension is tested first, so a port that is both enabled and suspended reports U3. The
    // state goes into the field starting at bit 5: U3, which is 3 in USB 3, becomes 0x60.
    uint16_t link = port.suspended ? kLinkStateU3 : port.enabled ? kLinkStateU0 : kLinkStateDisabled;
    status |= static_cast<uint16_t>(link << 5);
    if (port.powered) status |= kStatus3Power;
    // Speed bits 10-12: 0 = 5 Gb/s.
    if (port.change & Bus::kChangeConnection) change |= Bus::kChangeConnection;
    if (port.change & Bus::kChangeOverCurrent) change |= Bus::kChangeOverCurrent;
    if (port.change & Bus::kChangeReset) change |= Bus::kChangeReset;
    // This layout has no suspend change bit; suspending and resuming show up as a link state
    // change.
    if (port.change & Bus::kChangeSuspend) change |= kChange3LinkState;
    return;
  }
  if (port.connected) status |= kStatusConnection;
  if (port.enabled) status |= kStatusEnable;
  if (port.suspended) status |= kStatusSuspend;
  if (port.overCurrent) status |= kStatusOverCurrent;
  if (port.powered) status |= kStatusPower;
  // Full speed sets neither speed bit, and an empty port reports no speed.
  if (port.connected && port.speed == Speed::kLow) status |= kStatusLowSpeed;
  if (port.connected && port.speed == Speed::kHigh) status |= kStatusHighSpeed;
  // The bus's change flags are passed through unshifted, so their values must match the bit
  // positions of the USB port change field.
  change = port.change & (Bus::kChangeConnection | Bus::kChangeEnable | Bus::kChangeSuspend |
                          Bus::kChangeOverCurrent | Bus::kChangeReset);
}

// Names no port, because OnInLocked scans them all again. The caller must not already hold mutex_,
// which is not recursive.
void Hub::PortChanged() {
  std::lock_guard<std::mutex> lock(mutex_);
  WakeEndpointLocked(kStatusEndpoint);
}

// Builds the bitmap anew from the bus on each call and clears nothing, so an unacknowledged change
// is reported again at the next poll.
Device::InReply Hub::OnInLocked(const EndpointSpec& endpoint, std::span<uint8_t> room) {
  InReply reply;
  std::shared_ptr<Bus> bus = owner_.lock();
  if (endpoint.address != kStatusEndpoint || !bus) return reply;
  std::vector<uint8_t> bitmap(BitmapBytes(ports_), 0);
  bool any = false;
  for (uint8_t port = 1; port <= ports_; ++port) {
    std::optional<Bus::PortStatus> status = bus->GetPortStatus(port);
    if (status && status->change != 0) {
      // Port 3 sets 0x08 in byte 0 and port 9 sets 0x02 in byte 1. Bit 0 of byte 0, the hub's own
      // change, is left at zero.
      bitmap[port / 8] |= static_cast<uint8_t>(1u << (port % 8));
      any = true;
    }
  }
  if (!any) return reply;  // nothing changed: the device NAKs
  // A buffer shorter than the bitmap gets what fits and is flagged as overrun: with 8 ports and
  // room for 1 byte, one byte is copied and overrun is set.
  const size_t n = std::min(room.size(), bitmap.size());
  std::copy(bitmap.begin(), bitmap.begin() + static_cast<std::ptrdiff_t>(n), room.begin());
  reply.bytes = static_cast<uint32_t>(n);
  reply.ended = true;
  reply.overrun = bitmap.size() > room.size();
  return reply;
}

// Returns nullopt for requests that are not class requests, leaving them to the caller. Class
// requests are sorted by the whole bmRequestType, which fixes direction and recipient, and
// whatever no case accepts is stalled.
std::optional<Device::ControlReply> Hub::OnControlRequestLocked(const Setup& setup, std::span<uint8_t> data) {
  if (setup.Type() != kRequestTypeClass) return std::nullopt;
  std::shared_ptr<Bus> bus = owner_.lock();
  if (!bus) return Stall();
  const uint8_t port = static_cast<uint8_t>(setup.wIndex);
  // Checked on the full 16-bit wIndex, because port keeps only its low byte: 0x0101 would
  // otherwise pass as port 1.
  const bool portValid = setup.wIndex >= 1 && setup.wIndex <= ports_;
  switch (setup.bmRequestType) {
    case 0xA0:  // hub, device to host
      if (setup.bRequest == kReqGetStatus && setup.wValue == 0 && setup.wIndex == 0) {
        // Local power is good and there is no hub-wide over-current, now or as a change.
        const uint8_t bytes[4] = {0, 0, 0, 0};
        return Reply(data, bytes);
      }
      if (setup.bRequest == kReqGetDescriptor && setup.wValue == kHubDescriptorValue) {
        // 0 bDescLength 1 type 0x29 2 bNbrPorts 3 wHubCharacteristics(2)
        // 5 bPwrOn2PwrGood 6 bHubContrCurrent 7 DeviceRemovable(n) PortPwrCtrlMask(n)
        const uint8_t n = BitmapBytes(ports_);
        // The length covers 7 fixed bytes and two bitmaps: 9 for 4 ports, 11 for 8.
        Bytes descriptor{static_cast<uint8_t>(7 + 2 * n), kDescHub, ports_};
        PutLe16(descriptor, kHubCharacteristics);
        descriptor.push_back(kPowerOnToGood);
        descriptor.push_back(0);
        descriptor.insert(descriptor.end(), n, 0x00);  // every port's device is removable
        // USB 2.0 wants the port power control mask to be all ones.
        descriptor.insert(descriptor.end(), n, 0xFF);
        return Reply(data, descriptor);
      }
      return Stall();
    case 0xA3:  // port, device to host
      if (setup.bRequest != kReqGetStatus || setup.wValue != 0 || !portValid || setup.wLength != 4) {
        return Stall();
      }
      if (std::optional<Bus::PortStatus> status = bus->GetPortStatus(port)) {
        uint16_t status16 = 0;
        uint16_t change16 = 0;
        EncodePortStatus(*status, status16, change16);
        Bytes bytes;
        // Status goes before change, both little-endian. With the USB 2 bit values, a powered,
        // enabled high-speed port that was just connected gives 03 05 01 00.
        PutLe16(bytes, status16);
        PutLe16(bytes, change16);
        return Reply(data, bytes);
      }
      return Stall();
    case 0x20:  // hub, host to device
      if (setup.wLength != 0) return Stall();
      // Accepted without effect, as the hub status above is constantly zero.
      if (setup.bRequest == kReqClearFeature && setup.wValue <= 1) return Ack();  // C_HUB_LOCAL_POWER, C_HUB_OVER_CURRENT
      return Stall();
    case 0x23:  // port, host to device
      if (setup.wLength != 0 || !portValid) return Stall();
      // The results of the bus calls are not examined; the host learns the outcome from the port
      // status. Setting kPortEnable stalls, since in USB 2 a port becomes enabled through a reset.
      if (setup.bRequest == kReqSetFeature) {
        switch (setup.wValue) {
          case kPortReset:
            bus->ResetPort(port);
            return Ack();
          case kPortSuspend:
            bus->SetPortSuspended(port, true);
            return Ack();
          case kPortPower:
            bus->SetPortPowered(port, true);
            return Ack();
          case kPortTest:
          case kPortIndicator:
            return Ack();
          default:
            return Stall();
        }
      }
      if (setup.bRequest == kReqClearFeature) {
        switch (setup.wValue) {
          case kPortEnable:
            bus->SetPortEnabled(port, false);
            return Ack();
          case kPortSuspend:
            bus->SetPortSuspended(port, false);
            return Ack();
          case kPortPower:
            bus->SetPortPowered(port, false);
            return Ack();
          // Each of these acknowledgements removes one kind of change. When the port's last one is
          // gone, it drops out of the status bitmap.
          case kCPortConnection:
            bus->ClearPortChange(port, Bus::kChangeConnection);
            return Ack();
          case kCPortEnable:
            bus->ClearPortChange(port, Bus::kChangeEnable);
            return Ack();
          case kCPortSuspend:
            bus->ClearPortChange(port, Bus::kChangeSuspend);
            return Ack();
          case kCPortOverCurrent:
            bus->ClearPortChange(port, Bus::kChangeOverCurrent);
            return Ack();
          case kCPortReset:
            bus->ClearPortChange(port, Bus::kChangeReset);
            return Ack();
          case kPortIndicator:
            return Ack();
          default:
            return Stall();
        }
      }
      // CLEAR_TT_BUFFER (8) and RESET_TT (9): nothing to clear in a simulation.
      if (setup.bRequest == 8 || setup.bRequest == 9) return Ack();
      return Stall();
    default:
      return Stall();
  }
}

}  // namespace usbsim
