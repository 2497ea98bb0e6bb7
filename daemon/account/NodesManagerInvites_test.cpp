/*
 * Covers how a NodesManager table merges partial JSON reports of invitations and connections, and
 * what it tells its delegate as a result. The fixture fills the table with five nodes of three
 * accounts; tests then feed in fragments and compare the texts recorded by the delegate, order
 * included, with the expected ones. Those texts gather until Take() hands them out and empties the
 * list, while Of() picks out one kind and leaves the list alone, so Take() also serves to discard
 * what the preparation caused. Table state carries over between the steps of a test, so the order
 * of reports matters.
 */
#include <gtest/gtest.h>

#include <map>
#include <set>
#include <string>
#include <vector>

#include "daemon/account/NodesManager.h"
#include "tests/support/Json.h"
#include "tests/support/LogCapture.h"
#include "tests/support/NodesDelegate.h"

namespace nexalis {
namespace {

using Testing::LogCapture;
using Testing::NodesDelegate;
using Testing::ParseJson;

constexpr const char* kOwn = "100001";  // this computer's node
// Invitations name their recipient by account number, but events show the e-mail set for that
// account: "touid": "5001" comes out as kMe.
constexpr const char* kMe = "me@example.test";
constexpr const char* kBob = "bob@example.test";
constexpr const char* kCarol = "carol@example.test";

// Accounts: 5001 this user, 5002 Bob (nodes 100002 and 100005), 5003 Carol
// (node 100003). Node 100004 belongs to this user's account.
class NodesManagerInvitesTest : public ::testing::Test {
 protected:
  // Runs before each test on a new table and delegate. A failed Launch() is fatal, so the test
  // body is then skipped.
  void SetUp() override {
    ASSERT_TRUE(table_.Launch(&delegate_));
    table_.SetAccountEmail("5001", kMe);
    table_.SetAccountEmail("5002", kBob);
    table_.SetAccountEmail("5003", kCarol);
    // An empty owner marks a node of this user's own account, as for 100004 below; the other nodes
    // carry their owner's e-mail, which is what later ties them to a share with that account.
    Report(kOwn, "", R"({"st": "onl", "devs": {"L1": {"st": "onl", "info": {"name": "Local"}}}})");
    Report("100004", "", R"({"st": "onl"})");
    Report("100002", kBob, R"({"st": "onl", "devs": {"D1": {"st": "onl", "info": {"name": "Disk"}},
                                                     "D2": {"st": "onl", "info": {"name": "Cam"}}}})");
    Report("100005", kBob, R"({"st": "onl"})");
    Report("100003", kCarol, R"({"st": "onl"})");
    // Discards the events caused by the reports above, so that tests can compare complete event
    // lists.
    delegate_.Take();
  }

  // Feeds one node entry into the table. UpdateNode() needs the map as an argument, but its
  // content is not looked at here.
  void Report(const std::string& nid, const std::string& owner, const std::string& entry) {
    std::map<std::string, Json::Value> described;
    EXPECT_TRUE(table_.UpdateNode(nid, owner, ParseJson(entry), described));
  }
  // Wraps the entries, keyed by invitation id, in the "invites" member that UpdateInvites() reads.
  void Invites(const std::string& invites) { table_.UpdateInvites(ParseJson(R"({"invites": )" + invites + "}")); }
  // Expects success even for malformed entries: UpdateConnections() ignores those one by one and
  // does not fail as a whole.
  void Conns(const std::string& conns) {
    EXPECT_TRUE(table_.UpdateConnections(ParseJson(R"({"conns": )" + conns + "}")));
  }
  // Device ids listed for the node, in name order because JsonCpp keeps object members sorted. An
  // empty result can mean that the node was refused or that it lists no devices.
  std::vector<std::string> Devices(const std::string& nid) {
    Json::Value node;
    if (!table_.PrepareNodeInfo(nid, node)) return {};
    return node["devs"].getMemberNames();
  }

