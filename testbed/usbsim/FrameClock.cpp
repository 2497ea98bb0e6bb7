/*
 * Derives the bus frame count on each read, so nothing has to tick it. Manual mode reads an atomic
 * counter that AdvanceMicroFrames raises; real time divides the steady-clock time elapsed since
 * construction by 125 us. Both begin at firstFrame * 8 micro-frames.
 */
#include "testbed/usbsim/FrameClock.h"

namespace usbsim {

FrameClock::FrameClock(Mode mode, uint64_t firstFrame)
    : mode_(mode),
      firstMicroFrame_(firstFrame * kMicroFramesPerFrame),
      epoch_(Clock::now()),
      manualMicroFrame_(firstFrame * kMicroFramesPerFrame) {}

uint64_t FrameClock::MicroFrame() const {
  if (mode_ == Mode::kManual) return manualMicroFrame_.load();
  const auto elapsed = std::chrono::duration_cast<std::chrono::nanoseconds>(Clock::now() - epoch_).count();
  return firstMicroFrame_ + static_cast<uint64_t>(elapsed) / kMicroFrameNs;
}

uint64_t FrameClock::TimeOfMicroFrameNs(uint64_t microFrame) const {
  if (mode_ == Mode::kManual) return microFrame * kMicroFrameNs;
  const auto epochNs = std::chrono::duration_cast<std::chrono::nanoseconds>(epoch_.time_since_epoch()).count();
  return static_cast<uint64_t>(epochNs) + (microFrame - firstMicroFrame_) * kMicroFrameNs;
}

FrameClock::Clock::time_point FrameClock::WhenMicroFrame(uint64_t microFrame) const {
  // Signed, so a micro-frame before the first one lies before the epoch: with first 800,
  // micro-frame 792 gives -8, which is 1 ms earlier.
  const int64_t offset = static_cast<int64_t>(microFrame) - static_cast<int64_t>(firstMicroFrame_);
  return epoch_ + std::chrono::nanoseconds(offset * static_cast<int64_t>(kMicroFrameNs));
}

void FrameClock::AdvanceMicroFrames(uint64_t count) {
  if (mode_ == Mode::kManual) manualMicroFrame_.fetch_add(count);
}

}  // namespace usbsim
