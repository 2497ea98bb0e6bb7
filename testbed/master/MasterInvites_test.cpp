// The test master's invitations and what they let each viewer see, read by
// fake nodes that speak the master link themselves: each connects over
// loopback TLS with a node certificate of the test authority, logs in, sends
// requests and reads every reply and "inf_acc" exactly as a daemon would
// receive them.
//
//   a1, a2 (alice@example.test; a1 offers D1 and D2) --TLS 127.0.0.1--> test master
//   b1     (bob@example.test, invited; offers DB)    -->
//   c1     (carol@example.test, unrelated)           -->
#include <arpa/inet.h>
#include <netinet/in.h>
#include <sys/socket.h>
#include <unistd.h>

#include <gtest/gtest.h>

#include <chrono>
#include <condition_variable>
#include <deque>
#include <map>
#include <memory>
#include <mutex>
#include <string>
#include <thread>
#include <vector>

#include <json/writer.h>

#include "common/cbor/Converter.h"
#include "common/io/Transport.h"
#include "common/ssl/SSL.h"
#include "common/ssl/SSLSocket.h"
#include "testbed/master/Authority.h"
#include "testbed/master/Directory.h"
#include "testbed/master/MasterServer.h"
#include "tests/support/Json.h"

namespace nexalis::testbed {
namespace {

using Testing::ParseJson;

constexpr auto kWait = std::chrono::seconds(20);
constexpr int kHandshakeMs = 20000;
const char* const kD1 = "USB/VID_0781&PID_5567&REV_0100&SN_0001";
const char* const kD2 = "USB/VID_0781&PID_5567&REV_0100&SN_0002";
const char* const kDB = "USB/VID_046D&PID_C52B&REV_1201&SN_0003";

std::string Compact(const Json::Value& value) {
  Json::StreamWriterBuilder builder;
  builder["indentation"] = "";
  return Json::writeString(builder, value);
}

// One node's end of a master link, spoken by the test.
class FakeNode {
 public:
  FakeNode() = default;
  FakeNode(const FakeNode&) = delete;
  FakeNode& operator=(const FakeNode&) = delete;
  ~FakeNode() { Close(); }

  bool Connect(int port, const std::string& identity) {
    context_ = SSL::CreateContext(identity, std::string(), true);
    if (!context_) return false;
    const int fd = socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
    sockaddr_in address {};
    address.sin_family = AF_INET;
    address.sin_port = htons(static_cast<uint16_t>(port));
    inet_pton(AF_INET, "127.0.0.1", &address.sin_addr);
    if (fd < 0 || connect(fd, reinterpret_cast<sockaddr*>(&address), sizeof(address)) != 0) {
      if (fd >= 0) close(fd);
      return false;
    }
    ::SSL* ssl = Net::CreateSSL(fd, context_.get(), false, kHandshakeMs);
    if (ssl == nullptr) {
      close(fd);
      return false;
    }
    socket_ = Net::SSLSocket::Create("fake node", ssl);
    reader_ = std::thread([this] { Read(); });
    return true;
  }

  void Close() {
    if (socket_) socket_->Close();
    if (reader_.joinable()) reader_.join();
  }

  // Waits for "hello", logs in with the node report `node` ("devs",
  // "addr", "udp"); the reply.
  Json::Value Login(const std::string& email, const Json::Value& node) {
    Json::Value hello;
    if (!Take([](const Json::Value& m) { return m["cmd"] == "hello"; }, &hello)) return Json::Value();
    Json::Value login;
    login["cmd"] = "login";
    login["email"] = email;
    login["hid"] = "fake";
    login["app_ver"] = "1.0.1";
    login["proto"] = 5;
    login["supported"].append("keepdev");
    login["x_node"]["node"] = node;
    return Request(login);
  }

  // Sends a request under a fresh tag; its final reply, taken out of the
  // queue (what came before it stays queued).
  Json::Value Request(Json::Value request) {
    const std::string tag = "master-fake-" + std::to_string(counter_++);
    request["tag"] = tag;
    if (!Send(request)) return Json::Value();
    Json::Value reply;
    Take([&](const Json::Value& m) { return m["tag"] == tag && m.isMember("err") && m["err"] != "ACK"; }, &reply);
    return reply;
  }

