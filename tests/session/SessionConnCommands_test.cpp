// The master server's connection and channel commands as one session
// answers them (reply words and the notices that follow), "conn_stop" in
// its cases, and the notices a session drops while its master link is gone.
//
//   test master --conn_* / chan_*--> session (SessionConnect.h fixture; a
//   second session and the broker where a real connection is needed)
#include <algorithm>

#include "daemon/session/MasterCommands.h"
#include "tests/session/SessionConnect.h"
#include "tests/support/Json.h"

namespace nexalis::Testing {
namespace {

using testbed::Record;

// Helpers that find a session's answers and notices among the records of the test master. Answers
// are found by tag and notices by node, word and id, so several commands may be under way at once.
class SessionConnCommandsTest : public SessionConnectTest {
 protected:
  // The reply to the command with that tag, "none" when it never came.
  std::string Reply(const std::string& tag) {
    Record found;
    const bool ok = master_->WaitFor(
        [&](const Record& r) {
          // "ACK" is passed over as an interim word, so the result is the final one. The
          // empty-`err` test keeps out requests of the session that carry the same tag.
          return r.kind == Record::Kind::kFrame && r.direction == testbed::Direction::kIn && r.tag == tag &&
                 !r.err.empty() && r.err != "ACK";
        },
        kWait, 0, &found);
    return ok ? found.err : std::string("none");
  }
  // The first notice of a word about an id (from record `from` on).
  std::optional<Json::Value> Notice(const std::string& nid, const std::string& cmd, const char* idKey,
                                    const std::string& id, size_t from = 0) {
    // A notice has an empty `err`, which sets it apart from a reply that repeats the same word and
    // id. `idKey` is "cid" for connections and "chid" for channels. Pass a `from` taken before the
    // command to leave out older notices of that id.
    Record found;
    if (!master_->WaitFor(
            [&](const Record& r) {
              return r.kind == Record::Kind::kFrame && r.direction == testbed::Direction::kIn && r.nodeId == nid &&
                     r.cmd == cmd && r.err.empty() && r.message[idKey].asString() == id;
            },
            kWait, from, &found)) {
      return std::nullopt;
    }
    return found.message;
  }
  std::shared_ptr<SessionImpl> StartOne(bool udpAddress = true) {
    client_ = AddComputer(kEmail);
    SessionImpl::Options options = ConnectOptions();
    // Clears the address that the fixture's options provide, for the cases that need UDP set-up to
    // fail on this side.
    if (!udpAddress) options.local_udp_address = {};
    auto session = StartSession(client_, options);
    // An ASSERT cannot be used in a function that returns a value. When the activation fails, the
    // test is marked failed but a session is still returned, so the caller's null check does not
    // stop it.
    EXPECT_TRUE(session && WaitActivated(kEmail));
    return session;
  }
  // Looks at the records as they are now, without waiting. Unlike Reply() it also counts an "ACK",
  // so a false result means that no answer of any kind has come.
  bool HasReply(const std::string& tag) {
    return master_->WaitFor(
        [&](const Record& r) {
          return r.kind == Record::Kind::kFrame && r.direction == testbed::Direction::kIn && r.tag == tag &&
                 !r.err.empty();
        },
        std::chrono::milliseconds(0));
  }
  // A ping's reply: everything the session sent before it has arrived.
  void Flush(const std::string& nid) {
    // The counter makes every tag new. With a fixed tag, Reply(), which searches from the first
    // record, would find the answer to an earlier ping and return too soon.
    static int n = 0;
    const std::string tag = "flush" + std::to_string(++n);
    Json::Value ping;
    ping["cmd"] = "ping";
    ping["tag"] = tag;
    ASSERT_TRUE(master_->Send(nid, ping));
    // A failed ASSERT leaves just this helper. A caller that must not go on after it wraps the
    // call in ASSERT_NO_FATAL_FAILURE.
    ASSERT_EQ(Reply(tag), "OK");
  }
};

// A row of the command table. The defaults describe an ordinary session with no lock and no
// earlier command, so most rows need just the first four fields.
struct CommandCase {
  const char* name;
  const char* command;  // "SELF" stands for the session's node id
  const char* reply;    // the reply word
  const char* notice;   // "" none, else "<cmd>:<st>" of the notice that follows
  bool locked = false;  // the device "D1" locked in the user record
  // False starts the session without a local UDP address.
  bool udpAddress = true;
  const char* before = "";  // a command answered "OK" first ("" none)
  const char* ticket = "";  // an id whose ticket is checked afterwards ("" none)
  bool ticketKept = false;  // whether that ticket is still registered
};

void PrintTo(const CommandCase& c, std::ostream* os) { *os << c.name; }

// Joins the connection helpers with the table's parameter, so that each row runs in a fixture and
// a session of its own and no ticket passes from row to row.
class SessionCommandTableTest : public SessionConnCommandsTest, public ::testing::WithParamInterface<CommandCase> {};

TEST_P(SessionCommandTableTest, CommandIsAnsweredWithItsWordAndNotice) {
  const CommandCase& c = GetParam();
  auto session = StartOne(c.udpAddress);
  ASSERT_TRUE(session);
  // The lock is set on the running session's user record, after activation and before the command,
  // so it must take effect without a new login.
  if (c.locked) {
    client_.user->SetDeviceLocked("D1", true, false);
    client_.user->Save();
  }
  auto withSelf = [&](std::string text) {
    // Replaces each occurrence, as a command may name this node more than once. The node id itself
    // must not contain "SELF", or the loop would not end.
    for (size_t at = text.find("SELF"); at != std::string::npos; at = text.find("SELF")) {
      text.replace(at, 4, client_.nid);
    }
    return text;
  };
  // Brings the session into the state the row needs, such as a registered ticket. Waiting for "OK"
  // makes sure that state exists before the command under test is sent.
  if (*c.before != '\0') {
    const Json::Value before = ParseJson(withSelf(c.before));
    ASSERT_TRUE(master_->Send(client_.nid, before));
    ASSERT_EQ(Reply(before["tag"].asString()), "OK");
  }
  Json::Value command = ParseJson(withSelf(c.command));
  // Taken before the command goes out, so a notice that arrives together with the reply is still
  // inside the searched range.
  const size_t from = master_->RecordCount();
  ASSERT_TRUE(master_->Send(client_.nid, command));
  EXPECT_EQ(Reply(command["tag"].asString()), c.reply);
  if (*c.ticket != '\0') {
    std::string phase;
    // The return value says whether a ticket of that id exists. The phase it fills in is of no
    // interest here.
    EXPECT_EQ(session->Connector().GetTicketPhase(c.ticket, phase), c.ticketKept) << c.ticket;
  }
  const std::string notice = c.notice;
  // rfind with position 0 can match at the start alone, so this is a prefix test. It selects
  // "chid" for channel commands and "cid" for the others.
  const bool channel = command["cmd"].asString().rfind("chan_", 0) == 0;
  const char* idKey = channel ? "chid" : "cid";
  const std::string id = command[idKey].asString();
  if (notice.empty()) {
    // To show that no notice follows, the ping's reply must be in first. Whatever the session sent
    // before that reply has then been recorded.
    Flush(client_.nid);
    // Both words are searched, so a notice sent under the wrong word is caught too, provided it
    // carries the id under the command's own key.
    for (const char* word : {"conn_info", "chan_info"}) {
      for (const Json::Value& m : master_->Messages(client_.nid, word)) {
        EXPECT_NE(m[idKey].asString(), id) << m;
      }
    }
    return;
  }
  // Splits the expectation at the colon: "conn_info:aborted" gives the word "conn_info" and the
  // state "aborted".
  const size_t colon = notice.find(':');
  std::optional<Json::Value> found = Notice(client_.nid, notice.substr(0, colon), idKey, id, from);
  ASSERT_TRUE(found) << notice;
  EXPECT_EQ((*found)["st"].asString(), notice.substr(colon + 1));
  // The notice returns the phase of the command. If neither has one, both sides are empty strings
  // and still agree.
  EXPECT_EQ((*found)["phase"].asString(), command["phase"].asString());
  if (notice == "conn_info:aborted") {
    // The reason is handed back unchanged for an id with nothing to stop: a stop for "timeout"
    // yields an aborted notice with "timeout".
    EXPECT_EQ((*found)["reason"].asString(), command["reason"].asString());
  }
  if (channel) {
    EXPECT_FALSE(found->isMember("tcp_addr"));
  }
}

// Read the rows in pairs. a1 and a2 both have D1 locked, but just a1 names this node as the
// server, so a lock refuses sharing and not use. In a4 and c5 the trailing "false, false" means
// not locked and no UDP address. a7 has port 65536, one above the largest 16-bit value, while the
// address in a8 is well formed and fails because connection 508 is unknown.
INSTANTIATE_TEST_SUITE_P(
    Words, SessionCommandTableTest,
    ::testing::Values(
        CommandCase{"AcceptOfALockedDevice",
                    R"({"cmd":"conn_accept","tag":"a1","cid":"501","devid":"D1","nid_client":"9","nid_server":"SELF"})",
                    "access_denied", "", true},
        CommandCase{"AcceptOfAnotherNodesDevice",
                    R"({"cmd":"conn_accept","tag":"a2","cid":"502","devid":"D1","nid_client":"SELF","nid_server":"9"})",
                    "OK", "", true},
        CommandCase{"TcpOfALockedDevice",
                    R"({"cmd":"conn_tcp","tag":"a3","cid":"503","devid":"D1","nid_client":"9","nid_server":"SELF",
                        "tcp_addr":["127.0.0.1:1"]})",
                    "access_denied", "", true},
        CommandCase{"UdpWithoutLocalAddress",
                    R"({"cmd":"conn_udp","tag":"a4","cid":"504","devid":"D1","nid_server":"9","phase":"1"})", "error",
                    "", false, false},
        CommandCase{"UdpAddressNotIPv4",
                    R"({"cmd":"conn_udp","tag":"a5","cid":"505","devid":"D1","nid_server":"9","phase":"2",
                        "udp_addr":"300.1.2.3:40000"})",
                    "error", ""},
        CommandCase{"UdpAddressWithoutPort",
                    R"({"cmd":"conn_udp","tag":"a6","cid":"506","devid":"D1","nid_server":"9","phase":"2",
                        "udp_addr":"127.0.0.1:"})",
                    "error", ""},
        CommandCase{"UdpAddressPortTooLarge",
                    R"({"cmd":"conn_udp","tag":"a7","cid":"507","devid":"D1","nid_server":"9","phase":"2",
                        "udp_addr":"127.0.0.1:65536"})",
                    "error", ""},
        CommandCase{"UdpAddressOfUnknownConnection",
                    R"({"cmd":"conn_udp","tag":"a8","cid":"508","devid":"D1","nid_server":"9","phase":"2",
                        "udp_addr":"[127.0.0.1]:40000"})",
                    "error", ""},
        CommandCase{"UdpOfALockedDevice",
                    R"({"cmd":"conn_udp","tag":"a9","cid":"509","devid":"D1","nid_server":"SELF","phase":"1"})",
                    "access_denied", "", true},
        CommandCase{"ShareOfUnknownConnection", R"({"cmd":"conn_share","tag":"b1","cid":"510","phase":"3"})",
                    "no_connection_id", ""},
        CommandCase{"AddRemoteOfUnknownConnection", R"({"cmd":"conn_add_remote","tag":"b2","cid":"511","phase":"3"})",
                    "no_connection_id", ""},
        CommandCase{"StopOfUnknownConnection",
                    R"({"cmd":"conn_stop","tag":"b3","cid":"512","phase":"4","reason":"timeout"})", "OK",
                    "conn_info:aborted"},
        CommandCase{"ChannelAcceptNamingThisNode",
                    R"({"cmd":"chan_accept","tag":"c1","chid":"601","peer_nid":"SELF"})", "bad_node", ""},
        CommandCase{"ChannelTcpNamingThisNode",
                    R"({"cmd":"chan_tcp","tag":"c2","chid":"602","peer_nid":"SELF","tcp_addr":["127.0.0.1:1"]})",
                    "bad_node", ""},
        CommandCase{"ChannelUdpStartNamingThisNode",
                    R"({"cmd":"chan_udp_start","tag":"c3","chid":"603","peer_nid":"SELF","phase":"1"})", "bad_node",
                    ""},
        CommandCase{"ChannelRdpNamingThisNode",
                    R"({"cmd":"chan_rdp","tag":"c4","chid":"604","peer_nid":"SELF","rdp_addr":"7","role":"accept"})",
                    "bad_node", ""},
        CommandCase{"ChannelUdpStartWithoutLocalAddress",
                    R"({"cmd":"chan_udp_start","tag":"c5","chid":"605","peer_nid":"9","phase":"1"})", "error", "",
                    false, false},
        CommandCase{"ChannelUdpEmptyAddress", R"({"cmd":"chan_udp","tag":"c6","chid":"606","udp_addr":""})", "error",
                    ""},
        CommandCase{"ChannelStopWithoutTicket", R"({"cmd":"chan_stop","tag":"c7","chid":"607","phase":"2"})", "OK",
                    "chan_info:aborted"},
        CommandCase{"ChannelUseOfUnknownChannel",
                    R"({"cmd":"chan_use","tag":"c8","chid":"608","use":"chat","params":{}})", "error", ""},
        // A start that fails leaves no ticket behind, so nothing waits for
        // a link that never comes and the id can be given again.
        CommandCase{.name = "ChannelRdpWithoutConnection",
                    .command = R"({"cmd":"chan_rdp","tag":"c9","chid":"609","peer_nid":"9","rdp_addr":"7",
                                   "role":"connect"})",
                    .reply = "error",
                    .notice = "",
                    .ticket = "609"},
        CommandCase{.name = "TcpWithoutAnyAddress",
                    .command = R"({"cmd":"conn_tcp","tag":"g1","cid":"513","devid":"D1","nid_client":"SELF",
                                   "nid_server":"9","phase":"1","tcp_addr":[]})",
                    .reply = "tcp_error",
                    .notice = "",
                    .ticket = "513"},
        CommandCase{.name = "ChannelTcpWithoutAnyAddress",
                    .command = R"({"cmd":"chan_tcp","tag":"g2","chid":"613","peer_nid":"9","phase":"1",
                                   "tcp_addr":[]})",
                    .reply = "tcp_error",
                    .notice = "",
                    .ticket = "613"},
        // A stop acts only on a ticket of its own kind: one of the other
        // kind under the same id stays, and the stop finds nothing.
        CommandCase{.name = "ChannelStopNamingAConnectionTicket",
                    .command = R"({"cmd":"chan_stop","tag":"g3","chid":"614","phase":"2"})",
                    .reply = "OK",
                    .notice = "chan_info:aborted",
                    .before = R"({"cmd":"conn_accept","tag":"g4","cid":"614","devid":"D1","nid_client":"SELF",
                                  "nid_server":"9","phase":"1"})",
                    .ticket = "614",
                    .ticketKept = true},
        CommandCase{.name = "StopNamingAChannelTicket",
                    .command = R"({"cmd":"conn_stop","tag":"g5","cid":"515","phase":"2","reason":"timeout"})",
                    .reply = "OK",
                    .notice = "conn_info:aborted",
                    .before = R"({"cmd":"chan_accept","tag":"g6","chid":"515","peer_nid":"9","phase":"1"})",
                    .ticket = "515",
                    .ticketKept = true}),
    [](const ::testing::TestParamInfo<CommandCase>& info) { return std::string(info.param.name); });

