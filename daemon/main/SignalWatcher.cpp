/*
 * Carries signals from the asynchronous handler to an ordinary thread. Install makes a pipe and
 * registers OnSignal, which writes each number as one byte; the thread begun by Start reads the
 * bytes and calls the given function. Install has to succeed first, or that thread reads
 * descriptor -1 and ends at once. Faults raised by the process itself also print a backtrace and
 * end the process.
 */
#include "daemon/main/SignalWatcher.h"

#include <execinfo.h>
#include <fcntl.h>
#include <sys/syscall.h>
#include <unistd.h>

#include <cerrno>
#include <cstdio>
#include <cstring>
#include <ctime>
#include <thread>

#include "common/core/Tools.h"

namespace nexalis {

namespace {

constexpr int kMaxFrames = 255;
constexpr int64_t kFaultPollStep = 10;  // ms between looks while a faulting thread waits

// Made once per process; never closed, since a handler may write at any time.
int signalPipe[2] = {-1, -1};
pid_t mainThread = 0;

pid_t CurrentThread() { return static_cast<pid_t>(syscall(SYS_gettid)); }

bool IsFault(int signal) { return signal == SIGFPE || signal == SIGILL || signal == SIGSEGV || signal == SIGABRT; }

void WriteAll(const char* text, size_t length) {
  while (length > 0) {
    const ssize_t n = write(STDERR_FILENO, text, length);
    // Gives up on an error, as a handler has nobody to report it to.
    if (n <= 0) return;
    text += n;
    length -= static_cast<size_t>(n);
  }
}

// "Got signal 11\n" without stdio (not safe in a handler).
void WriteSignalLine(int signal) {
  char line[32] = "Got signal ";
  size_t length = strlen(line);
  char digits[12];
  int count = 0;
  unsigned value = static_cast<unsigned>(signal);
  // Digits come out last first, so 15 gives 5 then 1, and the loop below reverses them.
  do {
    digits[count++] = static_cast<char>('0' + value % 10);
    value /= 10;
  } while (value != 0 && count < 11);
  while (count > 0) line[length++] = digits[--count];
  line[length++] = '\n';
  WriteAll(line, length);
}

void Notify(int signal) {
  const unsigned char byte = static_cast<unsigned char>(signal);
  // Non-blocking: with a full pipe the signal is already on its way.
  (void)!write(signalPipe[1], &byte, 1);
}

void OnSignal(int signal, siginfo_t* info, void*) {
  // The handler may interrupt code that is about to read errno, which the write can change.
  const int savedErrno = errno;
  const bool sentByOther =
      info != nullptr && (info->si_code == SI_USER || info->si_code == SI_QUEUE) && info->si_pid != getpid();
  if (!IsFault(signal) || sentByOther) {
    Notify(signal);
    errno = savedErrno;
    return;
  }
  WriteSignalLine(signal);
  static const char kBacktrace[] = "backtrace:\n";
  WriteAll(kBacktrace, sizeof(kBacktrace) - 1);
  void* frames[kMaxFrames];
  const int count = backtrace(frames, kMaxFrames);
  backtrace_symbols_fd(frames, count, STDERR_FILENO);
  if (CurrentThread() != mainThread) {
    Notify(signal);
    const struct timespec step = {0, kFaultPollStep * 1000000};
    // At most 300 naps of 10 ms; the process may end earlier, once the daemon has stopped.
    for (int64_t waited = 0; waited < SignalWatcher::kFaultStopWait; waited += kFaultPollStep) nanosleep(&step, nullptr);
  }
  _exit(SignalWatcher::kFaultExitStatus);
}

}  // namespace

bool SignalWatcher::Install() {
  if (signalPipe[0] < 0 && pipe2(signalPipe, O_CLOEXEC) != 0) return false;
  // Only the write end: the reading thread should block until a byte comes.
  fcntl(signalPipe[1], F_SETFL, fcntl(signalPipe[1], F_GETFL) | O_NONBLOCK);
  // Set before any handler is installed, since OnSignal compares against it.
  mainThread = CurrentThread();
  // The first backtrace loads its unwinder; do it now, not in a handler.
  void* frames[1];
  backtrace(frames, 1);

  signal(SIGPIPE, SIG_IGN);
  struct sigaction action;
  memset(&action, 0, sizeof(action));
  action.sa_sigaction = OnSignal;
  // SA_RESTART lets many interrupted system calls resume instead of failing with EINTR.
  action.sa_flags = SA_SIGINFO | SA_RESTART;
  sigemptyset(&action.sa_mask);
  for (int caught : kSignals) sigaction(caught, &action, nullptr);
  return true;
}

void SignalWatcher::Start(Handler handler) {
  std::thread([handler = std::move(handler)] {
    Core::Tools::SetThreadName("signals");
    for (;;) {
      unsigned char byte = 0;
      const ssize_t n = read(signalPipe[0], &byte, 1);
      if (n == 1) {
        handler(byte);
      } else if (n < 0 && errno == EINTR) {
        continue;
      } else {
        return;
      }
    }
  }).detach();
}

}  // namespace nexalis