  Session::NodesManager table_;
  NodesDelegate delegate_{kOwn};
};

// ---- Invitations ------------------------------------------------------------------

TEST_F(NodesManagerInvitesTest, AcceptedInvitationsShowTheDeviceAndReportItOncePerNode) {
  Invites(R"({"7": {"nid": "100002", "devid": "D1", "touid": "5001", "st": "accepted"},
              "8": {"nid": "100002", "devid": "D2", "touid": "5001", "st": "accepted"}})");
  // The "devices" event carries the whole node as compact text. Building the expected text with
  // the same function keeps spacing and member order out of the comparison.
  const std::string node = NodesDelegate::Compact(ParseJson(R"({"nid": "100002", "name": "", "st": "onl",
      "eip": false, "email": "bob@example.test", "devs": {"D1": {"st": "onl", "info": {"name": "Disk"}},
      "D2": {"st": "onl", "info": {"name": "Cam"}}}})"));
  // Both invitations are reported first. The node then follows once, although two of its devices
  // were accepted, and after it one "visible" event per device.
  EXPECT_EQ(delegate_.Take(), (std::vector<std::string>{"invite 100002 D1 me@example.test accepted",
                                                        "invite 100002 D2 me@example.test accepted",
                                                        "devices 100002 " + node, "device 100002 D1 visible",
                                                        "device 100002 D2 visible"}));
  Json::Value invites;
  ASSERT_TRUE(table_.GetInviteInfo("100002", "D1", invites));
  // The answer is keyed by invitation id and limited to the device asked for, so invitation 8 for
  // D2 is absent.
  EXPECT_EQ(invites, ParseJson(R"({"7": {"nid": "100002", "devid": "D1", "touid": "5001", "st": "accepted"}})"));
  EXPECT_EQ(table_.GetNodeIDs().count("100002"), 1u);
}

TEST_F(NodesManagerInvitesTest, PendingInvitationsFromAnotherAccountAreAcceptedEachTimeTheyAreReported) {
  LogCapture& log = LogCapture::Get();
  const char* pending = R"({"7": {"nid": "100002", "devid": "D1", "touid": "5001", "st": "created"}})";
  Invites(pending);
  // Carries the status alone; node, device and recipient come from the entry stored by the first
  // report. The unchanged "created" status still triggers a second acceptance.
  Invites(R"({"7": {"st": "created"}})");
  EXPECT_EQ(delegate_.Take(), (std::vector<std::string>{"accept 7", "invite 100002 D1 me@example.test created",
                                                        "accept 7", "invite 100002 D1 me@example.test created"}));
  EXPECT_EQ(log.Find("Accepting invitation 7 to device 'D1' at node #100002 from bob@example.test").size(), 2u);
  EXPECT_EQ(log.Find("Accepting invitation 7 ")[0].level, Core::Logging::kInfo);
  // A pending invitation already lists the device.
  EXPECT_EQ(Devices("100002"), std::vector<std::string>{"D1"});

  // Once the status is "accepted" there is nothing left to accept, so this report yields no
  // "accept" event.
  Invites(R"({"7": {"st": "accepted"}})");
  EXPECT_TRUE(delegate_.Of("accept").empty());

  // The own account's pending invitations are not for this computer to take.
  delegate_.Take();
  // Here the node belongs to this user and the recipient is Bob. It is for Bob's side to accept,
  // so the invitation is reported without an "accept".
  Invites(R"({"9": {"nid": "100004", "devid": "X", "touid": "5002", "st": "created"}})");
  EXPECT_EQ(delegate_.Take(), std::vector<std::string>{"invite 100004 X bob@example.test created"});
}

