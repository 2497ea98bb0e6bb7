/*
 * Looks up settings in a preferences store, falling back to defaults from the program's property
 * list and then to the caller's own. Lookups go through Init, which fixes the domain and the
 * defaults once; afterwards that shared state is only read, so it needs no lock. The typed getters
 * fetch a JSON value through Get and convert it, with a warning when a value is present but does
 * not fit.
 */
#include "common/settings/Global.h"

#include "common/core/Logging.h"
#include "common/platform/Platform.h"
#include "common/settings/JsonText.h"
#include "platform/prefs/Preferences.h"

#include <cctype>
#include <charconv>
#include <cerrno>
#include <climits>
#include <cmath>
#include <cstdio>
#include <cstdint>
#include <mutex>

namespace nexalis::Settings {

namespace {

using nxplatform::Preferences;

struct State {
  std::string domain;
  Json::Value defaults;
};

std::once_flag g_once;
State g_state;

Preferences::Scope ScopeOf(bool anyUser) {
  return anyUser ? Preferences::Scope::kAnyUser : Preferences::Scope::kCurrentUser;
}

// The domain of the running program when the property list names none.
std::string CurrentApplicationDomain() {
  std::string name = program_invocation_short_name;
  // An empty name, or one with a leading dot, is replaced by a fixed one, so the domain is never
  // empty.
  if (name.empty() || name[0] == '.') name = "tarvelon";
  return name;
}

constexpr int kLogChannel = 0;
constexpr size_t kMaxLoggedValueChars = 64;

// Leading decimal integer of a text, after blanks and an optional sign,
// clamped to int; false when there is none.
bool LeadingInt(const std::string& text, int& result) {
  // Text after the digits is ignored: " -12px" gives -12 and "12.9" gives 12.
  size_t i = 0;
  while (i < text.size() && std::isspace(static_cast<unsigned char>(text[i]))) ++i;
  bool negative = false;
  // Either sign is stepped over; only a minus sets the flag.
  if (i < text.size() && (text[i] == '+' || text[i] == '-')) negative = text[i++] == '-';
  if (i == text.size() || !std::isdigit(static_cast<unsigned char>(text[i]))) return false;
  int64_t value = 0;
  for (; i < text.size() && std::isdigit(static_cast<unsigned char>(text[i])); ++i) {
    value = value * 10 + (text[i] - '0');
    // The bound is one above INT_MAX so that -2147483648 is still read exactly. Stopping here also
    // keeps a long run of digits from overflowing int64: "99999999999" stops at 9999999999 and is
    // clamped.
    if (value > static_cast<int64_t>(INT_MAX) + 1) break;
  }
  if (negative) value = -value;
  result = value > INT_MAX ? INT_MAX : value < INT_MIN ? INT_MIN : static_cast<int>(value);
  return true;
}

// The stored value as a log shows it: its JSON text, cut short.
std::string Shown(const Json::Value& value) {
  std::string text = JsonText::Compact(value);
  // The cut counts bytes, so it can fall inside a multi-byte character; the result is at most 67
  // bytes long.
  if (text.size() > kMaxLoggedValueChars) text = text.substr(0, kMaxLoggedValueChars) + "...";
  return text;
}

}  // namespace

void Global::Init(void*) {
  // Concurrent first callers wait here until the state is complete, and later calls return at
  // once.
  std::call_once(g_once, [] {
    const Json::Value& info = Platform::GetInfoDictionary();
    // Looking up a missing key in a const value gives null, so an absent entry and a property list
    // that is no object both end in the fallback.
    const Json::Value& domain = info.isObject() ? info["GlobalSettingsDomain"] : Json::Value::nullSingleton();
    g_state.domain = domain.isString() && !domain.asString().empty() ? domain.asString()
                                                                      : CurrentApplicationDomain();
    const Json::Value& defaults =
        info.isObject() ? info["GlobalSettingsDefaults"] : Json::Value::nullSingleton();
    if (defaults.isObject()) g_state.defaults = defaults;
    Preferences::Synchronize(g_state.domain, Preferences::Scope::kCurrentUser);
    Preferences::Synchronize(g_state.domain, Preferences::Scope::kAnyUser);
  });
}

const std::string& Global::GetDomain() {
  Init(nullptr);
  return g_state.domain;
}

const Json::Value& Global::GetDefaults() {
  Init(nullptr);
  return g_state.defaults;
}

Json::Value Global::Get(const char* key, bool anyUser) {
  Init(nullptr);
  if (key == nullptr) return Json::Value();
  Preferences::Synchronize(g_state.domain, ScopeOf(anyUser));
  // A stored value wins over the property list's default whatever its type. If it then fails to
  // convert, the typed getters return the caller's default, not the property list's.
  if (auto value = Preferences::CopyValue(key, g_state.domain, ScopeOf(anyUser))) return *value;
  // The membership test matters beyond the result: operator[] on a non-const value inserts a
  // missing key, which would change state that other threads read without a lock.
  if (g_state.defaults.isObject() && g_state.defaults.isMember(key)) return g_state.defaults[key];
  return Json::Value();
}

std::string Global::Get(const char* key, const std::string& defaultValue, bool anyUser) {
  Json::Value value = Get(key, anyUser);
  if (value.isString()) return value.asString();
  // Null means that neither the store nor the defaults hold the key, which is normal and not
  // logged.
  if (!value.isNull()) {
    NX_LOGGER(kLogChannel);
    logger.Warning("Setting \"%s\" holds %s, not a text: the default \"%s\" is used", key, Shown(value).c_str(),
                   defaultValue.c_str());
  }
  return defaultValue;
}

std::string Global::Get(const char* key, const char* defaultValue, bool anyUser) {
  // The explicit std::string selects the other overload; passing the pointer on would call this
  // one again. A null default becomes an empty text.
  return Get(key, std::string(defaultValue != nullptr ? defaultValue : ""), anyUser);
}

// Converts leniently, clamping to int. The order of the tests matters because isDouble is also
// true for integers: 3000000000 must be caught by the 64-bit test, which gives INT_MAX. When it
// returns false, result is unchanged.
bool Global::ToInt(const Json::Value& value, int& result) {
  if (value.isBool()) {
    result = value.asBool() ? 1 : 0;
  } else if (value.isInt()) {
    result = value.asInt();
  } else if (value.isInt64() || value.isUInt64()) {
    result = value.isInt64() && value.asInt64() < 0 ? INT_MIN : INT_MAX;
  } else if (value.isDouble()) {
    // The fraction is dropped toward zero, so 2.9 gives 2 and -2.9 gives -2. The range is compared
    // before the cast because converting an out-of-range double to int is undefined.
    double number = std::trunc(value.asDouble());
    result = number >= static_cast<double>(INT_MAX)   ? INT_MAX
             : number <= static_cast<double>(INT_MIN) ? INT_MIN
                                                       : static_cast<int>(number);
  } else if (value.isString()) {
    return LeadingInt(value.asString(), result);
  } else {
    return false;
  }
  return true;
}

// The strict counterpart of ToInt: it neither clamps nor rounds, and it leaves result alone on
// failure. 5.0 gives 5 and " +7 " gives 7, while 5.5, "12px" and a bool are refused.
bool Global::ToWholeNumber(const Json::Value& value, int64_t& result) {
  if (value.isInt64()) {
    result = value.asInt64();
    return true;
  }
  if (value.isUInt64()) return false;  // beyond int64
  if (value.isDouble()) {
    const double number = value.asDouble();
    // 2^63 is the first double beyond int64.
    if (!std::isfinite(number) || number != std::trunc(number) || number < -9223372036854775808.0 ||
        number >= 9223372036854775808.0) {
      return false;
    }
    result = static_cast<int64_t>(number);
    return true;
  }
  if (!value.isString()) return false;
  const std::string text = value.asString();
  size_t begin = 0;
  size_t end = text.size();
  while (begin < end && std::isspace(static_cast<unsigned char>(text[begin]))) ++begin;
  while (end > begin && std::isspace(static_cast<unsigned char>(text[end - 1]))) --end;
  // from_chars takes a leading '-' but no '+'.
  const bool plus = begin < end && text[begin] == '+';
  if (plus) ++begin;
  int64_t number = 0;
  const char* first = text.data() + begin;
  const char* last = text.data() + end;
  // A digit must follow a plus; otherwise "+-5" would lose its plus and be read as -5.
  if (first == last || (plus && !std::isdigit(static_cast<unsigned char>(*first)))) return false;
  const auto [stop, error] = std::from_chars(first, last, number, 10);
  // Stopping before the end means trailing text, and a number beyond int64, such as
  // "9223372036854775808", comes back as an error.
  if (error != std::errc() || stop != last) return false;
  result = number;
  return true;
}

int Global::GetInt(const char* key, int defaultValue, bool anyUser) {
  const Json::Value value = Get(key, anyUser);
  int result = 0;
  if (ToInt(value, result)) return result;
  // A missing setting gives the default silently; only a present value that cannot be converted is
  // reported.
  if (!value.isNull()) {
    NX_LOGGER(kLogChannel);
    logger.Warning("Setting \"%s\" holds %s, not a number: the default %d is used", key, Shown(value).c_str(),
                   defaultValue);
  }
  return defaultValue;
}

void Global::Set(const char* key, const std::string& value, bool anyUser) {
  Init(nullptr);
  if (key == nullptr) return;
  Preferences::SetValue(key, Json::Value(value), g_state.domain, ScopeOf(anyUser));
  // The caller gets no result, so a failed synchronization shows only on stderr.
  if (!Preferences::Synchronize(g_state.domain, ScopeOf(anyUser))) {
    fputs("config: Config::Set(): CFPreferencesSynchronize() failed\n", stderr);
  }
}

// A key found only in the property list's defaults counts as existing, so true does not mean that
// a value was stored.
bool Global::Exists(const char* key, bool anyUser) {
  Init(nullptr);
  if (key == nullptr) return false;
  if (Preferences::CopyValue(key, g_state.domain, ScopeOf(anyUser))) return true;
  return g_state.defaults.isObject() && g_state.defaults.isMember(key);
}

std::vector<std::string> Global::TakeStoreDamageReports() {
  // Init comes first so that both scopes have been synchronized at least once before the reports
  // are taken.
  Init(nullptr);
  return Preferences::TakeDamageReports();
}

std::vector<std::pair<bool, std::string>> Global::TakeStoreProblemReports() {
  Init(nullptr);
  std::vector<std::pair<bool, std::string>> reports;
  for (Preferences::Problem& problem : Preferences::TakeProblemReports()) {
    // The flag of each pair is the problem's error mark, and the text gets a prefix that names its
    // source.
    reports.emplace_back(problem.error, "Settings store: " + problem.text);
  }
  return reports;
}

std::string Global::KeepStoreCopy(bool anyUser) {
  Init(nullptr);
  return Preferences::KeepCopy(g_state.domain, ScopeOf(anyUser));
}

bool Global::AddObserver(const char*, std::function<void(const char* key)>) { return true; }

}  // namespace nexalis::Settings
