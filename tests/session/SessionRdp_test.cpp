// A session's RDP channel-control connections, against the test master
// server: the test plays the far end of each RDP link (the remote-desktop
// channel) and reads and writes its frames directly.
//
//   session --RDP::Connection-- loopback TCP -- far end (this test)
//   session --TLS-- test master (records the "inf_nod" rdp reports)
#include <gtest/gtest.h>

#include <condition_variable>
#include <cstring>
#include <deque>
#include <mutex>
#include <optional>
#include <thread>
#include <utility>

#include "common/rdp/Connection.h"
#include "common/rdp/Frame.h"
#include "testbed/rdp/RdpChannelEnd.h"
#include "tests/support/HostRecorder.h"
#include "tests/support/LogLines.h"
#include "tests/support/SessionTestbed.h"

namespace nexalis::Testing {
namespace {

using Hello = std::pair<uint32_t, uint32_t>;  // (channel value, node id)

// The far end of one RDP link: sends frames as they are and keeps every
// frame the daemon sends.
class FarEnd {
 public:
  explicit FarEnd(IO::Socket::Ptr socket) : socket_(std::move(socket)) {
    reader_ = std::thread([this] { Read(); });
  }
  ~FarEnd() {
    socket_->Close();
    reader_.join();
  }
  FarEnd(const FarEnd&) = delete;
  FarEnd& operator=(const FarEnd&) = delete;

  bool Send(uint8_t type, const std::vector<uint8_t>& payload) {
    const std::vector<uint8_t> frame = RDP::BuildFrame(type, nullptr, 0, payload.data(), payload.size());
    size_t written = 0;
    while (written < frame.size()) {
      int error = 0;
      const int n = socket_->Write(frame.data() + written, frame.size() - written, &error);
      if (n <= 0) return false;
      written += static_cast<size_t>(n);
    }
    return true;
  }
  bool SendHello(uint8_t type, uint32_t channel, uint32_t node) {
    std::vector<uint8_t> payload(8);
    std::memcpy(payload.data(), &channel, 4);
    std::memcpy(payload.data() + 4, &node, 4);
    return Send(type, payload);
  }
  // The nth hello (or acknowledgement) the daemon sent, waiting for it.
  std::optional<Hello> WaitHello(uint8_t type, size_t nth = 1) {
    std::unique_lock<std::mutex> lock(mutex_);
    const bool arrived = changed_.wait_for(lock, kWait, [&] { return CountLocked(type) >= nth; });
    if (!arrived) return std::nullopt;
    size_t seen = 0;
    for (const auto& frame : frames_) {
      if (frame.first != type || ++seen < nth) continue;
      if (frame.second.size() != 8) return std::nullopt;
      Hello hello;
      std::memcpy(&hello.first, frame.second.data(), 4);
      std::memcpy(&hello.second, frame.second.data() + 4, 4);
      return hello;
    }
    return std::nullopt;
  }
  size_t Count(uint8_t type) {
    std::lock_guard<std::mutex> lock(mutex_);
    return CountLocked(type);
  }
  // Closes the link as a remote-desktop session that ended.
  void Cut() { socket_->Close(); }

 private:
  size_t CountLocked(uint8_t type) {
    size_t count = 0;
    for (const auto& frame : frames_) count += frame.first == type ? 1 : 0;
    return count;
  }
  void Read() {
    RDP::ReadFrames(
        [this](uint8_t* buffer, size_t size) {
          int error = 0;
          return IO::ReadExact(socket_, buffer, size, &error) == size;
        },
        [] { return true; },
        [this](uint8_t type, std::vector<uint8_t>& payload) {
          std::lock_guard<std::mutex> lock(mutex_);
          frames_.emplace_back(type, payload);
          changed_.notify_all();
          return true;
        });
  }

  IO::Socket::Ptr socket_;
  std::mutex mutex_;
  std::condition_variable changed_;
  std::deque<std::pair<uint8_t, std::vector<uint8_t>>> frames_;
  std::thread reader_;
};

class SessionRdpTest : public SessionTestbed {
 protected:
  static constexpr const char* kEmail = "dora@example.test";

  struct Channel {
    RDP::Connection::Ptr connection;
    std::unique_ptr<FarEnd> far;
  };

  void SetUp() override {
    SessionTestbed::SetUp();
    if (HasFatalFailure()) return;
    host_ = std::make_shared<HostRecorder>();
    Session::Host::Set(host_);
  }

  void TearDown() override {
    // The connections' observers hold the session until they close.
    for (Channel& channel : channels_) channel.connection->Shutdown();
    channels_.clear();
    SessionTestbed::TearDown();
  }