TEST_F(NodesManagerInvitesTest, DeletedInvitationOfAnotherAccountRemovesTheDeviceAndItsConnections) {
  Invites(R"({"7": {"nid": "100002", "devid": "D1", "touid": "5001", "st": "accepted"},
              "8": {"nid": "100002", "devid": "D2", "touid": "5001", "st": "accepted"}})");
  // A connection from this computer to D1, there to show that it goes away together with the
  // invitation for its device.
  Conns(R"({"31": {"nid_server": "100002", "nid_client": "100001", "devid": "D1", "st": "shared"}})");
  delegate_.Take();

  // One invitation left: the node stays linked.
  Invites(R"({"7": {"st": "deleted"}})");
  // The connection is dropped without a "conn 31" event of its own; "disable" is what the delegate
  // gets for the device.
  EXPECT_EQ(delegate_.Take(), (std::vector<std::string>{"invite 100002 D1 me@example.test deleted",
                                                        "disable 100002 D1"}));
  EXPECT_EQ(Devices("100002"), std::vector<std::string>{"D2"});
  Json::Value device;
  // Device, connection and invitation must all be gone, while D2 on the same node stays.
  EXPECT_FALSE(table_.GetDeviceInfo("100002", "D1", device));
  EXPECT_TRUE(table_.GetConnectionIds().empty());
  Json::Value invites;
  EXPECT_FALSE(table_.GetInviteInfo("100002", "D1", invites));

  // The last one: the node is no longer linked to this computer.
  Invites(R"({"8": {"st": "deleted"}})");
  // Same two events as for D1, then the node itself turns invisible, because invitation 8 was the
  // last one tying it to this computer.
  EXPECT_EQ(delegate_.Take(), (std::vector<std::string>{"invite 100002 D2 me@example.test deleted",
                                                        "disable 100002 D2", "node 100002 invisible report"}));
  EXPECT_EQ(table_.GetNodeIDs().count("100002"), 0u);
  // A repeated deletion of a forgotten invitation names no node: ignored.
  Invites(R"({"8": {"st": "deleted"}})");
  EXPECT_TRUE(delegate_.Take().empty());
}

TEST_F(NodesManagerInvitesTest, AnotherAccountsNodeStaysLinkedWhileThisComputerSharesWithThatAccount) {
  Invites(R"({"7": {"nid": "100002", "devid": "D1", "touid": "5001", "st": "accepted"}})");
  // This computer shares L1 with Bob.
  Invites(R"({"20": {"nid": "100001", "devid": "L1", "touid": "5002", "st": "accepted"}})");
  delegate_.Take();
  // Leaves 100002 without any invitation to this user. Share 20 towards its owner, account 5002,
  // is now the sole reason to keep it linked.
  Invites(R"({"7": {"st": "deleted"}})");
  EXPECT_TRUE(delegate_.Of("node").empty());
  delegate_.Take();

  // Ending that share unlinks every node of Bob's that invites to nothing.
  Invites(R"({"20": {"st": "deleted"}})");
  // Both of Bob's nodes go: 100002 lost its invitation above and 100005 never had one. They are
  // found by comparing the recipient's e-mail with the owner of each node.
  EXPECT_EQ(delegate_.Take(), (std::vector<std::string>{"invite 100001 L1 bob@example.test deleted",
                                                        "disable 100001 L1", "node 100002 invisible report",
                                                        "node 100005 invisible report"}));
}

TEST_F(NodesManagerInvitesTest, EndingAShareKeepsNodesThatStillInviteAndThoseOfOtherAccounts) {
  // Three ties at once: Bob's node invites this user, and L1 is shared with both Bob and Carol.
  // Ending 20 alone must therefore affect Bob's nodes and not 100003.
  Invites(R"({"7": {"nid": "100002", "devid": "D1", "touid": "5001", "st": "accepted"},
              "20": {"nid": "100001", "devid": "L1", "touid": "5002", "st": "accepted"},
              "21": {"nid": "100001", "devid": "L1", "touid": "5003", "st": "accepted"}})");
  delegate_.Take();
  Invites(R"({"20": {"st": "deleted"}})");
  // 100002 still invites this user; Carol's node is not concerned.
  EXPECT_EQ(delegate_.Of("node"), std::vector<std::string>{"node 100005 invisible report"});
}

