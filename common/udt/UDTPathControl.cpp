#include "common/udt/UDTPathControl.h"

#include <udt/packet.h>

#include <algorithm>
#include <chrono>

namespace nexalis::Net {

namespace {

constexpr int32_t kMaxSequence = 0x7FFFFFFF;  // UDT's sequence numbers wrap after it

int32_t NextSequence(int32_t sequence) { return sequence == kMaxSequence ? 0 : sequence + 1; }

}  // namespace

UDTPathControl::UDTPathControl() : record_(std::make_shared<Record>()) {}

int64_t UDTPathControl::NowUs() const {
  return std::chrono::duration_cast<std::chrono::microseconds>(std::chrono::steady_clock::now().time_since_epoch())
      .count();
}

void UDTPathControl::init() {
  CTCP::init();
  // UDT gives the control the last number sent before init: the first
  // acknowledgement names the one after it.
  acknowledged_.store(NextSequence(m_iSndCurrSeqNo));
  progress_us_.store(NowUs());
  looked_us_ = 0;
  expiring_ = false;
}

void UDTPathControl::Expire(bool now) { setRTO(now ? 0 : kRTO); }

void UDTPathControl::onACK(int32_t ack) {
  CTCP::onACK(ack);
  if (acknowledged_.exchange(ack) != ack) progress_us_.store(NowUs());
}

void UDTPathControl::onTimeout() {
  CTCP::onTimeout();
  progress_us_.store(NowUs());
  if (expiring_) {
    Expire(false);
    expiring_ = false;
  }
}

void UDTPathControl::onPktSent(const CPacket* packet) {
  CTCP::onPktSent(packet);
  if (packet != nullptr) OnSent(packet->m_iSeqNo);
}

void UDTPathControl::OnSent(int32_t sequence) {
  // The first packet after everything was acknowledged, or the first
  // unacknowledged one sent again: the peer's answer is due from now.
  if (sequence == acknowledged_.load(std::memory_order_relaxed)) {
    progress_us_.store(NowUs(), std::memory_order_relaxed);
  }
}

void UDTPathControl::onPktReceived(const CPacket* packet) {
  CTCP::onPktReceived(packet);
  OnPeerData();
}

void UDTPathControl::OnPeerData() {
  if (expiring_) {
    // The timer ran out at its look right after the packet that let it.
    Expire(false);
    expiring_ = false;
  }
  const int64_t now = NowUs();
  const int64_t bound = std::max<int64_t>(int64_t{kStallRoundTrips} * m_iRTT, kMinStallUs);
  if (now - progress_us_.load(std::memory_order_relaxed) < bound || now - looked_us_ < bound) return;
  looked_us_ = now;
  if (PacketsInFlight() <= 0) {
    progress_us_.store(now, std::memory_order_relaxed);
    return;
  }
  Expire(true);
  expiring_ = true;
  progress_us_.store(now, std::memory_order_relaxed);
  record_->resends.fetch_add(1, std::memory_order_relaxed);
}

}  // namespace nexalis::Net
