/*
 * Cuts the data a device sends on an IN endpoint into packets and hands them to host transfers.
 * Push and PushHalt append to one queue and Take removes from its front, so a halt marker is
 * reached only after the data queued before it. Take may run out of packets before the transfer
 * has ended; the caller then calls again with the room still left.
 */
#include "testbed/usbsim/PacketQueue.h"

#include <algorithm>
#include <cstring>

namespace usbsim {

void PacketQueue::Push(std::span<const uint8_t> data, uint32_t packetBytes, bool zeroLengthEnd) {
  size_t offset = 0;
  while (offset < data.size()) {
    const size_t n = std::min<size_t>(packetBytes, data.size() - offset);
    packets_.push_back(Packet{std::vector<uint8_t>(data.begin() + offset, data.begin() + offset + n), false});
    offset += n;
  }
  // With 512-byte packets, 1024 bytes need the empty packet, while 1000 end in a short one of 488.
  if (zeroLengthEnd && (data.empty() || data.size() % packetBytes == 0)) packets_.push_back(Packet{});
}

void PacketQueue::PushHalt() { packets_.push_back(Packet{{}, true}); }

PacketQueue::Taken PacketQueue::Take(std::span<uint8_t> room, uint32_t packetBytes) {
  Taken taken;
  while (!packets_.empty()) {
    Packet& packet = packets_.front();
    if (packet.halt) {
      packets_.pop_front();
      taken.halt = true;
      taken.ended = true;
      return taken;
    }
    const size_t left = room.size() - taken.bytes;
    const size_t n = std::min(packet.data.size(), left);
    if (n > 0) std::memcpy(room.data() + taken.bytes, packet.data.data(), n);
    taken.bytes += static_cast<uint32_t>(n);
    const bool shortPacket = packet.data.size() < packetBytes;
    const bool babble = packet.data.size() > left;
    // The whole packet goes, even if only part of it fitted.
    packets_.pop_front();
    if (babble) {
      taken.overrun = true;
      taken.ended = true;
      return taken;
    }
    if (shortPacket || taken.bytes == room.size()) {
      taken.ended = true;
      return taken;
    }
  }
  return taken;
}

}  // namespace usbsim
