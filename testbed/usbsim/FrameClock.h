// The bus frame counter: 1 ms frames of 8 micro-frames (125 us) each. Either
// driven by the test (manual: it moves only when told, so isochronous tests
// are exact) or by the monotonic clock (real time, for the demo and
// benchmarks). Any thread may read it.
#pragma once

#include <atomic>
#include <chrono>
#include <cstdint>

namespace usbsim {

class FrameClock {
 public:
  enum class Mode { kManual, kRealTime };
  using Clock = std::chrono::steady_clock;

  static constexpr uint64_t kMicroFramesPerFrame = 8;
  static constexpr uint64_t kMicroFrameNs = 125000;  // ns

  FrameClock(Mode mode, uint64_t firstFrame);

  Mode GetMode() const { return mode_; }
  uint64_t Frame() const { return MicroFrame() / kMicroFramesPerFrame; }
  uint64_t MicroFrame() const;
  // Bus time of the start of a micro-frame, in ns (frame 0 at time 0 for a
  // manual clock; on the monotonic clock's scale in real time).
  uint64_t TimeOfMicroFrameNs(uint64_t microFrame) const;
  // When a micro-frame begins on the monotonic clock (real time only).
  Clock::time_point WhenMicroFrame(uint64_t microFrame) const;

  // Manual clock only; no effect in real time.
  void AdvanceMicroFrames(uint64_t count);

 private:
  const Mode mode_;
  const uint64_t firstMicroFrame_;
  const Clock::time_point epoch_;
  std::atomic<uint64_t> manualMicroFrame_;
};

}  // namespace usbsim