TEST_F(NodesManagerInvitesTest, EndingAShareWithAnAccountNotInTheTableUnlinksNoNode) {
  // No e-mail was set for account 5999, so the recipient resolves to an empty string.
  Invites(R"({"20": {"nid": "100001", "devid": "L1", "touid": "5999", "st": "accepted"}})");
  delegate_.Take();
  Invites(R"({"20": {"st": "deleted"}})");
  // The recipient's e-mail is unknown: not read as the own account's (empty) one.
  EXPECT_EQ(delegate_.Take(), (std::vector<std::string>{"invite 100001 L1  deleted", "disable 100001 L1"}));
}

TEST_F(NodesManagerInvitesTest, InvitationWithoutANodeIsMergedButOtherwiseIgnored) {
  // Three ways to name no node: the member is absent, it is empty, or the entry is not an object.
  // None of them may cause an event.
  Invites(R"({"7": {"devid": "D1", "touid": "5001", "st": "created"},
              "8": {"nid": "", "devid": "D2", "touid": "5001", "st": "accepted"}, "9": 4})");
  EXPECT_TRUE(delegate_.Take().empty());
  // A null entry changes nothing, which makes ApplyInvite() a plain read of the stored member.
  // Entry 8 was stored because it has a "nid" member, even though that is empty.
  EXPECT_EQ(table_.ApplyInvite("8", Json::Value(), "devid"), "D2");
  // Without a "nid" member the entry was never taken in.
  EXPECT_EQ(table_.ApplyInvite("7", Json::Value(), "devid"), Json::Value());
  // A later entry naming the node completes the merged one.
  Invites(R"({"8": {"nid": "100002"}})");
  // Node from the new entry; device, recipient and status from the stored one. The event appears
  // as soon as the merged invitation names a node.
  EXPECT_EQ(delegate_.Of("invite"), std::vector<std::string>{"invite 100002 D2 me@example.test accepted"});
}

// ApplyInvite() merges an entry into the stored invitation and returns one member of the result.
TEST_F(NodesManagerInvitesTest, MergingOneMemberOfAnInvitation) {
  struct Step {
    const char* entry;
    const char* member;
    const char* answer;  // JSON
  };
  // The steps build on each other, all under id 7: the first stores the invitation, the second
  // changes its status, and the rest read back what is stored. A member that was never given, such
  // as "touid", reads as null, and the non-object 7 leaves the invitation as it was.
  const Step steps[] = {
      {R"({"nid": "100002", "devid": "D1", "st": "created"})", "st", R"("created")"},  // new: taken whole
      {R"({"st": "accepted"})", "st", R"("accepted")"},
      {R"({"st": "accepted"})", "devid", R"("D1")"},  // absent from the entry: the stored value
      {R"({})", "touid", "null"},
      {R"(7)", "nid", R"("100002")"},
  };
  for (const Step& step : steps) {
    SCOPED_TRACE(step.entry);
    EXPECT_EQ(table_.ApplyInvite("7", ParseJson(step.entry), step.member), ParseJson(step.answer));
  }
  // An unknown id with an entry that has no "nid" has neither a new nor a stored value to return.
  EXPECT_EQ(table_.ApplyInvite("8", ParseJson("{}"), "nid"), Json::Value());
}

// ---- Connections -------------------------------------------------------------------

