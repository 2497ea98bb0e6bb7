// The interface monitor's platform-neutral part with a scripted backend: the
// order and de-duplication of records, the refresh schedule (on a shortened
// clock) and who is notified when.
#include "common/natt/Info.h"

#include <arpa/inet.h>
#include <gtest/gtest.h>

#include <chrono>
#include <condition_variable>
#include <mutex>
#include <vector>

#include "tests/support/LogLines.h"

namespace nexalis::Net::Info {
namespace {

using boost::asio::ip::make_address;
using Testing::LogCapture;

constexpr auto kBound = std::chrono::seconds(20);
// A schedule so slow that only refreshes the test asks for happen.
constexpr int64_t kFrozenSecondMs = 100000;

// A backend whose configuration the test sets.
class Scripted : public Common {
 public:
  explicit Scripted(int64_t secondMs) : Common(Options{secondMs}) {}
  ~Scripted() override { StopLoop(); }

  bool Update(Interfaces& out) override {
    std::lock_guard<std::mutex> lock(mutex_);
    for (const Interface& i : next_) out.insert(i);
    ++updates_;
    return true;
  }
  void Shutdown() override { ShutdownCommon(); }

  void Set(std::vector<Interface> next) {
    std::lock_guard<std::mutex> lock(mutex_);
    next_ = std::move(next);
  }
  int Updates() {
    std::lock_guard<std::mutex> lock(mutex_);
    return updates_;
  }
  // Runs nothing but waits until every task queued so far has run.
  void Drain() { GetLoop()->PerformSync([] {}); }

 private:
  std::mutex mutex_;
  std::vector<Interface> next_;
  int updates_ = 0;
};

// What one client received.
class Recorder {
 public:
  ClientCallback Callback() {
    return [this](const Interfaces& list) {
      std::lock_guard<std::mutex> lock(mutex_);
      lists_.push_back(list);
      changed_.notify_all();
    };
  }
  size_t Count() {
    std::lock_guard<std::mutex> lock(mutex_);
    return lists_.size();
  }
  bool WaitCount(size_t n) {
    std::unique_lock<std::mutex> lock(mutex_);
    return changed_.wait_for(lock, kBound, [&] { return lists_.size() >= n; });
  }
  Interfaces Last() {
    std::lock_guard<std::mutex> lock(mutex_);
    return lists_.empty() ? Interfaces() : lists_.back();
  }