  // A new RDP link with the daemon's side as an RDP connection (not yet
  // launched); a fixed connection keeps `value` as its channel value.
  Channel& Open(int number, bool fixed = false, int value = -1) {
    testbed::RdpChannelEnd::Link link;
    EXPECT_TRUE(testbed::RdpChannelEnd::MakeLink(link));
    Channel channel;
    channel.connection = RDP::Connection::Create(link.daemonSide, number, "dora", fixed);
    if (fixed) channel.connection->SetPeerId(value);
    channel.far = std::make_unique<FarEnd>(link.farSide);
    channels_.push_back(std::move(channel));
    return channels_.back();
  }

  std::shared_ptr<SessionImpl> StartActive() {
    computer_ = AddComputer(kEmail);
    auto session = StartSession(computer_);
    EXPECT_TRUE(session && WaitActivated(kEmail));
    return session;
  }

  uint32_t NodeNumber() const { return static_cast<uint32_t>(std::stoul(computer_.nid)); }

  // The "inf_nod" rdp reports of the node, in order.
  std::vector<Json::Value> RdpReports() {
    std::vector<Json::Value> reports;
    for (const Json::Value& message : master_->Messages(computer_.nid, "inf_nod")) {
      const Json::Value& rdp = message["x_node"]["node"]["rdp"];
      if (rdp.isObject()) reports.push_back(rdp);
    }
    return reports;
  }
  bool WaitRdpReport(const std::string& peer, const std::string& value) {
    return master_->WaitFor(
        [&](const testbed::Record& r) {
          if (r.kind != testbed::Record::Kind::kFrame || r.direction != testbed::Direction::kIn ||
              r.nodeId != computer_.nid || r.cmd != "inf_nod") {
            return false;
          }
          const Json::Value& rdp = r.message["x_node"]["node"]["rdp"];
          return rdp.isObject() && rdp.size() == 1 && rdp[peer].isString() && rdp[peer].asString() == value;
        },
        kWait);
  }

