/*
 * Checks how nodes take computer reports, keep device objects from one report to the next, and are
 * ordered. Most tests get a node from the fixture's model by id, feed JSON to update() and look at
 * the fields; the ordering test makes its nodes directly. Node::local() reads Model::model(), so
 * tests that need a local node set localNode on the fixture's model, which has to be that same
 * model.
 */
#include "gui/model/Node.h"

#include <gtest/gtest.h>

#include <memory>
#include <optional>
#include <string>
#include <vector>

#include "gui/model/Model.h"
#include "gui/model/UsbDevice.h"
#include "tests/support/Json.h"
#include "tests/support/LogCapture.h"

namespace nexalis::gui {
namespace {

using nexalis::Testing::LogCapture;
using nexalis::Testing::ParseJson;

class NodeTest : public ::testing::Test {
 protected:
  std::shared_ptr<Node> node(const std::string& id) { return model_.get().node(id); }

  // A computer report with the given devices (a JSON array text).
  static Json::Value withDevices(const std::string& devices, const char* extra = "") {
    return ParseJson(std::string(R"({"comp_name": "Mac", "status": "online")") + extra + R"(, "devices": )" +
                     devices + "}");
  }

  // Follows each pointer without a check, which holds because update() never puts a null device
  // into the list.
  static std::vector<std::string> ids(const Node& node) {
    std::vector<std::string> result;
    for (const auto& device : node.devices.get()) result.push_back(device->id);
    return result;
  }

