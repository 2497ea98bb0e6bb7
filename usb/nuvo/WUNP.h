// Request packets: a Windows-style I/O request packet reduced to a 96-byte
// header and a data part (for USB transfers, a Windows URB). Each packet
// travels alone in one parcel of the device connection's USB transport.
//
// Parcel buffer of one packet (little-endian; unwritten bytes are 0):
//   parcel  packet  width  field
//   0       -       16     reserved for the transport's numbered prefix
//   16      -       u32    type word: direction ^ 1 (0 client request, 1 server answer)
//   20      -       u32    body length: 96 + data length
//   24      0       u32    buffer size: 120 + data length (informational)
//   28      4       u32    buffer size again
//   32      8       u64    spare flag: 0 or 1 (read: set when not 0)
//   40      16      u8     flags: bit 0 64-bit, 1 isochronous, 2 early completion, 4 auto-in
//   44      20      u32    Irp
//   48      24      u32    Status (NTSTATUS)
//   56      32      u64    Information
//   64      40      u32    Cancel
//   68      44      u32    IndefService (not read from the wire)
//   72      48      u8     MajorFunction
//   73      49      u8     MinorFunction
//   80      56      32     Parameters (IO_STACK_LOCATION Parameters, 64-bit layout)
//   112     88      u32    data length
//   120     96      n      data
#pragma once

#include <cstddef>
#include <cstdint>
#include <functional>
#include <memory>
#include <optional>
#include <utility>
#include <vector>

#include "usb/nuvo/Compression.h"
#include "usb/nuvo/Urb.h"
#include "usb/nuvo/buffer.h"

namespace nuvo {

constexpr size_t kWunpHeaderBytes = 96;                 // packet header, parcel body offset 0
constexpr size_t kWunpParcelHeaderBytes = kParcelPrefixBytes + kWunpHeaderBytes;  // parcel bytes before the data
constexpr size_t kCompressMinBodyBytes = 160;           // shorter bodies are never compressed
constexpr size_t kParametersBytes = 32;
constexpr size_t kCallRecordBytes = 48;                 // data of an IRP_MJ_PNP_CALLBACK packet

// Packet header offsets (parcel body offsets).
constexpr size_t kOffBufferSize = 0;
constexpr size_t kOffSpare = 8;
constexpr size_t kOffFlags = 16;
constexpr size_t kOffIrp = 20;
constexpr size_t kOffStatus = 24;
constexpr size_t kOffInformation = 32;
constexpr size_t kOffCancel = 40;
constexpr size_t kOffIndefService = 44;
constexpr size_t kOffMajorFunction = 48;
constexpr size_t kOffMinorFunction = 49;
constexpr size_t kOffParameters = 56;
constexpr size_t kOffDataLength = 88;

constexpr uint8_t kFlag64Bit = 0x01;
constexpr uint8_t kFlagIsoch = 0x02;
constexpr uint8_t kFlagEarlyCompletion = 0x04;
constexpr uint8_t kFlagAutoIn = 0x10;

constexpr uint8_t kDirectionServer = 0;  // an answer from the server or the hub
constexpr uint8_t kDirectionClient = 1;  // a request from the client

constexpr uint8_t kIrpMjInternalDeviceControl = 0x0F;
constexpr uint8_t kIrpMjPnp = 0x1B;
constexpr uint8_t kIrpMjPnpCallback = 0xFF;  // the system's own call records
constexpr size_t kIoControlCodeOffset = 16;  // in Parameters, internal device control

// URB header: Length u16 at 0, Function u16 at 2, Status (USBD) u32 at 4.
constexpr size_t kUrbHeaderBytes32 = 16;
constexpr size_t kUrbHeaderBytes64 = 24;

class WUNP_common {
 public:
  WUNP_common() = default;
  WUNP_common(const WUNP_common&) = default;
  WUNP_common& operator=(const WUNP_common&) = default;
  virtual ~WUNP_common();

  uint32_t bufferSize[2] = {0, 0};  // as received; the serializer writes its own
  bool spare = false;
  bool is64 = false;  // the data uses the 64-bit Windows layouts
  bool isoch = false;
  bool earlyCompletion = false;  // the client completed this OUT transfer already; no answer
  bool autoIn = false;           // request: keep reading this IN endpoint; answer: pushed data
  uint32_t Irp = 0;
  uint32_t Status = 0;
  uint64_t Information = 0;
  uint32_t Cancel = 0;
  uint32_t IndefService = 0;
  uint8_t MajorFunction = 0;
  uint8_t MinorFunction = 0;
  uint8_t Parameters[kParametersBytes] = {};
  buffer data;

  uint8_t flags() const;
  void setFlags(uint8_t flags);
  uint32_t ioControlCode() const;
  void setIoControlCode(uint32_t code);
};

// A received packet, or one that a translator builds as an answer. Objects
// come from a class-wide pool; hold them in shared pointers made by make().
class WUNP_in : public WUNP_common {
 public:
  using Ptr = std::shared_ptr<WUNP_in>;
  // Completes an answer later: gets the completed packet, returns the one to send.
  using Callback = std::function<Ptr(const Ptr&)>;
  enum class Storage { Keep, Fresh };

  // A packet with every field 0 and empty buffers; the object and the shared
  // pointer's control block both come from pools (no allocation once warm).
  static Ptr make();

