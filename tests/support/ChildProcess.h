// Test support: runs a program as a child process with its standard output
// and error captured, for tests of the testbed programs' command lines,
// start-up failures and signals. Waits are on the child's pipes and its
// process descriptor (poll), each with a time limit; a child still running
// when its ChildProcess goes is killed and reaped.
#pragma once

#include <fcntl.h>
#include <poll.h>
#include <signal.h>
#include <sys/syscall.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cerrno>
#include <chrono>
#include <cstring>
#include <map>
#include <string>
#include <vector>

extern char** environ;

namespace nexalis::Testing {

class ChildProcess {
 public:
  ChildProcess() = default;
  ChildProcess(const ChildProcess&) = delete;
  ChildProcess& operator=(const ChildProcess&) = delete;
  ~ChildProcess() {
    if (pid_ > 0 && !exited_) {
      kill(pid_, SIGKILL);
      Reap(true);
    }
    for (int fd : {out_, err_, pidfd_}) {
      if (fd >= 0) close(fd);
    }
  }

  // Starts `program` with `args`, its environment this process's with `env`
  // set over it (an empty value removes the variable). Standard input is
  // /dev/null.
  bool Start(const std::string& program, const std::vector<std::string>& args,
             const std::map<std::string, std::string>& env = {}) {
    // Everything the child needs is made before fork: after it, only calls
    // that are safe in the child of a threaded process.
    std::vector<std::string> argText{program};
    argText.insert(argText.end(), args.begin(), args.end());
    std::vector<char*> argv;
    for (std::string& arg : argText) argv.push_back(arg.data());
    argv.push_back(nullptr);
    std::vector<std::string> envText;
    for (char** entry = environ; *entry != nullptr; ++entry) {
      const std::string text = *entry;
      if (env.count(text.substr(0, text.find('='))) == 0) envText.push_back(text);
    }
    for (const auto& [name, value] : env) {
      if (!value.empty()) envText.push_back(name + "=" + value);
    }
    std::vector<char*> envp;
    for (std::string& entry : envText) envp.push_back(entry.data());
    envp.push_back(nullptr);
    int out[2];
    int err[2];
    if (pipe2(out, O_CLOEXEC) != 0) return false;
    if (pipe2(err, O_CLOEXEC) != 0) {
      close(out[0]);
      close(out[1]);
      return false;
    }
    const int null = open("/dev/null", O_RDONLY | O_CLOEXEC);
    pid_ = fork();
    if (pid_ == 0) {
      dup2(null, STDIN_FILENO);
      dup2(out[1], STDOUT_FILENO);
      dup2(err[1], STDERR_FILENO);
      execve(program.c_str(), argv.data(), envp.data());
      _exit(127);
    }
    close(null);
    close(out[1]);
    close(err[1]);
    out_ = out[0];
    err_ = err[0];
    if (pid_ < 0) return false;
    pidfd_ = static_cast<int>(syscall(SYS_pidfd_open, pid_, 0));
    return pidfd_ >= 0;
  }

  pid_t Pid() const { return pid_; }

  // Waits until standard output holds `fragment`.
  bool WaitForOutput(const std::string& fragment, std::chrono::milliseconds limit) {
    const auto until = std::chrono::steady_clock::now() + limit;
    while (out_text_.find(fragment) == std::string::npos) {
      if (!Pump(until, false)) return out_text_.find(fragment) != std::string::npos;
    }
    return true;
  }

  // Waits until standard error holds `fragment`.
  bool WaitForError(const std::string& fragment, std::chrono::milliseconds limit) {
    const auto until = std::chrono::steady_clock::now() + limit;
    while (err_text_.find(fragment) == std::string::npos) {
      if (err_ < 0 || !Pump(until, true)) return err_text_.find(fragment) != std::string::npos;
    }
    return true;
  }

  bool Signal(int number) { return pid_ > 0 && !exited_ && kill(pid_, number) == 0; }

  // Waits until the child has ended and every writer of its pipes (its own
  // children among them) has closed them; false when the limit passes.
  bool WaitEnd(std::chrono::milliseconds limit) {
    const auto until = std::chrono::steady_clock::now() + limit;
    while (!exited_ || out_ >= 0 || err_ >= 0) {
      if (!Pump(until, true)) return false;
    }
    return true;
  }

  // After the end: the exit status, or -1 when a signal ended the child.
  int ExitStatus() const { return exited_ && WIFEXITED(status_) ? WEXITSTATUS(status_) : -1; }
  // After the end: the signal that ended the child, else 0.
  int TermSignal() const { return exited_ && WIFSIGNALED(status_) ? WTERMSIG(status_) : 0; }
  const std::string& Out() const { return out_text_; }
  const std::string& Err() const { return err_text_; }
  // Both streams, for failure messages.
  std::string Transcript() const { return "stdout:\n" + out_text_ + "stderr:\n" + err_text_; }

 private:
  // One wait for output or the child's end; false when the limit passed
  // (or nothing is left to wait for).
  bool Pump(std::chrono::steady_clock::time_point until, bool forEnd) {
    const auto left = std::chrono::duration_cast<std::chrono::milliseconds>(until - std::chrono::steady_clock::now());
    if (left.count() <= 0) return false;
    pollfd fds[3] = {{out_, POLLIN, 0}, {err_, POLLIN, 0}, {exited_ ? -1 : pidfd_, POLLIN, 0}};
    if (!forEnd && out_ < 0) return false;  // no more output will come
    const int ready = poll(fds, 3, static_cast<int>(left.count()));
    if (ready < 0 && errno != EINTR) return false;
    if (ready <= 0) return ready < 0;
    Drain(fds[0], out_, out_text_);
    Drain(fds[1], err_, err_text_);
    if (fds[2].revents != 0) Reap(false);
    return true;
  }

  static void Drain(const pollfd& polled, int& fd, std::string& text) {
    if (fd < 0 || polled.revents == 0) return;
    char buffer[4096];
    const ssize_t got = read(fd, buffer, sizeof(buffer));
    if (got > 0) {
      text.append(buffer, static_cast<size_t>(got));
    } else if (got == 0 || errno != EINTR) {
      close(fd);
      fd = -1;
    }
  }

  void Reap(bool block) {
    if (exited_) return;
    if (waitpid(pid_, &status_, block ? 0 : WNOHANG) == pid_) exited_ = true;
  }

  pid_t pid_ = -1;
  int out_ = -1;
  int err_ = -1;
  int pidfd_ = -1;
  bool exited_ = false;
  int status_ = 0;
  std::string out_text_;
  std::string err_text_;
};

// Runs a program to its end within `limit` (killed after it).
struct ProgramRun {
  bool ended = false;
  int status = -1;  // exit status; -1 when a signal ended it
  int signal = 0;
  std::string out;
  std::string err;
};

inline ProgramRun RunProgram(const std::string& program, const std::vector<std::string>& args,
                             std::chrono::milliseconds limit = std::chrono::seconds(30),
                             const std::map<std::string, std::string>& env = {}) {
  ProgramRun run;
  ChildProcess child;
  if (!child.Start(program, args, env)) return run;
  run.ended = child.WaitEnd(limit);
  run.status = child.ExitStatus();
  run.signal = child.TermSignal();
  run.out = child.Out();
  run.err = child.Err();
  return run;
}

}  // namespace nexalis::Testing
