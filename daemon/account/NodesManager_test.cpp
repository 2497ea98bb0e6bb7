/*
 * Drives a nodes table with JSON reports of nodes, invitations and connections, then checks three
 * outputs: the node JSON it builds, the events its delegate recorded, in order, and the text it
 * logged. The Table fixture launches the table on a delegate acting as node 100001, feeds it
 * reports and reads results back. A node reported with an empty owner belongs to the own account;
 * a node with an owner email follows the rules for other accounts. Several tests empty the
 * delegate's record or the shared log just before the step they check, so that older events or
 * lines can't satisfy or spoil the check.
 */
#include "daemon/account/NodesManager.h"

#include <gtest/gtest.h>

#include <map>
#include <set>
#include <string>
#include <vector>

#include "tests/support/Json.h"
#include "tests/support/LogCapture.h"
#include "tests/support/NodesDelegate.h"

namespace nexalis {
namespace {

using Testing::LogCapture;
using Testing::NodesDelegate;
using Testing::ParseJson;

constexpr const char* kOwn = "100001";  // this computer's node
constexpr const char* kBob = "bob@example.test";

// A launched table and its delegate (declared after it, see NodesDelegate).
struct Table {
  // Both members are constructed before this body runs, so the delegate's address is already
  // valid. The check is EXPECT because gtest's ASSERT macros return from the function, which a
  // constructor can't do.
  Table() { EXPECT_TRUE(table.Launch(&delegate)); }

  // Applies one node entry of an accounts report; answers the devices whose
  // description it carried.
  std::set<std::string> Report(const std::string& nid, const std::string& owner, const std::string& entry) {
    // The map starts empty for each report, so the ids returned belong to this entry alone and not
    // to an earlier one.
    std::map<std::string, Json::Value> described;
    EXPECT_TRUE(table.UpdateNode(nid, owner, ParseJson(entry), described));
    std::set<std::string> ids;
    for (const auto& device : described) ids.insert(device.first);
    return ids;
  }
  // The argument is only the inner object, keyed by invitation id; the wrapper adds the "invites"
  // member that the table is given.
  void Invites(const std::string& invites) { table.UpdateInvites(ParseJson(R"({"invites": )" + invites + "}")); }
  void Conns(const std::string& conns) {
    EXPECT_TRUE(table.UpdateConnections(ParseJson(R"({"conns": )" + conns + "}")));
  }
  // The node JSON clients would get; null when the table builds none.
  Json::Value Node(const std::string& nid) {
    // Returning a null value on failure lets a test tell "no JSON built" from a node that has JSON
    // with an empty device list.
    Json::Value node;
    return table.PrepareNodeInfo(nid, node) ? node : Json::Value();
  }

