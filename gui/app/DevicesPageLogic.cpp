/*
 * Turns devices and banner JSON into row heights, devices to close and bars to show, without
 * touching a widget. For a banner event, BannerStack::update tests each entry with IsValidBanner,
 * reads the shown ones with ReadBanner and returns the steps for the page to carry out in order.
 * The stack keeps only keys; looks leave with the changes and are not stored.
 */
#include "gui/app/DevicesPageLogic.h"

#include <algorithm>
#include <limits>

#include "gui/app/AppLog.h"
#include "gui/app/NotificationStyle.h"
#include "gui/base/StringHelpers.h"
#include "gui/bridge/NXJson.h"
#include "gui/bridge/Vocabulary.h"
#include "gui/model/Device.h"
#include "gui/model/DeviceChild.h"

namespace nexalis::gui {

int DeviceRowHeight(const Device& device) {
  return device.error.get().has_value() ? kDeviceRowErrorHeight : kDeviceRowHeight;
}

int ChildRowHeight(const DeviceChild& row) { return row.height(); }

std::vector<std::shared_ptr<Device>> DevicesToCollapse(const std::vector<std::shared_ptr<Device>>& devices,
                                                       const Device& expanded) {
  std::vector<std::shared_ptr<Device>> open;
  for (const std::shared_ptr<Device>& device : devices) {
    // Null entries are skipped. The opened device is told apart by address, not by id.
    if (device && device.get() != &expanded && device->expanded()) open.push_back(device);
  }
  return open;
}

int32_t BannerBarType(int64_t severity) {
  switch (severity) {
    case 0: return kNotificationWarning;
    case 1: return kNotificationInfo;
    case 2: return kNotificationSuccess;
    default: return kNotificationError;
  }
}

namespace {

int64_t ReadSeverity(const Json::Value& value) {
  if (value.isBool()) return value.asBool() ? 1 : 0;
  // Comes before the unsigned test, which small positive numbers would pass too.
  if (value.isInt64()) return value.asInt64();
  if (value.isUInt64()) return std::numeric_limits<int64_t>::max();  // beyond every known severity
  if (value.isDouble()) {
    const double d = value.asDouble();
    // Negated because NaN fails every comparison. 9e18 lies below the int64 limit of about
    // 9.22e18, so the cast stays in range.
    if (!(d > -9e18 && d < 9e18)) return -1;  // NaN and values beyond int64: not a known severity
    // Cuts toward zero: 2.7 becomes 2 (green) and -0.5 becomes 0 (yellow).
    return static_cast<int64_t>(d);
  }
  return 0;
}

}  // namespace

BannerLook ReadBanner(const Json::Value& banner) {
  BannerLook look;
  if (!banner.isObject()) {
    look.type = BannerBarType(0);
    return look;
  }
  // Looking up a missing key in a const object gives null, which ReadSeverity takes as 0.
  look.type = BannerBarType(ReadSeverity(banner[NexalisKey_Banner_Severity]));
  const Json::Value& text = banner[NexalisKey_Banner_Text];
  if (text.isString()) look.text = text.asString();
  const Json::Value& url = banner[NexalisKey_Banner_Url];
  if (url.isString() && isURLString(url.asString())) look.url = url.asString();
  return look;
}

bool IsValidBanner(const Json::Value& banner) {
  if (!banner.isObject()) return false;
  const Json::Value& valid = banner[NexalisKey_Banner_Valid];
  if (valid.isBool()) return valid.asBool();
  if (valid.isNumeric()) return valid.asDouble() != 0;
  return false;
}

std::vector<BannerStack::Change> BannerStack::update(const Json::Value* banners) {
  std::vector<Change> changes;
  if (banners == nullptr || !banners->isObject()) return changes;
  std::vector<std::string> keys = banners->getMemberNames();
  // String order, not number order: "10" comes before "2".
  std::sort(keys.begin(), keys.end());
  for (const std::string& key : keys) {
    const Json::Value& banner = (*banners)[key];
    AppLog::log(kAppLogInfo, "banner #%s: %s", key.c_str(), NXJson::json(banner).c_str());
    auto at = std::find(banners_.begin(), banners_.end(), key);
    if (IsValidBanner(banner)) {
      // Erasing before appending keeps each key in the list once and moves a known one to the end.
      // The iterator is invalid afterwards and is not used again.
      if (at != banners_.end()) banners_.erase(at);
      banners_.push_back(key);
      changes.push_back({key, true, ReadBanner(banner)});
    } else if (at != banners_.end()) {
      // Only a key in the list yields a removal, so an invalid banner that was not shown produces
      // no change.
      banners_.erase(at);
      changes.push_back({key, false, {}});
    }
  }
  return changes;
}

std::vector<BannerStack::Item> BannerStack::order() const {
  std::vector<Item> items;
  // The page's bar is not an entry of banners_, so banners that move cannot displace it.
  if (notificationPlaced_) items.push_back({true, ""});
  for (const std::string& key : banners_) items.push_back({false, key});
  return items;
}

bool BannerStack::has(const std::string& key) const {
  return std::find(banners_.begin(), banners_.end(), key) != banners_.end();
}

}  // namespace nexalis::gui
