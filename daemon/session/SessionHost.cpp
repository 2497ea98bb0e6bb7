/*
 * Keeps the one process-wide session host and hands it out. Set stores a host, and Get returns it,
 * or a built-in one while none is stored; one mutex guards that choice. Get returns a shared
 * pointer, so a host still in use outlives its replacement.
 */
#include "daemon/session/SessionHost.h"

#include <atomic>
#include <mutex>

#include "common/core/Logging.h"

namespace nexalis {

namespace {

class BuiltInHost : public Session::Host {
 public:
  void SetUpgradeRequired(bool required) override { upgradeRequired_ = required; }
  bool IsUpgradeRequired() override { return upgradeRequired_; }
  void RdpChannelDisconnected(int sessionNumber) override {
    NX_LOGGER(0);
    logger.Debug("RDP channel of session %d disconnected", sessionNumber);
  }

 private:
  // Atomic because callers use the host after Get has released the mutex.
  std::atomic<bool> upgradeRequired_{false};
};

std::mutex& HostMutex() {
  static std::mutex mutex;
  return mutex;
}

std::shared_ptr<Session::Host>& Installed() {
  static std::shared_ptr<Session::Host> host;
  return host;
}

std::shared_ptr<Session::Host> BuiltIn() {
  static std::shared_ptr<Session::Host> host = std::make_shared<BuiltInHost>();
  return host;
}

}  // namespace

std::shared_ptr<Session::Host> Session::Host::Get() {
  std::lock_guard<std::mutex> lock(HostMutex());
  return Installed() ? Installed() : BuiltIn();
}

void Session::Host::Set(std::shared_ptr<Host> host) {
  std::lock_guard<std::mutex> lock(HostMutex());
  Installed() = std::move(host);
}

}  // namespace nexalis