  // Members are destroyed in reverse order, so the delegate goes first while the table still
  // exists. Swapping the two declarations would reverse that.
  Session::NodesManager table;
  NodesDelegate delegate{kOwn};
};

// ---- Node reports and the node JSON -------------------------------------------

TEST(NodesManagerNodeTest, NodeReportsGiveTheNodeJsonClientsSee) {
  // One row is one scenario on a fresh table: invitations first, then the optional earlier report,
  // then the entry under test. Only the state after that last entry is compared.
  struct Case {
    const char* what;
    const char* owner;
    const char* invites;  // the owner account's invitations, applied first (null: none)
    const char* before;   // an earlier report of the node (null: none)
    const char* entry;
    const char* node;     // the node JSON afterwards (null: none is built)
    // This set differs from the devices shown. In the first row D2 is off and hidden yet listed,
    // because its info was taken in, while D3 came without info and is not. Entries that are
    // ignored, such as those with status "busy", list nothing even when they carry info.
    std::set<std::string> described;  // devices whose description the entry carried
  };
  // D2 is off here, so it is stored but hidden. The row that later sends only "onl" for D2 expects
  // the name "Cam", which proves that the hidden description was remembered.
  const char* onlineOwn = R"({"name": "desk", "st": "onl", "devs": {
      "D1": {"st": "onl", "info": {"name": "Disk", "kind": "usb"}},
      "D2": {"st": "off", "info": {"name": "Cam"}}}})";
  // Reports one device more than the invitations below cover, so D3 has to stay out of the node
  // JSON although the entry describes it.
  const char* onlineBob = R"({"name": "bob-pc", "st": "onl", "devs": {
      "D1": {"st": "onl", "info": {"name": "Disk"}}, "D2": {"st": "onl", "info": {"name": "Cam"}},
      "D3": {"st": "onl", "info": {"name": "Pad"}}}})";
  // Each invitation covers a single device of the node. The receiving account, 5001, is registered
  // in the loop before these are applied.
  const char* bobInvitesD1D2 = R"({"7": {"nid": "100002", "devid": "D1", "touid": "5001", "st": "accepted"},
                                   "8": {"nid": "100002", "devid": "D2", "touid": "5001", "st": "accepted"}})";
  // The rows pair up to show how the two kinds of owner differ. When an own node goes offline, its
  // devices are dropped and those in the same entry are ignored. When Bob's node does, D1 stays
  // and turns "off", and then the entry's D2 is applied, ending as "onl" with the name "Cam 2".
  // Likewise a device that is off is hidden on an own node but shown on Bob's if invited.
  const Case cases[] = {
      {"own account online: devices that are off are left out; one without info is not added", "", nullptr, nullptr,
       R"({"name": "desk", "st": "onl", "devs": {"D1": {"st": "onl", "info": {"name": "Disk", "kind": "usb"}},
           "D2": {"st": "off", "info": {"name": "Cam"}}, "D3": {"st": "onl"}}})",
       R"({"nid": "100002", "name": "desk", "st": "onl", "eip": false,
           "devs": {"D1": {"st": "onl", "info": {"name": "Disk", "kind": "usb"}}}})",
       {"D1", "D2"}},
      {"own account: an entry without info changes only the status; del removes", "", nullptr, onlineOwn,
       R"({"devs": {"D1": {"st": "del"}, "D2": {"st": "onl"}}})",
       R"({"nid": "100002", "name": "desk", "st": "onl", "eip": false,
           "devs": {"D2": {"st": "onl", "info": {"name": "Cam"}}}})",
       {}},
      {"own account: a device status word other than onl, off or del changes nothing", "", nullptr, onlineOwn,
       R"({"devs": {"D1": {"st": "busy", "info": {"name": "Other"}}, "D9": {"st": "busy", "info": {}}}})",
       R"({"nid": "100002", "name": "desk", "st": "onl", "eip": false,
           "devs": {"D1": {"st": "onl", "info": {"name": "Disk", "kind": "usb"}}}})",
       {}},
      {"own account offline: its devices go, the report's too", "", nullptr, onlineOwn,
       R"({"st": "off", "devs": {"D1": {"st": "onl", "info": {"name": "Disk"}}}})",
       R"({"nid": "100002", "name": "desk", "st": "off", "eip": false, "devs": {}})", {}},
      {"own account deleted", "", nullptr, onlineOwn, R"({"st": "del"})",
       R"({"nid": "100002", "name": "desk", "st": "del", "eip": false, "devs": {}})", {}},
      {"a node whose status was never reported is not shown, even with devices", "", nullptr, nullptr,
       R"({"name": "x", "devs": {"D1": {"st": "onl", "info": {"name": "Disk"}}}})", nullptr, {}},
      {"another account online: only invited devices", kBob, bobInvitesD1D2, nullptr, onlineBob,
       R"({"nid": "100002", "name": "bob-pc", "st": "onl", "eip": false, "email": "bob@example.test",
           "devs": {"D1": {"st": "onl", "info": {"name": "Disk"}}, "D2": {"st": "onl", "info": {"name": "Cam"}}}})",
       {"D1", "D2", "D3"}},
      {"another account offline: devices kept as off and the report applied", kBob, bobInvitesD1D2, onlineBob,
       R"({"st": "off", "devs": {"D2": {"st": "onl", "info": {"name": "Cam 2"}}}})",
       R"({"nid": "100002", "name": "bob-pc", "st": "off", "eip": false, "email": "bob@example.test",
           "devs": {"D1": {"st": "off", "info": {"name": "Disk"}}, "D2": {"st": "onl", "info": {"name": "Cam 2"}}}})",
       {"D2"}},
      {"another account deleted: devices and invitations go", kBob, bobInvitesD1D2, onlineBob, R"({"st": "del"})",
       R"({"nid": "100002", "name": "bob-pc", "st": "del", "eip": false, "email": "bob@example.test", "devs": {}})",
       {}},
      {"another account: an invited device shows whatever its status", kBob,
       R"({"7": {"nid": "100002", "devid": "D1", "touid": "5001", "st": "accepted"}})", nullptr,
       R"({"st": "onl", "devs": {"D1": {"st": "off", "info": {"name": "Disk"}}}})",
       R"({"nid": "100002", "name": "", "st": "onl", "eip": false, "email": "bob@example.test",
           "devs": {"D1": {"st": "off", "info": {"name": "Disk"}}}})",
       {"D1"}},
  };
  for (const Case& c : cases) {
    // All rows share the same assertion lines, so the description is what identifies the failing
    // row in the output.
    SCOPED_TRACE(c.what);
    // A new table for each row keeps devices and invitations of one scenario from leaking into the
    // next, since all rows use node 100002.
    Table t;
    t.table.SetAccountEmail("5001", "me@example.test");
    if (c.invites != nullptr) t.Invites(c.invites);
    if (c.before != nullptr) t.Report("100002", c.owner, c.before);
    EXPECT_EQ(t.Report("100002", c.owner, c.entry), c.described);
    EXPECT_EQ(t.Node("100002"), c.node == nullptr ? Json::Value() : ParseJson(c.node));
    // The last report's node JSON is what the session hears.
    const std::vector<std::string> built = t.delegate.Of("devices 100002 ");
    // ASSERT is needed because back() on an empty vector is undefined. A failure here leaves the
    // whole test, so later rows are not run.
    if (c.node != nullptr) {
      ASSERT_FALSE(built.empty());
      // Rows with an earlier report have recorded an event for that one too, so only the last
      // event is compared.
      EXPECT_EQ(built.back(), "devices 100002 " + NodesDelegate::Compact(ParseJson(c.node)));
    } else {
      EXPECT_TRUE(built.empty());
    }
  }
}

