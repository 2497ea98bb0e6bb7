// nx-demo: the system's main job on the testbed. Two simulated computers,
// each a process with its own system root under a temporary directory:
// computer A shares its simulated USB devices, computer B attaches them over
// loopback TCP through parcel transports and its virtual host controller,
// and B's simulated operating system enumerates and uses them. Prints a
// walk-through; exits 0 when every step succeeded. The temporary directory
// goes on every exit (SIGINT, SIGTERM and SIGHUP included) unless --keep or
// a failure keeps it, and then the demo prints where it stays.
#include <malloc.h>
#include <signal.h>
#include <sys/prctl.h>
#include <sys/socket.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include <atomic>
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <filesystem>
#include <fstream>
#include <string>
#include <thread>

#include "common/core/Logging.h"
#include "testbed/demo/Narrator.h"
#include "testbed/demo/SharingComputer.h"
#include "testbed/demo/Walkthrough.h"
#include "testbed/programs/ProgramArgs.h"

namespace {

using namespace nexalis::Demo;

// The whole demo ends within this, or it is stopped as failed.
constexpr auto kDeadline = std::chrono::seconds(90);
constexpr auto kChildExitBound = std::chrono::seconds(20);
constexpr int kLogBytes = 10 << 20;  // per log file
constexpr int kLogBackups = 5;
constexpr int kLogLevel = 3;  // information
constexpr int kLogChannels[] = {0, 5, 6};  // the daemon, the redirection library, its driver lines

constexpr const char* kUsage =
    "usage: nx-demo [--bulk-mib N] [--compression VALUE] [--outage-ms N] [--keep]\n"
    "  --bulk-mib N    payload of the bulk transfer, each way, 1 to 4096 (default 32)\n"
    "  --compression VALUE\n"
    "                  the connections' compression: bestspeed (LZ4, the default a user gets),\n"
    "                  bestsize (zlib) or no; lz4 and zlib are taken too\n"
    "  --outage-ms N   how long the network stays down when the link is cut, 0 to 10000 (default 500)\n"
    "  --keep          keep the computers' system roots and logs afterwards\n"
    "The computers' system roots go under $TMPDIR (/tmp when unset).\n";
constexpr int64_t kMaxBulkMiB = 4096;
constexpr int64_t kMaxOutageMs = 10000;
// glibc serves blocks from 128 KiB up with fresh mappings and gives a
// heap's free top back to the system, so every 1 MiB transfer of the bulk
// step would fault its pages in and clear them anew (half the time of the
// step). Both computers keep what they freed, up to these, for the next
// transfer instead.
constexpr int kMappedBlockBytes = 32 << 20;  // smaller blocks come from the heap
constexpr int kKeptFreeBytes = 256 << 20;    // free top of a heap kept
constexpr int kSignalStatusBase = 128;  // exit status after a signal, as shells report one
constexpr int kDeadlineStatus = 3;

// The signals that end the demo early; blocked in every thread and in
// computer A, and taken by one thread of B's (WatchSignals).
sigset_t StopSignals() {
  sigset_t signals;
  sigemptyset(&signals);
  sigaddset(&signals, SIGINT);
  sigaddset(&signals, SIGTERM);
  sigaddset(&signals, SIGHUP);
  return signals;
}

// What an early end must clean up.
std::filesystem::path g_top;     // the temporary directory
bool g_keep = false;             // --keep
std::atomic<pid_t> g_child{0};   // computer A, once forked
std::atomic<bool> g_ending{false};

// The first caller ends the demo; any other waits for that end.
void ClaimEnd() {
  if (!g_ending.exchange(true)) return;
  for (;;) pause();
}

// Ends the demo now from any thread: computer A is killed, and the
// temporary directory removed or, when kept, named.
[[noreturn]] void EndNow(int status, bool keep) {
  ClaimEnd();
  const pid_t child = g_child.load();
  if (child > 0) {
    kill(child, SIGKILL);
    waitpid(child, nullptr, 0);
  }
  std::error_code ignored;
  if (keep) {
    printf("The computers' system roots and logs stay in %s\n", g_top.c_str());
  } else if (std::filesystem::remove_all(g_top, ignored) > 0 || !std::filesystem::exists(g_top)) {
    printf("Removed %s\n", g_top.c_str());
  } else {
    printf("Could not remove %s: %s\n", g_top.c_str(), ignored.message().c_str());
  }
  fflush(stdout);
  _exit(status);
}

// Waits for a stop signal and ends the demo.
void WatchSignals() {
  const sigset_t signals = StopSignals();
  int received = 0;
  if (sigwait(&signals, &received) != 0) return;
  printf("\nInterrupted by %s.\n", strsignal(received));
  EndNow(kSignalStatusBase + received, g_keep);
}

// A simulated computer's system root: its machine facts, and its logs in the
// daemon's log directory.
bool MakeRoot(const std::filesystem::path& root, const char* host, const char* uuid) {
  std::error_code error;
  std::filesystem::create_directories(root / "etc", error);
  std::filesystem::create_directories(root / "var/root", error);
  std::filesystem::create_directories(root / "Library/Logs/Tarvelon", error);
  if (error) return false;
  std::ofstream facts(root / "etc/tarvelon-facts.json");
  facts << "{\"host_name\": \"" << host << "\", \"hardware_uuid\": \"" << uuid
        << "\", \"system_version\": \"13.4.0\"}\n";
  facts.close();
  return facts.good() && ::chmod((root / "etc/tarvelon-facts.json").c_str(), 0644) == 0;
}

// Enters a computer's root (this process is that computer from now on) and
// sends its log lines to its daemon.log.
void Become(const std::filesystem::path& root) {
  setenv("TARVELON_ROOT", root.c_str(), 1);
  setenv("HOME", (root / "var/root").c_str(), 1);
  namespace Logging = nexalis::Core::Logging;
  Logging::RotatingFileWriter* writer =
      Logging::CreateRotatingFileWriter(root / "Library/Logs/Tarvelon", "daemon", ".log", kLogBytes, kLogBackups);
  for (int channel : kLogChannels) {
    Logging::SetLevel(kLogLevel, channel);
    Logging::AddWriter(writer, channel);
  }
}

}  // namespace

