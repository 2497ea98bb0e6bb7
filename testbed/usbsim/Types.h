// Vocabulary of the simulated USB hardware: speeds, transfer results, the
// setup packet and the completion callables. Nothing here knows the system's
// device layer; adapters translate these into its codes.
#pragma once

#include <cstdint>
#include <functional>
#include <vector>

namespace usbsim {

// Numbered as the device layer numbers speeds (0 low .. 3 super).
enum class Speed : uint8_t { kLow = 0, kFull = 1, kHigh = 2, kSuper = 3 };

const char* SpeedName(Speed speed);

// How a transfer ended, or why it was refused.
enum class Status : uint8_t {
  kSuccess,
  kStall,          // the device answered STALL, or the host pipe is halted
  kAborted,        // aborted by the host: abort, port reset, configuration change, unplug
  kNoDevice,       // the device is not attached (or was unplugged since the link was made)
  kNotResponding,  // the device gave no answer (injected)
  kTimeout,        // a control request did not complete in time
  kOverrun,        // the device sent more than the buffer holds (babble)
  kUnderrun,       // an isochronous frame carried fewer bytes than asked
  kIsoTooOld,      // isochronous start frame already passed
  kIsoTooNew,      // isochronous start frame too far ahead
  kNotSent,        // isochronous frame the controller did not send (injected)
  kNotSent2,       // the other not-sent flavour (injected)
  kBadArgument,    // no such endpoint in the current setting, wrong type, bad length
  kError,          // any other failure (injected)
};

const char* StatusName(Status status);

// The 8 bytes of a control request's setup stage, in host order.
struct Setup {
  uint8_t bmRequestType = 0;
  uint8_t bRequest = 0;
  uint16_t wValue = 0;
  uint16_t wIndex = 0;
  uint16_t wLength = 0;

  bool IsIn() const { return (bmRequestType & 0x80) != 0; }
  uint8_t Type() const { return (bmRequestType >> 5) & 3; }  // 0 standard, 1 class, 2 vendor
  uint8_t Recipient() const { return bmRequestType & 0x1F; }  // 0 device, 1 interface, 2 endpoint, 3 other
};

// bmRequestType fields.
constexpr uint8_t kRequestTypeStandard = 0;
constexpr uint8_t kRequestTypeClass = 1;
constexpr uint8_t kRequestTypeVendor = 2;
constexpr uint8_t kRecipientDevice = 0;
constexpr uint8_t kRecipientInterface = 1;
constexpr uint8_t kRecipientEndpoint = 2;
constexpr uint8_t kRecipientOther = 3;

// A control, bulk or interrupt transfer ended: its status and the bytes that
// moved in its data stage. Runs on the device's completion thread.
using Completion = std::function<void(Status status, uint32_t bytes)>;

// One frame (or micro-frame) of an isochronous transfer.
struct IsochFrame {
  Status status = Status::kSuccess;
  uint32_t requested = 0;  // bytes asked for (IN) or offered (OUT)
  uint32_t actual = 0;     // bytes that moved
  uint64_t timeNs = 0;     // bus time of the frame
};

// An isochronous transfer ended. The frames may be read and changed during
// the call only. Runs on the device's completion thread.
using IsochCompletion = std::function<void(Status status, std::vector<IsochFrame>& frames)>;

}  // namespace usbsim
