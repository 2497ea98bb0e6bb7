/*
 * Makes and configures network namespaces by running ip and nft as child processes. Most Netns
 * methods build an argument list and pass it to RunCommand, which forks, collects the output and
 * turns the exit status into a bool. Enter is the exception: it moves the calling thread with
 * setns. Names carry the process id, which lets SweepStale tell leftovers of ended processes from
 * namespaces still in use.
 */
#include "testbed/netns/Netns.h"

#include <dirent.h>
#include <fcntl.h>
#include <sched.h>
#include <signal.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include <atomic>
#include <cerrno>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <mutex>

namespace nexalis::Testbed {

namespace {

constexpr const char* kNetnsDirectory = "/var/run/netns";
constexpr const char* kPrefix = "nx";

std::string Joined(const std::vector<std::string>& argv) {
  std::string text;
  for (const auto& a : argv) text += (text.empty() ? "" : " ") + a;
  return text;
}

// Deletes namespaces named by this helper whose test process has ended.
void SweepStale() {
  DIR* directory = opendir(kNetnsDirectory);
  if (directory == nullptr) return;
  std::vector<std::string> stale;
  while (dirent* entry = readdir(directory)) {
    const std::string name = entry->d_name;
    if (name.rfind(kPrefix, 0) != 0) continue;
    // A name such as nx1234-host0 yields the digits 1234. Names without a dash, or with nothing
    // between prefix and dash, are skipped, and the limit of nine digits keeps the number within
    // pid_t.
    const size_t dash = name.find('-');
    if (dash == std::string::npos || dash == 2) continue;
    const std::string digits = name.substr(2, dash - 2);
    if (digits.find_first_not_of("0123456789") != std::string::npos || digits.size() > 9) continue;
    const pid_t pid = static_cast<pid_t>(std::stol(digits));
    // Signal 0 only tests for existence. ESRCH means the process is gone, while EPERM would mean
    // it lives under another user.
    if (kill(pid, 0) != 0 && errno == ESRCH) stale.push_back(name);
  }
  closedir(directory);
  for (const auto& name : stale) RunCommand({"ip", "netns", "delete", name});
}

// The program's path, searched in the system's directories: the child of a
// fork may only make async-signal-safe calls, so nothing is searched there.
std::string FindProgram(const std::string& name) {
  if (name.find('/') != std::string::npos) return name;
  for (const char* dir : {"/usr/local/sbin", "/usr/local/bin", "/usr/sbin", "/usr/bin", "/sbin", "/bin"}) {
    const std::string path = std::string(dir) + "/" + name;
    if (access(path.c_str(), X_OK) == 0) return path;
  }
  return name;
}

}  // namespace

bool RunCommand(const std::vector<std::string>& argv, std::string* output) {
  if (argv.empty()) return false;
  // Everything the child needs is made before the fork: another thread may
  // hold the allocator's lock at that moment, and a child that allocates
  // would then wait for it forever (and so would we, on its pipe).
  const std::string program = FindProgram(argv[0]);
  std::vector<char*> args;
  for (const auto& a : argv) args.push_back(const_cast<char*>(a.c_str()));
  args.push_back(nullptr);
  // Replaces the inherited PATH, so programs that the child starts in turn, such as nft under ip
  // netns exec, are looked up in the same directories.
  char pathEntry[] = "PATH=/usr/local/sbin:/usr/local/bin:/usr/sbin:/usr/bin:/sbin:/bin";
  std::vector<char*> envp;
  for (char** entry = environ; *entry != nullptr; ++entry) {
    if (std::strncmp(*entry, "PATH=", 5) != 0) envp.push_back(*entry);
  }
  envp.push_back(pathEntry);
  envp.push_back(nullptr);
  int pipeFds[2];
  if (pipe2(pipeFds, O_CLOEXEC) != 0) return false;
  const pid_t pid = fork();
  if (pid < 0) {
    close(pipeFds[0]);
    close(pipeFds[1]);
    return false;
  }
  if (pid == 0) {
    dup2(pipeFds[1], 1);
    dup2(pipeFds[1], 2);
    execve(program.c_str(), args.data(), envp.data());
    // _exit skips the exit handlers and stdio buffers copied from the parent; status 127 makes
    // RunCommand return false.
    _exit(127);
  }
  // The parent's write end must go, or the read loop would never see end of file. Reading comes
  // before waitpid because a child with more output than the pipe holds would block and never
  // exit.
  close(pipeFds[1]);
  std::string text;
  char buffer[4096];
  for (;;) {
    const ssize_t got = read(pipeFds[0], buffer, sizeof(buffer));
    if (got < 0 && errno == EINTR) continue;
    if (got <= 0) break;
    text.append(buffer, static_cast<size_t>(got));
  }
  close(pipeFds[0]);
  int status = 0;
  while (waitpid(pid, &status, 0) < 0 && errno == EINTR) {
  }
  if (output) *output = text;
  const bool ok = WIFEXITED(status) && WEXITSTATUS(status) == 0;
  if (!ok && !output) std::fprintf(stderr, "command failed: %s\n%s", Joined(argv).c_str(), text.c_str());
  return ok;
}

bool Netns::Available(std::string* why) {
  static std::once_flag once;
  static bool available = false;
  static std::string reason;
  // Runs once per process; later calls return the stored answer and reason, even if conditions
  // have changed since.
  std::call_once(once, [] {
    if (geteuid() != 0) {
      reason = "network namespaces need root";
      return;
    }
    std::string text;
    if (!RunCommand({"ip", "-V"}, &text)) {
      reason = "iproute2 (ip) is not installed";
      return;
    }
    SweepStale();
    const std::string probe = std::string(kPrefix) + std::to_string(getpid()) + "-probe";
    if (!RunCommand({"ip", "netns", "add", probe}, &text)) {
      reason = "ip netns add failed: " + text;
      return;
    }
    RunCommand({"ip", "netns", "delete", probe});
    available = true;
  });
  if (why) *why = reason;
  return available;
}

Netns::Netns(const std::string& tag) {
  static std::atomic<int> counter{0};
  // The counter is shared by all tags: host and then nat gives nx1234-host0 and nx1234-nat1. The
  // name is set before the add, so the destructor tries a delete even when ok_ is false.
  name_ = std::string(kPrefix) + std::to_string(getpid()) + "-" + tag + std::to_string(counter++);
  std::string text;
  ok_ = RunCommand({"ip", "netns", "add", name_}, &text);
  if (!ok_) {
    std::fprintf(stderr, "ip netns add %s failed: %s", name_.c_str(), text.c_str());
    return;
  }
  ok_ = Ip({"link", "set", "lo", "up"});
}

Netns::~Netns() {
  if (!name_.empty()) RunCommand({"ip", "netns", "delete", name_}, nullptr);
}

bool Netns::Ip(const std::vector<std::string>& args) {
  std::vector<std::string> argv{"ip", "-n", name_};
  argv.insert(argv.end(), args.begin(), args.end());
  return RunCommand(argv);
}

bool Netns::Exec(const std::vector<std::string>& argv, std::string* output) {
  std::vector<std::string> all{"ip", "netns", "exec", name_};
  all.insert(all.end(), argv.begin(), argv.end());
  return RunCommand(all, output);
}

bool Netns::EnableForwarding() {
  // The file shows the settings of the namespace of the process that opens it, so the write has to
  // happen inside; the shell is there for the redirection.
  return Exec({"sh", "-c", "echo 1 > /proc/sys/net/ipv4/ip_forward"});
}

bool Netns::Masquerade(const std::string& device, bool randomPorts) {
  std::vector<std::string> rule{"nft", "add", "rule", "ip", "nat", "post", "oifname", device, "masquerade"};
  if (randomPorts) rule.push_back("random");
  // The chain needs the table and the rule needs the chain, so the order is fixed and the first
  // failure ends the sequence.
  return Exec({"nft", "add", "table", "ip", "nat"}) &&
         Exec({"nft", "add", "chain", "ip", "nat", "post", "{ type nat hook postrouting priority 100; }"}) &&
         Exec(rule);
}

bool Netns::Enter() const {
  const std::string path = std::string(kNetnsDirectory) + "/" + name_;
  const int fd = open(path.c_str(), O_RDONLY | O_CLOEXEC);
  if (fd < 0) return false;
  // setns moves just this thread, which stays in the namespace after the descriptor is closed.
  const bool ok = setns(fd, CLONE_NEWNET) == 0;
  close(fd);
  return ok;
}

bool Connect(Netns& a, const std::string& deviceA, const std::string& addressA, Netns& b,
             const std::string& deviceB, const std::string& addressB) {
  // One command creates both ends, with deviceB placed directly in b. A later failure returns
  // false and leaves the pair in place until its namespaces are deleted.
  if (!a.Ip({"link", "add", deviceA, "type", "veth", "peer", "name", deviceB, "netns", b.name()})) return false;
  if (!addressA.empty() && !a.Ip({"addr", "add", addressA, "dev", deviceA})) return false;
  if (!addressB.empty() && !b.Ip({"addr", "add", addressB, "dev", deviceB})) return false;
  return a.Ip({"link", "set", deviceA, "up"}) && b.Ip({"link", "set", deviceB, "up"});
}

}  // namespace nexalis::Testbed
