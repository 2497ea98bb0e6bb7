// Services: matching of personalities, publish and terminate notifications,
// exclusive open and seize, termination, busy state and the waits.
#include <gtest/gtest.h>

#include <atomic>
#include <mutex>
#include <string>
#include <thread>
#include <vector>

#include "platform/kernel/Kernel.h"
#include "tests/support/Eventually.h"
#include "tests/support/KernelTesting.h"

namespace nxkernel {
namespace {

using nexalis::Testing::Dictionary;
using nexalis::Testing::KernelTest;
using nexalis::Testing::Number;
using nexalis::Testing::Text;

// What the test drivers did, in order: "<tag> probe", "<tag> start", ...
struct Journal {
  // Guards both fields below. The drivers journal from whichever thread runs matching or
  // termination, and free() of TestDriver takes this lock directly.
  std::mutex mutex;
  std::vector<std::string> lines;
  // TestDriver instances destroyed since the last Clear(). Tests use it to see that instances
  // which lost or refused were really released.
  int freed = 0;

  void Add(const std::string& line) {
    std::lock_guard lock(mutex);
    lines.push_back(line);
  }
  // Answers a copy made under the lock, so a test compares a fixed snapshot while other threads
  // may still add lines.
  std::vector<std::string> Lines() {
    std::lock_guard lock(mutex);
    return lines;
  }
  int Freed() {
    std::lock_guard lock(mutex);
    return freed;
  }
  void Clear() {
    std::lock_guard lock(mutex);
    lines.clear();
    freed = 0;
  }
};
// Global because the kernel creates the drivers from the class name in their personality, which
// leaves a test no chance to hand them a journal of its own. The fixture clears it before each
// test.
Journal journal;

// Answers "?" when the property is missing or is not a string, so a client without a tag still
// shows up in a comparison.
std::string Tag(const IOService* service) {
  auto* tag = OSDynamicCast<OSString>(service->getProperty("Tag"));
  return tag ? tag->str() : "?";
}

// A driver steered by its personality: "Tag" names it in the journal,
// "ProbeAdd" is added to the score, "RefuseProbe" / "RefuseStart" /
// "RefuseTerminate" make it refuse.
class TestDriver : public IOService {
  NX_KERNEL_CLASS(TestDriver, IOService)
 public:
  // Journals before it may refuse, so a refused probe leaves its line too. Returning null takes
  // this instance out of the contest.
  IOService* probe(IOService* provider, int32_t* score) override {
    journal.Add(Tag(this) + " probe");
    // Presence alone decides here, whatever the value. A personality that should not refuse must
    // leave the key out; the other Refuse keys work the same way.
    if (getProperty("RefuseProbe")) return nullptr;
    // Adds to the score passed in, which starts as the personality's own. With a score of 10 and a
    // ProbeAdd of 50 the driver ends at 60 and beats a rival at 20.
    if (auto* add = OSDynamicCast<OSNumber>(getProperty("ProbeAdd"))) *score += add->unsigned32BitValue();
    return super::probe(provider, score);
  }
  // A refusal returns before super::start and writes a different line, so the journal tells a
  // failed start from a real one.
  bool start(IOService* provider) override {
    if (getProperty("RefuseStart")) {
      journal.Add(Tag(this) + " refuses start");
      return false;
    }
    journal.Add(Tag(this) + " start");
    return super::start(provider);
  }
  // Journaled before the base runs, so the order of the stop lines is the order in which the
  // services were told to stop.
  void stop(IOService* provider) override {
    journal.Add(Tag(this) + " stop");
    super::stop(provider);
  }
  // Refusing skips the base altogether, so the service stays active and attached. The unload test
  // relies on that.
  bool terminate(IOOptionBits options) override {
    if (getProperty("RefuseTerminate")) return false;
    return super::terminate(options);
  }
  // Journals the termination message and no other. Each message still goes on to the base for its
  // answer.
  IOReturn message(uint32_t type, IOService* provider, void* argument) override {
    if (type == kIOMessageServiceIsTerminated) journal.Add(Tag(this) + " told terminated");
    return super::message(type, provider, argument);
  }

