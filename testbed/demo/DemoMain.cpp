// nx-demo: the system's main job on one machine, with the real programs:
// the test master server, two daemon processes (two simulated computers with
// their own system roots under one temporary folder, each with simulated
// hardware) driven with the command-line tool nxcli (Walkthrough.h). Exits 0 when every
// step succeeded. Run as root, it first moves into a network namespace of
// its own with only a loopback interface, so that nothing it starts sees or
// reaches another network, and it may cut the computers' link there. The temporary folder goes on every exit (SIGINT,
// SIGTERM and SIGHUP included) unless --keep or a failure keeps it, and then
// the demo prints where it stays.
#include <net/if.h>
#include <sched.h>
#include <signal.h>
#include <sys/ioctl.h>
#include <sys/socket.h>
#include <unistd.h>

#include <atomic>
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <filesystem>
#include <string>
#include <thread>
#include <vector>

#include "testbed/demo/Narrator.h"
#include "testbed/demo/Walkthrough.h"
#include "testbed/programs/ProgramArgs.h"
#include "testbed/programs/Processes.h"

namespace {

using namespace nexalis::Demo;

// The whole demo ends within this, or it is stopped as failed.
constexpr auto kDeadline = std::chrono::seconds(300);
constexpr int kSignalStatusBase = 128;  // exit status after a signal, as shells report one
constexpr int kDeadlineStatus = 3;
constexpr int64_t kMaxBulkMiB = 4096;
constexpr int64_t kMaxBoundSeconds = 600;
constexpr int64_t kMaxOutageMs = 2500;  // within the computers' "wait_device_timeout" (3 s)
// How long the programs the demo started have to end after SIGTERM on an
// early end (a daemon stops within 5 s) before they are killed.
constexpr auto kChildrenGrace = std::chrono::seconds(5);

constexpr const char* kUsage =
    "usage: nx-demo [--daemon PATH] [--bulk-mib N] [--compression VALUE] [--outage-ms N]\n"
    "               [--bound S] [--keep]\n"
    "  --daemon PATH   the daemon program (default: the one built with this demo)\n"
    "  --bulk-mib N    payload of the bulk transfer, each way, 1 to 4096 (default 32)\n"
    "  --compression VALUE\n"
    "                  the connections' compression: bestspeed (LZ4, the default a user gets),\n"
    "                  bestsize (zlib) or no; lz4 and zlib are taken too\n"
    "  --outage-ms N   how long the dongle stays pulled out, 0 to 2500 (default 500)\n"
    "  --bound S       the longest any single step may wait, 1 to 600 s (default 30)\n"
    "  --keep          keep the computers' system roots and logs afterwards\n"
    "The computers' system roots go under $TMPDIR (/tmp when unset). Run as root\n"
    "(the daemon is a root daemon); the demo then runs in a network namespace of\n"
    "its own with only a loopback interface.\n";

#ifdef NX_DEMO_DAEMON
constexpr const char* kBuiltDaemon = NX_DEMO_DAEMON;
#else
constexpr const char* kBuiltDaemon = "";
#endif
#ifdef NX_DEMO_CLI
constexpr const char* kBuiltCli = NX_DEMO_CLI;
constexpr const char* kCliDomain = NX_DEMO_CLI_DOMAIN;
#else
constexpr const char* kBuiltCli = "";
constexpr const char* kCliDomain = "";
#endif

sigset_t StopSignals() {
  sigset_t signals;
  sigemptyset(&signals);
  sigaddset(&signals, SIGINT);
  sigaddset(&signals, SIGTERM);
  sigaddset(&signals, SIGHUP);
  return signals;
}

// What an early end must clean up. The children end with the main thread
// (each is made to die with it).
std::filesystem::path g_top;
bool g_keep = false;
std::atomic<bool> g_ending{false};

void ClaimEnd() {
  if (!g_ending.exchange(true)) return;
  for (;;) pause();
}

// Removes the temporary folder; the reason when some of it stays.
bool RemoveTop(std::string& why) {
  std::error_code code;
  std::filesystem::remove_all(g_top, code);
  if (!code && !std::filesystem::exists(g_top, code)) return true;
  why = code ? code.message() : "something in it came back";
  return false;
}

[[noreturn]] void EndNow(int status, bool keep) {
  ClaimEnd();
  // The daemons write their logs into the folder until they have ended, so
  // they end first (a signal to the whole process group reaches them too).
  nexalis::testbed::EndAllChildren(kChildrenGrace);
  std::string why;
  if (keep) {
    printf("The computers' system roots and logs stay in %s\n", g_top.c_str());
  } else if (RemoveTop(why)) {
    printf("Removed %s\n", g_top.c_str());
  } else {
    printf("Could not remove %s: %s\n", g_top.c_str(), why.c_str());
  }
  fflush(stdout);
  _exit(status);
}

void WatchSignals() {
  const sigset_t signals = StopSignals();
  int received = 0;
  if (sigwait(&signals, &received) != 0) return;
  printf("\nInterrupted by %s.\n", strsignal(received));
  EndNow(kSignalStatusBase + received, g_keep);
}

// A network namespace of the demo's own with its loopback interface up;
// false with the reason when this process may not make one.
bool EnterOwnNetwork(std::string& why) {
  if (geteuid() != 0) {
    why = "not root";
    return false;
  }
  if (unshare(CLONE_NEWNET) != 0) {
    why = std::strerror(errno);
    return false;
  }
  const int fd = socket(AF_INET, SOCK_DGRAM | SOCK_CLOEXEC, 0);
  ifreq request {};
  std::strncpy(request.ifr_name, "lo", IFNAMSIZ - 1);
  bool up = fd >= 0 && ioctl(fd, SIOCGIFFLAGS, &request) == 0;
  request.ifr_flags = static_cast<short>(request.ifr_flags | IFF_UP);
  up = up && ioctl(fd, SIOCSIFFLAGS, &request) == 0;
  if (!up) why = std::string("the loopback interface did not come up: ") + std::strerror(errno);
  if (fd >= 0) close(fd);
  return up;
}

}  // namespace

