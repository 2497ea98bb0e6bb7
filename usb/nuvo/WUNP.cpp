/*
 * Converts WUNP packets to and from their little-endian wire form and gives bounds-checked access
 * to the URB in a packet's data. Outgoing packets get a prefix and a fixed header, followed by the
 * data and optionally compressed; incoming ones are rebuilt from header and data into pooled
 * WUNP_in objects. Code that touches a URB goes through urbAccess first, which checks the sizes
 * and, unless asked to be quiet, records a failure in the packet's Status. The length functions at
 * the end work out how many bytes a select URB needs from the pipe counts stored in it.
 */
#include "usb/nuvo/WUNP.h"

#include <boost/pool/pool_alloc.hpp>
#include <boost/pool/singleton_pool.hpp>
#include <cstring>
#include <mutex>
#include <new>

#include "common/core/PathCounters.h"
#include "usb/nuvo/Compression.h"
#include "usb/nuvo/LittleEndian.h"
#include "usb/nuvo/Log.h"
#include "usb/nuvo/StatusMaps.h"
#include "usb/nuvo/wdk/NtStatus.h"
#include "usb/nuvo/wdk/UsbdStatus.h"

namespace nuvo {

namespace {

using namespace wdk;

constexpr size_t kIoControlFunctionLimit = 4;  // IoControlCode & 0xFFFF below this: a URB submission

// The tag gives these objects a pool of their own, since Boost's singleton_pool is told apart by
// its template arguments, not by the object size alone.
struct WunpInPoolTag {};
using WunpInPool = boost::singleton_pool<WunpInPoolTag, sizeof(WUNP_in), boost::default_user_allocator_new_delete,
                                         std::mutex, 32, 0>;

// Control blocks of WUNP_in shared pointers.
using ControlBlockAllocator = boost::fast_pool_allocator<WUNP_in, boost::default_user_allocator_new_delete, std::mutex>;

}  // namespace

WUNP_common::~WUNP_common() = default;

// Must mirror setFlags bit for bit: this byte goes out in the header, and the receiving end
// unpacks it there.
uint8_t WUNP_common::flags() const {
  return static_cast<uint8_t>((is64 ? kFlag64Bit : 0) | (isoch ? kFlagIsoch : 0) |
                              (earlyCompletion ? kFlagEarlyCompletion : 0) | (autoIn ? kFlagAutoIn : 0));
}

void WUNP_common::setFlags(uint8_t flags) {
  is64 = (flags & kFlag64Bit) != 0;
  isoch = (flags & kFlagIsoch) != 0;
  earlyCompletion = (flags & kFlagEarlyCompletion) != 0;
  autoIn = (flags & kFlagAutoIn) != 0;
}

uint32_t WUNP_common::ioControlCode() const { return le::load32(Parameters + kIoControlCodeOffset); }

void WUNP_common::setIoControlCode(uint32_t code) { le::store32(Parameters + kIoControlCodeOffset, code); }

void* WUNP_in::operator new(size_t size) {
  // A derived class has another size and would not fit the pool's blocks, so it goes to the global
  // heap. operator delete makes the same test on the size, and the two have to stay in step, or a
  // block would be returned to the wrong allocator.
  if (size != sizeof(WUNP_in)) return ::operator new(size);
  void* p = WunpInPool::malloc();
  // The pool reports exhaustion with null, whereas a throwing operator new must not return null.
  if (p == nullptr) throw std::bad_alloc();
  return p;
}

void WUNP_in::operator delete(void* p, size_t size) {
  if (p == nullptr) return;
  if (size != sizeof(WUNP_in)) {
    ::operator delete(p);
    return;
  }
  WunpInPool::free(p);
}

WUNP_in::Ptr WUNP_in::make() {
  // The object and the control block come from separate pools: the deleter's delete reaches the
  // class's operator delete, while the allocator argument serves the control block.
  return Ptr(new WUNP_in(), [](WUNP_in* p) { delete p; }, ControlBlockAllocator());
}

// Fresh gives the packet new buffers and leaves Information and Status as they are; otherwise the
// existing buffers are emptied and both fields zeroed. The callback is dropped either way.
void WUNP_in::reset(Storage storage) {
  if (storage == Storage::Fresh) {
    data = buffer::create();
    extra = buffer::create();
  } else {
    Information = 0;
    Status = 0;
    data.clear();
    extra.clear();
  }
  callback = nullptr;
}

namespace {

// The size words cannot describe more; no peer would take it either.
bool fitsParcel(const WUNP_common& packet, const char* name) {
  const size_t n = packet.data.size();
  // Compares by subtraction, because adding the header size to n first could wrap where size_t has
  // 32 bits.
  if (n <= UINT32_MAX - kWunpParcelHeaderBytes) return true;
  writeLog(kLogError, "%s: data of %zu bytes too large, irp %u", name, n, packet.Irp);
  return false;
}

// The kWunpParcelHeaderBytes in front of the data, for data of n bytes.
void writeParcelHead(uint8_t* p, const WUNP_common& packet, uint32_t type, size_t n) {
  // The buffer arrives uninitialised from createForOverwrite. Clearing it first means that bytes
  // no store below reaches, such as the first 16, go out as zeros.
  std::memset(p, 0, kWunpParcelHeaderBytes);
  le::store32(p + 16, type);
  le::store32(p + 20, static_cast<uint32_t>(kWunpHeaderBytes + n));
  uint8_t* h = p + 24;
  // Both of these words count the entire parcel, prefix included, while the word at 20 counts only
  // what follows the prefix.
  le::store32(h + kOffBufferSize, static_cast<uint32_t>(kWunpParcelHeaderBytes + n));
  le::store32(h + kOffBufferSize + 4, static_cast<uint32_t>(kWunpParcelHeaderBytes + n));
  le::store64(h + kOffSpare, packet.spare ? 1 : 0);
  h[kOffFlags] = packet.flags();
  le::store32(h + kOffIrp, packet.Irp);
  le::store32(h + kOffStatus, packet.Status);
  le::store64(h + kOffInformation, packet.Information);
  le::store32(h + kOffCancel, packet.Cancel);
  le::store32(h + kOffIndefService, packet.IndefService);
  h[kOffMajorFunction] = packet.MajorFunction;
  h[kOffMinorFunction] = packet.MinorFunction;
  std::memcpy(h + kOffParameters, packet.Parameters, kParametersBytes);
  le::store32(h + kOffDataLength, static_cast<uint32_t>(n));
}

}  // namespace

buffer serializeWunpHead(const WUNP_common& packet, uint8_t direction) {
  if (!fitsParcel(packet, "serializeWunpHead")) return buffer::create();
  buffer head = buffer::createForOverwrite(kWunpParcelHeaderBytes);
  // The type is the direction with its lowest bit flipped, so 0 becomes 1 and 1 becomes 0. The
  // length words already include packet.data although only the headers are returned, so the data
  // must be sent right behind them.
  writeParcelHead(head.data(), packet, static_cast<uint32_t>(direction ^ 1), packet.data.size());
  return head;
}

// outLength is written only when compression is attempted: the uncompressed body size on success,
// the largest size_t on failure. In the other cases it keeps the caller's value, so set it before
// the call. Data that is too large gives an empty buffer.
buffer serializeWunp(const WUNP_common& packet, int algorithm, uint8_t direction, size_t& outLength) {
  const size_t n = packet.data.size();
  if (!fitsParcel(packet, "serializeWunp")) return buffer::create();
  // Every byte is written: the headers zeroed and filled, the data copied.
  buffer parcel = buffer::createForOverwrite(kWunpParcelHeaderBytes + n);
  uint8_t* p = parcel.data();
  const uint32_t type = static_cast<uint32_t>(direction ^ 1);
  writeParcelHead(p, packet, type, n);
  uint8_t* h = p + kParcelPrefixBytes;
  if (n > 0) {
    std::memcpy(h + kWunpHeaderBytes, packet.data.data(), n);
    // A client's request goes towards the device, a server's answer back.
    nexalis::PathCounters::Copy(direction == kDirectionClient ? nexalis::PathCounters::Direction::kOut
                                                              : nexalis::PathCounters::Direction::kIn,
                                n);
  }

  const size_t body = kWunpHeaderBytes + n;
  if (algorithm != kCompressNone && body >= kCompressMinBodyBytes) {
    // The body starts after the prefix, so the type is handed over separately. On success the
    // compressed buffer replaces the whole parcel; on failure the plain parcel built above is
    // still returned.
    buffer compressed = compress(algorithm, &type, h, body);
    if (!compressed) {
      outLength = static_cast<size_t>(-1);
    } else {
      outLength = body;
      return compressed;
    }
  }
  return parcel;
}

namespace {

// The header's fields (kWunpHeaderBytes at body) into packet.
void readWunpHeader(const uint8_t* body, WUNP_in& packet) {
  packet.bufferSize[0] = le::load32(body + kOffBufferSize);
  packet.bufferSize[1] = le::load32(body + kOffBufferSize + 4);
  packet.spare = le::load64(body + kOffSpare) != 0;
  packet.setFlags(body[kOffFlags]);
  packet.Irp = le::load32(body + kOffIrp);
  packet.Status = le::load32(body + kOffStatus);
  packet.Information = le::load64(body + kOffInformation);
  packet.Cancel = le::load32(body + kOffCancel);
  packet.MajorFunction = body[kOffMajorFunction];
  packet.MinorFunction = body[kOffMinorFunction];
  std::memcpy(packet.Parameters, body + kOffParameters, kParametersBytes);
}

}  // namespace

// For a header and data that were received separately. No size comes with the header, so the
// caller must make sure that kWunpHeaderBytes are readable there.
WUNP_in::Ptr receiveWunp(const uint8_t* header, buffer data) {
  if (header == nullptr) return nullptr;
  WUNP_in::Ptr packet = WUNP_in::make();
  readWunpHeader(header, *packet);
  // The peer's data length word is trusted only as far as the bytes received.
  const uint64_t declared = le::load32(header + kOffDataLength);
  // Only ever shortens: with 16 bytes received and 10 declared, 10 remain; with 10 received and 16
  // declared, the 10 stay.
  if (declared < data.size()) data.resize(static_cast<size_t>(declared));
  if (!data.empty()) packet->data = std::move(data);
  return packet;
}

WUNP_in::Ptr receiveWunp(const uint8_t* body, size_t size) {
  // The size test also keeps the subtraction below from wrapping when the body is shorter than a
  // header.
  if (body == nullptr || size < kWunpHeaderBytes) return nullptr;
  WUNP_in::Ptr packet = WUNP_in::make();
  readWunpHeader(body, *packet);
  // The peer's data length word is trusted only as far as the bytes received.
  const uint64_t declared = le::load32(body + kOffDataLength);
  const uint64_t present = static_cast<uint64_t>(size) - kWunpHeaderBytes;
  const size_t n = static_cast<size_t>(std::min(declared, present));
  if (n > 0) packet->data.assign(body + kWunpHeaderBytes, n);
  return packet;
}

// At most one of the two views returned is set, the one that matches is64, and neither is on
// failure. The view works on the bytes of packet.data, so fetch it again after that buffer is
// replaced or resized.
UrbViews urbAccess(WUNP_common& packet, const char* name) {
  const size_t size = packet.data.size();
  const size_t header = packet.is64 ? kUrbHeaderBytes64 : kUrbHeaderBytes32;
  // The Length word is read (and logged) whenever its two bytes are inside
  // the data, also when the data is shorter than the header.
  const uint16_t length = size >= sizeof(uint16_t) ? le::load16(packet.data.data()) : 0;
  // The last comparison holds the URB to its own Length word: 100 bytes of data with a Length of
  // 120 are refused even though the header fits.
  const bool ok = size != 0 && size >= header && size >= length;
  if (!ok) {
    if (name != kQuietCheck) {
      packet.Status = STATUS_INVALID_PARAMETER;
      writeLog(kLogError, "%s: buffer size(%zu) less than UrbHeader(%zu) or UrbHeader.Length(%u), irp %d",
               name != nullptr ? name : "", size, size == 0 ? size_t{0} : header, static_cast<unsigned>(length),
               static_cast<int>(packet.Irp));
    }
    return {};
  }
  UrbView view(packet.data.data(), size, packet.is64);
  return packet.is64 ? UrbViews{UrbView(), view} : UrbViews{view, UrbView()};
}

bool hasURB(WUNP_common& packet) {
  // These two tests come before urbAccess so that packets which are not URB submissions keep their
  // Status. A submission with a malformed URB is marked STATUS_INVALID_PARAMETER by this query.
  if (packet.MajorFunction != kIrpMjInternalDeviceControl) return false;
  if ((packet.ioControlCode() & 0xFFFF) >= kIoControlFunctionLimit) return false;
  return static_cast<bool>(selectedUrb(urbAccess(packet, "hasURB")));
}

void setUrbStatusOn(WUNP_common& packet, uint32_t usbdStatus) {
  const UrbView urb = selectedUrb(urbAccess(packet, "setUrbStatus"));
  // Without a URB the check has left STATUS_INVALID_PARAMETER: a failure
  // must not turn into the success a USBD status of 0 would give.
  if (!urb) return;
  urb.setStatus(usbdStatus);  // inside: the check saw the header
  packet.Status = usbdStatusToNtStatus(usbdStatus);
}

// False without a usable URB, in which case urbAccess has already put the failure in Status;
// otherwise the view decides whether the length could be stored.
bool setTransferLength(WUNP_common& packet, uint32_t length) {
  const UrbView urb = selectedUrb(urbAccess(packet, "setTransferLength"));
  if (!urb) return false;
  return urb.setTransferBufferLength(length);
}

uint64_t interfaceRecordLength(bool is64, uint32_t numberOfPipes, uint32_t expectedPipes) {
  const int64_t pipes = numberOfPipes != 0 ? numberOfPipes : expectedPipes;
  // The base sizes include one pipe, hence pipes - 1. Two pipes take 48 + 24 = 72 bytes in the
  // 64-bit layout and 36 + 20 = 56 in the 32-bit one. The arithmetic is signed because no pipes at
  // all makes the factor -1.
  const int64_t length = is64 ? 48 + 24 * (pipes - 1) : 36 + 20 * (pipes - 1);
  return static_cast<uint64_t>(length);  // 16 or 24 for no pipes at all
}

std::optional<uint64_t> selectInterfaceUrbLength(const UrbView& urb, uint32_t expectedPipes) {
  const size_t record = urb.is64() ? kSelectInterfaceRecord64 : kSelectInterfaceRecord32;
  const size_t field = record + (urb.is64() ? kInterfaceNumberOfPipes64 : kInterfaceNumberOfPipes32);
  // The pipe count must lie inside the URB before it is read. The length returned is what the URB
  // needs and may exceed urb.size(), so comparing the two is left to the caller.
  if (!urb.fits(field, 4)) return std::nullopt;
  return record + interfaceRecordLength(urb.is64(), urb.u32(field), expectedPipes);
}

std::optional<uint64_t> selectConfigurationUrbLength(const UrbView& urb, const std::vector<uint32_t>& expectedPipes) {
  uint64_t length = urb.is64() ? kSelectConfigurationRecords64 : kSelectConfigurationRecords32;
  const size_t pipesField = urb.is64() ? kInterfaceNumberOfPipes64 : kInterfaceNumberOfPipes32;
  for (uint32_t expected : expectedPipes) {
    // Records lie back to back, so length is both the sum so far and the start of the next record.
    // Testing it against urb.size() first keeps the cast to size_t from cutting off a huge value.
    if (length > urb.size() || !urb.fits(static_cast<size_t>(length) + pipesField, 4)) return std::nullopt;
    length += interfaceRecordLength(urb.is64(), urb.u32(static_cast<size_t>(length) + pipesField), expected);
  }
  // The last record has only had its pipe count checked, so this sum can still be larger than the
  // URB.
  return length;
}

// The pointer leads into packet.data, so it must not be kept beyond a change of that buffer; data
// shorter than a call record gives null.
uint8_t* callRecord(WUNP_common& packet) {
  return packet.data.size() >= kCallRecordBytes ? packet.data.data() : nullptr;
}

buffer makeParcel(uint32_t type, const buffer& body) {
  const size_t n = body.size();
  buffer parcel = buffer::create(kParcelPrefixBytes + n);
  // Uses the same prefix layout as writeParcelHead, with the type at 16 and the length of what
  // follows at 20.
  le::store32(parcel.data() + 16, type);
  le::store32(parcel.data() + 20, static_cast<uint32_t>(n));
  if (n > 0) std::memcpy(parcel.data() + kParcelPrefixBytes, body.data(), n);
  return parcel;
}

}  // namespace nuvo
