/*
 * Feeds JSON reports and commands into a scoped model and checks the nodes, connections, shared
 * device list and login state that result. The fixture installs a test clock and a model, builds
 * computer reports through a helper, and flattens the shared list into "node/device" texts so that
 * content and order are compared together. Tests that count notifications attach their observers
 * after the setup reports, so the counters cover only the steps under test.
 */
#include "gui/model/Model.h"

#include <gtest/gtest.h>

#include "gui/model/Connection.h"
#include "gui/model/Node.h"
#include "gui/rx/Clock.h"
#include "gui/testing/TestClock.h"
#include "tests/support/Json.h"
#include "tests/support/LogCapture.h"

namespace nexalis::gui {
namespace {

using nexalis::Testing::LogCapture;
using nexalis::Testing::ParseJson;

class ModelTest : public ::testing::Test {
 protected:
  Model& model() { return scoped.get(); }

  void report(const std::string& json) { model().update(ParseJson(json)); }

  // A computer with one device per (id, status) pair.
  void computer(const std::string& id, const std::string& extra,
                const std::vector<std::pair<std::string, std::string>>& devices) {
    // The extra text is pasted between braces, so callers pass bare members such as "local": true.
    // The id and the device list are set afterwards and win over members of the same name.
    Json::Value comp = ParseJson("{" + extra + "}");
    comp["id_comp"] = id;
    // Only a default: a status given in the extra text is kept.
    if (!comp.isMember("status")) comp["status"] = "online";
    Json::Value list(Json::arrayValue);
    for (const auto& [deviceId, status] : devices) {
      Json::Value device;
      device["id_device"] = deviceId;
      device["kind"] = "usbdevice";
      device["name"] = deviceId;
      device["status"] = status;
      device["usb_info"]["class"] = 255;
      list.append(device);
    }
    // The report carries the full list of devices, so leaving one out in a later call reports it
    // as gone.
    comp["devices"] = list;
    model().update(comp);
  }

  std::vector<std::string> shared() {
    std::vector<std::string> ids;
    for (const auto& device : model().sharedDevices.get()) {
      // A device refers to its node weakly. A node that no longer exists shows up as "<nil>" in
      // the comparison instead of crashing the test.
      std::shared_ptr<Node> node = device->node.lock();
      ids.push_back((node ? node->id() : std::string("<nil>")) + "/" + device->id);
    }
    return ids;
  }

