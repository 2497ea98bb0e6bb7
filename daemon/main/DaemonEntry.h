// The daemon process's entry, shared by both daemon programs: refuses to run
// without root rights, loads the kernel extensions the system needs (unless
// the IOUSBHost backend serves both sides), sets up the daemon object,
// handles signals, runs the loop "main" on the calling thread until a task
// ends it, then unloads the kernel extensions it manages.
//
// Exit status: -1 when not root, when the daemon object's set-up fails or
// when it fails to start; 0 after SIGINT, SIGQUIT or SIGTERM; 1 after SIGFPE,
// SIGILL, SIGSEGV or SIGABRT.
#pragma once

namespace nexalis {

inline constexpr char kNotRootMessage[] = "Daemon designed to be launched only by root or using sudo\n";
inline constexpr char kInitFailedMessage[] = "Daemon initialization failed\n";
static_assert(sizeof(kNotRootMessage) - 1 == 58 && sizeof(kInitFailedMessage) - 1 == 29);

inline constexpr int kExitFailure = -1;
inline constexpr int kExitUsage = 64;  // EX_USAGE: the program was given arguments
inline constexpr int kExitStopped = 0;  // SIGINT, SIGQUIT, SIGTERM
inline constexpr int kExitFault = 1;    // every other caught signal

// The program's main: call it from the process's main thread, once.
int RunDaemon();

// The daemon takes no arguments (launchd and the service manager start it
// without any): given some, it writes its usage to standard error and
// returns kExitUsage, before anything else runs (no settings, files or
// ports are touched); -1 (none) when it was given none.
int RefuseArguments(int argc, const char* const argv[]);

// The loop status a caught signal ends the daemon with.
int ExitCodeForSignal(int signal);
// The handling of a caught signal, on the loop "main": logs it and the
// backtrace, stops the daemon object and ends the loop (ExitCodeForSignal).
void signal_handler(int signal);
// Logs the calling thread's stack on channel 0.
void log_backtrace();

}  // namespace nexalis
