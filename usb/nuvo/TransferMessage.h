// The messages between the USB device layer's driver bridge and the client
// translator: a transfer message for every transfer, cancel or endpoint
// reset of the virtual host controller, and the completion message the
// client hands back. Both travel in nuvo::buffer; all integers little-endian.
//
// Transfer message:
//   0   u32  total size of the message (header + data)
//   4   u32  message kind: 1 submit, 2 cancel
//   16  u64  context of the transfer (identifies it for completion and cancel)
//   24  u32  device id (never 0 in a valid message)
//   28  u32  pipe word: type << 30 | endpoint << 15 | 0x80 for IN
//   32  u32  transfer flags: bit 1, an isochronous transfer starts as soon as possible
//   36  u32  transfer length (control: the setup packet's wLength)
//   40  u32  0
//   48  ...  control: 8 setup bytes, then the OUT data; bulk and interrupt:
//            the OUT data; isochronous: i32 start frame at 48, i32 number of
//            packets at 52, u32 error count at 56, from 64 one 16-byte record
//            per packet (u32 offset, u32 length, u32 status, u32 reserved),
//            then the OUT data
//
// Completion message (a fresh buffer; unwritten bytes are 0):
//   0   u32  total size
//   4   u32  1
//   16  u64  context of the transfer
//   24  u32  status (IOReturn, 0 for success)
//   28  u32  actual length
//   32  ...  other than isochronous: the IN data when present; total 32, or
//            32 + actual length with data
//   32  u32  isochronous: start frame; 36 u32 number of packets; 40 u32 error
//            count; from 48 one 8-byte record per packet (u32 length, u32
//            status), then the IN data; total 48 + 12 x packets (+ actual
//            length with data), the bytes after the data 0
#pragma once

#include <cstddef>
#include <cstdint>
#include <span>
#include <vector>

#include "usb/nuvo/buffer.h"

namespace nuvo {

// Transfer types of the pipe word (bits 30-31).
enum TransferType : uint32_t { kTransferIsoch = 0, kTransferInterrupt = 1, kTransferControl = 2, kTransferBulk = 3 };

constexpr uint32_t kPipeIn = 0x80;
constexpr uint32_t pipeWord(uint32_t type, uint32_t endpoint, bool in) {
  return type << 30 | (endpoint & 0x0F) << 15 | (in ? kPipeIn : 0);
}
constexpr uint32_t pipeType(uint32_t pipe) { return pipe >> 30; }
constexpr uint32_t pipeEndpoint(uint32_t pipe) { return (pipe >> 15) & 0x0F; }
constexpr bool pipeIn(uint32_t pipe) { return (pipe & kPipeIn) != 0; }

// Transfer message fields.
constexpr size_t kMsgTotalSize = 0;
constexpr size_t kMsgKind = 4;
constexpr size_t kMsgContext = 16;
constexpr size_t kMsgDeviceId = 24;
constexpr size_t kMsgPipe = 28;
constexpr size_t kMsgFlags = 32;
constexpr size_t kMsgLength = 36;
constexpr size_t kMsgZero = 40;
constexpr size_t kMsgHeaderBytes = 48;
constexpr size_t kMsgSetupBytes = 8;
constexpr size_t kMsgIsochStartFrame = 48;
constexpr size_t kMsgIsochPackets = 52;
constexpr size_t kMsgIsochErrorCount = 56;
constexpr size_t kMsgIsochRecords = 64;
constexpr size_t kMsgIsochRecordBytes = 16;
constexpr uint32_t kMsgKindSubmit = 1;
constexpr uint32_t kMsgKindCancel = 2;
constexpr uint32_t kMsgFlagIsochAsap = 1u << 1;

// Completion message fields.
constexpr size_t kCplTotalSize = 0;
constexpr size_t kCplKind = 4;
constexpr size_t kCplContext = 16;
constexpr size_t kCplStatus = 24;
constexpr size_t kCplActualLength = 28;
constexpr size_t kCplData = 32;
constexpr size_t kCplIsochStartFrame = 32;
constexpr size_t kCplIsochPackets = 36;
constexpr size_t kCplIsochErrorCount = 40;
constexpr size_t kCplIsochRecords = 48;
constexpr size_t kCplIsochRecordBytes = 8;
constexpr size_t kCplIsochRecordRoom = 12;  // the total size counts 12 bytes per packet
constexpr uint32_t kCplKindCompletion = 1;

struct IsochPacket {
  uint32_t offset = 0;
  uint32_t length = 0;
  uint32_t status = 0;
};

// Builders of transfer messages, as the driver bridge makes them.
// Control: the setup packet's wLength is the transfer length; `out` follows
// the setup packet for a host-to-device request.
buffer makeControlMessage(uint64_t context, uint32_t deviceId, uint8_t endpoint, const uint8_t setup[8],
                          std::span<const uint8_t> out = {});
// Bulk or interrupt: `out` is the data of an OUT transfer.
buffer makeDataMessage(uint64_t context, uint32_t deviceId, uint32_t pipe, uint32_t length,
                       std::span<const uint8_t> out = {});
// Isochronous, as soon as possible unless `asap` is false.
buffer makeIsochMessage(uint64_t context, uint32_t deviceId, uint32_t pipe, int32_t startFrame,
                        const std::vector<IsochPacket>& packets, uint32_t length, std::span<const uint8_t> out = {},
                        bool asap = true);
// The cancel message of a transfer.
buffer makeCancelMessage(uint64_t context, uint32_t deviceId, uint32_t pipe);

// Builders of completion messages.
buffer makeCompletion(uint64_t context, int status, uint32_t actualLength, const uint8_t* data = nullptr,
                      size_t dataBytes = 0);

// A completion message read back (for the driver bridge and tests). Fields
// outside the message read 0; `data` stays inside it.
struct CompletionView {
  explicit CompletionView(const buffer& message, bool isoch = false);
  uint32_t totalSize = 0;
  uint64_t context = 0;
  int status = 0;
  uint32_t actualLength = 0;
  uint32_t startFrame = 0;
  uint32_t packetCount = 0;
  uint32_t errorCount = 0;
  std::vector<IsochPacket> packets;  // length and status of each record
  std::span<const uint8_t> data;
};

}  // namespace nuvo
