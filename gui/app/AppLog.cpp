/*
 * Formats a line once, stamps it with the current clock's time and hands it to each registered
 * sink. The mask is an atomic read without a lock, while the sink list has its own mutex. Both log
 * and write end in Deliver; log asks the mask first and so spends no formatting on a disabled
 * kind.
 */
#include "gui/app/AppLog.h"

#include <algorithm>
#include <atomic>
#include <cstdarg>
#include <cstdio>
#include <mutex>
#include <vector>

#include "gui/rx/Clock.h"

namespace nexalis::gui {

namespace {

constexpr size_t kMaxMessageBytes = 32768;  // one formatted message

std::atomic<unsigned> g_mask{0};

struct Sinks {
  std::mutex mutex;
  std::vector<std::shared_ptr<AppLog::Sink>> list;
};

Sinks& GetSinks() {
  static Sinks* sinks = new Sinks();  // never freed: threads may log while the process ends
  return *sinks;
}

void Deliver(AppLogKind kind, const char* format, va_list args) {
  char buffer[kMaxMessageBytes];
  // Longer messages are cut to 32767 bytes plus the terminating zero.
  vsnprintf(buffer, sizeof buffer, format, args);
  const std::string message(buffer);
  const auto when = rx::CurrentClock().now();
  Sinks& sinks = GetSinks();
  // Sinks are called from a copy, outside the lock, so a sink may itself log or change the list
  // without a deadlock. A sink removed meanwhile can still get this line; the copied pointer keeps
  // it alive.
  std::vector<std::shared_ptr<AppLog::Sink>> list;
  {
    std::lock_guard<std::mutex> lock(sinks.mutex);
    list = sinks.list;
  }
  for (const auto& sink : list) sink->write(kind, when, message);
}

}  // namespace

unsigned AppLog::mask() { return g_mask.load(std::memory_order_relaxed); }

void AppLog::setMask(unsigned mask) { g_mask.store(mask, std::memory_order_relaxed); }

void AppLog::addSink(std::shared_ptr<Sink> sink) {
  // Deliver calls every entry unchecked, so null must not enter the list.
  if (!sink) return;
  Sinks& sinks = GetSinks();
  std::lock_guard<std::mutex> lock(sinks.mutex);
  sinks.list.push_back(std::move(sink));
}

void AppLog::removeSink(const Sink* sink) {
  Sinks& sinks = GetSinks();
  std::lock_guard<std::mutex> lock(sinks.mutex);
  sinks.list.erase(std::remove_if(sinks.list.begin(), sinks.list.end(),
                                  [sink](const std::shared_ptr<Sink>& entry) { return entry.get() == sink; }),
                   sinks.list.end());
}

void AppLog::log(AppLogKind kind, const char* format, ...) {
  if (!enabled(kind)) return;
  va_list args;
  va_start(args, format);
  Deliver(kind, format, args);
  va_end(args);
}

void AppLog::write(AppLogKind kind, const char* format, ...) {
  va_list args;
  va_start(args, format);
  Deliver(kind, format, args);
  va_end(args);
}

const char* AppLog::kindName(AppLogKind kind) {
  switch (kind) {
    case kAppLogError:
      return "ERROR";
    case kAppLogWarning:
      return "WARN";
    case kAppLogInfo:
      return "INFO";
    case kAppLogDebug:
      return "DEBUG";
    case kAppLogVerbose:
      return "VERBOSE";
  }
  return "?";
}

// The mask is remembered here, so changes made during the guard's life are undone at its end.
ScopedAppLogSink::ScopedAppLogSink(std::shared_ptr<AppLog::Sink> sink) : sink_(std::move(sink)), mask_(AppLog::mask()) {
  AppLog::addSink(sink_);
}

ScopedAppLogSink::~ScopedAppLogSink() {
  AppLog::removeSink(sink_.get());
  AppLog::setMask(mask_);
}

}  // namespace nexalis::gui
