/*
 * Maps a level name to two numbers through two fixed tables, one for each public function, with a
 * shared lookup that applies the same fallback to both.
 */
#include "gui/app/LogLevels.h"

#include <map>

namespace nexalis::gui {

namespace {

// Must stay a key of both tables: the fallback uses at(), which throws std::out_of_range for a
// missing key.
constexpr char kFallbackLevel[] = "info";

// Built once on first use.
const std::map<std::string, unsigned>& MaskTable() {
  // Each level keeps the bits of the levels before it, so "warning" is 1 | 2 = 3.
  static const std::map<std::string, unsigned> table = {
      {"off", 0},
      {"error", kAppLogError},
      {"warning", kAppLogError | kAppLogWarning},
      {"info", kAppLogError | kAppLogWarning | kAppLogInfo},
      {"debug", kAppLogError | kAppLogWarning | kAppLogInfo | kAppLogDebug},
      {"verbose", kAppLogError | kAppLogWarning | kAppLogInfo | kAppLogDebug | kAppLogVerbose},
  };
  return table;
}

const std::map<std::string, int>& ControlTable() {
  static const std::map<std::string, int> table = {
      {"off", 0}, {"error", 1}, {"warning", 2}, {"info", 3}, {"debug", 4}, {"verbose", 5},
  };
  return table;
}

template <class T>
T Lookup(const std::map<std::string, T>& table, const std::optional<std::string>& name) {
  // The match is exact, including case and spaces; an absent name skips the search.
  if (name) {
    auto found = table.find(*name);
    if (found != table.end()) return found->second;
  }
  return table.at(kFallbackLevel);
}

}  // namespace

unsigned AppLogMaskForLevel(const std::optional<std::string>& name) { return Lookup(MaskTable(), name); }

int ControlLogLevelForLevel(const std::optional<std::string>& name) { return Lookup(ControlTable(), name); }

}  // namespace nexalis::gui