  // GoogleTest builds a new fixture for each test, so nodes and the local node set by one test do
  // not reach the next.
  ScopedModel model_;
};

TEST_F(NodeTest, ReportSetsNameStatusAndHost) {
  auto n = node("n1");
  EXPECT_EQ(n->id(), "n1");
  EXPECT_EQ(n->status, std::nullopt);
  EXPECT_FALSE(n->extIP);
  n->update(ParseJson(R"({"comp_name": "Mac", "status": "offline", "email": "bob@example.com"})"));
  EXPECT_EQ(n->name.get(), "Mac");
  EXPECT_EQ(n->status, Obj::CompInfo::NodeStatus::offline);
  EXPECT_EQ(n->host.get(), std::optional<std::string>("bob@example.com"));

  // Absent or mistyped members do not keep the old values.
  n->update(ParseJson(R"({"comp_name": 5, "status": "busy", "email": null})"));
  // The number 5 is not a text, so the name becomes empty; "busy" is a text but no known status,
  // so the status becomes absent.
  EXPECT_EQ(n->name.get(), "");
  EXPECT_EQ(n->status, std::nullopt);
  EXPECT_EQ(n->host.get(), std::nullopt);
  n->update(ParseJson(R"({"status": "deleted"})"));
  EXPECT_EQ(n->status, Obj::CompInfo::NodeStatus::deleted);
  n->update(ParseJson(R"({"status": "Online"})"));
  EXPECT_EQ(n->status, std::nullopt);
}

TEST_F(NodeTest, ExternalAddressCountsOnlyWhenOnline) {
  // The flag needs the status "online" and the text "confirmed" together. A boolean true is not
  // that text, and a confirmed address without a status is not enough.
  struct Case {
    const char* report;
    bool extIP;
  } cases[] = {
      {R"({"status": "online", "external_ip": "confirmed"})", true},
      {R"({"status": "offline", "external_ip": "confirmed"})", false},
      {R"({"status": "online", "external_ip": "none"})", false},
      {R"({"status": "online", "external_ip": true})", false},
      {R"({"status": "online"})", false},
      {R"({"external_ip": "confirmed"})", false},
  };
  auto n = node("n1");
  // One node takes the reports in turn. The first row sets extIP to true, so the false expected
  // from the second also shows that the flag is worked out anew each time.
  for (const Case& c : cases) {
    n->update(ParseJson(c.report));
    EXPECT_EQ(n->extIP, c.extIP) << c.report;
  }
}

TEST_F(NodeTest, EveryReportTellsTheObserversEvenWhenNothingChanged) {
  auto n = node("n1");
  int names = 0, hosts = 0, devices = 0;
  rx::Disposable a = n->name.observe([&](const std::string&) { ++names; });
  rx::Disposable b = n->host.observe([&](const std::optional<std::string>&) { ++hosts; });
  rx::Disposable c = n->devices.observe([&](const std::vector<std::shared_ptr<Device>>&) { ++devices; });
  const Json::Value report = ParseJson(R"({"comp_name": "Mac", "status": "online"})");
  n->update(report);
  n->update(report);
  // Two reports give exactly two calls to each observer, so subscribing makes no call of its own,
  // and the second, identical report is not swallowed.
  EXPECT_EQ(names, 2);
  EXPECT_EQ(hosts, 2);
  EXPECT_EQ(devices, 2);
}

TEST_F(NodeTest, DeviceObjectsThatAreNotUsableUsbDevicesAreDroppedWithAWarning) {
  // The rows cover the filter of updateDevice(): id and status must both be non-empty texts, then
  // "kind" decides if it is a text, otherwise the presence of "usb_info" does. The last row is a
  // bare string instead of an object, so it has neither id nor status.
  struct Case {
    const char* device;
    bool kept;
  } cases[] = {
      {R"({"id_device": "d", "status": "onl", "kind": "usbdevice"})", true},
      {R"({"id_device": "d", "status": "onl", "usb_info": {"class": 0}})", true},
      {R"({"id_device": "d", "status": "onl", "kind": 7, "usb_info": {}})", true},
      {R"({"id_device": "d", "status": "onl", "kind": "serial", "usb_info": {}})", false},
      {R"({"id_device": "d", "status": "onl", "kind": "USBDEVICE"})", false},
      {R"({"id_device": "d", "status": "onl"})", false},
      {R"({"id_device": "", "status": "onl", "kind": "usbdevice"})", false},
      {R"({"id_device": "d", "status": "", "kind": "usbdevice"})", false},
      {R"({"id_device": "d", "status": 1, "kind": "usbdevice"})", false},
      {R"({"status": "onl", "kind": "usbdevice"})", false},
      {R"("d")", false},
  };
  auto& capture = LogCapture::Get();
  for (const Case& c : cases) {
    // The capture is shared by all rows. Without clearing it, a warning from an earlier row would
    // be counted again and break the expected 0 or 1.
    capture.Clear();
    auto n = node("n1");
    n->update(withDevices(std::string("[") + c.device + "]"));
    EXPECT_EQ(n->devices.get().size(), c.kept ? 1u : 0u) << c.device;
    auto lines = capture.Find("failed to parse Device json ");
    // Stops the test on a wrong count, because lines[0] is read below.
    ASSERT_EQ(lines.size(), c.kept ? 0u : 1u) << c.device;
    if (!c.kept) {
      EXPECT_EQ(lines[0].level, Core::Logging::kWarning);
      // rfind with position 0 can match only at the start, so this checks that the line begins
      // with the text.
      EXPECT_EQ(lines[0].text.rfind("failed to parse Device json ", 0), 0u);
    }
  }
}

TEST_F(NodeTest, DevicesAreReusedByIdAndFollowTheReportOrder) {
  auto n = node("n1");
  n->update(withDevices(R"([{"id_device": "a", "status": "onl", "kind": "usbdevice"},
                            {"id_device": "b", "status": "off", "kind": "usbdevice"}])"));
  ASSERT_EQ(ids(*n), (std::vector<std::string>{"a", "b"}));
  // Holding a and b keeps the first objects alive, so an equal pointer after the next report means
  // real reuse and not a new object at a freed address.
  const std::shared_ptr<Device> a = n->devices.get()[0];
  const std::shared_ptr<Device> b = n->devices.get()[1];
  EXPECT_NE(std::dynamic_pointer_cast<UsbDevice>(a), nullptr);
  // The device's weak pointer leads back to the node, which works because the model made the node
  // in a shared pointer.
  EXPECT_EQ(a->node.lock(), n);

  n->update(withDevices(R"([{"id_device": "b", "status": "onl", "kind": "usbdevice"},
                            {"id_device": "c", "status": "onl", "kind": "usbdevice"},
                            {"id_device": "a", "status": "lst", "kind": "usbdevice"}])"));
  // The order comes from the new report alone: b moves to the front, the new c comes second and a
  // goes last.
  ASSERT_EQ(ids(*n), (std::vector<std::string>{"b", "c", "a"}));
  EXPECT_EQ(n->devices.get()[0], b);
  EXPECT_EQ(n->devices.get()[2], a);
  EXPECT_EQ(a->status.get(), "lst");

  // A device no longer reported leaves the node; "devices" that is not an
  // array empties the list.
  n->update(withDevices(R"([{"id_device": "c", "status": "onl", "kind": "usbdevice"}])"));
  EXPECT_EQ(ids(*n), (std::vector<std::string>{"c"}));
  n->update(withDevices(R"({"id_device": "c"})"));
  EXPECT_TRUE(n->devices.get().empty());
  n->update(ParseJson(R"({"comp_name": "Mac"})"));
  EXPECT_TRUE(n->devices.get().empty());
}

TEST_F(NodeTest, AnIdListedTwiceIsOneDeviceAtItsFirstPlace) {
  auto n = node("n1");
  n->update(withDevices(R"([{"id_device": "a", "status": "onl", "kind": "usbdevice", "name": "first"},
                            {"id_device": "b", "status": "onl", "kind": "usbdevice"},
                            {"id_device": "a", "status": "lst", "kind": "usbdevice", "name": "second"}])"));
  // The third entry finds the object of the first among the devices of this report, updates it and
  // is not added again, which leaves a before b.
  ASSERT_EQ(ids(*n), (std::vector<std::string>{"a", "b"}));
  const std::shared_ptr<Device> a = n->devices.get()[0];
  // The later entry updated the same object.
  EXPECT_EQ(a->name(), "second");
  EXPECT_EQ(a->status.get(), "lst");

  n->update(withDevices(R"([{"id_device": "a", "status": "onl", "kind": "usbdevice"},
                            {"id_device": "a", "status": "onl", "kind": "usbdevice"}])"));
  // The first entry takes a from the previous list and the second takes it from this report; both
  // lead to the same object.
  ASSERT_EQ(ids(*n), (std::vector<std::string>{"a"}));
  EXPECT_EQ(n->devices.get()[0], a);
}

TEST_F(NodeTest, AReconnectingOfflineDeviceLeavesOnlyTheAccountsOwnComputer) {
  // Three devices separate the conditions: a is offline with a connection that is "sharing", b is
  // offline with an "aborted" one, and c is "sharing" but online. Only a meets every condition for
  // being left out.
  const std::string devices = R"([{"id_device": "a", "status": "off", "kind": "usbdevice",
                                   "connect_info": {"id_connection": "c1", "status": "sharing"}},
                                  {"id_device": "b", "status": "off", "kind": "usbdevice",
                                   "connect_info": {"id_connection": "c2", "status": "aborted"}},
                                  {"id_device": "c", "status": "onl", "kind": "usbdevice",
                                   "connect_info": {"id_connection": "c3", "status": "sharing"}}])";
  auto own = node("n1");
  own->update(withDevices(devices));
  EXPECT_EQ(ids(*own), (std::vector<std::string>{"b", "c"}));

  auto other = node("n2");
  // The e-mail gives this node a host, so it is not the account's own computer and keeps a in its
  // list.
  other->update(withDevices(devices, R"(, "email": "bob@example.com")"));
  EXPECT_EQ(ids(*other), (std::vector<std::string>{"a", "b", "c"}));
}

