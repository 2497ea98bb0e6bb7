#include "common/udt/UDTPathControl.h"

#include <udt/packet.h>

#include <algorithm>
#include <chrono>
#include <condition_variable>
#include <cstdlib>
#include <set>
#include <thread>

#include "common/core/Tools.h"

namespace nexalis::Net {

namespace {

constexpr int32_t kMaxSequence = 0x7FFFFFFF;  // UDT's sequence numbers wrap after it
constexpr int64_t kSequenceHalf = 0x3FFFFFFF;  // numbers further apart than this compare across the wrap

int32_t NextSequence(int32_t sequence) { return sequence == kMaxSequence ? 0 : sequence + 1; }

// Positive when a comes after b, across the wrap, as UDT compares them.
int64_t SequenceAfter(int32_t a, int32_t b) {
  const int64_t distance = int64_t{a} - b;
  return std::llabs(distance) < kSequenceHalf ? distance : -distance;
}

// The one thread that looks at every watched control every kLookUs. It
// calls only the controls' own code under its lock (never UDT's), so UDT's
// threads may take it off the list while they hold UDT's locks.
class Looker {
 public:
  // Lives to the end of the process, as UDT's own threads do.
  static Looker& Get() {
    static Looker* looker = new Looker;
    return *looker;
  }

  void Add(UDTPathControl* control) {
    std::lock_guard<std::mutex> lock(mutex_);
    controls_.insert(control);
    wake_.notify_one();
  }
  // Once it returns, no look at the control runs or follows.
  void Remove(UDTPathControl* control) {
    std::lock_guard<std::mutex> lock(mutex_);
    controls_.erase(control);
  }

 private:
  Looker() { std::thread([this] { Run(); }).detach(); }

  void Run() {
    Core::Tools::SetThreadName("udt:look");
    std::unique_lock<std::mutex> lock(mutex_);
    for (;;) {
      wake_.wait(lock, [this] { return !controls_.empty(); });
      for (UDTPathControl* control : controls_) control->Look();
      wake_.wait_for(lock, std::chrono::microseconds(UDTPathControl::kLookUs));
    }
  }

  std::mutex mutex_;
  std::condition_variable wake_;
  std::set<UDTPathControl*> controls_;
};

}  // namespace

UDTPathControl::UDTPathControl() : record_(std::make_shared<Record>()) {}

UDTPathControl::~UDTPathControl() {
  if (watched_) Looker::Get().Remove(this);
}

int64_t UDTPathControl::NowUs() const {
  return std::chrono::duration_cast<std::chrono::microseconds>(std::chrono::steady_clock::now().time_since_epoch())
      .count();
}

void UDTPathControl::Watch(bool on) {
  if (on) {
    watched_ = true;
    Looker::Get().Add(this);
  } else if (watched_) {
    Looker::Get().Remove(this);
  }
}

void UDTPathControl::init() {
  CTCP::init();
  // UDT gives the control the last number sent before init: the first
  // acknowledgement names the one after it.
  sent_.store(m_iSndCurrSeqNo);
  acknowledged_.store(NextSequence(m_iSndCurrSeqNo));
  round_trip_us_.store(m_iRTT);
  backoff_.store(0);
  progress_us_.store(NowUs());
  {
    std::lock_guard<std::mutex> lock(expiry_lock_);
    expiring_ = false;
  }
  Watch(true);
}

void UDTPathControl::close() {
  CTCP::close();
  Watch(false);
}

// Called from the looking thread as well as UDT's: setRTO writes one
// aligned word, which UDT's receiving thread reads at its next look at the
// timers (UDT shares its control's fields between its threads the same way).
void UDTPathControl::SetExpiryInterval(int64_t us) { setRTO(static_cast<int>(us)); }

void UDTPathControl::Expire(bool now) { SetExpiryInterval(now ? 0 : ExpiryIntervalUs()); }

void UDTPathControl::onACK(int32_t ack) {
  CTCP::onACK(ack);
  round_trip_us_.store(m_iRTT, std::memory_order_relaxed);
  if (acknowledged_.exchange(ack) == ack) return;
  progress_us_.store(NowUs());
  // The path carries again: the bound and UDT's interval back off no more.
  if (backoff_.load(std::memory_order_relaxed) != 0 && backoff_.exchange(0) != 0) {
    std::lock_guard<std::mutex> lock(expiry_lock_);
    if (!expiring_) SetExpiryInterval(ExpiryIntervalUs());
  }
}

void UDTPathControl::onTimeout() {
  CTCP::onTimeout();
  progress_us_.store(NowUs());
  // The window went out again: the next resend waits twice as long, unless
  // an acknowledgement moves first.
  if (StallBoundUs() < kMaxStallUs) backoff_.fetch_add(1);
  // Whichever let the timer run out (a look, or its own interval), its
  // interval now is the backed-off one.
  std::lock_guard<std::mutex> lock(expiry_lock_);
  Expire(false);
  expiring_ = false;
}

void UDTPathControl::onPktSent(const CPacket* packet) {
  CTCP::onPktSent(packet);
  if (packet != nullptr) OnSent(packet->m_iSeqNo);
}

void UDTPathControl::OnSent(int32_t sequence) {
  // Only UDT's sending thread writes it.
  if (SequenceAfter(sequence, sent_.load(std::memory_order_relaxed)) > 0) {
    sent_.store(sequence, std::memory_order_relaxed);
  }
  // The first packet after everything was acknowledged, or the first
  // unacknowledged one sent again: the peer's answer is due from now.
  if (sequence == acknowledged_.load(std::memory_order_relaxed)) {
    progress_us_.store(NowUs(), std::memory_order_relaxed);
  }
}

int64_t UDTPathControl::StallBoundUs() const {
  const int64_t base =
      std::max<int64_t>(int64_t{kStallRoundTrips} * round_trip_us_.load(std::memory_order_relaxed), kMinStallUs);
  const int64_t most = std::max(base, kMaxStallUs);
  int64_t bound = base;
  for (int n = backoff_.load(); n > 0 && bound < most; --n) bound *= 2;
  return std::min(bound, most);
}

int64_t UDTPathControl::ExpiryIntervalUs() const {
  return backoff_.load() == 0 ? int64_t{kRTO} : std::max<int64_t>(kRTO, StallBoundUs());
}

bool UDTPathControl::InFlight() const {
  return SequenceAfter(NextSequence(sent_.load(std::memory_order_relaxed)), acknowledged_.load()) > 0;
}

void UDTPathControl::Look() {
  const int64_t now = NowUs();
  const int64_t bound = StallBoundUs();
  std::lock_guard<std::mutex> lock(expiry_lock_);
  if (expiring_) {
    // UDT looks at its timers at least ten times a second; an expiry that
    // found everything acknowledged meanwhile sent only a keep-alive and
    // left the timer let run out.
    if (now - expired_us_ >= bound) {
      Expire(false);
      expiring_ = false;
    }
    return;
  }
  if (now - progress_us_.load(std::memory_order_relaxed) < bound) return;
  if (!InFlight()) {
    progress_us_.store(now, std::memory_order_relaxed);
    return;
  }
  Expire(true);
  expiring_ = true;
  expired_us_ = now;
  progress_us_.store(now, std::memory_order_relaxed);
  record_->resends.fetch_add(1, std::memory_order_relaxed);
}

}  // namespace nexalis::Net
