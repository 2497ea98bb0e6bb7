// Identity of a USB device and its text form, the key by which the session,
// the user records and the master server name a device.
//
// Device id text of a USB device:
//   "USB/VID_vvvv&PID_pppp&REV_rrrr"   30 characters, four lower-case hex
//                                      digits each, zero-padded
//   [ "&SN_" serial(<=255) ]           when serial or extra is not empty
//   [ "/" extra(<=255) ]               when extra is not empty
// The extra is the location part the USB device layer makes ("USBPORT" and
// the location id in lower-case hex). A serial-port device is "COM/<name>".
#pragma once

#include <cstddef>
#include <cstdint>
#include <functional>
#include <string>

namespace nexalis {

class DevId {
 public:
  static constexpr size_t kFixedChars = 30;       // "USB/VID_....&PID_....&REV_...."
  static constexpr size_t kMaxSerialChars = 255;  // serial written into a text
  static constexpr size_t kMaxExtraChars = 255;   // extra written into a text

  // Values of the setting "id_usb_suffix".
  enum IdUsbSuffix : int {
    kSuffixNever = 0,         // text without extra
    kSuffixWithoutSerial = 1,  // extra only when the serial is empty
    kSuffixAlways = 2,        // full text
  };

  DevId() = default;
  DevId(uint16_t vid, uint16_t pid, uint16_t rev) : vid(vid), pid(pid), rev(rev) {}
  DevId(uint16_t vid, uint16_t pid, uint16_t rev, const std::string& serial, const std::string& extra)
      : vid(vid), pid(pid), rev(rev), serial(serial), extra(extra) {}

  // A copy of another record without its extra.
  static DevId WithoutExtra(const DevId& other) { return DevId(other.vid, other.pid, other.rev, other.serial, ""); }

  // The full device id text of this record (serial and extra included).
  std::string ToString() const;

  // The text the system uses for this device, by the process's
  // "id_usb_suffix" value (read once, see SetIdUsbSuffixReader).
  std::string ToIdString() const;
  // The same for an explicit "id_usb_suffix" value.
  std::string ToIdString(int id_usb_suffix) const;

  // Fills `out` from a USB device id text; false when the text is not one.
  // Only what the text holds is written: vid, pid and rev always; serial (and
  // extra when the serial contains "/USBPORT") only when "&SN_" follows.
  static bool Parse(const std::string& text, DevId& out);

  // The port name of a "COM/" text, empty for any other text.
  static std::string MakeComId(const std::string& text);

  // Where "id_usb_suffix" comes from: by default the setting itself (any-user
  // scope, 0 when unset); tests install a reader of their own. The value is
  // read at most once per installation, on the first ToIdString() after it;
  // installing a reader (or an empty one, back to the setting) forgets the
  // value read before.
  static void SetIdUsbSuffixReader(std::function<int()> reader);
  // The value ToIdString() uses (reads it on first use).
  static int GetIdUsbSuffix();

  bool operator==(const DevId&) const = default;

  uint16_t vid = 0;
  uint16_t pid = 0;
  uint16_t rev = 0;
  std::string serial;
  std::string extra;
};

}  // namespace nexalis
