// NetTranslator: what a hub (one per redirected device, in the USB device
// layer) drives on its translator: the client translator on the computer that
// uses a remote device, the server translator on the one that shares it. A
// translator reaches the network and the device only through its hub's `Net`.
//
// Threads: everything runs on the hub's work loop except enqueue,
// enqueue_ioctl, dequeue and resetEndpoint, which the driver bridge calls on
// its own thread through Net.
#pragma once

#include <cstdint>
#include <functional>

#include "usb/nuvo/Crypt.h"
#include "usb/nuvo/buffer.h"
#include "usb/nuvo/usb_device_speed.h"

class NetTranslator {
 public:
  using SpeedCallback = std::function<void(usb_device_speed)>;
  // Receives the completion message of a transfer for the virtual host controller.
  using Completion = std::function<void(nuvo::buffer)>;

  virtual ~NetTranslator() = default;

  // Makes the callback bundle whose owner is this translator's hub. The client
  // keeps `speed` and calls it once the device's speed is known (0 when the
  // start failed); the server keeps none.
  virtual nuvo::Crypt createCrypt(const SpeedCallback& speed) = 0;
  // 0 for success; the hub stops its start-up on anything else.
  virtual int startup() = 0;
  // The last transport of the device is gone; the hub drops the translator next.
  virtual void shutdown() = 0;
  // The shared physical device has gone.
  virtual void onDeviceDetached() = 0;
  // One transfer message of the virtual host controller. 0 when taken (the
  // completion then runs exactly once), 22 or -22 when refused before sending.
  virtual int enqueue(const nuvo::buffer& message, const Completion& completion) = 0;
  // An internal USB control (function number) for the controller's context.
  virtual int enqueue_ioctl(uintptr_t context, uint32_t deviceId, int function, nuvo::buffer input,
                            Completion completion) = 0;
  // Cancels the transfer of a message handed to enqueue.
  virtual int dequeue(const nuvo::buffer& message) = 0;
  // Pipe word: transfer type in bits 30-31, endpoint number in bits 15-18, bit 7 for IN.
  virtual int resetEndpoint(uint32_t pipe) = 0;
  // Seconds; the hub of this system never calls the two read-timeout operations.
  virtual double getReadTimeout() = 0;
  virtual void onReadTimeout() = 0;
};
