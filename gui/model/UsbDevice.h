// A device of a computer report as a USB device: the device model with the
// identity fields of the USB device descriptor ("usb_info"), an icon chosen
// by the USB class, the facts sent with a multi-connection request, and the
// class test of the dongle classification. Nodes make one per device id
// (Node::update). Main thread only.
#pragma once

#include <json/value.h>

#include <cstdint>
#include <memory>
#include <optional>
#include <string>

#include "gui/model/Device.h"
#include "gui/model/DongleMode.h"
#include "gui/rx/Property.h"

namespace nexalis::gui {

class Node;

class UsbDevice : public Device {
 public:
  // A device with zero USB fields and no icon.
  UsbDevice(std::string id, const std::shared_ptr<Node>& node);

  // The device update, then, when "usb_info" is an object: class, subclass
  // and protocol (0 when absent or not a fitting number), the icon for them,
  // then vendor, product and revision. Without "usb_info" the USB fields and
  // the icon keep their values.
  void update(const Json::Value& json) override;

  // Not a dongle for ordinary device classes (audio, communications, HID
  // keyboards and mice, ...); otherwise the updater's answer for the vendor,
  // product and revision.
  DongleMode mode(DongleModeUpdaterProtocol& updater) const override;

  // {"dev_name", "dev_vid", "dev_pid", "dev_rev", "dev_class",
  //  "dev_subclass", "dev_protocol"}: the start of a multi-connection request.
  Json::Value deviceInfo() const override;

  // Name of the image for a USB class triple ("other" when none fits).
  static std::string imageName(uint8_t usbClass, uint8_t subclass, uint8_t protocol);
  // Whether a class triple is never a dongle (no rule lookup).
  static bool excludedByClass(uint8_t usbClass, uint8_t protocol);

  // The image shown for the device, by its USB class; absent until the first
  // report with "usb_info".
  rx::Property<std::optional<std::string>> icon;

  uint8_t usbClass() const { return class_; }
  uint8_t subclass() const { return subclass_; }
  uint8_t protocol() const { return protocol_; }
  uint16_t vid() const { return vid_; }
  uint16_t pid() const { return pid_; }
  uint16_t rev() const { return rev_; }

 private:
  uint8_t class_ = 0;
  uint8_t subclass_ = 0;
  uint8_t protocol_ = 0;
  uint16_t vid_ = 0;
  uint16_t pid_ = 0;
  uint16_t rev_ = 0;
};

}  // namespace nexalis::gui
