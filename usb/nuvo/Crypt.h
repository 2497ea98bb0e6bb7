// nuvo::Crypt: the bundle of callbacks a translator hands to its hub from
// `createCrypt`. The hub starts the client through `connected` and delivers
// every received request packet through `received`, on its work loop. Copies
// share one bundle. It holds no key: the USB transport enciphers parcels.
#pragma once

#include <functional>
#include <memory>

#include "usb/nuvo/buffer.h"

class Net;

namespace nuvo {

class WUNP_in;

class Crypt {
 public:
  using Connected = std::function<int()>;
  using Received = std::function<void(const std::shared_ptr<WUNP_in>&)>;
  using NameReceived = std::function<void(buffer)>;

  struct Impl {
    Net* owner = nullptr;  // the translator's hub, not owned
    Connected connected;
    Received received;
    NameReceived deviceNameReceived;
    NameReceived peerNameReceived;
  };

  // An empty bundle: no owner, every callback empty.
  Crypt() : impl_(std::make_shared<Impl>()) {}
  Crypt(Net* owner, Connected connected, Received received, NameReceived deviceNameReceived,
        NameReceived peerNameReceived)
      : impl_(std::make_shared<Impl>(Impl{owner, std::move(connected), std::move(received),
                                          std::move(deviceNameReceived), std::move(peerNameReceived)})) {}

  // The hub copies the callback it gets here and calls the copy.
  Connected& onConnected() const { return impl_->connected; }
  Received& onReceived() const { return impl_->received; }
  NameReceived& onDeviceNameReceived() const { return impl_->deviceNameReceived; }
  NameReceived& onPeerNameReceived() const { return impl_->peerNameReceived; }
  Net* owner() const { return impl_->owner; }

 private:
  std::shared_ptr<Impl> impl_;
};

}  // namespace nuvo