// The master server pushes a connection entry "deleted": a pending
// connection ticket of that id is cancelled, a channel ticket whose id has
// the same text is not.
TEST_F(SessionConnCommandsTest, ADeletedConnectionEntryCancelsOnlyAConnectionTicket) {
  auto session = StartOne();
  ASSERT_TRUE(session);
  // Registers one ticket of each kind, a channel under 521 and a connection under 522. Both must
  // be answered "OK", or the checks at the end would prove nothing.
  for (const std::string text : {R"({"cmd":"chan_accept","tag":"h1","chid":"521","peer_nid":"9","phase":"1"})",
                                 R"({"cmd":"conn_accept","tag":"h2","cid":"522","devid":"D1","nid_client":"SELF",
                                     "nid_server":"9","phase":"1"})"}) {
    std::string command = text;
    if (const size_t at = command.find("SELF"); at != std::string::npos) command.replace(at, 4, client_.nid);
    const Json::Value message = ParseJson(command);
    ASSERT_TRUE(master_->Send(client_.nid, message));
    ASSERT_EQ(Reply(message["tag"].asString()), "OK");
  }
  Json::Value deleted;
  deleted["cmd"] = "inf_acc";
  deleted["x_accs"]["diff"] = true;
  deleted["x_accs"]["uid"] = client_.uid;
  // Both ids are reported as deleted connections, although 521 is a channel here. A lookup by id
  // alone would cancel it too.
  for (const char* cid : {"521", "522"}) deleted["x_accs"]["accs"][client_.uid]["conns"][cid]["st"] = "deleted";
  ASSERT_TRUE(master_->Send(client_.nid, deleted));
  // The push has no tag and so gets no reply to wait for. The ping sent after it shows that it has
  // been handled.
  ASSERT_NO_FATAL_FAILURE(Flush(client_.nid));
  std::string phase;
  using Kind = Session::DeviceConnector::TicketKind;
  // This form of the lookup also names the kind of ticket, so the surviving 521 must still be a
  // channel ticket and not merely some ticket of that id.
  EXPECT_TRUE(session->Connector().GetTicketPhase("521", Kind::kChannel, phase));
  EXPECT_FALSE(session->Connector().GetTicketPhase("522", Kind::kConnection, phase));
}

