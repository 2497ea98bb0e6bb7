// The URB view: nuvo::UrbView reads and writes a URB at the start of a
// request packet's data, and nuvo::UsbdInterfaceInformation one
// USBD_INTERFACE_INFORMATION record inside it, in the 32-bit or the 64-bit
// Windows layout (the packet's 64-bit flag chooses). Every field of both is
// reached through one bounded accessor: a field that would lie outside the
// view reads as 0 and is not written (the setter returns false), so a peer's
// lengths and counts never lead outside the data. Callers check the URB's
// Length against the structure they expect, or test fits(), before relying
// on a field; the view only guarantees that nothing outside it is touched.
#pragma once

#include <cstddef>
#include <cstdint>
#include <utility>

#include "usb/nuvo/wdk/Urb.h"

namespace nuvo {

// Bytes of a layout's structure or field offset.
#define NUVO_LAYOUT_SIZE(type, is64) ((is64) ? sizeof(wdk::type##64) : sizeof(wdk::type##32))
#define NUVO_LAYOUT_OFFSET(type, field, is64) ((is64) ? offsetof(wdk::type##64, field) : offsetof(wdk::type##32, field))

class ByteView {
 public:
  ByteView() = default;
  ByteView(uint8_t* bytes, size_t size, bool is64) : bytes_(bytes), size_(size), is64_(is64) {}

  bool isNull() const { return bytes_ == nullptr; }
  void setNull() { *this = ByteView(); }
  bool is64() const { return is64_; }
  uint8_t* bytes() const { return bytes_; }
  size_t size() const { return size_; }
  // Whether `width` bytes at `offset` lie inside the view (no overflow for any offset).
  bool fits(size_t offset, size_t width) const { return bytes_ && offset <= size_ && width <= size_ - offset; }
  // Bytes of a pointer or handle in this layout.
  size_t ptrBytes() const { return is64_ ? 8 : 4; }

  uint8_t u8(size_t offset) const { return fits(offset, 1) ? bytes_[offset] : 0; }
  uint16_t u16(size_t offset) const;
  uint32_t u32(size_t offset) const;
  uint64_t u64(size_t offset) const;
  // A pointer or handle: 4 bytes in the 32-bit layout, 8 in the 64-bit one.
  uint64_t ptr(size_t offset) const { return is64_ ? u64(offset) : u32(offset); }

