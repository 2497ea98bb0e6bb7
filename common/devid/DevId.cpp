/*
 * Writes a USB device's numbers, serial and extra as one text and reads such a text back into a
 * record. ToString always writes the full form, while ToIdString drops the extra or keeps it
 * according to a process-wide mode. That mode lives in one shared SuffixSource: it is fetched on
 * first use, then served from an atomic until another reader is installed.
 */
#include "common/devid/DevId.h"

#include "common/settings/Global.h"

#include <atomic>
#include <cstdio>
#include <mutex>
#include <string_view>
#include <utility>

namespace nexalis {

namespace {

constexpr std::string_view kUsbPrefix = "USB/";
constexpr std::string_view kSerialMark = "&SN_";
constexpr std::string_view kExtraMark = "/USBPORT";  // the serial ends before its "/"
constexpr std::string_view kComPrefix = "COM/";
// Four digits fill a uint16_t exactly, so the accumulated value cannot overflow when ReadField
// narrows it.
constexpr size_t kMaxHexDigits = 4;

// The once-read "id_usb_suffix" value and where it comes from.
struct SuffixSource {
  std::mutex lock;
  std::function<int()> reader;
  // Published with release after `value` is stored, so a thread that sees true with acquire also
  // sees the value.
  std::atomic<bool> read{false};
  std::atomic<int> value{0};
};

// The function-local static is built on first call, so static initialisers elsewhere may use it in
// any order.
SuffixSource& Source() {
  static SuffixSource source;
  return source;
}

int HexValue(char c) {
  if (c >= '0' && c <= '9') return c - '0';
  if (c >= 'a' && c <= 'f') return c - 'a' + 10;
  if (c >= 'A' && c <= 'F') return c - 'A' + 10;
  return -1;
}

// Matches `literal` at `pos`, then one to four hexadecimal digits of either
// case; advances `pos` past them.
bool ReadField(std::string_view text, size_t& pos, std::string_view literal, uint16_t& value) {
  if (text.substr(pos, literal.size()) != literal) return false;
  pos += literal.size();
  unsigned result = 0;
  size_t digits = 0;
  // A fifth digit is left unread, so in "VID_05291&PID_" the next literal meets "1&PID" and the
  // parse fails.
  while (digits < kMaxHexDigits && pos < text.size()) {
    int digit = HexValue(text[pos]);
    if (digit < 0) break;
    result = result * 16 + static_cast<unsigned>(digit);
    ++pos;
    ++digits;
  }
  if (digits == 0) return false;
  value = static_cast<uint16_t>(result);
  return true;
}

}  // namespace

std::string DevId::ToString() const {
  char fixed[kFixedChars + 1];
  std::snprintf(fixed, sizeof(fixed), "USB/VID_%04x&PID_%04x&REV_%04x", static_cast<unsigned>(vid),
                static_cast<unsigned>(pid), static_cast<unsigned>(rev));
  std::string text(fixed);
  // The mark is written even for an empty serial when there is an extra, giving "&SN_/USBPORT14";
  // Parse accepts an extra only behind that mark.
  if (!serial.empty() || !extra.empty()) {
    text += kSerialMark;
    text.append(serial, 0, kMaxSerialChars);
  }
  if (!extra.empty()) {
    text += '/';
    text.append(extra, 0, kMaxExtraChars);
  }
  return text;
}

std::string DevId::ToIdString() const { return ToIdString(GetIdUsbSuffix()); }

std::string DevId::ToIdString(int id_usb_suffix) const {
  switch (id_usb_suffix) {
    case kSuffixAlways:
      return ToString();
    case kSuffixWithoutSerial:
      return serial.empty() ? ToString() : WithoutExtra(*this).ToString();
    // Unknown modes such as 3 or -1 land here too and act like kSuffixNever.
    default:
      return WithoutExtra(*this).ToString();
  }
}

bool DevId::Parse(const std::string& text, DevId& out) {
  std::string_view view(text);
  // The length check must come first: substr(kFixedChars) further down throws on a shorter text.
  if (view.size() < kFixedChars || view.substr(0, kUsbPrefix.size()) != kUsbPrefix) return false;

  // The numbers may be shorter than four digits; the serial still starts
  // at the fixed position, as in the canonical form.
  uint16_t vid = 0;
  uint16_t pid = 0;
  uint16_t rev = 0;
  size_t pos = 0;
  // The numbers go into locals, and `out` is written only after the last check that can fail, so a
  // rejected text leaves the record as it was.
  if (!ReadField(view, pos, "USB/VID_", vid) || !ReadField(view, pos, "&PID_", pid) ||
      !ReadField(view, pos, "&REV_", rev)) {
    return false;
  }

  std::string_view rest = view.substr(kFixedChars);
  if (rest.empty()) {
    out.vid = vid;
    out.pid = pid;
    out.rev = rev;
    return true;
  }
  if (rest.substr(0, kSerialMark.size()) != kSerialMark) return false;

  std::string_view serial = rest.substr(kSerialMark.size());
  out.vid = vid;
  out.pid = pid;
  out.rev = rev;
  // The first match wins, so "a/b/USBPORT1/USBPORT2" gives serial "a/b" and extra
  // "USBPORT1/USBPORT2". An extra that does not begin with "USBPORT" would be read back as part of
  // the serial.
  size_t split = serial.find(kExtraMark);
  if (split == std::string_view::npos) {
    out.serial.assign(serial);
  } else {
    out.serial.assign(serial.substr(0, split));
    out.extra.assign(serial.substr(split + 1));
  }
  return true;
}

std::string DevId::MakeComId(const std::string& text) {
  std::string_view view(text);
  if (view.substr(0, kComPrefix.size()) != kComPrefix) return std::string();
  return std::string(view.substr(kComPrefix.size()));
}

void DevId::SetIdUsbSuffixReader(std::function<int()> reader) {
  SuffixSource& source = Source();
  std::lock_guard<std::mutex> guard(source.lock);
  source.reader = std::move(reader);
  // Clearing the flag sends the next GetIdUsbSuffix down the locked path, where it calls the new
  // reader.
  source.read.store(false, std::memory_order_release);
}

int DevId::GetIdUsbSuffix() {
  SuffixSource& source = Source();
  if (source.read.load(std::memory_order_acquire)) return source.value.load(std::memory_order_relaxed);
  std::lock_guard<std::mutex> guard(source.lock);
  // Checked again under the lock, since another thread may have fetched the value while this one
  // waited.
  if (!source.read.load(std::memory_order_relaxed)) {
    // The reader runs with the lock held, so it must not call GetIdUsbSuffix() or
    // SetIdUsbSuffixReader() itself.
    source.value.store(source.reader ? source.reader() : Settings::Global::GetInt("id_usb_suffix", kSuffixNever, true),
                       std::memory_order_relaxed);
    source.read.store(true, std::memory_order_release);
  }
  return source.value.load(std::memory_order_relaxed);
}

}  // namespace nexalis
