// Facts about the product and the machine: product version, system type and
// version, hardware identifier, host name, console user, root or not. The
// product facts come from the information property list compiled into the
// image (cmake: nx_info_plist); the machine facts from platform/facts.
//
// Platform errors go to standard error, not to the log: they may happen
// before logging is set up.
#pragma once

#include <json/value.h>

#include <string>

namespace nexalis {

class Platform {
 public:
  static constexpr const char* kSystemType = "OSX";
  static constexpr const char* kFallbackSystemVersion = "10.0";
  static constexpr const char* kFallbackHostName = "localhost";
  static constexpr const char* kFallbackConsoleUser = "root";
  static constexpr const char* kFallbackProductVersion = "0";
  static constexpr int kFallbackOSMajorVersion = 10;
  static constexpr int kFallbackOSMinorVersion = 9;
  static constexpr int kFallbackOSPatchVersion = 0;
  static constexpr size_t kMaxHardwareIdBytes = 64;

  // Short version, "." and build ("1.8.15012"); cached after the first call.
  static std::string GetProductVersion();
  static std::string GetSystemType();
  // The running system's product version ("13.4.1"), "10.0" when unknown.
  static std::string GetSystemVersion();
  // Operating-system version parts from the same source; 10, 9 and 0 when the
  // system cannot tell.
  static int GetOSMajorVersion();
  static int GetOSMinorVersion();
  static int GetOSPatchVersion();
  // The platform UUID (at most 64 bytes); cached after the first call, also
  // when it failed (then empty).
  static std::string GetHardwareId();
  // Local host name without domain; "localhost" when it cannot be read (the
  // next call tries again). Cached after the first success.
  static std::string GetHostName();
  // Forgets the cached hardware id and host name; the next calls read the
  // machine again (tests start each case as a fresh process would).
  static void ForgetCachedFacts();
  // The user logged in at the console, "root" when there is none.
  static std::string GetConsoleUser();
  // GetConsoleUser(); sets *session to 0 when given. The socket is not used.
  static std::string GetConsoleUserForSocket(int socket, int* session);
  static bool IsIPv6Supported() { return true; }
  static bool Is64BitSystem() { return true; }
  // Whether the effective user id is 0.
  static bool IsLaunchedAsRoot();
  // "Nexalis/<product version> (Macintosh; Intel Mac OS X)".
  static std::string GetUserAgent();

  // The information dictionary compiled into this image, read once; null
  // when there is none.
  static const Json::Value& GetInfoDictionary();

  // Helpers behind the getters, exposed for tests.
  // The information property list text parsed as an object; null otherwise.
  static Json::Value ParseInfoDictionary(const char* text);
  // Version from an information dictionary, writing the platform error lines
  // and giving "0" when it lacks either key.
  static std::string MakeProductVersion(const Json::Value& info);
  // "12.6.1" -> 12, 6, 1; missing minor or patch parts read 0. False (and the
  // outputs unchanged) when the text does not begin with a number.
  static bool ParseOSVersion(const std::string& text, int& major, int& minor, int& patch);
  // Keeps ASCII and turns every other character into "?".
  static std::string ToAscii(const std::string& text);
};

}  // namespace nexalis