  // False, and nothing written, when the field lies outside the view.
  bool setU8(size_t offset, uint8_t v) const;
  bool setU16(size_t offset, uint16_t v) const;
  bool setU32(size_t offset, uint32_t v) const;
  bool setU64(size_t offset, uint64_t v) const;
  // Handles go out as the low 4 bytes in the 32-bit layout.
  bool setPtr(size_t offset, uint64_t v) const {
    return is64_ ? setU64(offset, v) : setU32(offset, static_cast<uint32_t>(v));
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
  bool pipeFits(size_t i) const { return i < size_ && fits(pipeOffset(i), pipeBytes(is64_)); }

  uint16_t Length() const { return u16(0); }
  uint8_t InterfaceNumber() const { return u8(2); }
  uint8_t AlternateSetting() const { return u8(3); }
  uint8_t Class() const { return u8(4); }
  uint8_t SubClass() const { return u8(5); }
  uint8_t Protocol() const { return u8(6); }
  uint64_t InterfaceHandle() const { return ptr(8); }
  uint32_t NumberOfPipes() const { return u32(numberOfPipesOffset(is64_)); }

  bool setLength(uint16_t v) const { return setU16(0, v); }
  bool setInterfaceNumber(uint8_t v) const { return setU8(2, v); }
  bool setAlternateSetting(uint8_t v) const { return setU8(3, v); }
  bool setClass(uint8_t v) const { return setU8(4, v); }
  bool setSubClass(uint8_t v) const { return setU8(5, v); }
  bool setProtocol(uint8_t v) const { return setU8(6, v); }
  bool setInterfaceHandle(uint64_t v) const { return setPtr(8, v); }
  bool setNumberOfPipes(uint32_t v) const { return setU32(numberOfPipesOffset(is64_), v); }

  // Pipe i's fields.
  uint16_t MaximumPacketSize(size_t i) const { return u16(pipeField(i, 0)); }
  uint8_t EndpointAddress(size_t i) const { return u8(pipeField(i, 2)); }
  uint8_t Interval(size_t i) const { return u8(pipeField(i, 3)); }
  uint32_t PipeType(size_t i) const { return u32(pipeField(i, 4)); }
  uint64_t PipeHandle(size_t i) const { return ptr(pipeField(i, 8)); }
  uint32_t MaximumTransferSize(size_t i) const { return u32(pipeField(i, transferSizeOffset())); }
  uint32_t PipeFlags(size_t i) const { return u32(pipeField(i, transferSizeOffset() + 4)); }

  bool setMaximumPacketSize(size_t i, uint16_t v) const { return setU16(pipeField(i, 0), v); }
  bool setEndpointAddress(size_t i, uint8_t v) const { return setU8(pipeField(i, 2), v); }
  bool setInterval(size_t i, uint8_t v) const { return setU8(pipeField(i, 3), v); }
  bool setPipeType(size_t i, uint32_t v) const { return setU32(pipeField(i, 4), v); }
  bool setPipeHandle(size_t i, uint64_t v) const { return setPtr(pipeField(i, 8), v); }
  bool setMaximumTransferSize(size_t i, uint32_t v) const { return setU32(pipeField(i, transferSizeOffset()), v); }
  bool setPipeFlags(size_t i, uint32_t v) const { return setU32(pipeField(i, transferSizeOffset() + 4), v); }

  static size_t numberOfPipesOffset(bool is64) {
    return NUVO_LAYOUT_OFFSET(USBD_INTERFACE_INFORMATION, NumberOfPipes, is64);
  }

 private:
  size_t transferSizeOffset() const { return NUVO_LAYOUT_OFFSET(USBD_PIPE_INFORMATION, MaximumTransferSize, is64_); }
  size_t pipeOffset(size_t i) const { return headerBytes(is64_) + pipeBytes(is64_) * i; }
  // Offset of a field of pipe i; SIZE_MAX (refused by every accessor) for an
  // index no record inside the view could have, so no peer count wraps it.
  size_t pipeField(size_t i, size_t field) const { return i < size_ ? pipeOffset(i) + field : SIZE_MAX; }
};

// A URB: the header, the fields of the transfer and request URBs that the
// translators read or write, and the interface records of the
// select-configuration and select-interface URBs. Fields of structures that
// share an offset in both layouts (PipeHandle, TransferFlags,
// TransferBufferLength of every transfer and control request URB) have one
// accessor.
class UrbView : public ByteView {
 public:
  using ByteView::ByteView;

  explicit operator bool() const { return bytes_ != nullptr; }

  static size_t headerBytes(bool is64) { return NUVO_LAYOUT_SIZE(URB_HEADER, is64); }
  size_t headerBytes() const { return headerBytes(is64_); }

  // URB_HEADER.
  uint16_t Length() const { return u16(0); }
  uint16_t Function() const { return u16(2); }
  uint32_t Status() const { return u32(4); }
  bool setLength(uint16_t v) const { return setU16(0, v); }
  bool setFunction(uint16_t v) const { return setU16(2, v); }
  bool setStatus(uint32_t v) const { return setU32(4, v); }

