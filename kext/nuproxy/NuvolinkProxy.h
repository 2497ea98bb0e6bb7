// nuvolink::NuvolinkProxy: the proxy service, published under IOResources
// ("IOService:/IOResources/NuvolinkProxy"). It creates the daemon's user
// clients, keeps the kernel log level, fans every kernel log line out to the
// logger clients (64 slots) and answers which daemon claims a local USB
// location. It finds the root service by matching and learns of its arrival
// and departure through notifications.
#pragma once

#include <cstdarg>
#include <cstdint>
#include <mutex>

#include "kext/nuproxy/NuvolinkProtocol.h"
#include "platform/kernel/IOService.h"
#include "platform/kernel/KernelTask.h"
#include "platform/kernel/OSObject.h"

namespace nuvolink {

using nxkernel::IONotifier;
using nxkernel::IOOptionBits;
using nxkernel::IORegistryEntry;
using nxkernel::IORegistryPlane;
using nxkernel::IOReturn;
using nxkernel::IOService;
using nxkernel::IOUserClient;
using nxkernel::OSDictionary;
using nxkernel::OSObject;
using nxkernel::OSPtr;
using nxkernel::task_t;

class NuvolinkRoot;
class NuvolinkUserClient;

class NuvolinkProxy : public IOService {
  NX_KERNEL_CLASS(NuvolinkProxy, IOService)

 public:
  // Logger slots (of kMaxLoggers) that only root's clients take: a user's
  // clients fill at most the others, so the daemon's own logger always finds
  // a slot.
  static constexpr unsigned kRootLoggerSlots = 8;
  static_assert(kRootLoggerSlots < kMaxLoggers);

  // The started proxy (retained) or null.
  static OSPtr<NuvolinkProxy> GetShared();
  // A log line of the proxy or its user clients, written when a proxy is
  // there, active, and its level is at least `level`.
  static void LogIfEnabled(int level, const char* function, const char* className, const char* format, ...)
      __attribute__((format(printf, 4, 5)));
  static void VLogIfEnabled(int level, const char* function, const char* className, const char* format,
                            va_list arguments) __attribute__((format(printf, 4, 0)));

  bool init(OSDictionary* properties = nullptr) override;
  bool start(IOService* provider) override;
  bool terminate(IOOptionBits options = 0) override;
  void stop(IOService* provider) override;
  void free() override;
  IOReturn newUserClient(task_t owningTask, void* securityID, uint32_t type, OSDictionary* properties,
                         IOUserClient** handler) override;
  bool attachToChild(IORegistryEntry* child, const IORegistryPlane* plane) override;
  void detachFromChild(IORegistryEntry* child, const IORegistryPlane* plane) override;
  IOReturn setProperties(OSObject* properties) override;

  // Writes one line to every logger client; the level is not tested here.
  virtual void Log(int level, const char* function, const char* className, const char* format, ...)
      __attribute__((format(printf, 5, 6)));
  virtual void VLog(int level, const char* function, const char* className, const char* format, va_list arguments)
      __attribute__((format(printf, 5, 0)));
  // The first user client whose claimed set holds the location; its
  // process id goes to `pid` when given.
  virtual bool IsLocationClaimed(uint32_t location, int* pid);

  uint32_t GetLogLevel() const { return logLevel_.load(std::memory_order_relaxed); }
  void SetLogLevel(uint32_t level) { logLevel_.store(level, std::memory_order_relaxed); }
  // Logger slots taken.
  unsigned LoggerCount();
  // The root service held (retained) or null.
  OSPtr<NuvolinkRoot> GetRoot();

 private:
  static bool OnRootPublishedNotification(void* target, void* refCon, IOService* service, IONotifier* notifier);
  static bool OnRootTerminatedNotification(void* target, void* refCon, IOService* service, IONotifier* notifier);
  static constexpr unsigned kLoggerSlots = kMaxLoggers;

  std::atomic<uint32_t> logLevel_{0};

  std::mutex loggerLock_;  // guards loggers_
  NuvolinkUserClient* loggers_[kLoggerSlots] = {};  // retained when not null

  std::mutex rootLock_;  // guards root_
  OSPtr<NuvolinkRoot> root_;
  IONotifier* rootPublished_ = nullptr;
  IONotifier* rootTerminated_ = nullptr;
};

}  // namespace nuvolink