// Pins the order of events for one report: the node JSON first, then ended connections, then the
// visibility of each device, and the node's status last.
TEST(NodesManagerNodeTest, ReportsReachTheSessionInOrderAndADeletedNodeEndsItsConnectionsBothWays) {
  Table t;
  t.Report("100002", "", R"({"name": "bob-pc", "st": "onl", "devs": {"D1": {"st": "onl", "info": {"name": "A"}},
                                                                    "D2": {"st": "onl", "info": {"name": "B"}}}})");
  // Take hands over the recorded events and empties the record, so each later comparison covers
  // only what happened since.
  EXPECT_EQ(t.delegate.Take(),
            (std::vector<std::string>{
                "devices 100002 " + NodesDelegate::Compact(ParseJson(R"({"nid": "100002", "name": "bob-pc",
                    "st": "onl", "eip": false, "devs": {"D1": {"st": "onl", "info": {"name": "A"}},
                    "D2": {"st": "onl", "info": {"name": "B"}}}})")),
                "device 100002 D1 visible", "device 100002 D2 visible", "status 100002 onl"}));

  // Covers each relation to node 100002: 11 is served by this computer to it, 12 the other way
  // round, 13 is served by it to a third node, and 14 does not involve it. Deleting the node
  // should report 11 and 12 only, and "restore" is added for 11 because that connection carries
  // the flag.
  t.Conns(R"({
      "11": {"nid_server": "100001", "nid_client": "100002", "devid": "L1", "st": "shared", "restore": true},
      "12": {"nid_server": "100002", "nid_client": "100001", "devid": "D1", "st": "shared"},
      "13": {"nid_server": "100002", "nid_client": "100003", "devid": "D1", "st": "shared"},
      "14": {"nid_server": "100001", "nid_client": "100003", "devid": "L1", "st": "shared"}})");
  t.delegate.Take();

  // A report that repeats the status reports no status change.
  t.Report("100002", "", R"({"st": "onl"})");
  // The earlier "status 100002 onl" event was already taken, so any status event found here would
  // come from the repeated report.
  EXPECT_TRUE(t.delegate.Of("status").empty());
  t.delegate.Take();

  t.Report("100002", "", R"({"st": "del"})");
  EXPECT_EQ(t.delegate.Take(),
            (std::vector<std::string>{
                "devices 100002 " + NodesDelegate::Compact(ParseJson(
                    R"({"nid": "100002", "name": "bob-pc", "st": "del", "eip": false, "devs": {}})")),
                "conn 11 100001 L1 deleted restore", "conn 12 100002 D1 deleted", "device 100002 D1 invisible",
                "device 100002 D2 invisible", "status 100002 del"}));
  // The node's own connections are gone from its record; those it served
  // for others too, but the index names them until the next report.
  Json::Value conns;
  EXPECT_FALSE(t.table.GetDevConnectionsArray("100002", "D1", conns));
  // The two left are 11 and 14. They are held under this computer's own device L1, so deleting the
  // client node of 11 does not remove 11 from this list, although its end was reported.
  EXPECT_TRUE(t.table.GetDevConnectionsArray(kOwn, "L1", conns));
  EXPECT_EQ(conns.size(), 2u);
}