TEST_F(NodesManagerInvitesTest, ConnectionEntriesAreStoredWithTheLocalViewOfTheirState) {
  // Must be set before the report: the table asks the delegate while taking in the entry, and so
  // turns the reported "shared" of 1002 into "reconnecting".
  delegate_.reconnecting.insert("1002");
  // Each entry takes another path to the client's e-mail: 1001 through account 5001, 1002 through
  // the owner of node 100003. 1003 has an unknown account and falls back to an own-account node,
  // and 1004 has a client node that is not in the table; both end up without an e-mail.
  Conns(R"({
      "1001": {"nid_server": "100002", "nid_client": "100001", "uid_client": "5001", "devid": "D1",
               "link": "redirector", "redid": "1", "zip": "lz4", "restore": true, "keepdev": true, "st": "shared"},
      "1002": {"nid_server": "100002", "nid_client": "100003", "devid": "D2", "link": "direct", "zip": "no",
               "st": "shared"},
      "1003": {"nid_server": "100002", "nid_client": "100004", "uid_client": "5999", "devid": "D3",
               "st": "connecting"},
      "1004": {"nid_server": "100002", "nid_client": "100009", "devid": "D1", "st": "connecting"}})");
  // "uid_client" gives way to the client account's e-mail; without a known
  // account the client node's owner is used (none for an own-account node).
  EXPECT_EQ(delegate_.masterInfo["1001"], ParseJson(R"({"cid": "1001", "nid_server": "100002",
      "nid_client": "100001", "email_client": "me@example.test", "devid": "D1", "link": "redirector", "redid": "1",
      "zip": "lz4", "restore": true, "keepdev": true, "st": "shared"})"));
  EXPECT_EQ(delegate_.masterInfo["1002"], ParseJson(R"({"cid": "1002", "nid_server": "100002",
      "nid_client": "100003", "email_client": "carol@example.test", "devid": "D2", "link": "direct", "zip": "no",
      "st": "reconnecting"})"));
  EXPECT_EQ(delegate_.masterInfo["1003"], ParseJson(R"({"cid": "1003", "nid_server": "100002",
      "nid_client": "100004", "devid": "D3", "st": "connecting"})"));
  EXPECT_FALSE(delegate_.masterInfo["1004"].isMember("email_client"));
  // The "attributes" event carries the device's entry as compact text. The node never reported a
  // D3, hence the "null" for 1003 below.
  const std::string disk = NodesDelegate::Compact(ParseJson(R"({"st": "onl", "info": {"name": "Disk"}})"));
  const std::string cam = NodesDelegate::Compact(ParseJson(R"({"st": "onl", "info": {"name": "Cam"}})"));
  // Every connection gives the same three events in the same order, and the connections follow in
  // the order of their ids. The trailing "restore" appears for 1001 alone, the one entry that sets
  // it.
  EXPECT_EQ(delegate_.Take(),
            (std::vector<std::string>{"master 1001", "attributes 1001 " + disk, "conn 1001 100002 D1 shared restore",
                                      "master 1002", "attributes 1002 " + cam, "conn 1002 100002 D2 reconnecting",
                                      "master 1003", "attributes 1003 null", "conn 1003 100002 D3 connecting",
                                      "master 1004", "attributes 1004 " + disk, "conn 1004 100002 D1 connecting"}));

  // The reverse: "reconnecting" while the local link stands is "shared".
  delegate_.reconnecting.clear();
  // A status-only update; the event below still names node and device, which come from the stored
  // connection.
  Conns(R"({"1002": {"st": "reconnecting"}})");
  EXPECT_EQ(delegate_.masterInfo["1002"]["st"], "shared");
  EXPECT_EQ(delegate_.Of("conn"), std::vector<std::string>{"conn 1002 100002 D2 shared"});

  Json::Value conns;
  // Gathers the connections of one device: 1001 and 1004 use D1, while 1002 and 1003 belong to D2
  // and D3.
  ASSERT_TRUE(table_.GetDevConnectionsArray("100002", "D1", conns));
  ASSERT_EQ(conns.size(), 2u);
  EXPECT_EQ(conns[0]["cid"], "1001");
  EXPECT_EQ(conns[1]["cid"], "1004");
  EXPECT_EQ(table_.GetConnectionIds(), (std::set<std::string>{"1001", "1002", "1003", "1004"}));
}

