// nuvo::IdleNet: a hub for the tests and fuzz targets of one translator.
// What the translator under test does not drive answers as a connected hub
// with no device, no PnP information and no transfers to take (78, ENOSYS
// as the wire numbers it); compression is off and name notices are dropped.
// A test hub derives from it and gives its name, id, peer name and send,
// overriding whatever else it watches.
#pragma once

#include <cstdint>
#include <memory>
#include <string>

#include "usb/nuvo/Net.h"

namespace nuvo {

class IdleNet : public Net {
 public:
  static constexpr int kNoTransfers = 78;

  int getWunpCompression() override { return 0; }
  void onDeviceName(const velmaric::Device&) override {}
  void onPeerName(const std::string&) override {}
  int sendReset() override { return 0; }
  std::shared_ptr<PnPInfo> createPnPInfo() override { return nullptr; }
  std::shared_ptr<nexalis::USB::Device> getDevice() override { return nullptr; }
  int claimUSBDevice() override { return 0; }
  int releaseUSBDevice() override { return 0; }
  bool isConnected() override { return true; }
  int enqueue(const buffer&, const NetTranslator::Completion&) override { return kNoTransfers; }
  int enqueue_ioctl(uintptr_t, uint32_t, int, buffer, NetTranslator::Completion) override { return kNoTransfers; }
  int dequeue(const buffer&) override { return kNoTransfers; }
  int resetEndpoint(uint32_t) override { return kNoTransfers; }
};

}  // namespace nuvo