// A node that goes away (offline to the master server) and comes back: the
// master server keeps its connections and reports their end, so this
// computer's connection to its device is still known (a request still being
// set up is not made twice); another computer's is dropped.
TEST(NodesManagerNodeTest, ThisComputersConnectionToANodeThatIsAwayIsKeptUntilItsEnd) {
  Table t;
  t.Report("100002", "", R"({"name": "bob-pc", "st": "onl", "devs": {"D1": {"st": "onl", "info": {"name": "A"}}}})");
  // The two connections use the same device and differ in their client: 12 belongs to this
  // computer and 13 to another one. Only 12 should outlive the absence.
  t.Conns(R"({
      "12": {"nid_server": "100002", "nid_client": "100001", "devid": "D1", "st": "connecting"},
      "13": {"nid_server": "100002", "nid_client": "100003", "devid": "D1", "st": "shared"}})");
  t.delegate.Take();
  t.Report("100002", "", R"({"st": "off"})");
  t.Report("100002", "", R"({"st": "onl", "devs": {"D1": {"st": "onl", "info": {"name": "A"}}}})");
  Json::Value conns;
  ASSERT_TRUE(t.table.GetDevConnectionsArray("100002", "D1", conns));
  // Must hold before conns[0] is read below, and it also shows that connection 13 was dropped.
  ASSERT_EQ(conns.size(), 1u);
  EXPECT_EQ(conns[0]["cid"], "12");
  EXPECT_EQ(conns[0]["nid_client"], "100001");
  EXPECT_EQ(conns[0]["st"], "connecting");
  // Its end, reported while the node is back, ends it.
  t.delegate.Take();
  // The report carries nothing but the status, so the node and device in the expected event can
  // only come from the connection the table kept.
  t.Conns(R"({"12": {"st": "deleted"}})");
  EXPECT_EQ(t.delegate.Of("conn"), std::vector<std::string>{"conn 12 100002 D1 deleted"});
  EXPECT_FALSE(t.table.GetDevConnectionsArray("100002", "D1", conns));
}

