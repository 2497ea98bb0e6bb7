// usbsim::AudioDevice: a USB audio class 1 device with a speaker and a
// microphone, 16-bit PCM, 2 channels, one sample rate (48 kHz by default).
//   interface 0  audio control: header, input terminal 1 (USB streaming) ->
//                output terminal 2 (speaker), input terminal 3 (microphone)
//                -> output terminal 4 (USB streaming)
//   interface 1  audio streaming OUT: alternate 0 without endpoints (zero
//                bandwidth), alternate 1 with isochronous OUT 0x01 (adaptive)
//   interface 2  audio streaming IN: alternate 0 without endpoints,
//                alternate 1 with isochronous IN 0x82 (asynchronous)
// The endpoints are serviced once a millisecond (bInterval 1 at full speed,
// 4 at high speed and SuperSpeed unless highSpeedInterval says otherwise).
//
// The microphone sends, in every service interval, the samples that fall in
// it: sample n carries n & 0xFFFF on the left channel and ~n on the right,
// n counting from 0 since alternate 1 was selected. The speaker keeps what it
// receives (TakePlayed).
//
// Class requests: SET_CUR and GET_CUR of the sampling frequency control to
// either endpoint (22 01 0100 ep 3 / A2 81 0100 ep 3); only the device's own
// rate is accepted.
#pragma once

#include <memory>
#include <string>
#include <vector>

#include "testbed/usbsim/Device.h"

namespace usbsim {

class AudioDevice : public Device {
 public:
  struct Options {
    Speed speed = Speed::kFull;
    uint16_t vendorId = 0x1209;
    uint16_t productId = 0x0004;
    uint16_t bcdDevice = 0x0100;
    std::string manufacturer = "usbsim";
    std::string product = "usbsim audio";
    std::string serial = "AUDIO-000001";
    uint32_t sampleRate = 48000;    // Hz
    uint8_t highSpeedInterval = 4;  // bInterval at high speed and SuperSpeed (1..4)
    size_t maxPlayedBytes = 1 << 20;  // the speaker keeps the latest bytes
  };

  static constexpr uint8_t kControlInterface = 0;
  static constexpr uint8_t kSpeakerInterface = 1;
  static constexpr uint8_t kMicrophoneInterface = 2;
  static constexpr uint8_t kIsochOut = 0x01;
  static constexpr uint8_t kIsochIn = 0x82;
  static constexpr uint8_t kChannels = 2;
  static constexpr uint8_t kSampleBytes = 2;
  static constexpr uint8_t kSetCur = 0x01;
  static constexpr uint8_t kGetCur = 0x81;
  static constexpr uint16_t kSamplingFrequencyControl = 0x0100;

  static std::shared_ptr<AudioDevice> Create(Options options);
  static std::shared_ptr<AudioDevice> Create();

  // Bytes of one service interval at the nominal rate, and the endpoints'
  // wMaxPacketSize (one sample frame more).
  uint32_t BytesPerInterval() const;
  uint16_t PacketBytes() const;
  // Bytes the speaker received, oldest first; emptied.
  std::vector<uint8_t> TakePlayed();
  // Sample frames the microphone has sent.
  uint64_t SamplesSent() const;
  uint32_t GetSamplingFrequency(uint8_t endpoint) const;

 protected:
  std::optional<ControlReply> OnControlRequestLocked(const Setup& setup, std::span<uint8_t> data) override;
  uint32_t OnIsochInLocked(const EndpointSpec& endpoint, uint64_t microFrame, std::span<uint8_t> room) override;
  void OnIsochOutLocked(const EndpointSpec& endpoint, uint64_t microFrame, std::span<const uint8_t> data) override;
  void OnAlternateSettingLocked(uint8_t interface, uint8_t alternate) override;
  void OnBusResetLocked() override;

 private:
  explicit AudioDevice(Options options);

  const Options options_;
  uint64_t samplesSent_ = 0;
  uint64_t rateAccumulator_ = 0;  // sample-rate remainder across intervals
  std::vector<uint8_t> played_;
  uint32_t outRate_;
  uint32_t inRate_;
};

}  // namespace usbsim
