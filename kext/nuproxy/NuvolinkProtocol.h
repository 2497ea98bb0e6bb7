// The protocol between the daemon and the proxy service's user client
// (NuvolinkUserClient): client types, external-method selectors, the three
// shared data queues and the records that travel on them, and the retry
// series with which the kernel side puts a request on a full queue.
//
// Both sides include this header: the kernel extensions (kext/nuproxy,
// kext/nuvhci) and the daemon's driver bridge and log reader. Every record is
// packed and little-endian; "reserved" fields are written as 0 and never
// read. Offsets and sizes are checked at compile time below each record.
#pragma once

#include <array>
#include <bit>
#include <cstddef>
#include <cstdint>

namespace nuvolink {

static_assert(std::endian::native == std::endian::little,
              "the records are little-endian and read in place");

// ---------------------------------------------------------------------------
// Client types: the `type` argument of the open, kept by the client.
// ---------------------------------------------------------------------------
enum NuvhciClientType : uint32_t {
  NUVHCI_CLIENT_CONTROLLER = 1,  // one per daemon: transfers and device operations
  NUVHCI_CLIENT_LOGGER = 2,      // receives kernel log records; up to kMaxLoggers at a time
};
inline constexpr unsigned kMaxLoggers = 64;

// ---------------------------------------------------------------------------
// Shared data queues: memory types of the mapping and of the notification
// port registration. A controller client makes all three when it is
// initialised, a logger client only the logs queue.
// ---------------------------------------------------------------------------
enum NuvhciQueueType : uint32_t {
  NUVHCI_QUEUE_REQUESTS = 0,   // kernel -> daemon; notification port type 0
  NUVHCI_QUEUE_RESPONSES = 1,  // daemon -> kernel, read inside methods 0 and 6; no port
  NUVHCI_QUEUE_LOGS = 2,       // kernel -> daemon; notification port type 2
};
inline constexpr uint32_t kQueueEntries = 8;             // entries per queue
inline constexpr uint32_t kQueueEntryBytes = 0x20000;    // bytes of data per entry (131,072)
inline constexpr uint32_t kQueueEntryHeaderBytes = 4;    // the queue's size word before each entry
inline constexpr uint32_t kQueueBytes = kQueueEntries * (kQueueEntryBytes + kQueueEntryHeaderBytes);

// ---------------------------------------------------------------------------
// Registry names and properties the daemon looks up.
// ---------------------------------------------------------------------------
inline constexpr const char* kProxyClassName = "NuvolinkProxy";  // "IOService:/IOResources/NuvolinkProxy"
inline constexpr const char* kRootClassName = "NuvolinkRoot";    // "IOService:/IOResources/NuvolinkRoot"
// Class and registry name of every user client (children of the proxy).
inline constexpr const char* kUserClientClassName = "NuvolinkUserClient";
// Number (32 bits): the process id of the client's owner, 0 for the kernel.
inline constexpr const char* kPidKey = "PID";
// Set of numbers (32 bits): the local USB locations a controller client claims.
inline constexpr const char* kClaimedKey = "Claimed";
// Dictionary of a controller client: device id in lower-case hexadecimal
// text without prefix ("1a2b") -> location id number (32 bits) of each
// virtual device attached through it.
inline constexpr const char* kVirtualDevicesKey = "VirtualDevices";
// Registry name of the stub driver below a local USB device it holds.
inline constexpr const char* kStubRegistryName = "Velmaric Team Virtual USB Stub";

// ---------------------------------------------------------------------------
// External methods (the externalMethod selector).
// ---------------------------------------------------------------------------
enum NuvhciSelector : uint32_t {
  NUVHCI_SEL_USBCMD = 0,        // ReadResponse, 24-byte nuvhci_response in
  NUVHCI_SEL_ATTACH = 1,        // AttachDevice, 16 in, 4 out
  NUVHCI_SEL_DETACH = 2,        // DetachDevice, 8 in
  NUVHCI_SEL_SHARE = 3,         // ShareDevice, 4 in
  NUVHCI_SEL_UNSHARE = 4,       // UnshareDevice, 4 in
  NUVHCI_SEL_RESET = 5,         // ResetDevice, 4 in
  NUVHCI_SEL_USBCMD_ISOC = 6,   // ReadResponse, 104-byte nuvhci_response in
  NUVHCI_SEL_GET_LOG_LEVEL = 7, // one scalar out
  NUVHCI_SEL_SET_LOG_LEVEL = 8, // one scalar in
  NUVHCI_SEL_LAUNCH_VHC = 9,    // 24 in
  NUVHCI_SEL_COUNT = 10,        // selectors from here on are unsupported
};

// ---------------------------------------------------------------------------
// Request records (queue 0). A request is one entry holding the header,
// followed, when its payload length is not 0, by a second entry holding
// exactly payload-length bytes.
// ---------------------------------------------------------------------------
// Request types; the transfer types 0-3 number as the pipe type of the
// driver bridge's transfer message.
enum NuvhciRequestType : uint16_t {
  NUVHCI_REQ_ISOC = 0,        // header 144; payload: data ? transfer length : 0
  NUVHCI_REQ_INTR = 1,        // header 32;  payload: data ? transfer length : 0
  NUVHCI_REQ_CTRL = 2,        // header 40;  payload: transfer length, always
  NUVHCI_REQ_BULK = 3,        // header 32;  payload: data ? transfer length : 0
  NUVHCI_REQ_CANCEL = 4,      // header 32;  abort the transfer named by context
  NUVHCI_REQ_RESET_PORT = 5,  // header 32;  fields 24-31 zero
  NUVHCI_REQ_CONNECTED = 6,   // service message: device connected; device id at 16
  NUVHCI_REQ_DISCONNECTED = 7,// service message: device disconnected; device id at 16
  NUVHCI_REQ_DETACH = 8,      // service message: the daemon must let go; device id 0
};

inline constexpr uint8_t NUVHCI_DIR_OUT = 0;  // host to device
inline constexpr uint8_t NUVHCI_DIR_IN = 1;   // device to host
inline constexpr uint32_t kMaxIsocFrames = 8;  // frame records per request or response

#pragma pack(push, 1)

// The 8-byte setup packet of a control transfer.
struct IOUSBDevRequest {
  uint8_t bmRequestType;  // +0
  uint8_t bRequest;       // +1
  uint16_t wValue;        // +2
  uint16_t wIndex;        // +4
  uint16_t wLength;       // +6
};
static_assert(sizeof(IOUSBDevRequest) == 8);

// One isochronous frame of a request (12 bytes).
struct nuvhci_iso_frame_request {
  uint32_t offset;         // +0 bytes into the transfer's data
  uint32_t length;         // +4
  uint32_t actualLength;   // +8
};
static_assert(sizeof(nuvhci_iso_frame_request) == 12);

// One isochronous frame of a response (8 bytes).
struct nuvhci_iso_frame_response {
  uint32_t actualLength;  // +0
  uint32_t status;        // +4 IOReturn
};
static_assert(sizeof(nuvhci_iso_frame_response) == 8);

// The request header. The common part is 32 bytes; a control request adds
// the setup packet (40 bytes), an isochronous one the frame block (144).
struct nuvhci_request {
  uint16_t headerLength;   // +0  32; 40 control; 144 isochronous
  uint16_t type;           // +2  NuvhciRequestType
  uint32_t payloadLength;  // +4  bytes in the following entry; 0 = no second entry
  uint64_t context;        // +8  the host controller's transfer id, echoed in the response
  uint64_t deviceId;       // +16 the id the device was attached under
  uint8_t endpoint;        // +24
  uint8_t direction;       // +25 NUVHCI_DIR_IN / NUVHCI_DIR_OUT
  uint16_t reserved;       // +26
  uint32_t transferLength; // +28 bytes
  union {
    IOUSBDevRequest setup;  // +32 control only
    struct {
      uint32_t startFrame;  // +32 written 0
      uint32_t frameCount;  // +36 at most kMaxIsocFrames
      uint32_t errorCount;  // +40 written 0
      nuvhci_iso_frame_request frames[kMaxIsocFrames];  // +44 .. +140
      uint8_t pad[4];       // +140 .. +144 (100 bytes from +44 to the end)
    } isoc;
  };
};
static_assert(offsetof(nuvhci_request, headerLength) == 0);
static_assert(offsetof(nuvhci_request, type) == 2);
static_assert(offsetof(nuvhci_request, payloadLength) == 4);
static_assert(offsetof(nuvhci_request, context) == 8);
static_assert(offsetof(nuvhci_request, deviceId) == 16);
static_assert(offsetof(nuvhci_request, endpoint) == 24);
static_assert(offsetof(nuvhci_request, direction) == 25);
static_assert(offsetof(nuvhci_request, reserved) == 26);
static_assert(offsetof(nuvhci_request, transferLength) == 28);
static_assert(offsetof(nuvhci_request, setup) == 32);
static_assert(offsetof(nuvhci_request, isoc.startFrame) == 32);
static_assert(offsetof(nuvhci_request, isoc.frameCount) == 36);
static_assert(offsetof(nuvhci_request, isoc.errorCount) == 40);
static_assert(offsetof(nuvhci_request, isoc.frames) == 44);
static_assert(sizeof(nuvhci_request) == 144);

inline constexpr uint16_t kRequestHeaderBytes = 32;      // every type but control and isochronous
inline constexpr uint16_t kCtrlRequestHeaderBytes = 40;  // control
inline constexpr uint16_t kIsocRequestHeaderBytes = 144; // isochronous

// Response record (daemon to kernel, structure input of methods 0 and 6).
enum NuvhciResponseKind : uint16_t {
  NUVHCI_RESP_GENERAL = 0,  // 24 bytes, method 0
  NUVHCI_RESP_ISOC = 1,     // 104 bytes, method 6
};
struct nuvhci_response {
  uint16_t size;           // +0  24 (general) or 104 (isochronous)
  uint16_t kind;           // +2  NuvhciResponseKind
  uint32_t payloadLength;  // +4  IN data bytes, enqueued on queue 1 as one entry before the call
  uint64_t context;        // +8  of the request answered
  uint32_t status;         // +16 IOReturn, 0 success
  uint32_t reserved;       // +20
  // Isochronous form only:
  uint32_t startFrame;     // +24
  uint32_t frameCount;     // +28
  uint32_t errorCount;     // +32
  nuvhci_iso_frame_response frames[kMaxIsocFrames];  // +36 .. +100
  uint32_t reserved2;      // +100
};
static_assert(offsetof(nuvhci_response, size) == 0);
static_assert(offsetof(nuvhci_response, kind) == 2);
static_assert(offsetof(nuvhci_response, payloadLength) == 4);
static_assert(offsetof(nuvhci_response, context) == 8);
static_assert(offsetof(nuvhci_response, status) == 16);
static_assert(offsetof(nuvhci_response, reserved) == 20);
static_assert(offsetof(nuvhci_response, startFrame) == 24);
static_assert(offsetof(nuvhci_response, frameCount) == 28);
static_assert(offsetof(nuvhci_response, errorCount) == 32);
static_assert(offsetof(nuvhci_response, frames) == 36);
static_assert(offsetof(nuvhci_response, reserved2) == 100);
static_assert(sizeof(nuvhci_response) == 104);

inline constexpr uint32_t kResponseBytes = 24;       // general form
inline constexpr uint32_t kIsocResponseBytes = 104;  // isochronous form

// Log record (kernel to daemon, queue 2), 208 bytes.
inline constexpr size_t kLogNameBytes = 32;      // class and function fields; at most 31 characters
inline constexpr size_t kLogMessageBytes = 124;  // message field; at most 123 characters
struct nuvhci_log_record {
  uint64_t timestamp;               // +0   mach_absolute_time() when made
  uint32_t level;                   // +8   1 error, 2 warning, 3 info, 4 debug
  uint32_t pid;                     // +12  calling task's process id; 0 for the kernel task
  uint32_t threadId;                // +16  low 32 bits of thread_tid(current_thread())
  char className[kLogNameBytes];    // +20  zero-filled
  char function[kLogNameBytes];     // +52  zero-filled
  char message[kLogMessageBytes];   // +84  zero-filled
};
static_assert(offsetof(nuvhci_log_record, timestamp) == 0);
static_assert(offsetof(nuvhci_log_record, level) == 8);
static_assert(offsetof(nuvhci_log_record, pid) == 12);
static_assert(offsetof(nuvhci_log_record, threadId) == 16);
static_assert(offsetof(nuvhci_log_record, className) == 20);
static_assert(offsetof(nuvhci_log_record, function) == 52);
static_assert(offsetof(nuvhci_log_record, message) == 84);
static_assert(sizeof(nuvhci_log_record) == 208);

// Log levels of the kernel extensions.
enum NuvhciLogLevel : int {
  NUVHCI_LOG_ERROR = 1,
  NUVHCI_LOG_WARNING = 2,
  NUVHCI_LOG_INFO = 3,
  NUVHCI_LOG_DEBUG = 4,
};

// Device-operation argument records (structure inputs and outputs).
struct nuvhci_attach_request {
  uint64_t deviceId;  // +0
  uint32_t speed;     // +8 the host controller's speed code
  uint32_t reserved;  // +12
};
static_assert(offsetof(nuvhci_attach_request, speed) == 8);
static_assert(sizeof(nuvhci_attach_request) == 16);

struct nuvhci_attach_response {
  uint32_t locationId;  // +0 given to the virtual device
};
static_assert(sizeof(nuvhci_attach_response) == 4);

struct nuvhci_detach_request {
  uint64_t deviceId;  // +0
};
static_assert(sizeof(nuvhci_detach_request) == 8);

// Share, unshare and reset name a local USB device by its location id.
struct nuvhci_location_request {
  uint32_t locationId;  // +0
};
static_assert(sizeof(nuvhci_location_request) == 4);
using nuvhci_share_request = nuvhci_location_request;
using nuvhci_unshare_request = nuvhci_location_request;
using nuvhci_reset_request = nuvhci_location_request;

// LaunchVHC input: the three routines' addresses as the kernel file's
// symbol table holds them (not slid).
struct nuvhci_launch_request {
  uint64_t threadStart;  // +0  _kernel_thread_start_priority
  uint64_t physAccess;   // +8  _apply_func_phys
  uint64_t printf;       // +16 _printf
};
static_assert(offsetof(nuvhci_launch_request, physAccess) == 8);
static_assert(offsetof(nuvhci_launch_request, printf) == 16);
static_assert(sizeof(nuvhci_launch_request) == 24);

#pragma pack(pop)

// ---------------------------------------------------------------------------
// Retry series of a request put on a full requests queue: after each failed
// attempt the sender sleeps the next value and tries again, 16 attempts in
// all (Fibonacci seeded 25, 25); the sleep also follows the 16th failure,
// after which the request is dropped with a time-out.
// ---------------------------------------------------------------------------
inline constexpr std::array<uint32_t, 16> kEnqueueRetrySleepsMs = {  // ms
    25, 50, 75, 125, 200, 325, 525, 850, 1375, 2225, 3600, 5825, 9425, 15250, 24675, 39925};
inline constexpr uint32_t kEnqueueAttempts = kEnqueueRetrySleepsMs.size();

constexpr uint64_t EnqueueRetryTotalMs() {
  uint64_t total = 0;
  for (uint32_t sleep : kEnqueueRetrySleepsMs) total += sleep;
  return total;
}
static_assert(EnqueueRetryTotalMs() == 104475);

}  // namespace nuvolink
