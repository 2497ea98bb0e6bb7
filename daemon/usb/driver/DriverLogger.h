// nexalis::USB::Driver::Logger: copies the kernel extensions' log records
// into the daemon's log (channel 6). It opens the proxy service of the
// kernel extensions as a logger client (type 2), maps its logs queue, sets
// the kernel's log level from the setting "driver_log_level", and writes
// each 208-byte record as one line. Without the proxy service (IOUSBHost
// mode) Attach logs "no logger service" (a debug line on the daemon's
// channel 0) and nothing more happens.
#pragma once

#include <cstddef>
#include <optional>
#include <string>

#include "daemon/usb/driver/Driver.h"

namespace nexalis::USB {

class Driver::Logger {
 public:
  static constexpr int kLogChannel = 6;

  // Called on every attach of the bridge.
  static void Attach();
  // Called on every detach; undoes what Attach made.
  static void Detach();
  static bool IsAttached();
  // The dispatch source's handlers: every record of the logs queue becomes
  // a line; the cancel is logged.
  static void OnEvent();
  static void OnCancel();

  // One kernel log record as it is written: the daemon logger's level (1
  // error to 4 debug), the name "<class>::<function>" and the line
  // "[<s>'<ms>'<us>'<ns>]: <message>" of its time stamp in nanoseconds
  // (seconds modulo 1000).
  struct Line {
    int level = 0;
    std::string name;
    std::string text;
  };
  // The line of a record of `size` bytes; none unless it is 208 bytes with a
  // level of 1 to 4. The texts end at their first zero or their field's end.
  static std::optional<Line> ReadRecord(const void* record, size_t size);
  // Writes the record's line on the driver channel; false when it has none.
  static bool WriteRecord(const void* record, size_t size);
};

}  // namespace nexalis::USB
