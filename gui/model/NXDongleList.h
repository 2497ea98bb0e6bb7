// The multi-connection rules that classify this computer's USB devices: the
// allow and deny lists the account's master server sends ("multiconn_bwlist")
// and a built-in deny list of vendors whose devices are never dongles. The
// application model owns one and hands it to its devices' reclassification.
// Used on the main thread; the rule lists carry their own lock, so a lookup
// never sees a half-applied update.
#pragma once

#include <json/value.h>

#include <array>
#include <cstdint>

#include "common/multiconn/Bwlist.h"
#include "gui/model/DongleMode.h"

namespace nexalis::gui {

class NXDongleList : public DongleModeUpdaterProtocol {
 public:
  // Vendor ids whose devices are not dongles unless an allow rule says so;
  // each is a predefined deny rule for every product and revision.
  static constexpr std::array<uint16_t, 27> known_black_list = {
      0x045e, 0x046d, 0x0472, 0x04e8, 0x04f2, 0x06a8, 0x0871, 0x0951, 0x09da,
      0x0bb4, 0x0bc2, 0x0cf3, 0x0e0f, 0x0e8d, 0x0fe6, 0x12bd, 0x1307, 0x13b1,
      0x13fe, 0x148f, 0x16f0, 0x18a5, 0x19d2, 0x2001, 0x2717, 0x80ee, 0x8564};

  // Empty received lists and the built-in deny rules.
  NXDongleList();

  // Drops the received rules of both lists; the built-in ones stay.
  void reset();
  // Applies the "multiconn" object of a "multiconn_bwlist" event: with "diff"
  // true its "allow" and "deny" arrays change the received rules ("st" "del"
  // removes one), otherwise they replace them (a missing list empties its
  // rules). A value that is not an object is logged and changes nothing.
  void updateList(const Json::Value& json);

  // Allow rule → multi-connection; deny rule → not a dongle; no rule (and
  // vendor 0, which no rule matches) → single connection. Allow rules win,
  // so the server can make a built-in denied vendor a multi-connection dongle.
  DongleMode modeForVendor(uint16_t vendor, uint16_t product, uint16_t revision) const override;

 private:
  multiconn::Bwlist bwlist_;
};

}  // namespace nexalis::gui