// A connection the master server stopped or deleted never comes back:
// whatever it sends later to set the id up, link it or start its USB side
// is refused "no_connection_id" and leaves no ticket. A stop of a failed
// attempt ("error") ends only that attempt: the next path's set-up under
// the same id goes on.
TEST_F(SessionConnCommandsTest, StoppedConnectionIdIsNeverSetUpAgain) {
  auto session = StartOne();
  ASSERT_TRUE(session);
  int tags = 0;
  // Fills in a template, sends it under a fresh tag and returns the final reply word. The
  // placeholders are upper case, so the JSON keys "cid" and "tag" are left alone.
  auto send = [&](std::string text, const std::string& cid) {
    const std::string tag = "s" + std::to_string(++tags);
    for (const auto& [key, value] : {std::pair<std::string, std::string>{"SELF", client_.nid}, {"TAG", tag},
                                     {"CID", cid}}) {
      for (size_t at = text.find(key); at != std::string::npos; at = text.find(key)) {
        // Replaces inside longer text too: for connection 951 the "7CID" of "chan_use" becomes
        // channel 7951, an id different from the connection's.
        text.replace(at, key.size(), value);
      }
    }
    EXPECT_TRUE(master_->Send(client_.nid, ParseJson(text)));
    return Reply(tag);
  };
  const std::string accept = R"({"cmd":"conn_accept","tag":"TAG","cid":"CID","devid":"D1","nid_client":"SELF",
                                 "nid_server":"9","phase":"1"})";
  // The ways an id can end for good: with or without a ticket registered here, by a stop or by a
  // deleted entry. Each uses its own id, so one case cannot make the next one pass.
  const struct {
    const char* name;
    const char* cid;
    bool ticket;         // a ticket of the id is registered first
    const char* reason;  // of the "conn_stop"; null: the entry is pushed "deleted" instead
  } stops[] = {
      {"stopped by a disconnect during its set-up", "951", true, "disconnect"},
      {"stopped by a disconnect, unknown here", "952", false, "disconnect"},
      {"stopped as its peer ended", "953", true, "peer_disconnected"},
      {"deleted by the master server", "954", true, nullptr},
  };
  // The commands that could bring the id back to life. "chan_use" is among them because its
  // "params" name a connection, even though its own id is a channel's.
  const char* later[] = {
      R"({"cmd":"conn_accept","tag":"TAG","cid":"CID","devid":"D1","nid_client":"SELF","nid_server":"9",
          "phase":"2"})",
      R"({"cmd":"conn_tcp","tag":"TAG","cid":"CID","devid":"D1","nid_client":"SELF","nid_server":"9","phase":"3",
          "tcp_addr":["127.0.0.1:1"]})",
      R"({"cmd":"conn_udp","tag":"TAG","cid":"CID","devid":"D1","nid_server":"9","phase":"4"})",
      R"({"cmd":"conn_share","tag":"TAG","cid":"CID","phase":"4"})",
      R"({"cmd":"conn_add_remote","tag":"TAG","cid":"CID","phase":"4"})",
      R"({"cmd":"chan_use","tag":"TAG","chid":"7CID","use":"dev","params":{"cid":"CID","devid":"D1",
          "nid_client":"SELF","nid_server":"9","phase":"5"}})",
  };
  for (const auto& stop : stops) {
    SCOPED_TRACE(stop.name);
    // Case 952 skips this step: the stop must be remembered even for an id this session had never
    // heard of.
    if (stop.ticket) {
      ASSERT_EQ(send(accept, stop.cid), "OK");
    }
    if (stop.reason != nullptr) {
      ASSERT_EQ(send(std::string(R"({"cmd":"conn_stop","tag":"TAG","cid":"CID","phase":"1","reason":")") +
                         stop.reason + "\"}",
                     stop.cid),
                "OK");
    } else {
      Json::Value deleted;
      // A null reason takes this way instead of "conn_stop". The entry is pushed without a tag, so
      // the ping has to confirm that it was handled before the commands below are sent.
      deleted["cmd"] = "inf_acc";
      deleted["x_accs"]["diff"] = true;
      deleted["x_accs"]["accs"][client_.uid]["conns"][stop.cid]["st"] = "deleted";
      ASSERT_TRUE(master_->Send(client_.nid, deleted));
      ASSERT_NO_FATAL_FAILURE(Flush(client_.nid));
    }
    for (const char* command : later) {
      EXPECT_EQ(send(command, stop.cid), "no_connection_id") << command;
      std::string phase;
      // Checked after every single command, so a ticket left by one of them is not hidden by the
      // refusal of the next.
      EXPECT_FALSE(session->Connector().GetTicketPhase(stop.cid, phase));
    }
    EXPECT_TRUE(Logged(std::string("Connection ") + stop.cid + " was stopped: 'conn_accept' refused"));
  }
  // The broker's cleanup of a failed attempt, then the next path.
  ASSERT_EQ(send(accept, "961"), "OK");
  // The reason "error" is what makes the difference: the same stop with "disconnect" would block
  // the id, as the cases above show.
  ASSERT_EQ(send(R"({"cmd":"conn_stop","tag":"TAG","cid":"CID","phase":"1","reason":"error"})", "961"), "OK");
  EXPECT_EQ(send(later[0], "961"), "OK");
  std::string phase;
  EXPECT_TRUE(session->Connector().GetTicketPhase("961", phase));
  // The first "conn_accept" carried phase 1 and later[0] carries phase 2. Finding "2" shows a
  // newly registered ticket and not the old one left in place.
  EXPECT_EQ(phase, "2");
}

