#include "daemon/usb/driver/Driver.h"

#include <atomic>
#include <cstdlib>
#include <mutex>
#include <set>

#include "common/core/Logging.h"
#include "daemon/usb/driver/DriverConnection.h"
#include "daemon/usb/driver/DriverLogger.h"
#include "daemon/usb/local/MacTools.h"

namespace nexalis::USB {

namespace {

struct DriverState {
  std::mutex mutex;
  std::set<Driver::Connection::Ptr> connections;  // ordered by address; in practice one
};

DriverState& State() {
  static DriverState* state = new DriverState();  // connections may be dropped during exit
  return *state;
}

std::atomic<int> controllerSettleMs{Driver::kControllerSettleMs};

// The hubs' view of the bridge: its static device operations.
class BridgeDevices : public DriverDevices {
 public:
  bool CreateVirtualDevice(uint32_t deviceId, int speed, Completion completion) override {
    return Driver::CreateVirtualDevice(deviceId, speed, std::move(completion));
  }
  bool RemoveVirtualDevice(uint32_t deviceId, Completion completion) override {
    return Driver::RemoveVirtualDevice(deviceId, std::move(completion));
  }
  bool ClaimPhysicalDevice(const std::string& location) override { return Driver::ClaimPhysicalDevice(location); }
  bool ReleasePhysicalDevice(const std::string& location) override {
    return Driver::ReleasePhysicalDevice(location);
  }
  bool IsPhysicalDeviceClaimed(const std::string& location) override {
    return Driver::IsPhysicalDeviceClaimed(location);
  }
};

constexpr const char* kLocationPrefix = "USBPORT";  // a device's id suffix

// A location id in hexadecimal text, after "USBPORT" or "0x" or alone.
bool ParseLocation(std::string text, uint32_t& location) {
  if (text.rfind(kLocationPrefix, 0) == 0) text.erase(0, std::char_traits<char>::length(kLocationPrefix));
  if (text.empty() || text[0] == '-' || text[0] == '+' || text[0] == ' ') return false;
  char* end = nullptr;
  const unsigned long long value = std::strtoull(text.c_str(), &end, 16);
  if (end == text.c_str() || *end != '\0' || value > 0xFFFFFFFFull) return false;
  location = static_cast<uint32_t>(value);
  return true;
}

// The connection that claims or releases (`action`: "claiming",
// "releasing") the physical device at `location`, which it parses; none,
// logged on the caller's logger, for a bad location or without a connection.
std::shared_ptr<Driver::Connection> ConnectionForLocation(Core::Logging::Logger& logger, const std::string& location,
                                                          const char* action, uint32_t& parsed) {
  if (!ParseLocation(location, parsed)) {
    logger.Error("Bad location '%s'", location.c_str());
    return nullptr;
  }
  std::shared_ptr<Driver::Connection> connection = Driver::GetConnection();
  if (!connection) logger.Error("Unable to get Driver connection for %s", action);
  return connection;
}

}  // namespace

int Driver::Startup() {
  NX_LOGGER(0);
  if (!MacTools::UseIOUSBHostController()) {
    // The kernel extensions announce their proxy service through IOKit
    // matching; this build has no kernel extensions to wait for.
    logger.Info("'nuvhci' driver will be used.");
  }
  DriverDevices::Install(std::make_shared<BridgeDevices>());
  Attach();
  return 0;
}

void Driver::Shutdown() {
  DriverDevices::Install(nullptr);
  Detach();
}

bool Driver::Attach() {
  NX_LOGGER(0);
  logger.Debug("attaching to driver");
  Connection::Ptr connection = Connection::Create();
  Logger::Attach();
  if (!connection->Startup()) return false;
  DriverState& state = State();
  std::lock_guard<std::mutex> lock(state.mutex);
  state.connections.insert(std::move(connection));
  return true;
}

void Driver::Detach() {
  std::set<Connection::Ptr> connections;
  {
    DriverState& state = State();
    std::lock_guard<std::mutex> lock(state.mutex);
    connections.swap(state.connections);
  }
  for (const Connection::Ptr& connection : connections) connection->Shutdown();
  Logger::Detach();
}

bool Driver::IsAttached() {
  DriverState& state = State();
  std::lock_guard<std::mutex> lock(state.mutex);
  return !state.connections.empty();
}

std::shared_ptr<Driver::Connection> Driver::GetConnection() {
  DriverState& state = State();
  std::lock_guard<std::mutex> lock(state.mutex);
  return state.connections.empty() ? nullptr : *state.connections.begin();
}

bool Driver::CreateVirtualDevice(uint32_t deviceId, const int speed, Completion completion) {
  NX_LOGGER(0);
  Connection::Ptr connection = GetConnection();
  if (!connection) {
    Attach();
    connection = GetConnection();
  }
  if (!connection) {
    logger.Error("Unable to get Driver connection");
    return false;
  }
  const bool attached = connection->AttachDevice(deviceId, speed);
  if (completion) completion(attached ? kStatusOk : kStatusFailed);
  return attached;
}

bool Driver::RemoveVirtualDevice(uint32_t deviceId, Completion completion) {
  NX_LOGGER(0);
  Connection::Ptr connection = GetConnection();
  if (!connection) {
    logger.Error("Unable to get Driver connection for devid %#x", deviceId);
    return false;
  }
  const uint32_t location = connection->GetLocationIDByDevID(deviceId);
  if (location != 0) UnmountDiskIfStorageDevice(location);
  const bool detached = connection->DetachDevice(deviceId);
  if (completion) completion(detached ? kStatusOk : kStatusFailed);
  return detached;
}

bool Driver::ClaimPhysicalDevice(const std::string& location) {
  NX_LOGGER(0);
  if (MacTools::UseIOUSBHostDevices()) return true;
  uint32_t parsed = 0;
  Connection::Ptr connection = ConnectionForLocation(logger, location, "claiming", parsed);
  if (!connection) return false;
  UnmountDiskIfStorageDevice(parsed);
  return connection->ClaimDevice(parsed);
}

bool Driver::ReleasePhysicalDevice(const std::string& location) {
  NX_LOGGER(0);
  if (MacTools::UseIOUSBHostDevices()) return true;
  uint32_t parsed = 0;
  Connection::Ptr connection = ConnectionForLocation(logger, location, "releasing", parsed);
  if (!connection) return false;
  return connection->ReleaseDevice(parsed);
}

bool Driver::IsPhysicalDeviceClaimed(const std::string& location) {
  if (MacTools::UseIOUSBHostDevices()) return true;
  // The stub driver of the kernel extensions holds claimed devices; without
  // kernel extensions no device at `location` carries it.
  (void)location;
  return false;
}

void Driver::UnmountDiskIfStorageDevice(uint32_t location) {
  NX_LOGGER(0);
  if (location == 0) {
    logger.Error("Bad arguments");
    return;
  }
  // Local devices are found in the I/O registry, which only the
  // kernel-extension mode's platform has.
  logger.Error("Unable to find IOService for device at 0x%x", location);
}

int Driver::SetControllerSettleMs(int ms) { return controllerSettleMs.exchange(ms); }

int Driver::ControllerSettleMs() { return controllerSettleMs.load(); }

}  // namespace nexalis::USB
