// The serving side of the testbed programs' admin sockets: one client at a
// time sends one JSON command per line and gets one compact JSON answer per
// line (testbed/programs/JsonLineClient is the other side).
#pragma once

#include <json/value.h>

#include <cstddef>
#include <functional>

namespace nexalis::testbed {

inline constexpr size_t kMaxAdminLineBytes = 1 << 20;  // one command line

// Serves the listening socket `admin` until `stopped` becomes readable (a
// signalfd). Each command object goes to `run`; a line that is not a JSON
// object is answered {"ok": false, "error": "not a JSON object"}. A client
// whose line grows beyond kMaxAdminLineBytes, or whose answer cannot be
// written, is dropped. With admin < 0 it only waits for `stopped`.
void ServeAdminLines(int stopped, int admin, const std::function<Json::Value(const Json::Value&)>& run);

}  // namespace nexalis::testbed
