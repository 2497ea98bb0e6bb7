// The events queue: merging of duplicates, the switch between queue and
// callback-only, fetching as JSON text, the 10 ms debounce of the callback on
// a clock the test moves, the cap for a host that never fetches, and calls
// from host threads while the library's loop fires the callback.
#include "control/EventsQueue.h"

#include <gtest/gtest.h>

#include <atomic>
#include <condition_variable>
#include <mutex>
#include <string>
#include <thread>
#include <vector>

#include "common/core/WorkLoop.h"
#include "tests/support/EventsQueueDoubles.h"
#include "tests/support/Json.h"
#include "tests/support/LogCapture.h"

namespace nexalis::control {
namespace {

using Testing::FakeEventSource;
using Testing::LogCapture;
using Testing::ManualTimer;
using Testing::ParseJson;

class EventsQueueTest : public ::testing::Test {
 protected:
  void MakeQueue(size_t max_events = EventsQueue::kDefaultMaxEvents) {
    queue_ = EventsQueue::Create(source_, timer_, max_events);
  }
  // A callback that notes the clock each time it fires.
  void CountFirings() {
    queue_->SetEventCallback([this] { firings_.push_back(timer_->Now()); });
  }
  // "name/id" of every queued event, oldest first (drains the queue).
  std::vector<std::string> Drain() {
    std::vector<std::string> names;
    for (const Json::Value& event : ParseJson(queue_->GetEvents(-1))) {
      std::string id = event.isMember("id_comp") ? event["id_comp"].asString()
                       : event.isMember("id_cmd") ? event["id_cmd"].asString()
                                                  : event.get("nid", "").asString();
      names.push_back(event["event"].asString() + "/" + id);
    }
    return names;
  }

