#include "kext/nuvhci/NuvolinkVHC.h"

#include <cstdio>

#include "kext/nuproxy/NuvolinkUserClient.h"
#include "kext/nuvhci/NuvolinkRoot.h"
#include "platform/kernel/KernelTime.h"

namespace nuvolink {

using namespace nxkernel;

namespace {

constexpr size_t kMaxCompletionsKept = 64;
constexpr uint32_t kSuperSpeedCode = 3;
// Until the guest driver's own location id is known: a base per controller
// number, with the port nibbles (bits 0-23) free.
constexpr uint32_t kLocationBaseTop = 0x80;

}  // namespace

void NuvolinkVHC::Log(int level, const char* function, const char* format, ...) {
  OSPtr<NuvolinkRoot> root = NuvolinkRoot::GetShared();
  if (!root || !root->LogEnabled(level)) return;
  char text[128];
  va_list arguments;
  va_start(arguments, format);
  std::vsnprintf(text, sizeof(text), format, arguments);
  va_end(arguments);
  root->LogWrite(level, function, kClassName, "%s", text);
}

NuvolinkVHC* NuvolinkVHC::Create(uint32_t number, uint8_t ports) {
  auto* vhc = new NuvolinkVHC;
  if (!vhc->init(number, ports)) {
    NuvolinkRoot::LogShared(NUVHCI_LOG_ERROR, "Create", kClassName, "failed to initialize NuvolinkVHC");
    vhc->release();
    return nullptr;
  }
  return vhc;
}

bool NuvolinkVHC::init(uint32_t number, uint8_t ports) {
  if (!super::init()) return false;
  if (number >= NuvolinkRoot::kMaxVHCs || ports == 0 || ports > kMaxPorts) return false;
  number_ = number;
  portCount_ = ports;
  locationBase_ = (kLocationBaseTop + number) << 24;
  char location[16];
  std::snprintf(location, sizeof(location), "%X", number);
  setName("VHC");
  setLocation(location);
  AttachVIC();
  return true;
}

void NuvolinkVHC::free() {
  Disconnect();
  super::free();
}

bool NuvolinkVHC::AttachVIC() {
  OSPtr<NuvolinkRoot> root = NuvolinkRoot::GetShared();
  OSPtr<IOService> vic = root ? root->GetInterruptController() : nullptr;
  std::lock_guard<std::mutex> lock(lock_);
  if (vicAttached_) {
    Log(NUVHCI_LOG_DEBUG, "AttachVIC", "interrupt controller is attached");
    return true;
  }
  if (!vic) {
    Log(NUVHCI_LOG_ERROR, "AttachVIC", "no interrupt controller");
    return false;
  }
  vicAttached_ = true;
  return true;
}

void NuvolinkVHC::DetachVIC() {
  std::lock_guard<std::mutex> lock(lock_);
  vicAttached_ = false;
}

bool NuvolinkVHC::Launch(NuvolinkUserClient* client, IOService* bridge) {
  if (client == nullptr || bridge == nullptr) {
    Log(NUVHCI_LOG_ERROR, "Launch", "Bad arguments");
    return false;
  }
  {
    std::lock_guard<std::mutex> lock(lock_);
    client_ = OSPtr<NuvolinkUserClient>::retain(client);
    launched_ = true;
  }
  client->SetHostController(this);
  Log(NUVHCI_LOG_INFO, "Launch", "VHC#%X was launched.", number_);
  return true;
}

bool NuvolinkVHC::IsLaunched() {
  std::lock_guard<std::mutex> lock(lock_);
  return launched_;
}

void NuvolinkVHC::Disconnect() {
  OSPtr<NuvolinkUserClient> client;
  {
    std::lock_guard<std::mutex> lock(lock_);
    client.swap(client_);
    launched_ = false;
  }
  if (client) {
    OSPtr<NuvolinkVHC> served = client->GetHostController();
    if (served.get() == this) client->SetHostController(nullptr);
  }
}

OSPtr<NuvolinkUserClient> NuvolinkVHC::GetUserClient() {
  std::lock_guard<std::mutex> lock(lock_);
  return client_;
}

IOReturn NuvolinkVHC::OnTransferComplete(uint64_t context, uint32_t status, const void* data, uint32_t dataLength,
                                         const nuvhci_iso_frame_response* frames, uint32_t frameCount) {
  Completion completion;
  completion.context = context;
  completion.status = status;
  completion.hadData = data != nullptr;
  if (data != nullptr) {
    const auto* bytes = static_cast<const uint8_t*>(data);
    completion.data.assign(bytes, bytes + dataLength);
  }
  if (frames != nullptr) completion.frames.assign(frames, frames + std::min(frameCount, kMaxIsocFrames));
  std::lock_guard<std::mutex> lock(lock_);
  if (completions_.size() == kMaxCompletionsKept) completions_.erase(completions_.begin());
  completions_.push_back(std::move(completion));
  return kIOReturnSuccess;
}

std::vector<NuvolinkVHC::Completion> NuvolinkVHC::Completions() {
  std::lock_guard<std::mutex> lock(lock_);
  return completions_;
}

IOReturn NuvolinkVHC::AttachDevice(const nuvhci_attach_request* request, nuvhci_attach_response* response,
                                   uint32_t inSize, uint32_t* outSize) {
  if (request == nullptr || response == nullptr || inSize < sizeof(nuvhci_attach_request) || outSize == nullptr ||
      *outSize < sizeof(nuvhci_attach_response)) {
    return kIOReturnBadArgument;
  }
  *outSize = sizeof(nuvhci_attach_response);
  return AttachDeviceGated(request->deviceId, request->speed, &response->locationId);
}

IOReturn NuvolinkVHC::DetachDevice(const nuvhci_detach_request* request, uint32_t inSize) {
  if (request == nullptr || inSize < sizeof(nuvhci_detach_request)) return kIOReturnBadArgument;
  return DetachDeviceGated(request->deviceId);
}

IOReturn NuvolinkVHC::AttachDeviceGated(uint64_t deviceId, uint32_t speed, uint32_t* location) {
  unsigned port = kMaxPorts;
  uint32_t portLocation = kNoLocation;
  {
    std::lock_guard<std::mutex> lock(lock_);
    for (unsigned i = 0; i < portCount_; ++i) {
      if (ports_[i].attachTime == 0) {
        port = i;
        break;
      }
    }
    if (port != kMaxPorts) {
      portLocation = LocationFromBase(locationBase_, port, speed);
      Port& record = ports_[port];
      record.attachTime = std::max<uint64_t>(mach_absolute_time(), 1);
      record.deviceId = deviceId;
      record.speed = speed;
      record.address = 0;
      record.location = portLocation;
    }
  }
  if (port == kMaxPorts) {
    Log(NUVHCI_LOG_ERROR, "AttachDeviceGated", "No empty port to attach device #%llu",
        static_cast<unsigned long long>(deviceId));
    return kIOReturnNoResources;
  }
  Log(NUVHCI_LOG_INFO, "AttachDeviceGated", "Attaching device #%llu (speed %d) to port#%d...",
      static_cast<unsigned long long>(deviceId), static_cast<int>(speed), static_cast<int>(port));
  if (location != nullptr) *location = portLocation;
  Log(NUVHCI_LOG_INFO, "AttachDeviceGated", "Device #%llu attached to port#%d with location 0x%08X.",
      static_cast<unsigned long long>(deviceId), static_cast<int>(port), portLocation);
  if (OSPtr<NuvolinkUserClient> client = GetUserClient()) client->SendServiceMessage(NUVHCI_REQ_CONNECTED, deviceId);
  return kIOReturnSuccess;
}

IOReturn NuvolinkVHC::DetachDeviceGated(uint64_t deviceId) {
  unsigned port = kMaxPorts;
  {
    std::lock_guard<std::mutex> lock(lock_);
    for (unsigned i = 0; i < portCount_; ++i) {
      if (ports_[i].attachTime != 0 && ports_[i].deviceId == deviceId) {
        port = i;
        ports_[i] = Port{};
        break;
      }
    }
  }
  IOReturn result = kIOReturnNotFound;
  if (port != kMaxPorts) {
    Log(NUVHCI_LOG_INFO, "DetachDeviceGated", "Detaching device #%llu from port#%d...",
        static_cast<unsigned long long>(deviceId), static_cast<int>(port));
    Log(NUVHCI_LOG_INFO, "DetachDeviceGated", "Device #%llu detached from port#%d.",
        static_cast<unsigned long long>(deviceId), static_cast<int>(port));
    result = kIOReturnSuccess;
  }
  if (OSPtr<NuvolinkUserClient> client = GetUserClient()) client->SendServiceMessage(NUVHCI_REQ_DISCONNECTED, deviceId);
  return result;
}

uint32_t NuvolinkVHC::LocationFromBase(uint32_t base, unsigned port, uint32_t speed) {
  // Bit 23 counts as zero for a SuperSpeed device; the result keeps it.
  const uint32_t searched = speed == kSuperSpeedCode ? (base & ~0x00800000u) : base;
  for (int shift = 20; shift >= 0; shift -= 4) {
    if (((searched >> shift) & 0xF) == 0) return base | ((port + 1) << shift);
  }
  return base;
}

uint32_t NuvolinkVHC::LocationIDByPort(unsigned port) {
  std::lock_guard<std::mutex> lock(lock_);
  if (port >= portCount_) return kNoLocation;
  return LocationFromBase(locationBase_, port, ports_[port].speed);
}

void NuvolinkVHC::SetLocationBase(uint32_t base) {
  std::lock_guard<std::mutex> lock(lock_);
  locationBase_ = base;
}

std::vector<NuvolinkVHC::Port> NuvolinkVHC::Ports() {
  std::lock_guard<std::mutex> lock(lock_);
  return std::vector<Port>(ports_, ports_ + portCount_);
}

}  // namespace nuvolink
