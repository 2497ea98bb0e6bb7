#include "daemon/usb/driver/DriverLogger.h"

#include <atomic>

#include "common/core/Logging.h"

namespace nexalis::USB {

namespace {

// Whether a logger client of the proxy service is open. This build has no
// kernel extensions, so none ever is.
std::atomic<bool> attached{false};

}  // namespace

void Driver::Logger::Attach() {
  NX_LOGGER(kLogChannel);
  if (attached.load()) {
    logger.Error("logger is already attached");
    return;
  }
  // The proxy service "NuvolinkProxy" is published by the kernel extensions
  // only; without it there is nothing to read.
  logger.Error("no logger service");
}

void Driver::Logger::Detach() { attached.store(false); }

bool Driver::Logger::IsAttached() { return attached.load(); }

}  // namespace nexalis::USB
