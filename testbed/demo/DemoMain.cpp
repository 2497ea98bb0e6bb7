// nx-demo: the system's main job on the testbed. Two simulated computers,
// each a process with its own system root under a temporary directory:
// computer A shares its simulated USB devices, computer B attaches them over
// loopback TCP through parcel transports and its virtual host controller,
// and B's simulated operating system enumerates and uses them. Prints a
// walk-through; exits 0 when every step succeeded.
#include <signal.h>
#include <sys/socket.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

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

namespace {

using namespace nexalis::Demo;

// The whole demo ends within this, or it is stopped as failed.
constexpr auto kDeadline = std::chrono::seconds(90);
constexpr auto kChildExitBound = std::chrono::seconds(20);
constexpr int kLogBytes = 10 << 20;  // per log file
constexpr int kLogBackups = 5;
constexpr int kLogLevel = 3;  // information
constexpr int kLogChannels[] = {0, 5, 6};  // the daemon, the redirection library, its driver lines

void Usage() {
  printf("usage: nx-demo [--bulk-mib N] [--outage-ms N] [--keep]\n"
         "  --bulk-mib N    payload of the bulk transfer, each way (default 32)\n"
         "  --outage-ms N   how long the network stays down when the link is cut (default 500)\n"
         "  --keep          keep the computers' system roots and logs afterwards\n");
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
  bool keep = false;
  for (int i = 1; i < argc; ++i) {
    const std::string arg = argv[i];
    if (arg == "--keep") {
      keep = true;

    } else if (arg == "--bulk-mib" && i + 1 < argc) {
      options.bulkMiB = std::strtoul(argv[++i], nullptr, 10);
      if (options.bulkMiB == 0 || options.bulkMiB > 4096) {
        Usage();
        return 2;
      }
    } else if (arg == "--outage-ms" && i + 1 < argc) {
      options.outageMs = std::atoi(argv[++i]);
      if (options.outageMs < 0 || options.outageMs > 10000) {
        Usage();
        return 2;
      }
    } else {
      Usage();
      return arg == "--help" || arg == "-h" ? 0 : 2;
    }
  }
  signal(SIGPIPE, SIG_IGN);
  setvbuf(stdout, nullptr, _IOLBF, 0);

  std::string pattern = (std::filesystem::temp_directory_path() / "nx-demo.XXXXXX").string();
  if (mkdtemp(pattern.data()) == nullptr) {
    Fail("cannot make a temporary directory: %s", strerror(errno));
    return 1;
  }
  const std::filesystem::path top = pattern;
  const std::filesystem::path rootA = top / "computer-a";
  const std::filesystem::path rootB = top / "computer-b";
  if (!MakeRoot(rootA, "computer-a", "6D2E1C0A-0000-4A00-8000-00000000000A") ||
      !MakeRoot(rootB, "computer-b", "6D2E1C0A-0000-4B00-8000-00000000000B")) {
    Fail("cannot prepare the computers' system roots under %s", top.c_str());
    return 1;
  }
  int channel[2];
  if (socketpair(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC, 0, channel) != 0) {
    Fail("cannot make the control channel: %s", strerror(errno));
    return 1;
  }
  printf("Two simulated computers of one account, each with its own system root under %s:\n"
         "A shares its USB devices, B uses them through its virtual USB host controller.\n",
         top.c_str());
  fflush(stdout);

  // Computer A is a process of its own, forked before any thread starts.
  const pid_t child = fork();
  if (child < 0) {
    Fail("cannot start computer A: %s", strerror(errno));
    return 1;
  }
  if (child == 0) {
    close(channel[0]);
    Become(rootA);
    return SharingComputer::Run(channel[1]);
  }
  close(channel[1]);
  Become(rootB);

  std::thread([child] {
    std::this_thread::sleep_for(kDeadline);
    Fail("the demo did not finish within %lld s", static_cast<long long>(kDeadline.count()));
    kill(child, SIGKILL);
    _exit(3);
  }).detach();

  const auto start = std::chrono::steady_clock::now();
  int rc = RunWalkthrough(channel[0], options);

  int status = 0;
  pid_t done = 0;
  const auto bound = std::chrono::steady_clock::now() + kChildExitBound;
  while ((done = waitpid(child, &status, WNOHANG)) == 0 && std::chrono::steady_clock::now() < bound) {
    std::this_thread::sleep_for(std::chrono::milliseconds(10));
  }
  if (done != child) {
    kill(child, SIGKILL);
    waitpid(child, &status, 0);
    Fail("computer A did not end");
    rc = 1;
  } else if (!WIFEXITED(status) || WEXITSTATUS(status) != 0) {
    Fail("computer A ended with %s %d", WIFEXITED(status) ? "exit code" : "signal",
         WIFEXITED(status) ? WEXITSTATUS(status) : WTERMSIG(status));
    rc = 1;
  }
  const double seconds = std::chrono::duration<double>(std::chrono::steady_clock::now() - start).count();
  if (rc == 0 && !keep) {
    std::error_code ignored;
    std::filesystem::remove_all(top, ignored);
    printf("\nThe demo took %.1f s.\n", seconds);
  } else {
    printf("\nThe demo took %.1f s. Logs: %s/daemon.log and %s/daemon.log\n", seconds,
           (rootA / "Library/Logs/Tarvelon").c_str(), (rootB / "Library/Logs/Tarvelon").c_str());
  }
  return rc;
}
