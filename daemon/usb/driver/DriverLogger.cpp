#include "daemon/usb/driver/DriverLogger.h"

#include <atomic>
#include <cstdarg>
#include <cstring>

#include "common/core/Logging.h"
#include "kext/nuproxy/NuvolinkProtocol.h"

namespace nexalis::USB {

namespace {

// Whether a logger client of the proxy service is open. This build has no
// kernel extensions, so none ever is.
std::atomic<bool> attached{false};

// A text field of a record: up to its first zero, never past the field.
std::string Field(const char* field, size_t bytes) { return std::string(field, strnlen(field, bytes)); }

void WriteLine(Core::Logging::Logger& logger, int level, const char* name, const char* format, ...)
    __attribute__((format(printf, 4, 5)));
void WriteLine(Core::Logging::Logger& logger, int level, const char* name, const char* format, ...) {
  va_list args;
  va_start(args, format);
  logger.VLog(level, name, format, args);
  va_end(args);
}

}  // namespace

std::optional<Driver::Logger::Line> Driver::Logger::ReadRecord(const void* record, size_t size) {
  if (record == nullptr || size != sizeof(nuvolink::nuvhci_log_record)) return std::nullopt;
  nuvolink::nuvhci_log_record r;
  memcpy(&r, record, sizeof(r));
  if (r.level < nuvolink::NUVHCI_LOG_ERROR || r.level > nuvolink::NUVHCI_LOG_DEBUG) return std::nullopt;
  // The time stamp is taken as nanoseconds.
  const uint64_t t = r.timestamp;
  const auto seconds = static_cast<unsigned>(t / 1000000000 % 1000);
  const auto milliseconds = static_cast<unsigned>(t / 1000000 % 1000);
  const auto microseconds = static_cast<unsigned>(t / 1000 % 1000);
  const auto nanoseconds = static_cast<unsigned>(t % 1000);
  const std::string message = Field(r.message, sizeof(r.message));
  char prefix[64];
  snprintf(prefix, sizeof(prefix), "[%u'%03u'%03u'%03u]: ", seconds, milliseconds, microseconds, nanoseconds);
  Line line;
  line.level = static_cast<int>(r.level);
  line.name = Field(r.className, sizeof(r.className)) + "::" + Field(r.function, sizeof(r.function));
  line.text = prefix + message;
  return line;
}

bool Driver::Logger::WriteRecord(const void* record, size_t size) {
  const std::optional<Line> line = ReadRecord(record, size);
  if (!line) return false;
  NX_LOGGER(kLogChannel);
  // The kernel chose the level; the daemon writes this channel at every level.
  if (logger.IsEnabled(line->level)) WriteLine(logger, line->level, line->name.c_str(), "%s", line->text.c_str());
  return true;
}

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
