// The EHCI register and descriptor layouts as the guest host driver uses
// them, written from the public EHCI standard on their own: the guest does
// not share the controller's definitions, so a mistake in either side's
// layout shows up as a failing transfer instead of cancelling out.
#pragma once

#include <cstdint>

namespace nxtestbed::ehci {

// Capability registers (offsets from the window's start).
inline constexpr uint32_t kCapLength = 0x00;   // u8
inline constexpr uint32_t kHciVersion = 0x02;  // u16
inline constexpr uint32_t kHcsParams = 0x04;
inline constexpr uint32_t kHccParams = 0x08;

// Operational registers (offsets from CAPLENGTH).
inline constexpr uint32_t kUsbCmd = 0x00;
inline constexpr uint32_t kUsbSts = 0x04;
inline constexpr uint32_t kUsbIntr = 0x08;
inline constexpr uint32_t kFrIndex = 0x0C;
inline constexpr uint32_t kPeriodicListBase = 0x14;
inline constexpr uint32_t kAsyncListAddr = 0x18;
inline constexpr uint32_t kConfigFlag = 0x40;
inline constexpr uint32_t PortSc(unsigned port) { return 0x44 + 4 * port; }

// USBCMD.
inline constexpr uint32_t kCmdRun = 1u << 0;
inline constexpr uint32_t kCmdReset = 1u << 1;
inline constexpr uint32_t kCmdPeriodic = 1u << 4;
inline constexpr uint32_t kCmdAsync = 1u << 5;
inline constexpr uint32_t kCmdDoorbell = 1u << 6;
inline constexpr uint32_t kCmdThresholdMask = 0xFFu << 16;  // interrupt threshold, micro-frames
inline constexpr uint32_t kCmdThreshold1 = 0x01u << 16;

// USBSTS and USBINTR.
inline constexpr uint32_t kStsInt = 1u << 0;
inline constexpr uint32_t kStsError = 1u << 1;
inline constexpr uint32_t kStsPortChange = 1u << 2;
inline constexpr uint32_t kStsRollover = 1u << 3;
inline constexpr uint32_t kStsHostError = 1u << 4;
inline constexpr uint32_t kStsAsyncAdvance = 1u << 5;
inline constexpr uint32_t kStsInterruptBits = 0x3F;
inline constexpr uint32_t kStsHalted = 1u << 12;
inline constexpr uint32_t kStsPeriodicOn = 1u << 14;
inline constexpr uint32_t kStsAsyncOn = 1u << 15;

// PORTSC.
inline constexpr uint32_t kPortConnect = 1u << 0;
inline constexpr uint32_t kPortConnectChange = 1u << 1;
inline constexpr uint32_t kPortEnabled = 1u << 2;
inline constexpr uint32_t kPortEnableChange = 1u << 3;
inline constexpr uint32_t kPortOverCurrentChange = 1u << 5;
inline constexpr uint32_t kPortReset = 1u << 8;
inline constexpr uint32_t kPortPower = 1u << 12;
// Bits that a write of 1 clears: never written back as read.
inline constexpr uint32_t kPortWriteClear = kPortConnectChange | kPortEnableChange | kPortOverCurrentChange;

// Link pointers.
inline constexpr uint32_t kLinkTerminate = 1u << 0;
inline constexpr uint32_t kLinkQH = 1u << 1;  // type 1 in bits 2..1

// Queue head (dwords).
struct QueueHead {
  uint32_t link;
  uint32_t characteristics;
  uint32_t capabilities;
  uint32_t currentTD;
  uint32_t nextTD;
  uint32_t altNextTD;
  uint32_t token;
  uint32_t buffer[5];
  uint32_t pad[4];  // to 64 bytes, so queue heads stay 32-byte aligned
};
static_assert(sizeof(QueueHead) == 64);

inline constexpr uint32_t kQhHighSpeed = 2u << 12;
inline constexpr uint32_t kQhToggleFromTD = 1u << 14;
inline constexpr uint32_t kQhHead = 1u << 15;
inline constexpr uint32_t QhCharacteristics(uint8_t address, uint8_t endpoint, uint16_t maxPacket) {
  return address | (uint32_t{endpoint} & 0xF) << 8 | kQhHighSpeed | uint32_t{maxPacket} << 16;
}
inline constexpr uint32_t kQhMultOne = 1u << 30;
inline constexpr uint32_t kQhSMaskFirst = 1u << 0;  // S-mask: micro-frame 0 (an interrupt queue head)

// Queue element transfer descriptor.
struct TransferDescriptor {
  uint32_t next;
  uint32_t altNext;
  uint32_t token;
  uint32_t buffer[5];
};
static_assert(sizeof(TransferDescriptor) == 32);

inline constexpr uint32_t kTokActive = 0x80;
inline constexpr uint32_t kTokHalted = 0x40;
inline constexpr uint32_t kTokBufferError = 0x20;
inline constexpr uint32_t kTokBabble = 0x10;
inline constexpr uint32_t kTokTransactionError = 0x08;
inline constexpr uint32_t kPidOut = 0;
inline constexpr uint32_t kPidIn = 1;
inline constexpr uint32_t kPidSetup = 2;
inline constexpr uint32_t kTokCerr3 = 3u << 10;
inline constexpr uint32_t kTokIoc = 1u << 15;
inline constexpr uint32_t kTokToggle = 1u << 31;
inline constexpr uint32_t Token(uint32_t pid, uint32_t bytes, bool toggle, bool ioc) {
  return kTokActive | pid << 8 | kTokCerr3 | (ioc ? kTokIoc : 0) | (bytes & 0x7FFF) << 16 | (toggle ? kTokToggle : 0);
}
inline constexpr uint32_t TokenBytes(uint32_t token) { return (token >> 16) & 0x7FFF; }
inline constexpr uint32_t TokenPid(uint32_t token) { return (token >> 8) & 3; }

// The most a qTD carries: five 4096-byte pages from a page-aligned start.
inline constexpr uint32_t kTdMaxBytes = 0x5000;

}  // namespace nxtestbed::ehci
