/*
 * Runs library commands one at a time and turns their asynchronous results into console lines and
 * an exit status. RunCommand empties a single shared slot, starts the command and blocks in
 * WaitCommandResult until OnDevKitEvent, on the library's thread, fills the slot and signals. The
 * slot keeps one event and no queue, so two commands must not overlap, and EnableDevKitEvents has
 * to succeed before the first one. Separately, WaitServiceReady polls the library's status, with a
 * pace and clock taken from the current Timing.
 */
#include "cli/Executor.h"

#include <algorithm>
#include <condition_variable>
#include <cstring>
#include <mutex>
#include <string>
#include <thread>

#include "cli/Library.h"
#include "cli/Output.h"
#include "common/jsontext/TextReader.h"

namespace nexalis::cli {

namespace {

// The one "command_result" the main thread waits for, filled by the
// library's thread.
struct ResultSlot {
  // Guards event and arrived, which the library's thread writes and the main thread reads.
  std::mutex mutex;
  std::condition_variable arrived_signal;
  Json::Value event;
  bool arrived = false;
};

// Never destroyed: the library's thread may still deliver while the
// process ends.
ResultSlot& Slot() {
  static ResultSlot* slot = new ResultSlot;
  return *slot;
}

Timing& MutableTiming() {
  static Timing timing;
  return timing;
}

// A member as text; "" when it is absent or not a text.
std::string TextMember(const Json::Value& value, const char* name) {
  // JsonCpp raises an error when a member is looked up in an array, number or text, so those are
  // turned away first.
  if (!value.isObject()) return {};
  const Json::Value& member = value[name];
  return member.isString() ? member.asString() : std::string();
}

}  // namespace

const Timing& CurrentTiming() { return MutableTiming(); }

// Saves the current timing before replacing it; the destructor puts it back. Nested scopes
// therefore have to end in reverse order.
ScopedTiming::ScopedTiming(const Timing& timing) : previous_(MutableTiming()) { MutableTiming() = timing; }

ScopedTiming::~ScopedTiming() { MutableTiming() = previous_; }

bool ParseJsonText(const char* text, Json::Value* value) {
  if (text == nullptr) return false;
  Json::Value parsed;
  // Parsed into a local first, so *value keeps its old content when the text is bad.
  if (!JSON::ParseText(text, std::strlen(text), parsed, JSON::TextSyntax::ClassicReader())) return false;
  *value = std::move(parsed);
  return true;
}

// Has to run before a command is started. Afterwards it could erase a quick answer, and without it
// a late answer to an earlier command would be taken for the new one.
void ClearResultSlot() {
  ResultSlot& slot = Slot();
  std::lock_guard<std::mutex> lock(slot.mutex);
  slot.event = Json::Value();
  slot.arrived = false;
}

bool EnableDevKitEvents() {
  ClearResultSlot();
  if (!Lib().SetEventCallback(&OnDevKitEvent)) return false;
  return Lib().EnableEventsQueue(true);
}

void OnDevKitEvent() {
  std::string text;
  // One call may find several batches waiting, so it reads until the library has no more.
  while (Lib().GetEvents(-1, &text)) {
    Json::Value events;
    if (!ParseJsonText(text.c_str(), &events)) {
      Print("ERROR: Can't parse json event\n");
      return;
    }
    if (!events.isArray()) continue;
    for (const Json::Value& event : events) {
      if (TextMember(event, "event") != "command_result") continue;
      ResultSlot& slot = Slot();
      {
        std::lock_guard<std::mutex> lock(slot.mutex);
        slot.event = event;
        slot.arrived = true;
      }
      // Signalled after the lock is released, so the woken thread can take the mutex at once.
      slot.arrived_signal.notify_all();
    }
  }
}

// Returns true when it has already printed an error and the caller should give up, false when the
// caller should judge *result.
bool WaitCommandResult(int command_id, std::chrono::milliseconds wait, Json::Value* result,
                       std::chrono::milliseconds library_timeout) {
  ResultSlot& slot = Slot();
  Json::Value event;
  {
    std::unique_lock<std::mutex> lock(slot.mutex);
    const auto deadline = std::chrono::steady_clock::now() + wait;
    // The condition also covers an answer that came before the wait began, and a wakeup without an
    // answer just waits on until the same deadline.
    if (!slot.arrived_signal.wait_until(lock, deadline, [&slot] { return slot.arrived; })) {
      Print("ERROR: command is not responding.\n");
      // This wait ended before the library's own limit, so the library may still be working on the
      // command.
      if (wait < library_timeout) Print("The command may still complete.\n");
      return true;
    }
    event = slot.event;
  }

  if (!event.isObject()) {
    Print("ERROR: no answer on command.\n");
    return true;
  }
  const Json::Value& id = event["id_cmd"];
  if (!id.isInt() || id.asInt() != command_id) {
    Print("ERROR: answer on wrong command received.\n");
    return true;
  }
  const std::string status = TextMember(event, "status");
  if (status == "finished") {
    const Json::Value& answer = event["result"];
    if (!answer.isObject()) {
      Print("ERROR: invalid answer on command.\n");
      return true;
    }
    *result = answer;
    return false;
  }
  if (status == "timeout") {
    // The library ends what waited on its pipe when the daemon goes away,
    // and says so in the result.
    if (TextMember(event["result"], "error") == "service_gone") {
      Print("ERROR: local service went away before the command finished\n");
    } else {
      Print("ERROR: operation timeout\n");
    }
    return true;
  }
  // *result stays as the caller passed it. RunCommand passes a null value, reads an empty error
  // word from it and reports a failure.
  return false;
}

int WaitServiceReady(int time_ms) {
  if (Lib().IsLoggedIn()) return kReady;

  int polls = 2;
  // Below 100 ms there are two polls, time_ms apart. From 100 ms on, the time is cut into steps of
  // at least 100 ms: 250 gives two steps of 125 and three polls; 350 gives three of 116, and as
  // 348 falls short of 350 one more is added, making five polls.
  int pause_ms = time_ms;
  if (time_ms >= 100) {
    const int steps = time_ms / 100;
    pause_ms = time_ms / steps;
    polls = steps + (pause_ms * steps < time_ms ? 1 : 0) + 1;
  }
  using Milliseconds = std::chrono::duration<double, std::milli>;
  const Timing& timing = CurrentTiming();
  const Milliseconds pause = Milliseconds(pause_ms > 0 ? pause_ms : 0) * timing.poll_scale;
  auto now = [&timing] { return timing.now ? timing.now() : std::chrono::steady_clock::now(); };
  const auto start = now();
  const auto last_poll_at = start + std::chrono::duration_cast<std::chrono::steady_clock::duration>(pause * (polls - 1));

  // The last poll's time has passed: no further poll is due. Without pauses
  // (a zero length) every poll is made at once.
  auto overdue = [&] { return pause.count() > 0 && now() > last_poll_at; };

  bool pipe_disconnected = false;
  for (int poll = 0; poll < polls; ++poll) {
    if (poll > 0) {
      // Each poll at its own time from the start: a slow status read
      // shortens the pause after it instead of adding to the wait.
      const auto at =
          std::min(last_poll_at, start + std::chrono::duration_cast<std::chrono::steady_clock::duration>(pause * poll));
      const Milliseconds left = std::max(Milliseconds(0), Milliseconds(at - now()));
      if (timing.pause) {
        timing.pause(left);
      } else if (left.count() > 0) {
        std::this_thread::sleep_for(left);
      }
    }
    std::string text;
    Json::Value status;
    if (!Lib().GetStatus(&text) || !ParseJsonText(text.c_str(), &status)) return kStatusUnknown;
    const std::string pipe = TextMember(status, "pipe");
    // Busy, login required and unknown states end the wait at once; only a disconnected pipe or
    // server is worth another poll.
    if (pipe == "busy") return kServiceBusy;
    if (pipe == "disconnected") {
      pipe_disconnected = true;
      if (overdue()) break;
      continue;
    }
    if (pipe != "connected") return kStatusUnknown;
    const std::string server = TextMember(status, "server");
    if (server == "connected") return kReady;
    if (server == "login_required") return kLoginRequired;
    if (server != "disconnected") return kStatusUnknown;
    if (overdue()) break;
  }
  // A pipe seen disconnected at any poll decides the code, even if a later poll found it connected
  // but the server not.
  return pipe_disconnected ? kNoService : kNoServer;
}

void PrintServiceState(int code) {
  switch (code) {
    case kReady:
      Print("ERROR: computer is logged in to central server\n");
      break;
    case kNoService:
      Print("ERROR: can't connect to local service\n");
      break;
    case kServiceBusy:
      Print("ERROR: local service is busy: taken by some other application\n");
      break;
    case kLoginRequired:
      Print("ERROR: need to login to central server\n");
      break;
    case kNoServer:
      Print("ERROR: no connection to central server\n");
      break;
    default:
      Print("ERROR: internal error: can't get status from library\n");
      break;
  }
}

void PrintRefusalReason() {
  std::string reason;
  if (Lib().GetRefusalReason(&reason)) Print("%s\n", reason.c_str());
}

void PrintRefusal() {
  Print("ERROR: Can't execute command.\n");
  PrintRefusalReason();
}

int RunCommand(const std::function<int()>& start, std::chrono::milliseconds wait,
               std::chrono::milliseconds library_timeout) {
  ClearResultSlot();
  // An id of 0 means the library did not take the command, so there is no result to wait for.
  const int id = start();
  if (id == 0) {
    PrintRefusal();
    return 1;
  }
  Json::Value result;
  if (WaitCommandResult(id, wait, &result, library_timeout)) return 1;
  const std::string error = TextMember(result, "error");
  if (error == "OK") {
    Print("Success\n");
    return 0;
  }
  Print("ERROR: command finished with error: %s\n", error.c_str());
  return 1;
}

}  // namespace nexalis::cli
