#include "usb/nuvo/Urb.h"

#include <algorithm>

#include "usb/nuvo/LittleEndian.h"

namespace nuvo {

uint16_t ByteView::u16(size_t offset) const { return fits(offset, 2) ? le::load16(bytes_ + offset) : 0; }
uint32_t ByteView::u32(size_t offset) const { return fits(offset, 4) ? le::load32(bytes_ + offset) : 0; }
uint64_t ByteView::u64(size_t offset) const { return fits(offset, 8) ? le::load64(bytes_ + offset) : 0; }

void ByteView::setU16(size_t offset, uint16_t v) const {
  if (fits(offset, 2)) le::store16(bytes_ + offset, v);
}

void ByteView::setU32(size_t offset, uint32_t v) const {
  if (fits(offset, 4)) le::store32(bytes_ + offset, v);
}

void ByteView::setU64(size_t offset, uint64_t v) const {
  if (fits(offset, 8)) le::store64(bytes_ + offset, v);
}

UsbdInterfaceInformation Urb::interfaceAt(size_t offset) const {
  const size_t limit = std::min<size_t>(size_, Length());
  if (!bytes_ || offset >= limit) return UsbdInterfaceInformation();
  return UsbdInterfaceInformation(bytes_ + offset, limit - offset, is64_);
}

}  // namespace nuvo
