// Device speed as the client translator reports it to its hub, which creates
// the virtual device with it. 0 also tells the hub that the start failed.
#pragma once

enum usb_device_speed : int {
  USB_SPEED_UNKNOWN = 0,
  USB_SPEED_LOW = 1,
  USB_SPEED_FULL = 2,
  USB_SPEED_HIGH = 3,
  USB_SPEED_WIRELESS = 4,
  USB_SPEED_SUPER = 5,
  USB_SPEED_SUPER_PLUS = 6,
};