  // The "x_accs" of every "inf_acc" that came before the reply of a request
  // sent now: the master handles one message at a time and writes each
  // link's messages in order, so this is everything its earlier work sent
  // this node. "rev", which changes with every change, is checked to be an
  // integer and left out.
  std::vector<Json::Value> Pushes() {
    Json::Value barrier;
    barrier["cmd"] = "send_email";
    barrier["template"] = "barrier";
    const Json::Value reply = Request(barrier);
    EXPECT_EQ(reply["err"], "OK") << Compact(reply);
    std::vector<Json::Value> pushes;
    std::lock_guard<std::mutex> lock(mutex_);
    for (Json::Value& message : queue_) {
      if (message["cmd"] != "inf_acc" || message.isMember("err")) continue;
      Json::Value accs = message["x_accs"];
      for (const std::string& uid : accs["accs"].getMemberNames()) {
        Json::Value& account = accs["accs"][uid];
        if (!account.isMember("rev")) continue;
        EXPECT_TRUE(account["rev"].isIntegral()) << Compact(message);
        account.removeMember("rev");
      }
      pushes.push_back(accs);
    }
    queue_.clear();
    return pushes;
  }

 private:
  bool Send(const Json::Value& message) {
    std::vector<unsigned char> frame;
    if (!JSON::EncodeFrame(message, frame)) return false;
    size_t written = 0;
    while (written < frame.size()) {
      int error = 0;
      const int n = socket_->Write(frame.data() + written, frame.size() - written, &error);
      if (n <= 0) return false;
      written += static_cast<size_t>(n);
    }
    return true;
  }

  // Takes the first queued message that matches, waiting for it.
  template <typename Match>
  bool Take(Match match, Json::Value* out) {
    std::unique_lock<std::mutex> lock(mutex_);
    return changed_.wait_for(lock, kWait, [&] {
      for (auto it = queue_.begin(); it != queue_.end(); ++it) {
        if (!match(*it)) continue;
        *out = *it;
        queue_.erase(it);
        return true;
      }
      return false;
    });
  }

  void Read() {
    std::vector<unsigned char> body;
    for (;;) {
      unsigned char header[JSON::kFrameLengthBytes];
      int error = 0;
      if (IO::ReadExact(socket_, header, sizeof(header), &error) != sizeof(header)) return;
      const uint32_t length =
          header[0] | (header[1] << 8) | (header[2] << 16) | (static_cast<uint32_t>(header[3]) << 24);
      if (length == 0) continue;  // a pong: this node never pings
      if (length > JSON::kMaxFrameBytes) return;
      body.resize(length);
      if (IO::ReadExact(socket_, body.data(), length, &error) != length) return;
      Json::Value message = JSON::DecodeFrameBody(body.data(), length);
      std::lock_guard<std::mutex> lock(mutex_);
      queue_.push_back(std::move(message));
      changed_.notify_all();
    }
  }

  SSL::Context context_;
  std::shared_ptr<Net::SSLSocket> socket_;
  std::thread reader_;
  int counter_ = 0;
  std::mutex mutex_;
  std::condition_variable changed_;
  std::deque<Json::Value> queue_;
};

class MasterInvitesTest : public ::testing::Test {
 protected:
  void SetUp() override {
    rootCA_ = SSL::GetRootCA();
    SSL::SetRootCA(authority_.Pem());
    MasterServer::Options options;
    options.watchPings = false;  // the fake nodes never ping
    master_ = std::make_unique<MasterServer>(authority_, directory_, options);
    ASSERT_TRUE(master_->Start());
    vars_["alice"] = directory_.AddAccount("alice@example.test");
    vars_["bob"] = directory_.AddAccount("bob@example.test");
    vars_["carol"] = directory_.AddAccount("carol@example.test");
    vars_["D1"] = kD1;
    vars_["D2"] = kD2;
    vars_["DB"] = kDB;
    for (const char* name : {"a1", "a2"}) AddNode(name, "alice");
    AddNode("b1", "bob");
    AddNode("c1", "carol");
  }

  void TearDown() override {
    nodes_.clear();
    master_->Stop();
    SSL::SetRootCA(rootCA_);
  }