  // Transfer URBs (bulk or interrupt, isochronous, control) and pipe requests.
  static size_t pipeHandleOffset(bool is64) {
    return NUVO_LAYOUT_OFFSET(URB_BULK_OR_INTERRUPT_TRANSFER, PipeHandle, is64);
  }
  static size_t transferFlagsOffset(bool is64) {
    return NUVO_LAYOUT_OFFSET(URB_BULK_OR_INTERRUPT_TRANSFER, TransferFlags, is64);
  }
  static size_t transferBufferLengthOffset(bool is64) {
    return NUVO_LAYOUT_OFFSET(URB_BULK_OR_INTERRUPT_TRANSFER, TransferBufferLength, is64);
  }
  uint64_t PipeHandle() const { return ptr(pipeHandleOffset(is64_)); }
  uint32_t TransferFlags() const { return u32(transferFlagsOffset(is64_)); }
  uint32_t TransferBufferLength() const { return u32(transferBufferLengthOffset(is64_)); }
  bool setPipeHandle(uint64_t v) const { return setPtr(pipeHandleOffset(is64_), v); }
  bool setTransferFlags(uint32_t v) const { return setU32(transferFlagsOffset(is64_), v); }
  bool setTransferBufferLength(uint32_t v) const { return setU32(transferBufferLengthOffset(is64_), v); }
  // The TransferBuffer pointer field (its value means nothing to the peer).
  uint64_t TransferBuffer() const { return ptr(NUVO_LAYOUT_OFFSET(URB_BULK_OR_INTERRUPT_TRANSFER, TransferBuffer, is64_)); }
  bool setTransferBuffer(uint64_t v) const {
    return setPtr(NUVO_LAYOUT_OFFSET(URB_BULK_OR_INTERRUPT_TRANSFER, TransferBuffer, is64_), v);
  }

  // URB_CONTROL_TRANSFER(_EX): the setup packet, and the EX form's Timeout.
  static size_t setupPacketOffset(bool is64) { return NUVO_LAYOUT_OFFSET(URB_CONTROL_TRANSFER, SetupPacket, is64); }
  // The 8 setup bytes into `out`; false (out zeroed) when they lie outside.
  bool SetupPacket(uint8_t out[8]) const;
  bool setSetupPacket(const uint8_t setup[8]) const;
  uint32_t Timeout() const { return u32(NUVO_LAYOUT_OFFSET(URB_CONTROL_TRANSFER_EX, Timeout, is64_)); }

  // The control request URBs (descriptor, feature, status, vendor or class,
  // get interface): their request fields share the setup area's offsets.
  uint8_t Request() const { return u8(NUVO_LAYOUT_OFFSET(URB_CONTROL_VENDOR_OR_CLASS_REQUEST, Request, is64_)); }
  uint16_t Value() const { return u16(NUVO_LAYOUT_OFFSET(URB_CONTROL_VENDOR_OR_CLASS_REQUEST, Value, is64_)); }
  uint16_t Index() const { return u16(NUVO_LAYOUT_OFFSET(URB_CONTROL_VENDOR_OR_CLASS_REQUEST, Index, is64_)); }
  uint8_t DescriptorIndex() const { return u8(NUVO_LAYOUT_OFFSET(URB_CONTROL_DESCRIPTOR_REQUEST, Index, is64_)); }
  uint8_t DescriptorType() const {
    return u8(NUVO_LAYOUT_OFFSET(URB_CONTROL_DESCRIPTOR_REQUEST, DescriptorType, is64_));
  }
  uint16_t LanguageId() const { return u16(NUVO_LAYOUT_OFFSET(URB_CONTROL_DESCRIPTOR_REQUEST, LanguageId, is64_)); }
  uint16_t FeatureSelector() const {
    return u16(NUVO_LAYOUT_OFFSET(URB_CONTROL_FEATURE_REQUEST, FeatureSelector, is64_));
  }
  uint16_t Interface() const { return u16(NUVO_LAYOUT_OFFSET(URB_CONTROL_GET_INTERFACE_REQUEST, Interface, is64_)); }
  bool setRequest(uint8_t v) const {
    return setU8(NUVO_LAYOUT_OFFSET(URB_CONTROL_VENDOR_OR_CLASS_REQUEST, Request, is64_), v);
  }
  bool setValue(uint16_t v) const {
    return setU16(NUVO_LAYOUT_OFFSET(URB_CONTROL_VENDOR_OR_CLASS_REQUEST, Value, is64_), v);
  }
  bool setIndex(uint16_t v) const {
    return setU16(NUVO_LAYOUT_OFFSET(URB_CONTROL_VENDOR_OR_CLASS_REQUEST, Index, is64_), v);
  }