TEST_F(NodesManagerInvitesTest, AKnownConnectionTakesOnlyItsChangingMembers) {
  Conns(R"({"1001": {"nid_server": "100002", "nid_client": "100001", "devid": "D1", "link": "direct",
                     "zip": "lz4", "keepdev": false, "st": "connecting"}})");
  // Every member differs from the stored ones. Server node, client node and device keep their
  // first values; "link", "redid", "zip", "keepdev" and "st" are taken over. "restore" is not, so
  // it is missing from the expected object and from the event.
  Conns(R"({"1001": {"nid_server": "100009", "nid_client": "100008", "devid": "OTHER", "link": "redirector",
                     "redid": "1", "zip": "no", "keepdev": true, "restore": true, "st": "sharing"}})");
  const Json::Value expected = ParseJson(R"({"cid": "1001", "nid_server": "100002", "nid_client": "100001",
      "devid": "D1", "link": "redirector", "redid": "1", "zip": "no", "keepdev": true, "st": "sharing"})");
  EXPECT_EQ(delegate_.masterInfo["1001"], expected);
  Json::Value info;
  ASSERT_TRUE(table_.GetOneConnectionInfo("1001", info));
  EXPECT_EQ(info, expected);
  // Filed where it was first reported.
  EXPECT_EQ(delegate_.Of("conn").back(), "conn 1001 100002 D1 sharing");
  // The index from connection id to device must agree with the stored record, so it too ignores
  // 100009 and OTHER.
  std::string server, devid;
  ASSERT_TRUE(table_.GetConnectionDevice("1001", server, devid));
  EXPECT_EQ(server + "/" + devid, "100002/D1");
  // An entry without "st" keeps the stored status.
  Conns(R"({"1001": {"zip": "lz4"}})");
  EXPECT_EQ(delegate_.Of("conn").back(), "conn 1001 100002 D1 sharing");
}

TEST_F(NodesManagerInvitesTest, AnEndedConnectionFreesItsDeviceUnlessItWasThisComputersOwnDirectOne) {
  // Each entry differs in what decides whether the device is announced as visible again: 1001 is
  // this computer's own and direct, 1002 is its own but over another link type, and 1003 is direct
  // but has another client.
  Conns(R"({
      "1001": {"nid_server": "100002", "nid_client": "100001", "devid": "OWN", "link": "direct", "st": "shared"},
      "1002": {"nid_server": "100002", "nid_client": "100001", "devid": "RDP", "link": "rdp", "restore": true,
               "st": "shared"},
      "1003": {"nid_server": "100002", "nid_client": "100003", "devid": "OTHERS", "link": "direct",
               "st": "shared"}})");
  delegate_.Take();
  Conns(R"({"1001": {"st": "deleted"}, "1002": {"st": "deleted"}, "1003": {"st": "deleted"}})");
  // Device events come after all the connection events and in order of device id, not of
  // connection: OTHERS precedes RDP although 1002 ended before 1003. OWN gets none.
  EXPECT_EQ(delegate_.Take(), (std::vector<std::string>{"conn 1001 100002 OWN deleted",
                                                        "conn 1002 100002 RDP deleted restore",
                                                        "conn 1003 100002 OTHERS deleted",
                                                        "device 100002 OTHERS visible", "device 100002 RDP visible"}));
  EXPECT_TRUE(table_.GetConnectionIds().empty());
  Json::Value conns;
  EXPECT_FALSE(table_.GetDevConnectionsArray("100002", "OTHERS", conns));
  // The lookup fails but still turns the null output into an empty array.
  EXPECT_EQ(conns, Json::Value(Json::arrayValue));

  // Forgotten: a later entry under the id is a new connection.
  Conns(R"({"1001": {"nid_server": "100005", "nid_client": "100001", "devid": "NEW", "st": "connecting"}})");
  EXPECT_EQ(delegate_.masterInfo["1001"]["devid"], "NEW");
}

