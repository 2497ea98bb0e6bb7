/*
 * Classifies USB devices against deny rules added at construction and rules received as JSON, and
 * works out the mode to store for a device. An update affects later lookups only, so a mode stored
 * earlier stays until its device is classified again.
 */
#include "gui/model/NXDongleList.h"

#include "common/core/Logging.h"
#include "gui/model/JsonText.h"

namespace nexalis::gui {

namespace {
constexpr int kLogChannel = 0;
// Lies outside the 16-bit range, so it cannot collide with a real product or revision.
constexpr int kAnyProductOrRevision = -1;
constexpr int kDenyFunc = 0;
}  // namespace

DongleMode StoredDongleMode(bool multiconnect, const std::function<DongleMode()>& classify, int debugFlags) {
  // Multi-connection sharing wins outright, so the rules are not even consulted.
  if (multiconnect) return DongleMode::multiConnection;
  DongleMode mode = classify ? classify() : DongleMode::notDongle;
  // The flag changes only notDongle; a single or multi-connection result passes through.
  if (mode == DongleMode::notDongle && (debugFlags & kDebugFlagNotDongleAsSingle) != 0) {
    mode = DongleMode::singleConnection;
  }
  return mode;
}

NXDongleList::NXDongleList() {
  for (uint16_t vendor : known_black_list) {
    bwlist_.AddPredefinedRule(multiconn::Bwlist::List::kDeny, vendor, kAnyProductOrRevision,
                              kAnyProductOrRevision, kDenyFunc);
  }
}

void NXDongleList::reset() { bwlist_.Reset(); }

void NXDongleList::updateList(const Json::Value& json) {
  if (!bwlist_.SetNewBwlist(json)) {
    NX_LOGGER(kLogChannel);
    logger.Error("invalid json: %s", JsonText(json).c_str());
  }
}

DongleMode NXDongleList::modeForVendor(uint16_t vendor, uint16_t product, uint16_t revision) const {
  switch (bwlist_.FindRule(vendor, product, revision, nullptr)) {
    case multiconn::Bwlist::kAllowed:
      return DongleMode::multiConnection;
    case multiconn::Bwlist::kDenied:
      return DongleMode::notDongle;
    default:
      return DongleMode::singleConnection;
  }
}

}  // namespace nexalis::gui