  // URB_ISOCH_TRANSFER.
  uint32_t StartFrame() const { return u32(NUVO_LAYOUT_OFFSET(URB_ISOCH_TRANSFER, StartFrame, is64_)); }
  uint32_t NumberOfPackets() const { return u32(NUVO_LAYOUT_OFFSET(URB_ISOCH_TRANSFER, NumberOfPackets, is64_)); }
  uint32_t ErrorCount() const { return u32(NUVO_LAYOUT_OFFSET(URB_ISOCH_TRANSFER, ErrorCount, is64_)); }
  bool setStartFrame(uint32_t v) const { return setU32(NUVO_LAYOUT_OFFSET(URB_ISOCH_TRANSFER, StartFrame, is64_), v); }
  bool setNumberOfPackets(uint32_t v) const {
    return setU32(NUVO_LAYOUT_OFFSET(URB_ISOCH_TRANSFER, NumberOfPackets, is64_), v);
  }
  bool setErrorCount(uint32_t v) const { return setU32(NUVO_LAYOUT_OFFSET(URB_ISOCH_TRANSFER, ErrorCount, is64_), v); }
  // Packet descriptor i (Offset, Length, Status, 12 bytes each from
  // isoPacketOffset); a descriptor outside the view reads 0 and is not written.
  static size_t isoPacketOffset(bool is64) { return NUVO_LAYOUT_OFFSET(URB_ISOCH_TRANSFER, IsoPacket, is64); }
  static constexpr size_t kIsoPacketBytes = sizeof(wdk::USBD_ISO_PACKET_DESCRIPTOR);
  // How many whole descriptors the URB's Length and the view hold.
  size_t isoPacketsHeld() const;
  uint32_t IsoPacketOffset(size_t i) const { return u32(isoField(i, 0)); }
  uint32_t IsoPacketLength(size_t i) const { return u32(isoField(i, 4)); }
  uint32_t IsoPacketStatus(size_t i) const { return u32(isoField(i, 8)); }
  bool setIsoPacketOffset(size_t i, uint32_t v) const { return setU32(isoField(i, 0), v); }
  bool setIsoPacketLength(size_t i, uint32_t v) const { return setU32(isoField(i, 4), v); }
  bool setIsoPacketStatus(size_t i, uint32_t v) const { return setU32(isoField(i, 8), v); }

  // URB_GET_CURRENT_FRAME_NUMBER.
  bool setFrameNumber(uint32_t v) const {
    return setU32(NUVO_LAYOUT_OFFSET(URB_GET_CURRENT_FRAME_NUMBER, FrameNumber, is64_), v);
  }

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
  bool setConfigurationHandle(uint64_t v) const {
    return setPtr(NUVO_LAYOUT_OFFSET(URB_SELECT_CONFIGURATION, ConfigurationHandle, is64_), v);
  }
  bool setConfigurationDescriptor(uint64_t v) const {
    return setPtr(NUVO_LAYOUT_OFFSET(URB_SELECT_CONFIGURATION, ConfigurationDescriptor, is64_), v);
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
  bool setSelectInterfaceConfigurationHandle(uint64_t v) const {
    return setPtr(NUVO_LAYOUT_OFFSET(URB_SELECT_INTERFACE, ConfigurationHandle, is64_), v);
  }

  // The bytes that follow the URB (from its Length to the end of the view);
  // (null, 0) when the Length passes the view.
  std::pair<uint8_t*, size_t> trailing() const;

 private:
  // Offset of a field of descriptor i; SIZE_MAX (refused by every accessor)
  // for an index no descriptor inside the view could have.
  size_t isoField(size_t i, size_t field) const {
    return i < size_ ? isoPacketOffset(is64_) + kIsoPacketBytes * i + field : SIZE_MAX;
  }
};

// What the URB access check returns: (32-bit view, 64-bit view), at most one set.
using UrbViews = std::pair<UrbView, UrbView>;
inline UrbView selectedUrb(const UrbViews& views) { return views.first ? views.first : views.second; }

}  // namespace nuvo