 private:
  std::mutex mutex_;
  std::condition_variable changed_;
  std::vector<Interfaces> lists_;
};

Interface Service(uint32_t index, const std::string& mac, std::vector<std::string> addresses) {
  Interface i;
  i.index = index;
  i.name = "en" + std::to_string(index);
  i.mac = mac;
  for (const auto& a : addresses) i.AddAddress(make_address(a));
  return i;
}

class InfoTest : public ::testing::Test {
 protected:
  void SetUp() override { LogCapture::Get().Clear(); }
};

TEST_F(InfoTest, RecordOrderAndAddresses) {
  Interface a = Service(0, "aa:00", {"fe80::1%1", "10.0.0.2", "0.0.0.0", "::", "10.0.0.1"});
  // Unspecified addresses are skipped; ipv4 is the first IPv4 added, not the
  // lowest; the set holds IPv4 before IPv6.
  ASSERT_EQ(a.addresses.size(), 3u);
  EXPECT_EQ(a.ipv4, htonl(0x0A000002));
  EXPECT_TRUE(a.addresses.begin()->is_v4());
  EXPECT_EQ(a.addresses.begin()->to_string(), "10.0.0.1");
  EXPECT_TRUE(a.addresses.rbegin()->is_v6());
  EXPECT_EQ(a.router_mac, "00-00-00-00-00-00");

  struct Case {
    const char* name;
    Interface left;
    Interface right;
    bool less;
  } cases[] = {
      {"mac decides first", Service(9, "aa:00", {"10.0.0.9"}), Service(0, "bb:00", {"10.0.0.1"}), true},
      {"shorter mac that is a prefix first", Service(0, "aa", {"10.0.0.9"}), Service(0, "aa:00", {}), true},
      {"then addresses", Service(0, "aa", {"10.0.0.1"}), Service(0, "aa", {"10.0.0.2"}), true},
      {"IPv4 before IPv6", Service(0, "aa", {"255.255.255.255"}), Service(0, "aa", {"::1"}), true},
      {"IPv6 scope id after bytes", Service(0, "aa", {"fe80::1%1"}), Service(0, "aa", {"fe80::1%2"}), true},
      {"fewer addresses first", Service(0, "aa", {"10.0.0.1"}), Service(0, "aa", {"10.0.0.1", "10.0.0.2"}), true},
      {"index and name do not count", Service(1, "aa", {"10.0.0.1"}), Service(0, "aa", {"10.0.0.1"}), false},
  };
  for (const auto& c : cases) {
    EXPECT_EQ(c.left < c.right, c.less) << c.name;
    EXPECT_FALSE(c.less && c.right < c.left) << c.name;
  }

  // Two services on one interface with the same addresses are one record:
  // the one inserted first stays.
  Interfaces set;
  set.insert(Service(0, "aa:00", {"10.0.0.1"}));
  set.insert(Service(1, "aa:00", {"10.0.0.1"}));
  set.insert(Service(2, "aa:00", {"10.0.0.1", "fe80::1%3"}));
  ASSERT_EQ(set.size(), 2u);
  EXPECT_EQ(set.begin()->index, 0u);
}

TEST_F(InfoTest, ClientsAreNotifiedOncePerRefreshAndNewClientsAtOnce) {
  Scripted monitor(kFrozenSecondMs);
  monitor.Set({Service(0, "aa:00", {"10.0.0.1"}), Service(1, "aa:00", {"10.0.0.1"})});
  monitor.Startup();

  // Before the first refresh a client gets nothing.
  Recorder first, second;
  const int firstId = monitor.AddClient(first.Callback());
  EXPECT_EQ(firstId, 1);
  monitor.Drain();
  EXPECT_EQ(first.Count(), 0u);
  EXPECT_TRUE(Testing::Logged("No Interfaces info yet"));

  monitor.ScheduleUpdate(0);
  ASSERT_TRUE(first.WaitCount(1));
  EXPECT_EQ(first.Last().size(), 1u);  // the duplicate service is one record

  // A client that arrives after a refresh gets the current list at once; the
  // others are not told again.
  const int secondId = monitor.AddClient(second.Callback());
  EXPECT_EQ(secondId, 2);
  ASSERT_TRUE(second.WaitCount(1));
  monitor.Drain();
  EXPECT_EQ(first.Count(), 1u);
  ASSERT_EQ(second.Last().size(), 1u);
  EXPECT_EQ(second.Last().begin()->mac, first.Last().begin()->mac);

  // Every refresh notifies every client, also when nothing changed.
  monitor.ScheduleUpdate(0);
  ASSERT_TRUE(first.WaitCount(2));
  ASSERT_TRUE(second.WaitCount(2));

  // A removed client hears nothing more; an unknown id changes nothing.
  monitor.RemoveClient(firstId);
  monitor.RemoveClient(4711);
  monitor.Set({Service(0, "cc:00", {"10.0.0.3"})});
  monitor.ScheduleUpdate(0);
  ASSERT_TRUE(second.WaitCount(3));
  monitor.Drain();
  EXPECT_EQ(first.Count(), 2u);
  EXPECT_EQ(second.Last().begin()->mac, "cc:00");
  EXPECT_EQ(monitor.AddClient([](const Interfaces&) {}), 3);  // ids are never reused
  monitor.Shutdown();
}

TEST_F(InfoTest, StartRunsThreeRefreshesThatNotifyEveryClient) {
  constexpr int64_t kSecondMs = 5;  // refreshes after 15, 40 and 90 ms
  Scripted monitor(kSecondMs);
  monitor.Set({Service(0, "aa:00", {"10.0.0.1"})});
  Recorder a, b;
  monitor.AddClient(a.Callback());
  monitor.AddClient(b.Callback());
  monitor.Startup();
  ASSERT_TRUE(a.WaitCount(3));
  ASSERT_TRUE(b.WaitCount(3));
  EXPECT_EQ(monitor.Updates(), 3);
  EXPECT_EQ(Testing::LoggedCount("Scheduling Interfaces update"), 1u);
  // A second start only warns.
  monitor.Startup();
  EXPECT_TRUE(Testing::Logged("WorkLoop is already working"));
  monitor.Shutdown();
  monitor.Shutdown();
  EXPECT_TRUE(Testing::Logged("WorkLoop was terminated"));
}

TEST_F(InfoTest, RefreshWithoutClientsStillReadsTheConfiguration) {
  Scripted monitor(kFrozenSecondMs);
  monitor.Startup();
  monitor.ScheduleUpdate(0);
  ASSERT_TRUE(LogCapture::Get().WaitFor("No clients to notified"));
  EXPECT_EQ(monitor.Updates(), 1);
  monitor.Shutdown();
}

}  // namespace
}  // namespace nexalis::Net::Info
