#include "platform/admin/ChildProcess.h"

#include <errno.h>
#include <fcntl.h>
#include <poll.h>
#include <signal.h>
#include <spawn.h>
#include <sys/syscall.h>
#include <sys/wait.h>
#include <unistd.h>

#include <algorithm>
#include <array>

extern char** environ;

namespace nxplatform {

namespace {

constexpr int kStoppedResult = 14;  // a stopped child's decoded status
constexpr int kExitPollMs = 100;    // ms between looks at the child without a process descriptor

// Closes a descriptor on every way out.
class Fd {
 public:
  explicit Fd(int fd = -1) : fd_(fd) {}
  ~Fd() { reset(); }
  Fd(const Fd&) = delete;
  Fd& operator=(const Fd&) = delete;
  int get() const { return fd_; }
  void reset(int fd = -1) {
    if (fd_ >= 0) close(fd_);
    fd_ = fd;
  }

 private:
  int fd_;
};

// Whether the child has ended, leaving it to be reaped by waitpid.
bool HasEnded(pid_t pid) {
  siginfo_t info{};
  return waitid(P_PID, static_cast<id_t>(pid), &info, WEXITED | WNOHANG | WNOWAIT) == 0 && info.si_pid == pid;
}

}  // namespace

int DecodeWaitStatus(int status) {
  // Stopped: the low seven bits all set.
  if ((status & 0x7f) == 0x7f) return kStoppedResult;
  if (WIFSIGNALED(status)) return -WTERMSIG(status);
  return WEXITSTATUS(status);
}

ChildResult RunChild(const std::string& program, const std::vector<std::string>& arguments,
                     const ChildOptions& options) {
  ChildResult result;
  int ends[2];
  if (pipe2(ends, O_CLOEXEC) != 0) {
    result.launchError = errno;
    return result;
  }
  Fd readEnd(ends[0]);
  Fd writeEnd(ends[1]);

  posix_spawn_file_actions_t actions;
  posix_spawn_file_actions_init(&actions);
  posix_spawn_file_actions_addopen(&actions, STDIN_FILENO, "/dev/null", O_RDONLY, 0);
  posix_spawn_file_actions_adddup2(&actions, writeEnd.get(), STDOUT_FILENO);
  if (options.stderrToOutput) {
    posix_spawn_file_actions_adddup2(&actions, writeEnd.get(), STDERR_FILENO);
  } else {
    posix_spawn_file_actions_addopen(&actions, STDERR_FILENO, "/dev/null", O_WRONLY, 0);
  }
  // Nothing else of the caller's reaches the child: no other descriptor,
  // no blocked or ignored signal.
  posix_spawn_file_actions_addclosefrom_np(&actions, STDERR_FILENO + 1);
  if (!options.workingDirectory.empty()) {
    posix_spawn_file_actions_addchdir_np(&actions, options.workingDirectory.c_str());
  }
  posix_spawnattr_t attributes;
  posix_spawnattr_init(&attributes);
  sigset_t none, all;
  sigemptyset(&none);
  sigfillset(&all);
  posix_spawnattr_setsigmask(&attributes, &none);
  posix_spawnattr_setsigdefault(&attributes, &all);
  posix_spawnattr_setflags(&attributes, POSIX_SPAWN_SETSIGMASK | POSIX_SPAWN_SETSIGDEF);

  std::vector<char*> argv;
  argv.push_back(const_cast<char*>(program.c_str()));
  for (const std::string& argument : arguments) argv.push_back(const_cast<char*>(argument.c_str()));
  argv.push_back(nullptr);
  std::vector<char*> envp;
  char** childEnvironment = environ;
  if (options.environment) {
    for (const std::string& entry : *options.environment) envp.push_back(const_cast<char*>(entry.c_str()));
    envp.push_back(nullptr);
    childEnvironment = envp.data();
  }

  pid_t pid = 0;
  const int spawned = posix_spawn(&pid, program.c_str(), &actions, &attributes, argv.data(), childEnvironment);
  posix_spawn_file_actions_destroy(&actions);
  posix_spawnattr_destroy(&attributes);
  if (spawned != 0) {
    result.launchError = spawned;
    return result;
  }
  result.launched = true;
  result.pid = pid;
  writeEnd.reset();  // the child holds the only write end: end of file when it (and its children) end

  // Read while the child runs. Once it has ended, what is still in the pipe
  // is read and the rest dropped: a grandchild that kept the write end open
  // (a daemon a package script started) does not hold the caller up.
  Fd exited(static_cast<int>(syscall(SYS_pidfd_open, pid, 0)));
  bool childEnded = false;
  std::array<char, 16384> buffer;
  for (;;) {
    if (!childEnded) {
      std::array<pollfd, 2> watched{pollfd{readEnd.get(), POLLIN, 0}, pollfd{exited.get(), POLLIN, 0}};
      const int ready = poll(watched.data(), exited.get() >= 0 ? 2 : 1, exited.get() >= 0 ? -1 : kExitPollMs);
      if (ready < 0 && errno == EINTR) continue;
      if (exited.get() >= 0 ? (watched[1].revents & POLLIN) != 0 : HasEnded(pid)) {
        childEnded = true;
        fcntl(readEnd.get(), F_SETFL, fcntl(readEnd.get(), F_GETFL) | O_NONBLOCK);
      } else if ((watched[0].revents & (POLLIN | POLLHUP | POLLERR)) == 0) {
        continue;
      }
    }
    const ssize_t got = read(readEnd.get(), buffer.data(), buffer.size());
    if (got < 0 && errno == EINTR) continue;
    if (got <= 0) break;
    const std::size_t bytes = static_cast<std::size_t>(got);
    result.outputBytes += bytes;
    if (result.output.size() < options.keepBytes) {
      result.output.append(buffer.data(), std::min(bytes, options.keepBytes - result.output.size()));
    }
  }
  readEnd.reset();

  int status = 0;
  pid_t waitedFor;
  do {
    waitedFor = waitpid(pid, &status, 0);
  } while (waitedFor < 0 && errno == EINTR);
  if (waitedFor != pid) {
    result.waitError = errno;
    return result;
  }
  result.waited = true;
  result.waitStatus = status;
  return result;
}

}  // namespace nxplatform
