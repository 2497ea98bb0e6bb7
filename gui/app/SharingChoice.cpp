/*
 * Answers the sharing window's questions with functions that keep no state. One filters and sorts
 * the device list by status and dongle class; the others turn a selection or a class into control
 * states, a share flag or a row's look.
 */
#include "gui/app/SharingChoice.h"

#include <algorithm>

#include "gui/bridge/Vocabulary.h"
#include "gui/model/Device.h"

namespace nexalis::gui {

std::vector<std::shared_ptr<Device>> shareableDevices(const std::vector<std::shared_ptr<Device>>& nodeDevices) {
  std::vector<std::shared_ptr<Device>> kept;
  for (const auto& device : nodeDevices) {
    // Null entries are dropped here, so the sort below can dereference freely.
    if (device && device->status.get() == NexalisValue_DeviceDevStatus_Locked) kept.push_back(device);
  }
  // Sorts by the numbers behind DongleMode, highest first, so renumbering its values would change
  // the list order. The stable sort keeps the node's order among equals.
  std::stable_sort(kept.begin(), kept.end(), [](const auto& a, const auto& b) {
    return static_cast<int>(a->dongleMode) > static_cast<int>(b->dongleMode);
  });
  return kept;
}

SharingControls sharingControlsFor(const Device* selected) {
  if (selected == nullptr) return {};
  switch (selected->dongleMode) {
    case DongleMode::singleConnection:
      return {.nextEnabled = true, .multiconnectShown = false, .singleConnBannerShown = true};
    case DongleMode::multiConnection:
      return {.nextEnabled = true, .multiconnectShown = true, .singleConnBannerShown = false};
    case DongleMode::notDongle:
      break;
  }
  // A device that is not a dongle gets the same controls as no selection: everything off.
  return {};
}

// The check box works in reverse: ticking it turns the flag off.
bool shareAsMulticonnect(const Device& device, bool checkBoxOn) {
  return device.dongleMode == DongleMode::multiConnection && !checkBoxOn;
}

ShareableRowLook shareableRowLook(DongleMode mode) {
  constexpr double kDimmed = 0.5;
  switch (mode) {
    case DongleMode::singleConnection:
      return {.grayName = false,
              .boxBorder = std::nullopt,
              .boxFill = colorWithHex("#dedede"),
              .classTextColor = colors::black,
              .classTextAlpha = kDimmed,
              .classTextKey = "sharing/status:single"};
    case DongleMode::multiConnection:
      return {.grayName = false,
              .boxBorder = std::nullopt,
              .boxFill = colorWithHex("#c4ecff"),
              .classTextColor = colorWithHex("#0e9fe3"),
              .classTextAlpha = 1.0,
              .classTextKey = "sharing/status:multi"};
    case DongleMode::notDongle:
      break;
  }
  // Reached for notDongle, the one class with a gray name and a border instead of a fill.
  return {.grayName = true,
          .boxBorder = colorWithHex("#c6c6c6"),
          .boxFill = std::nullopt,
          .classTextColor = colors::black,
          .classTextAlpha = kDimmed,
          .classTextKey = "sharing/status:notdongle"};
}

}  // namespace nexalis::gui
