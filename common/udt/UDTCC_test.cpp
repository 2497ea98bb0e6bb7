// The TCP-like congestion control's window arithmetic, driven directly with
// a scripted count of packets in flight.
#include "common/udt/UDTCC.h"

#include <gtest/gtest.h>

namespace nexalis::Net::UDTCC {
namespace {

class Scripted : public CTCP {
 public:
  int flight = 0;

 protected:
  int PacketsInFlight() override { return flight; }
};

TEST(CTCPTest, SlowStartDuplicatesAndTimeouts) {
  Scripted cc;
  cc.init();
  EXPECT_EQ(cc.Window(), 2.0);
  EXPECT_EQ(cc.Threshold(), 83333);
  EXPECT_TRUE(cc.SlowStart());

  cc.onACK(1);  // new: slow start adds a packet
  EXPECT_EQ(cc.Window(), 3.0);
  cc.onACK(1);  // the second of the same number still grows the window
  EXPECT_EQ(cc.Window(), 4.0);
  cc.flight = 20;
  cc.onACK(1);  // the third: half the flight plus three
  EXPECT_FALSE(cc.SlowStart());
  EXPECT_EQ(cc.Threshold(), 10);
  EXPECT_EQ(cc.Window(), 13.0);
  cc.onACK(1);  // further duplicates inflate by one
  EXPECT_EQ(cc.Window(), 14.0);
  cc.onACK(2);  // a new number after recovery: back to the threshold, then one step
  EXPECT_DOUBLE_EQ(cc.Window(), 10.0 + 1.0 / 10.0);

  cc.flight = 3;
  cc.onTimeout();  // half the flight, at least two
  EXPECT_EQ(cc.Threshold(), 2);
  EXPECT_TRUE(cc.SlowStart());
  EXPECT_EQ(cc.Window(), 2.0);
  cc.onACK(3);  // slow start ends once the window reaches the threshold
  EXPECT_EQ(cc.Window(), 3.0);
  EXPECT_FALSE(cc.SlowStart());
  cc.onACK(4);  // congestion avoidance: one packet per window
  EXPECT_DOUBLE_EQ(cc.Window(), 3.0 + 1.0 / 3.0);

  cc.flight = 0;
  cc.onACK(4);
  cc.onACK(4);  // third of 4: threshold at least two
  EXPECT_EQ(cc.Threshold(), 2);
  EXPECT_EQ(cc.Window(), 5.0);
}

}  // namespace
}  // namespace nexalis::Net::UDTCC