  std::shared_ptr<HostRecorder> host_;
  Computer computer_;
  std::deque<Channel> channels_;
};

// Before the login is answered a peer's hello is stored and acknowledged
// (with node id 0, this node's id being unknown yet) but not reported; the
// activation greets the connection with this node's id, and the
// acknowledgement that comes back is reported.
TEST_F(SessionRdpTest, HelloBeforeLoginIsStoredAndAnsweredAndReportedAfterActivation) {
  computer_ = AddComputer(kEmail);
  testbed::MasterServer::ReplyRule silent;
  silent.action = testbed::MasterServer::ReplyRule::Action::kNoReply;
  silent.uses = 1;
  master_->SetReplyRule("login", silent);
  auto session = StartSession(computer_);
  ASSERT_TRUE(session);
  ASSERT_TRUE(master_->WaitForMessage(computer_.nid, "login", kWait));
  ASSERT_FALSE(session->IsActive());

  Channel& channel = Open(3);
  ASSERT_TRUE(session->AddRdpConnection(channel.connection));
  ASSERT_TRUE(channel.far->SendHello(RDP::kHello, 7, 100777));
  std::optional<Hello> ack = channel.far->WaitHello(RDP::kHelloAck);
  ASSERT_TRUE(ack);
  EXPECT_EQ(*ack, Hello(7, 0));
  EXPECT_EQ(channel.connection->GetPeerId(), 7);
  EXPECT_EQ(session->DeviceConnectorWantsRdpConnection("100777", "7"), channel.connection);
  EXPECT_EQ(channel.far->Count(RDP::kHello), 0u);  // not greeted before the login
  EXPECT_TRUE(RdpReports().empty());
  EXPECT_TRUE(LogCapture::Get().Find("Sending rdp diff to Master").empty());

  // The next link's login is answered.
  ASSERT_TRUE(master_->DropLink(computer_.nid));
  ASSERT_TRUE(WaitActivated(kEmail));
  std::optional<Hello> hello = channel.far->WaitHello(RDP::kHello);
  ASSERT_TRUE(hello);
  EXPECT_EQ(*hello, Hello(7, NodeNumber()));
  ASSERT_TRUE(channel.far->SendHello(RDP::kHelloAck, 7, 100777));
  EXPECT_TRUE(WaitRdpReport("100777", "7"));
}

// An active session greets a new connection at once. A connection whose
// channel value is fixed keeps it whatever the peer says; its close is
// reported with an empty value and handed to the host.
TEST_F(SessionRdpTest, ActiveSessionGreetsAndReportsTheChannelUntilItCloses) {
  auto session = StartActive();
  ASSERT_TRUE(session);
  Channel& channel = Open(4, true, 9);
  ASSERT_TRUE(session->AddRdpConnection(channel.connection));
  std::optional<Hello> hello = channel.far->WaitHello(RDP::kHello);
  ASSERT_TRUE(hello);
  EXPECT_EQ(*hello, Hello(9, NodeNumber()));

  ASSERT_TRUE(channel.far->SendHello(RDP::kHello, 5, 100777));
  std::optional<Hello> ack = channel.far->WaitHello(RDP::kHelloAck);
  ASSERT_TRUE(ack);
  EXPECT_EQ(*ack, Hello(9, NodeNumber()));
  EXPECT_TRUE(WaitRdpReport("100777", "9"));
  EXPECT_EQ(session->DeviceConnectorWantsRdpConnection("100777", "9"), channel.connection);
  EXPECT_FALSE(session->DeviceConnectorWantsRdpConnection("100777", "5"));

  channel.far->Cut();
  EXPECT_TRUE(WaitRdpReport("100777", ""));
  EXPECT_TRUE(host_->WaitDisconnected(4, 1, kWait));
  EXPECT_FALSE(session->DeviceConnectorWantsRdpConnection("100777", "9"));
}

// A second connection under the same session number takes the first one's
// place. The first one's close then leaves the entries under that number
// alone: they are the second's, which is still found, reported and handed
// to the daemon only when it closes itself.
TEST_F(SessionRdpTest, SecondConnectionWithTheSameNumberReplacesTheFirst) {
  auto session = StartActive();
  ASSERT_TRUE(session);
  Channel& first = Open(5);
  Channel& second = Open(5);
  ASSERT_TRUE(session->AddRdpConnection(first.connection));
  ASSERT_TRUE(first.far->SendHello(RDP::kHello, 3, 100777));
  ASSERT_TRUE(first.far->WaitHello(RDP::kHelloAck));
  ASSERT_TRUE(session->AddRdpConnection(second.connection));
  ASSERT_TRUE(second.far->SendHello(RDP::kHello, 4, 100888));
  ASSERT_TRUE(second.far->WaitHello(RDP::kHelloAck));
  ASSERT_TRUE(WaitRdpReport("100888", "4"));
  EXPECT_EQ(session->DeviceConnectorWantsRdpConnection("100888", "4"), second.connection);
  EXPECT_FALSE(session->DeviceConnectorWantsRdpConnection("100777", "3"));

  first.connection->Shutdown();
  ASSERT_TRUE(LogCapture::Get().WaitFor("RDP connection of session 5 closed; a newer one holds its number", 1, kWait));
  EXPECT_TRUE(host_->Disconnected().empty());
  EXPECT_EQ(session->DeviceConnectorWantsRdpConnection("100888", "4"), second.connection);
  for (const Json::Value& report : RdpReports()) {
    EXPECT_FALSE(report.isMember("100888") && report["100888"].asString().empty()) << report.toStyledString();
  }
  // The second link is still up and answers hellos.
  ASSERT_TRUE(second.far->SendHello(RDP::kHello, 4, 100888));
  EXPECT_TRUE(second.far->WaitHello(RDP::kHelloAck, 2));

  // Its own close ends the entry, the report and the daemon's channel.
  second.far->Cut();
  EXPECT_TRUE(WaitRdpReport("100888", ""));
  EXPECT_TRUE(host_->WaitDisconnected(5, 1, kWait));
  EXPECT_FALSE(session->DeviceConnectorWantsRdpConnection("100888", "4"));
}

// The RDP address of "chan_rdp" names the channel value by the integer its
// text starts with (0 when it has none), among the peer's connections. A
// value nobody set is -1 on both sides, reported and asked for as "-1".
TEST_F(SessionRdpTest, LookupByAddressTextFindsThePeersConnectionWithThatChannel) {
  auto session = StartActive();
  ASSERT_TRUE(session);
  Channel& seven = Open(1);
  Channel& zero = Open(2);
  Channel& other = Open(3);
  Channel& unset = Open(4);
  const struct {
    Channel* channel;
    uint32_t value;
    uint32_t peer;
  } hellos[] = {{&seven, 7, 100777}, {&zero, 0, 100777}, {&other, 7, 100888}, {&unset, UINT32_MAX, 100999}};
  for (const auto& hello : hellos) {
    ASSERT_TRUE(session->AddRdpConnection(hello.channel->connection));
    ASSERT_TRUE(hello.channel->far->SendHello(RDP::kHello, hello.value, hello.peer));
    ASSERT_TRUE(hello.channel->far->WaitHello(RDP::kHelloAck));
  }
  const struct {
    const char* peer;
    const char* address;
    Channel* expected;
  } cases[] = {
      {"100777", "7", &seven},     {"100777", "7abc", &seven}, {"100777", "07", &seven},
      {"100777", "+7", &seven},    {"100777", "", &zero},      {"100777", "x", &zero},
      {"100777", "-", &zero},      {"100777", "-7", nullptr},  {"100777", "8", nullptr},
      {"100777", "99999999999999999999999", nullptr},          {"100888", "7", &other},
      {"100888", "", nullptr},     {"100999", "7", nullptr},   {"100999", "-1", &unset},
      {"100999", "4294967295", nullptr},                       {"", "7", nullptr},
  };
  for (const auto& c : cases) {
    const Session::RdpConnection found = session->DeviceConnectorWantsRdpConnection(c.peer, c.address);
    EXPECT_EQ(found, c.expected != nullptr ? c.expected->connection : nullptr)
        << "peer '" << c.peer << "', address '" << c.address << "'";
  }
}

// Hello frames of the wrong size are dropped with a log line, and frames of
// other command types are ignored; the link stays up.
TEST_F(SessionRdpTest, MalformedHellosAndOtherCommandsAreIgnored) {
  auto session = StartActive();
  ASSERT_TRUE(session);
  Channel& channel = Open(6);
  ASSERT_TRUE(session->AddRdpConnection(channel.connection));
  ASSERT_TRUE(channel.far->WaitHello(RDP::kHello));

  ASSERT_TRUE(channel.far->Send(RDP::kHello, {7, 0, 0, 0, 1}));
  ASSERT_TRUE(channel.far->Send(RDP::kHelloAck, std::vector<uint8_t>(12, 1)));
  ASSERT_TRUE(channel.far->Send(9, {8, 0, 0, 0, 1, 0, 0, 0}));
  ASSERT_TRUE(channel.far->SendHello(RDP::kHello, 7, 100777));
  // Frames are handled in order: the good hello's acknowledgement is the
  // first and only one.
  std::optional<Hello> ack = channel.far->WaitHello(RDP::kHelloAck);
  ASSERT_TRUE(ack);
  EXPECT_EQ(*ack, Hello(7, NodeNumber()));
  EXPECT_EQ(channel.far->Count(RDP::kHelloAck), 1u);
  EXPECT_EQ(channel.connection->GetPeerId(), 7);
  EXPECT_EQ(LogCapture::Get().Find("RDP hello of session 6 ignored: 5 bytes, not 8").size(), 1u);
  EXPECT_EQ(LogCapture::Get().Find("RDP hello ack of session 6 ignored: 12 bytes, not 8").size(), 1u);
  EXPECT_TRUE(WaitRdpReport("100777", "7"));
  for (const Json::Value& report : RdpReports()) EXPECT_EQ(report.size(), 1u) << report.toStyledString();
}

// A terminated session whose RDP link is still up lives on until the link
// closes; the reader thread that ends the link then drops the session's
// last reference, and the session is destroyed there, without a report.
TEST_F(SessionRdpTest, TerminatedSessionEndsWhenItsRdpLinkCloses) {
  auto session = StartActive();
  ASSERT_TRUE(session);
  Channel& channel = Open(8);
  ASSERT_TRUE(session->AddRdpConnection(channel.connection));
  ASSERT_TRUE(channel.far->SendHello(RDP::kHello, 2, 100777));
  ASSERT_TRUE(WaitRdpReport("100777", "2"));

  session->Terminate();
  sessions_.clear();
  session.reset();
  const size_t reports = RdpReports().size();
  EXPECT_TRUE(LogCapture::Get().Find("' destructed.").empty());
  channel.far->Cut();
  EXPECT_TRUE(host_->WaitDisconnected(8, 1, kWait));
  EXPECT_TRUE(LogCapture::Get().WaitFor("Session '" + std::string(kEmail) + "' destructed.", 1, kWait));
  EXPECT_EQ(RdpReports().size(), reports);
}

// A connection whose link is already down cannot be launched: it is not
// adopted, and it keeps no observer that would hold the session alive (the
// fixture's tear-down waits for the session's destruction).
TEST_F(SessionRdpTest, ConnectionAlreadyDownIsNotAdopted) {
  auto session = StartActive();
  ASSERT_TRUE(session);
  Channel& channel = Open(9);
  channel.connection->Shutdown();
  EXPECT_FALSE(session->AddRdpConnection(channel.connection));
  EXPECT_TRUE(Logged("RDP connection of session 9 cannot be launched"));
  // Nor is its close reported to the host: the daemon's own handler did that.
  EXPECT_TRUE(host_->Disconnected().empty());
  // The daemon lets go of it without another Shutdown.
  channels_.pop_back();
}

}  // namespace
}  // namespace nexalis::Testing
