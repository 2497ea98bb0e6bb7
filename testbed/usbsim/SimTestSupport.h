// Test support for the simulated devices: completions caught as futures,
// control requests through a device proxy, and a small bulk-only
// mass-storage host. Header only; used by the *_test.cpp files here and by
// tests elsewhere that drive the simulated devices through the proxies.
#pragma once

#include <gtest/gtest.h>

#include <chrono>
#include <cstring>
#include <future>
#include <memory>
#include <optional>
#include <ostream>
#include <string>
#include <thread>
#include <vector>

#include "testbed/usbsim/AudioDevice.h"
#include "testbed/usbsim/BulkLoopback.h"
#include "testbed/usbsim/Bus.h"
#include "testbed/usbsim/Descriptors.h"
#include "testbed/usbsim/HidDongle.h"
#include "testbed/usbsim/MassStorage.h"
#include "testbed/usbsim/proxy/DeviceProxyAdapter.h"
#include "testbed/usbsim/proxy/ProxyOptions.h"
#include "usb/nuvo/proxy/DeviceProxy.h"
#include "usb/nuvo/proxy/InterfaceProxy.h"

namespace usbsim {

// gtest prints a parameter it has no printer for byte by byte; these name it.
inline void PrintTo(Speed speed, std::ostream* out) { *out << SpeedName(speed); }
inline void PrintTo(ProxyForm form, std::ostream* out) {
  *out << (form == ProxyForm::kIOKit ? "IOKit" : "IOUSBHost");
}

}  // namespace usbsim

namespace usbsim::testing {

// Long enough for any completion on a loaded machine; a test that reaches it
// has failed.
constexpr std::chrono::seconds kCompletionBound{20};

struct Done {
  uint32_t bytes = 0;
  IOReturn status = io::kError;
  std::thread::id thread;
};

// One transfer's completion, as a future.
class Catch {
 public:
  Catch() : shared_(std::make_shared<std::promise<Done>>()), future_(shared_->get_future()) {}
  nexalis::USB::OnTransferComplete Callback() {
    return [promise = shared_](uint32_t bytes, IOReturn status) {
      promise->set_value(Done{bytes, status, std::this_thread::get_id()});
    };
  }
  bool Ready() const { return future_.wait_for(std::chrono::seconds(0)) == std::future_status::ready; }
  // The completion; a failed test (and an error status) when it never comes.
  Done Wait() {
    if (future_.wait_for(kCompletionBound) != std::future_status::ready) {
      ADD_FAILURE() << "completion never came";
      return Done{};
    }
    return future_.get();
  }

 private:
  std::shared_ptr<std::promise<Done>> shared_;
  std::future<Done> future_;
};

struct IsochDone {
  std::vector<uint8_t> records;
  uint32_t frameCount = 0;
  IOReturn status = io::kError;
  bool hostForm = false;

  // Fields of record i in either form.
  uint32_t FrameStatus(size_t i) const { return Read32(i, 0); }
  uint32_t Requested(size_t i) const { return hostForm ? Read32(i, 4) : Read16(i, 4); }
  uint32_t Actual(size_t i) const { return hostForm ? Read32(i, 8) : Read16(i, 6); }
  uint64_t Time(size_t i) const {
    uint64_t v = 0;
    if (hostForm && (i + 1) * 24 <= records.size()) std::memcpy(&v, records.data() + i * 24 + 16, 8);
    return v;
  }

 private:
  size_t Stride() const { return hostForm ? 24 : 8; }
  // Past the records (a completion that never came): 0xFFFFFFFF.
  uint32_t Read32(size_t i, size_t offset) const {
    uint32_t v = 0xFFFFFFFF;
    if ((i + 1) * Stride() <= records.size()) std::memcpy(&v, records.data() + i * Stride() + offset, 4);
    return v;
  }
  uint32_t Read16(size_t i, size_t offset) const {
    uint16_t v = 0;
    if ((i + 1) * Stride() > records.size()) return 0xFFFFFFFF;
    std::memcpy(&v, records.data() + i * Stride() + offset, 2);
    return v;
  }
};

class IsochCatch {
 public:
  IsochCatch() : shared_(std::make_shared<std::promise<IsochDone>>()), future_(shared_->get_future()) {}
  nexalis::USB::OnIsochComplete Callback() {
    return [promise = shared_](const void* frames, uint32_t count, IOReturn status, bool hostForm) {
      IsochDone done;
      const size_t bytes = count * (hostForm ? 24u : 8u);
      done.records.assign(static_cast<const uint8_t*>(frames), static_cast<const uint8_t*>(frames) + bytes);
      done.frameCount = count;
      done.status = status;
      done.hostForm = hostForm;
      promise->set_value(std::move(done));
    };
  }
  bool Ready() const { return future_.wait_for(std::chrono::seconds(0)) == std::future_status::ready; }
  IsochDone Wait() {
    if (future_.wait_for(kCompletionBound) != std::future_status::ready) {
      ADD_FAILURE() << "isochronous completion never came";
      return IsochDone{};
    }
    return future_.get();
  }

