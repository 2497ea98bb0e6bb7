// The daemon's signal handling, done outside the asynchronous handler. The
// handler only writes the signal number to a pipe; a thread of its own reads
// the pipe and hands each signal to the daemon's function, which posts the
// real work (logging, stopping the daemon, ending the loop "main") to the
// loop "main".
//
// A fault signal (SIGFPE, SIGILL, SIGSEGV, SIGABRT) that this process raised
// itself cannot wait: the faulting instruction would run again once the
// handler returns. The handler then writes "Got signal" and the backtrace to
// standard error itself (the logger is not safe there), hands the signal on
// like any other so the daemon stops and the loop ends with status 1, keeps
// the faulting thread parked for at most kFaultStopWait, and ends the process
// with status 1. On the main thread, which would run the stop itself, it ends
// the process at once. A fault signal sent by another process (kill -SEGV)
// is handled like a termination signal, with status 1.
#pragma once

#include <csignal>
#include <cstdint>
#include <functional>

namespace nexalis {

class SignalWatcher {
 public:
  using Handler = std::function<void(int signal)>;

  // The caught signals, in the order their handlers are installed.
  static constexpr int kSignals[] = {SIGFPE, SIGILL, SIGSEGV, SIGABRT, SIGINT, SIGQUIT, SIGTERM};
  static constexpr int64_t kFaultStopWait = 3000;  // ms a faulting thread waits for the stop
  static constexpr int kFaultExitStatus = 1;

  // Ignores SIGPIPE and installs the handler for kSignals, in order. Signals
  // caught from now on wait in the pipe until Start. Call it on the main
  // thread (a fault there ends the process at once); false when the pipe
  // cannot be made.
  static bool Install();
  // Starts the thread that hands every caught signal, in order, to
  // `handler` (called on that thread). Once per process.
  static void Start(Handler handler);
};

}  // namespace nexalis
