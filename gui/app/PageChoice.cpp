/*
 * Picks the page to show after the splash from a set of facts, and judges the state of the
 * installed daemon package. The page decision depends on its arguments alone, with the time passed
 * in. The login marker is read by ReadDaemonLoginMarker(), and WasDaemonLoggedIn() turns its text
 * into a yes or no, where missing or malformed text means no.
 */
#include "gui/app/PageChoice.h"

#include <json/value.h>

#include <fstream>
#include <sstream>

#include "common/jsontext/TextReader.h"
#include "gui/app/AppLog.h"
#include "gui/base/StringHelpers.h"
#include "platform/paths/SystemRoot.h"

namespace nexalis::gui {

namespace {

// The daemon's login marker in its machine-wide data folder: {"logged_in": bool}.
constexpr char kDaemonLoginMarker[] = "/Library/Application Support/Tarvelon/LoginState.json";
constexpr char kDaemonLoginMarkerKey[] = "logged_in";

}  // namespace

const char* PageChoiceName(PageChoice choice) {
  switch (choice) {
    case PageChoice::kNoDaemon:
      return "NoDaemon";
    case PageChoice::kUpgrade:
      return "Upgrade";
    case PageChoice::kLogin:
      return "Login";
    case PageChoice::kNoServer:
      return "NoServer";
    case PageChoice::kPleaseWait:
      return "PleaseWait";
    case PageChoice::kDevices:
      return "Devices";
    case PageChoice::kNoDevices:
      return "NoDevices";
  }
  return "?";
}

bool ShowOfflinePage(const std::optional<WallTime>& loginDate, WallTime now, std::chrono::seconds grace) {
  if (!loginDate) return true;
  // With a grace of 60 s, a login 61 s ago gives -61 < -60 and the offline page; one exactly 60 s
  // ago, or a date in the future, does not.
  return *loginDate - now < -std::chrono::duration_cast<WallTime::duration>(grace);
}

PageChoice ChoosePageAfterSplash(const PageChoiceFacts& facts, WallTime now, std::chrono::seconds grace) {
  // The first check that applies wins, so the order matters: a missing daemon hides a required
  // upgrade, which in turn hides a login request.
  if (!facts.daemonConnected) return PageChoice::kNoDaemon;
  if (facts.upgradeRequired) return PageChoice::kUpgrade;
  if (facts.loginRequested) return PageChoice::kLogin;
  // An unknown server state counts as not logged in.
  if (!facts.serverLoggedIn.value_or(false)) {
    return ShowOfflinePage(facts.loginDate, now, grace) ? PageChoice::kNoServer : PageChoice::kPleaseWait;
  }
  return facts.hasSharedDevices ? PageChoice::kDevices : PageChoice::kNoDevices;
}

DaemonPackageState IsLastVersionInstalled(bool noSetup, const std::optional<std::string>& installedVersion,
                                          const std::string& appVersion,
                                          const std::function<bool()>& wasDaemonLoggedIn) {
  if (noSetup) return DaemonPackageState::kYes;
  if (installedVersion) {
    return compareNumerically(*installedVersion, appVersion) < 0 ? DaemonPackageState::kNo : DaemonPackageState::kYes;
  }
  // The callback is asked only here, with setup in use and no version known; an empty one counts
  // as no login and gives kNone.
  return wasDaemonLoggedIn && wasDaemonLoggedIn() ? DaemonPackageState::kNo : DaemonPackageState::kNone;
}

bool WasDaemonLoggedIn(const std::optional<std::string>& markerText) {
  if (!markerText) {
    AppLog::write(kAppLogInfo, "no daemon preferences found");
    return false;
  }
  Json::Value root;
  if (!JSON::ParseText(*markerText, root) || !root.isObject()) {
    AppLog::write(kAppLogInfo, "No/bad 'users' key in preferences");
    return false;
  }
  const Json::Value& loggedIn = root[kDaemonLoginMarkerKey];
  // A missing key reads as null, so it takes this branch too.
  if (!loggedIn.isBool()) {
    AppLog::write(kAppLogInfo, "Invalid user preferences json");
    return false;
  }
  return loggedIn.asBool();
}

std::string DaemonLoginMarkerPath() { return nxplatform::SystemPath(kDaemonLoginMarker); }

std::optional<std::string> ReadDaemonLoginMarker() {
  std::ifstream file(DaemonLoginMarkerPath());
  if (!file) return std::nullopt;
  std::stringstream text;
  text << file.rdbuf();
  // An empty file gives an empty text, not nothing: inserting no characters marks the text stream
  // as failed, not the file.
  if (file.bad()) return std::nullopt;
  return text.str();
}

}  // namespace nexalis::gui