 private:
  std::shared_ptr<std::promise<IsochDone>> shared_;
  std::future<IsochDone> future_;
};

enum class Kind { kHid, kLoopback, kStorage, kAudio };

inline const char* KindName(Kind kind) {
  switch (kind) {
    case Kind::kHid: return "hid";
    case Kind::kLoopback: return "loopback";
    case Kind::kStorage: return "storage";
    case Kind::kAudio: return "audio";
  }
  return "?";
}

inline void PrintTo(Kind kind, std::ostream* out) { *out << KindName(kind); }

inline Device::Ptr MakeDevice(Kind kind, Speed speed) {
  switch (kind) {
    case Kind::kHid: {
      HidDongle::Options options;
      options.speed = speed;
      if (speed == Speed::kLow) options.reportBytes = 8;
      return HidDongle::Create(options);
    }
    case Kind::kLoopback: {
      BulkLoopback::Options options;
      options.speed = speed;
      return BulkLoopback::Create(options);
    }
    case Kind::kStorage: {
      MassStorage::Options options;
      options.speed = speed;
      return MassStorage::Create(options);
    }
    case Kind::kAudio: {
      AudioDevice::Options options;
      options.speed = speed;
      return AudioDevice::Create(options);
    }
  }
  return nullptr;
}

// Parameters of the tests that run through both proxy forms, and names for
// them: "IOKit" / "IOUSBHost", and "<speed>_IOKit" / "<speed>_IOUSBHost".
struct SpeedAndForm {
  Speed speed;
  ProxyForm form;
};

inline void PrintTo(const SpeedAndForm& c, std::ostream* out) {
  *out << "{speed ";
  usbsim::PrintTo(c.speed, out);
  *out << ", form ";
  usbsim::PrintTo(c.form, out);
  *out << "}";
}

inline std::string FormName(const ::testing::TestParamInfo<ProxyForm>& info) {
  return info.param == ProxyForm::kIOKit ? "IOKit" : "IOUSBHost";
}

inline std::string SpeedAndFormName(const ::testing::TestParamInfo<SpeedAndForm>& info) {
  return std::string(SpeedName(info.param.speed)) + (info.param.form == ProxyForm::kIOKit ? "_IOKit" : "_IOUSBHost");
}

// The cases of a bulk device: every speed with bulk endpoints through the
// IOUSBHost form, and high speed through the IOKit form.
inline auto BulkSpeedCases() {
  return ::testing::Values(SpeedAndForm{Speed::kFull, ProxyForm::kIOUSBHost},
                           SpeedAndForm{Speed::kHigh, ProxyForm::kIOUSBHost},
                           SpeedAndForm{Speed::kSuper, ProxyForm::kIOUSBHost},
                           SpeedAndForm{Speed::kHigh, ProxyForm::kIOKit});
}

// A bus with one device plugged in at port 1 and a proxy opened on it.
struct Plugged {
  Bus::Ptr bus;
  Device::Ptr device;
  std::shared_ptr<DeviceProxyAdapter> proxy;

  Plugged(Device::Ptr plugged, ProxyOptions options = {}, Bus::Options busOptions = {})
      : bus(Bus::Create(busOptions)), device(std::move(plugged)) {
    bus->Plug(1, device);
    proxy = DeviceProxyAdapter::Open(device, options);
  }
  // Selects configuration 1 and returns interface `number`'s proxy.
  nexalis::USB::InterfaceProxy::Ptr Configure(uint32_t number = 0) {
    if (proxy->SetConfiguration(1) != io::kSuccess) return nullptr;
    return proxy->GetInterfaceByIndex(number);
  }
};

// A control request through a device proxy, synchronously; data holds
// wLength bytes (IN: what came back, cut to the bytes transferred).
struct ControlResult {
  IOReturn status = io::kError;
  std::vector<uint8_t> data;
};

inline ControlResult Control(nexalis::USB::DeviceProxy& proxy, uint8_t bmRequestType, uint8_t bRequest,
                             uint16_t wValue, uint16_t wIndex, uint16_t wLength,
                             std::vector<uint8_t> out = {}) {
  ControlResult result;
  result.data = out.empty() ? std::vector<uint8_t>(wLength, 0) : std::move(out);
  result.data.resize(wLength);
  nexalis::USB::DeviceProxy::ControlRequestParams params;
  params.bmRequestType = bmRequestType;
  params.bRequest = bRequest;
  params.wValue = wValue;
  params.wIndex = wIndex;
  params.wLength = wLength;
  params.data = result.data.data();
  uint32_t bytes = 0;
  result.status = proxy.ControlRequestSync(params, bytes);
  if (bmRequestType & 0x80) result.data.resize(bytes);
  return result;
}

inline std::vector<uint8_t> GetDescriptor(nexalis::USB::DeviceProxy& proxy, uint8_t type, uint8_t index,
                                          uint16_t length, uint16_t language = 0) {
  ControlResult result = Control(proxy, 0x80, kReqGetDescriptor, static_cast<uint16_t>(type << 8 | index), language,
                                 length);
  if (result.status != io::kSuccess) return {};
  return result.data;
}

// Reads synchronously through an interface proxy.
inline Done Read(nexalis::USB::InterfaceProxy& interface, uint8_t pipe, std::vector<uint8_t>& buffer) {
  Catch done;
  const IOReturn submitted =
      interface.ReadAsync(pipe, reinterpret_cast<char*>(buffer.data()), static_cast<uint32_t>(buffer.size()), done.Callback());
  if (submitted != io::kSuccess) return Done{0, submitted, {}};
  return done.Wait();
}

inline Done Write(nexalis::USB::InterfaceProxy& interface, uint8_t pipe, std::vector<uint8_t> data) {
  Catch done;
  const IOReturn submitted = interface.WriteAsync(pipe, reinterpret_cast<char*>(data.data()), static_cast<uint32_t>(data.size()), done.Callback());
  if (submitted != io::kSuccess) return Done{0, submitted, {}};
  return done.Wait();
}

// A bulk-only transport host on the storage interface's two pipes (pipe 0
// bulk IN, pipe 1 bulk OUT, as MassStorage orders its endpoints).
class BotHost {
 public:
  static constexpr uint8_t kInPipe = 0;
  static constexpr uint8_t kOutPipe = 1;