 protected:
  // Counts first, because the object must not be used once super::free() has run.
  void free() override {
    {
      // The inner scope drops the lock before super::free(). If that released the last reference
      // to another TestDriver, its free() would lock this non-recursive mutex again on the same
      // thread and hang.
      std::lock_guard lock(journal.mutex);
      ++journal.freed;
    }
    super::free();
  }
};

// The provider class the test personalities match.
class TestNub : public IOService {
  NX_KERNEL_CLASS(TestNub, IOService)
};

// Builds a personality for TestDriver. A null category leaves the key out, so the kernel's default
// category applies. Extra keys such as "ProbeAdd" are set by the caller afterwards and can be read
// as properties of the driver instance.
OSPtr<OSDictionary> Personality(const char* tag, int score, const char* category = nullptr,
                                const char* providerClass = "TestNub") {
  OSPtr<OSDictionary> p = Dictionary({{kIOClassKey, Text("TestDriver")},
                                      {kIOProviderClassKey, Text(providerClass)},
                                      {kIOProbeScoreKey, Number(static_cast<uint32_t>(score))},
                                      {"Tag", Text(tag)}});
  // adopt takes over the reference Text returns and drops it at the end of the statement, leaving
  // the dictionary to hold the string.
  if (category) p->setObject(kIOMatchCategoryKey, OSPtr<OSString>::adopt(Text(category)).get());
  return p;
}

class IOServiceTest : public KernelTest {
 protected:
  // The journal is cleared after the base set-up, so nothing that is journaled or freed during it
  // counts towards the test.
  void SetUp() override {
    KernelTest::SetUp();
    journal.Clear();
  }
  // Registers and loads a module of the given personalities.
  void Load(const std::string& identifier, std::vector<OSPtr<OSDictionary>> personalities) {
    // The function given with the module registers the classes by name. Personalities name their
    // driver as text, so the class has to be registered before an instance can be made from it.
    Kexts::RegisterModule({identifier, std::move(personalities), [] {
                             OSMetaClass::registerClass<TestDriver>();
                             OSMetaClass::registerClass<TestNub>();
                           }});
    // A failed ASSERT leaves this helper but not the test that called it, so the test body carries
    // on after a failed load.
    ASSERT_EQ(Kexts::Load(identifier), kIOReturnSuccess);
  }
  // Makes a named nub attached below the given provider, or below IOResources when there is none.
  // It is not registered yet, so a test can still set properties before matching sees it.
  OSPtr<IOService> Nub(const char* name, IOService* provider = nullptr) {
    OSPtr<IOService> nub = OSPtr<IOService>::adopt(new TestNub);
    nub->init();
    nub->setName(name);
    nub->attach(provider ? provider : IOService::getResourceService());
    return nub;
  }
  // Lists the tags of the provider's clients, including any attached by hand. Tests that expect
  // several clients sort the result so as not to depend on the order of the links.
  static std::vector<std::string> Started(IOService* provider) {
    std::vector<std::string> tags;
    for (auto& client : provider->getClients()) tags.push_back(Tag(client.get()));
    return tags;
  }
};

TEST_F(IOServiceTest, HighestProbeScoreThatStartsWinsAndTheLosersAreReleased) {
  // Table: personalities (tag, score, probe adds, refuses start), the winner.
  struct Case {
    const char* name;
    std::vector<std::tuple<const char*, int, int, bool>> drivers;
    const char* winner;
  };
  // The three cases compare 10 with 20, then 10 + 50 = 60 with 20, and last 20 with 10 where the
  // 20 refuses to start and the next best has to take over.
  const Case cases[] = {
      {"personality score", {{"low", 10, 0, false}, {"high", 20, 0, false}}, "high"},
      {"probe raises the score", {{"low", 10, 50, false}, {"high", 20, 0, false}}, "low"},
      {"best refuses to start", {{"low", 10, 0, false}, {"high", 20, 0, true}}, "low"},
  };
  // Gives each case a module identifier of its own: "test.scores.0", then ".1" and ".2".
  int round = 0;
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    // Each case starts from a reset kernel and an empty journal, because the freed count below is
    // compared per case.
    Kernel::Control::Reset();
    journal.Clear();
    std::vector<OSPtr<OSDictionary>> personalities;
    for (auto& [tag, score, add, refuse] : c.drivers) {
      auto p = Personality(tag, score);
      p->setObject("ProbeAdd", OSPtr<OSNumber>::adopt(Number(static_cast<uint32_t>(add))).get());
      // Set only for a refusing driver, since the driver looks at whether the key is there and not
      // at its value.
      if (refuse) p->setObject("RefuseStart", kOSBooleanTrue);
      personalities.push_back(p);
    }
    Load("test.scores." + std::to_string(round++), personalities);
    OSPtr<IOService> nub = Nub("Nub");
    nub->registerService();
    // Compares the whole list, so a loser that stayed attached beside the winner would fail the
    // case as well.
    EXPECT_EQ(Started(nub.get()), std::vector<std::string>{c.winner});
    // With two drivers per case exactly one must have been freed. This has to be checked before
    // terminate(), which also lets go of the winner.
    EXPECT_EQ(journal.Freed(), static_cast<int>(c.drivers.size()) - 1);  // the losers are gone
    nub->terminate();
  }
}

TEST_F(IOServiceTest, EachMatchCategoryHasItsOwnWinner) {
  // Scores compete within a category only. In "A" 20 beats 10, while "b" starts with a mere 5
  // because nothing else is in "B".
  Load("test.categories", {Personality("a1", 10, "A"), Personality("a2", 20, "A"), Personality("b", 5, "B")});
  OSPtr<IOService> nub = Nub("Nub");
  nub->registerService();
  auto started = Started(nub.get());
  std::sort(started.begin(), started.end());
  EXPECT_EQ(started, (std::vector<std::string>{"a2", "b"}));
  // Registering again matches no taken category again.
  nub->registerService();
  EXPECT_EQ(Started(nub.get()).size(), 2u);
}

TEST_F(IOServiceTest, RefusedProbesAndOtherProviderClassesDoNotMatch) {
  auto refusing = Personality("refusing", 90);
  refusing->setObject("RefuseProbe", kOSBooleanTrue);
  // The second personality scores 50 but names a provider class that TestNub does not conform to,
  // so it drops out before any instance is made.
  Load("test.refusals", {refusing, Personality("elsewhere", 50, nullptr, "IOUSBHostDevice")});
  OSPtr<IOService> nub = Nub("Nub");
  nub->registerService();
  EXPECT_TRUE(Started(nub.get()).empty());
  // The single line shows that "elsewhere" never reached its probe.
  EXPECT_EQ(journal.Lines(), std::vector<std::string>{"refusing probe"});
  // The one freed object is the instance whose probe refused; it must not be kept after losing.
  EXPECT_EQ(journal.Freed(), 1);
}

TEST_F(IOServiceTest, LoadingAModuleMatchesTheServicesAlreadyRegistered) {
  // Registered while no personality fits it, so the driver found later can only have come from the
  // load.
  OSPtr<IOService> nub = Nub("Early");
  nub->registerService();
  Load("test.late", {Personality("late", 1)});
  EXPECT_EQ(Started(nub.get()), std::vector<std::string>{"late"});
  // Personality() does not set this key. The driver carries it because loading records the owning
  // module's identifier. The client pointer is not retained, but the link to the nub keeps it
  // alive.
  auto* owner = OSDynamicCast<OSString>(nub->getClient()->getProperty(kIOBundleIdentifierKey));
  ASSERT_NE(owner, nullptr);
  EXPECT_EQ(owner->str(), "test.late");
}

TEST_F(IOServiceTest, ResourceDriversStartBelowIOResources) {
  auto proxy = Dictionary({{kIOClassKey, Text("TestDriver")},
                           {kIOProviderClassKey, Text("IOResources")},
                           {kIOResourceMatchKey, Text("IOKit")},
                           {"Tag", Text("proxy")}});
  // Has a category of its own so that it can start beside "proxy". Both use the same driver class
  // and would otherwise compete for one place.
  auto root = Dictionary({{kIOClassKey, Text("TestDriver")},
                          {kIOProviderClassKey, Text("IOResources")},
                          {kIOResourceMatchKey, Text("IOKit")},
                          {kIOMatchCategoryKey, Text("Root")},
                          {"Tag", Text("root")}});
  // Also needs its own category: when IOResources is matched again the places of "proxy" and
  // "root" are taken, and a driver falling into either of them would not start.
  auto waiting = Dictionary({{kIOClassKey, Text("TestDriver")},
                             {kIOProviderClassKey, Text("IOResources")},
                             {kIOResourceMatchKey, Text("NotYetPublished")},
                             {kIOMatchCategoryKey, Text("Waiting")},
                             {"Tag", Text("waiting")}});
  Load("test.resources", {proxy, root, waiting});
  // On IOResources a personality without a category has its class as one.
  auto started = Started(IOService::getResourceService());
  std::sort(started.begin(), started.end());
  EXPECT_EQ(started, (std::vector<std::string>{"proxy", "root"}));
  // Publishing without a value stores true and matches IOResources again. The two running drivers
  // stay, the waiting one joins them, which makes three.
  IOService::publishResource("NotYetPublished");
  EXPECT_EQ(Started(IOService::getResourceService()).size(), 3u);
}

TEST_F(IOServiceTest, MatchingDictionariesByClassNameResourceAndProperty) {
  OSPtr<IOService> nub = Nub("NamedNub");
  nub->setProperty("locationID", 0x14100000ull, 32);
  nub->setProperty("Color", "blue");
  // getMatchingServices finds registered services only, whereas matchesDictionary would answer for
  // an unregistered one too. The loop below checks both.
  nub->registerService();
  struct Case {
    const char* name;
    // A creating reference, held raw in the table until the loop adopts it.
    OSDictionary* matching;
    bool matches;
  };
  OSPtr<OSNumber> location = OSPtr<OSNumber>::adopt(Number(0x14100000));
  OSPtr<OSNumber> otherLocation = OSPtr<OSNumber>::adopt(Number(0x14200000));
  OSPtr<OSString> blue = OSPtr<OSString>::adopt(Text("blue"));
  const Case cases[] = {
      {"class", IOService::serviceMatching("TestNub"), true},
      {"base class", IOService::serviceMatching("IOService"), true},
      {"other class", IOService::serviceMatching("IOUSBHostDevice"), false},
      {"name", IOService::nameMatching("NamedNub"), true},
      {"other name", IOService::nameMatching("Other"), false},
      {"USB key", IOService::propertyMatching("locationID", location.get(),
                                              IOService::serviceMatching("TestNub")),
       true},
      {"location in the table", [&] {
         // Sets the USB key directly in the class table, next to the provider class, instead of
         // going through propertyMatching.
         auto* d = IOService::serviceMatching("TestNub");
         d->setObject("locationID", location.get());
         return d;
       }(),
       true},
      {"other location", [&] {
         auto* d = IOService::serviceMatching("TestNub");
         // The class fits but 0x14200000 differs from the nub's 0x14100000. One failing key is
         // enough to reject the service.
         d->setObject("locationID", otherLocation.get());
         return d;
       }(),
       false},
      {"property", IOService::propertyMatching("Color", blue.get()), true},
      {"resource on a nub", IOService::resourceMatching("IOKit"), false},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    OSPtr<OSDictionary> matching = OSPtr<OSDictionary>::adopt(c.matching);
    EXPECT_EQ(nub->matchesDictionary(matching.get()), c.matches);
    auto found = IOService::getMatchingServices(matching.get());
    // Looks for the nub among the results instead of comparing the whole list, because a broad
    // dictionary such as the one for "IOService" finds other services as well.
    const bool foundNub = std::any_of(found.begin(), found.end(), [&](auto& s) { return s.get() == nub.get(); });
    EXPECT_EQ(foundNub, c.matches);
  }
  OSPtr<OSDictionary> resource = OSPtr<OSDictionary>::adopt(IOService::resourceMatching("IOKit"));
  // The same kind of dictionary was refused for the nub above: a resource match can be met by
  // IOResources alone.
  EXPECT_TRUE(IOService::getResourceService()->matchesDictionary(resource.get()));
}

// ---- notifications ----

struct Heard {
  std::mutex mutex;
  std::vector<std::string> names;
  // Static because notifiers take a plain function pointer. The target carries the Heard object
  // and refCon a label, so several notifiers can share one list, with entries such as "publish
  // Early".
  static bool Handler(void* target, void* refCon, IOService* service, IONotifier*) {
    auto* heard = static_cast<Heard*>(target);
    std::lock_guard lock(heard->mutex);
    heard->names.push_back(std::string(static_cast<const char*>(refCon)) + " " + service->getName());
    return true;
  }
  std::vector<std::string> Names() {
    std::lock_guard lock(mutex);
    return names;
  }
};

TEST_F(IOServiceTest, PublishNotifiersHearOfServicesAlreadyThereAndLaterOnes) {
  OSPtr<IOService> early = Nub("Early");
  early->registerService();
  Heard heard;
  OSPtr<OSDictionary> matching = OSPtr<OSDictionary>::adopt(IOService::serviceMatching("TestNub"));
  // The cast is needed because the parameter is a plain void pointer; the handler only reads the
  // text.
  IONotifier* publish = IOService::addMatchingNotification(gIOPublishNotification, matching.get(), Heard::Handler,
                                                           &heard, const_cast<char*>("publish"));
  IONotifier* first = IOService::addMatchingNotification(gIOFirstPublishNotification, matching.get(),
                                                         Heard::Handler, &heard, const_cast<char*>("first"));
  IONotifier* gone = IOService::addMatchingNotification(gIOTerminatedNotification, matching.get(), Heard::Handler,
                                                        &heard, const_cast<char*>("gone"));
  ASSERT_NE(publish, nullptr);
  ASSERT_NE(first, nullptr);
  ASSERT_NE(gone, nullptr);
  // Both publish notifiers were told of "Early" during the call that added them, on this thread,
  // so no wait is needed. The first-publish notifier hears of it although the service was
  // published before the notifier existed.
  EXPECT_EQ(heard.Names(), (std::vector<std::string>{"publish Early", "first Early"}));
  OSPtr<IOService> late = Nub("Late");
  late->registerService();
  late->registerService();  // published again: the first-publish notifier stays quiet
  early->terminate();
  // Two entries from adding the notifiers, two from the first registration of "Late", one from its
  // second and one from terminating "Early" make six.
  EXPECT_EQ(heard.Names(), (std::vector<std::string>{"publish Early", "first Early", "publish Late", "first Late",
                                                     "publish Late", "gone Early"}));
  // The notifiers point at the local Heard object, so they have to be removed before it goes out
  // of scope.
  publish->remove();
  first->remove();
  gone->remove();
  late->terminate();
  // Still six: a removed terminate notifier does not hear of "Late" going.
  EXPECT_EQ(heard.Names().size(), 6u);
  EXPECT_EQ(IOService::addMatchingNotification("IOServiceSomething", matching.get(), Heard::Handler, &heard),
            nullptr);
}

TEST_F(IOServiceTest, HigherPriorityNotifiersHearFirst) {
  Heard heard;
  OSPtr<OSDictionary> matching = OSPtr<OSDictionary>::adopt(IOService::nameMatching("Prio"));
  // Added first but with the lower priority, so the order heard below cannot come from the order
  // of adding.
  IONotifier* low = IOService::addMatchingNotification(gIOPublishNotification, matching.get(), Heard::Handler,
                                                       &heard, const_cast<char*>("low"), 1);
  IONotifier* high = IOService::addMatchingNotification(gIOPublishNotification, matching.get(), Heard::Handler,
                                                        &heard, const_cast<char*>("high"), 9);
  OSPtr<IOService> nub = Nub("Prio");
  nub->registerService();
  EXPECT_EQ(heard.Names(), (std::vector<std::string>{"high Prio", "low Prio"}));
  low->remove();
  high->remove();
}

TEST_F(IOServiceTest, RemovedNotifierDoesNotHearAgainAndWaitsForARunningHandler) {
  struct Slow {
    std::atomic<int> calls{0};
    std::atomic<bool> inside{false};
    std::atomic<bool> release{false};
    static bool Handler(void* target, void*, IOService*, IONotifier*) {
      // Parks the thread that publishes the service until the test sets release. This holds the
      // handler open long enough for remove() to meet it.
      auto* slow = static_cast<Slow*>(target);
      slow->inside = true;
      while (!slow->release) std::this_thread::yield();
      slow->inside = false;
      ++slow->calls;
      return true;
    }
  } slow;
  OSPtr<OSDictionary> matching = OSPtr<OSDictionary>::adopt(IOService::nameMatching("Slow"));
  IONotifier* n = IOService::addMatchingNotification(gIOPublishNotification, matching.get(), Slow::Handler, &slow);
  OSPtr<IOService> nub = Nub("Slow");
  // Runs on its own thread because the handler is called on the registering thread and blocks
  // there; the test thread must stay free to release it.
  std::thread registering([&] { nub->registerService(); });
  ASSERT_TRUE(nexalis::Testing::Eventually([&] { return slow.inside.load(); }));
  std::atomic<bool> removed{false};
  // Also on its own thread, since remove() may block until the handler ends.
  std::thread removing([&] {
    n->remove();
    removed = true;
  });
  // remove() returns only once the running handler has ended.
  slow.release = true;
  removing.join();
  // Checked before the registering thread is joined, so what it relies on is the wait inside
  // remove().
  EXPECT_FALSE(slow.inside.load());
  registering.join();
  nub->registerService();
  // The second registration matches the same dictionary, yet the count stays at the one call made
  // before the removal.
  EXPECT_EQ(slow.calls.load(), 1);
}

// ---- open, close and seize ----

// A client that holds its provider open and answers a request to close as
// its "Answer" property says; it closes when "Yields" is set.
class Holder : public IOService {
  NX_KERNEL_CLASS(Holder, IOService)
 public:
  // Handles the request to close and leaves other messages to the base, including the announcement
  // of an attempted open.
  IOReturn message(uint32_t type, IOService* provider, void* argument) override {
    if (type != kIOMessageServiceIsRequestingClose) return super::message(type, provider, argument);
    // Counted before deciding, so refused requests are included.
    ++requests;
    if (getProperty("Yields")) {
      // Runs while the provider is still inside its open() call on this thread. Closing here is
      // what frees the service for the seizing client; the returned value does not decide it.
      provider->close(this);
      return kIOReturnSuccess;
    }
    return kIOReturnExclusiveAccess;
  }
  int requests = 0;
};

TEST_F(IOServiceTest, OpenIsExclusiveAndSeizeAsksTheHolderToClose) {
  OSPtr<IOService> device = Nub("Device");
  OSPtr<Holder> stub = OSPtr<Holder>::adopt(new Holder);
  stub->init();
  OSPtr<Holder> other = OSPtr<Holder>::adopt(new Holder);
  other->init();
  ASSERT_TRUE(device->open(stub.get()));
  EXPECT_TRUE(device->isOpen());
  EXPECT_TRUE(device->isOpen(stub.get()));
  EXPECT_FALSE(device->isOpen(other.get()));
  EXPECT_FALSE(device->open(other.get()));
  // An ordinary open fails without asking the holder for anything; only a seizing one sends the
  // request.
  EXPECT_EQ(stub->requests, 0);
  // A holder that will not give the device up keeps it.
  EXPECT_FALSE(device->open(other.get(), kIOServiceSeize));
  EXPECT_EQ(stub->requests, 1);
  EXPECT_TRUE(device->isOpen(stub.get()));
  // One that closes loses it to the seizing client.
  stub->setProperty("Yields", true);
  EXPECT_TRUE(device->open(other.get(), kIOServiceSeize));
  // The count runs on from the refused seize above: one request then and one now.
  EXPECT_EQ(stub->requests, 2);
  EXPECT_TRUE(device->isOpen(other.get()));
  device->close(stub.get());  // not the holder: changes nothing
  EXPECT_TRUE(device->isOpen(other.get()));
  device->close(other.get());
  EXPECT_FALSE(device->isOpen());
  device->terminate();
  // Nobody holds the device any more, so being inactive is the one thing that can refuse this
  // open.
  EXPECT_FALSE(device->open(stub.get()));  // inactive services do not open
}

// ---- termination ----

TEST_F(IOServiceTest, TerminateTakesClientsAlongLeavesFirst) {
  Load("test.terminate", {Personality("driver", 1)});
  OSPtr<IOService> nub = Nub("Nub");
  OSPtr<IOService> grandchild = OSPtr<IOService>::adopt(new TestNub);
  nub->registerService();
  IOService* driver = nub->getClient();
  ASSERT_NE(driver, nullptr);
  // Termination detaches the driver and the registry lets go of it. This reference keeps it alive
  // for the checks that follow.
  OSPtr<IOService> keepDriver = OSPtr<IOService>::retain(driver);
  grandchild->init();
  grandchild->setProperty("Tag", "grandchild-driver");
  // A second driver below the first, started by hand.
  OSPtr<IOService> below = OSPtr<IOService>::adopt(new TestDriver);
  below->init();
  below->setProperty("Tag", "below");
  // Attach comes before start, and both are done by hand because no personality matches this
  // driver.
  ASSERT_TRUE(below->attach(driver));
  ASSERT_TRUE(below->start(driver));
  // Leaves the driver held open by its client, so that termination has something to close.
  ASSERT_TRUE(driver->open(below.get()));
  // Drops the lines and the count from matching and starting, so the comparison below covers
  // termination alone.
  journal.Clear();

  EXPECT_TRUE(nub->terminate());
  EXPECT_FALSE(nub->terminate());  // already inactive
  EXPECT_TRUE(nub->isInactive());
  EXPECT_TRUE(driver->isInactive());
  EXPECT_TRUE(below->isInactive());
  // The messages run from the top down and the stops from the leaf up, so a client is stopped
  // while its provider has not been stopped yet. The nub is absent because TestNub journals
  // nothing.
  EXPECT_EQ(journal.Lines(), (std::vector<std::string>{"driver told terminated", "below told terminated",
                                                       "below stop", "driver stop"}));
  EXPECT_FALSE(driver->isOpen());  // what the stopped client held is closed
  EXPECT_EQ(nub->getProvider(), nullptr);
  EXPECT_TRUE(nub->getClients().empty());
  EXPECT_EQ(driver->getProvider(), nullptr);
  EXPECT_FALSE(IORegistryEntry::fromPath("IOService:/IOResources/Nub"));
  keepDriver.reset();
  // The driver "below" is a TestDriver too, but the test still holds it, so it does not count
  // here.
  EXPECT_EQ(journal.Freed(), 1);  // the matched driver went with its last reference
}

TEST_F(IOServiceTest, AClientWithAnotherActiveProviderStays) {
  OSPtr<IOService> a = Nub("A");
  OSPtr<IOService> b = Nub("B");
  OSPtr<IOService> shared = OSPtr<IOService>::adopt(new TestDriver);
  shared->init();
  shared->attach(a.get());
  shared->attach(b.get());
  a->terminate();
  EXPECT_FALSE(shared->isInactive());
  // "A" was attached first and used to be the first parent. Once its link is gone the first parent
  // is "B".
  EXPECT_EQ(shared->getProvider(), b.get());
  b->terminate();
  EXPECT_TRUE(shared->isInactive());
}

TEST_F(IOServiceTest, UnloadIsRefusedWhileAnInstanceRefusesToTerminate) {
  // The instance gets no name, so its path uses the class name "TestDriver".
  auto stubborn = Dictionary({{kIOClassKey, Text("TestDriver")},
                              {kIOProviderClassKey, Text("IOResources")},
                              {kIOResourceMatchKey, Text("IOKit")},
                              {"Tag", Text("stubborn")},
                              {"RefuseTerminate", OSBoolean::withBoolean(true)}});
  Load("test.stubborn", {stubborn});
  ASSERT_TRUE(IORegistryEntry::fromPath("IOService:/IOResources/TestDriver"));
  // Unloading has to terminate the module's instances first. One refusal leaves the module loaded
  // and the instance in the registry, as the next lines check.
  EXPECT_EQ(Kexts::Unload("test.stubborn"), kIOReturnBusy);
  EXPECT_TRUE(Kexts::IsLoaded("test.stubborn"));
  auto instance = IORegistryEntry::fromPath("IOService:/IOResources/TestDriver");
  ASSERT_TRUE(instance);
  // The driver tests for the key's presence, so removing it is enough to let the next unload
  // through.
  instance->removeProperty("RefuseTerminate");
  EXPECT_EQ(Kexts::Unload("test.stubborn"), kIOReturnSuccess);
  EXPECT_FALSE(Kexts::IsLoaded("test.stubborn"));
  EXPECT_FALSE(IORegistryEntry::fromPath("IOService:/IOResources/TestDriver"));
  // An unloaded module is answered like one that was never loaded.
  EXPECT_EQ(Kexts::Unload("test.stubborn"), kIOReturnNotFound);
  EXPECT_EQ(Kexts::Load("test.never.registered"), kIOReturnNotFound);
}

TEST_F(IOServiceTest, InterestNotifiersHearTheMessagesOfTheService) {
  struct Interest {
    std::vector<uint32_t> types;
    // Needs no lock: the messages arrive on the thread that sends them, which is the test's own.
    static IOReturn Handler(void* target, void*, uint32_t type, IOService*, void*, size_t) {
      static_cast<Interest*>(target)->types.push_back(type);
      return kIOReturnSuccess;
    }
  } interest;
  OSPtr<IOService> nub = Nub("Watched");
  IONotifier* n = nub->registerInterest(gIOGeneralInterest, Interest::Handler, &interest);
  ASSERT_NE(n, nullptr);
  EXPECT_EQ(nub->registerInterest("IOBusyInterest", Interest::Handler, &interest), nullptr);
  nub->messageClients(kIOMessageDeviceHasPoweredOn);
  nub->terminate();
  // The test sends the first message itself; the second comes from terminate().
  EXPECT_EQ(interest.types, (std::vector<uint32_t>{kIOMessageDeviceHasPoweredOn, kIOMessageServiceIsTerminated}));
  n->remove();
}

// An open is announced to the interested parties first, with the opening
// client; a refused open is announced as well.
TEST_F(IOServiceTest, AnOpenIsAnnouncedToTheInterestedParties) {
  struct Interest {
    std::vector<std::pair<uint32_t, void*>> heard;
    // Overwritten by each message. It is checked after the first open only, because during the
    // second the service is already held and the value turns false.
    bool childThere = false;
    IOService* nub = nullptr;
    static IOReturn Handler(void* target, void*, uint32_t type, IOService* provider, void* argument, size_t) {
      auto* self = static_cast<Interest*>(target);
      self->heard.emplace_back(type, argument);
      // The opening client is already below the service, and the service
      // is not locked: it can be asked.
      self->childThere = !provider->getChildren(gIOServicePlane).empty() && !provider->isOpen();
      return kIOReturnSuccess;
    }
  } interest;
  OSPtr<IOService> nub = Nub("Opened");
  // Attached below the nub beforehand, which is what lets the handler see a child there.
  OSPtr<IOService> driver = Nub("Driver", nub.get());
  OSPtr<IOService> other = Nub("Other", nub.get());
  IONotifier* n = nub->registerInterest(gIOGeneralInterest, Interest::Handler, &interest);
  ASSERT_NE(n, nullptr);
  ASSERT_TRUE(nub->open(driver.get()));
  EXPECT_TRUE(interest.childThere);
  EXPECT_FALSE(nub->open(other.get()));
  EXPECT_EQ(interest.heard, (std::vector<std::pair<uint32_t, void*>>{{kIOMessageServiceIsAttemptingOpen, driver.get()},
                                                                     {kIOMessageServiceIsAttemptingOpen, other.get()}}));
  nub->close(driver.get());
  n->remove();
}

// ---- busy state and waits ----

TEST_F(IOServiceTest, BusyClientsMakeTheirProviderBusy) {
  OSPtr<IOService> nub = Nub("Nub");
  OSPtr<IOService> client = Nub("Client", nub.get());
  client->adjustBusy(1);
  client->adjustBusy(1);
  EXPECT_EQ(client->getBusyState(), 2u);
  // The client's count is 2, but a busy client adds just one to its provider.
  EXPECT_EQ(nub->getBusyState(), 1u);
  // Bringing the client to 0 in one step also takes back the single count its provider carried.
  client->adjustBusy(-2);
  EXPECT_EQ(nub->getBusyState(), 0u);
  // A time-out of 0 still succeeds when the service is already quiet.
  EXPECT_EQ(nub->waitQuiet(0), kIOReturnSuccess);
}

TEST_F(IOServiceTest, WaitQuietTimesOutOnVirtualAndShortRealTime) {
  OSPtr<IOService> nub = Nub("Busy");
  nub->adjustBusy(1);
  // On the virtual clock the one-second wait moves the time forward without really sleeping, so
  // the elapsed time can be checked below.
  KernelClock::Control::UseVirtualTime(true);
  const uint64_t before = mach_absolute_time();
  EXPECT_EQ(nub->waitQuiet(1000ull * kMillisecondScale), kIOReturnTimeout);
  EXPECT_GE(mach_absolute_time() - before, 1000ull * kMillisecondScale);
  KernelClock::Control::UseVirtualTime(false);
  EXPECT_EQ(nub->waitQuiet(2ull * kMillisecondScale), kIOReturnTimeout);
  // Either order is fine. If the count falls before the wait begins, waitQuiet returns at once;
  // otherwise the change wakes it.
  std::thread quieting([&] { nub->adjustBusy(-1); });
  EXPECT_EQ(nub->waitQuiet(), kIOReturnSuccess);
  quieting.join();
}

TEST_F(IOServiceTest, WaitForMatchingServiceTimesOutOrFindsALaterOne) {
  OSPtr<OSDictionary> matching = OSPtr<OSDictionary>::adopt(IOService::nameMatching("Later"));
  KernelClock::Control::UseVirtualTime(true);
  const uint64_t before = mach_absolute_time();
  EXPECT_EQ(IOService::waitForMatchingService(matching.get(), 1000ull * kMillisecondScale), nullptr);
  // An exact comparison works because nothing but the wait moves the virtual clock here.
  EXPECT_EQ(mach_absolute_time() - before, 1000ull * kMillisecondScale);
  KernelClock::Control::UseVirtualTime(false);
  EXPECT_EQ(IOService::waitForMatchingService(matching.get(), 2ull * kMillisecondScale), nullptr);

  OSPtr<IOService> later = Nub("Later");
  std::thread publishing([&] { later->registerService(); });
  // The result is already retained, hence adopt. The wait succeeds whether the service is
  // registered before or after it starts.
  OSPtr<IOService> found = OSPtr<IOService>::adopt(IOService::waitForMatchingService(matching.get()));
  publishing.join();
  EXPECT_EQ(found.get(), later.get());
  OSPtr<OSDictionary> resources = OSPtr<OSDictionary>::adopt(IOService::resourceMatching("IOKit"));
  // A time-out of 0 is enough for a service that is already registered.
  OSPtr<IOService> resource = OSPtr<IOService>::adopt(IOService::waitForMatchingService(resources.get(), 0));
  EXPECT_EQ(resource.get(), IOService::getResourceService());
}

// ---- user clients ----

TEST_F(IOServiceTest, NewUserClientRefusesWhatIsNoUserClient) {
  OSPtr<IOService> nub = Nub("Opened");
  IOUserClient* client = nullptr;
  // The checks go through the stages in order: no class property, then a name no class answers to,
  // then a class that exists but is not a user client.
  EXPECT_EQ(nub->newUserClient(kernel_task, nullptr, 1, nullptr, &client), kIOReturnUnsupported);
  nub->setProperty(kIOUserClientClassKey, "NoSuchUserClientClass");
  EXPECT_EQ(nub->newUserClient(kernel_task, nullptr, 1, nullptr, &client), kIOReturnNoMemory);
  // No module is loaded in this test, so the class is registered by hand to make its name resolve.
  OSMetaClass::registerClass<TestNub>();
  nub->setProperty(kIOUserClientClassKey, "TestNub");  // a service, not a user client
  // TestNub inherits the base initAsUserClient, which answers null, and that counts as a refused
  // initialisation.
  EXPECT_EQ(nub->newUserClient(kernel_task, nullptr, 1, nullptr, &client), kIOReturnBadArgument);
  EXPECT_EQ(client, nullptr);
  // The rejected object was not left attached below the service.
  EXPECT_TRUE(nub->getClients().empty());
}

}  // namespace
}  // namespace nxkernel