// The ids a master connection hands out are its own: a master server that
// restarted begins its ids again, so the session's next master connection
// sets up an id that its previous one stopped.
TEST_F(SessionConnCommandsTest, StoppedIdsAreForgottenWithTheirMasterConnection) {
  auto session = StartOne();
  ASSERT_TRUE(session);
  // Sends under a tag chosen by the caller and returns the reply word. The template must contain
  // "TAG" exactly once, because a single replacement is made.
  auto send = [&](std::string text, const std::string& tag) {
    for (size_t at = text.find("SELF"); at != std::string::npos; at = text.find("SELF")) {
      text.replace(at, 4, client_.nid);
    }
    text.replace(text.find("TAG"), 3, tag);
    EXPECT_TRUE(master_->Send(client_.nid, ParseJson(text)));
    return Reply(tag);
  };
  const char* accept = R"({"cmd":"conn_accept","tag":"TAG","cid":"1001","devid":"D1","nid_client":"SELF",
                          "nid_server":"9","phase":"1"})";
  ASSERT_EQ(send(accept, "r1"), "OK");
  ASSERT_EQ(send(R"({"cmd":"conn_stop","tag":"TAG","cid":"1001","phase":"1","reason":"disconnect"})", "r2"), "OK");
  // Shows that the id is blocked on this master connection. Without it, the "OK" after the new
  // login would also come from a session that never remembered stops.
  ASSERT_EQ(send(accept, "r3"), "no_connection_id");
  // The master connection is lost; the session logs in again on a new one.
  ASSERT_TRUE(master_->DropLink(client_.nid));
  // Waits for the second activation of the account. The first one is already counted, so waiting
  // for 1 would return before the new login.
  ASSERT_TRUE(WaitActivated(kEmail, 2));
  EXPECT_EQ(send(accept, "r4"), "OK");
  std::string phase;
  EXPECT_TRUE(session->Connector().GetTicketPhase("1001", phase));
}

