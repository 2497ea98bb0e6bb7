// The control installed on every UDT connection of the system: the TCP-like
// congestion control of common/udt/UDTCC.h, plus the resend of a stalled
// direction, which UDT 4 leaves undone while the peer is heard.
//
// UDT reports a loss once and never again, and sends again what was never
// acknowledged only when its expiry timer runs out, which every packet from
// the peer restarts, its keep-alives among them: while the peer sends
// (data, or only the keep-alives of an idle peer), a lost packet or a lost
// resend waits until the peer happens to be silent for a whole interval (a
// lone request on a quiet path for seconds; a stream for good). So the
// control looks at its connection every kLookUs from a thread of its own
// (UDT calls the control only for what it sends and for the peer's data and
// acknowledgements, none of which an idle peer sends): when the peer's
// acknowledgement has not moved for kStallRoundTrips round trips (at least
// kMinStallUs) while packets are in flight, it lets the expiry timer run out
// at UDT's next look, which sends everything in flight again; the timer's
// interval is restored by that expiry, or at a later look.
//
// Each expiry that sends the window again without an acknowledgement having
// moved since the last one doubles the stall bound, and UDT's own expiry
// interval with it (up to kMaxStallUs, below every dead-link bound of the
// system), as a retransmission timer backs off: a dead path is not flooded
// with the whole window every stall bound until it is given up. The first
// acknowledgement that moves restores both.
#pragma once

#include <atomic>
#include <cstdint>
#include <memory>
#include <mutex>

#include "common/udt/UDTCC.h"

namespace nexalis::Net {

class UDTPathControl : public UDTCC::CTCP {
 public:
  static constexpr int kStallRoundTrips = 4;
  static constexpr int64_t kMinStallUs = 200000;  // us
  static constexpr int64_t kLookUs = 50000;       // us between two looks at every connection
  static constexpr int64_t kMaxStallUs = 4000000;  // us, the longest bound backing off reaches

  // What the control did, for the socket over the connection (any thread).
  struct Record {
    std::atomic<uint64_t> resends{0};  // stalls ended by sending everything in flight again
  };

  UDTPathControl();
  ~UDTPathControl() override;

  // Shared: it outlives the control, which UDT frees with the connection.
  const std::shared_ptr<Record>& GetRecord() const { return record_; }

  void init() override;
  void close() override;
  void onACK(int32_t ack) override;
  void onTimeout() override;
  void onPktSent(const CPacket* packet) override;

  // One look (the looking thread): lets the expiry timer run out when the
  // direction stalled, or restores a timer let run out a stall bound ago
  // that UDT's expiry did not restore (nothing was left to send again).
  void Look();

 protected:
  // A packet of this number went out (UDT's sending thread).
  void OnSent(int32_t sequence);
  // Lets UDT's expiry timer run out at its next look (true), or restores
  // its interval (false).
  virtual void Expire(bool now);
  // Sets the interval of UDT's expiry timer (us; 0: runs out at its next
  // look).
  virtual void SetExpiryInterval(int64_t us);
  // Microseconds of the monotonic clock.
  virtual int64_t NowUs() const;
  // Puts the control on the looking thread's list (true) or takes it off.
  virtual void Watch(bool on);

  // The stall bound now (us): four round trips, at least kMinStallUs,
  // doubled for every expiry since an acknowledgement last moved.
  int64_t StallBoundUs() const;
  // The interval UDT's expiry timer is restored to (us): its default, or
  // the backed-off stall bound when that is longer.
  int64_t ExpiryIntervalUs() const;

 private:
  bool InFlight() const;

  const std::shared_ptr<Record> record_;
  // The acknowledgement last seen to move, and when (us); the clock also
  // restarts when the first unacknowledged packet goes out (again).
  std::atomic<int32_t> acknowledged_{0};
  std::atomic<int64_t> progress_us_{0};
  // The highest packet number sent, and the round trip of the last
  // acknowledgement (us): what a look needs, kept here because UDT writes
  // its own copies on its threads.
  std::atomic<int32_t> sent_{0};
  std::atomic<int> round_trip_us_{0};
  // Expiries since the acknowledgement last moved: the stall bound is
  // doubled this many times (while below kMaxStallUs).
  std::atomic<int> backoff_{0};
  // A look and UDT's expiry agree under this lock on whether the timer was
  // let run out, and since when (us).
  std::atomic<bool> watched_{false};
  std::mutex expiry_lock_;
  bool expiring_ = false;
  int64_t expired_us_ = 0;
};

}  // namespace nexalis::Net