int main(int argc, char** argv) {
  WalkthroughOptions options;
  int64_t bulkMiB = static_cast<int64_t>(options.bulkMiB);
  int64_t outageMs = options.outageMs;
  nexalis::testbed::ProgramArgs parser("nx-demo", kUsage);
  parser.Option("--bulk-mib", nexalis::testbed::args::Number(bulkMiB, 1, kMaxBulkMiB));
  parser.Option("--compression", [&options](const std::string& value) -> std::string {
    if (CompressionCode(value) < 0) return "not bestspeed, bestsize, no, lz4 or zlib";
    options.compression = value;
    return std::string();
  });
  parser.Option("--outage-ms", nexalis::testbed::args::Number(outageMs, 0, kMaxOutageMs));
  parser.Flag("--keep", g_keep);
  const int status = parser.Parse(argc, argv);
  if (status >= 0) return status;
  options.bulkMiB = static_cast<size_t>(bulkMiB);
  options.outageMs = static_cast<int>(outageMs);
  signal(SIGPIPE, SIG_IGN);
  setvbuf(stdout, nullptr, _IOLBF, 0);
  // Before computer A is forked, so it keeps its freed blocks too.
  mallopt(M_MMAP_THRESHOLD, kMappedBlockBytes);
  mallopt(M_TRIM_THRESHOLD, kKeptFreeBytes);
  // Blocked from here on, in every thread and in computer A: a stop signal
  // waits for WatchSignals, which starts once A is forked.
  const sigset_t stops = StopSignals();
  sigprocmask(SIG_BLOCK, &stops, nullptr);

  // TMPDIR as the C library's temporary files take it; a missing directory
  // is reported, not thrown.
  const char* tmpdir = std::getenv("TMPDIR");
  const std::filesystem::path base = tmpdir != nullptr && *tmpdir != '\0' ? tmpdir : "/tmp";
  std::string pattern = (base / "nx-demo.XXXXXX").string();
  if (mkdtemp(pattern.data()) == nullptr) {
    Fail("cannot make a temporary directory under %s: %s (TMPDIR names where it goes)", base.c_str(),
         strerror(errno));
    return 1;
  }
  g_top = pattern;
  const std::filesystem::path rootA = g_top / "computer-a";
  const std::filesystem::path rootB = g_top / "computer-b";
  if (!MakeRoot(rootA, "computer-a", "6D2E1C0A-0000-4A00-8000-00000000000A") ||
      !MakeRoot(rootB, "computer-b", "6D2E1C0A-0000-4B00-8000-00000000000B")) {
    Fail("cannot prepare the computers' system roots under %s", g_top.c_str());
    EndNow(1, g_keep);
  }
  int channel[2];
  if (socketpair(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC, 0, channel) != 0) {
    Fail("cannot make the control channel: %s", strerror(errno));
    EndNow(1, g_keep);
  }
  printf("Two simulated computers of one account, each with its own system root under %s:\n"
         "A shares its USB devices, B uses them through its virtual USB host controller.\n",
         g_top.c_str());
  fflush(stdout);

  // Computer A is a process of its own, forked before any thread starts.
  const pid_t parent = getpid();
  const pid_t child = fork();
  if (child < 0) {
    Fail("cannot start computer A: %s", strerror(errno));
    EndNow(1, g_keep);
  }
  if (child == 0) {
    // A goes with B, however B ends.
    if (prctl(PR_SET_PDEATHSIG, SIGKILL) != 0 || getppid() != parent) _exit(1);
    close(channel[0]);
    Become(rootA);
    return SharingComputer::Run(channel[1]);
  }
  g_child = child;
  close(channel[1]);
  Become(rootB);  // sets the environment: before other threads run
  std::thread(WatchSignals).detach();

  std::thread([] {
    std::this_thread::sleep_for(kDeadline);
    Fail("the demo did not finish within %lld s", static_cast<long long>(kDeadline.count()));
    EndNow(kDeadlineStatus, true);
  }).detach();

  const auto start = std::chrono::steady_clock::now();
  int rc = RunWalkthrough(channel[0], options);

  int childStatus = 0;
  pid_t done = 0;
  const auto bound = std::chrono::steady_clock::now() + kChildExitBound;
  while ((done = waitpid(child, &childStatus, WNOHANG)) == 0 && std::chrono::steady_clock::now() < bound) {
    std::this_thread::sleep_for(std::chrono::milliseconds(10));
  }
  if (done != child) {
    kill(child, SIGKILL);
    waitpid(child, &childStatus, 0);
    Fail("computer A did not end");
    rc = 1;
  } else if (!WIFEXITED(childStatus) || WEXITSTATUS(childStatus) != 0) {
    Fail("computer A ended with %s %d", WIFEXITED(childStatus) ? "exit code" : "signal",
         WIFEXITED(childStatus) ? WEXITSTATUS(childStatus) : WTERMSIG(childStatus));
    rc = 1;
  }
  ClaimEnd();  // no signal or deadline ends the demo from here on
  g_child = 0;  // reaped
  const double seconds = std::chrono::duration<double>(std::chrono::steady_clock::now() - start).count();
  if (rc == 0 && !g_keep) {
    std::error_code ignored;
    std::filesystem::remove_all(g_top, ignored);
    printf("\nThe demo took %.1f s.\n", seconds);
  } else {
    printf("\nThe demo took %.1f s. Logs: %s/daemon.log and %s/daemon.log\n", seconds,
           (rootA / "Library/Logs/Tarvelon").c_str(), (rootB / "Library/Logs/Tarvelon").c_str());
  }
  return rc;
}
