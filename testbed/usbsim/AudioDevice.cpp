/*
 * Simulates a USB audio class 1 device: it builds the descriptors a host reads, generates a
 * counting signal as microphone input, stores what the speaker receives and answers sampling
 * frequency requests. Create checks the options once, and the descriptor builders and packet
 * arithmetic rely on those checks instead of repeating them. The isochronous, control, alternate
 * setting and reset hooks change the sample counters, the two rates and the played bytes, which
 * the public getters read under mutex_. The hooks take no lock themselves, so their caller has to
 * hold it.
 */
#include "testbed/usbsim/AudioDevice.h"

#include <algorithm>
#include <stdexcept>

namespace usbsim {

namespace {

constexpr uint8_t kAudioClass = 0x01;
constexpr uint8_t kAudioControl = 0x01;
constexpr uint8_t kAudioStreaming = 0x02;
// Class-specific descriptor subtypes.
constexpr uint8_t kAcHeader = 0x01;
constexpr uint8_t kAcInputTerminal = 0x02;
constexpr uint8_t kAcOutputTerminal = 0x03;
constexpr uint8_t kAsGeneral = 0x01;
constexpr uint8_t kAsFormatType = 0x02;
constexpr uint8_t kEpGeneral = 0x01;
// Terminal types.
constexpr uint16_t kTerminalUsbStreaming = 0x0101;
constexpr uint16_t kTerminalSpeaker = 0x0301;
constexpr uint16_t kTerminalMicrophone = 0x0201;
constexpr uint16_t kFormatPcm = 0x0001;
constexpr uint16_t kChannelsLeftRight = 0x0003;
constexpr uint8_t kIsochAdaptive = 0x09;      // isochronous, adaptive
constexpr uint8_t kIsochAsynchronous = 0x05;  // isochronous, asynchronous
constexpr uint32_t kMicroFramesPerSecond = 8000;

// The length byte is written first and not computed, so adding or dropping a field means changing
// the 12 as well: 4 + 2 + 1 + 1 + 2 + 1 + 1.
Bytes InputTerminal(uint8_t id, uint16_t type) {
  // 0 bLength 1 CS_INTERFACE 2 subtype 3 bTerminalID 4 wTerminalType(2)
  // 6 bAssocTerminal 7 bNrChannels 8 wChannelConfig(2) 10 iChannelNames 11 iTerminal
  Bytes d{12, kDescClassInterface, kAcInputTerminal, id};
  PutLe16(d, type);
  d.push_back(0);
  d.push_back(AudioDevice::kChannels);
  PutLe16(d, kChannelsLeftRight);
  d.push_back(0);
  d.push_back(0);
  return d;
}

Bytes OutputTerminal(uint8_t id, uint16_t type, uint8_t source) {
  // 0 bLength 1 CS_INTERFACE 2 subtype 3 bTerminalID 4 wTerminalType(2)
  // 6 bAssocTerminal 7 bSourceID 8 iTerminal
  Bytes d{9, kDescClassInterface, kAcOutputTerminal, id};
  PutLe16(d, type);
  d.push_back(0);
  d.push_back(source);
  d.push_back(0);
  return d;
}

// Returns two descriptors back to back, 7 and 11 bytes. terminalLink has to be the ID of a USB
// streaming terminal declared on the control interface. The rate goes out low byte first in three
// bytes: 48000 is 0xBB80 and becomes 80 BB 00, while 192000 (0x2EE00) needs the third byte.
Bytes StreamingDescriptors(uint8_t terminalLink, uint32_t sampleRate) {
  // General: 0 bLength 1 CS_INTERFACE 2 AS_GENERAL 3 bTerminalLink 4 bDelay 5 wFormatTag(2)
  Bytes d{7, kDescClassInterface, kAsGeneral, terminalLink, 1};
  PutLe16(d, kFormatPcm);
  // Type I format: 0 bLength 1 CS_INTERFACE 2 FORMAT_TYPE 3 bFormatType 4 bNrChannels
  // 5 bSubframeSize 6 bBitResolution 7 bSamFreqType 8 tSamFreq(3)
  const Bytes format{11, kDescClassInterface, kAsFormatType, 1, AudioDevice::kChannels,
                     AudioDevice::kSampleBytes, 16, 1, static_cast<uint8_t>(sampleRate),
                     static_cast<uint8_t>(sampleRate >> 8), static_cast<uint8_t>(sampleRate >> 16)};
  d.insert(d.end(), format.begin(), format.end());
  return d;
}

uint32_t IntervalMicroFrames(Speed speed, const AudioDevice::Options& options) {
  // The interval is an exponent here: 1, 2, 3, 4 give 1, 2, 4, 8 micro-frames. Zero would shift by
  // a negative amount, which Create rules out.
  if (speed == Speed::kHigh || speed == Speed::kSuper) return 1u << (options.highSpeedInterval - 1);
  // Below high speed the service interval is one full frame, eight micro-frames, and
  // highSpeedInterval has no effect.
  return 8;
}

uint32_t BytesPer(Speed speed, const AudioDevice::Options& options) {
  const uint32_t frameBytes = AudioDevice::kChannels * AudioDevice::kSampleBytes;
  // The division is exact because Create admits only multiples of 8000. At 48000 Hz, 8
  // micro-frames give 48 samples or 192 bytes, and 1 micro-frame gives 6 samples or 24 bytes. The
  // largest product, 192000 * 8, stays far inside 32 bits.
  return options.sampleRate * IntervalMicroFrames(speed, options) / kMicroFramesPerSecond * frameBytes;
}

// The speed is a separate argument, not options.speed, so the same options can be described at
// another speed with matching packet size and interval.
DeviceSpec BuildAudioSpec(const AudioDevice::Options& options, Speed speed) {
  DeviceSpec device = IdentifiedDeviceSpec(options, speed);
  ConfigurationSpec configuration;
  configuration.value = 1;
  configuration.attributes = 0x80;
  configuration.maxPowerMilliAmps = 100;

  InterfaceSpec control;
  control.number = AudioDevice::kControlInterface;
  AlternateSpec controlSetting;
  controlSetting.interfaceClass = kAudioClass;
  controlSetting.interfaceSubClass = kAudioControl;
  Bytes units;
  for (const Bytes& unit : {InputTerminal(1, kTerminalUsbStreaming), OutputTerminal(2, kTerminalSpeaker, 1),
                            InputTerminal(3, kTerminalMicrophone), OutputTerminal(4, kTerminalUsbStreaming, 3)}) {
    units.insert(units.end(), unit.begin(), unit.end());
  }
  // Header: 0 bLength 1 CS_INTERFACE 2 HEADER 3 bcdADC(2) 5 wTotalLength(2)
  // 7 bInCollection 8 baInterfaceNr(2)
  Bytes header{10, kDescClassInterface, kAcHeader};
  PutLe16(header, 0x0100);
  // wTotalLength covers the header itself and all units: 10 + 12 + 9 + 12 + 9 = 52. It is computed
  // after the units are collected, so a new unit is counted without further change.
  PutLe16(header, static_cast<uint16_t>(10 + units.size()));
  // This count has to match the number of interface numbers pushed after it, and the header's
  // length byte grows with them.
  header.push_back(2);
  header.push_back(AudioDevice::kSpeakerInterface);
  header.push_back(AudioDevice::kMicrophoneInterface);
  controlSetting.classSpecific = header;
  controlSetting.classSpecific.insert(controlSetting.classSpecific.end(), units.begin(), units.end());
  control.alternates.push_back(controlSetting);
  configuration.interfaces.push_back(control);

  const uint32_t frameBytes = AudioDevice::kChannels * AudioDevice::kSampleBytes;
  // Fits 16 bits at the highest rate: 768 bytes for 192000 Hz over 8 micro-frames, plus 4.
  const uint16_t packet = static_cast<uint16_t>(BytesPer(speed, options) + frameBytes);
  const uint8_t interval = speed == Speed::kHigh || speed == Speed::kSuper ? options.highSpeedInterval : 1;
  // Endpoint general: 0 bLength 1 CS_ENDPOINT 2 EP_GENERAL 3 bmAttributes
  // (bit 0 sampling frequency) 4 bLockDelayUnits 5 wLockDelay(2)
  const Bytes endpointGeneral{7, kDescClassEndpoint, kEpGeneral, 0x01, 0, 0, 0};
  // Holds what differs between the two streams. terminalLink picks the USB streaming terminal
  // built above: 1 feeds the speaker, 4 is fed by the microphone.
  struct Stream {
    uint8_t interface;
    uint8_t address;
    uint8_t attributes;
    uint8_t terminalLink;
  };
  for (const Stream& stream : {Stream{AudioDevice::kSpeakerInterface, AudioDevice::kIsochOut, kIsochAdaptive, 1},
                               Stream{AudioDevice::kMicrophoneInterface, AudioDevice::kIsochIn, kIsochAsynchronous,
                                      4}}) {
    InterfaceSpec interface;
    interface.number = stream.interface;
    AlternateSpec idle;  // zero bandwidth
    idle.alternate = 0;
    idle.interfaceClass = kAudioClass;
    idle.interfaceSubClass = kAudioStreaming;
    // Copied before the format descriptors and the endpoint are added, so alternate 0 has neither.
    AlternateSpec active = idle;
    active.alternate = 1;
    active.classSpecific = StreamingDescriptors(stream.terminalLink, options.sampleRate);
    EndpointSpec endpoint;
    endpoint.address = stream.address;
    endpoint.attributes = stream.attributes;
    endpoint.maxPacketSize = packet;
    endpoint.interval = interval;
    endpoint.audio = true;
    endpoint.bytesPerInterval = packet;
    endpoint.classSpecific = endpointGeneral;
    active.endpoints.push_back(endpoint);
    interface.alternates = {idle, active};
    configuration.interfaces.push_back(interface);
  }
  device.configurations.push_back(configuration);
  return device;
}

}  // namespace

// The only way to make a device, since the constructor is private; that is also why the shared_ptr
// is built from new and not with make_shared. Bad options throw std::invalid_argument before
// anything is constructed.
std::shared_ptr<AudioDevice> AudioDevice::Create(Options options) {
  if (options.speed == Speed::kLow) throw std::invalid_argument("usbsim::AudioDevice: no isochronous at low speed");
  if (options.highSpeedInterval < 1 || options.highSpeedInterval > 4) {
    throw std::invalid_argument("usbsim::AudioDevice: high-speed interval 1..4");
  }
  // 44100 is refused, for example, as it would give 5.5125 samples per micro-frame. The upper
  // bound also keeps the rate within the three bytes of the format descriptor.
  if (options.sampleRate == 0 || options.sampleRate % 8000 != 0 || options.sampleRate > 192000) {
    throw std::invalid_argument("usbsim::AudioDevice: rates of whole samples per micro-frame");
  }
  return std::shared_ptr<AudioDevice>(new AudioDevice(std::move(options)));
}

std::shared_ptr<AudioDevice> AudioDevice::Create() { return Create(Options()); }

// The base is initialised first, so the lambda reads options before they are moved from. The rates
// are taken from options_, which is declared ahead of them and so already filled.
AudioDevice::AudioDevice(Options options)
    : Device("audio", MakeDescriptorSet(options.speed, [&](Speed speed) { return BuildAudioSpec(options, speed); })),
      options_(std::move(options)),
      outRate_(options_.sampleRate),
      inRate_(options_.sampleRate) {}

uint32_t AudioDevice::BytesPerInterval() const { return BytesPer(GetSpeed(), options_); }

uint16_t AudioDevice::PacketBytes() const {
  return static_cast<uint16_t>(BytesPerInterval() + kChannels * kSampleBytes);
}

std::vector<uint8_t> AudioDevice::TakePlayed() {
  std::lock_guard<std::mutex> lock(mutex_);
  std::vector<uint8_t> played;
  // Swapping hands over the whole buffer without copying it under the lock and leaves played_
  // empty.
  played.swap(played_);
  return played;
}

uint64_t AudioDevice::SamplesSent() const {
  std::lock_guard<std::mutex> lock(mutex_);
  return samplesSent_;
}

uint32_t AudioDevice::GetSamplingFrequency(uint8_t endpoint) const {
  std::lock_guard<std::mutex> lock(mutex_);
  // Any address other than kIsochOut gets the microphone's rate.
  return endpoint == kIsochOut ? outRate_ : inRate_;
}

void AudioDevice::OnAlternateSettingLocked(uint8_t interface, uint8_t alternate) {
  // Selecting alternate 0 leaves the counters alone, so SamplesSent still tells the total after
  // the stream stops.
  if (interface == kMicrophoneInterface && alternate == 1) {
    samplesSent_ = 0;
    rateAccumulator_ = 0;
  }
}

void AudioDevice::OnBusResetLocked() {
  samplesSent_ = 0;
  rateAccumulator_ = 0;
  // Bytes in played_ survive a reset and can still be taken.
  outRate_ = inRate_ = options_.sampleRate;
}

uint32_t AudioDevice::OnIsochInLocked(const EndpointSpec& endpoint, uint64_t, std::span<uint8_t> room) {
  // Samples that fall in this service interval.
  rateAccumulator_ += static_cast<uint64_t>(inRate_) * endpoint.IntervalMicroFrames(GetSpeed());
  const uint64_t samples = rateAccumulator_ / kMicroFramesPerSecond;
  // Carries the fraction of a sample into the next interval. With the multiples of 8000 that
  // Create admits it is zero: 48000 * 8 / 8000 is exactly 48.
  rateAccumulator_ %= kMicroFramesPerSecond;
  const uint32_t bytes = static_cast<uint32_t>(samples * kChannels * kSampleBytes);
  // Whole sample frames that fit; the rest of a babbling frame is lost.
  const uint64_t fit = std::min<uint64_t>(samples, room.size() / (kChannels * kSampleBytes));
  for (uint64_t i = 0; i < fit; ++i) {
    const uint16_t left = static_cast<uint16_t>(samplesSent_ + i);
    const uint16_t right = static_cast<uint16_t>(~left);
    uint8_t* out = room.data() + i * kChannels * kSampleBytes;
    out[0] = static_cast<uint8_t>(left);
    out[1] = static_cast<uint8_t>(left >> 8);
    out[2] = static_cast<uint8_t>(right);
    out[3] = static_cast<uint8_t>(right >> 8);
  }
  // Counts samples that found no room too, and the byte count returned is likewise the unclipped
  // one. With 100 bytes of room, 25 of 48 samples are written, 192 is returned and the count still
  // rises by 48.
  samplesSent_ += samples;
  return bytes;
}

void AudioDevice::OnIsochOutLocked(const EndpointSpec&, uint64_t, std::span<const uint8_t> data) {
  played_.insert(played_.end(), data.begin(), data.end());
  if (played_.size() > options_.maxPlayedBytes) {
    // Drops the oldest bytes from the front until exactly maxPlayedBytes remain.
    played_.erase(played_.begin(), played_.begin() + static_cast<std::ptrdiff_t>(played_.size() - options_.maxPlayedBytes));
  }
}

std::optional<Device::ControlReply> AudioDevice::OnControlRequestLocked(const Setup& setup, std::span<uint8_t> data) {
  if (setup.Type() != kRequestTypeClass) return std::nullopt;
  // Every class request other than a three-byte frequency request to an endpoint stalls here, so
  // the code below can work with exactly three bytes.
  if (setup.Recipient() != kRecipientEndpoint || setup.wValue != kSamplingFrequencyControl || setup.wLength != 3) {
    return Stall();
  }
  const uint8_t endpoint = static_cast<uint8_t>(setup.wIndex);
  // The whole wIndex is checked because the cast drops its high byte: 0x0182 would otherwise pass
  // as endpoint 0x82.
  if (setup.wIndex > 0xFF || (endpoint != kIsochOut && endpoint != kIsochIn)) return Stall();
  uint32_t& rate = endpoint == kIsochOut ? outRate_ : inRate_;
  if (setup.bmRequestType == 0x22 && setup.bRequest == kSetCur) {
    const uint32_t requested = static_cast<uint32_t>(data[0]) | static_cast<uint32_t>(data[1]) << 8 |
                               static_cast<uint32_t>(data[2]) << 16;
    // A stalled request leaves the current rate as it was.
    if (requested != options_.sampleRate) return Stall();
    rate = requested;
    return ControlReply{false, 3};
  }
  if (setup.bmRequestType == 0xA2 && setup.bRequest == kGetCur) {
    const uint8_t bytes[3] = {static_cast<uint8_t>(rate), static_cast<uint8_t>(rate >> 8),
                              static_cast<uint8_t>(rate >> 16)};
    return Reply(data, bytes);
  }
  return Stall();
}

}  // namespace usbsim
