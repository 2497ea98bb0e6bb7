/*
 * Packs USB submits, cancels and completions into flat little-endian buffers and parses
 * completions back. The three submit builders work out the full size first, let makeHeader
 * allocate the message and fill its common fields, then append what their transfer type needs.
 * Cancels and completions have a 32-byte header, so they are laid out separately. The context
 * value ties a submit, its cancel and its completion together; nothing is kept between calls.
 */
#include "usb/nuvo/TransferMessage.h"

#include <algorithm>
#include <cstring>

#include "common/core/PathCounters.h"
#include "usb/nuvo/LittleEndian.h"

namespace nuvo {

namespace {

// `total` must be at least kMsgHeaderBytes, since the stores are unchecked and reach byte 39.
// Fields not stored here keep what buffer::create left in them.
buffer makeHeader(size_t total, uint64_t context, uint32_t deviceId, uint32_t pipe, uint32_t flags, uint32_t length) {
  buffer message = buffer::create(total);
  uint8_t* m = message.data();
  le::store32(m + kMsgTotalSize, static_cast<uint32_t>(total));
  le::store32(m + kMsgKind, kMsgKindSubmit);
  le::store64(m + kMsgContext, context);
  le::store32(m + kMsgDeviceId, deviceId);
  le::store32(m + kMsgPipe, pipe);
  le::store32(m + kMsgFlags, flags);
  le::store32(m + kMsgLength, length);
  return message;
}

}  // namespace

buffer makeControlMessage(uint64_t context, uint32_t deviceId, uint8_t endpoint, const uint8_t setup[8],
                          std::span<const uint8_t> out) {
  // Bit 7 of the first setup byte gives the direction. A setup of 80 06 00 01 00 00 12 00 is IN
  // with wLength 18: on endpoint 0 the pipe word is 0x80000080 and the message is 48 + 8 = 56
  // bytes.
  const bool in = (setup[0] & 0x80) != 0;
  const uint32_t wLength = le::load16(setup + 6);
  const size_t total = kMsgHeaderBytes + kMsgSetupBytes + (in ? 0 : out.size());
  buffer message = makeHeader(total, context, deviceId, pipeWord(kTransferControl, endpoint, in), 0, wLength);
  std::memcpy(message.data() + kMsgHeaderBytes, setup, kMsgSetupBytes);
  if (!in && !out.empty()) std::memcpy(message.data() + kMsgHeaderBytes + kMsgSetupBytes, out.data(), out.size());
  return message;
}

buffer makeDataMessage(uint64_t context, uint32_t deviceId, uint32_t pipe, uint32_t length,
                       std::span<const uint8_t> out) {
  // An IN transfer carries no payload, so `out` is ignored and the message is the bare 48 bytes;
  // `length` still tells how much is requested.
  const size_t total = kMsgHeaderBytes + (pipeIn(pipe) ? 0 : out.size());
  buffer message = makeHeader(total, context, deviceId, pipe, 0, length);
  if (!pipeIn(pipe) && !out.empty()) std::memcpy(message.data() + kMsgHeaderBytes, out.data(), out.size());
  return message;
}

buffer makeIsochMessage(uint64_t context, uint32_t deviceId, uint32_t pipe, int32_t startFrame,
                        const std::vector<IsochPacket>& packets, uint32_t length, std::span<const uint8_t> out,
                        bool asap) {
  // OUT data starts right after the last record: 8 packets put it at 64 + 16 * 8 = 192.
  const size_t records = kMsgIsochRecords + kMsgIsochRecordBytes * packets.size();
  const size_t total = records + (pipeIn(pipe) ? 0 : out.size());
  buffer message = makeHeader(total, context, deviceId, pipe, asap ? kMsgFlagIsochAsap : 0, length);
  uint8_t* m = message.data();
  le::store32(m + kMsgIsochStartFrame, static_cast<uint32_t>(startFrame));
  le::store32(m + kMsgIsochPackets, static_cast<uint32_t>(packets.size()));
  for (size_t i = 0; i < packets.size(); ++i) {
    uint8_t* r = m + kMsgIsochRecords + kMsgIsochRecordBytes * i;
    le::store32(r, packets[i].offset);
    le::store32(r + 4, packets[i].length);
    le::store32(r + 8, packets[i].status);
  }
  if (!pipeIn(pipe) && !out.empty()) std::memcpy(m + records, out.data(), out.size());
  return message;
}

buffer makeCancelMessage(uint64_t context, uint32_t deviceId, uint32_t pipe) {
  constexpr size_t kCancelBytes = 32;
  buffer message = buffer::create(kCancelBytes);
  uint8_t* m = message.data();
  le::store32(m + kMsgTotalSize, kCancelBytes);
  le::store32(m + kMsgKind, kMsgKindCancel);
  le::store64(m + kMsgContext, context);
  le::store32(m + kMsgDeviceId, deviceId);
  // Clears the type bits, so bulk IN on endpoint 1 goes from 0xC0008080 to 0x00008080. pipeType()
  // of a cancel therefore reads 0 whatever the transfer was.
  le::store32(m + kMsgPipe, pipe & ~(3u << 30));
  return message;
}

buffer makeCompletion(uint64_t context, int status, uint32_t actualLength, const uint8_t* data, size_t dataBytes) {
  const size_t total = kCplData + dataBytes;
  // Every byte is written: the header zeroed and filled, the data copied.
  buffer message = buffer::createForOverwrite(total);
  uint8_t* m = message.data();
  // Must come before the stores, because this allocation is not zeroed and bytes 8 to 15 are never
  // set.
  std::memset(m, 0, kCplData);
  le::store32(m + kCplTotalSize, static_cast<uint32_t>(total));
  le::store32(m + kCplKind, kCplKindCompletion);
  le::store64(m + kCplContext, context);
  le::store32(m + kCplStatus, static_cast<uint32_t>(status));
  le::store32(m + kCplActualLength, actualLength);
  if (dataBytes > 0 && data == nullptr) {
    std::memset(m + kCplData, 0, dataBytes);  // room without bytes: zeros, never a former user's
  } else if (dataBytes > 0) {
    std::memcpy(m + kCplData, data, dataBytes);
    nexalis::PathCounters::Copy(nexalis::PathCounters::Direction::kIn, dataBytes);
  }
  return message;
}

CompletionView::CompletionView(const buffer& message, bool isoch) {
  const size_t size = message.size();
  const uint8_t* m = message.data();
  // Guards each read by the real buffer size, so a short message gives zeros.
  auto u32 = [&](size_t offset) -> uint32_t { return offset + 4 <= size ? le::load32(m + offset) : 0; };
  totalSize = u32(kCplTotalSize);
  context = size >= kCplContext + 8 ? le::load64(m + kCplContext) : 0;
  status = static_cast<int>(u32(kCplStatus));
  actualLength = u32(kCplActualLength);
  // The claimed total can shorten the data but not extend it past the buffer.
  const size_t end = std::min<size_t>(size, totalSize);
  if (!isoch) {
    if (end > kCplData) data = std::span<const uint8_t>(m + kCplData, end - kCplData);
    return;
  }
  startFrame = u32(kCplIsochStartFrame);
  packetCount = u32(kCplIsochPackets);
  errorCount = u32(kCplIsochErrorCount);
  size_t offset = kCplIsochRecords;
  // Stops at the first record that does not fit, so `packets` can hold fewer entries than
  // packetCount claims. In that case `room` exceeds the buffer and no data is reported.
  for (uint32_t i = 0; i < packetCount && offset + kCplIsochRecordBytes <= size; ++i) {
    packets.push_back({0, u32(offset), u32(offset + 4)});
    offset += kCplIsochRecordBytes;
  }
  // Data is present when the total size counts more than the records' room.
  const size_t room = kCplIsochRecords + kCplIsochRecordRoom * size_t{packetCount};
  // Data begins after the 8-byte records, though the total counts 12 bytes for each. With 2
  // packets and 100 bytes, offset is 64, room 72 and total 172: 108 bytes follow the records, but
  // end - room limits the span to 100. The span points into the message, whose storage must
  // outlive it.
  if (end > room && end > offset) {
    data = std::span<const uint8_t>(m + offset, std::min<size_t>({end - offset, end - room, actualLength}));
  }
}

}  // namespace nuvo
