// The row of action buttons under an open device, and how a button shows one
// action (title key, image name, colours 0xRRGGBB, font weight, size): the
// data the drawn button applies.
#pragma once

#include <cstdint>
#include <memory>
#include <optional>
#include <string>

#include "gui/model/DeviceAction.h"
#include "gui/model/DeviceChild.h"

namespace nexalis::gui {

class Device;

// Row object of the action-button row; made by Device::updateActions.
class DeviceActions : public DeviceChild {
 public:
  DeviceActions(const std::shared_ptr<Device>& device, DeviceAction button, DeviceAction secondButton);

  // The device the buttons act on. Held weakly: the device holds its rows.
  std::shared_ptr<Device> device() const { return device_.lock(); }
  const DeviceAction button;
  const DeviceAction secondButton;

  int height() const override { return 48; }

 private:
  std::weak_ptr<Device> device_;
};

// Layout for connect, busy and decline, and for no action.
class BigButtons : public DeviceActions {
 public:
  using DeviceActions::DeviceActions;
  std::string id() const override { return "BigButtonsCell"; }
};

// Layout for share, unshare, remove and disconnect.
class SmallButtons : public DeviceActions {
 public:
  using DeviceActions::DeviceActions;
  std::string id() const override { return "SmallButtonsCell"; }
};

// A text colour and the hovered and pressed backgrounds of an action button.
struct ButtonColor {
  uint32_t text;
  uint32_t hoveredBg;
  uint32_t pressedBg;

  static const ButtonColor gray;
  static const ButtonColor red;
  static const ButtonColor blue;
};

// What configuring a button for one action changes; an absent member leaves
// the button's value as it was.
struct DeviceActionButtonConfig {
  static constexpr uint32_t defaultBgColor = 0xF1F1F1;  // normal background of every action button

  bool hidden = false;
  bool enabled = true;
  uint32_t normalBgColor = defaultBgColor;
  std::optional<std::string> titleKey;  // localisation key
  // Image name: absent leaves the image; a present empty optional clears it.
  std::optional<std::optional<std::string>> image;
  std::optional<uint32_t> textColor;
  std::optional<uint32_t> hoveredBgColor;
  std::optional<uint32_t> pressedBgColor;
  std::optional<bool> useSemiboldFont;

  static DeviceActionButtonConfig forAction(DeviceAction action);
};

// The size an action button asks for (points): height 30; width = title
// width + 8, plus the image's width + 11 + 8 with an image left of the title,
// or 8 without one.
struct ButtonSize {
  double width;
  double height;
};
ButtonSize DeviceActionButtonIntrinsicSize(double titleWidth, std::optional<double> leftImageWidth);

}  // namespace nexalis::gui
