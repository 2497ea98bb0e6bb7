// The control installed on every UDT connection of the system: the TCP-like
// congestion control of common/udt/UDTCC.h, plus the resend of a stalled
// direction, which UDT 4 leaves undone while the peer sends.
//
// UDT reports a loss once and never again, and sends again what was never
// acknowledged only when its expiry timer runs out, which every packet from
// the peer restarts: while the peer sends, a lost resend stops this
// direction for good (data keeps arriving the other way, and the send
// buffer takes what is written until it is full). When the peer's
// acknowledgement has not moved for kStallRoundTrips round trips (at least
// kMinStallUs) while packets are in flight, the next packet from the peer
// lets the expiry timer run out once, which sends everything in flight
// again; the timer's interval is restored at the next packet, or by the
// expiry itself.
#pragma once

#include <atomic>
#include <cstdint>
#include <memory>

#include "common/udt/UDTCC.h"

namespace nexalis::Net {

class UDTPathControl : public UDTCC::CTCP {
 public:
  static constexpr int kStallRoundTrips = 4;
  static constexpr int64_t kMinStallUs = 200000;  // us

  // What the control did, for the socket over the connection (any thread).
  struct Record {
    std::atomic<uint64_t> resends{0};  // stalls ended by sending everything in flight again
  };

  UDTPathControl();
  ~UDTPathControl() override = default;

  // Shared: it outlives the control, which UDT frees with the connection.
  const std::shared_ptr<Record>& GetRecord() const { return record_; }

  void init() override;
  void onACK(int32_t ack) override;
  void onTimeout() override;
  void onPktSent(const CPacket* packet) override;
  void onPktReceived(const CPacket* packet) override;

 protected:
  // A packet of this number went out (UDT's sending thread).
  void OnSent(int32_t sequence);
  // A data packet from the peer arrived (UDT's receiving thread): restores
  // a timer that was let run out, or lets it run out when the direction
  // stalled.
  void OnPeerData();
  // Lets UDT's expiry timer run out at its next look (true), or restores
  // its interval (false).
  virtual void Expire(bool now);
  // Microseconds of the monotonic clock.
  virtual int64_t NowUs() const;

 private:
  const std::shared_ptr<Record> record_;
  // The acknowledgement last seen to move, and when (us); the clock also
  // restarts when the first unacknowledged packet goes out (again).
  std::atomic<int32_t> acknowledged_{0};
  std::atomic<int64_t> progress_us_{0};
  // Receiving thread only.
  int64_t looked_us_ = 0;
  bool expiring_ = false;
};

}  // namespace nexalis::Net