TEST_F(NodesManagerInvitesTest, MalformedConnectionEntriesChangeNothing) {
  LogCapture& log = LogCapture::Get();
  // One entry is not an object, the other names no server node. Each is skipped with its own log
  // line.
  Conns(R"({"1005": 7, "1006": {"devid": "D1", "st": "shared"}})");
  EXPECT_TRUE(delegate_.Take().empty());
  EXPECT_TRUE(log.Contains("Connection 1005: entry is not an object, ignored"));
  EXPECT_TRUE(log.Contains("Connection 1006 names no server node, ignored"));
  EXPECT_TRUE(table_.GetConnectionIds().empty());
  // Guards against a node record being created under an empty id as a side effect of the lookup.
  EXPECT_EQ(table_.GetNodeIDs().count(""), 0u);
  // The end of a connection the table never knew is still reported.
  Conns(R"({"1007": {"st": "deleted"}})");
  // The three spaces are the separators around an empty node id and an empty device id.
  EXPECT_EQ(delegate_.Take(), std::vector<std::string>{"conn 1007   deleted"});
  EXPECT_EQ(table_.GetNodeIDs().count(""), 0u);
  // Accounts without "conns" change nothing.
  EXPECT_TRUE(table_.UpdateConnections(ParseJson(R"({"email": "a@example.test"})")));
  EXPECT_TRUE(delegate_.Take().empty());
}

// UpdateConnectionState() compares the stored status with the delegate's view of the transport,
// and reports when it moves between "shared" and "reconnecting".
TEST_F(NodesManagerInvitesTest, ConnectionStateFollowsTheLocalTransport) {
  Conns(R"({"1001": {"nid_server": "100002", "nid_client": "100001", "devid": "D1", "restore": true,
                     "st": "shared"},
            "1002": {"nid_server": "100002", "nid_client": "100001", "devid": "D2", "st": "connecting"}})");
  delegate_.Take();
  struct Step {
    const char* cid;
    bool waiting;  // the transport waits for a new link
    std::vector<std::string> events;
  };
  // Runs in order on the same table: 1001 goes from "shared" to "reconnecting" and back, and
  // repeating a state gives no event. 1002 stays "connecting" even while its transport waits.
  const Step steps[] = {
      {"1001", false, {}},  // no change
      {"1001", true, {"conn 1001 100002 D1 reconnecting restore"}},
      {"1001", true, {}},
      {"1001", false, {"conn 1001 100002 D1 shared restore"}},
      {"1002", true, {}},  // other states are left alone
      {"1009", true, {}},  // unknown
  };
  for (const Step& step : steps) {
    SCOPED_TRACE(step.cid);
    // Rebuilt for every step, so that at most the connection under test is waiting.
    delegate_.reconnecting.clear();
    if (step.waiting) delegate_.reconnecting.insert(step.cid);
    table_.UpdateConnectionState(step.cid);
    EXPECT_EQ(delegate_.Take(), step.events);
  }
  Json::Value info;
  ASSERT_TRUE(table_.GetOneConnectionInfo("1001", info));
  EXPECT_EQ(info["st"], "shared");
}

