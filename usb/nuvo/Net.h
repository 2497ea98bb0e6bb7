// Net: what a translator uses of its hub (implemented by the hub of the USB
// device layer, one per redirected device). A translator holds a plain
// pointer to it and never owns it. Every operation may be called from the
// hub's work loop or from the driver bridge's thread.
#pragma once

#include <cstddef>
#include <cstdint>
#include <cstring>
#include <memory>
#include <string>

#include "usb/nuvo/NetTranslator.h"
#include "usb/nuvo/buffer.h"

namespace velmaric {
class Device;
}
namespace nuvo {
class PnPInfo;
}
namespace nexalis::USB {
class Device;
}

class Net {
 public:
  virtual ~Net() = default;

  // The hub's device record; empty when it has none.
  virtual const std::shared_ptr<velmaric::Device>& getName() = 0;
  // The device's id in the USB device layer; also the key of stream contexts.
  virtual uint32_t getDeviceId() = 0;
  virtual std::string getPeerName() = 0;
  // Algorithm for nuvo::serializeWunp: 0 none, 1 zlib, 2 LZ4.
  virtual int getWunpCompression() = 0;
  virtual void onDeviceName(const velmaric::Device& device) = 0;
  virtual void onPeerName(const std::string& name) = 0;
  // Sends a parcel made by nuvo::serializeWunp with its output length. For a
  // server's answer: the result of the transport its IndefService names (19
  // when none is registered); otherwise 0.
  virtual int send(const nuvo::buffer& parcel, size_t* outLength) = 0;
  // The same for an uncompressed parcel in two pieces: its first bytes
  // (nuvo::serializeWunpHead) and the packet's data behind them, which is
  // only read. By default joined and given to send.
  virtual int sendGather(const nuvo::buffer& head, const nuvo::buffer& data, size_t* outLength) {
    nuvo::buffer parcel = nuvo::buffer::createForOverwrite(head.size() + data.size());
    std::memcpy(parcel.data(), head.data(), head.size());
    if (!data.empty()) std::memcpy(parcel.data() + head.size(), data.data(), data.size());
    return send(parcel, outLength);
  }
  // Sends a RESET parcel to every transport of the device.
  virtual int sendReset() = 0;
  virtual std::shared_ptr<nuvo::PnPInfo> createPnPInfo() = 0;
  virtual std::shared_ptr<nexalis::USB::Device> getDevice() = 0;
  // 0 claimed (or already), 19 no device, 14 cannot claim, 60 did not reappear.
  virtual int claimUSBDevice() = 0;
  // 0 when released.
  virtual int releaseUSBDevice() = 0;
  // At least one transport is registered.
  virtual bool isConnected() = 0;

  // The driver bridge's calls; the hub passes each to its translator.
  virtual int enqueue(const nuvo::buffer& message, const NetTranslator::Completion& completion) = 0;
  virtual int enqueue_ioctl(uintptr_t context, uint32_t deviceId, int function, nuvo::buffer input,
                            NetTranslator::Completion completion) = 0;
  virtual int dequeue(const nuvo::buffer& message) = 0;
  virtual int resetEndpoint(uint32_t pipe) = 0;
};