TEST_F(NodeTest, LocalIsTheModelsLocalNode) {
  auto a = node("a");
  auto b = node("b");
  // No local node has been set yet, and local() answers false for that too.
  EXPECT_FALSE(a->local());
  model_.get().localNode.set(a);
  EXPECT_TRUE(a->local());
  EXPECT_FALSE(b->local());
  // Compared as objects: another node with the same id is not local.
  Node twin("a");
  // twin is a plain local variable outside any shared pointer; local() only compares addresses, so
  // it can be asked all the same.
  EXPECT_FALSE(twin.local());
}

TEST_F(NodeTest, OrderByHostThenLocalLastThenId) {
  struct Given {
    const char* id;
    const char* host;  // nullptr: none
  };
  // Nodes are made here and not taken from the model by id, so the last row can compare two
  // separate nodes that share the id "1".
  auto make = [&](const Given& given) {
    auto n = std::make_shared<Node>(given.id);
    Json::Value report = ParseJson(R"({"status": "online"})");
    // Without a host the member is left out altogether, which is how a node of the account's own
    // computers is reported.
    if (given.host != nullptr) report["email"] = given.host;
    n->update(report);
    return n;
  };
  struct Case {
    Given a, b;
    bool aLocal, bLocal;
    bool less;  // a < b
  } cases[] = {
      {{"2", "a"}, {"1", "b"}, false, false, true},
      {{"1", "b"}, {"2", "a"}, false, false, false},
      {{"9", nullptr}, {"1", "a"}, false, false, true},  // no host is the empty text: smallest
      {{"9", ""}, {"1", nullptr}, false, false, false},   // empty host equals no host: by id
      {{"1", nullptr}, {"9", ""}, false, false, true},
      {{"1", "a"}, {"2", "a"}, true, false, false},       // same host: the local one last
      {{"2", "a"}, {"1", "a"}, false, true, true},
      {{"1", nullptr}, {"2", nullptr}, false, false, true},
      {{"2", nullptr}, {"1", nullptr}, false, false, false},
      {{"1", nullptr}, {"1", nullptr}, false, false, false},  // equal ids are not less
  };
  for (const Case& c : cases) {
    auto a = make(c.a);
    auto b = make(c.b);
    // Set again for each row, so the null pointer also clears the local node of the row before. No
    // row marks both nodes as local.
    model_.get().localNode.set(c.aLocal ? a : c.bLocal ? b : nullptr);
    // Only a < b is computed; the other direction is covered by rows with the two nodes swapped,
    // such as the first two.
    EXPECT_EQ(*a < *b, c.less) << c.a.id << "/" << (c.a.host ? c.a.host : "-") << (c.aLocal ? " local" : "") << " < "
                               << c.b.id << "/" << (c.b.host ? c.b.host : "-") << (c.bLocal ? " local" : "");
  }
}

TEST_F(NodeTest, DebugDescription) {
  auto n = node("n1");
  // The name is still the empty text before the first report, hence the empty brackets.
  EXPECT_EQ(n->debugDescription(), "n1[] host=nil status=nil");
  n->update(ParseJson(R"({"comp_name": "Mac", "status": "offline", "email": "bob@example.com"})"));
  EXPECT_EQ(n->debugDescription(), "n1[Mac] host=bob@example.com status=offline");
}

}  // namespace
}  // namespace nexalis::gui
