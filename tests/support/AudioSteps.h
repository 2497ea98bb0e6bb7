// Test support: an isochronous stream through a shared simulated audio
// device, as a host stack plays and records it. The device's bus runs on a
// manual clock moved by a FramePump, so the stream holds on a busy machine.
//
// The step asserts as it goes; a fatal failure returns from it early.
#pragma once

#include <gtest/gtest.h>

#include <cstdint>
#include <vector>

#include "testbed/hoststack/HostDevice.h"
#include "testbed/usbsim/AudioDevice.h"
#include "testbed/usbsim/Bus.h"
#include "tests/support/FramePump.h"
#include "tests/support/TestBytes.h"

namespace nexalis::Testing {

// Selects the streaming settings, plays `frames` frames of a pattern (the
// speaker gets every byte, in order) and records as many: every frame is
// whole (one millisecond of samples) and the microphone's sample counter
// runs on without a gap from the first sample to the last, both channels
// (left n, right ~n).
inline void PlayAndRecord(const hoststack::HostDevice::Ptr& device, const std::shared_ptr<usbsim::AudioDevice>& audio,
                          const usbsim::Bus::Ptr& bus, size_t frames) {
  ASSERT_EQ(bus->GetClock()->GetMode(), usbsim::FrameClock::Mode::kManual);
  FramePump pump(bus, audio, {usbsim::AudioDevice::kIsochOut, usbsim::AudioDevice::kIsochIn});
  ASSERT_TRUE(device->SetInterface(usbsim::AudioDevice::kSpeakerInterface, 1).ok());
  ASSERT_TRUE(device->SetInterface(usbsim::AudioDevice::kMicrophoneInterface, 1).ok());
  const uint32_t frameBytes = audio->BytesPerInterval();  // 48 samples of 2 channels x 16 bits per millisecond
  ASSERT_GT(frameBytes, 0u);

  std::vector<std::vector<uint8_t>> sound;
  std::vector<uint8_t> all;
  for (size_t i = 0; i < frames; ++i) {
    sound.push_back(Pattern(frameBytes, 30 + static_cast<uint32_t>(i)));
    all.insert(all.end(), sound.back().begin(), sound.back().end());
  }
  const hoststack::Result played = device->IsochWrite(usbsim::AudioDevice::kIsochOut, sound);
  ASSERT_TRUE(played.ok()) << "status " << played.status;
  ASSERT_EQ(played.frames.size(), frames);
  audio->DrainCompletions();
  EXPECT_EQ(audio->TakePlayed(), all);

  const uint64_t before = audio->SamplesSent();
  const hoststack::Result heard = device->IsochRead(usbsim::AudioDevice::kIsochIn, std::vector<uint32_t>(frames, frameBytes));
  ASSERT_TRUE(heard.ok()) << "status " << heard.status;
  ASSERT_EQ(heard.frames.size(), frames);
  EXPECT_EQ(heard.length, frames * frameBytes);
  uint16_t expected = static_cast<uint16_t>(before);
  for (size_t f = 0; f < heard.frames.size(); ++f) {
    const hoststack::Result& frame = heard.frames[f];
    ASSERT_TRUE(frame.ok()) << "frame " << f << " status " << frame.status;
    ASSERT_EQ(frame.data.size(), frameBytes) << "frame " << f;
    for (size_t s = 0; s + 4 <= frame.data.size(); s += 4) {
      const uint16_t left = static_cast<uint16_t>(frame.data[s] | frame.data[s + 1] << 8);
      const uint16_t right = static_cast<uint16_t>(frame.data[s + 2] | frame.data[s + 3] << 8);
      ASSERT_EQ(left, expected) << "frame " << f << " byte " << s;
      ASSERT_EQ(right, static_cast<uint16_t>(~left)) << "frame " << f << " byte " << s;
      ++expected;
    }
  }
}

}  // namespace nexalis::Testing
