// What a device has ready on one IN endpoint, as packets, and the rule by
// which a host IN transfer takes them: packets fill the host's buffer in
// order; a packet shorter than the endpoint's packet size (a zero-length one
// too) ends the transfer, as does a full buffer; a packet larger than the
// room left is babble (overrun). A halt marker makes the device halt the
// endpoint when the host reaches it (the transfer then ends with a STALL).
#pragma once

#include <cstdint>
#include <deque>
#include <span>
#include <vector>

namespace usbsim {

class PacketQueue {
 public:
  struct Taken {
    uint32_t bytes = 0;  // copied into the buffer
    bool ended = false;  // the transfer is complete (short packet or full buffer)
    bool overrun = false;
    bool halt = false;   // a halt marker was reached
  };

  // Queues data as packets of at most packetBytes; with zeroLengthEnd, data
  // that fills its last packet exactly (or is empty) is followed by a
  // zero-length packet, so it still ends a longer host transfer.
  void Push(std::span<const uint8_t> data, uint32_t packetBytes, bool zeroLengthEnd);
  void PushHalt();
  // Moves packets into `room`, the part of the host buffer not yet filled.
  Taken Take(std::span<uint8_t> room, uint32_t packetBytes);
  bool Empty() const { return packets_.empty(); }
  size_t PacketCount() const { return packets_.size(); }
  void Clear() { packets_.clear(); }

 private:
  struct Packet {
    std::vector<uint8_t> data;
    bool halt = false;
  };
  std::deque<Packet> packets_;
};

}  // namespace usbsim
