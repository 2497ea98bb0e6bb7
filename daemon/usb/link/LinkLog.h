// The log lines of the USB device layer's hubs and transports: channel 5,
// under a name made at run time ("hub_id:<id>", "conn_id:<id>").
#pragma once

#include <string>

namespace nexalis::USB::LinkLog {

constexpr int kChannel = 5;

// One line under `name`; nothing is formatted unless the channel's level
// lets the line through.
void Log(const std::string& name, int level, const char* format, ...) __attribute__((format(printf, 3, 4)));

}  // namespace nexalis::USB::LinkLog
