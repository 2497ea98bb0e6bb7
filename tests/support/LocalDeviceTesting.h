// Test support for local devices: the backend chosen through the system
// version a test computer reports, the proxies' waits shortened or run on
// the simulated bus clock, a simulated bus published in the registry with
// the device layer's record of the device at a port, and a record whose
// proxies are of a given family. Header only; included by tests here and in
// tests/.
#pragma once

#include <gtest/gtest.h>

#include <chrono>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <memory>
#include <optional>
#include <string>

#include "common/platform/Platform.h"
#include "daemon/usb/local/MacDevice.h"
#include "daemon/usb/local/MacDeviceProxy.h"
#include "daemon/usb/local/MacHostDeviceProxy.h"
#include "daemon/usb/local/MacHubProxy.h"
#include "daemon/usb/local/MacTools.h"
#include "daemon/usb/local/ProxyTiming.h"
#include "platform/usbdev/UsbDevices.h"
#include "testbed/usbsim/Bus.h"
#include "tests/support/ProcessState.h"

namespace nexalis::USB::Testing {

enum class Family { kIOKit, kIOUSBHost };

inline const char* FamilyName(Family family) { return family == Family::kIOKit ? "IOKit" : "IOUSBHost"; }
inline std::string FamilyParamName(const ::testing::TestParamInfo<Family>& info) { return FamilyName(info.param); }
inline void PrintTo(Family family, std::ostream* out) { *out << FamilyName(family); }

// The computer reports a macOS version that picks the family: 11 for the
// IOKit plug-ins, 12 for the IOUSBHost framework (a system root of its own
// with the facts override). Given back when it ends.
class ScopedBackend {
 public:
  explicit ScopedBackend(Family family) {
    std::string pattern = (std::filesystem::temp_directory_path() / "nxusb.XXXXXX").string();
    if (mkdtemp(pattern.data()) == nullptr) ADD_FAILURE() << "no temporary folder";
    root_ = pattern;
    std::filesystem::create_directories(root_ / "etc");
    std::ofstream(root_ / "etc/tarvelon-facts.json")
        << "{\"system_version\": \"" << (family == Family::kIOKit ? "11.7.10" : "12.6.0") << "\"}";
    std::filesystem::permissions(root_ / "etc/tarvelon-facts.json", std::filesystem::perms(0644));
    env_.emplace("TARVELON_ROOT", root_.c_str());
    Platform::ForgetCachedFacts();
    MacTools::ForgetBackendChoice();
  }
  ~ScopedBackend() {
    MacTools::ForgetBackendChoice();
    env_.reset();
    Platform::ForgetCachedFacts();
    std::error_code ignored;
    std::filesystem::remove_all(root_, ignored);
  }
  ScopedBackend(const ScopedBackend&) = delete;
  ScopedBackend& operator=(const ScopedBackend&) = delete;

 private:
  std::filesystem::path root_;
  std::optional<nexalis::Testing::ScopedEnv> env_;
};

// The proxies' waits for the test, given back when it ends.
class ScopedProxyTiming {
 public:
  explicit ScopedProxyTiming(ProxyTiming timing) : old_(ProxyTiming::Set(std::move(timing))) {}
  ~ScopedProxyTiming() { ProxyTiming::Set(std::move(old_)); }
  ScopedProxyTiming(const ScopedProxyTiming&) = delete;
  ScopedProxyTiming& operator=(const ScopedProxyTiming&) = delete;

  // Waits that pass on the bus's frame clock (1 ms a frame) instead of the
  // wall clock, and are counted.
  static ProxyTiming OnBusClock(const usbsim::Bus::Ptr& bus, std::shared_ptr<int> sleeps = nullptr) {
    ProxyTiming timing;
    timing.quietTimeout = std::chrono::milliseconds(50);
    timing.sleep = [weak = std::weak_ptr<usbsim::Bus>(bus), sleeps](std::chrono::milliseconds duration) {
      if (sleeps) ++*sleeps;
      if (auto locked = weak.lock()) locked->AdvanceFrames(static_cast<uint64_t>(duration.count()));
    };
    return timing;
  }
  // Waits that do not wait.
  static ProxyTiming Instant() {
    ProxyTiming timing;
    timing.quietTimeout = std::chrono::milliseconds(50);
    timing.sleep = [](std::chrono::milliseconds) {};
    return timing;
  }

 private:
  ProxyTiming old_;
};

// Forgets the class cache that probing fills, on the way in and out.
class ScopedClassCache {
 public:
  ScopedClassCache() { MacDevice::ForgetClassCache(); }
  ~ScopedClassCache() { MacDevice::ForgetClassCache(); }
};

// A simulated bus in the registry, and the device layer's records of the
// devices plugged into it, made as the watcher makes them.
class LocalBus {
 public:
  explicit LocalBus(usbsim::Bus::Options options = {}, nxplatform::usbdev::BusPublication::Options publish = {})
      : bus_(usbsim::Bus::Create(options)), publication_(nxplatform::usbdev::BusPublication::Publish(bus_, publish)) {}

