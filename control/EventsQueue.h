// The library's events queue and its user callback. Producers (the
// controller's handlers, the pending operations) add events; an event with
// the same name and id as a queued one is dropped, since every event renders
// the latest state when it is fetched. The user's callback is a signal to
// fetch: it fires once per burst, 10 ms after the burst's last event, but at
// the latest 10 ms after the tenth event since the last firing. The host
// fetches the queued events as one JSON array text.
//
// Safe to call from host threads and from the library's loop at once. The
// queue holds at most max_events events: when a host never fetches, the
// oldest are dropped with a log line, and a dropped "command_result" has its
// pending record removed, so neither grows without bound.
#pragma once

#include <atomic>
#include <cstddef>
#include <cstdint>
#include <deque>
#include <functional>
#include <memory>
#include <mutex>
#include <string>

#include <json/value.h>

#include "common/core/WorkLoop.h"
#include "control/EventRecords.h"
#include "control/EventRecordsSource.h"

namespace nexalis::control {

class EventsQueue : public std::enable_shared_from_this<EventsQueue> {
 public:
  using Ptr = std::shared_ptr<EventsQueue>;
  using Callback = std::function<void()>;

  // Runs the callback's firing later on the library's loop; tests use a
  // clock of their own.
  class Timer {
   public:
    virtual ~Timer() = default;
    // Queues the task after delay_ms; returns its id (never 0), 0 when it
    // cannot be queued.
    virtual uint64_t Schedule(int64_t delay_ms, std::function<void()> task) = 0;
    // Removes a queued task and zeroes the id; a running or run task is
    // not affected.
    virtual void Cancel(uint64_t& id) = 0;
  };

  static constexpr int64_t kDebounceMs = 10;         // ms from an event to the callback
  static constexpr uint32_t kMaxRearms = 10;         // re-arms before events stop delaying it
  static constexpr size_t kDefaultMaxEvents = 4096;  // events held for a host that does not fetch
  static constexpr uint64_t kDropLogInterval = 1000; // drops between log lines while nobody fetches

  // The source renders fetched events; it must outlive the queue.
  static Ptr Create(IDllEventSource& source, std::shared_ptr<Timer> timer,
                    size_t max_events = kDefaultMaxEvents);
  // A timer that queues on the given work loop (the library's "wl:dll").
  static std::shared_ptr<Timer> MakeWorkLoopTimer(Core::WorkLoop::Ptr loop);
  ~EventsQueue();
  EventsQueue(const EventsQueue&) = delete;
  EventsQueue& operator=(const EventsQueue&) = delete;

  // Queues the event (when the queue is enabled and it is not a duplicate)
  // and arms the callback; returns whether the queue is enabled.
  bool AddEvent(IDllEvent::Ptr event);
  // The host's callback. When the host never chose, the queue is enabled
  // exactly when a callback is set.
  void SetEventCallback(Callback callback);
  void EnableEventsQueue(bool on);
  // Events arrived since the last callback, and there is something to
  // fetch (or the queue is disabled, when the callback is all there is).
  bool HasNewEvents();
  void MaybeFireCallback();
  void DoFireCallback();

  // Up to n events (n < 0: all queued now) as a compact JSON array text;
  // "" when the queue is empty.
  std::string GetEvents(int n);
  // Takes the oldest event and renders it; false when there is none or the
  // controller has no model.
  bool GetNextEventAsJson(Json::Value& out);

  size_t GetQueuedCount();

 private:
  EventsQueue(IDllEventSource& source, std::shared_ptr<Timer> timer, size_t max_events);
  // Removes the pending record of a dropped "command_result" on the loop,
  // outside any caller's locks.
  void ForgetDropped(IDllEvent::Ptr dropped);

  IDllEventSource& source_;
  const std::shared_ptr<Timer> timer_;
  const size_t max_events_;

  // The host's callback; its own guard, so a host may set it from inside
  // the callback.
  std::mutex callback_field_mutex_;
  Callback callback_;

  // Set while the callback fires; only tried, never waited for (also not
  // by the thread that set it, from inside the callback). Arming does not
  // take it, so a firing is never refused because a host thread arms.
  std::atomic<bool> callback_busy_{false};

  std::mutex rearm_mutex_;
  uint32_t rearms_ = 0;  // arms since the last firing

  std::mutex timer_mutex_;
  uint64_t timer_id_ = 0;

  std::mutex events_mutex_;
  bool new_events_ = false;
  bool enabled_ = false;
  bool configured_ = false;
  std::deque<IDllEvent::Ptr> queue_;  // oldest first
  uint64_t dropped_since_fetch_ = 0;
};

}  // namespace nexalis::control