TEST(NodesManagerNodeTest, NodeNamesGoToTheUserRecord) {
  Table t;
  t.Report("100002", kBob, R"({"name": "bob-pc", "st": "onl"})");
  EXPECT_EQ(t.delegate.user->GetNodeName("100002"), "bob-pc");
  // The new name also has to mark the record's node names as changed, not just be stored.
  EXPECT_TRUE(t.delegate.user->AreNodeNamesChanged());
  // An entry without a name leaves the name as it is.
  t.Report("100002", kBob, R"({"st": "off"})");
  EXPECT_EQ(t.Node("100002")["name"], "bob-pc");
  EXPECT_EQ(t.delegate.user->GetNodeName("100002"), "bob-pc");
}

TEST(NodesManagerNodeTest, EachAppliedReportIsDumpedToTheLog) {
  LogCapture& log = LogCapture::Get();
  Table t;
  t.Report("100002", "", R"({"name": "desk", "st": "onl", "devs": {
      "D1": {"st": "onl", "info": {"kind": "usb", "name": "Disk", "nick": "backup"}},
      "D2": {"st": "off", "info": {}}}})");
  // The dump shows stored state, not what clients see: D2 is listed although it is off. The
  // "description" line takes its text from the "nick" member, and members absent from the info
  // print as empty.
  EXPECT_TRUE(log.Contains("\nNode #100002:\n"
                           "\tcomp_name  : desk\n"
                           "\tstatus     : onl\n"
                           "\texternal_ip: 0\n"
                           "\tvisible    : Unvisible\n"
                           "\tudp_natt   : Uncompatible\n"
                           "\tdevices    :\n"
                           "\t\t'D1':\n"
                           "\t\t\tkind       : usb\n"
                           "\t\t\tname       : Disk\n"
                           "\t\t\tdescription: backup\n"
                           "\t\t\tstatus     : onl\n"
                           "\t\t'D2':\n"
                           "\t\t\tkind       : \n"
                           "\t\t\tname       : \n"
                           "\t\t\tdescription: \n"
                           "\t\t\tstatus     : off\n"));
  // An own-account node going offline is not dumped.
  log.Clear();
  t.Report("100002", "", R"({"st": "off"})");
  // The log was cleared after the first report, whose dump holds the same heading and would
  // otherwise be found here.
  EXPECT_TRUE(log.Find("Node #100002").empty());
}

TEST(NodesManagerNodeTest, EndpointTexts) {
  const auto address = [](const char* text) { return boost::asio::ip::make_address(text); };
  // An IPv4 address is joined to its port by a colon. An IPv6 address contains colons itself, so
  // the next line expects brackets around it.
  EXPECT_EQ(Session::NodesManager::EndpointText({address("127.0.0.1"), 7000}), "127.0.0.1:7000");
  EXPECT_EQ(Session::NodesManager::EndpointText({address("::1"), 443}), "[::1]:443");
  // A scoped address keeps its scope (an interface name where the number
  // names one).
  const std::string scoped = Session::NodesManager::EndpointText({address("fe80::1%1"), 65535});
  // rfind with position 0 tests for a prefix. The text after the percent sign depends on the
  // machine's interfaces, so only the parts before and after it are compared.
  EXPECT_EQ(scoped.rfind("[fe80::1%", 0), 0u) << scoped;
  // The expected ending "]:65535" is seven characters long, hence the 7. A text shorter than that
  // would make substr throw.
  EXPECT_EQ(scoped.substr(scoped.size() - 7), "]:65535") << scoped;
  Table t;
  // A node the table doesn't know yields an empty array, not null.
  EXPECT_EQ(t.table.GetNodeEndpoints("100009"), Json::Value(Json::arrayValue));
}

// ---- Offline mode ---------------------------------------------------------------

