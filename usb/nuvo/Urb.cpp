/*
 * Bounds-checked access to URB fields held in memory the view does not own. Multi-byte reads and
 * writes pass through fits() first, and the URB helpers combine the view's size with the URB's own
 * Length to locate records and trailing bytes.
 */
#include "usb/nuvo/Urb.h"

#include <algorithm>
#include <cstring>

#include "usb/nuvo/LittleEndian.h"

namespace nuvo {

uint16_t ByteView::u16(size_t offset) const { return fits(offset, 2) ? le::load16(bytes_ + offset) : 0; }
uint32_t ByteView::u32(size_t offset) const { return fits(offset, 4) ? le::load32(bytes_ + offset) : 0; }
uint64_t ByteView::u64(size_t offset) const { return fits(offset, 8) ? le::load64(bytes_ + offset) : 0; }

bool ByteView::setU8(size_t offset, uint8_t v) const {
  if (!fits(offset, 1)) return false;
  bytes_[offset] = v;
  return true;
}

bool ByteView::setU16(size_t offset, uint16_t v) const {
  if (!fits(offset, 2)) return false;
  le::store16(bytes_ + offset, v);
  return true;
}

// All or nothing: at offset 8 of a 10-byte view, no byte is written.
bool ByteView::setU32(size_t offset, uint32_t v) const {
  if (!fits(offset, 4)) return false;
  le::store32(bytes_ + offset, v);
  return true;
}

bool ByteView::setU64(size_t offset, uint64_t v) const {
  if (!fits(offset, 8)) return false;
  le::store64(bytes_ + offset, v);
  return true;
}

bool UrbView::SetupPacket(uint8_t out[8]) const {
  const size_t offset = setupPacketOffset(is64_);
  if (!fits(offset, 8)) {
    // Zeroing keeps a caller that ignores the result from using stale bytes.
    std::memset(out, 0, 8);
    return false;
  }
  std::memcpy(out, bytes_ + offset, 8);
  return true;
}

bool UrbView::setSetupPacket(const uint8_t setup[8]) const {
  const size_t offset = setupPacketOffset(is64_);
  if (!fits(offset, 8)) return false;
  std::memcpy(bytes_ + offset, setup, 8);
  return true;
}

UsbdInterfaceInformation UrbView::interfaceAt(size_t offset) const {
  // An unreadable Length counts as 0 and yields a null record. With size 200, Length 120 and
  // offset 24, the record may span 96 bytes.
  const size_t limit = std::min<size_t>(size_, Length());
  if (!bytes_ || offset >= limit) return UsbdInterfaceInformation();
  return UsbdInterfaceInformation(bytes_ + offset, limit - offset, is64_);
}

std::pair<uint8_t*, size_t> UrbView::trailing() const {
  const size_t length = Length();
  // A Length beyond the view is refused here, not clamped.
  if (bytes_ == nullptr || length > size_) return {nullptr, 0};
  return {bytes_ + length, size_ - length};
}

size_t UrbView::isoPacketsHeld() const {
  const size_t first = isoPacketOffset(is64_);
  const size_t end = std::min<size_t>(Length(), size_);
  // Division drops a partial descriptor: 30 bytes hold two of 12.
  return end > first ? (end - first) / kIsoPacketBytes : 0;
}

}  // namespace nuvo