TEST_F(SessionConnCommandsTest, SecondTicketForOneIdIsRefused) {
  auto session = StartOne();
  ASSERT_TRUE(session);
  const char* accept = R"({"cmd":"conn_accept","tag":"TAG","cid":"701","devid":"D1","nid_client":"SELF",
                          "nid_server":"9"})";
  // Both commands go out before a reply is read, which is fine because the replies are told apart
  // by tag. They differ in nothing but the tag.
  for (const char* tag : {"d1", "d2"}) {
    std::string text = accept;
    text.replace(text.find("TAG"), 3, tag);
    text.replace(text.find("SELF"), 4, client_.nid);
    ASSERT_TRUE(master_->Send(client_.nid, ParseJson(text)));
  }
  EXPECT_EQ(Reply("d1"), "OK");
  // The word is "error" and not "no_connection_id": the id has not been stopped, it is merely
  // taken. The first ticket keeps it.
  EXPECT_EQ(Reply("d2"), "error");
  EXPECT_TRUE(Logged("Unable to register connection '701'"));
}

TEST_F(SessionConnCommandsTest, BadUdpAddressIsLoggedWithoutTheConnectionKey) {
  auto session = StartOne();
  ASSERT_TRUE(session);
  const std::string key = "c2VjcmV0LWtleS1ieXRlcw==";
  // The address can't be parsed, which leads to the log line about the packet. Such a line is
  // where the key could slip out, because it concerns the whole command.
  Json::Value command = ParseJson(R"({"cmd":"conn_udp","tag":"m1","cid":"801","devid":"D1","nid_server":"9",
                                      "phase":"2","udp_addr":"not an address"})");
  command["symmetric_key"] = key;
  Json::Value channel = ParseJson(R"({"cmd":"chan_udp","tag":"m2","chid":"802","udp_addr":"1.2.3"})");
  // For the channel command the key sits one level down in "params", so the two commands together
  // cover both places.
  channel["params"]["symmetric_key"] = key;
  ASSERT_TRUE(master_->Send(client_.nid, command));
  ASSERT_TRUE(master_->Send(client_.nid, channel));
  EXPECT_EQ(Reply("m1"), "error");
  EXPECT_EQ(Reply("m2"), "error");
  EXPECT_TRUE(Logged("Bad addresses in packet"));
  EXPECT_TRUE(Logged("Bad UDP address in cmd"));
  // Has a meaning because the two lines above have already been found: the bad commands were
  // logged, and the key's text is not among the output.
  EXPECT_FALSE(Logged(key));
}

