/*
 * Keeps the USB numbers of a device and derives from them its icon, its dongle mode and a JSON
 * object describing it. update() lets Device take its part first and then stores the numbers,
 * which mode() and deviceInfo() read later. The icon is worked out at once, since it is a property
 * with observers. excludedByClass() and imageName() work on their arguments alone.
 */
#include "gui/model/UsbDevice.h"

#include "gui/bridge/Vocabulary.h"
#include "gui/model/JsonText.h"

namespace nexalis::gui {

namespace {

constexpr uint64_t kByteMax = 0xFF;
constexpr uint64_t kWordMax = 0xFFFF;

// Falls back to 0 when JsonUnsigned() gives no value. Class 0 is not excluded by excludedByClass()
// and gets the icon "other". The limit passed along is the largest value the cast can hold.
uint8_t ReadByte(const Json::Value& info, std::string_view key) {
  return static_cast<uint8_t>(JsonUnsigned(info, key, kByteMax).value_or(0));
}

uint16_t ReadWord(const Json::Value& info, std::string_view key) {
  return static_cast<uint16_t>(JsonUnsigned(info, key, kWordMax).value_or(0));
}

// USB device classes (device descriptor bDeviceClass).
constexpr uint8_t kClassAudio = 0x01;
constexpr uint8_t kClassCommunications = 0x02;
constexpr uint8_t kClassHid = 0x03;
constexpr uint8_t kClassPhysical = 0x05;
constexpr uint8_t kClassImage = 0x06;
constexpr uint8_t kClassPrinter = 0x07;
constexpr uint8_t kClassMassStorage = 0x08;
constexpr uint8_t kClassHub = 0x09;
constexpr uint8_t kClassCdcData = 0x0A;
constexpr uint8_t kClassSmartCard = 0x0B;
constexpr uint8_t kClassContentSecurity = 0x0D;
constexpr uint8_t kClassVideo = 0x0E;
constexpr uint8_t kClassPersonalHealthcare = 0x0F;
constexpr uint8_t kClassAudioVideo = 0x10;
constexpr uint8_t kClassBillboard = 0x11;
constexpr uint8_t kClassTypeCBridge = 0x12;
constexpr uint8_t kClassDiagnostic = 0xDC;
constexpr uint8_t kClassWireless = 0xE0;
constexpr uint8_t kClassMiscellaneous = 0xEF;

// HID boot protocols of keyboards and mice.
constexpr uint8_t kHidProtocolKeyboard = 1;
constexpr uint8_t kHidProtocolMouse = 2;

}  // namespace

UsbDevice::UsbDevice(std::string id, const std::shared_ptr<Node>& node) : Device(std::move(id), node) {}

void UsbDevice::update(const Json::Value& json) {
  Device::update(json);
  const Json::Value* info = JsonMember(json, NexalisKey_Device_UsbInfo);
  // Without a "usb_info" object the numbers and the icon of an earlier report stay. Node accepts
  // such entries when "kind" alone marks them as USB devices.
  if (info == nullptr || !info->isObject()) return;
  class_ = ReadByte(*info, NexalisKey_Usb_Class);
  subclass_ = ReadByte(*info, NexalisKey_Usb_SubClass);
  protocol_ = ReadByte(*info, NexalisKey_Usb_Protocol);
  // Needs the three values read just above, so it has to follow them.
  icon.set(imageName(class_, subclass_, protocol_));
  vid_ = ReadWord(*info, NexalisKey_Usb_IdVendor);
  pid_ = ReadWord(*info, NexalisKey_Usb_IdProduct);
  rev_ = ReadWord(*info, NexalisKey_Usb_IdRevision);
}

// Mass storage, smart card, content security and any class without a constant here are not
// excluded, which leaves the decision in mode() to the updater.
bool UsbDevice::excludedByClass(uint8_t usbClass, uint8_t protocol) {
  switch (usbClass) {
    case kClassAudio:
    case kClassCommunications:
    case kClassPhysical:
    case kClassImage:
    case kClassPrinter:
    case kClassHub:
    case kClassCdcData:
    case kClassVideo:
    case kClassPersonalHealthcare:
    case kClassAudioVideo:
    case kClassBillboard:
    case kClassTypeCBridge:
    case kClassDiagnostic:
    case kClassWireless:
    case kClassMiscellaneous:
      return true;
    case kClassHid:
      // Only these two protocols rule out a HID device: class 0x03 with protocol 1 is excluded,
      // with protocol 0 it is not.
      return protocol == kHidProtocolKeyboard || protocol == kHidProtocolMouse;
    default:
      return false;
  }
}

DongleMode UsbDevice::mode(DongleModeUpdaterProtocol& updater) const {
  // The class check comes first, so the updater is not asked about an excluded device, whatever
  // its vendor and product.
  if (excludedByClass(class_, protocol_)) return DongleMode::notDongle;
  return updater.modeForVendor(vid_, pid_, rev_);
}

Json::Value UsbDevice::deviceInfo() const {
  Json::Value info(Json::objectValue);
  info[NexalisKey_Params_DevName] = name();
  info[NexalisKey_Params_DevVid] = vid_;
  info[NexalisKey_Params_DevPid] = pid_;
  info[NexalisKey_Params_DevRev] = rev_;
  // The byte fields promote to int and are stored as numbers, not characters: class 0x08 becomes
  // 8.
  info[NexalisKey_Params_DevClass] = class_;
  info[NexalisKey_Params_DevSubclass] = subclass_;
  info[NexalisKey_Params_DevProtocol] = protocol_;
  return info;
}

std::string UsbDevice::imageName(uint8_t usbClass, uint8_t subclass, uint8_t protocol) {
  switch (usbClass) {
    case kClassAudio:
      return "audio_device";
    case kClassCommunications:
    case kClassCdcData:
      return "communications";
    case kClassHid:
      // Every HID device gets this icon, mice included; the protocol is not looked at here.
      return "keyboard";
    case kClassPhysical:
      return "joystick";
    case kClassImage:
      return "still_imaging";
    case kClassPrinter:
      return "printer";
    case kClassMassStorage:
      return "server";
    case kClassSmartCard:
      return "card_reader";
    case kClassContentSecurity:
      return "security";
    case kClassVideo:
      return "videocam";
    case kClassPersonalHealthcare:
      return "heart_monitor";
    case kClassAudioVideo:
      return "audio_video";
    case kClassDiagnostic:
      return "ampermeter";
    case kClassWireless:
      // Radio frequency controllers: Bluetooth programming interfaces and
      // the wireless USB adapters.
      if (subclass == 0x01 && (protocol == 0x01 || protocol == 0x04)) return "bluetooth";
      // Under subclass 0x01, protocols 0x01 and 0x04 have already returned above, so 0x02 is the
      // last one with an icon of its own.
      if (subclass == 0x01 && protocol == 0x02) return "wifi";
      if (subclass == 0x02 && protocol >= 0x01 && protocol <= 0x03) return "wifi";
      return "other";
    case kClassMiscellaneous:
      // Both ends of the range count: protocol 0x07 gives "wifi", 0x08 gives "other".
      if (subclass == 0x04 && protocol >= 0x01 && protocol <= 0x07) return "wifi";
      return "other";
    // Hubs, billboard devices and Type-C bridges have constants but no case above, so they end
    // here together with class 0 and unknown classes.
    default:
      return "other";
  }
}

}  // namespace nexalis::gui
