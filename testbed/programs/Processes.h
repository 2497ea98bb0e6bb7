// Child processes of the demo and of the tests that run the real system:
// the test master server, the daemons and the short-lived programs
// (nx-provision, nx-control, nxcli). Each child gets this process's
// environment with the given variables set over it, its standard input from
// /dev/null (or, for RunProgram, the text given), and ends with its parent
// however that ends (it is killed when the thread that started it goes).
// Call these from the main thread.
#pragma once

#include <sys/types.h>

#include <chrono>
#include <cstddef>
#include <map>
#include <string>
#include <vector>

namespace nexalis::testbed {

class Child {
 public:
  Child() = default;
  ~Child();  // kills and reaps a child still running
  Child(const Child&) = delete;
  Child& operator=(const Child&) = delete;

  // Starts `program` with `args`; its standard output and error go to the
  // file `log` (appended), or to a pipe read by ReadLine when `log` is empty.
  bool Start(const std::string& program, const std::vector<std::string>& args,
             const std::map<std::string, std::string>& env, const std::string& log, std::string* error);
  // The next line of its standard output (pipe only); false at its end or
  // when none came within `bound`.
  bool ReadLine(std::string& line, std::chrono::milliseconds bound);
  // Why ReadLine, given `bound`, found no line: the child ended (its exit
  // status or signal) or still runs after the time waited, and what it
  // wrote without a line's end, if anything. A child whose output ended is
  // given up to kEndWait to end.
  std::string NoLineReason(std::chrono::milliseconds bound);
  static constexpr std::chrono::milliseconds kEndWait{5000};
  bool Signal(int number);
  // Waits for the end within `bound`; false when it still runs.
  bool Wait(std::chrono::milliseconds bound);
  // After Wait: "exit status N" or "signal NAME".
  std::string Outcome() const;
  bool ExitedWith(int status) const;
  bool Running() const { return pid_ > 0 && !ended_; }
  pid_t Pid() const { return pid_; }

 private:
  pid_t pid_ = -1;
  int out_ = -1;
  std::string pending_;
  bool ended_ = false;
  int status_ = 0;
};

// A program run to its end within `bound` (killed after it).
struct ProgramRun {
  bool ended = false;
  int status = -1;  // exit status; -1 after a signal
  std::string out;
  std::string err;
};
ProgramRun RunProgram(const std::string& program, const std::vector<std::string>& args,
               const std::map<std::string, std::string>& env, std::chrono::milliseconds bound);
// The same with `input` on its standard input, which then ends (a pipe, so
// the program does not see a terminal). The input is at most kMaxInput
// bytes (a pipe's buffer): a longer one fails the run (ended false).
inline constexpr size_t kMaxInput = 4096;
ProgramRun RunProgram(const std::string& program, const std::vector<std::string>& args,
               const std::map<std::string, std::string>& env, std::chrono::milliseconds bound,
               const std::string& input);

// Ends every child still running, for an early end of the whole process:
// no child starts after it (Start and RunProgram fail), each gets SIGTERM and
// `grace` to end as it would at a normal stop (a daemon writes its last log
// lines), then SIGKILL. Returns once every one has ended, so that nothing
// writes into their folders any more. Callable from any thread; the children
// stay for their starters to reap.
void EndAllChildren(std::chrono::milliseconds grace);

// A loopback TCP port nobody listens on now (the system's choice for port
// 0), for a child's endpoint, and never one this process was given before; 0
// when none could be had. Another process may take it before the child binds
// it.
int FreeLoopbackPort();

// Whether process `pid` holds a TCP socket listening on `port` (IPv4 or IPv6,
// in the process's network namespace). Reads /proc, so it answers for other
// users' processes only with the right to read their descriptors.
bool ListensOn(pid_t pid, int port);

}  // namespace nexalis::testbed
