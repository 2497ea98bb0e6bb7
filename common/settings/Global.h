// Global settings of one deliverable, kept in the system preferences of one
// domain for the current host, in the any-user or the current user's scope.
// The domain and the defaults come from the deliverable's information
// property list ("GlobalSettingsDomain", "GlobalSettingsDefaults"). Every read
// synchronises the scope first, so a value written meanwhile by another
// process (the command-line tool, an administrator) is seen. Values are
// strings, numbers or booleans; this code writes only strings.
#pragma once

#include <json/value.h>

#include <cstdint>
#include <functional>
#include <string>
#include <utility>
#include <vector>

namespace nexalis::Settings {

namespace Default {
// What callers pass as defaults for the local control endpoint's address.
inline constexpr const char* gui_host = "127.0.0.1";
inline constexpr const char* gui_port = "11239";
}  // namespace Default

class Global {
 public:
  // Reads the domain and defaults and synchronises both scopes; runs once per
  // process (every other operation calls it first).
  static void Init(void* context);

  // The raw value (string, number or boolean), else the defaults' value for
  // the key, else null.
  static Json::Value Get(const char* key, bool anyUser);
  // The value when it is a string, else the default. Numbers and booleans are
  // not converted to text; a stored value that is not a string is logged.
  static std::string Get(const char* key, const std::string& defaultValue, bool anyUser);
  // The same with a C string default; null means the empty string.
  static std::string Get(const char* key, const char* defaultValue, bool anyUser);
  // A number gives its integer value (clamped to int), a boolean 0 or 1, a
  // string its leading decimal integer; a string without one ("loud"), or no
  // value, gives the default (a stored value that gives it is logged).
  static int GetInt(const char* key, int defaultValue, bool anyUser);
  // Stores the string and synchronises; on failure writes a line to standard
  // error and the value stays pending in the process's cache.
  static void Set(const char* key, const std::string& value, bool anyUser);
  // Whether the preferences (without synchronising) or the defaults hold the key.
  static bool Exists(const char* key, bool anyUser);
  // Accepted and forgotten: settings are not watched on this platform; a
  // change takes effect where the code reads the setting again.
  static bool AddObserver(const char* key, std::function<void(const char* key)> callback);

  // The settings domain and the defaults dictionary (null when none).
  static const std::string& GetDomain();
  static const Json::Value& GetDefaults();

  // The integer GetInt gives for a value; false for a value (null, array,
  // object, a string without a leading integer) that gives the caller's
  // default.
  static bool ToInt(const Json::Value& value, int& result);
  // The value as a whole number, for a setting that must be one: a number
  // without a fraction, or a text that is one (decimal digits after an
  // optional sign, blanks around them), within 64 bits. False for anything
  // else ("1e3", "12abc", "", a boolean, null), leaving the result as it was.
  static bool ToWholeNumber(const Json::Value& value, int64_t& result);

  // The damaged stores met since the last call (one line each, saying what
  // was read and where the damaged file is kept), for the program to log
  // once its logging is set up.
  static std::vector<std::string> TakeStoreDamageReports();
  // The other problems met with the stores since the last call (a store
  // refused, a value ignored; see nxplatform::Preferences), each once while
  // it lasts: (true for an error, false for a warning; the line).
  static std::vector<std::pair<bool, std::string>> TakeStoreProblemReports();
  // Keeps the scope's store file as it stands beside it under a dated name
  // (an identical copy kept before is reused), before a damaged setting in it
  // is written over. The kept path; empty when it cannot be kept.
  static std::string KeepStoreCopy(bool anyUser);
};

}  // namespace nexalis::Settings