  void AddNode(const std::string& name, const std::string& account) {
    const std::string nid = directory_.AddNode(vars_[account]);
    vars_[name] = nid;
    identities_[name] = master_->IssueNodeIdentity(nid, "hid-" + nid).identity;
    vars_["s" + name] = directory_.GetNode(nid)->serialHex;
  }

  // The text with every "${name}" replaced by the test's value of it.
  std::string Expand(std::string text) {
    for (const auto& [name, value] : vars_) {
      const std::string key = "${" + name + "}";
      for (size_t at = text.find(key); at != std::string::npos; at = text.find(key, at + value.size())) {
        text.replace(at, key.size(), value);
      }
    }
    return text;
  }
  Json::Value Parse(const std::string& text) { return ParseJson(Expand(text)); }

  static std::string EmailOf(const std::string& name) {
    return name[0] == 'a' ? "alice@example.test" : name[0] == 'b' ? "bob@example.test" : "carol@example.test";
  }

  // Logs the named node in with its report; the login reply.
  Json::Value LogIn(const std::string& name, const std::string& report) {
    auto node = std::make_unique<FakeNode>();
    EXPECT_TRUE(node->Connect(master_->Port(), identities_[name]));
    const Json::Value reply = node->Login(EmailOf(name), Parse(report));
    EXPECT_EQ(reply["err"], "OK") << Compact(reply);
    nodes_[name] = std::move(node);
    return reply;
  }

  FakeNode& Node(const std::string& name) { return *nodes_.at(name); }

  Json::Value Request(const std::string& name, const std::string& request) {
    return Node(name).Request(Parse(request));
  }

  // Every logged-in node's pushes since the last look: exactly those
  // given (each an "x_accs" text), none for a node not named.
  void ExpectPushes(const std::string& step, const std::map<std::string, std::vector<std::string>>& expected) {
    for (auto& [name, node] : nodes_) {
      std::vector<std::string> got;
      for (const Json::Value& push : node->Pushes()) got.push_back(Compact(push));
      std::vector<std::string> want;
      auto found = expected.find(name);
      if (found != expected.end()) {
        for (const std::string& text : found->second) want.push_back(Compact(Parse(text)));
      }
      EXPECT_EQ(got, want) << step << ": pushes to " << name;
    }
  }

  // A node entry as every viewer of the node's own account sees it.
  std::string Entry(const std::string& name, const std::string& devs, const std::string& addr,
                    const std::string& st = "onl") {
    return R"({"st":")" + st + R"(","name":"computer-${)" + name + R"(}","devs":)" + devs + R"(,"addr":)" + addr +
           R"(,"udp":false,"eip":false,"ssl_crt_no":"${s)" + name + R"(}","direct":{}})";
  }