  const usbsim::Bus::Ptr& Bus() const { return bus_; }
  const nxplatform::usbdev::BusPublication::Ptr& Publication() const { return publication_; }

  // Plugs the device in and waits until the registry shows it.
  bool Plug(uint8_t port, const usbsim::Device::Ptr& device) {
    if (!bus_->Plug(port, device)) return false;
    publication_->Sync();
    return publication_->DeviceAt(port) != nullptr;
  }
  usbsim::Device::Ptr Unplug(uint8_t port) {
    usbsim::Device::Ptr device = bus_->Unplug(port);
    publication_->Sync();
    return device;
  }
  nxplatform::usbdev::Entry EntryAt(uint8_t port) const {
    publication_->Sync();
    return publication_->DeviceAt(port);
  }
  // A record of the device at the port, probed from its registry entry.
  MacDevice::Ptr RecordAt(uint8_t port) const {
    nxplatform::usbdev::Entry entry = EntryAt(port);
    if (!entry) return nullptr;
    MacDevice::Ptr record = MacDevice::Create();
    record->SetService(entry);
    return record;
  }
  // Gives the record the entry at the port now (after a re-plug); false when none.
  bool Refresh(const MacDevice::Ptr& record, uint8_t port) const {
    nxplatform::usbdev::Entry entry = EntryAt(port);
    if (!entry) return false;
    record->SetService(entry);
    return true;
  }

 private:
  usbsim::Bus::Ptr bus_;
  nxplatform::usbdev::BusPublication::Ptr publication_;
};

// The record of a device, probed by the device layer, whose proxies are of
// one family whatever the system version picks: the family of a sharing
// computer, where the computer that uses the device runs in the same
// process on another version (the IOKit family's computer would use the
// kernel extensions there, the using side here needs the user-space
// controller).
class FamilyRecord : public Device {
 public:
  static std::shared_ptr<FamilyRecord> Create(const MacDevice::Ptr& probed, Family family) {
    if (!probed) return nullptr;
    std::shared_ptr<FamilyRecord> record(new FamilyRecord(probed, family));
    const Device& from = *probed;
    record->vendorName = from.vendorName;
    record->productName = from.productName;
    record->serial = from.serial;
    record->locationSuffix = from.locationSuffix;
    record->deviceClass = from.deviceClass;
    record->deviceSubClass = from.deviceSubClass;
    record->deviceProtocol = from.deviceProtocol;
    record->vendorId = from.vendorId;
    record->productId = from.productId;
    record->release = from.release;
    record->configurations = from.configurations;
    record->speed = from.speed;
    record->hubPort = from.hubPort;
    record->composite = from.composite;
    record->rootHubVendorId = from.rootHubVendorId;
    record->rootHubProductId = from.rootHubProductId;
    record->rootHubRelease = from.rootHubRelease;
    record->rootHubBcdUSB = from.rootHubBcdUSB;
    record->rootHubProductName = from.rootHubProductName;
    record->rootHubSpeed = from.rootHubSpeed;
    return record;
  }

  DeviceProxy::Ptr CreateDeviceProxy() override {
    const nxplatform::usbdev::Entry service = probed_->GetService();
    if (!service) return nullptr;
    std::shared_ptr<MacDeviceProxy> proxy = family_ == Family::kIOKit
                                                ? std::make_shared<MacDeviceProxy>(service)
                                                : std::make_shared<MacHostDeviceProxy>(service);
    return proxy->Initialize() ? proxy : nullptr;
  }
  HubProxy::Ptr CreateHubProxy() override {
    const nxplatform::usbdev::Entry service = probed_->GetService();
    nxplatform::usbdev::Entry parent;
    if (!service || service->GetParent(nxplatform::usbdev::kUsbPlane, parent) != nxplatform::usbdev::kIOReturnSuccess) {
      return nullptr;
    }
    std::shared_ptr<MacHubProxy> proxy = family_ == Family::kIOKit ? std::make_shared<MacHubProxy>(parent)
                                                                   : std::make_shared<MacHostHubProxy>(parent);
    return proxy->Initialize() ? proxy : nullptr;
  }
  bool HasService() const override { return probed_->HasService(); }

 private:
  FamilyRecord(MacDevice::Ptr probed, Family family) : probed_(std::move(probed)), family_(family) {}

  const MacDevice::Ptr probed_;
  const Family family_;
};

}  // namespace nexalis::USB::Testing
