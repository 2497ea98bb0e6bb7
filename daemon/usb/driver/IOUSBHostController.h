// IOUSBHostController: the user-space virtual host controller through which
// the daemon presents remote USB devices to the operating system (macOS 12
// and later). Two controller interfaces of `ports` root ports each run in
// the daemon's process: interface 0 for low-, full- and high-speed devices,
// interface 1 for SuperSpeed devices (device addresses 16 to 30 with 15
// ports). The operating system's USB stack drives them with commands and
// doorbells; the controller answers the commands and hands each transfer to
// its delegate, the driver bridge, which completes it later.
//
// This facade is what the driver bridge owns; the work is done by Impl on
// the serial controller queue. AttachDevice, DetachDevice and
// CompleteTransfer may be called from any thread and run on the queue
// (inline when the caller is on it, as the delegate is inside
// EnqueueTransfer); Startup, Shutdown and IsStarted run on the caller's
// thread.
#pragma once

#include <cstdint>
#include <memory>

#include "platform/usbhost/Types.h"

using IOUSBDeviceRequest = usbhost::DeviceRequest;

class IOUSBHostController {
 public:
  // What the controller reports to its owner, on the controller queue. The
  // delegate must not wait there for work that itself waits for the queue.
  class Delegate {
   public:
    // Type values: 2 control, 3 bulk and interrupt, 0 isochronous.
    // Direction: 0x80 in, 0 out.
    static constexpr uint8_t kTypeIsochronous = 0;
    static constexpr uint8_t kTypeControl = 2;
    static constexpr uint8_t kTypeBulk = 3;
    static constexpr uint8_t kDirectionIn = 0x80;

    // Takes one transfer; true means CompleteTransfer follows with the same
    // key, false refuses it. The buffer stays valid until the completion.
    virtual bool EnqueueTransfer(uint64_t transferKey, uint64_t deviceId, uint8_t endpointNumber, uint8_t type,
                                 uint8_t direction, IOUSBDeviceRequest* setup, void* buffer, uint32_t length) = 0;
    // Cancels the transfer that is with the delegate (the result is not used).
    virtual bool DequeueTransfer(uint64_t transferKey, uint64_t deviceId, uint8_t endpointNumber, uint8_t type,
                                 uint8_t direction) = 0;
    // The operating system reset the port of a connected device.
    virtual void ResetPort(uint64_t portNumber, uint64_t deviceId) = 0;
    // The operating system reset an endpoint that had a transfer with the delegate.
    virtual void ResetEndpoint(uint64_t deviceId, uint8_t endpointAddress, uint8_t type, uint8_t direction,
                               bool flag) = 0;
    // The operating system removed the device.
    virtual void DeviceRemoved(uint64_t deviceId) = 0;

   protected:
    ~Delegate() = default;
  };

  class Impl;

  // Device addresses: port n of interface 0 is n, of interface 1 n plus the
  // port count. Transfer keys: device address | endpoint address << 32.
  static constexpr uint64_t TransferKey(uint32_t deviceAddress, uint32_t endpointAddress) {
    return static_cast<uint64_t>(endpointAddress) << 32 | deviceAddress;
  }
  // Speed codes of AttachDevice: the Linux usb_device_speed values.
  static constexpr int kSpeedLow = 1;
  static constexpr int kSpeedFull = 2;
  static constexpr int kSpeedHigh = 3;
  static constexpr int kSpeedWireless = 4;
  static constexpr int kSpeedSuper = 5;

  // `delegate` is not owned and must outlive the controller; null is allowed.
  explicit IOUSBHostController(Delegate* delegate);
  virtual ~IOUSBHostController();
  IOUSBHostController(const IOUSBHostController&) = delete;
  IOUSBHostController& operator=(const IOUSBHostController&) = delete;

  // Creates the queue and the two controller interfaces; true when one was
  // created by this call without error.
  bool Startup(int ports);
  // Forgets the queue and both interfaces; nothing is sent to the framework.
  void Shutdown();
  bool IsStarted();
  // Connects a virtual device to the first free powered port of its
  // interface; true when a port was taken.
  bool AttachDevice(uint64_t deviceId, int speed);
  // Disconnects the device's port and cancels its transfers with the
  // delegate; false only when the controller is not started.
  bool DetachDevice(uint64_t deviceId);
  // The delegate's answer to a transfer: the device's data (null for out
  // transfers) and an IOReturn status. False when the completion was dropped.
  bool CompleteTransfer(uint64_t transferKey, const void* data, int length, int status);

  // For tests and logs.
  const std::shared_ptr<Impl>& GetImpl() const { return impl_; }

 private:
  std::shared_ptr<Impl> impl_;
};
