// Which page the application shows after the splash page, from what the
// model says of the daemon link, the server link and the log-in; and the
// launch decision from the daemon package's state.
#pragma once

#include <chrono>
#include <functional>
#include <optional>
#include <string>

namespace nexalis::gui {

using WallTime = std::chrono::system_clock::time_point;

enum class PageChoice {
  kNoDaemon,    // daemon-error page, popover buttons off
  kUpgrade,     // upgrade page, popover buttons off
  kLogin,       // log-in window
  kNoServer,    // server-error page
  kPleaseWait,  // splash page in its please-wait state, popover buttons off
  kDevices,     // devices page, popover buttons on
  kNoDevices,   // no-devices page, popover buttons on
};

const char* PageChoiceName(PageChoice choice);

struct PageChoiceFacts {
  bool daemonConnected = false;
  bool upgradeRequired = false;
  bool loginRequested = false;              // the model holds a log-in request
  std::optional<bool> serverLoggedIn;       // true, false (log-in required) or absent
  std::optional<WallTime> loginDate;
  bool hasSharedDevices = false;
};

// How long after a log-in a lost server link still shows the please-wait
// state instead of the server-error page.
constexpr std::chrono::seconds kOfflineGrace{30};

// True when there is no log-in date, or it lies more than the grace in the
// past.
bool ShowOfflinePage(const std::optional<WallTime>& loginDate, WallTime now,
                     std::chrono::seconds grace = kOfflineGrace);

// The first rule that matches wins.
PageChoice ChoosePageAfterSplash(const PageChoiceFacts& facts, WallTime now,
                                 std::chrono::seconds grace = kOfflineGrace);

// The daemon package check at launch: yes (up to date: start), no (install
// again) or none (absent and never logged in: the user logs in first).
enum class DaemonPackageState { kYes, kNo, kNone };

// noSetup: "--no-setup" was given. installedVersion: the package's version,
// nothing when it is absent. wasDaemonLoggedIn is asked only for an absent
// package.
DaemonPackageState IsLastVersionInstalled(bool noSetup, const std::optional<std::string>& installedVersion,
                                          const std::string& appVersion,
                                          const std::function<bool()>& wasDaemonLoggedIn);

// What the daemon's login marker says: whether a computer was logged in.
// Nothing to read, bad JSON or a marker without its boolean say no, with a
// log line naming the reason.
bool WasDaemonLoggedIn(const std::optional<std::string>& markerText);

// Where the daemon writes its login marker, under the system root.
std::string DaemonLoginMarkerPath();
// The marker's text; nothing when it cannot be read.
std::optional<std::string> ReadDaemonLoginMarker();

}  // namespace nexalis::gui