TEST(NodesManagerNodeTest, OfflineModeKeepsOnlyDevicesWithALiveConnectionThatSurvivesWithoutTheMaster) {
  LogCapture& log = LogCapture::Get();
  Table t;
  t.Report("100002", "", R"({"st": "onl", "devs": {"D1": {"st": "onl", "info": {"name": "Disk1"}},
      "D2": {"st": "onl", "info": {"name": "Disk2"}}, "D3": {"st": "onl", "info": {"name": "Disk3"}},
      "D4": {"st": "onl", "info": {"name": "Disk4"}}}})");
  t.Report("100003", "", R"({"st": "off"})");
  t.Report("100004", "", R"({"st": "onl", "devs": {"D5": {"st": "onl", "info": {"name": "Disk5"}}}})");
  // Gives D1, D2, D3 and D5 one connection each, all "shared", so the reported status can't be
  // what decides which device stays.
  t.Conns(R"({"21": {"nid_server": "100002", "nid_client": "100001", "devid": "D1", "st": "shared"},
              "22": {"nid_server": "100002", "nid_client": "100001", "devid": "D2", "st": "shared"},
              "23": {"nid_server": "100002", "nid_client": "100001", "devid": "D3", "st": "shared"},
              "25": {"nid_server": "100004", "nid_client": "100001", "devid": "D5", "st": "shared"}})");
  // D1 and D5: live, reconnection on. D2: live, reconnection off. D3: gone.
  // D4: never had a connection.
  t.delegate.active = {"21", "22", "25"};
  // A device stays only if its connection is in both sets, which leaves 21 and 25. Connection 22
  // is live without reconnection and 23 has reconnection without being live, so each condition is
  // tested alone.
  t.delegate.reconnectEnabled = {"21", "23", "25"};
  t.delegate.Take();
  log.Clear();

  std::set<std::string> changed;
  EXPECT_TRUE(t.table.SetOfflineMode(changed));
  // A node that was online goes offline even when all its devices stay.
  EXPECT_EQ(changed, (std::set<std::string>{"100002", "100004"}));
  // Devices D2, D3 and D4 are dropped without any "device" or "conn" event. Node 100003 was
  // already off and so reports nothing.
  EXPECT_EQ(t.delegate.Take(), (std::vector<std::string>{"status 100002 off", "status 100004 off"}));
  // The node itself reads "off" while its surviving device keeps the status "onl".
  EXPECT_EQ(t.Node("100002"), ParseJson(R"({"nid": "100002", "name": "", "st": "off", "eip": false,
                                             "devs": {"D1": {"st": "onl", "info": {"name": "Disk1"}}}})"));
  EXPECT_EQ(t.Node("100004")["devs"].getMemberNames(), std::vector<std::string>{"D5"});
  // The counts follow from the removals: four devices less D2, D3 and D4 leave one, and three
  // connections less 22 and 23 leave one.
  for (const char* line : {"switch to offline mode", "node 100002 had 4 devices and 3 connections",
                           "node 100002 dev D1 (Disk1) still has valid connection 21",
                           "remove connection 22 from node 100002 dev D2 (Disk2)",
                           "remove connection 23 from node 100002 dev D3 (Disk3)", "remove dev D2 from node 100002",
                           "remove dev D3 from node 100002", "remove dev D4 from node 100002",
                           "node 100002 now has 1 devices and 1 connections", "changed nodes: + 100002",
                           "node 100003 had 0 devices and 0 connections", "changed nodes: + 100004"}) {
    EXPECT_TRUE(log.Contains(line)) << line;
  }
  EXPECT_FALSE(log.Contains("changed nodes: + 100003"));
  // Removed connections stay in the index until the next report.
  Json::Value info;
  // The lookup fails because device D2 no longer has the connection, even though the id is still
  // listed, as the check below shows.
  EXPECT_FALSE(t.table.GetOneConnectionInfo("22", info));
  EXPECT_TRUE(log.Contains("No connections for device 'D2' at node #100002"));
  EXPECT_TRUE(t.table.GetConnectionIds().count("22") != 0);

  // Nothing more to drop: no change.
  EXPECT_FALSE(t.table.SetOfflineMode(changed));
  EXPECT_TRUE(changed.empty());
  EXPECT_TRUE(t.delegate.Of("status").empty());
}