TEST_F(NodesManagerInvitesTest, LookupsRefuseWrongOutputsAndNameWhatIsMissing) {
  LogCapture& log = LogCapture::Get();
  Invites(R"({"7": {"nid": "100002", "devid": "D1", "touid": "5001", "st": "accepted"}})");
  Conns(R"({"1001": {"nid_server": "100002", "nid_client": "100001", "devid": "D1", "st": "shared"}})");
  // A string is neither null nor a container, so the getters must refuse it before they look
  // anything up; the invitation and the connection asked for do exist.
  Json::Value text("x");
  EXPECT_FALSE(table_.GetInviteInfo("100002", "D1", text));
  EXPECT_TRUE(log.Contains("Bad argument"));
  EXPECT_FALSE(table_.GetOneConnectionInfo("1001", text));
  EXPECT_TRUE(log.Contains("Json object expected"));
  Json::Value object(Json::objectValue);
  EXPECT_FALSE(table_.GetDevConnectionsArray("100002", "D1", object));
  EXPECT_TRUE(log.Contains("Json array expected"));
  // A refused output keeps its content.
  EXPECT_EQ(text, "x");

  // Null is an accepted output, so from here on the lookups fail because the item is missing and
  // not because of the argument.
  Json::Value info;
  EXPECT_FALSE(table_.GetOneConnectionInfo("1009", info));
  EXPECT_TRUE(log.Contains("Connection 1009 not found"));
  EXPECT_FALSE(table_.GetInviteInfo("100009", "D1", info));
  // The node is known and lists D1, but it has no invitation for D2.
  EXPECT_FALSE(table_.GetInviteInfo("100002", "D2", info));
  Json::Value array;
  EXPECT_FALSE(table_.GetDevConnectionsArray("100009", "D1", array));
  // Recognisable start values show that a failed lookup leaves both outputs untouched.
  std::string server = "kept", devid = "kept";
  EXPECT_FALSE(table_.GetConnectionDevice("1009", server, devid));
  EXPECT_EQ(server + devid, "keptkept");

  // Offline mode takes the connection out of its node record; the index
  // still names it.
  std::set<std::string> changed;
  table_.SetOfflineMode(changed);
  // Fails at a later stage than for 1009: the index still leads to the node and device, but no
  // connection is recorded there, hence the different log text.
  EXPECT_FALSE(table_.GetOneConnectionInfo("1001", info));
  EXPECT_TRUE(log.Contains("No connections for device 'D1' at node #100002"));
  EXPECT_EQ(table_.GetConnectionIds(), std::set<std::string>{"1001"});
}

// ---- Locks ----------------------------------------------------------------------

TEST_F(NodesManagerInvitesTest, OnlyTheFiveNamedReportsAreMadeWithTheMutexHeld) {
  // From here on the delegate checks the state of the table's mutex whenever it is called, and
  // collects violations for LockFaults().
  delegate_.WatchLocks(&table_);
  delegate_.active = {"1001"};
  // Invitation 7 brings about the "accept" event, 8 the "devices" and "device" events, and 20 the
  // share with Bob that is ended further down.
  Invites(R"({"7": {"nid": "100002", "devid": "D1", "touid": "5001", "st": "created"},
              "8": {"nid": "100002", "devid": "D2", "touid": "5001", "st": "accepted"},
              "20": {"nid": "100001", "devid": "L1", "touid": "5002", "st": "accepted"}})");
  Conns(R"({"1001": {"nid_server": "100002", "nid_client": "100001", "devid": "D2", "st": "shared"},
            "1002": {"nid_server": "100002", "nid_client": "100003", "devid": "D2", "st": "shared"}})");
  delegate_.reconnecting.insert("1001");
  table_.UpdateConnectionState("1001");
  // The client of 1002 is another node, so its end also leads to a "device" event.
  Conns(R"({"1002": {"st": "deleted"}})");
  // Ending 8 disables D2, and ending 20 unlinks 100005, which gives the "node" event. Node 100002
  // still has invitation 7 at this point.
  Invites(R"({"8": {"st": "deleted"}, "20": {"st": "deleted"}})");
  Report("100002", kBob, R"({"st": "del"})");
  std::set<std::string> changed;
  table_.SetOfflineMode(changed);
  // Every kind of report was made.
  for (const char* kind : {"accept", "invite", "master", "attributes", "conn", "devices", "device", "node",
                           "disable", "status"}) {
    // The trailing space keeps "device" from being satisfied by a "devices" event.
    EXPECT_FALSE(delegate_.Of(std::string(kind) + " ").empty()) << kind;
  }
  // An empty list means something only because the loop above has shown that each kind of report
  // took place.
  EXPECT_EQ(delegate_.LockFaults(), std::vector<std::string>{});
}

}  // namespace
}  // namespace nexalis
