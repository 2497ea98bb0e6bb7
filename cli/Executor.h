// How nxcli runs a library command: the readiness check with its messages,
// the event callback and the process's result slot it fills on the
// library's thread, the wait for the "command_result" of one command id,
// and the execution skeleton the commands share.
#pragma once

#include <chrono>
#include <functional>

#include <json/value.h>

namespace nexalis::cli {

// WaitServiceReady's answers.
enum ReadyCode : int {
  kReady = 0,          // logged in
  kNoService = 1,      // the local service is unreachable
  kServiceBusy = 2,    // another client holds the link
  kLoginRequired = 3,  // the computer must log in
  kNoServer = 4,       // no link to the central server
  kStatusUnknown = 5,  // the status is unreadable or unexpected
};

// The tool's intervals. Tests shorten them with a ScopedTiming.
struct Timing {
  // The readiness polls' pauses are multiplied by this.
  double poll_scale = 1.0;
  // Makes one (scaled) pause between readiness polls; empty: sleeps.
  std::function<void(std::chrono::duration<double, std::milli>)> pause;
  // The longest waits for a command's result.
  std::chrono::milliseconds login_wait{120000};
  std::chrono::milliseconds connect_wait{180000};
  std::chrono::milliseconds command_wait{60000};
  // The clock the readiness polls are scheduled on; empty: the steady clock.
  std::function<std::chrono::steady_clock::time_point()> now;
};
const Timing& CurrentTiming();

class ScopedTiming {
 public:
  explicit ScopedTiming(const Timing& timing);
  ~ScopedTiming();
  ScopedTiming(const ScopedTiming&) = delete;
  ScopedTiming& operator=(const ScopedTiming&) = delete;

 private:
  Timing previous_;
};

// False for a null text or text that is not JSON.
bool ParseJsonText(const char* text, Json::Value* value);

// Clears the result slot, sets the callback and switches the queue on.
bool EnableDevKitEvents();
// The event callback: runs on the library's thread.
void OnDevKitEvent();
// Forgets a stored result (before each flat call).
void ClearResultSlot();
// The library's own time-outs, which the time-out -1 selects: a command
// the tool stops waiting for before its library time-out may still
// complete.
namespace LibraryTimeout {
inline constexpr std::chrono::milliseconds kConnect{300000};
// disconnect, forget-connection, logout and the invites
inline constexpr std::chrono::milliseconds kLong{120000};
inline constexpr std::chrono::milliseconds kDefault{60000};
// Not known to the caller: the wait is taken as shorter.
inline constexpr std::chrono::milliseconds kUnknown = std::chrono::milliseconds::max();
}  // namespace LibraryTimeout

// True on failure, after printing why; false with the "result" object (or
// null for an unexpected "status") in result. The wait is measured on the
// steady clock; when it passes without an answer and is shorter than the
// library's time-out of the command, the tool also says the command may
// still complete.
bool WaitCommandResult(int command_id, std::chrono::milliseconds wait, Json::Value* result,
                       std::chrono::milliseconds library_timeout = LibraryTimeout::kUnknown);

// Polls the status on a fixed schedule from its start: the time a poll
// takes comes off the next pause, and no poll starts after the last one's
// time, so the whole wait stays within time_ms and one poll.
int WaitServiceReady(int time_ms);
void PrintServiceState(int code);

// A command the library did not start: "ERROR: Can't execute command."
// and the library's reason on a line of its own when it gave one.
void PrintRefusal();
// The library's reason alone, when it gave one.
void PrintRefusalReason();

// The skeleton's last steps: clear the slot, start the command (its id, 0
// refused), wait for its result and judge its "error" word ("Success" and
// 0, or the error line and 1).
int RunCommand(const std::function<int()>& start, std::chrono::milliseconds wait,
               std::chrono::milliseconds library_timeout = LibraryTimeout::kUnknown);

}  // namespace nexalis::cli