TEST_F(SessionConnCommandsTest, StopOfATicketCancelsItAndWarnsOfAnotherPhase) {
  auto session = StartOne();
  ASSERT_TRUE(session);
  // Registers the ticket with phase 3. The stop below names phase 4, so the two disagree on
  // purpose.
  std::string text = R"({"cmd":"conn_accept","tag":"e1","cid":"901","devid":"D1","nid_client":"SELF",
                         "nid_server":"9","phase":"3"})";
  text.replace(text.find("SELF"), 4, client_.nid);
  ASSERT_TRUE(master_->Send(client_.nid, ParseJson(text)));
  ASSERT_EQ(Reply("e1"), "OK");
  ASSERT_TRUE(master_->Send(client_.nid, ParseJson(R"({"cmd":"conn_stop","tag":"e2","cid":"901","phase":"4",
                                                       "reason":"timeout"})")));
  EXPECT_EQ(Reply("e2"), "OK");
  std::optional<Json::Value> info = Notice(client_.nid, "conn_info", "cid", "901");
  ASSERT_TRUE(info);
  // A stop that finds a ticket reports "disconnected" with "tcp_error", the outcome of the
  // cancelled attempt. An unknown id would give "aborted" and the stop's own "timeout".
  EXPECT_EQ((*info)["st"].asString(), "disconnected");
  EXPECT_EQ((*info)["reason"].asString(), "tcp_error");
  // The mismatch is merely a warning. The ticket is cancelled all the same, as the lookup at the
  // end shows.
  EXPECT_TRUE(Logged("bad connection phase (expected 3, got 4)"));
  std::string phase;
  EXPECT_FALSE(session->Connector().GetTicketPhase("901", phase));
}