  // Keep: reuse as its own answer: Information and Status 0, both buffers
  // emptied (storage kept), callback cleared. Fresh: both buffers replaced by
  // new pooled buffers and the callback cleared.
  void reset(Storage storage = Storage::Keep);

  static void* operator new(size_t size);
  static void operator delete(void* p, size_t size);

  buffer extra;
  Callback callback;
};

// A request that the client sends and keeps until its answer.
class WUNP_out : public WUNP_common {
 public:
  using Ptr = std::shared_ptr<WUNP_out>;
  using ResponseHandler = std::function<void(const Ptr& request, const WUNP_in::Ptr& answer)>;
  using Completion = std::function<void(buffer)>;

  buffer request;           // the controller's transfer message, empty for the client's own requests
  uint64_t urbContext = 0;  // the controller's context of the transfer (key for cancelling)
  double deadline = 0;      // wall-clock seconds after which an isochronous OUT completes locally
  ResponseHandler responseHandler;
  Completion completion;
};

// Serializes a packet into a new parcel buffer (layout above). direction:
// kDirectionClient or kDirectionServer. With a non-zero algorithm and a body
// of at least 160 bytes the body is compressed: outLength becomes 96 + data
// length when the compressed parcel is returned, (size_t)-1 when it did not
// shrink; otherwise outLength is not written.
buffer serializeWunp(const WUNP_common& packet, int algorithm, uint8_t direction, size_t& outLength);
// The same parcel's first kWunpParcelHeaderBytes alone, uncompressed: its
// lengths count the packet's data, which a gathered write sends behind it
// from the packet's own buffer. Empty when the data is too large.
buffer serializeWunpHead(const WUNP_common& packet, uint8_t direction);

// Reads the body of a received parcel of type 2 or 3. Null when the body is
// shorter than the header. The data is min(data length word, bytes after the
// header); IndefService stays 0.
WUNP_in::Ptr receiveWunp(const uint8_t* body, size_t size);
inline WUNP_in::Ptr receiveWunp(const buffer& body) { return receiveWunp(body.data(), body.size()); }
// The same from a body read in two parts: the kWunpHeaderBytes of the header
// and the data after it, which becomes the packet's data without a copy.
WUNP_in::Ptr receiveWunp(const uint8_t* header, buffer data);

// Name for a quiet URB access check: no log line, the packet unchanged.
inline const char* const kQuietCheck = reinterpret_cast<const char*>(~uintptr_t{0});

// The URB access check: the view (Urb.h) of the layout the 64-bit flag
// selects, over the whole data, when the data holds the header and at least
// the header's Length. Otherwise (unless quiet) Status becomes
// STATUS_INVALID_PARAMETER and a line is logged.
UrbViews urbAccess(WUNP_common& packet, const char* name);

// MajorFunction 0x0F, IoControlCode low 16 bits below 4, and the URB access check.
bool hasURB(WUNP_common& packet);

// Writes a USBD status into the URB and sets Status from it.
void setUrbStatusOn(WUNP_common& packet, uint32_t usbdStatus);
template <class Packet>
std::shared_ptr<Packet> setUrbStatus(std::shared_ptr<Packet> packet, uint32_t usbdStatus) {
  setUrbStatusOn(*packet, usbdStatus);
  return packet;
}

// Writes TransferBufferLength of the selected URB; false when there is no URB
// or the data is too short to hold the field.
bool setTransferLength(WUNP_common& packet, uint32_t length);

// Interface records (USBD_INTERFACE_INFORMATION) inside select-configuration
// and select-interface URBs.
constexpr size_t kSelectConfigurationRecords32 = 24;  // offset of the first interface record
constexpr size_t kSelectConfigurationRecords64 = 40;
constexpr size_t kSelectInterfaceRecord32 = 20;
constexpr size_t kSelectInterfaceRecord64 = 32;
constexpr size_t kInterfaceNumberOfPipes32 = 12;      // NumberOfPipes in an interface record
constexpr size_t kInterfaceNumberOfPipes64 = 16;

// Bytes of an interface record: 36 + 20 x (pipes - 1) or 48 + 24 x (pipes -
// 1), with pipes = numberOfPipes, or expectedPipes when that is 0. In 64-bit
// arithmetic, so a peer's pipe count cannot wrap it.
uint64_t interfaceRecordLength(bool is64, uint32_t numberOfPipes, uint32_t expectedPipes);
// Length of a select-interface URB: the record's offset plus its length.
// Empty when the record's NumberOfPipes lies past the data.
std::optional<uint64_t> selectInterfaceUrbLength(const UrbView& urb, uint32_t expectedPipes);
// Length of a select-configuration URB with one record per entry of
// expectedPipes laid end to end. Empty when a record lies past the data.
std::optional<uint64_t> selectConfigurationUrbLength(const UrbView& urb, const std::vector<uint32_t>& expectedPipes);

// The data of a call record (IRP_MJ_PNP_CALLBACK) when it holds 48 bytes, else null.
uint8_t* callRecord(WUNP_common& packet);

// A raw parcel: 16 reserved bytes, type word, size, then the bytes.
buffer makeParcel(uint32_t type, const buffer& body);

}  // namespace nuvo