// ---- Queries ----------------------------------------------------------------------

TEST(NodesManagerNodeTest, NodeIdsStatusesAndOwners) {
  Table t;
  t.table.SetAccountEmail("5001", "me@example.test");
  t.Report(kOwn, "", R"({"st": "onl"})");
  t.Report("100002", "", R"({"st": "off"})");
  t.Report("100003", kBob, R"({"st": "onl"})");
  // This node belongs to Bob as well but has no invitation, so it must be missing from the node
  // ids below, while 100003 is listed.
  t.Report("100004", kBob, R"({"st": "onl"})");
  t.Invites(R"({"7": {"nid": "100003", "devid": "D1", "touid": "5001", "st": "accepted"}})");
  // The own account's nodes and the other accounts' nodes that invited.
  EXPECT_EQ(t.table.GetNodeIDs(), (Session::NodesManager::NodeIDs{kOwn, "100002", "100003"}));
  EXPECT_EQ(t.table.GetNodeStatus("100002"), "off");
  EXPECT_EQ(t.table.GetNodeStatus("100009"), "");
  EXPECT_TRUE(t.table.NodeEmailIsEmpty("100002"));
  EXPECT_FALSE(t.table.NodeEmailIsEmpty("100003"));
  // An unknown node gives the same answer as another account's node, so false does not prove that
  // the node exists.
  EXPECT_FALSE(t.table.NodeEmailIsEmpty("100009"));
  // No query creates a record.
  EXPECT_EQ(t.table.GetNodeIDs().count("100009"), 0u);
}

TEST(NodesManagerNodeTest, IdleTimeoutOfADevice) {
  LogCapture& log = LogCapture::Get();
  Table t;
  // Only D1 has a usable timeout. D2 has none, D3 has text, and the 1e12 of D4 is beyond the range
  // of a 32-bit int; these count as no setting and are not converted or cut down.
  t.Report("100002", "", R"({"st": "onl", "devs": {"D1": {"st": "onl", "info": {"timeout": 300}},
      "D2": {"st": "onl", "info": {"name": "x"}}, "D3": {"st": "onl", "info": {"timeout": "soon"}},
      "D4": {"st": "onl", "info": {"timeout": 1e12}}}})");
  struct Case {
    const char* nid;
    const char* devid;
    int seconds;
    const char* line;
  };
  const Case cases[] = {
      {"100002", "D1", 300, "Timeout 300 seconds for device D1 @ node #100002"},
      {"100002", "D2", 0, "No timeout settings for device D2 @ node #100002"},
      {"100002", "D3", 0, "No timeout settings for device D3 @ node #100002"},
      {"100002", "D4", 0, "No timeout settings for device D4 @ node #100002"},
      {"100002", "D9", 0, "Unable to find device D9 @ node #100002"},
      {"100009", "D1", 0, "Unable to find node #100009"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.line);
    // The log is shared and keeps growing, so it is cleared to make each row find its own line.
    // The line matters because 0 is returned for a missing setting, a missing device and a missing
    // node alike.
    log.Clear();
    EXPECT_EQ(t.table.GetIdleTimeoutForDevice(c.nid, c.devid), c.seconds);
    EXPECT_TRUE(log.Contains(c.line));
  }
}

TEST(NodesManagerNodeTest, DeviceInformation) {
  LogCapture& log = LogCapture::Get();
  Table t;
  t.Report("100002", "", R"({"st": "onl", "devs": {"D1": {"st": "onl", "info": {"name": "Disk"}}}})");
  Json::Value device;
  ASSERT_TRUE(t.table.GetDeviceInfo("100002", "D1", device));
  EXPECT_EQ(device, ParseJson(R"({"st": "onl", "info": {"name": "Disk"}})"));
  EXPECT_FALSE(t.table.GetDeviceInfo("100002", "D9", device));
  // The value still held D1 from the call before, so a failed lookup must reset it to an empty
  // object and not leave the old device in it.
  EXPECT_EQ(device, Json::Value(Json::objectValue));
  EXPECT_TRUE(log.Contains("Device 'D9' at node #100002 was not found"));
  EXPECT_FALSE(t.table.GetDeviceInfo("100009", "D1", device));
  EXPECT_TRUE(log.Contains("Unable to find node #100009"));
  Json::Value array(Json::arrayValue);
  // Node and device both exist here, so the refusal is due to the output value being an array.
  // That value is left as it was.
  EXPECT_FALSE(t.table.GetDeviceInfo("100002", "D1", array));
  EXPECT_TRUE(log.Contains("Bad argument"));
  EXPECT_EQ(array, Json::Value(Json::arrayValue));
}