  // The order of these members matters: the clock is in place before the model is built, and
  // members are destroyed in reverse, so the model goes first.
  Testing::TestClock clock;
  rx::ScopedClock installClock{clock};
  ScopedModel scoped;
};

TEST_F(ModelTest, ComputerWithoutUsableIdOrStatusChangesNothing) {
  LogCapture& log = LogCapture::Get(0);
  // An id must be usable text, so the text "0" and the number 7 are refused like a missing id. The
  // status must be a known word in exact case: "busy", "Online" and true all fail. The last two
  // reports are not objects at all.
  const char* const cases[] = {
      R"({"id_comp": "0", "status": "online"})",
      R"({"id_comp": "", "status": "online"})",
      R"({"status": "online"})",
      R"({"id_comp": 7, "status": "online"})",
      R"({"id_comp": "n1", "status": "busy"})",
      R"({"id_comp": "n1"})",
      R"({"id_comp": "n1", "status": "Online"})",
      R"({"id_comp": "n1", "status": true})",
      R"(["n1", "online"])",
      R"("n1")",
  };
  int writes = 0;
  // One counter spans all the cases, while the log is cleared before each so that exactly one line
  // can be expected per report.
  rx::ScopedDisposable watch(model().sharedDevices.observe([&](const auto&) { ++writes; }));
  for (const char* text : cases) {
    SCOPED_TRACE(text);
    log.Clear();
    report(text);
    EXPECT_EQ(log.Find("node id in't present in json: ").size(), 1u);
    EXPECT_TRUE(model().nodes.empty());
  }
  EXPECT_EQ(writes, 0);
}

TEST_F(ModelTest, SharedDevicesFollowTheComputerOrder) {
  // Hosts order first (no host is the empty text); for equal hosts the other
  // computers come before this one; then node id, then device id.
  computer("m5", R"("local": true)", {{"d2", "onl"}, {"d1", "lst"}});
  computer("z9", "", {{"x", "onl"}});
  computer("a1", "", {{"y", "onl"}});
  computer("h1", R"("email": "b@example.com")", {{"q", "onl"}});
  computer("h2", R"("email": "a@example.com")", {{"r", "onl"}});

  // a1, z9 and m5 have no host and lead. m5 is this computer, so it follows z9 although its id
  // sorts before it. h2 precedes h1 because its host a@ sorts before b@. Within m5, d1 precedes d2
  // by id, whatever their statuses or the reported order.
  EXPECT_EQ(shared(), (std::vector<std::string>{"a1/y", "z9/x", "m5/d1", "m5/d2", "h2/r", "h1/q"}));
}

TEST_F(ModelTest, UpdateThatAddsNothingKeepsTheOrderAsItWas) {
  computer("p", R"("email": "b@example.com")", {{"d", "onl"}});
  computer("q", R"("email": "c@example.com")", {{"e", "onl"}});
  ASSERT_EQ(shared(), (std::vector<std::string>{"p/d", "q/e"}));

  // q's owner now sorts first, but nothing was added: no re-sort.
  computer("q", R"("email": "a@example.com")", {{"e", "onl"}});
  EXPECT_EQ(shared(), (std::vector<std::string>{"p/d", "q/e"}));

  // Adding a device re-sorts the whole list.
  computer("q", R"("email": "a@example.com")", {{"e", "onl"}, {"f", "lst"}});
  // The new device f triggers the sort, which now also applies the host change from the previous
  // report: q moves ahead of p.
  EXPECT_EQ(shared(), (std::vector<std::string>{"q/e", "q/f", "p/d"}));
}

TEST_F(ModelTest, DeviceThatStopsBeingSharedOrReportedLeavesTheList) {
  computer("p", "", {{"a", "onl"}, {"b", "lst"}, {"c", "onl"}});
  // Two ways out of the list at once: a is still reported but with a status that is not shared,
  // and c is missing from the report. Only b, still "lst", stays.
  computer("p", "", {{"a", "off"}, {"b", "lst"}});
  EXPECT_EQ(shared(), (std::vector<std::string>{"p/b"}));
  computer("p", "", {{"b", "lok"}});
  EXPECT_TRUE(shared().empty());
}

TEST_F(ModelTest, DeletedComputerLeavesNodesAndList) {
  computer("p", "", {{"a", "onl"}});
  computer("q", "", {{"b", "onl"}});
  // Holding the old node keeps its address in use, so the inequality at the end of the test cannot
  // fail by a new node landing on the same address.
  std::shared_ptr<Node> before = model().nodes.at("p");
  std::shared_ptr<Device> device = model().sharedDevices.get().front();

  int writes = 0;
  rx::ScopedDisposable watch(model().sharedDevices.observe([&](const auto&) { ++writes; }));
  report(R"({"id_comp": "p", "status": "deleted"})");
  EXPECT_EQ(shared(), (std::vector<std::string>{"q/b"}));
  EXPECT_EQ(model().nodes.count("p"), 0u);
  // The removal reaches observers as a single write of the list.
  EXPECT_EQ(writes, 1);
  // The removed device keeps its own state.
  EXPECT_EQ(device->status.get(), "onl");

  // Never reported: nothing happens, nobody is told.
  report(R"({"id_comp": "never", "status": "deleted"})");
  EXPECT_EQ(writes, 1);

  // After a deletion the same id gets a new node instead of reviving the old one.
  computer("p", "", {{"a", "onl"}});
  EXPECT_NE(model().nodes.at("p"), before);
}

TEST_F(ModelTest, LocalFlagReadsAsThePlatformReadsIt) {
  struct Case {
    const char* local;
    bool isLocal;
  };
  // Booleans, numbers and texts are all accepted as flags: 1, "yes" and "true" count as set, while
  // 0, "no", null and an object do not.
  const Case cases[] = {{"true", true}, {"1", true},       {"\"yes\"", true}, {"\"true\"", true}, {"false", false},
                        {"0", false},   {"\"no\"", false}, {"null", false},   {"{}", false}};
  for (const Case& c : cases) {
    SCOPED_TRACE(c.local);
    // A new model for each case, so that a local node set by an earlier case cannot carry over
    // into the next.
    ScopedModel fresh;
    fresh.get().update(ParseJson(std::string(R"({"id_comp": "n", "status": "online", "local": )") + c.local + "}"));
    EXPECT_EQ(fresh.get().localNode.get() != nullptr, c.isLocal);
  }
}

TEST_F(ModelTest, AddingADeviceAlreadyListedKeepsItOnce) {
  computer("p", "", {{"b", "onl"}});
  std::shared_ptr<Node> p = model().nodes.at("p");
  // Built by hand instead of through a report, so the list changes only through the add calls
  // below.
  auto extra = std::make_shared<Device>("a", p);
  int writes = 0;
  rx::ScopedDisposable watch(model().sharedDevices.observe([&](const auto&) { ++writes; }));

  model().add(extra);
  // The device is sorted in, not appended: a comes before b of the same node.
  EXPECT_EQ(shared(), (std::vector<std::string>{"p/a", "p/b"}));
  model().add(extra);
  model().add(model().sharedDevices.get().back());
  EXPECT_EQ(shared(), (std::vector<std::string>{"p/a", "p/b"}));
  // Each of the three add calls writes the list, including the two for devices it already held.
  // Observers must therefore expect writes that leave the content unchanged.
  EXPECT_EQ(writes, 3);
}

TEST_F(ModelTest, LogInStampsOnceAndEmptiesConnectionsAndList) {
  computer("p", "", {{"a", "onl"}});
  model().connection("c1");
  model().loginRequest = "expired";
  int dateWrites = 0;
  int loggedInWrites = 0;
  rx::ScopedDisposable w1(model().loginDateProperty().observe([&](const auto&) { ++dateWrites; }));
  rx::ScopedDisposable w2(model().loggedInProperty().observe([&](const auto&) { ++loggedInWrites; }));

  // The first log-in clears the pending login request, the connections and the shared list, but
  // the reported computer stays in nodes.
  model().logIn();
  EXPECT_EQ(model().loginDate(), std::optional<Model::TimePoint>(clock.now()));
  EXPECT_TRUE(model().loggedIn());
  EXPECT_FALSE(model().loginRequest);
  EXPECT_TRUE(model().connections.empty());
  EXPECT_TRUE(model().sharedDevices.get().empty());
  EXPECT_EQ(model().nodes.size(), 1u);

  // A second log-in keeps the first stamp and what arrived since.
  model().connection("c2");
  // Moves the clock so that a second stamp would differ from the first. Without this step the
  // inequality below could not tell a kept stamp from a renewed one.
  clock.advance(std::chrono::seconds(5));
  model().logIn();
  // c2 survives, so a repeated log-in does not empty the connections again.
  EXPECT_EQ(model().connections.size(), 1u);
  EXPECT_NE(model().loginDate(), std::optional<Model::TimePoint>(clock.now()));
  EXPECT_EQ(dateWrites, 1);
  EXPECT_EQ(loggedInWrites, 1);
}

TEST_F(ModelTest, LogOutKeepsTheFirstReasonAndTheComputers) {
  computer("p", R"("local": true)", {{"a", "onl"}});
  model().logIn();
  model().logOut(std::string("session expired"));
  EXPECT_EQ(model().loginRequest, std::optional<std::string>("session expired"));
  EXPECT_FALSE(model().loggedIn());
  // Log-out lets go of the local node even though its computer remains in nodes.
  EXPECT_FALSE(model().localNode.get());
  EXPECT_EQ(model().nodes.size(), 1u);

  // A later reason does not overwrite the one already stored.
  model().logOut(std::string("other"));
  EXPECT_EQ(model().loginRequest, std::optional<std::string>("session expired"));

  ScopedModel fresh;
  // A log-out without a reason still leaves a login request set, so callers can test for its
  // presence.
  fresh.get().logOut(std::nullopt);
  EXPECT_EQ(fresh.get().loginRequest, std::optional<std::string>(""));
}

TEST_F(ModelTest, ServerLinkAbsentEmptiesEveryTime) {
  computer("p", "", {{"a", "onl"}});
  model().connection("c1");
  int writes = 0;
  rx::ScopedDisposable watch(model().sharedDevices.observe([&](const auto&) { ++writes; }));

  // Both known states, logged in or not, leave computers and the shared list untouched. Only the
  // absent state, passed as nullopt below, clears them.
  model().setServerLoggedIn(true);
  model().setServerLoggedIn(false);
  EXPECT_EQ(model().nodes.size(), 1u);
  EXPECT_EQ(writes, 0);

  model().setServerLoggedIn(std::nullopt);
  model().setServerLoggedIn(std::nullopt);
  EXPECT_TRUE(model().nodes.empty());
  EXPECT_TRUE(model().connections.empty());
  EXPECT_TRUE(model().sharedDevices.get().empty());
  // The second nullopt call writes the list again although it is already empty, so two writes are
  // expected.
  EXPECT_EQ(writes, 2);
}

TEST_F(ModelTest, ConnectionStatusWithoutIdIsOnlyLogged) {
  LogCapture& log = LogCapture::Get(0);
  // A number as id is refused just like a missing one, and an array is no event at all. Each
  // leaves one log line and creates no connection.
  for (const char* text :
       {R"({"event": "connection_status", "id_device": "d"})", R"({"event": "connection_status", "id_connection": ""})",
        R"({"event": "connection_status", "id_connection": 5})", R"([1, 2])"}) {
    SCOPED_TRACE(text);
    log.Clear();
    model().updateConnStatus(ParseJson(text));
    EXPECT_TRUE(model().connections.empty());
    EXPECT_EQ(log.Lines().size(), 1u);
  }
}

TEST_F(ModelTest, RepeatedConnectionStatusIsLoggedOnTheConnectionsSchedule) {
  LogCapture& log = LogCapture::Get(0);
  const Json::Value event = ParseJson(R"({"event": "connection_status", "id_connection": "c1", "id_device": "d",
                                         "status": "done", "reconnect": false})");
  // The logged JSON has no space after the colon, so the search text has none either. The log is
  // not cleared between the steps, so the counts add up.
  auto logged = [&] { return log.Find(R"("id_connection":"c1")").size(); };

