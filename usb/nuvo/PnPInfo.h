// nuvo::PnPInfo: the description of a shared device that its hub builds
// (Net::createPnPInfo) and the server translator answers Plug-and-Play
// queries from: identity, class codes, speed, texts and where the device sits
// below its host controller.
#pragma once

#include <array>
#include <cstdint>
#include <string>

namespace nuvo {

class PnPInfo {
 public:
  static constexpr size_t kDeviceDescriptorBytes = 18;
  static constexpr size_t kHubPorts = 5;

  int32_t busnum = 0;
  int32_t devnum = 0;  // the device's address on its bus
  int32_t parent_devnum = 0;
  // The USB device descriptor, whole (bLength first, little-endian words).
  std::array<uint8_t, kDeviceDescriptorBytes> deviceDescriptor{};
  // Class codes that the compatible ids use.
  int32_t deviceClass = 0;
  int32_t deviceSubClass = 0;
  int32_t deviceProtocol = 0;
  int32_t bNumInterfaces = 0;
  bool composite = false;
  bool MTP = false;  // a media-transfer-protocol device
  int32_t speed = 0;  // usb_device_speed
  std::string product;
  std::string manufacturer;
  std::string serial;
  uint16_t RootHubPortNumber = 0;
  std::array<int32_t, kHubPorts> HubPortNumber{};
  // The host controller's root hub.
  int32_t root_hub_vid = 0;
  int32_t root_hub_pid = 0;
  int32_t root_hub_rev = 0;
  int32_t root_hub_bcdUSB = 0;
  std::string root_hub_product;
  // The root hub's speed, usb_device_speed (the emulated controller follows it).
  int32_t root_hub_speed = 0;

  // Fields of the device descriptor.
  uint16_t bcdUSB() const { return word(2); }
  uint16_t idVendor() const { return word(8); }
  uint16_t idProduct() const { return word(10); }
  uint16_t bcdDevice() const { return word(12); }
  uint8_t bNumConfigurations() const { return deviceDescriptor[17]; }

  // The hub fills the descriptor fields from the local device's record.
  void setBcdUSB(uint16_t value) { setWord(2, value); }
  void setIdVendor(uint16_t value) { setWord(8, value); }
  void setIdProduct(uint16_t value) { setWord(10, value); }
  void setBcdDevice(uint16_t value) { setWord(12, value); }
  void setBNumConfigurations(uint8_t value) { deviceDescriptor[17] = value; }

  // One line for the log: "busnum 1, devnum 5, parent_devnum 0, idVendor
  // 0x46d, ..., root_hub_product 'EHCI Host Controller'".
  std::string toString() const;

 private:
  void setWord(size_t offset, uint16_t value) {
    deviceDescriptor[offset] = static_cast<uint8_t>(value);
    deviceDescriptor[offset + 1] = static_cast<uint8_t>(value >> 8);
  }
  uint16_t word(size_t offset) const {
    return static_cast<uint16_t>(deviceDescriptor[offset] | deviceDescriptor[offset + 1] << 8);
  }
};

}  // namespace nuvo
