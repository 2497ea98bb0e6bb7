// The looks of a page's notification bar, by type: fill and line colours
// (0xRRGGBB) and the close button's image while the pointer is over it.
#pragma once

#include <cstdint>

namespace nexalis::gui {

struct NotificationStyle {
  uint32_t fillColor;
  uint32_t lineColor;
  const char* hoverCloseImage;
};

enum NotificationType : int32_t {
  kNotificationError = 0,    // red
  kNotificationWarning = 1,  // yellow
  kNotificationSuccess = 2,  // green
  kNotificationInfo = 3,     // blue
};

inline constexpr int kNotificationStyleCount = 4;
inline constexpr NotificationStyle kNotificationStyles[kNotificationStyleCount] = {
    {0xFD7B7B, 0xE36E6E, "Red_hover_cross"},
    {0xFDE07B, 0xE3C96E, "Yelow_hover_cross"},
    {0x9AFACC, 0x83D4AD, "Green_hover_cross"},
    {0xBBDDFD, 0xA7C6E3, "Blue_hover_cross"},
};
inline constexpr const NotificationStyle* kErrorNotificationStylePtr = &kNotificationStyles[kNotificationError];
inline constexpr const NotificationStyle* kInfoNotificationStylePtr = &kNotificationStyles[kNotificationInfo];

// The close button's image while the pointer is not over it.
inline constexpr char kNotificationCloseImage[] = "Path 14";
// The bar's height, in points.
inline constexpr int kNotificationHeight = 30;

// The style of a type; a type outside the table gets the information style.
inline const NotificationStyle& NotificationStyleFor(int32_t type) {
  if (type < 0 || type >= kNotificationStyleCount) return *kInfoNotificationStylePtr;
  return kNotificationStyles[type];
}

}  // namespace nexalis::gui