  model().updateConnStatus(event);
  EXPECT_EQ(logged(), 1u);
  EXPECT_EQ(model().connections.at("c1")->status(), "done");
  // The repeat 500 ms after the first line stays silent; the one at 1200 ms is logged again.
  clock.advance(std::chrono::milliseconds(500));
  model().updateConnStatus(event);
  EXPECT_EQ(logged(), 1u);
  clock.advance(std::chrono::milliseconds(700));
  model().updateConnStatus(event);
  EXPECT_EQ(logged(), 2u);
}

TEST_F(ModelTest, RulesReclassifyOnlyThisComputersDevices) {
  // Vendor 0x046d is on the built-in deny list.
  const char* usb = R"("kind": "usbdevice", "status": "onl", "usb_info": {"class": 255, "id_vendor": 1133})";
  report(std::string(R"({"id_comp": "r", "status": "online", "devices": [{"id_device": "x", )") + usb + "}]}");
  std::shared_ptr<Device> remote = model().sharedDevices.get().front();
  EXPECT_EQ(remote->dongleMode, DongleMode::singleConnection);  // never classified

  // Without this computer, only the rules change.
  model().updateBwList(ParseJson(R"({"allow": [{"vid": 1133}]})"));
  EXPECT_EQ(remote->dongleMode, DongleMode::singleConnection);

  // An empty allow list replaces the earlier rule, so the vendor falls back to its built-in denial
  // before the local device arrives.
  model().updateBwList(ParseJson(R"({"allow": []})"));
  report(std::string(R"({"id_comp": "l", "status": "online", "local": true, "devices": [{"id_device": "y", )") + usb +
         "}]}");
  std::shared_ptr<Device> local = model().nodes.at("l")->devices.get().front();
  EXPECT_EQ(local->dongleMode, DongleMode::notDongle);
  // 1133 is 0x046d. The allow rule beats the built-in denial, and the local device changes at once
  // without a new report, while the remote one stays as it was.
  model().updateBwList(ParseJson(R"({"allow": [{"vid": 1133}]})"));
  EXPECT_EQ(local->dongleMode, DongleMode::multiConnection);
  EXPECT_EQ(remote->dongleMode, DongleMode::singleConnection);

  // The debug flag offers devices that are no dongle as single ones.
  model().updateBwList(ParseJson(R"({"deny": [{"vid": 1133}]})"));
  EXPECT_EQ(local->dongleMode, DongleMode::notDongle);
  // The same rules are sent again so that the local device is classified anew with the flag set;
  // its notDongle result then becomes singleConnection.
  model().debugFlags = 4;
  model().updateBwList(ParseJson(R"({"deny": [{"vid": 1133}]})"));
  EXPECT_EQ(local->dongleMode, DongleMode::singleConnection);
}

TEST_F(ModelTest, BulkCommandChecksFollowTheList) {
  EXPECT_FALSE(model().canUnshareAny());
  EXPECT_FALSE(model().canDisconnectAny());
  // A shared device of another computer allows neither unsharing nor removing; the local device
  // added next allows both.
  computer("r", "", {{"x", "onl"}});
  EXPECT_FALSE(model().canUnshareAny());
  EXPECT_FALSE(model().canRemoveAny());
  computer("l", R"("local": true)", {{"y", "lst"}});
  EXPECT_TRUE(model().canUnshareAny());
  EXPECT_TRUE(model().canRemoveAny());
  EXPECT_FALSE(model().canDisconnectAny());
  // A connection id in the connect info is what enables disconnecting. The client "q" was never
  // reported as a computer, and the check does not need it.
  report(R"({"id_comp": "r", "status": "online", "devices": [{"id_device": "x", "kind": "usbdevice",
             "status": "onl", "connect_info": {"id_connection": "c9", "id_comp_client": "q"}}]})");
  EXPECT_TRUE(model().canDisconnectAny());
}

TEST_F(ModelTest, InstalledModelIsTheScopedOne) {
  EXPECT_EQ(&Model::model(), &model());
  {
    // Scoped models nest: the inner one is installed for its block, and the outer one is back once
    // it is destroyed.
    ScopedModel inner;
    EXPECT_EQ(&Model::model(), &inner.get());
  }
  EXPECT_EQ(&Model::model(), &model());
}

}  // namespace
}  // namespace nexalis::gui
