/*
 * Decides how an action button looks and how wide it is. A configuration starts from its defaults,
 * takes its hidden and enabled flags from the action, and then has the action's own title, image,
 * colours and font weight filled in by a switch. Whatever the switch does not set stays absent.
 * The size calculation stands apart and needs only the measured title and image widths.
 */
#include "gui/model/DeviceActions.h"

#include "gui/model/Device.h"

namespace nexalis::gui {

const ButtonColor ButtonColor::gray{0x000000, 0xE4E4E4, 0xC4C4C4};
const ButtonColor ButtonColor::red{0xBD1A1A, 0xEAD8D8, 0xE6CBCB};
const ButtonColor ButtonColor::blue{0x007AFF, 0xCDE3F8, 0xBDDCFA};

DeviceActions::DeviceActions(const std::shared_ptr<Device>& device, DeviceAction button, DeviceAction secondButton)
    : button(button), secondButton(secondButton), device_(device) {}

DeviceActionButtonConfig DeviceActionButtonConfig::forAction(DeviceAction action) {
  DeviceActionButtonConfig config;
  config.hidden = action == DeviceAction::none;
  config.enabled = action != DeviceAction::connectBusy;
  // Text colour and backgrounds come from separate palettes, so they can be mixed: connect pairs
  // blue's text 0x007AFF with gray's backgrounds 0xE4E4E4 and 0xC4C4C4.
  auto colours = [&config](const ButtonColor& text, const ButtonColor& backgrounds) {
    config.textColor = text.text;
    config.hoveredBgColor = backgrounds.hoveredBg;
    config.pressedBgColor = backgrounds.pressedBg;
  };
  switch (action) {
    case DeviceAction::none: break;
    case DeviceAction::connect:
    // Looks the same as connect; only the enabled flag set above differs.
    case DeviceAction::connectBusy:
      config.titleKey = "device/action:connect";
      colours(ButtonColor::blue, ButtonColor::gray);
      config.useSemiboldFont = true;
      break;
    case DeviceAction::disconnect:
      config.titleKey = "device/action:disconnect";
      config.image = std::optional<std::string>("btn_dev_disconnect");
      colours(ButtonColor::red, ButtonColor::red);
      config.useSemiboldFont = false;
      break;
    case DeviceAction::share:
      config.titleKey = "device/action:share";
      config.image = std::optional<std::string>("btn_dev_share");
      colours(ButtonColor::blue, ButtonColor::blue);
      config.useSemiboldFont = true;
      break;
    case DeviceAction::unshare:
      config.titleKey = "device/action:unshare";
      config.image = std::optional<std::string>("btn_dev_unshare");
      colours(ButtonColor::red, ButtonColor::red);
      config.useSemiboldFont = false;
      break;
    case DeviceAction::remove:
      config.titleKey = "device/action:remove";
      // The outer optional is present and the inner one empty. Assigning std::nullopt here would
      // empty the outer one and so mean "leave the image".
      config.image = std::optional<std::string>();  // cleared
      colours(ButtonColor::red, ButtonColor::red);
      config.useSemiboldFont = false;
      break;
    case DeviceAction::decline:
      config.titleKey = "device/action:decline";
      colours(ButtonColor::red, ButtonColor::gray);
      config.useSemiboldFont = false;
      break;
  }
  return config;
}

ButtonSize DeviceActionButtonIntrinsicSize(double titleWidth, std::optional<double> leftImageWidth) {
  constexpr double kHeight = 30;        // points
  constexpr double kEdge = 8;           // points, each side of the content
  constexpr double kImageToTitle = 11;  // points
  // This is everything left of the title. Title 40 with image 16 gives 16 + 11 + 8 = 35, then 40 +
  // 35 + 8 = 83; without an image it is 40 + 8 + 8 = 56.
  double imagePart = leftImageWidth ? *leftImageWidth + kImageToTitle + kEdge : kEdge;
  return ButtonSize{titleWidth + imagePart + kEdge, kHeight};
}

}  // namespace nexalis::gui
