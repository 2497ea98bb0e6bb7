/*
 * Runs the daemon process from privilege check to exit code. RunDaemon prepares the kernel
 * extensions, the Daemon object and the signal watcher, then queues StartTask and blocks in the
 * main work loop. A failed start or a caught signal ends that loop through StopMain, and the code
 * RunMain returns becomes the process result. Init has to succeed before the start task is queued,
 * and managed extensions are unloaded only once the loop has ended.
 */
#include "daemon/main/DaemonEntry.h"

#include <execinfo.h>
#include <openssl/crypto.h>
#include <unistd.h>

#include <cerrno>
#include <csignal>
#include <cstdlib>
#include <cstring>
#include <ctime>
#include <string>

#include "common/core/Logging.h"
#include "common/core/WorkLoop.h"
#include "common/platform/Platform.h"
#include "daemon/main/Daemon.h"
#include "daemon/main/Kexts.h"
#include "daemon/main/SignalWatcher.h"
#include "daemon/usb/local/MacTools.h"

namespace nexalis {

namespace {

constexpr int kMaxBacktraceFrames = 255;

// Loops because write may accept only part of the text; an error or a zero result drops the rest
// silently.
void WriteToStandardError(const char* text, size_t length) {
  while (length > 0) {
    const ssize_t n = write(STDERR_FILENO, text, length);
    if (n <= 0) return;
    text += n;
    length -= static_cast<size_t>(n);
  }
}

void StartTask() {
  NX_LOGGER(0);
  logger.Info("------------------------------------------------------------");
  logger.Info("Nexalis daemon version %s", Platform::GetProductVersion().c_str());
  logger.Info("Launching at '%s'...", Platform::GetHostName().c_str());
  if (Daemon::Instance().Start()) {
    logger.Info("Daemon started.");
  } else {
    logger.Info("Failed to start the daemon");
    Core::WorkLoop::StopMain(kExitFailure);
  }
}

}  // namespace

// Returns -1 when there is nothing to refuse, otherwise prints the usage text and returns
// kExitUsage. The name shown is the part after the last slash, so "/usr/sbin/abc" gives "abc",
// while a path ending in a slash is kept whole.
int RefuseArguments(int argc, const char* const argv[]) {
  if (argc <= 1) return -1;
  const char* name = argv[0] != nullptr && argv[0][0] != '\0' ? argv[0] : "tarvelond";
  if (const char* slash = strrchr(name, '/'); slash != nullptr && slash[1] != '\0') name = slash + 1;
  const std::string usage = std::string("usage: ") + name +
                            "\nThe Tarvelon daemon takes no arguments: it runs as root, started by the system as a "
                            "service.\n";
  WriteToStandardError(usage.data(), usage.size());
  return kExitUsage;
}

// SIGTERM, for example, gives kExitStopped, while SIGHUP falls through to kExitFault.
int ExitCodeForSignal(int signal) {
  return signal == SIGINT || signal == SIGQUIT || signal == SIGTERM ? kExitStopped : kExitFault;
}

void log_backtrace() {
  NX_LOGGER(0);
  void* frames[kMaxBacktraceFrames];
  const int count = backtrace(frames, kMaxBacktraceFrames);
  // The result is one allocated block, so a single free releases it with its strings; it is null
  // when allocation fails, and each frame then prints as "?".
  char** symbols = backtrace_symbols(frames, count);
  logger.Warning("backtrace:");
  for (int i = 0; i < count; ++i) logger.Warning("#%d: %s", i, symbols != nullptr ? symbols[i] : "?");
  free(symbols);
}

void signal_handler(int signal) {
  NX_LOGGER(0);
  logger.Warning("Got signal %d", signal);
  log_backtrace();
  Core::WorkLoop::Ptr main = Core::WorkLoop::GetMain();
  // Already on the main loop, as when posted by RunDaemon's watcher callback, Stop runs directly;
  // from another thread it is handed to that loop.
  if (Core::WorkLoop::GetCurrent() == main.get()) {
    Daemon::Instance().Stop();
  } else {
    main->Perform([] { Daemon::Instance().Stop(); });
  }
  Core::WorkLoop::StopMain(ExitCodeForSignal(signal));
}

int RunDaemon() {
  if (geteuid() != 0) {
    WriteToStandardError(kNotRootMessage, sizeof(kNotRootMessage) - 1);
    return kExitFailure;
  }
  // A thread that outlives the stop (a master connection still in its TLS
  // handshake, on a detached connector thread) uses the TLS library while
  // the process exits: its state stays until the process is gone, rather
  // than being freed under that thread at exit.
  OPENSSL_init_crypto(OPENSSL_INIT_NO_ATEXIT, nullptr);
  const KextFiles files = KextFiles::ForVersion(Platform::GetOSMajorVersion(), Platform::GetOSMinorVersion());
  srand(static_cast<unsigned>(time(nullptr)));

  bool managed = false;
  // Extensions are skipped only when both the device and the controller side use IOUSBHost;
  // managed then stays false.
  if (!(USB::MacTools::UseIOUSBHostDevices() && USB::MacTools::UseIOUSBHostController())) {
    managed = load_daemon_kexts(files);
  }

  if (!Daemon::Instance().Init()) {
    WriteToStandardError(kInitFailedMessage, sizeof(kInitFailedMessage) - 1);
    return kExitFailure;
  }

  // A failure here is only logged, and startup goes on.
  if (!SignalWatcher::Install()) {
    NX_LOGGER(0);
    logger.Error("Cannot watch signals: %s", strerror(errno));
  }
  Core::WorkLoop::Ptr main = Core::WorkLoop::GetMain();
  main->Perform(StartTask);
  // Signals caught before this point wait in the watcher's pipe, so their
  // handling runs after the start task.
  SignalWatcher::Start([](int signal) {
    Core::WorkLoop::GetMain()->Perform([signal] { signal_handler(signal); });
  });

  const int code = Core::WorkLoop::RunMain();
  unload_managed_kexts(managed);
  return code;
}

}  // namespace nexalis
