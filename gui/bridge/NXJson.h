// JSON helpers of the application: compact text for the library's
// parameters, and parsing of the texts the library hands out (which the
// caller then owns and must free). The three complaints of the parse go to
// the system log directly, not through the application's logging.
#pragma once

#include <json/value.h>

#include <functional>
#include <optional>
#include <string>

namespace nexalis::gui::NXJson {

// The value as compact JSON text; its c_str() is the zero-terminated text
// the library's functions take.
std::string json(const Json::Value& value);

// Takes a zero-terminated text the control library allocated (strdup) and
// becomes its owner: the text is freed here whatever the outcome. Returns the
// parsed value when it parses and its top level is of the expected type
// (Json::arrayValue or Json::objectValue); otherwise nothing, with one
// system-log line: "%s: trying parse NULL as json." for a null text, "Failed
// to parse JSON: %s" for a text that does not parse, "%s: invalid json type.
// Expected %@, got %@. Input is: %s" for another top-level type.
std::optional<Json::Value> fromOwnedJson(char* text, Json::ValueType expected);

// Where system-log lines go: syslog(3) at error level unless a test put a
// sink in place.
void SystemLog(const std::string& line);
class ScopedSystemLogSink {
 public:
  explicit ScopedSystemLogSink(std::function<void(const std::string&)> sink);
  ~ScopedSystemLogSink();
  ScopedSystemLogSink(const ScopedSystemLogSink&) = delete;
  ScopedSystemLogSink& operator=(const ScopedSystemLogSink&) = delete;

 private:
  std::function<void(const std::string&)> previous_;
};

}  // namespace nexalis::gui::NXJson
