// Recovery over the whole chain (tests/support/UsbChain.h) with the device
// layer's own proxies on the sharing side, in each family: the using
// computer's host stack clears the halted endpoints of a mass-storage
// device, and resets the port of a device in the middle of a transfer, and
// the device works on. The platform refuses CLEAR_FEATURE(ENDPOINT_HALT) as
// a control request, as both families do; the halts must still be cleared
// on the device.
//
//   using side    host stack -> user-space controller -> driver bridge ->
//                 client hub -> MacClient -> transport (loopback TCP)
//   sharing side  transport -> hub -> MacServer -> Mac*DeviceProxy and
//                 Mac*InterfaceProxy of the family -> platform stand-ins
//                 (registry, plug-ins, IOUSBHost objects) -> usbsim device
#include <gtest/gtest.h>

#include <functional>
#include <memory>
#include <vector>

#include "platform/usbdev/HostObjects.h"
#include "platform/usbdev/PlugIns.h"
#include "testbed/usbsim/BulkLoopback.h"
#include "testbed/usbsim/Descriptors.h"
#include "testbed/usbsim/MassStorage.h"
#include "tests/support/LocalDeviceTesting.h"
#include "tests/support/TestBytes.h"
#include "tests/support/UsbChain.h"

namespace nexalis::USB::testing {
namespace {

namespace usbdev = nxplatform::usbdev;
using hoststack::HostDevice;
using hoststack::Result;
using nexalis::Testing::Pattern;
using nexalis::Testing::Request;
using Testing::Family;

constexpr uint8_t kClearHaltType = 0x02;  // standard, host to device, endpoint

// A chain whose sharing side opens the device with the family's proxies.
class ProxyChain : public ::testing::TestWithParam<Family> {
 protected:
  ProxyChain() : timing_(Testing::ScopedProxyTiming::Instant()) {}

  HostDevice::Ptr Share(usbsim::Device::Ptr device) {
    ChainOptions options;
    const Family family = GetParam();
    options.record = [this, family](const usbsim::Bus::Ptr& bus, uint8_t port) -> Device::Ptr {
      publication_ = usbdev::BusPublication::Publish(bus);
      const usbdev::Entry entry = publication_->DeviceAt(port);
      if (!entry) return nullptr;
      MacDevice::Ptr probed = MacDevice::Create();
      probed->SetService(entry);
      return Testing::FamilyRecord::Create(probed, family);
    };
    chain_ = std::make_unique<UsbChain>(options);
    return chain_->Share(std::move(device));
  }

  // What the family's platform answers a CLEAR_FEATURE(ENDPOINT_HALT) sent
  // as a control request to `endpoint` (the device stays the server's).
  usbdev::IOReturn PlatformClearHaltRequest(uint8_t endpoint) {
    const usbdev::Entry entry = publication_ ? publication_->DeviceAt(UsbChain::kPort) : nullptr;
    if (!entry) return usbdev::kIOReturnNoDevice;
    if (GetParam() == Family::kIOKit) {
      usbdev::PlugIn::Ptr plugIn;
      int32_t score = 0;
      std::shared_ptr<usbdev::PlugInInterface> made;
      if (usbdev::PlugIn::CreateForService(entry, usbdev::DeviceUserClientTypeId(), usbdev::PlugInInterfaceId(),
                                           plugIn, score) != usbdev::kIOReturnSuccess ||
          plugIn->QueryInterface(usbdev::DeviceInterfaceId(), made) != usbdev::kIOReturnSuccess) {
        return usbdev::kIOReturnError;
      }
      usbdev::DeviceRequest request{kClearHaltType, usbsim::kReqClearFeature, usbsim::kFeatureEndpointHalt, endpoint};
      return std::static_pointer_cast<usbdev::UsbDeviceInterface>(made)->DeviceRequest(request);
    }
    usbdev::HostError error;
    const usbdev::HostDevice::Ptr device = usbdev::HostDevice::Open(entry, 0, nullptr, &error, nullptr);
    if (!device) return error.code;
    const uint64_t setup = kClearHaltType | uint64_t{usbsim::kReqClearFeature} << 8 |
                           uint64_t{usbsim::kFeatureEndpointHalt} << 16 | uint64_t{endpoint} << 32;
    return device->SendDeviceRequest(setup, nullptr, nullptr, usbdev::kDefaultControlCompletionTimeout, &error)
               ? usbdev::kIOReturnSuccess
               : error.code;
  }

