// What the sharing window decides without a toolkit: which of this
// computer's devices it lists and in which order, what its controls allow for
// the selected row, the look of a row by dongle class and the
// multi-connection flag a share is started with.
#pragma once

#include <memory>
#include <optional>
#include <vector>

#include "gui/app/Color.h"
#include "gui/model/DongleMode.h"

namespace nexalis::gui {

class Device;

// The devices of this computer that can be shared from the window: those
// whose status is "lok" (attached, not shared), multi-connection dongles
// first, then single-connection dongles, then the rest; the node's order
// kept within each class.
std::vector<std::shared_ptr<Device>> shareableDevices(const std::vector<std::shared_ptr<Device>>& nodeDevices);

// The controls for the selected row (none: no selection). The share button
// is for dongles only; the check box for multi-connection dongles, the
// request banner for single-connection ones.
struct SharingControls {
  bool nextEnabled = false;
  bool multiconnectShown = false;
  bool singleConnBannerShown = false;
  friend bool operator==(const SharingControls&, const SharingControls&) = default;
};
SharingControls sharingControlsFor(const Device* selected);

// The multi-connection flag a share of the device starts with: true for a
// multi-connection dongle unless the check box is on, false otherwise.
bool shareAsMulticonnect(const Device& device, bool checkBoxOn);

// The look of a row by the device's dongle class.
struct ShareableRowLook {
  bool grayName = false;             // the platform's gray, else black
  std::optional<Color> boxBorder;    // none: clear
  std::optional<Color> boxFill;      // none: clear
  Color classTextColor;
  double classTextAlpha = 1.0;
  const char* classTextKey = "";     // localisation key of the class text
};
ShareableRowLook shareableRowLook(DongleMode mode);

}  // namespace nexalis::gui