  Authority authority_;
  Directory directory_;
  std::unique_ptr<MasterServer> master_;
  std::map<std::string, std::string> vars_;
  std::map<std::string, std::string> identities_;
  std::map<std::string, std::unique_ptr<FakeNode>> nodes_;
  std::string rootCA_;
};

const char* const kDev1 = R"({"st":"onl","info":{"name":"Stick one","nick":"","kind":"usb","timeout":0,"mkn":false}})";
const char* const kDev2 = R"({"st":"onl","info":{"name":"Stick two","nick":"","kind":"usb","timeout":0,"mkn":false}})";
const char* const kDevB = R"({"st":"onl","info":{"name":"Receiver","nick":"","kind":"usb","timeout":0,"mkn":false}})";
const char* const kDev1Off = R"({"st":"off","info":{"name":"Stick one","nick":"","kind":"usb","timeout":0,"mkn":false}})";

std::string Report(const std::string& devs, const std::string& addr) {
  return R"({"devs":)" + devs + R"(,"addr":)" + addr + R"(,"udp":false})";
}

// ---- Replies and error words -------------------------------------------------

struct CommandCase {
  const char* from;     // the requesting node
  const char* request;  // with ${...} names
  const char* err;
  const char* saveAs;   // "OK" of "invite_add": the name its invid is kept under
};

TEST_F(MasterInvitesTest, CommandsAnswerWithTheirWords) {
  LogIn("a1", Report("{}", "{}"));
  LogIn("a2", Report("{}", "{}"));
  LogIn("b1", Report("{}", "{}"));
  LogIn("c1", Report("{}", "{}"));
  const CommandCase cases[] = {
      {"a1", R"({"cmd":"invite_add","lang":"en","invite3":{"nid":"${a1}","devid":"${D1}","to":"bob@example.test"}})",
       "OK", "I1"},
      {"a1", R"({"cmd":"invite_add","invite3":"${a1}"})", "command_invalid", nullptr},
      {"a1", R"({"cmd":"invite_add"})", "command_invalid", nullptr},
      {"a1", R"({"cmd":"invite_add","invite3":{"nid":"","devid":"${D1}","to":"bob@example.test"}})", "command_invalid",
       nullptr},
      {"a1", R"({"cmd":"invite_add","invite3":{"nid":"${a1}","to":"bob@example.test"}})", "command_invalid", nullptr},
      {"a1", R"({"cmd":"invite_add","invite3":{"nid":"${a1}","devid":"${D1}","to":17}})", "command_invalid", nullptr},
      // The requester's own account.
      {"a1", R"({"cmd":"invite_add","invite3":{"nid":"${a1}","devid":"${D1}","to":"Alice@Example.TEST"}})",
       "command_invalid", nullptr},
      // A node of another account, an unknown node.
      {"a1", R"({"cmd":"invite_add","invite3":{"nid":"${b1}","devid":"${DB}","to":"carol@example.test"}})",
       "bad_node", nullptr},
      {"a1", R"({"cmd":"invite_add","invite3":{"nid":"999999","devid":"${D1}","to":"bob@example.test"}})",
       "bad_node", nullptr},
      // Any node of the account may invite to a device of another of its nodes.
      {"a2", R"({"cmd":"invite_add","invite3":{"nid":"${a1}","devid":"${D2}","to":"bob@example.test"}})", "OK", "I2"},
      {"a1", R"({"cmd":"invite_add","invite3":{"nid":"${a1}","devid":"${D1}","to":"bob@example.test"}})",
       "already_exists", nullptr},
      {"a1", R"({"cmd":"invite_add","invite3":{"nid":"${a1}","devid":"${D1}","to":"BOB@example.test"}})",
       "already_exists", nullptr},
      {"b1", R"({"cmd":"invite_accept","invid":"424242"})", "command_invalid", nullptr},
      {"b1", R"({"cmd":"invite_accept"})", "command_invalid", nullptr},
      {"b1", R"({"cmd":"invite_accept","invid":${I1}})", "command_invalid", nullptr},  // a number
      {"c1", R"({"cmd":"invite_accept","invid":"${I1}"})", "access_denied", nullptr},
      {"a1", R"({"cmd":"invite_accept","invid":"${I1}"})", "access_denied", nullptr},
      {"b1", R"({"cmd":"invite_accept","invid":"${I1}","lang":"en"})", "OK", nullptr},
      {"b1", R"({"cmd":"invite_accept","invid":"${I1}"})", "OK", nullptr},  // again
      {"c1", R"({"cmd":"invite_del","invid":"${I1}"})", "access_denied", nullptr},
      {"b1", R"({"cmd":"invite_del","invid":"${I2}"})", "OK", nullptr},  // the invited side
      {"b1", R"({"cmd":"invite_accept","invid":"${I2}"})", "command_invalid", nullptr},  // deleted
      {"a1", R"({"cmd":"invite_del","invid":"${I1}","lang":"en"})", "OK", nullptr},
      {"a1", R"({"cmd":"invite_del","invid":"424242"})", "command_invalid", nullptr},
      {"a1", R"({"cmd":"invite_del"})", "command_invalid", nullptr},
      // A deleted invitation does not stand in the way of a new one.
      {"a1", R"({"cmd":"invite_add","invite3":{"nid":"${a1}","devid":"${D1}","to":"bob@example.test"}})", "OK", "I3"},
      // An e-mail without an account.
      {"a1", R"({"cmd":"invite_add","invite3":{"nid":"${a1}","devid":"${D1}","to":"dave@example.test"}})", "OK", "I4"},
  };
  for (const CommandCase& c : cases) {
    const Json::Value request = Parse(c.request);
    const Json::Value reply = Node(c.from).Request(request);
    const std::string where = std::string(c.from) + " " + Expand(c.request);
    EXPECT_EQ(reply["cmd"], request["cmd"]) << where;
    EXPECT_EQ(reply["err"], c.err) << where << " -> " << Compact(reply);
    if (std::string(c.err) != "OK") {
      EXPECT_FALSE(reply.isMember("invid")) << where;
      EXPECT_TRUE(reply["errmsg"].isString()) << where;
      continue;
    }
    ASSERT_TRUE(reply["invid"].isString()) << where << " -> " << Compact(reply);
    if (c.saveAs != nullptr) {
      vars_[c.saveAs] = reply["invid"].asString();
    } else {
      EXPECT_EQ(reply["invid"], request["invid"]) << where;
    }
  }

  std::optional<Account> dave = directory_.FindAccountByEmail("dave@example.test");
  ASSERT_TRUE(dave);
  EXPECT_TRUE(directory_.NodesOfAccount(dave->uid).empty());
  vars_["dave"] = dave->uid;
  std::vector<std::string> invites;
  for (const Invite& invite : directory_.Invites()) {
    invites.push_back(invite.invid + " " + invite.nid + " " + invite.devid + " " + invite.touid + " " + invite.st);
  }
  EXPECT_EQ(invites, (std::vector<std::string>{Expand("${I1} ${a1} ${D1} ${bob} deleted"),
                                               Expand("${I2} ${a1} ${D2} ${bob} deleted"),
                                               Expand("${I3} ${a1} ${D1} ${bob} created"),
                                               Expand("${I4} ${a1} ${D1} ${dave} created")}));
}

// A reply rule that refuses or stays silent leaves the invitations alone.
TEST_F(MasterInvitesTest, ScriptedRefusalFilesNothing) {
  LogIn("a1", Report("{}", "{}"));
  MasterServer::ReplyRule refuse;
  refuse.action = MasterServer::ReplyRule::Action::kError;
  refuse.error = "internal_error";
  refuse.uses = 1;
  master_->SetReplyRule("invite_add", refuse);
  const std::string request =
      R"({"cmd":"invite_add","invite3":{"nid":"${a1}","devid":"${D1}","to":"bob@example.test"}})";
  EXPECT_EQ(Request("a1", request)["err"], "internal_error");
  EXPECT_TRUE(directory_.Invites().empty());
  EXPECT_EQ(Request("a1", request)["err"], "OK");
  EXPECT_EQ(directory_.Invites().size(), 1u);
}

// ---- What each viewer sees -----------------------------------------------------

// The login snapshot of each viewer: its own account whole (its deleted
// invitations too, for a computer that missed the deletion); an account that
// invited it with only the shared node and the invited device; an account
// it invited with that account's nodes without devices; a placeholder for
// an e-mail without an account; nothing of an unrelated account.
TEST_F(MasterInvitesTest, SnapshotShowsWhatInvitationsLink) {
  const std::string aliceDevs = std::string(R"({"${D1}":)") + kDev1 + R"(,"${D2}":)" + kDev2 + "}";
  LogIn("a1", Report(aliceDevs, R"({"127.0.0.1:5001":true})"));
  vars_["dave"] = directory_.AddAccount("dave@example.test");
  vars_["I1"] = master_->AddInvite(vars_["a1"], kD1, vars_["bob"], "accepted");
  vars_["I2"] = master_->AddInvite(vars_["a1"], kD2, vars_["dave"]);
  // An invitation that was deleted links nothing.
  vars_["I3"] = master_->AddInvite(vars_["a1"], kD2, vars_["carol"], "deleted");
  ASSERT_FALSE(vars_["I1"].empty());

  const std::string bobDevs = std::string(R"({"${DB}":)") + kDevB + "}";
  Json::Value bob = LogIn("b1", Report(bobDevs, R"({"127.0.0.1:5002":true})"))["x_accs"];
  Json::Value carol = LogIn("c1", Report("{}", "{}"))["x_accs"];
  Json::Value alice = LogIn("a2", Report("{}", "{}"))["x_accs"];
  for (Json::Value* snapshot : {&alice, &bob, &carol}) {
    for (const std::string& uid : (*snapshot)["accs"].getMemberNames()) {
      EXPECT_TRUE((*snapshot)["accs"][uid]["rev"].isIntegral()) << uid;
      (*snapshot)["accs"][uid].removeMember("rev");
    }
  }

  const std::string inviteI1 = R"({"nid":"${a1}","devid":"${D1}","touid":"${bob}","st":"accepted"})";
  const std::string inviteI2 = R"({"nid":"${a1}","devid":"${D2}","touid":"${dave}","st":"created"})";
  const std::string inviteI3 = R"({"nid":"${a1}","devid":"${D2}","touid":"${carol}","st":"deleted"})";
  EXPECT_EQ(Compact(alice), Compact(Parse(R"({"uid":"${alice}","diff":false,"accs":{
      "${alice}":{"email":"alice@example.test","lvl":1,"nodes":{
          "${a1}":)" + Entry("a1", aliceDevs, R"({"127.0.0.1:5001":true})") + R"(,
          "${a2}":)" + Entry("a2", "{}", "{}") + R"(},
        "invites":{"${I1}":)" + inviteI1 + R"(,"${I2}":)" + inviteI2 + R"(,"${I3}":)" + inviteI3 + R"(},
        "conns":{}},
      "${bob}":{"email":"bob@example.test","lvl":1,"nodes":{
          "${b1}":)" + Entry("b1", "{}", R"({"127.0.0.1:5002":true})") + R"(}},
      "${dave}":{"email":"dave@example.test","lvl":1,"nodes":{}}}})")));
  EXPECT_EQ(Compact(bob), Compact(Parse(R"({"uid":"${bob}","diff":false,"accs":{
      "${bob}":{"email":"bob@example.test","lvl":1,"nodes":{
          "${b1}":)" + Entry("b1", bobDevs, R"({"127.0.0.1:5002":true})") + R"(},
        "invites":{},"conns":{}},
      "${alice}":{"email":"alice@example.test","lvl":1,"nodes":{
          "${a1}":)" + Entry("a1", std::string(R"({"${D1}":)") + kDev1 + "}", R"({"127.0.0.1:5001":true})") + R"(},
        "invites":{"${I1}":)" + inviteI1 + R"(},"conns":{}}}})")));
  EXPECT_EQ(Compact(carol), Compact(Parse(R"({"uid":"${carol}","diff":false,"accs":{
      "${carol}":{"email":"carol@example.test","lvl":1,"nodes":{"${c1}":)" + Entry("c1", "{}", "{}") + R"(},
        "invites":{},"conns":{}}}})")));
}

// The pushes of each change to every viewer: the sharing account's two
// nodes, the invited account's node, and an unrelated node that receives
// nothing.
TEST_F(MasterInvitesTest, PushesReachTheViewersOnBothSides) {
  const std::string aliceDevs = std::string(R"({"${D1}":)") + kDev1 + R"(,"${D2}":)" + kDev2 + "}";
  const std::string bobDevs = std::string(R"({"${DB}":)") + kDevB + "}";
  LogIn("a1", Report(aliceDevs, R"({"127.0.0.1:5001":true})"));
  LogIn("a2", Report("{}", "{}"));
  LogIn("b1", Report(bobDevs, R"({"127.0.0.1:5002":true})"));
  LogIn("c1", Report("{}", "{}"));
  ExpectPushes("logins", {
      {"a1", {R"({"uid":"${alice}","diff":true,"accs":{"${alice}":{"email":"alice@example.test","nodes":{"${a1}":)" +
              Entry("a1", aliceDevs, R"({"127.0.0.1:5001":true})") + "}}}}",
              R"({"uid":"${alice}","diff":true,"accs":{"${alice}":{"email":"alice@example.test","nodes":{"${a2}":)" +
              Entry("a2", "{}", "{}") + "}}}}"}},
      {"a2", {R"({"uid":"${alice}","diff":true,"accs":{"${alice}":{"email":"alice@example.test","nodes":{"${a2}":)" +
              Entry("a2", "{}", "{}") + "}}}}"}},
      {"b1", {R"({"uid":"${bob}","diff":true,"accs":{"${bob}":{"email":"bob@example.test","nodes":{"${b1}":)" +
              Entry("b1", bobDevs, R"({"127.0.0.1:5002":true})") + "}}}}"}},
      {"c1", {R"({"uid":"${carol}","diff":true,"accs":{"${carol}":{"email":"carol@example.test","nodes":{"${c1}":)" +
              Entry("c1", "{}", "{}") + "}}}}"}},
  });

  // Invited: alice's side learns bob's nodes (no devices), bob's side
  // alice's node with the one invited device.
  const Json::Value made = Request("a1", R"({"cmd":"invite_add","invite3":{"nid":"${a1}","devid":"${D1}","to":"bob@example.test"}})");
  ASSERT_EQ(made["err"], "OK");
  vars_["I1"] = made["invid"].asString();
  const std::string ownSide = R"({"uid":"${alice}","diff":true,"accs":{"${alice}":{"email":"alice@example.test",
      "invites":{"${I1}":{"nid":"${a1}","devid":"${D1}","touid":"${bob}","st":"created"}}},
      "${bob}":{"email":"bob@example.test","lvl":1,"nodes":{"${b1}":)" +
      Entry("b1", "{}", R"({"127.0.0.1:5002":true})") + "}}}}";
  ExpectPushes("invite_add", {
      {"a1", {ownSide}},
      {"a2", {ownSide}},
      {"b1", {R"({"uid":"${bob}","diff":true,"accs":{"${alice}":{"email":"alice@example.test","lvl":1,
          "invites":{"${I1}":{"nid":"${a1}","devid":"${D1}","touid":"${bob}","st":"created"}},
          "nodes":{"${a1}":)" + Entry("a1", std::string(R"({"${D1}":)") + kDev1 + "}", R"({"127.0.0.1:5001":true})") +
              "}}}}"}},
  });

  ASSERT_EQ(Request("b1", R"({"cmd":"invite_accept","invid":"${I1}"})")["err"], "OK");
  const std::string accepted = R"({"${alice}":{"email":"alice@example.test",
      "invites":{"${I1}":{"nid":"${a1}","devid":"${D1}","touid":"${bob}","st":"accepted"}}}}})";
  ExpectPushes("invite_accept", {
      {"a1", {R"({"uid":"${alice}","diff":true,"accs":)" + accepted}},
      {"a2", {R"({"uid":"${alice}","diff":true,"accs":)" + accepted}},
      {"b1", {R"({"uid":"${bob}","diff":true,"accs":)" + accepted}},
  });

  // A device bob is not invited to: only alice's side hears of it.
  const std::string renamed = R"({"st":"onl","info":{"name":"Stick two","nick":"spare","kind":"usb"}})";
  Request("a1", R"({"cmd":"inf_nod","x_node":{"diff":true,"node":{"devs":{"${D2}":)" + renamed + "}}}}");
  const std::string renamedPush = R"({"uid":"${alice}","diff":true,"accs":{"${alice}":{"email":"alice@example.test",
      "nodes":{"${a1}":{"devs":{"${D2}":)" + renamed + "}}}}}}";
  ExpectPushes("other device reported", {{"a1", {renamedPush}}, {"a2", {renamedPush}}});

  // The invited device goes away: it stays, "off" with its last description.
  Request("a1", R"({"cmd":"inf_nod","x_node":{"diff":true,"node":{"devs":{"${D1}":{"st":"del"}}}}})");
  const std::string off = std::string(R"({"email":"alice@example.test","nodes":{"${a1}":{"devs":{"${D1}":)") +
                          kDev1Off + "}}}}}}";
  ExpectPushes("invited device removed", {
      {"a1", {R"({"uid":"${alice}","diff":true,"accs":{"${alice}":)" + off}},
      {"a2", {R"({"uid":"${alice}","diff":true,"accs":{"${alice}":)" + off}},
      {"b1", {R"({"uid":"${bob}","diff":true,"accs":{"${alice}":)" + off}},
  });

  // Endpoints of the invited account's node reach the account that invited it.
  Request("b1", R"({"cmd":"inf_nod","x_node":{"diff":true,"node":{"addr":{"127.0.0.1:5003":true}}}})");
  const std::string bobAddr = R"({"${bob}":{"email":"bob@example.test","nodes":{"${b1}":{"addr":{"127.0.0.1:5003":true}}}}}})";
  ExpectPushes("invited account's endpoints", {
      {"a1", {R"({"uid":"${alice}","diff":true,"accs":)" + bobAddr}},
      {"a2", {R"({"uid":"${alice}","diff":true,"accs":)" + bobAddr}},
      {"b1", {R"({"uid":"${bob}","diff":true,"accs":)" + bobAddr}},
  });

  // The sharing node's link is lost, and it logs in again without the device.
  Node("a1").Close();
  ASSERT_TRUE(master_->WaitForLinkDown(vars_["a1"], kWait));
  nodes_.erase("a1");
  const std::string lost = R"({"${alice}":{"email":"alice@example.test","nodes":{"${a1}":{"st":"off","addr":{}}}}}})";
  ExpectPushes("link lost", {
      {"a2", {R"({"uid":"${alice}","diff":true,"accs":)" + lost}},
      {"b1", {R"({"uid":"${bob}","diff":true,"accs":)" + lost}},
  });
  const std::string devsAgain = std::string(R"({"${D2}":)") + kDev2 + "}";
  const Json::Value again = LogIn("a1", Report(devsAgain, R"({"127.0.0.1:5001":true})"));
  const std::string kept = std::string(R"({"${D1}":)") + kDev1Off + R"(,"${D2}":)" + kDev2 + "}";
  EXPECT_EQ(Compact(again["x_accs"]["accs"][vars_["alice"]]["nodes"][vars_["a1"]]),
            Compact(Parse(Entry("a1", kept, R"({"127.0.0.1:5001":true})"))));
  const std::string loginPush = R"({"uid":"${alice}","diff":true,"accs":{"${alice}":{"email":"alice@example.test",
      "nodes":{"${a1}":)" + Entry("a1", kept, R"({"127.0.0.1:5001":true})") + "}}}}";
  ExpectPushes("login again", {
      {"a1", {loginPush}},
      {"a2", {loginPush}},
      {"b1", {R"({"uid":"${bob}","diff":true,"accs":{"${alice}":{"email":"alice@example.test","nodes":{"${a1}":)" +
              Entry("a1", std::string(R"({"${D1}":)") + kDev1Off + "}", R"({"127.0.0.1:5001":true})") + "}}}}"}},
  });

  // Deleted: both sides hear it; the device kept only for it goes.
  ASSERT_EQ(Request("a1", R"({"cmd":"invite_del","invid":"${I1}"})")["err"], "OK");
  const std::string deleted = R"({"${alice}":{"email":"alice@example.test",
      "invites":{"${I1}":{"nid":"${a1}","devid":"${D1}","touid":"${bob}","st":"deleted"}}}}})";
  const std::string gone = R"({"uid":"${alice}","diff":true,"accs":{"${alice}":{"email":"alice@example.test",
      "nodes":{"${a1}":{"devs":{"${D1}":{"st":"del"}}}}}}})";
  ExpectPushes("invite_del", {
      {"a1", {R"({"uid":"${alice}","diff":true,"accs":)" + deleted, gone}},
      {"a2", {R"({"uid":"${alice}","diff":true,"accs":)" + deleted, gone}},
      {"b1", {R"({"uid":"${bob}","diff":true,"accs":)" + deleted}},
  });

  // Unlinked again: bob hears nothing more of alice's node, nor alice of bob's.
  Request("a1", R"({"cmd":"inf_nod","x_node":{"diff":true,"node":{"addr":{"127.0.0.1:5004":true}}}})");
  Request("b1", R"({"cmd":"inf_nod","x_node":{"diff":true,"node":{"udp":true}}})");
  const std::string aliceAddr = R"({"uid":"${alice}","diff":true,"accs":{"${alice}":{"email":"alice@example.test",
      "nodes":{"${a1}":{"addr":{"127.0.0.1:5004":true}}}}}})";
  ExpectPushes("unlinked", {
      {"a1", {aliceAddr}},
      {"a2", {aliceAddr}},
      {"b1", {R"({"uid":"${bob}","diff":true,"accs":{"${bob}":{"email":"bob@example.test","nodes":{"${b1}":{"udp":true}}}}})"}},
  });
}

}  // namespace
}  // namespace nexalis::testbed
