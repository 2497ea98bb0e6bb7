/*
 * Holds events until the host fetches them and signals the host through a debounced callback.
 * AddEvent merges, caps and marks new events, then MaybeFireCallback schedules DoFireCallback on
 * the timer. The host's callback usually answers with GetEvents, which renders each event from the
 * source. The queue, the callback, the arm count and the timer id have separate mutexes, which are
 * not nested here, and none is held while the callback runs or an event renders.
 */
#include "control/EventsQueue.h"

#include <utility>

#include "common/core/Logging.h"
#include "control/JsonValueText.h"

namespace nexalis::control {

namespace {

constexpr int kLogChannel = 0;

class WorkLoopTimer : public EventsQueue::Timer {
 public:
  explicit WorkLoopTimer(Core::WorkLoop::Ptr loop) : loop_(std::move(loop)) {}
  uint64_t Schedule(int64_t delay_ms, std::function<void()> task) override {
    return loop_->PerformAfter(delay_ms, std::move(task));
  }
  void Cancel(uint64_t& id) override { loop_->Cancel(id); }

 private:
  Core::WorkLoop::Ptr loop_;
};

}  // namespace

// The queue must be owned by a shared_ptr, because its timer tasks refer to it through
// weak_from_this.
EventsQueue::Ptr EventsQueue::Create(IDllEventSource& source, std::shared_ptr<Timer> timer, size_t max_events) {
  return Ptr(new EventsQueue(source, std::move(timer), max_events));
}

std::shared_ptr<EventsQueue::Timer> EventsQueue::MakeWorkLoopTimer(Core::WorkLoop::Ptr loop) {
  return std::make_shared<WorkLoopTimer>(std::move(loop));
}

// A cap of 0 is raised to 1; otherwise each added event would be dropped at once.
EventsQueue::EventsQueue(IDllEventSource& source, std::shared_ptr<Timer> timer, size_t max_events)
    : source_(source), timer_(std::move(timer)), max_events_(max_events > 0 ? max_events : 1) {}

EventsQueue::~EventsQueue() {
  std::lock_guard<std::mutex> lock(timer_mutex_);
  timer_->Cancel(timer_id_);
}

bool EventsQueue::AddEvent(IDllEvent::Ptr event) {
  NX_LOGGER(kLogChannel);
  // A null event only asks for the switch; it neither marks new events nor arms the callback.
  if (!event) {
    std::lock_guard<std::mutex> lock(events_mutex_);
    return enabled_;
  }
  // The dropped event is carried out of the locked block, so logging and forgetting happen without
  // the queue's lock.
  IDllEvent::Ptr dropped;
  uint64_t dropped_count = 0;
  bool enabled;
  {
    std::lock_guard<std::mutex> lock(events_mutex_);
    enabled = enabled_;
    if (enabled_) {
      const std::string name = event->GetEvent();
      const std::string id = event->GetId();
      bool duplicate = false;
      for (const IDllEvent::Ptr& queued : queue_) {
        if (queued->GetEvent() == name && queued->GetId() == id) {
          duplicate = true;
          break;
        }
      }
      if (!duplicate) {
        queue_.push_back(std::move(event));
        // Each call adds at most one event, so removing one is enough to get back to the cap.
        if (queue_.size() > max_events_) {
          dropped = std::move(queue_.front());
          queue_.pop_front();
          dropped_count = ++dropped_since_fetch_;
        }
      }
    }
    // Set for duplicates and for a disabled queue as well: the host is signalled even when nothing
    // was queued.
    new_events_ = true;
  }
  if (dropped) {
    // The first drop since the host last fetched, then every kDropLogInterval-th.
    if (dropped_count == 1) {
      logger.Warning("Events queue is full (%zu events): dropped the oldest event '%s' (id '%s')", max_events_,
                     dropped->GetEvent().c_str(), dropped->GetId().c_str());
    } else if (dropped_count % kDropLogInterval == 0) {
      logger.Warning("Events queue is full (%zu events): dropped %llu events since the last fetch", max_events_,
                     static_cast<unsigned long long>(dropped_count));
    }
    ForgetDropped(std::move(dropped));
  }
  MaybeFireCallback();
  return enabled;
}

void EventsQueue::ForgetDropped(IDllEvent::Ptr dropped) {
  auto* command = dynamic_cast<const CDllEventCommand*>(dropped.get());
  if (command == nullptr) return;
  std::weak_ptr<EventsQueue> weak = weak_from_this();
  // The id is copied and the queue is held weakly, so a task that runs after the queue is gone
  // does nothing.
  auto forget = [weak, id = command->GetCmdId()] {
    if (Ptr self = weak.lock()) self->source_.PopCmdResult(id);
  };
  // A producer may hold the pending guard (a completion's follow-up) or the
  // model's lock while it adds an event, so the records are removed later.
  timer_->Schedule(0, std::move(forget));
}

void EventsQueue::SetEventCallback(Callback callback) {
  // Read before the move below, which leaves the parameter unspecified.
  const bool set = static_cast<bool>(callback);
  {
    std::lock_guard<std::mutex> lock(callback_field_mutex_);
    callback_ = std::move(callback);
  }
  {
    std::lock_guard<std::mutex> lock(events_mutex_);
    if (!configured_) enabled_ = set;
  }
  // Announces events that arrived while no callback was set.
  if (HasNewEvents()) MaybeFireCallback();
}

void EventsQueue::EnableEventsQueue(bool on) {
  std::lock_guard<std::mutex> lock(events_mutex_);
  configured_ = true;
  enabled_ = on;
}

bool EventsQueue::HasNewEvents() {
  std::lock_guard<std::mutex> lock(events_mutex_);
  return new_events_ && (!enabled_ || !queue_.empty());
}

void EventsQueue::MaybeFireCallback() {
  // While the callback runs, its end tests for new events and arms it.
  if (callback_busy_.load(std::memory_order_acquire)) return;
  {
    std::lock_guard<std::mutex> lock(rearm_mutex_);
    if (rearms_ >= kMaxRearms) return;  // a firing is queued already
    // With events at 0, 1, ... 9 ms, each arm moves the firing; the tenth sets it to 19 ms and
    // later ones return above.
    ++rearms_;
  }

  std::weak_ptr<EventsQueue> weak = weak_from_this();
  // Cancel and Schedule share one lock, so two arming threads cannot leave a task whose id is
  // lost.
  std::lock_guard<std::mutex> lock(timer_mutex_);
  timer_->Cancel(timer_id_);
  timer_id_ = timer_->Schedule(kDebounceMs, [weak] {
    if (Ptr self = weak.lock()) self->DoFireCallback();
  });
}

void EventsQueue::DoFireCallback() {
  bool expected = false;
  if (!callback_busy_.compare_exchange_strong(expected, true, std::memory_order_acquire)) return;
  {
    std::lock_guard<std::mutex> lock(rearm_mutex_);
    rearms_ = 0;
  }
  Callback callback;
  {
    std::lock_guard<std::mutex> lock(callback_field_mutex_);
    // Running a copy lets the host replace its callback from inside it without destroying the
    // function being run.
    callback = callback_;
  }
  if (callback) {
    {
      std::lock_guard<std::mutex> lock(events_mutex_);
      // Cleared before the call: an event added while the callback runs sets it again, and
      // clearing afterwards would lose that event.
      new_events_ = false;
    }
    callback();
  }
  // Released before the test: an event added from now on either is seen
  // here or finds the guard free and arms the callback itself.
  callback_busy_.store(false, std::memory_order_release);
  // Without a callback nothing was announced; setting one re-arms it.
  if (callback && HasNewEvents()) MaybeFireCallback();
}

std::string EventsQueue::GetEvents(int n) {
  size_t length;
  {
    std::lock_guard<std::mutex> lock(events_mutex_);
    length = queue_.size();
  }
  if (length == 0) return "";
  // For a negative n the length at entry is the limit, so busy producers cannot keep the loop
  // running. With n = 0 and events queued the result is "[]", not "".
  const size_t limit = n >= 0 ? static_cast<size_t>(n) : length;
  Json::Value array(Json::arrayValue);
  for (size_t i = 0; i < limit; ++i) {
    Json::Value event;
    // The lock is released between events, so another thread may empty the queue first and the
    // array comes out shorter.
    if (!GetNextEventAsJson(event)) break;
    array.append(std::move(event));
  }
  return JSON::ValueToString(array);
}

bool EventsQueue::GetNextEventAsJson(Json::Value& out) {
  // Tested before anything is taken, so without a model the events stay queued.
  if (!source_.HasModel()) return false;
  IDllEvent::Ptr event;
  {
    std::lock_guard<std::mutex> lock(events_mutex_);
    if (queue_.empty()) return false;
    event = std::move(queue_.front());
    queue_.pop_front();
    // The next drop counts as the first again and is logged at once.
    dropped_since_fetch_ = 0;
  }
  out = event->GetJson(source_);
  return true;
}

size_t EventsQueue::GetQueuedCount() {
  std::lock_guard<std::mutex> lock(events_mutex_);
  return queue_.size();
}

}  // namespace nexalis::control
