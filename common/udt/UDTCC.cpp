/*
 * Turns UDT's acknowledgement and time-out callbacks into a congestion window: onACK tells new
 * numbers from repeated ones, then IncreaseWindow or OnTripleDuplicate moves the window by the
 * shared threshold_ and slow_start_.
 */
#include "common/udt/UDTCC.h"

#include <algorithm>

namespace nexalis::Net::UDTCC {

void CTCP::init() {
  slow_start_ = true;
  threshold_ = kInitialThreshold;
  m_dPktSndPeriod = 0.0;
  m_dCWndSize = kInitialWindow;
  setACKInterval(kAckInterval);
  setRTO(kRTO);
}

void CTCP::onACK(int32_t ack) {
  if (ack == last_ack_) {
    ++duplicates_;
    if (duplicates_ == kDuplicateAcks) {
      OnTripleDuplicate();
    } else if (duplicates_ > kDuplicateAcks) {
      m_dCWndSize += 1.0;
    } else {
      IncreaseWindow();
    }
    return;
  }
  // Tested before duplicates_ restarts below: takes back recovery's inflation, say from 14 to a
  // threshold of 10.
  if (duplicates_ >= kDuplicateAcks) m_dCWndSize = threshold_;
  last_ack_ = ack;
  // The first arrival counts as one, so the second repeat reaches kDuplicateAcks.
  duplicates_ = 1;
  IncreaseWindow();
}

void CTCP::onTimeout() {
  threshold_ = std::max(PacketsInFlight() / 2, kMinThreshold);
  slow_start_ = true;
  m_dCWndSize = kInitialWindow;
}

void CTCP::IncreaseWindow() {
  if (slow_start_) {
    m_dCWndSize += 1.0;
    if (m_dCWndSize >= threshold_) slow_start_ = false;
  } else {
    m_dCWndSize += 1.0 / m_dCWndSize;
  }
}

void CTCP::OnTripleDuplicate() {
  slow_start_ = false;
  threshold_ = std::max(PacketsInFlight() / 2, kMinThreshold);
  m_dCWndSize = threshold_ + 3;
}

int CTCP::PacketsInFlight() {
  const CPerfMon* info = getPerfInfo();
  // Without figures the count is 0, and both callers end at kMinThreshold.
  return info ? info->pktFlightSize : 0;
}

}  // namespace nexalis::Net::UDTCC
