// The menu-bar application: the launch sequence (user defaults, logging,
// windows and pages, the daemon package check), then the Qt event loop.
//   Tarvelon [--no-setup] [--replay-events FILE]
// (and the diagnostics of gui/app/ProgramOptions.h). SIGTERM and SIGINT end
// the event loop, so the bridge stops as on a quit from the menu.
#include <json/writer.h>
#include <signal.h>
#include <sys/socket.h>
#include <unistd.h>

#include <QApplication>
#include <QDir>
#include <QFileSystemWatcher>
#include <QLabel>
#include <QPixmap>
#include <QSocketNotifier>
#include <QTimer>
#include <cstdio>
#include <filesystem>
#include <fstream>
#include <memory>

#include "common/platform/Platform.h"
#include "gui/app/AppDelegate.h"
#include "gui/app/AppLog.h"
#include "gui/app/DefaultsSignals.h"
#include "gui/app/LoggerSetup.h"
#include "gui/app/LoginItem.h"
#include "gui/app/Alert.h"
#include "gui/app/MainMenuHandler.h"
#include "gui/app/NLHelper.h"
#include "gui/app/PageChoice.h"
#include "gui/app/ProgramOptions.h"
#include "gui/app/TestInput.h"
#include "gui/app/Workspace.h"
#include "gui/base/Localizer.h"
#include "gui/bridge/NexalisDll.h"
#include "gui/bridge/RealNxApi.h"
#include "gui/model/Device.h"
#include "gui/model/Model.h"
#include "gui/model/Node.h"
#include "gui/qt/AppWindows.h"
#include "gui/qt/PageScreenshots.h"
#include "gui/qt/QtAlertPresenter.h"
#include "gui/qt/QtMainQueue.h"
#include "gui/qt/QtWorkspace.h"
#include "gui/qt/TestInputDriver.h"

namespace {

using namespace nexalis::gui;  // NOLINT: the program's one file

constexpr std::chrono::milliseconds kTestInputPoll(50);  // between looks into the test input folder

int g_signalPipe[2] = {-1, -1};

void OnSignal(int) {
  const char byte = 1;
  (void)!write(g_signalPipe[1], &byte, 1);
}

// The application's resources (the defaults) and its text tables: beside the
// program when installed, else the source tree's.
std::filesystem::path ResourcesFolder(const char* installed, const char* source) {
  const std::filesystem::path beside =
      std::filesystem::path(QCoreApplication::applicationDirPath().toStdString()) / installed;
  if (std::filesystem::is_directory(beside)) return beside;
  return source;
}

// Written after every change: which page shows, the shared devices and the
// computers, for the process tests.
class Diagnostics {
 public:
  explicit Diagnostics(const ProgramOptions& options) : options_(options), screenshots_(options.screenshots) {}

  void pageShown(qt::NXPageController& page, QWidget& window) {
    page_ = page.className();
    writeState();
    screenshots_.pageShown(page, window);
  }

  // Saves a picture of the window as <screenshots>/<stem>.png: the reason
  // when it could not.
  std::string shot(QWidget& window, const std::string& stem) { return screenshots_.shot(window, stem); }

  // Adds what the device's row on the devices page shows.
  std::function<void(const std::shared_ptr<Device>& device, Json::Value& row)> describeRow;

  void writeState() {
    if (!options_.stateFile) return;
    Json::Value state(Json::objectValue);
    state["page"] = page_;
    state["devices"] = Json::Value(Json::arrayValue);
    for (const std::shared_ptr<Device>& device : Model::model().sharedDevices.get()) {
      Json::Value row(Json::objectValue);
      row["id"] = device->id;
      row["name"] = device->name();
      std::shared_ptr<Node> node = device->node.lock();
      row["computer"] = node ? node->name.get() : std::string();
      row["status"] = device->status.get();
      row["statusText"] = Localizer::localizedStringForKey(device->statusText.get());
      if (describeRow) describeRow(device, row);
      state["devices"].append(row);
    }
    state["computers"] = Json::Value(Json::arrayValue);
    for (const auto& [id, node] : Model::model().nodes) state["computers"].append(node->name.get());
    Json::StreamWriterBuilder builder;
    builder["indentation"] = "  ";
    const std::string temp = *options_.stateFile + ".tmp";
    {
      std::ofstream file(temp, std::ios::trunc);
      file << Json::writeString(builder, state) << "\n";
    }
    std::error_code ignored;
    std::filesystem::rename(temp, *options_.stateFile, ignored);
  }

