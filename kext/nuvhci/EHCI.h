// EHCI data structures and register bit layouts, as the guest driver lays
// them out in its memory and in the register page.
//
// Used by the controller's register model (the register page, FRINDEX, the
// root ports), by its schedule walker (queue heads, transfer descriptors,
// link pointers) and by the guest driver in the testbed that programs the
// controller. All structures are little-endian 32-bit words, 32-byte aligned
// in guest memory; their sizes are checked below each one. Structures made
// of 32-bit words only have no padding and are left unpacked, so their words
// can be read and written atomically in place.
#pragma once

#include <cstddef>
#include <cstdint>

namespace nuvolink::ehci {

// ---------------------------------------------------------------------------
// Register page: capability registers, then the operational registers at
// CAPLENGTH (0x20). Offsets from the start of the page.
// ---------------------------------------------------------------------------
inline constexpr uint32_t kRegisterPageBytes = 4096;
inline constexpr uint32_t kCapLength = 0x20;      // u8 at 0x00
inline constexpr uint32_t kHciVersion = 0x0100;   // u16 at 0x02

inline constexpr uint32_t kRegCapLength = 0x00;         // u8
inline constexpr uint32_t kRegHciVersion = 0x02;        // u16
inline constexpr uint32_t kRegHcsParams = 0x04;         // u32
inline constexpr uint32_t kRegHccParams = 0x08;         // u32
inline constexpr uint32_t kRegUsbCmd = 0x20;            // u32
inline constexpr uint32_t kRegUsbSts = 0x24;            // u32
inline constexpr uint32_t kRegUsbIntr = 0x28;           // u32
inline constexpr uint32_t kRegFrIndex = 0x2C;           // u32
inline constexpr uint32_t kRegCtrlDsSegment = 0x30;     // u32
inline constexpr uint32_t kRegPeriodicListBase = 0x34;  // u32
inline constexpr uint32_t kRegAsyncListAddr = 0x38;     // u32
inline constexpr uint32_t kRegConfigFlag = 0x60;        // u32
inline constexpr uint32_t kRegPortSc0 = 0x64;           // u32 each, 4 bytes apart
inline constexpr uint32_t RegPortSc(unsigned port) { return kRegPortSc0 + 4 * port; }

// Capability register packed in one struct (offset 0x00 of the page).
struct __attribute__((packed)) CapRegs {
  uint8_t capLength;     // 0x00
  uint8_t reserved;      // 0x01
  uint16_t hciVersion;   // 0x02
  uint32_t hcsParams;    // 0x04
  uint32_t hccParams;    // 0x08
  uint64_t portRoute;    // 0x0C HCSP-PORTROUTE (unused: no companions)
};
static_assert(sizeof(CapRegs) == 0x14);

// Operational registers (offset CAPLENGTH of the page).
struct OpRegs {
  uint32_t usbCmd;            // 0x00 (page 0x20)
  uint32_t usbSts;            // 0x04 (page 0x24)
  uint32_t usbIntr;           // 0x08 (page 0x28)
  uint32_t frIndex;           // 0x0C (page 0x2C)
  uint32_t ctrlDsSegment;     // 0x10 (page 0x30)
  uint32_t periodicListBase;  // 0x14 (page 0x34)
  uint32_t asyncListAddr;     // 0x18 (page 0x38)
  uint32_t reserved[9];       // 0x1C..0x3F
  uint32_t configFlag;        // 0x40 (page 0x60)
  uint32_t portSc[15];        // 0x44 (page 0x64) ...
};
static_assert(offsetof(OpRegs, configFlag) == kRegConfigFlag - kCapLength);
static_assert(offsetof(OpRegs, portSc) == kRegPortSc0 - kCapLength);

// HCSPARAMS
inline constexpr uint32_t kHcsNPortsMask = 0x0000000F;   // N_PORTS
inline constexpr uint32_t kHcsPortPowerControl = 0x10;   // PPC
// HCCPARAMS
inline constexpr uint32_t kHcc64BitAddressing = 0x01;
inline constexpr uint32_t kHccProgrammableFrameList = 0x02;
inline constexpr uint32_t kHccAsyncParkCapable = 0x04;
inline constexpr uint32_t kHccIsoThresholdMask = 0xF0;    // bit 7 set: a whole frame
inline constexpr uint32_t kHccIsoThresholdFrame = 0x80;

// USBCMD
inline constexpr uint32_t kCmdRunStop = 1u << 0;
inline constexpr uint32_t kCmdHcReset = 1u << 1;
inline constexpr uint32_t kCmdFrameListSizeMask = 3u << 2;
inline constexpr uint32_t kCmdPeriodicEnable = 1u << 4;       // PSE
inline constexpr uint32_t kCmdAsyncEnable = 1u << 5;          // ASE
inline constexpr uint32_t kCmdAsyncDoorbell = 1u << 6;        // IAAD
inline constexpr uint32_t kCmdLightReset = 1u << 7;
inline constexpr uint32_t kCmdParkCountMask = 3u << 8;
inline constexpr uint32_t kCmdParkEnable = 1u << 11;
inline constexpr uint32_t kCmdIntThresholdMask = 0xFFu << 16;  // micro-frames
inline constexpr unsigned kCmdIntThresholdShift = 16;
inline constexpr uint32_t kCmdResetValue = 0x00080000;         // threshold 8

// USBSTS (bits 0-5 are the interrupt status bits, also the USBINTR enables)
inline constexpr uint32_t kStsUsbInt = 1u << 0;              // USBINT
inline constexpr uint32_t kStsUsbErrInt = 1u << 1;           // USBERRINT
inline constexpr uint32_t kStsPortChange = 1u << 2;          // Port Change Detect
inline constexpr uint32_t kStsFrameListRollover = 1u << 3;
inline constexpr uint32_t kStsHostSystemError = 1u << 4;
inline constexpr uint32_t kStsAsyncAdvance = 1u << 5;        // IAA
inline constexpr uint32_t kStsInterruptMask = 0x3F;
inline constexpr uint32_t kStsHcHalted = 1u << 12;
inline constexpr uint32_t kStsReclamation = 1u << 13;
inline constexpr uint32_t kStsPeriodicStatus = 1u << 14;     // PSS
inline constexpr uint32_t kStsAsyncStatus = 1u << 15;        // ASS
inline constexpr uint32_t kStsMergeMask = 0xF03F;            // bits kept across a guest write
inline constexpr uint32_t kStsResetValue = kStsHcHalted;

// USBINTR enables use the same bit values as USBSTS bits 0-5.

// FRINDEX: micro-frames; frame number = FRINDEX / 8.
inline constexpr uint32_t kFrIndexRollover = 0x2000;         // bit 13 turns over
inline constexpr uint32_t kFrIndexWrap = 0x4000;             // counts 0..0x3FFF
inline constexpr uint32_t kFrameListEntries = 1024;
inline constexpr uint32_t kFrameListMask = 0x3FF;
inline constexpr uint32_t kPeriodicListBaseMask = 0xFFFFF000;

// CONFIGFLAG
inline constexpr uint32_t kConfigFlagRouteAll = 1u << 0;

// PORTSC
inline constexpr uint32_t kPortConnect = 1u << 0;            // Current Connect Status
inline constexpr uint32_t kPortConnectChange = 1u << 1;
inline constexpr uint32_t kPortEnabled = 1u << 2;
inline constexpr uint32_t kPortEnableChange = 1u << 3;
inline constexpr uint32_t kPortOverCurrent = 1u << 4;
inline constexpr uint32_t kPortOverCurrentChange = 1u << 5;
inline constexpr uint32_t kPortForceResume = 1u << 6;
inline constexpr uint32_t kPortSuspend = 1u << 7;
inline constexpr uint32_t kPortReset = 1u << 8;
inline constexpr uint32_t kPortLineStatusMask = 3u << 10;
inline constexpr uint32_t kPortPower = 1u << 12;
inline constexpr uint32_t kPortOwner = 1u << 13;
inline constexpr uint32_t kPortIndicatorMask = 3u << 14;
inline constexpr uint32_t kPortTestControlMask = 0xFu << 16;
inline constexpr uint32_t kPortWakeConnect = 1u << 20;
inline constexpr uint32_t kPortWakeDisconnect = 1u << 21;
inline constexpr uint32_t kPortWakeOverCurrent = 1u << 22;
inline constexpr uint32_t kPortPowerOffClear = 0x00700DCF;   // bits cleared when power goes off
inline constexpr uint32_t kPortResetValue = kPortPower;
// Change bits the guest clears by writing 1 (write-one-to-clear).
inline constexpr uint32_t kPortChangeBits = kPortConnectChange | kPortEnableChange | kPortOverCurrentChange;

// ---------------------------------------------------------------------------
// Link pointers (frame list entries, horizontal links, next qTD pointers).
// ---------------------------------------------------------------------------
inline constexpr uint32_t kLinkTerminate = 1u << 0;          // T
inline constexpr uint32_t kLinkTypeMask = 3u << 1;
inline constexpr unsigned kLinkTypeShift = 1;
inline constexpr uint32_t kLinkAddressMask = 0xFFFFFFE0;     // 32-byte aligned
enum LinkType : uint32_t {
  kTypeITD = 0,
  kTypeQH = 1,
  kTypeSITD = 2,
  kTypeFSTN = 3,
};
inline constexpr uint32_t LinkTypeOf(uint32_t link) { return (link & kLinkTypeMask) >> kLinkTypeShift; }
inline constexpr uint32_t LinkAddress(uint32_t link) { return link & kLinkAddressMask; }
inline constexpr bool LinkTerminates(uint32_t link) { return (link & kLinkTerminate) != 0; }
inline constexpr uint32_t MakeLink(uint32_t address, LinkType type) {
  return (address & kLinkAddressMask) | (static_cast<uint32_t>(type) << kLinkTypeShift);
}

// ---------------------------------------------------------------------------
// qTD token (qTD word 2; the same layout in the QH overlay).
// ---------------------------------------------------------------------------
inline constexpr uint32_t kTokenPingState = 1u << 0;         // also Err on full/low speed
inline constexpr uint32_t kTokenSplitState = 1u << 1;        // SplitXState
inline constexpr uint32_t kTokenMissedMicroFrame = 1u << 2;
inline constexpr uint32_t kTokenXactErr = 1u << 3;           // Transaction Error
inline constexpr uint32_t kTokenBabble = 1u << 4;
inline constexpr uint32_t kTokenDataBufferError = 1u << 5;
inline constexpr uint32_t kTokenHalted = 1u << 6;
inline constexpr uint32_t kTokenActive = 1u << 7;
inline constexpr uint32_t kTokenStatusMask = 0xFF;
inline constexpr uint32_t kTokenErrorBits = kTokenHalted | kTokenDataBufferError | kTokenBabble | kTokenXactErr;
inline constexpr uint32_t kTokenPidMask = 3u << 8;
inline constexpr unsigned kTokenPidShift = 8;
enum Pid : uint32_t {
  kPidOut = 0,
  kPidIn = 1,
  kPidSetup = 2,
};
inline constexpr uint32_t kTokenCerrMask = 3u << 10;
inline constexpr unsigned kTokenCerrShift = 10;
inline constexpr uint32_t kTokenCPageMask = 7u << 12;
inline constexpr unsigned kTokenCPageShift = 12;
inline constexpr uint32_t kTokenIoc = 1u << 15;
inline constexpr uint32_t kTokenBytesMask = 0x7FFFu << 16;
inline constexpr unsigned kTokenBytesShift = 16;
inline constexpr uint32_t kTokenDataToggle = 1u << 31;

inline constexpr uint32_t TokenPid(uint32_t token) { return (token & kTokenPidMask) >> kTokenPidShift; }
inline constexpr uint32_t TokenCerr(uint32_t token) { return (token & kTokenCerrMask) >> kTokenCerrShift; }
inline constexpr uint32_t TokenCPage(uint32_t token) { return (token & kTokenCPageMask) >> kTokenCPageShift; }
inline constexpr uint32_t TokenBytes(uint32_t token) { return (token & kTokenBytesMask) >> kTokenBytesShift; }
inline constexpr uint32_t MakeToken(Pid pid, uint32_t bytes, uint32_t cerr = 3, bool ioc = false, bool toggle = false) {
  return kTokenActive | (static_cast<uint32_t>(pid) << kTokenPidShift) | ((cerr & 3) << kTokenCerrShift) |
         (ioc ? kTokenIoc : 0) | ((bytes << kTokenBytesShift) & kTokenBytesMask) | (toggle ? kTokenDataToggle : 0);
}

// Buffer pointers: bits 31..12 page address; pointer 0 bits 11..0 current
// offset. A qTD moves at most five pages.
inline constexpr uint32_t kBufferPageMask = 0xFFFFF000;
inline constexpr uint32_t kBufferOffsetMask = 0x00000FFF;
inline constexpr uint32_t kPageBytes = 0x1000;
inline constexpr uint32_t kBufferPointers = 5;
inline constexpr uint32_t kMaxQtdBytes = 0x5000;             // five pages
// Alternate next qTD pointer in the overlay: NAK counter in bits 4..1.
inline constexpr uint32_t kAltNakCountMask = 0xFu << 1;
inline constexpr unsigned kAltNakCountShift = 1;
// Overlay buffer pointer 1: C-prog-mask (bits 7..0); pointer 2: S-bytes /
// frame tag (bits 4..0 cleared by the overlay load).
inline constexpr uint32_t kOverlayCProgMask = 0xFF;
inline constexpr uint32_t kOverlayFrameTagMask = 0x1F;

// qTD: 32 bytes, 32-byte aligned.
struct QTD {
  uint32_t next;          // 0x00 next qTD pointer (T in bit 0)
  uint32_t altNext;       // 0x04 alternate next qTD pointer
  uint32_t token;         // 0x08
  uint32_t buffer[5];     // 0x0C..0x1C buffer pointers 0..4
};
static_assert(sizeof(QTD) == 32);

// ---------------------------------------------------------------------------
// Queue head: 48 bytes (the guest may use a 64-byte block, the rest unused).
// ---------------------------------------------------------------------------
// Word 1: endpoint characteristics.
inline constexpr uint32_t kQhAddressMask = 0x7F;             // device address
inline constexpr uint32_t kQhInactivate = 1u << 7;           // I
inline constexpr uint32_t kQhEndpointMask = 0xFu << 8;
inline constexpr unsigned kQhEndpointShift = 8;
inline constexpr uint32_t kQhSpeedMask = 3u << 12;           // EPS
inline constexpr unsigned kQhSpeedShift = 12;
inline constexpr uint32_t kQhSpeedFull = 0;
inline constexpr uint32_t kQhSpeedLow = 1;
inline constexpr uint32_t kQhSpeedHigh = 2;
inline constexpr uint32_t kQhDataToggleControl = 1u << 14;   // DTC
inline constexpr uint32_t kQhHead = 1u << 15;                // H
inline constexpr uint32_t kQhMaxPacketMask = 0x7FFu << 16;
inline constexpr unsigned kQhMaxPacketShift = 16;
inline constexpr uint32_t kQhControlEndpoint = 1u << 27;     // C
inline constexpr uint32_t kQhNakReloadMask = 0xFu << 28;     // RL
inline constexpr unsigned kQhNakReloadShift = 28;
// The transfer slot of a QH: device address plus endpoint number << 8.
inline constexpr uint32_t kQhSlotMask = 0xF7F;
// Word 2: endpoint capabilities.
inline constexpr uint32_t kQhSMask = 0xFF;                   // interrupt schedule mask
inline constexpr uint32_t kQhCMaskMask = 0xFFu << 8;
inline constexpr uint32_t kQhHubAddressMask = 0x7Fu << 16;
inline constexpr uint32_t kQhPortNumberMask = 0x7Fu << 23;
inline constexpr uint32_t kQhMultMask = 3u << 30;
inline constexpr unsigned kQhMultShift = 30;

inline constexpr uint32_t QhAddress(uint32_t ch) { return ch & kQhAddressMask; }
inline constexpr uint32_t QhEndpoint(uint32_t ch) { return (ch & kQhEndpointMask) >> kQhEndpointShift; }
inline constexpr uint32_t QhSpeed(uint32_t ch) { return (ch & kQhSpeedMask) >> kQhSpeedShift; }
inline constexpr uint32_t QhNakReload(uint32_t ch) { return (ch & kQhNakReloadMask) >> kQhNakReloadShift; }
inline constexpr uint32_t QhMult(uint32_t caps) { return (caps & kQhMultMask) >> kQhMultShift; }

struct QH {
  uint32_t link;          // 0x00 horizontal link pointer
  uint32_t endpointChar;  // 0x04 endpoint characteristics
  uint32_t endpointCaps;  // 0x08 endpoint capabilities
  uint32_t current;       // 0x0C current qTD pointer
  QTD overlay;            // 0x10..0x2F transfer overlay
};
static_assert(sizeof(QH) == 48);
static_assert(offsetof(QH, overlay) == 0x10);

// ---------------------------------------------------------------------------
// Isochronous transfer descriptor (high speed): 64 bytes.
// ---------------------------------------------------------------------------
inline constexpr uint32_t kItdActive = 1u << 31;
inline constexpr uint32_t kItdDataBufferError = 1u << 30;
inline constexpr uint32_t kItdBabble = 1u << 29;
inline constexpr uint32_t kItdXactErr = 1u << 28;
inline constexpr uint32_t kItdLengthMask = 0xFFFu << 16;
inline constexpr unsigned kItdLengthShift = 16;
inline constexpr uint32_t kItdIoc = 1u << 15;
inline constexpr uint32_t kItdPgMask = 7u << 12;
inline constexpr uint32_t kItdOffsetMask = 0xFFF;

struct ITD {
  uint32_t link;             // 0x00 next link pointer
  uint32_t transaction[8];   // 0x04..0x20 status and control per micro-frame
  uint32_t buffer[7];        // 0x24..0x3C buffer page pointers (with address, endpoint, direction, mult)
};
static_assert(sizeof(ITD) == 64);

// ---------------------------------------------------------------------------
// Split-transaction isochronous transfer descriptor: 28 bytes (32 aligned).
// ---------------------------------------------------------------------------
struct SITD {
  uint32_t link;             // 0x00 next link pointer
  uint32_t endpointChar;     // 0x04 direction, port, hub, endpoint, address
  uint32_t microFrameCtl;    // 0x08 S-mask, C-mask
  uint32_t state;            // 0x0C IOC, page select, bytes, C-prog-mask, status
  uint32_t buffer[2];        // 0x10..0x14 page pointers
  uint32_t backLink;         // 0x18 back pointer
};
static_assert(sizeof(SITD) == 28);

// ---------------------------------------------------------------------------
// Periodic frame span traversal node: 8 bytes.
// ---------------------------------------------------------------------------
struct FSTN {
  uint32_t normal;           // 0x00 normal path link pointer
  uint32_t back;             // 0x04 back path link pointer
};
static_assert(sizeof(FSTN) == 8);

// ---------------------------------------------------------------------------
// USB requests the controller looks into (setup packet, descriptors).
// ---------------------------------------------------------------------------
struct __attribute__((packed)) SetupPacket {
  uint8_t requestType;       // 0x00 bmRequestType
  uint8_t request;           // 0x01 bRequest
  uint16_t value;            // 0x02 wValue
  uint16_t index;            // 0x04 wIndex
  uint16_t length;           // 0x06 wLength
};
static_assert(sizeof(SetupPacket) == 8);
inline constexpr uint32_t kSetupPacketBytes = 8;
inline constexpr uint8_t kRequestTypeStandardOut = 0x00;
inline constexpr uint8_t kRequestTypeStandardIn = 0x80;
inline constexpr uint8_t kRequestGetDescriptor = 6;
inline constexpr uint8_t kRequestSetAddress = 5;
inline constexpr uint8_t kRequestSetConfiguration = 9;
inline constexpr uint8_t kDescriptorDevice = 1;
inline constexpr uint8_t kDescriptorConfiguration = 2;
inline constexpr uint8_t kDescriptorEndpoint = 5;
inline constexpr uint8_t kEndpointTransferTypeMask = 3;
inline constexpr uint8_t kEndpointTypeInterrupt = 3;
inline constexpr uint32_t kEndpointDescriptorIntervalOffset = 6;  // bInterval in the 7-byte endpoint descriptor

}  // namespace nuvolink::ehci