TEST_F(SessionConnCommandsTest, ChannelStopWithEmptyPhaseWarnsAndCancels) {
  auto session = StartOne();
  ASSERT_TRUE(session);
  ASSERT_TRUE(master_->Send(client_.nid, ParseJson(R"({"cmd":"chan_accept","tag":"f1","chid":"911","peer_nid":"9",
                                                       "phase":"5"})")));
  ASSERT_EQ(Reply("f1"), "OK");
  // The stop has no "phase" at all, which is treated as the empty phase: it differs from 5, gives
  // the warning and still cancels the ticket.
  ASSERT_TRUE(master_->Send(client_.nid, ParseJson(R"({"cmd":"chan_stop","tag":"f2","chid":"911"})")));
  EXPECT_EQ(Reply("f2"), "OK");
  // Waits for the line to appear once, instead of looking a single time, so the check does not
  // depend on the log being written before the reply is received.
  EXPECT_TRUE(LogCapture::Get().WaitFor("bad channel phase (expected '5', got '')", 1, kWait));
  std::optional<Json::Value> info = Notice(client_.nid, "chan_info", "chid", "911");
  ASSERT_TRUE(info);
  EXPECT_EQ((*info)["st"].asString(), "disconnected");
  std::string phase;
  EXPECT_FALSE(session->Connector().GetTicketPhase("911", phase));
}

TEST_F(SessionConnCommandsTest, NoticesWithoutMasterLinkAreDroppedWithALogLine) {
  client_ = AddComputer(kEmail);
  // Refusing TLS from the start keeps the session without a master link, so each notice below has
  // nowhere to go.
  master_->SetRefuseTls(true);
  auto session = StartSession(client_, ConnectOptions());
  ASSERT_TRUE(session);
  // The calls are made on the session's loop, as the session itself would make them, and have
  // finished when PerformSync returns. Each uses another id, 71 to 75, so every log line can be
  // matched to its call.
  session->GetWorkLoop()->PerformSync([&] {
    session->SendConnectionInfo("71", "1", "disconnected", "tcp_error", 3);
    session->SendChannelInfo("72", "1", "connected", "127.0.0.1:9");
    session->SendUDPAddr2("73", "127.0.0.1", 4000, true);
    session->DeviceConnectionWantsDisconnect("74");
    // This one tells its caller about the missing link by returning false. For the four before it
    // the log lines are the evidence.
    EXPECT_FALSE(session->SendReconnectDev("75"));
  });
  EXPECT_TRUE(Logged("No connection to Master: 'conn_info' of #71 (disconnected) dropped"));
  EXPECT_TRUE(Logged("No connection to Master: 'chan_info' of #72 (connected) dropped"));
  EXPECT_TRUE(Logged("No connection to Master: 'conn_udp_addr' of #73 dropped"));
  EXPECT_TRUE(Logged("No connection to Master: 'disconnect_remote_dev' of #74 dropped"));
}

// A brokered connection of S's device, its USB sides started.
class SessionConnStopTest : public SessionConnCommandsTest {
 protected:
  // Sets up a connection over the "direct" path alone and returns its id. It cannot ASSERT because
  // it returns a value, so callers check for an empty id before going on.
  std::string Connect() {
    testbed::Broker::ConnectRequest request;
    request.client = client_.nid;
    request.server = server_.nid;
    request.devid = record_->GetDevId();
    request.paths = {"direct"};
    testbed::Broker::Result result = broker_->Connect(request);
    EXPECT_EQ(result.word, "OK");
    return result.id;
  }
  // Sends the stop to one side alone, chosen by `nid`, and returns that side's reply word. The
  // reason "disconnect" makes it an intended end and not the clean-up of a failed attempt.
  std::string Stop(const std::string& nid, const std::string& cid, const std::string& tag) {
    Json::Value stop;
    stop["cmd"] = "conn_stop";
    stop["tag"] = tag;
    stop["cid"] = cid;
    stop["phase"] = "1";
    stop["reason"] = "disconnect";
    EXPECT_TRUE(master_->Send(nid, stop));
    return Reply(tag);
  }
};

TEST_F(SessionConnStopTest, SharingSideClosesAfterTheDelayOfItsClock) {
  // Set before StartBoth() starts the sessions. 1.5 seconds is long enough to observe the
  // connection still standing after the command has been answered.
  connStopCloseMs_ = 1500;
  ASSERT_NO_FATAL_FAILURE(StartBoth());
  const std::string cid = Connect();
  ASSERT_FALSE(cid.empty());
  const size_t from = master_->RecordCount();
  // Read before the stop is sent, so the measured time includes the whole delay. A later start
  // could measure less than 1500 ms for a correct close.
  const auto start = std::chrono::steady_clock::now();
  ASSERT_EQ(Stop(server_.nid, cid, "s1"), "OK");
  // The close is queued, not done: the row is still there once the
  // command's handling is over.
  Json::Value info;
  // The row is read on the loop that owns it, at a point after the stop's handler has returned.
  // Finding it shows that the close is still pending.
  serverSession_->GetWorkLoop()->PerformSync(
      [&] { EXPECT_TRUE(serverSession_->Connections().GetConnectionInfo(cid, info)); });
  EXPECT_TRUE(Logged("Disable auto-reconnect to device '" + record_->GetDevId() + "' at node #" + server_.nid));
  std::optional<Json::Value> ended = Notice(server_.nid, "conn_info", "cid", cid, from);
  ASSERT_TRUE(ended);
  EXPECT_EQ((*ended)["st"].asString(), "disconnected");
  EXPECT_GE(std::chrono::steady_clock::now() - start, std::chrono::milliseconds(1500));
}

TEST_F(SessionConnStopTest, UsingSideClosesAtOnce) {
  // A whole minute, to set the using side's immediate close apart from the delayed close on the
  // sharing side.
  connStopCloseMs_ = 60000;
  ASSERT_NO_FATAL_FAILURE(StartBoth());
  const std::string cid = Connect();
  ASSERT_FALSE(cid.empty());
  const size_t from = master_->RecordCount();
  // The stop goes to the client's node, the side that uses the device. The server's node gets no
  // command in this test and learns of the end through its link.
  ASSERT_EQ(Stop(client_.nid, cid, "u1"), "OK");
  std::optional<Json::Value> ended = Notice(client_.nid, "conn_info", "cid", cid, from);
  ASSERT_TRUE(ended);
  EXPECT_EQ((*ended)["st"].asString(), "disconnected");
  // The sharing side sees its link end and releases the device.
  EXPECT_TRUE(LogCapture::Get().WaitFor("Completely clear ownership of device '" + record_->GetDevId() +
                                            "' because no active connections registered by node #" + server_.nid,
                                        1,
                                        kWait));
}

// The sharing side answers "conn_share" with the start-up result its USB
// transport reports, whatever it is.
TEST_F(SessionConnStopTest, ShareIsAnsweredWithTheReportedStartResult) {
  // The fakes stand in for the USB transports, so the test decides when a start is finished and
  // with which result. They are created before the sessions, ahead of any transport.
  fakes_ = std::make_unique<FakeUsbTransports>();
  ASSERT_NO_FATAL_FAILURE(StartBoth());
  const std::vector<std::pair<int, std::string>> cases = {
      {0, "OK"}, {2, "no_driver"}, {16, "device_busy"}, {19, "no_device_id"}, {89, "canceled"}, {5, "error"}};
  int n = 0;
  for (const auto& [status, word] : cases) {
    testbed::Broker::ConnectRequest request;
    request.client = client_.nid;
    request.server = server_.nid;
    request.devid = record_->GetDevId();
    request.paths = {"direct"};
    // Keeps the broker from starting the USB sides itself, so that the "conn_share" sent below is
    // the one that starts the sharing side.
    request.startDevices = false;
    testbed::Broker::Result result = broker_->Connect(request);
    ASSERT_EQ(result.word, "OK");
    // The fakes are looked up by number while the messages carry the id as text, so the id has to
    // be a decimal number.
    const uint32_t number = static_cast<uint32_t>(std::stoul(result.id));
    // Both rows stand (the accepting side's may come after the dialler's
    // report).
    ASSERT_TRUE(LogCapture::Get().WaitFor("P2P: Connection #" + result.id + " of device", 2, kWait));
    Json::Value share;
    share["cmd"] = "conn_share";
    share["tag"] = "share" + std::to_string(++n);
    share["cid"] = result.id;
    share["phase"] = result.phase;
    ASSERT_TRUE(master_->Send(server_.nid, share));
    // The answered ping shows that "conn_share" has been handled, although its own reply is still
    // open. The transport must exist by now.
    Flush(server_.nid);
    std::shared_ptr<FakeTransport> transport = fakes_->Get(number);
    ASSERT_TRUE(transport);
    EXPECT_EQ(transport->CountOf("server:0"), 1u);
    // The reply is held back until the transport reports. Answering as soon as the start was
    // requested would tell the master "OK" before the result is known.
    EXPECT_FALSE(HasReply(share["tag"].asString()));
    // Plays the transport's report of how the start ended. The status given here alone decides the
    // reply word: 0 gives "OK", 16 gives "device_busy".
    fakes_->DelegateOf(number)->UTLaunched(number, true, status);
    EXPECT_EQ(Reply(share["tag"].asString()), word) << status;
    // The connection ends and gives the device back for the next case.
    serverSession_->GetWorkLoop()->PerformSync([&] { serverSession_->Connections().Close(result.id); });
    // The log keeps the lines of earlier cases, so case n waits for the n-th release. Waiting for
    // one would succeed at once from the second case on, with the device perhaps still taken.
    ASSERT_TRUE(LogCapture::Get().WaitFor("Completely clear ownership of device '" + record_->GetDevId() + "'",
                                          static_cast<size_t>(n), kWait));
  }
}

// Covers the mapping without a session, including values the test above does not use. The sign
// matters: 16 is "device_busy" but -16 is "remote_device_busy". 5 and -1 have no word of their own
// and become "error".
TEST(LaunchResultWordTest, StartResultsMapToReplyWords) {
  const std::vector<std::pair<int, std::string>> cases = {{0, "OK"},         {2, "no_driver"},
                                                          {16, "device_busy"}, {19, "no_device_id"},
                                                          {89, "canceled"},    {-16, "remote_device_busy"},
                                                          {5, "error"},        {-1, "error"}};
  for (const auto& [status, word] : cases) EXPECT_EQ(LaunchResultWord(status), word) << status;
}

TEST(UdpAddressTest, OnlyDottedIPv4AndDecimalPortParse) {
  struct Case {
    const char* text;
    bool ok;
    std::array<uint8_t, 4> address;
    uint16_t port;
  };
  // The limits of what is accepted: port 0 and port 65535 pass, 65536 does not. Brackets must come
  // as a pair and may enclose an IPv4 address but not "::1". Signs, trailing letters and host
  // names are refused, and so is "0000080", even though its value would fit.
  const std::vector<Case> cases = {
      {"127.0.0.1:4000", true, {127, 0, 0, 1}, 4000}, {"[10.1.2.3]:65535", true, {10, 1, 2, 3}, 65535},
      {"127.0.0.1:0", true, {127, 0, 0, 1}, 0},       {"", false, {}, 0},
      {"127.0.0.1", false, {}, 0},                    {":80", false, {}, 0},
      {"127.0.0.1:65536", false, {}, 0},              {"127.0.0.1:+80", false, {}, 0},
      {"127.0.0.1:8a", false, {}, 0},                 {"localhost:80", false, {}, 0},
      {"[::1]:80", false, {}, 0},                     {"1.2.3:80", false, {}, 0},
      {"[127.0.0.1:80", false, {}, 0},                {"127.0.0.1:0000080", false, {}, 0},
  };
  for (const Case& c : cases) {
    // Fresh outputs for each row, so a value parsed from the row before cannot satisfy this one.
    std::array<uint8_t, 4> address{};
    uint16_t port = 0;
    EXPECT_EQ(ParseUdpAddress(c.text, address, port), c.ok) << c.text;
    // The outputs are compared after a success only. For a refused text the test makes no demand
    // on what they hold.
    if (c.ok) {
      EXPECT_EQ(address, c.address) << c.text;
      EXPECT_EQ(port, c.port) << c.text;
    }
  }
}

}  // namespace
}  // namespace nexalis::Testing