  FakeEventSource source_;
  std::shared_ptr<ManualTimer> timer_ = std::make_shared<ManualTimer>();
  EventsQueue::Ptr queue_;
  std::vector<int64_t> firings_;
};

IDllEvent::Ptr Status() { return std::make_shared<CDllEventStatus>(); }
IDllEvent::Ptr Computer(const char* id) { return CDllEventComputer::Create(id); }
IDllEvent::Ptr Chat(const char* nid) {
  Json::Value message(Json::objectValue);
  message["nid"] = nid;
  return IDllChatEvent::CreateEvent_ChatMessage(message);
}

TEST_F(EventsQueueTest, DuplicatesAreMergedIntoTheQueuedEvent) {
  struct Case {
    const char* label;
    std::vector<IDllEvent::Ptr> added;
    std::vector<std::string> queued;
  };
  const Case cases[] = {
      {"two status changes", {Status(), Status()}, {"status_changed/"}},
      {"computers per node id",
       {Computer("1"), Computer("2"), Computer("1"), Status(), Computer("2")},
       {"computer_changed/1", "computer_changed/2", "status_changed/"}},
      {"one result per command id",
       {CDllEventCommand::Create(5), CDllEventCommand::Create(6), CDllEventCommand::Create(5)},
       {"command_result/5", "command_result/6"}},
      {"chat events are never merged", {Chat("1"), Chat("1")}, {"chat_message/1", "chat_message/1"}},
      {"singletons of different names",
       {Status(), std::make_shared<CDllEventTeamInfo>(), std::make_shared<CDllEventTeamInfo>(), Status()},
       {"status_changed/", "team_info/"}},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.label);
    MakeQueue();
    queue_->EnableEventsQueue(true);
    for (const IDllEvent::Ptr& event : c.added) EXPECT_TRUE(queue_->AddEvent(event));
    EXPECT_EQ(Drain(), c.queued);
  }
}

TEST_F(EventsQueueTest, TaggedJsonEventsMergeByTagUntaggedNever) {
  MakeQueue();
  queue_->EnableEventsQueue(true);
  queue_->AddEvent(CDllEventConnectionStatus::Create(ParseJson(R"({"tag": "t1", "status": "connecting"})")));
  queue_->AddEvent(CDllEventConnectionStatus::Create(ParseJson(R"({"tag": "t1", "status": "done"})")));
  queue_->AddEvent(CDllEventConnectionStatus::Create(ParseJson(R"({"status": "done"})")));
  queue_->AddEvent(CDllEventConnectionStatus::Create(ParseJson(R"({"status": "done"})")));
  // The first of a merged pair stays (the stored copy is what it renders).
  EXPECT_EQ(queue_->GetEvents(-1),
            R"([{"event":"connection_status","status":"connecting"},{"event":"connection_status","status":"done"},)"
            R"({"event":"connection_status","status":"done"}])");
}

TEST_F(EventsQueueTest, FetchingCounts) {
  MakeQueue();
  queue_->EnableEventsQueue(true);
  EXPECT_EQ(queue_->GetEvents(-1), "");
  EXPECT_EQ(queue_->GetEvents(0), "");
  for (const char* id : {"1", "2", "3"}) queue_->AddEvent(Computer(id));

  EXPECT_EQ(queue_->GetEvents(0), "[]");
  EXPECT_EQ(queue_->GetQueuedCount(), 3u);
  EXPECT_EQ(queue_->GetEvents(1), R"([{"comp_info":{},"event":"computer_changed","id_comp":"1"}])");
  EXPECT_EQ(queue_->GetEvents(5), R"([{"comp_info":{},"event":"computer_changed","id_comp":"2"},)"
                                  R"({"comp_info":{},"event":"computer_changed","id_comp":"3"}])");
  EXPECT_EQ(queue_->GetQueuedCount(), 0u);

  // A fetched event is no longer a duplicate.
  queue_->AddEvent(Computer("1"));
  EXPECT_EQ(Drain(), std::vector<std::string>{"computer_changed/1"});
}

TEST_F(EventsQueueTest, WithoutAModelNothingIsFetched) {
  MakeQueue();
  queue_->EnableEventsQueue(true);
  queue_->AddEvent(Status());
  source_.has_model = false;
  Json::Value out;
  EXPECT_FALSE(queue_->GetNextEventAsJson(out));
  EXPECT_EQ(queue_->GetEvents(-1), "[]");
  EXPECT_EQ(queue_->GetQueuedCount(), 1u);
}

TEST_F(EventsQueueTest, QueueSwitch) {
  // A callback alone enables the queue; clearing it (never configured) disables it.
  MakeQueue();
  EXPECT_FALSE(queue_->AddEvent(Status()));
  CountFirings();
  EXPECT_TRUE(queue_->AddEvent(Status()));
  queue_->SetEventCallback(nullptr);
  EXPECT_FALSE(queue_->AddEvent(Computer("1")));
  EXPECT_EQ(Drain(), std::vector<std::string>{"status_changed/"});

  // A host that disabled the queue first keeps it disabled; its callback
  // still fires once per burst, with nothing to fetch.
  MakeQueue();
  firings_.clear();
  queue_->EnableEventsQueue(false);
  CountFirings();
  EXPECT_FALSE(queue_->AddEvent(Status()));
  EXPECT_FALSE(queue_->AddEvent(Computer("1")));
  timer_->Advance(EventsQueue::kDebounceMs);
  EXPECT_EQ(firings_.size(), 1u);
  EXPECT_EQ(queue_->GetEvents(-1), "");

  // Enabling it later keeps it enabled when the callback changes.
  queue_->EnableEventsQueue(true);
  queue_->SetEventCallback(nullptr);
  EXPECT_TRUE(queue_->AddEvent(Status()));
}

TEST_F(EventsQueueTest, CallbackFiresTenMsAfterTheLastEventOfABurst) {
  MakeQueue();
  CountFirings();
  const int64_t start = timer_->Now();
  for (int i = 0; i < 5; ++i) {  // 5 events, 3 ms apart
    queue_->AddEvent(Computer(std::to_string(i).c_str()));
    timer_->Advance(3);
  }
  // The last event came at start + 12.
  timer_->Advance(start + 12 + EventsQueue::kDebounceMs - 1 - timer_->Now());
  EXPECT_TRUE(firings_.empty());
  timer_->Advance(1);
  EXPECT_EQ(firings_, std::vector<int64_t>{start + 12 + EventsQueue::kDebounceMs});
  EXPECT_FALSE(queue_->HasNewEvents());
  timer_->Advance(1000);
  EXPECT_EQ(firings_.size(), 1u);
  EXPECT_EQ(timer_->QueuedTasks(), 0u);
}

TEST_F(EventsQueueTest, ALongBurstFiresTenMsAfterItsTenthEvent) {
  MakeQueue();
  CountFirings();
  // 15 events 1 ms apart: the tenth (at 9 ms) is the last that delays the
  // callback; the five after it are announced by that firing at 19 ms.
  for (int i = 0; i < 15; ++i) {
    queue_->AddEvent(Computer(std::to_string(i).c_str()));
    timer_->Advance(1);
  }
  timer_->Advance(100);
  EXPECT_EQ(firings_, std::vector<int64_t>{9 + EventsQueue::kDebounceMs});
  EXPECT_EQ(queue_->GetQueuedCount(), 15u);

  // After a firing the count starts again.
  const int64_t later = timer_->Now();
  queue_->AddEvent(Status());
  timer_->Advance(EventsQueue::kDebounceMs);
  EXPECT_EQ(firings_.back(), later + EventsQueue::kDebounceMs);
}

TEST_F(EventsQueueTest, EventsAddedByTheCallbackFireItAgain) {
  MakeQueue();
  int calls = 0;
  queue_->SetEventCallback([&] {
    firings_.push_back(timer_->Now());
    queue_->GetEvents(-1);
    if (++calls == 1) queue_->AddEvent(Computer("from-callback"));
  });
  queue_->AddEvent(Status());
  timer_->Advance(100);
  EXPECT_EQ(firings_, (std::vector<int64_t>{10, 20}));
}

TEST_F(EventsQueueTest, CallbackSetAfterEventsFires) {
  MakeQueue();
  queue_->EnableEventsQueue(true);
  queue_->AddEvent(Status());
  timer_->Advance(100);
  CountFirings();
  timer_->Advance(EventsQueue::kDebounceMs);
  EXPECT_EQ(firings_, std::vector<int64_t>{100 + EventsQueue::kDebounceMs});
}

TEST_F(EventsQueueTest, WithoutACallbackTheTimerDoesNotSpin) {
  // A host that polls without a callback (or none at all) leaves no timer
  // re-arming itself every 10 ms while its events wait.
  for (bool enabled : {true, false}) {
    SCOPED_TRACE(enabled);
    MakeQueue();
    queue_->EnableEventsQueue(enabled);
    queue_->AddEvent(Status());
    timer_->Advance(EventsQueue::kDebounceMs);
    EXPECT_EQ(timer_->QueuedTasks(), 0u);
  }
}

TEST_F(EventsQueueTest, AFullQueueDropsTheOldestWithALogLine) {
  LogCapture& log = LogCapture::Get();
  std::vector<uint32_t> forgotten;
  source_.pop_cmd_result = [&forgotten](uint32_t id) {
    forgotten.push_back(id);
    return Json::Value(Json::objectValue);
  };
  MakeQueue(3);
  queue_->EnableEventsQueue(true);
  queue_->AddEvent(CDllEventCommand::Create(1));
  queue_->AddEvent(Computer("a"));
  queue_->AddEvent(CDllEventCommand::Create(2));
  queue_->AddEvent(Computer("b"));
  queue_->AddEvent(Computer("c"));
  EXPECT_EQ(queue_->GetQueuedCount(), 3u);
  EXPECT_EQ(log.Find("Events queue is full").size(), 1u);
  EXPECT_TRUE(log.Contains("Events queue is full (3 events): dropped the oldest event 'command_result' (id '1')"));

  // The records of dropped results go on the loop, not under the producer's locks.
  EXPECT_TRUE(forgotten.empty());
  timer_->Advance(0);
  EXPECT_EQ(forgotten, std::vector<uint32_t>{1});
  EXPECT_EQ(Drain(), (std::vector<std::string>{"command_result/2", "computer_changed/b", "computer_changed/c"}));
}

TEST_F(EventsQueueTest, DropsAreLoggedOncePerIntervalUntilTheHostFetches) {
  LogCapture& log = LogCapture::Get();
  MakeQueue(1);
  queue_->EnableEventsQueue(true);
  queue_->AddEvent(Computer("first"));
  for (uint64_t i = 0; i < 2 * EventsQueue::kDropLogInterval; ++i) {
    queue_->AddEvent(Computer(std::to_string(i).c_str()));
  }
  EXPECT_EQ(log.Find("Events queue is full").size(), 3u);
  EXPECT_TRUE(log.Contains("Events queue is full (1 events): dropped the oldest event 'computer_changed' (id 'first')"));
  EXPECT_TRUE(log.Contains("Events queue is full (1 events): dropped 1000 events since the last fetch"));
  EXPECT_TRUE(log.Contains("Events queue is full (1 events): dropped 2000 events since the last fetch"));

  // A fetch starts a new episode with its own first line.
  EXPECT_EQ(Drain().size(), 1u);
  queue_->AddEvent(Computer("x"));
  queue_->AddEvent(Computer("y"));
  EXPECT_TRUE(log.Contains("Events queue is full (1 events): dropped the oldest event 'computer_changed' (id 'x')"));
  EXPECT_EQ(log.Find("Events queue is full").size(), 4u);
}

TEST_F(EventsQueueTest, AFiringIsNotRefusedWhileAHostThreadArms) {
  // After ten arms the queued firing is the only one left; a host thread
  // arming at that moment must not make it give up, or the callback never
  // fires again.
  for (int attempt = 0; attempt < 100; ++attempt) {
    SCOPED_TRACE(attempt);
    MakeQueue();
    firings_.clear();
    CountFirings();
    for (int i = 0; i < static_cast<int>(EventsQueue::kMaxRearms); ++i) {
      queue_->AddEvent(Computer(std::to_string(i).c_str()));
    }
    std::atomic<bool> stop{false};
    std::atomic<bool> arming{false};
    std::thread host([&] {
      while (!stop) {
        queue_->MaybeFireCallback();
        arming = true;
      }
    });
    while (!arming) std::this_thread::yield();
    timer_->Advance(EventsQueue::kDebounceMs);
    stop = true;
    host.join();
    ASSERT_EQ(firings_.size(), 1u);
  }
}

TEST(EventsQueueThreadsTest, HostThreadsAndTheLoopAtOnce) {
  // Host threads add events and fetch while the library's loop fires the
  // callback, which fetches too; every event is fetched exactly once.
  constexpr int kThreads = 4;
  constexpr int kEventsPerThread = 500;
  constexpr int kTotal = kThreads * kEventsPerThread;
  FakeEventSource source;
  Core::WorkLoop::Ptr loop = Core::WorkLoop::Create("wl:dll-test");
  loop->Launch();
  EventsQueue::Ptr queue = EventsQueue::Create(source, EventsQueue::MakeWorkLoopTimer(loop));

  std::mutex mutex;
  std::condition_variable all_fetched;
  int fetched = 0;
  auto count = [&](const std::string& text) {
    if (text.empty()) return;
    std::lock_guard<std::mutex> lock(mutex);
    fetched += static_cast<int>(ParseJson(text).size());
    if (fetched == kTotal) all_fetched.notify_all();
  };
  queue->SetEventCallback([&] { count(queue->GetEvents(-1)); });

  std::vector<std::thread> hosts;
  for (int t = 0; t < kThreads; ++t) {
    hosts.emplace_back([&, t] {
      for (int i = 0; i < kEventsPerThread; ++i) {
        queue->AddEvent(Computer((std::to_string(t) + "-" + std::to_string(i)).c_str()));
        if (i % 50 == 0) count(queue->GetEvents(7));
        if (i % 100 == 0) queue->SetEventCallback([&] { count(queue->GetEvents(-1)); });
      }
    });
  }
  for (std::thread& host : hosts) host.join();
  {
    std::unique_lock<std::mutex> lock(mutex);
    EXPECT_TRUE(all_fetched.wait_for(lock, std::chrono::seconds(20), [&] { return fetched == kTotal; }))
        << fetched << " of " << kTotal;
  }
  loop->Terminate(true);
  EXPECT_EQ(fetched, kTotal);
  EXPECT_EQ(queue->GetQueuedCount(), 0u);
}

}  // namespace
}  // namespace nexalis::control