 private:
  const ProgramOptions options_;
  qt::PageScreenshots screenshots_;
  std::string page_;
};

}  // namespace

int main(int argc, char** argv) {
  QApplication app(argc, argv);
  app.setQuitOnLastWindowClosed(false);  // a menu-bar application lives on without windows

  std::vector<std::string> args;
  for (const QString& arg : app.arguments().mid(1)) args.push_back(arg.toStdString());
  std::string error;
  std::optional<ProgramOptions> options = ParseProgramOptions(args, &error);
  if (!options) {
    fprintf(stderr, "Tarvelon: %s\n%s\n", error.c_str(), kProgramUsage);
    return 2;
  }

  if (socketpair(AF_UNIX, SOCK_STREAM, 0, g_signalPipe) != 0) {
    perror("Tarvelon: socketpair");
    return 1;
  }
  QSocketNotifier signalNotifier(g_signalPipe[0], QSocketNotifier::Read);
  QObject::connect(&signalNotifier, &QSocketNotifier::activated, [] {
    char byte;
    (void)!read(g_signalPipe[0], &byte, 1);
    QCoreApplication::quit();
  });
  struct sigaction action {};
  action.sa_handler = OnSignal;
  sigemptyset(&action.sa_mask);
  sigaction(SIGTERM, &action, nullptr);
  sigaction(SIGINT, &action, nullptr);

  qt::QtMainQueue queue;
  rx::ScopedMainQueue installQueue(queue);
  // Links open in the desktop's browser, alerts run as message boxes.
  qt::QtWorkspace workspace;
  ScopedWorkspace installWorkspace(workspace);
  qt::QtAlertPresenter alerts;
  ScopedAlertPresenter installAlerts(alerts);

  const std::filesystem::path resources = ResourcesFolder("resources", NX_TARVELON_RESOURCES);
  ScopedResourcesFolder installResources(resources);  // the daemon package the setup installs
  LocalizerSettings localizer;
  localizer.resources = ResourcesFolder("texts", NX_TARVELON_TEXTS);
  localizer.applicationName = "Tarvelon";
  ScopedLocalizer installLocalizer(localizer);

  // User defaults over the registered ones; changes made while the
  // application runs reach the key signals.
  FileDefaults defaults(UserDefaultsPath());
  if (std::optional<Json::Value> registered = LoadDefaultsResource((resources / "Nexalis.defaults.json").string())) {
    defaults.registerDefaults(*registered);
  }
  DefaultsSignals defaultsSignals(defaults);
  QFileSystemWatcher watcher;
  const QString defaultsFolder = QString::fromStdString(std::filesystem::path(defaults.path()).parent_path().string());
  QDir().mkpath(defaultsFolder);
  watcher.addPath(defaultsFolder);
  auto reloadDefaults = [&] {
    if (defaults.reload()) defaultsSignals.changed();
    Model::model().debugFlags = defaults.integerForKey("debug_flags");
  };
  QObject::connect(&watcher, &QFileSystemWatcher::directoryChanged, reloadDefaults);
  Model::model().debugFlags = defaults.integerForKey("debug_flags");

  LoggerSetup logging = SetupNexalisLogger(defaults, defaultsSignals);

  NexalisDll::installApi(RealNxApi());
  NexalisDll& bridge = NexalisDll::instance();
  Model::model().setBridge(&bridge);

  XdgLoginItem loginItem(std::filesystem::path(QCoreApplication::applicationFilePath().toStdString()));
  std::function<void()> installDaemon;
  AppDelegate* appDelegate = nullptr;  // set once made, after the windows
  qt::AppWindows* appWindows = nullptr;
  qt::AppWindows::Services services;
  services.defaults = &defaults;
  services.loginItem = &loginItem;
  services.installDaemon = [&] {
    if (installDaemon) installDaemon();
  };
  services.login.bridgeStarted = [&] { return bridge.started(); };
  services.login.loginWithEmail = [&](const std::string& email, const std::string& password) {
    return bridge.loginWithEmail(email, password);
  };
  services.login.loginWithToken = [&](const std::string& token) { return bridge.loginWithToken(token); };
  services.login.activateUpgrade = [&] {
    if (appDelegate != nullptr) appDelegate->activateUpgrade();
  };
  services.login.showConnecting = [&] {
    if (appDelegate != nullptr) appDelegate->activateSplash();
    if (appWindows != nullptr) appWindows->splashShowConnecting();
  };
  services.splash.showPageAfterSplash = [&] {
    if (appDelegate != nullptr) appDelegate->showPageAfterSplash();
  };
  services.splash.activateSplash = [&] {
    if (appDelegate != nullptr) appDelegate->activateSplash();
  };
  services.splash.startNexalis = [&] {
    if (appDelegate != nullptr) appDelegate->startNexalis();
  };
  services.mocking = options->replayEvents.has_value();
  services.menu.showPageAfterSplash = [&] {
    if (appDelegate != nullptr) appDelegate->showPageAfterSplash();
  };
  // The uninstall moves the application's own folder to the Trash; an
  // installed package's files go with the package instead.
  services.menu.applicationFolder = [] {
    return ownApplicationFolder(QCoreApplication::applicationDirPath().toStdString());
  };
  qt::AppWindows windows(std::move(services));
  appWindows = &windows;
  Diagnostics diagnostics(*options);
  windows.pageShown = [&](qt::NXPageController& page, QWidget& window) { diagnostics.pageShown(page, window); };
  windows.devicesPage().view();
  diagnostics.describeRow = [&](const std::shared_ptr<Device>& device, Json::Value& row) {
    qt::NXDevicesView* outline = windows.devicesPage().devicesView();
    QWidget* cell = outline->viewForItem(device);
    auto* status = cell != nullptr ? cell->findChild<QLabel*>("status") : nullptr;
    row["rowStatus"] = status != nullptr ? status->text().toStdString() : std::string();
    row["expanded"] = outline->isItemExpanded(device);
  };
  std::unique_ptr<qt::TestInputDriver> testInput;
  if (options->testInput) {
    std::string refused;
    if (!IsPrivateFolder(*options->testInput, &refused)) {
      fprintf(stderr, "Tarvelon: --test-input: %s\n", refused.c_str());
      return 2;
    }
    qt::TestInputDriver::Hooks hooks;
    // The log-in window while it shows, else the popover's.
    hooks.shot = [&](const std::string& stem) {
      QWidget& shown = windows.loginWindow().isVisible() ? windows.loginWindow() : windows.popoverWindow();
      return diagnostics.shot(shown, stem);
    };
    hooks.afterCommand = [&] { diagnostics.writeState(); };
    testInput = std::make_unique<qt::TestInputDriver>(*options->testInput, kTestInputPoll, std::move(hooks));
  }
  rx::ScopedDisposable devicesWatch =
      Model::model().sharedDevices.observe([&](const Model::DeviceList&) { diagnostics.writeState(); });

  AppDelegate delegate(windows, bridge);
  installDaemon = [&] { delegate.installDaemon(); };
  appDelegate = &delegate;
  QObject::connect(&app, &QCoreApplication::aboutToQuit, [&] { delegate.applicationWillTerminate(); });

  // The events file replaces the daemon's events: only before the bridge starts.
  if (options->replayEvents) delegate.openFile(*options->replayEvents);

  AppDelegate::LaunchFacts facts;
  facts.noSetup = options->noSetup;
  // dpkg's answer counts only an installed package, not one whose
  // configuration files are all that is left.
  facts.installedVersion =
      options->noSetup ? std::nullopt : CurrentPackageDatabase().packageVersion(NLHelper::kDaemonPackage);
  facts.appVersion = nexalis::Platform::GetInfoDictionary().get("CFBundleVersion", "").asString();
  facts.wasDaemonLoggedIn = [] { return WasDaemonLoggedIn(ReadDaemonLoginMarker()); };
  delegate.finishLaunching(facts);

  const int status = app.exec();
  AppLog::write(kAppLogInfo, "Tarvelon ends (%d)", status);
  appDelegate = nullptr;
  appWindows = nullptr;
  devicesWatch = rx::ScopedDisposable();
  testInput.reset();
  Model::model().setBridge(nullptr);
  return status;
}