// ---- Life cycle -------------------------------------------------------------------

TEST(NodesManagerNodeTest, NothingIsAppliedOrAnsweredWhileNotLaunched) {
  // Uses a bare table because the Table fixture launches its own in the constructor, which would
  // hide the state before launch.
  Session::NodesManager table;
  NodesDelegate delegate{kOwn};
  std::map<std::string, Json::Value> described;
  const Json::Value entry = ParseJson(R"({"st": "onl", "devs": {"D1": {"st": "onl", "info": {}}}})");
  EXPECT_FALSE(table.UpdateNode("100002", "", entry, described));
  EXPECT_FALSE(table.UpdateConnections(ParseJson(R"({"conns": {"1": {"nid_server": "100002", "st": "shared"}}})")));
  std::set<std::string> changed;
  EXPECT_FALSE(table.SetOfflineMode(changed));

  ASSERT_TRUE(table.Launch(&delegate));
  EXPECT_FALSE(table.Launch(&delegate));  // already launched: changes nothing
  ASSERT_TRUE(table.UpdateNode("100002", "", entry, described));
  table.Terminate();
  Json::Value node;
  EXPECT_FALSE(table.PrepareNodeInfo("100002", node));
  EXPECT_EQ(table.GetNodeStatus("100002"), "");
  EXPECT_FALSE(table.UpdateNode("100002", "", entry, described));
  EXPECT_TRUE(table.GetNodeIDs().empty());
  // Launched again, the table starts from an empty node table.
  ASSERT_TRUE(table.Launch(&delegate));
  EXPECT_FALSE(table.PrepareNodeInfo("100002", node));
  // Across the whole test only the one accepted update leaves events. The refused calls, the
  // second launch and Terminate add none.
  EXPECT_EQ(delegate.Events(),
            (std::vector<std::string>{"devices 100002 " + NodesDelegate::Compact(ParseJson(
                                          R"({"nid": "100002", "name": "", "st": "onl", "eip": false,
                                              "devs": {"D1": {"st": "onl", "info": {}}}})")),
                                      "device 100002 D1 visible", "status 100002 onl"}));
}

// Fills all four kinds of data before clearing, so that what is dropped and what is kept can be
// told apart in one pass.
TEST(NodesManagerNodeTest, CompleteReportsDropNodesAndConnectionsButKeepAccountsAndInvitations) {
  Table t;
  t.table.SetAccountEmail("5002", kBob);
  t.Report("100002", kBob, R"({"st": "onl"})");
  t.Invites(R"({"7": {"nid": "100002", "devid": "D1", "touid": "5001", "st": "accepted"}})");
  t.Conns(R"({"21": {"nid_server": "100002", "nid_client": "100001", "devid": "D1", "st": "shared"}})");
  t.table.Clear();
  EXPECT_TRUE(t.Node("100002").isNull());
  EXPECT_TRUE(t.table.GetConnectionIds().empty());
  EXPECT_EQ(t.table.GetAccountEmail("5002"), kBob);
  // The update passed in is an empty object, so the answer "D1" can only come from the invitation
  // stored before the clear.
  EXPECT_EQ(t.table.ApplyInvite("7", Json::Value(Json::objectValue), "devid"), "D1");
}

}  // namespace
}  // namespace nexalis
