/*
 * Answers questions about the product and the machine, with a fallback wherever a source gives
 * nothing. Product facts come from the embedded property list and are kept in function statics for
 * the life of the process. Machine facts come from nxplatform::Facts: hardware id and host name
 * are cached behind one mutex and can be forgotten, while system version and console user are
 * asked for on each call. Machine texts handed to callers pass through ToAscii first.
 */
#include "common/platform/Platform.h"

#include "common/settings/JsonText.h"
#include "platform/facts/Facts.h"

#include <unistd.h>

#include <cerrno>
#include <climits>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <mutex>
#include <optional>

// Defined by the code nx_info_plist generates for a deliverable; absent (null)
// in programs that embed no property list.
extern "C" __attribute__((weak, visibility("hidden"))) const char* nx_embedded_info_plist();

namespace nexalis {

namespace {

constexpr const char* kShortVersionKey = "CFBundleShortVersionString";
constexpr const char* kVersionKey = "CFBundleVersion";

// Gives an empty string for a missing member and for one that is not a string, so a version
// written as the number 1.8 counts as absent. The object check comes first because JsonCpp does
// not allow a key lookup on values such as arrays or strings.
std::string StringMember(const Json::Value& object, const char* key) {
  if (!object.isObject()) return {};
  const Json::Value& value = object[key];
  return value.isString() ? value.asString() : std::string();
}

}  // namespace

Json::Value Platform::ParseInfoDictionary(const char* text) {
  if (text == nullptr) return Json::Value();
  Json::Value info;
  if (!Settings::JsonText::Parse(text, info) || !info.isObject()) return Json::Value();
  return info;
}

const Json::Value& Platform::GetInfoDictionary() {
  // The weak function's address is tested before the call, since calling it when it is not linked
  // in would jump to null.
  static const Json::Value info =
      ParseInfoDictionary(nx_embedded_info_plist != nullptr ? nx_embedded_info_plist() : nullptr);
  return info;
}

std::string Platform::MakeProductVersion(const Json::Value& info) {
  // Does not return here: StringMember yields empty strings for a non-object, so the second
  // message follows and the fallback is returned below.
  if (!info.isObject()) {
    fputs("platform: Info.plist should be bundled or embedded into binary (to '__TEXT.__info_plist' section)\n",
          stderr);
  }
  std::string short_version = StringMember(info, kShortVersionKey);
  std::string build = StringMember(info, kVersionKey);
  if (short_version.empty() || build.empty()) {
    fputs("platform: Info.plist should contain both 'CFBundleVersion' and 'CFBundleShortVersionString'\n",
          stderr);
    return kFallbackProductVersion;
  }
  return short_version + "." + build;
}

std::string Platform::GetProductVersion() {
  // Computed once, so the error lines of MakeProductVersion appear at most once by this route.
  static const std::string version = MakeProductVersion(GetInfoDictionary());
  return version;
}

std::string Platform::GetSystemType() { return kSystemType; }

std::string Platform::GetSystemVersion() {
  auto version = nxplatform::Facts::SystemVersion();
  if (!version) return kFallbackSystemVersion;
  return ToAscii(*version);
}

bool Platform::ParseOSVersion(const std::string& text, int& major, int& minor, int& patch) {
  int parts[3] = {0, 0, 0};
  const char* p = text.c_str();
  for (int i = 0; i < 3; ++i) {
    // strtol alone would skip leading blanks and accept a sign, so a digit is required first.
    if (*p < '0' || *p > '9') {
      if (i == 0) return false;
      break;
    }
    char* end = nullptr;
    // strtol sets errno on overflow but does not clear it on success, so an old error would look
    // like a new one.
    errno = 0;
    long value = strtol(p, &end, 10);
    // Where long has 64 bits, 99999999999 converts without an error and only the INT_MAX
    // comparison catches it. Overflow in the first part fails the call; in a later part it ends
    // parsing with that part at 0.
    if (errno != 0 || value > INT_MAX) {
      if (i == 0) return false;
      break;
    }
    parts[i] = static_cast<int>(value);
    p = end;
    if (*p != '.') break;
    ++p;
  }
  major = parts[0];
  minor = parts[1];
  patch = parts[2];
  return true;
}

namespace {

struct OSVersion {
  int major = Platform::kFallbackOSMajorVersion;
  int minor = Platform::kFallbackOSMinorVersion;
  int patch = Platform::kFallbackOSPatchVersion;
};

OSVersion ReadOSVersion() {
  OSVersion result;
  if (auto text = nxplatform::Facts::SystemVersion()) {
    int major = 0, minor = 0, patch = 0;
    // All three parts are replaced together or not at all: "11" gives 11, 0, 0 and does not keep
    // the fallback minor 9.
    if (Platform::ParseOSVersion(*text, major, minor, patch)) result = {major, minor, patch};
  }
  return result;
}

}  // namespace

// Each of the three getters takes its own reading of the system version.
int Platform::GetOSMajorVersion() { return ReadOSVersion().major; }
int Platform::GetOSMinorVersion() { return ReadOSVersion().minor; }
int Platform::GetOSPatchVersion() { return ReadOSVersion().patch; }

namespace {

// The machine facts cached after their first reading.
struct CachedFacts {
  // Held while the machine is read as well, so concurrent first callers wait for one reading.
  std::mutex mutex;
  std::optional<std::string> hardware_id;  // also kept when reading failed (empty)
  std::string host_name;                   // empty until read successfully
};

CachedFacts& Cached() {
  static CachedFacts* facts = new CachedFacts();  // read until the process ends
  return *facts;
}

}  // namespace

std::string Platform::GetHardwareId() {
  CachedFacts& cached = Cached();
  std::lock_guard<std::mutex> guard(cached.mutex);
  // An unset optional means not yet read; an empty string means the reading failed and is not
  // tried again.
  if (!cached.hardware_id) {
    auto uuid = nxplatform::Facts::HardwareUuid();
    if (!uuid) fputs("platform: Unable to find IOPlatformExpertDevice\n", stderr);
    // Converted before cutting, so the cut cannot split a multi-byte character.
    cached.hardware_id = uuid ? ToAscii(*uuid).substr(0, kMaxHardwareIdBytes) : std::string();
  }
  return *cached.hardware_id;
}

std::string Platform::GetHostName() {
  CachedFacts& cached = Cached();
  std::lock_guard<std::mutex> guard(cached.mutex);
  // Only a successful reading is stored, so an empty name here means the machine must be asked
  // again.
  if (!cached.host_name.empty()) return cached.host_name;
  int error = 0;
  auto host = nxplatform::Facts::HostName(&error);
  if (!host) {
    fprintf(stderr, "platform: Unable to get local hostname with SystemConfiguration: %d, %s\n", error,
            error != 0 ? strerror(error) : "empty host name");
    return kFallbackHostName;
  }
  cached.host_name = ToAscii(*host);
  return cached.host_name;
}

void Platform::ForgetCachedFacts() {
  CachedFacts& cached = Cached();
  std::lock_guard<std::mutex> guard(cached.mutex);
  // The product version lives in a separate static and is not affected.
  cached.hardware_id.reset();
  cached.host_name.clear();
}

std::string Platform::GetConsoleUser() {
  auto user = nxplatform::Facts::ConsoleUser();
  if (!user || user->empty()) return kFallbackConsoleUser;
  return ToAscii(*user);
}

std::string Platform::GetConsoleUserForSocket(int /*socket*/, int* session) {
  if (session != nullptr) *session = 0;
  return GetConsoleUser();
}

bool Platform::IsLaunchedAsRoot() { return geteuid() == 0; }

std::string Platform::GetUserAgent() {
  return "Nexalis/" + GetProductVersion() + " (Macintosh; Intel Mac OS X)";
}

std::string Platform::ToAscii(const std::string& text) {
  std::string result;
  result.reserve(text.size());
  for (unsigned char c : text) {
    if (c < 0x80) {
      result += static_cast<char>(c);
    } else if (c >= 0xC0 || result.empty() || result.back() != '?') {
      // A lead byte (or a stray continuation byte) stands for one character.
      result += '?';
    }
  }
  return result;
}

}  // namespace nexalis

