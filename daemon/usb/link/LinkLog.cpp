/*
 * Forwards printf-style arguments as a va_list to a logger built for each call, after dropping
 * lines whose level exceeds the channel's.
 */
#include "daemon/usb/link/LinkLog.h"

#include <cstdarg>

#include "common/core/Logging.h"

namespace nexalis::USB::LinkLog {

void Log(const std::string& name, int level, const char* format, ...) {
  if (Core::Logging::GetLevel(kChannel) < level) return;
  Core::Logging::Logger logger(name.c_str(), kChannel);
  va_list args;
  va_start(args, format);
  logger.LogV(level, format, args);
  va_end(args);
}

}  // namespace nexalis::USB::LinkLog