  UsbChain& Chain() { return *chain_; }

 private:
  Testing::ScopedProxyTiming timing_;
  usbdev::BusPublication::Ptr publication_;  // outlives the chain
  std::unique_ptr<UsbChain> chain_;
};

// A bulk-only command block wrapper (31 bytes, data IN).
std::vector<uint8_t> CommandBlock(uint32_t tag, uint32_t length, std::vector<uint8_t> cb) {
  std::vector<uint8_t> cbw(usbsim::MassStorage::kCbwBytes, 0);
  const uint32_t words[3] = {usbsim::MassStorage::kCbwSignature, tag, length};
  for (int w = 0; w < 3; ++w) {
    for (int b = 0; b < 4; ++b) cbw[4 * w + b] = static_cast<uint8_t>(words[w] >> (8 * b));
  }
  cbw[12] = 0x80;  // data IN
  cbw[14] = static_cast<uint8_t>(cb.size());
  std::copy(cb.begin(), cb.end(), cbw.begin() + 15);
  return cbw;
}

uint32_t Le32(const std::vector<uint8_t>& bytes, size_t at) {
  return static_cast<uint32_t>(bytes[at] | bytes[at + 1] << 8 | bytes[at + 2] << 16 | bytes[at + 3] << 24);
}

// The disk halts its bulk endpoints, as bulk-only devices do, and the host
// clears the halts; every way it clears them must reach the device:
// - after short data the disk halts bulk IN: the host finds the status stage
//   stalled and reads the status once the halt is cleared, by the system's
//   recovery of the halted endpoint (endpoint reset, then CLEAR_FEATURE) or
//   by CLEAR_FEATURE alone;
// - an invalid command block halts both endpoints until the reset recovery:
//   the class reset, then CLEAR_FEATURE of each endpoint. Only then does a
//   CLEAR_FEATURE lift the halts, so the pipe resets that may come with the
//   stall do not.
TEST_P(ProxyChain, HaltedMassStorageEndpointsWorkAfterTheHostClearsThem) {
  usbsim::MassStorage::Options disk;
  disk.stallBulkInOnResidue = true;
  auto storage = usbsim::MassStorage::Create(disk);
  HostDevice::Ptr device = Share(storage);
  ASSERT_TRUE(device);
  // The platform keeps endpoint halts to itself, as the real families do.
  EXPECT_EQ(PlatformClearHaltRequest(usbsim::MassStorage::kBulkIn), usbdev::kIOReturnNotPermitted);

  constexpr uint8_t kIn = usbsim::MassStorage::kBulkIn & 0x0F;
  constexpr uint8_t kOut = usbsim::MassStorage::kBulkOut;
  auto clearHalt = [&](uint8_t endpoint) {
    return device->Control(
        Request(kClearHaltType, usbsim::kReqClearFeature, usbsim::kFeatureEndpointHalt, endpoint, 0));
  };
  auto readStatus = [&](uint32_t tag, uint32_t residue) {
    const Result status = device->Read(kIn, usbsim::MassStorage::kCswBytes);
    ASSERT_TRUE(status.ok());
    ASSERT_EQ(status.data.size(), usbsim::MassStorage::kCswBytes);
    EXPECT_EQ(Le32(status.data, 0), usbsim::MassStorage::kCswSignature);
    EXPECT_EQ(Le32(status.data, 4), tag);
    EXPECT_EQ(Le32(status.data, 8), residue);
    EXPECT_EQ(status.data[12], usbsim::MassStorage::kCswPassed);
  };
  // MODE SENSE of all pages asking for more than its 24 bytes: the disk
  // halts bulk IN after the data.
  constexpr uint32_t kAsked = 192;
  auto shortData = [&](uint32_t tag) {
    const std::vector<uint8_t> modeSense = {usbsim::MassStorage::kModeSense6, 0, 0x3F, 0, kAsked, 0};
    ASSERT_TRUE(device->Write(kOut, CommandBlock(tag, kAsked, modeSense)).ok());
    const Result data = device->Read(kIn, kAsked);
    ASSERT_TRUE(data.ok());
    EXPECT_EQ(data.length, 24u);
    EXPECT_EQ(device->Read(kIn, usbsim::MassStorage::kCswBytes).status, usbhost::kTransferStall);
  };

  struct Way {
    const char* name;
    std::function<void(uint32_t tag)> run;
  };
  const Way ways[] = {
      {"short data, the system's recovery",
       [&](uint32_t tag) {
         shortData(tag);
         readStatus(tag, kAsked - 24);  // the halted endpoint is recovered first
       }},
      {"short data, CLEAR_FEATURE alone",
       [&](uint32_t tag) {
         shortData(tag);
         EXPECT_TRUE(clearHalt(usbsim::MassStorage::kBulkIn).ok());
         EXPECT_FALSE(storage->IsHalted(usbsim::MassStorage::kBulkIn));
         readStatus(tag, kAsked - 24);
       }},
      {"an invalid command block, the reset recovery",
       [&](uint32_t tag) {
         std::vector<uint8_t> invalid = CommandBlock(tag, 0, {usbsim::MassStorage::kTestUnitReady, 0, 0, 0, 0, 0});
         invalid.pop_back();
         ASSERT_TRUE(device->Write(kOut, invalid).ok());
         EXPECT_EQ(device->Read(kIn, usbsim::MassStorage::kCswBytes).status, usbhost::kTransferStall);
         ASSERT_TRUE(device->Control(Request(0x21, usbsim::MassStorage::kReqReset, 0, 0, 0)).ok());
         EXPECT_TRUE(clearHalt(usbsim::MassStorage::kBulkIn).ok());
         EXPECT_TRUE(clearHalt(usbsim::MassStorage::kBulkOut).ok());
         EXPECT_FALSE(storage->IsHalted(usbsim::MassStorage::kBulkIn));
         EXPECT_FALSE(storage->IsHalted(usbsim::MassStorage::kBulkOut));
         const std::vector<uint8_t> ready = {usbsim::MassStorage::kTestUnitReady, 0, 0, 0, 0, 0};
         ASSERT_TRUE(device->Write(kOut, CommandBlock(tag + 1, 0, ready)).ok());
         readStatus(tag + 1, 0);
       }},
  };
  uint32_t tag = 0x40;
  for (const Way& way : ways) {
    SCOPED_TRACE(way.name);
    way.run(tag += 2);
  }

  // And the disk goes on: a block written is read back.
  const std::vector<uint8_t> block = Pattern(512, 21);
  storage->WriteBlocks(9, block);
  const std::vector<uint8_t> read10 = {usbsim::MassStorage::kRead10, 0, 0, 0, 0, 9, 0, 0, 1, 0};
  ASSERT_TRUE(device->Write(kOut, CommandBlock(++tag, 512, read10)).ok());
  EXPECT_EQ(device->Read(kIn, 512).data, block);
  readStatus(tag, 0);
}

// The system resets the port while a bulk read waits for data: the read
// ends, the device loses its configuration in the reset, and the system
// addresses and configures it again, so bulk works on.
TEST_P(ProxyChain, BulkWorksAgainAfterAPortResetDuringATransfer) {
  HostDevice::Ptr device = Share(usbsim::BulkLoopback::Create());
  ASSERT_TRUE(device);
  const std::vector<uint8_t> before = Pattern(700, 3);
  ASSERT_TRUE(device->Write(1, before).ok());
  ASSERT_EQ(device->Read(1, 1024).data, before);

  hoststack::HostTransfer::Ptr waiting = device->SubmitRead(1, 512);
  ASSERT_TRUE(waiting);
  ASSERT_TRUE(Chain().stack->Reset(device));
  ASSERT_TRUE(waiting->Wait(Chain().stack->GetOptions().bound));
  EXPECT_FALSE(waiting->Outcome().ok());
  EXPECT_TRUE(device->Configured());
  EXPECT_EQ(Chain().simulated->GetConfiguration(), 1);

  const std::vector<uint8_t> after = Pattern(3000, 4);
  ASSERT_TRUE(device->Write(1, after).ok());
  std::vector<uint8_t> back;
  while (back.size() < after.size()) {
    const Result read = device->Read(1, 4096);
    ASSERT_TRUE(read.ok());
    ASSERT_GT(read.length, 0u);
    back.insert(back.end(), read.data.begin(), read.data.end());
  }
  EXPECT_EQ(back, after);
}

INSTANTIATE_TEST_SUITE_P(BothFamilies, ProxyChain, ::testing::Values(Family::kIOKit, Family::kIOUSBHost),
                         Testing::FamilyParamName);

}  // namespace
}  // namespace nexalis::USB::testing