  struct Result {
    IOReturn dataStatus = io::kSuccess;
    std::vector<uint8_t> data;  // IN data received
    bool haveStatus = false;
    uint32_t tag = 0;
    uint32_t residue = 0;
    uint8_t status = 0xFF;
    int statusStalls = 0;  // times the status stage stalled and was cleared
  };

  explicit BotHost(nexalis::USB::InterfaceProxy::Ptr interface) : interface_(std::move(interface)) {}

  static std::vector<uint8_t> CommandBlock(uint32_t tag, uint32_t length, bool in, std::vector<uint8_t> cb) {
    std::vector<uint8_t> cbw;
    PutLe32(cbw, MassStorage::kCbwSignature);
    PutLe32(cbw, tag);
    PutLe32(cbw, length);
    cbw.push_back(in ? 0x80 : 0x00);
    cbw.push_back(0);
    cbw.push_back(static_cast<uint8_t>(cb.size()));
    cb.resize(16, 0);
    cbw.insert(cbw.end(), cb.begin(), cb.end());
    return cbw;
  }

  // One command: CBW, data stage (IN of `length` bytes, or OUT of `out`),
  // CSW. A stalled data or status stage is cleared (both ends) and the CSW
  // read again, as a host does.
  Result Run(std::vector<uint8_t> cb, uint32_t length, bool in, std::vector<uint8_t> out = {}) {
    Result result;
    const uint32_t tag = ++tag_;
    Done sent = Write(*interface_, kOutPipe, CommandBlock(tag, length, in, std::move(cb)));
    if (sent.status != io::kSuccess) {
      result.dataStatus = sent.status;
      return result;
    }
    if (length > 0) {
      if (in) {
        result.data.assign(length, 0);
        Done got = Read(*interface_, kInPipe, result.data);
        result.data.resize(got.bytes);
        result.dataStatus = got.status;
        if (got.status != io::kSuccess) interface_->ClearPipeStall(kInPipe, true);
      } else {
        out.resize(length);
        Done put = Write(*interface_, kOutPipe, out);
        result.dataStatus = put.status;
        if (put.status != io::kSuccess) interface_->ClearPipeStall(kOutPipe, true);
      }
    }
    for (int attempt = 0; attempt < 2 && !result.haveStatus; ++attempt) {
      std::vector<uint8_t> csw(MassStorage::kCswBytes);
      Done got = Read(*interface_, kInPipe, csw);
      if (got.status != io::kSuccess) {
        ++result.statusStalls;
        interface_->ClearPipeStall(kInPipe, true);
        continue;
      }
      if (got.bytes == MassStorage::kCswBytes && GetLe32(csw.data()) == MassStorage::kCswSignature) {
        result.haveStatus = true;
        result.tag = GetLe32(csw.data() + 4);
        result.residue = GetLe32(csw.data() + 8);
        result.status = csw[12];
      }
    }
    return result;
  }

  static std::vector<uint8_t> Read10(uint32_t lba, uint16_t count) {
    std::vector<uint8_t> cb(10, 0);
    cb[0] = MassStorage::kRead10;
    PutBe32(cb.data() + 2, lba);
    PutBe16(cb.data() + 7, count);
    return cb;
  }
  static std::vector<uint8_t> Write10(uint32_t lba, uint16_t count) {
    std::vector<uint8_t> cb = Read10(lba, count);
    cb[0] = MassStorage::kWrite10;
    return cb;
  }

 private:
  nexalis::USB::InterfaceProxy::Ptr interface_;
  uint32_t tag_ = 0;
};

}  // namespace usbsim::testing
