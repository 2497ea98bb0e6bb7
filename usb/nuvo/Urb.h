// nuvo::Urb and nuvo::UsbdInterfaceInformation: views into a request
// packet's data that read and write a URB, or one USBD_INTERFACE_INFORMATION
// record inside it, in the 32-bit or the 64-bit Windows layout (the packet's
// 64-bit flag chooses). A view covers a bounded byte range: a field that
// would lie outside it reads as 0 and is not written, so peer-supplied
// lengths and counts never lead outside the data. Callers test *Fits before
// relying on a field.
#pragma once

#include <cstddef>
#include <cstdint>

#include "usb/nuvo/wdk/Urb.h"

namespace nuvo {

// Bytes of a layout's structure or field offset: Layout<T>(is64).
#define NUVO_LAYOUT_SIZE(type, is64) ((is64) ? sizeof(wdk::type##64) : sizeof(wdk::type##32))
#define NUVO_LAYOUT_OFFSET(type, field, is64) \
  ((is64) ? offsetof(wdk::type##64, field) : offsetof(wdk::type##32, field))

class ByteView {
 public:
  ByteView() = default;
  ByteView(uint8_t* bytes, size_t size, bool is64) : bytes_(bytes), size_(size), is64_(is64) {}

  bool isNull() const { return bytes_ == nullptr; }
  void setNull() { *this = ByteView(); }
  bool is64() const { return is64_; }
  uint8_t* bytes() const { return bytes_; }
  size_t size() const { return size_; }
  bool fits(size_t offset, size_t width) const { return bytes_ && offset <= size_ && width <= size_ - offset; }

  uint8_t u8(size_t offset) const { return fits(offset, 1) ? bytes_[offset] : 0; }
  uint16_t u16(size_t offset) const;
  uint32_t u32(size_t offset) const;
  uint64_t u64(size_t offset) const;
  // A pointer or handle: 4 bytes in the 32-bit layout, 8 in the 64-bit one.
  uint64_t ptr(size_t offset) const { return is64_ ? u64(offset) : u32(offset); }

  void setU8(size_t offset, uint8_t v) const {
    if (fits(offset, 1)) bytes_[offset] = v;
  }
  void setU16(size_t offset, uint16_t v) const;
  void setU32(size_t offset, uint32_t v) const;
  void setU64(size_t offset, uint64_t v) const;
  // Handles go out as the low 4 bytes in the 32-bit layout.
  void setPtr(size_t offset, uint64_t v) const {
    if (is64_) {
      setU64(offset, v);
    } else {
      setU32(offset, static_cast<uint32_t>(v));
    }
  }

 protected:
  uint8_t* bytes_ = nullptr;
  size_t size_ = 0;
  bool is64_ = false;
};

// One USBD_INTERFACE_INFORMATION record and its pipe records.
class UsbdInterfaceInformation : public ByteView {
 public:
  using ByteView::ByteView;

  static size_t headerBytes(bool is64) { return NUVO_LAYOUT_OFFSET(USBD_INTERFACE_INFORMATION, Pipes, is64); }
  static size_t pipeBytes(bool is64) { return NUVO_LAYOUT_SIZE(USBD_PIPE_INFORMATION, is64); }
  // GET_USBD_INTERFACE_SIZE of the layout.
  static size_t sizeFor(size_t pipes, bool is64) { return headerBytes(is64) + pipeBytes(is64) * pipes; }

  bool headerFits() const { return fits(0, headerBytes(is64_)); }
  bool pipeFits(size_t i) const { return fits(pipeOffset(i), pipeBytes(is64_)); }

  uint16_t Length() const { return u16(0); }
  uint8_t InterfaceNumber() const { return u8(2); }
  uint8_t AlternateSetting() const { return u8(3); }
  uint8_t Class() const { return u8(4); }
  uint8_t SubClass() const { return u8(5); }
  uint8_t Protocol() const { return u8(6); }
  uint64_t InterfaceHandle() const { return ptr(8); }
  uint32_t NumberOfPipes() const { return u32(numberOfPipesOffset()); }

  void setLength(uint16_t v) const { setU16(0, v); }
  void setInterfaceNumber(uint8_t v) const { setU8(2, v); }
  void setAlternateSetting(uint8_t v) const { setU8(3, v); }
  void setClass(uint8_t v) const { setU8(4, v); }
  void setSubClass(uint8_t v) const { setU8(5, v); }
  void setProtocol(uint8_t v) const { setU8(6, v); }
  void setInterfaceHandle(uint64_t v) const { setPtr(8, v); }
  void setNumberOfPipes(uint32_t v) const { setU32(numberOfPipesOffset(), v); }

  // Pipe i's fields.
  uint16_t MaximumPacketSize(size_t i) const { return u16(pipeOffset(i)); }
  uint8_t EndpointAddress(size_t i) const { return u8(pipeOffset(i) + 2); }
  uint8_t Interval(size_t i) const { return u8(pipeOffset(i) + 3); }
  uint32_t PipeType(size_t i) const { return u32(pipeOffset(i) + 4); }
  uint64_t PipeHandle(size_t i) const { return ptr(pipeOffset(i) + 8); }
  uint32_t MaximumTransferSize(size_t i) const { return u32(pipeOffset(i) + transferSizeOffset()); }
  uint32_t PipeFlags(size_t i) const { return u32(pipeOffset(i) + transferSizeOffset() + 4); }

  void setMaximumPacketSize(size_t i, uint16_t v) const { setU16(pipeOffset(i), v); }
  void setEndpointAddress(size_t i, uint8_t v) const { setU8(pipeOffset(i) + 2, v); }
  void setInterval(size_t i, uint8_t v) const { setU8(pipeOffset(i) + 3, v); }
  void setPipeType(size_t i, uint32_t v) const { setU32(pipeOffset(i) + 4, v); }
  void setPipeHandle(size_t i, uint64_t v) const { setPtr(pipeOffset(i) + 8, v); }
  void setMaximumTransferSize(size_t i, uint32_t v) const { setU32(pipeOffset(i) + transferSizeOffset(), v); }
  void setPipeFlags(size_t i, uint32_t v) const { setU32(pipeOffset(i) + transferSizeOffset() + 4, v); }

 private:
  size_t numberOfPipesOffset() const { return NUVO_LAYOUT_OFFSET(USBD_INTERFACE_INFORMATION, NumberOfPipes, is64_); }
  size_t transferSizeOffset() const { return NUVO_LAYOUT_OFFSET(USBD_PIPE_INFORMATION, MaximumTransferSize, is64_); }
  size_t pipeOffset(size_t i) const { return headerBytes(is64_) + pipeBytes(is64_) * i; }
};

// A URB; the select-configuration and select-interface accessors are the
// ones the descriptor trees need.
class Urb : public ByteView {
 public:
  using ByteView::ByteView;

  static size_t headerBytes(bool is64) { return NUVO_LAYOUT_SIZE(URB_HEADER, is64); }

  uint16_t Length() const { return u16(0); }
  uint16_t Function() const { return u16(2); }
  uint32_t Status() const { return u32(4); }
  void setLength(uint16_t v) const { setU16(0, v); }
  void setStatus(uint32_t v) const { setU32(4, v); }

  // URB_SELECT_CONFIGURATION.
  static size_t firstInterfaceOffset(bool is64) {
    return NUVO_LAYOUT_OFFSET(URB_SELECT_CONFIGURATION, Interface, is64);
  }
  uint64_t ConfigurationDescriptor() const {
    return ptr(NUVO_LAYOUT_OFFSET(URB_SELECT_CONFIGURATION, ConfigurationDescriptor, is64_));
  }
  uint64_t ConfigurationHandle() const {
    return ptr(NUVO_LAYOUT_OFFSET(URB_SELECT_CONFIGURATION, ConfigurationHandle, is64_));
  }
  void setConfigurationHandle(uint64_t v) const {
    setPtr(NUVO_LAYOUT_OFFSET(URB_SELECT_CONFIGURATION, ConfigurationHandle, is64_), v);
  }
  // The interface record at `offset`, bounded by the URB's header Length and
  // by the view.
  UsbdInterfaceInformation interfaceAt(size_t offset) const;

  // URB_SELECT_INTERFACE.
  static size_t selectInterfaceOffset(bool is64) { return NUVO_LAYOUT_OFFSET(URB_SELECT_INTERFACE, Interface, is64); }
  uint64_t SelectInterfaceConfigurationHandle() const {
    return ptr(NUVO_LAYOUT_OFFSET(URB_SELECT_INTERFACE, ConfigurationHandle, is64_));
  }
  UsbdInterfaceInformation selectedInterface() const { return interfaceAt(selectInterfaceOffset(is64_)); }
};

}  // namespace nuvo