int main(int argc, char** argv) {
  WalkthroughOptions options;
  options.daemon = kBuiltDaemon;
  options.master = NX_MASTER_SERVER;
  options.provision = NX_PROVISION;
  options.control = NX_CONTROL;
  options.webServer = NX_WEB_SERVER;
  options.cli = kBuiltCli;
  options.cliDomain = kCliDomain;
  int64_t bulkMiB = static_cast<int64_t>(options.bulkMiB);
  int64_t outageMs = options.outage.count();
  int64_t boundSeconds = options.bound.count() / 1000;
  nexalis::testbed::ProgramArgs parser("nx-demo", kUsage);
  parser.Option("--daemon", nexalis::testbed::args::Text(options.daemon));
  parser.Option("--bulk-mib", nexalis::testbed::args::Number(bulkMiB, 1, kMaxBulkMiB));
  parser.Option("--compression", [&options](const std::string& value) -> std::string {
    if (ZipWord(value).empty()) return "not bestspeed, bestsize, no, lz4 or zlib";
    options.compression = value;
    return std::string();
  });
  parser.Option("--outage-ms", nexalis::testbed::args::Number(outageMs, 0, kMaxOutageMs));
  parser.Option("--bound", nexalis::testbed::args::Number(boundSeconds, 1, kMaxBoundSeconds));
  parser.Flag("--keep", g_keep);
  const int status = parser.Parse(argc, argv);
  if (status >= 0) return status;
  if (options.daemon.empty()) {
    return parser.Refuse("no daemon program: this tree does not build one yet; give --daemon PATH");
  }
  if (access(options.daemon.c_str(), X_OK) != 0) {
    return parser.Refuse("--daemon " + options.daemon + ": not an executable program");
  }
  if (options.cli.empty() || access(options.cli.c_str(), X_OK) != 0) {
    return parser.Refuse("no nxcli program: this tree does not build one");
  }
  options.bulkMiB = static_cast<size_t>(bulkMiB);
  options.outage = std::chrono::milliseconds(outageMs);
  options.bound = std::chrono::seconds(boundSeconds);
  signal(SIGPIPE, SIG_IGN);
  setvbuf(stdout, nullptr, _IOLBF, 0);

  // Before any thread starts: the namespace is the calling thread's, and
  // every child inherits it.
  std::string why;
  const bool isolated = EnterOwnNetwork(why);
  options.ownNetwork = isolated;
  // Blocked from here on in every thread; WatchSignals takes them.
  const sigset_t stops = StopSignals();
  sigprocmask(SIG_BLOCK, &stops, nullptr);

  const char* tmpdir = std::getenv("TMPDIR");
  const std::filesystem::path base = tmpdir != nullptr && *tmpdir != '\0' ? tmpdir : "/tmp";
  std::string pattern = (base / "nx-demo.XXXXXX").string();
  if (mkdtemp(pattern.data()) == nullptr) {
    Fail("cannot make a temporary directory under %s: %s (TMPDIR names where it goes)", base.c_str(),
         strerror(errno));
    return 1;
  }
  g_top = pattern;
  options.top = g_top;
  printf("Two simulated computers of one account, each a daemon process with its own system root under %s:\n"
         "A shares its simulated USB devices, B uses them through its virtual USB host controllers.\n",
         g_top.c_str());
  if (isolated) {
    printf("Network: a namespace of the demo's own with only a loopback interface.\n");
  } else {
    printf("Network: this machine's (%s); every address the demo uses is on loopback.\n", why.c_str());
  }
  fflush(stdout);
  std::thread(WatchSignals).detach();
  std::thread([] {
    std::this_thread::sleep_for(kDeadline);
    Fail("the demo did not finish within %lld s", static_cast<long long>(kDeadline.count()));
    EndNow(kDeadlineStatus, true);
  }).detach();

  const auto start = std::chrono::steady_clock::now();
  const int rc = RunWalkthrough(options);
  ClaimEnd();  // no signal or deadline ends the demo from here on
  const double seconds = std::chrono::duration<double>(std::chrono::steady_clock::now() - start).count();
  std::string left;
  if (rc == 0 && !g_keep && RemoveTop(left)) {
    printf("\nThe demo took %.1f s. Removed %s\n", seconds, g_top.c_str());
    printf("Demo result: every step succeeded\n");
  } else {
    if (rc == 0 && !g_keep) printf("\nCould not remove %s: %s", g_top.c_str(), left.c_str());
    printf("\nThe demo took %.1f s. Its temporary folder stays in %s\n", seconds, g_top.c_str());
    const std::vector<std::filesystem::path> files = DaemonFiles(g_top);
    if (!files.empty()) printf("The daemons' output and logs there:\n");
    for (const std::filesystem::path& file : files) printf("  %s\n", file.c_str());
    printf("Demo result: %s\n", rc == 0 ? "every step succeeded" : "FAILED");
  }
  return rc;
}
