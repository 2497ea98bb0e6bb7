/*
 * Starts programs, collects their output and status, and ends them, with each start going through
 * Spawn. Spawn records the pid in g_children under g_childrenLock, and whoever reaps the child
 * calls Forget to take it out; EndAllChildren relies on that set and closes it to new starts.
 * Child keeps a long-lived process whose output is read line by line, while Run carries a short
 * one from start to reaping in one call. The last two functions deal with TCP ports: finding a
 * free one and checking who listens on it.
 */
#include "testbed/programs/Processes.h"

#include <arpa/inet.h>
#include <fcntl.h>
#include <netinet/in.h>
#include <poll.h>
#include <signal.h>
#include <sys/prctl.h>
#include <sys/socket.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cerrno>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <filesystem>
#include <fstream>
#include <mutex>
#include <set>
#include <thread>

extern char** environ;

namespace nexalis::testbed {
namespace {

using Clock = std::chrono::steady_clock;

// waitpid and waitid have no timeout, so the bounded waits here check, sleep this long and check
// again.
constexpr auto kReapStep = std::chrono::milliseconds(5);

// Every child started and not yet reaped, for EndAllChildren; once that has
// run, no child starts.
std::mutex g_childrenLock;
std::set<pid_t> g_children;
bool g_childrenClosed = false;

void Forget(pid_t pid) {
  std::lock_guard<std::mutex> lock(g_childrenLock);
  g_children.erase(pid);
}

// Whether `pid` has ended (a zombie not yet reaped, or reaped already),
// without reaping it: its starter still collects its status.
bool Ended(pid_t pid) {
  // With WNOHANG, waitid also succeeds when the child still runs, and then si_pid stays 0 from
  // this initialisation; that is how the two cases are told apart. WNOWAIT leaves the zombie for
  // its starter, and ECHILD means that starter has already reaped it.
  siginfo_t info {};
  if (waitid(P_PID, static_cast<id_t>(pid), &info, WEXITED | WNOHANG | WNOWAIT) != 0) return errno == ECHILD;
  return info.si_pid == pid;
}

std::vector<std::string> Environment(const std::map<std::string, std::string>& env) {
  std::vector<std::string> entries;
  for (char** entry = environ; *entry != nullptr; ++entry) {
    const std::string text = *entry;
    // The name is the text before the first '=': an inherited "PATH=/bin" is left out when env has
    // PATH, so the child sees one entry for it, the given one.
    if (env.count(text.substr(0, text.find('='))) == 0) entries.push_back(text);
  }
  for (const auto& [name, value] : env) entries.push_back(name + "=" + value);
  return entries;
}

// fork and exec; in the child only calls that are safe after fork in a
// threaded process. stdinFd (/dev/null when negative), stdoutFd and
// stderrFd become the child's 0, 1 and 2.
pid_t Spawn(const std::string& program, const std::vector<std::string>& args,
            const std::map<std::string, std::string>& env, int stdinFd, int stdoutFd, int stderrFd) {
  // The pointer arrays point into these strings, so the strings must stay unchanged until execve.
  // All of it is built before fork because allocating memory in the child of a threaded process
  // could deadlock on a lock some other thread held.
  std::vector<std::string> argText{program};
  argText.insert(argText.end(), args.begin(), args.end());
  std::vector<char*> argv;
  for (std::string& arg : argText) argv.push_back(arg.data());
  argv.push_back(nullptr);
  std::vector<std::string> envText = Environment(env);
  std::vector<char*> envp;
  for (std::string& entry : envText) envp.push_back(entry.data());
  envp.push_back(nullptr);
  const int devnull = stdinFd >= 0 ? -1 : open("/dev/null", O_RDONLY | O_CLOEXEC);
  const int input = stdinFd >= 0 ? stdinFd : devnull;
  // Taken before fork so that the child can compare: if the parent died before prctl took effect,
  // no death signal would come, but getppid would already differ.
  const pid_t parent = getpid();
  // Held across fork, so that EndAllChildren sees every child it may miss.
  std::unique_lock<std::mutex> registry(g_childrenLock);
  if (g_childrenClosed) {
    registry.unlock();
    if (devnull >= 0) close(devnull);
    errno = ECANCELED;
    return -1;
  }
  const pid_t pid = fork();
  if (pid == 0) {
    // Ends with the thread that started it, however that ends.
    if (prctl(PR_SET_PDEATHSIG, SIGKILL) != 0 || getppid() != parent) _exit(127);
    // The parent may block its stop signals; the child takes them as usual.
    sigset_t all;
    sigemptyset(&all);
    sigprocmask(SIG_SETMASK, &all, nullptr);
    // The copies made by dup2 do not carry close-on-exec, so 0, 1 and 2 stay open in the new
    // program while the O_CLOEXEC originals close at execve.
    if (input < 0 || dup2(input, 0) < 0 || dup2(stdoutFd, 1) < 0 || dup2(stderrFd, 2) < 0) _exit(127);
    execve(argv[0], argv.data(), envp.data());
    // Reached only when execve failed. The caller already has a pid by then, so a missing program
    // shows up as exit status 127, not as a failed start. _exit skips exit handlers and does not
    // flush the stdio buffers copied from the parent.
    _exit(127);
  }
  if (pid > 0) g_children.insert(pid);
  registry.unlock();
  if (devnull >= 0) close(devnull);
  return pid;
}

}  // namespace

Child::~Child() {
  // A child that Wait has reaped is skipped, because its pid may belong to another process by now.
  if (Running()) {
    kill(pid_, SIGKILL);
    waitpid(pid_, &status_, 0);
    Forget(pid_);
  }
  if (out_ >= 0) close(out_);
}

bool Child::Start(const std::string& program, const std::vector<std::string>& args,
                  const std::map<std::string, std::string>& env, const std::string& log, std::string* error) {
  int output = -1;
  int pipeFds[2] = {-1, -1};
  if (log.empty()) {
    if (pipe2(pipeFds, O_CLOEXEC) != 0) {
      if (error != nullptr) *error = std::strerror(errno);
      return false;
    }
    output = pipeFds[1];
  } else {
    output = open(log.c_str(), O_WRONLY | O_CREAT | O_APPEND | O_CLOEXEC, 0600);
    if (output < 0) {
      if (error != nullptr) *error = log + ": " + std::strerror(errno);
      return false;
    }
  }
  // With a pipe, standard error goes to the same place as the output.
  pid_ = Spawn(program, args, env, -1, output, output);
  // Saved before close, which could change errno.
  const int reason = errno;
  // The child has its own copy. If the parent kept the pipe's write end open, ReadLine would never
  // see the end of the output.
  close(output);
  if (log.empty()) out_ = pipeFds[0];
  if (pid_ < 0) {
    if (error != nullptr) *error = std::string("cannot start ") + program + ": " + std::strerror(reason);
    return false;
  }
  return true;
}

// Buffered text is searched before the time is checked, so a line already received is returned
// even with a bound of 0. If "a\nb" arrives, the call gives "a" and leaves "b" in pending_. At the
// end of the output out_ becomes -1, and text without a line feed stays in pending_, where
// NoLineReason picks it up.
bool Child::ReadLine(std::string& line, std::chrono::milliseconds bound) {
  const auto deadline = Clock::now() + bound;
  for (;;) {
    const size_t end = pending_.find('\n');
    if (end != std::string::npos) {
      line = pending_.substr(0, end);
      pending_.erase(0, end + 1);
      return true;
    }
    if (out_ < 0) return false;
    const auto left = std::chrono::duration_cast<std::chrono::milliseconds>(deadline - Clock::now());
    if (left.count() <= 0) return false;
    pollfd wait {out_, POLLIN, 0};
    const int ready = poll(&wait, 1, static_cast<int>(left.count()));
    if (ready < 0 && errno == EINTR) continue;
    if (ready <= 0) continue;
    char buffer[4096];
    const ssize_t got = read(out_, buffer, sizeof(buffer));
    if (got < 0 && errno == EINTR) continue;
    if (got <= 0) {
      close(out_);
      out_ = -1;
      continue;
    }
    pending_.append(buffer, static_cast<size_t>(got));
  }
}

std::string Child::NoLineReason(std::chrono::milliseconds bound) {
  std::string why;
  // ReadLine sets out_ to -1 at the end of the output, so an open descriptor here means the time
  // ran out.
  if (out_ >= 0) {
    char waited[64];
    std::snprintf(waited, sizeof waited, "%g s", std::chrono::duration<double>(bound).count());
    // Wait must come before Outcome, since it is Wait that collects the status; with 0 ms it
    // checks just once. A bound of 1500 ms reads as "1.5 s".
    why = std::string("no line within ") + waited +
          (Wait(std::chrono::milliseconds(0)) ? "; it ended with " + Outcome() : "; it still runs");
  } else if (Wait(kEndWait)) {
    why = "it ended with " + Outcome();
  } else {
    why = "its output ended, and it still runs";
  }
  return why + (pending_.empty() ? ", without output" : ", having written \"" + pending_ + "\"");
}

// The Running check matters: kill with the initial pid of -1 would signal every process this one
// may signal, and a reaped pid may have been reused.
bool Child::Signal(int number) { return Running() && kill(pid_, number) == 0; }

// Once the child is reaped the result is remembered, as a second waitpid on the same pid would
// fail. The status is checked before the deadline, so even a zero bound gets one look.
bool Child::Wait(std::chrono::milliseconds bound) {
  if (pid_ <= 0 || ended_) return ended_;
  const auto deadline = Clock::now() + bound;
  for (;;) {
    const pid_t done = waitpid(pid_, &status_, WNOHANG);
    if (done == pid_) {
      ended_ = true;
      Forget(pid_);
      return true;
    }
    if (done < 0 && errno != EINTR) return false;
    if (Clock::now() >= deadline) return false;
    std::this_thread::sleep_for(kReapStep);
  }
}

std::string Child::Outcome() const {
  if (!ended_) return "still running";
  if (WIFEXITED(status_)) return "exit status " + std::to_string(WEXITSTATUS(status_));
  if (WIFSIGNALED(status_)) return std::string("signal ") + strsignal(WTERMSIG(status_));
  return "an unknown end";
}

bool Child::ExitedWith(int status) const { return ended_ && WIFEXITED(status_) && WEXITSTATUS(status_) == status; }

namespace {

// A null input gives the child /dev/null, because in[0] stays -1 and Spawn then opens it; an empty
// string gives it a pipe that ends at once. Failures before the start return the default result,
// with ended false and status -1.
ProgramRun Run(const std::string& program, const std::vector<std::string>& args,
               const std::map<std::string, std::string>& env, std::chrono::milliseconds bound,
               const std::string* input) {
  ProgramRun run;
  if (input != nullptr && input->size() > kMaxInput) return run;
  // The input goes whole into the pipe before the child starts: it fits the
  // pipe's buffer, so the write does not wait for the reader.
  int in[2] = {-1, -1};
  if (input != nullptr) {
    if (pipe2(in, O_CLOEXEC) != 0) return run;
    const bool written = input->empty() || write(in[1], input->data(), input->size()) ==
                                               static_cast<ssize_t>(input->size());
    // The write end is closed before the start, so the child meets the end of its input after the
    // last byte.
    close(in[1]);
    if (!written) {
      close(in[0]);
      return run;
    }
  }
  int out[2], err[2];
  if (pipe2(out, O_CLOEXEC) != 0) {
    if (in[0] >= 0) close(in[0]);
    return run;
  }
  if (pipe2(err, O_CLOEXEC) != 0) {
    close(out[0]), close(out[1]);
    if (in[0] >= 0) close(in[0]);
    return run;
  }
  const pid_t pid = Spawn(program, args, env, in[0], out[1], err[1]);
  if (in[0] >= 0) close(in[0]);
  // With the parent's write ends closed, the child's side alone keeps the pipes open, and reading
  // can reach their end.
  close(out[1]);
  close(err[1]);
  const auto deadline = Clock::now() + bound;
  int fds[2] = {out[0], err[0]};
  std::string* texts[2] = {&run.out, &run.err};
  // Both pipes are drained together: a child blocked on a full error pipe would never finish its
  // output if that were read first. The loop ends when both are closed or the bound has passed.
  while (pid > 0 && (fds[0] >= 0 || fds[1] >= 0)) {
    const auto left = std::chrono::duration_cast<std::chrono::milliseconds>(deadline - Clock::now());
    if (left.count() <= 0) break;
    // poll skips a descriptor of -1 and leaves its revents 0, so a pipe already at its end needs
    // no special case. After an interrupted poll both revents are still 0 and nothing is read.
    pollfd waits[2] = {{fds[0], POLLIN, 0}, {fds[1], POLLIN, 0}};
    const int ready = poll(waits, 2, static_cast<int>(left.count()));
    if (ready < 0 && errno != EINTR) break;
    for (int i = 0; i < 2; ++i) {
      if (fds[i] < 0 || waits[i].revents == 0) continue;
      char buffer[4096];
      const ssize_t got = read(fds[i], buffer, sizeof(buffer));
      if (got > 0) {
        texts[i]->append(buffer, static_cast<size_t>(got));
      } else if (got == 0 || errno != EINTR) {
        close(fds[i]);
        fds[i] = -1;
      }
    }
  }
  for (int fd : fds) {
    if (fd >= 0) close(fd);
  }
  if (pid <= 0) return run;
  int status = 0;
  if (waitpid(pid, &status, WNOHANG) != pid) {
    // Past the bound: it is ended here.
    if (Clock::now() >= deadline) kill(pid, SIGKILL);
    waitpid(pid, &status, 0);
  }
  Forget(pid);
  // A program that crashes early has ended true and status -1; one killed at the bound has ended
  // false and status -1. An exit status counts as ended even when it is collected after the
  // deadline.
  run.ended = Clock::now() < deadline || WIFEXITED(status);
  run.status = WIFEXITED(status) ? WEXITSTATUS(status) : -1;
  return run;
}

}  // namespace

ProgramRun RunProgram(const std::string& program, const std::vector<std::string>& args,
               const std::map<std::string, std::string>& env, std::chrono::milliseconds bound) {
  return Run(program, args, env, bound, nullptr);
}

ProgramRun RunProgram(const std::string& program, const std::vector<std::string>& args,
               const std::map<std::string, std::string>& env, std::chrono::milliseconds bound,
               const std::string& input) {
  return Run(program, args, env, bound, &input);
}

void EndAllChildren(std::chrono::milliseconds grace) {
  std::set<pid_t> children;
  {
    // Closing the registry and copying it under one lock leaves no gap: a concurrent Spawn has
    // either recorded its child already or finds the registry closed. The lock is released before
    // the waiting, so that starters can still call Forget.
    std::lock_guard<std::mutex> lock(g_childrenLock);
    g_childrenClosed = true;
    children = g_children;
  }
  for (pid_t pid : children) kill(pid, SIGTERM);
  const auto deadline = Clock::now() + grace;
  bool killed = false;
  while (!children.empty()) {
    // Ended does not reap, so a starter blocked in waitpid still gets its status. After SIGKILL
    // the loop goes on without a time limit until the set is empty.
    std::erase_if(children, Ended);
    if (children.empty()) break;
    if (!killed && Clock::now() >= deadline) {
      for (pid_t pid : children) kill(pid, SIGKILL);
      killed = true;
    }
    std::this_thread::sleep_for(kReapStep);
  }
}

int FreeLoopbackPort() {
  // The system may hand the same free port out again soon; children of one
  // process given one port would race for it, so a port handed out here is
  // not handed out again.
  static std::mutex mutex;
  static std::set<int> handedOut;
  constexpr int kTries = 64;
  for (int attempt = 0; attempt < kTries; ++attempt) {
    const int fd = socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
    if (fd < 0) return 0;
    sockaddr_in address {};
    address.sin_family = AF_INET;
    address.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    socklen_t length = sizeof(address);
    int port = 0;
    // The address has port 0, so bind lets the system choose, and getsockname tells which port it
    // was.
    if (bind(fd, reinterpret_cast<sockaddr*>(&address), sizeof(address)) == 0 &&
        getsockname(fd, reinterpret_cast<sockaddr*>(&address), &length) == 0) {
      port = ntohs(address.sin_port);
    }
    // Released before returning, so that the child can bind the port itself.
    close(fd);
    if (port == 0) return 0;
    std::lock_guard<std::mutex> lock(mutex);
    // insert reports false for a port given out before, and the next attempt asks the system
    // again, up to kTries times.
    if (handedOut.insert(port).second) return port;
  }
  return 0;
}

bool ListensOn(pid_t pid, int port) {
  const std::string proc = "/proc/" + std::to_string(pid);
  // The inodes of the process's sockets ("socket:[N]" links in fd/).
  std::set<unsigned long> sockets;
  std::error_code code;
  for (std::filesystem::directory_iterator it(proc + "/fd", code), end; !code && it != end; it.increment(code)) {
    const std::string target = std::filesystem::read_symlink(it->path(), code).string();
    if (code) {
      // The loop condition tests code, so a leftover error from one vanished descriptor would end
      // the scan early.
      code.clear();  // closed meanwhile
      continue;
    }
    unsigned long inode = 0;
    if (std::sscanf(target.c_str(), "socket:[%lu]", &inode) == 1) sockets.insert(inode);
  }
  // Rows of net/tcp and net/tcp6: "sl local:port remote:port state ... uid
  // timeout inode", numbers in hex but the inode; state 0A is LISTEN.
  constexpr unsigned kListen = 0x0A;
  for (const char* table : {"/net/tcp", "/net/tcp6"}) {
    std::ifstream rows(proc + table);
    std::string row;
    std::getline(rows, row);  // the heading
    while (std::getline(rows, row)) {
      char local[64] = {};
      unsigned state = 0;
      unsigned long inode = 0;
      // For a row starting "0: 0100007F:1F90 00000000:0000 0A", local is "0100007F:1F90" and state
      // 0x0A; 1F90 after the last colon is port 8080.
      if (std::sscanf(row.c_str(), "%*s %63s %*s %x %*s %*s %*s %*s %*s %lu", local, &state, &inode) != 3) continue;
      const char* colon = std::strrchr(local, ':');
      // The tables list the sockets of the whole network namespace, so the inode must also be
      // among this process's own; otherwise another process listening on the port would count.
      if (state == kListen && colon != nullptr && std::strtol(colon + 1, nullptr, 16) == port &&
          sockets.count(inode) != 0) {
        return true;
      }
    }
  }
  return false;
}

}  // namespace nexalis::testbed
