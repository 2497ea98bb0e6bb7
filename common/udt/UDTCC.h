// TCP-like congestion control for UDT connections: slow start up to a
// threshold, then one packet per window per acknowledgement; three
// acknowledgements of the same sequence number halve the window (fast
// recovery), a time-out starts over from two packets. Installed on every
// UDT connection of the system through UDT's CCCFactory.
#pragma once

#include <udt/ccc.h>

namespace nexalis::Net::UDTCC {

class CTCP : public CCC {
 public:
  static constexpr int kInitialThreshold = 83333;  // packets
  static constexpr double kInitialWindow = 2.0;    // packets
  static constexpr int kAckInterval = 2;            // packets per acknowledgement
  static constexpr int kRTO = 1000000;              // us
  static constexpr int kDuplicateAcks = 3;
  static constexpr int kMinThreshold = 2;           // packets

  CTCP() = default;
  ~CTCP() override = default;

  void init() override;
  void close() override {}
  void onACK(int32_t ack) override;
  void onLoss(const int32_t*, int) override {}
  void onTimeout() override;
  void onPktSent(const CPacket*) override {}
  void onPktReceived(const CPacket*) override {}
  void processCustomMsg(const CPacket*) override {}

  double Window() const { return m_dCWndSize; }
  int Threshold() const { return threshold_; }
  bool SlowStart() const { return slow_start_; }

 protected:
  virtual void IncreaseWindow();
  virtual void OnTripleDuplicate();
  // Packets sent and not yet acknowledged, from UDT's performance figures.
  virtual int PacketsInFlight();

 private:
  int threshold_ = kInitialThreshold;
  bool slow_start_ = true;
  int duplicates_ = 0;
  int last_ack_ = 0;
};

}  // namespace nexalis::Net::UDTCC
