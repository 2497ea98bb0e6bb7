// What the devices page decides without a toolkit: the height of each
// outline row, which open device to close when another opens (one open at a
// time), how a banner of the master server reads, and the order of the bars
// stacked above the outline. The Qt page draws what these decide.
#pragma once

#include <json/value.h>

#include <cstdint>
#include <memory>
#include <optional>
#include <string>
#include <vector>

namespace nexalis::gui {

class Device;
class DeviceChild;

// Row heights in points.
inline constexpr int kDeviceRowHeight = 60;
inline constexpr int kDeviceRowErrorHeight = 90;  // the error strip adds 30

// A device row: 90 while the device has an error, 60 otherwise.
int DeviceRowHeight(const Device& device);
// A child row: its own height.
int ChildRowHeight(const DeviceChild& row);

// The devices of the list other than the one just opened that are open now:
// they are closed so that only the opened one stays open.
std::vector<std::shared_ptr<Device>> DevicesToCollapse(const std::vector<std::shared_ptr<Device>>& devices,
                                                       const Device& expanded);

// The notification bar type of a banner's "severity": 0 yellow, 1 blue,
// 2 green, anything else (negative values too) red.
int32_t BannerBarType(int64_t severity);

// One banner as its bar shows it.
struct BannerLook {
  int32_t type = 0;
  std::string text;              // empty when the banner has none
  std::optional<std::string> url;  // only a well-formed address (isURLString)
  bool operator==(const BannerLook&) const = default;
};

// Reads "severity" (a missing or non-numeric value reads as 0), "text" and
// "url" of a banner object; anything else than an object reads as empty.
BannerLook ReadBanner(const Json::Value& banner);
// Whether a banner's "valid" is true (a boolean true or a non-zero number).
bool IsValidBanner(const Json::Value& banner);

// The bars above the outline, top to bottom: the page's own notification
// bar (once placed, always first) and the server's banners in the order in
// which they were last added or updated.
class BannerStack {
 public:
  struct Item {
    bool notification = false;
    std::string key;  // a banner's key; empty for the notification bar
    bool operator==(const Item&) const = default;
  };

  // What one banner event does to one bar, in the order done.
  struct Change {
    std::string key;
    bool shown = false;  // false: the bar is taken away
    BannerLook look;     // when shown
    bool operator==(const Change&) const = default;
  };

  // Applies a "banner" event's banners (key -> banner): keys in string order;
  // a valid banner is shown (a known key is updated and moves to the end),
  // an invalid one taken away; keys not named stay as they are. None, or
  // anything but an object, changes nothing.
  std::vector<Change> update(const Json::Value* banners);

  // The page's notification bar goes to the top.
  void placeNotification() { notificationPlaced_ = true; }

  // Top to bottom.
  std::vector<Item> order() const;
  bool has(const std::string& key) const;

 private:
  bool notificationPlaced_ = false;
  std::vector<std::string> banners_;
};

}  // namespace nexalis::gui
