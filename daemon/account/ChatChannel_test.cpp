// The chat channel between two daemons, over loopback TCP transports:
//
//   manager A (node 1001) -- transport -- 127.0.0.1 -- transport -- manager B (node 1002)
//
// or, to script what a broken or foreign peer sends, manager A against a raw
// socket that the test reads and writes itself. Each manager has a delegate
// double with a real work loop.
#include <gtest/gtest.h>
#include <sys/socket.h>
#include <sys/time.h>

#include <atomic>
#include <cstring>
#include <future>
#include <optional>
#include <set>
#include <vector>

#include "common/cbor/Cbor.h"
#include "common/cbor/Converter.h"
#include "common/io/TCPSocket.h"
#include "common/jsontext/TextReader.h"
#include "common/settings/JsonText.h"
#include "daemon/account/ChatManager.h"
#include "tests/support/ChatDelegateDouble.h"
#include "tests/support/LogCapture.h"

namespace nexalis {
namespace {

using Testing::ChatDelegateDouble;
using Testing::LogCapture;

constexpr const char* kNodeA = "1001";
constexpr const char* kNodeB = "1002";
constexpr uint32_t kMiB = 1 << 20;  // bytes
constexpr int kReadLimitSeconds = 20;

std::string LE32(uint32_t value) {
  std::string bytes(4, '\0');
  for (int i = 0; i < 4; ++i) bytes[i] = static_cast<char>((value >> (8 * i)) & 0xFF);
  return bytes;
}

uint32_t ReadLE32(const std::string& bytes, size_t at) {
  uint32_t value = 0;
  for (int i = 3; i >= 0; --i) value = value << 8 | static_cast<unsigned char>(bytes[at + i]);
  return value;
}

// The far end of a channel, driven by the test.
class RawPeer {
 public:
  explicit RawPeer(IO::TCPSocket::Ptr socket) : socket_(std::move(socket)) {
    timeval limit{kReadLimitSeconds, 0};
    setsockopt(socket_->GetFd(), SOL_SOCKET, SO_RCVTIMEO, &limit, sizeof(limit));
  }

  void Write(const std::string& bytes) {
    int error = 0;
    size_t done = 0;
    while (done < bytes.size()) {
      const int n = socket_->Write(bytes.data() + done, bytes.size() - done, &error);
      ASSERT_GT(n, 0) << "write error " << error;
      done += static_cast<size_t>(n);
    }
  }
  void SendPacket(uint32_t kind, const std::string& body) { Write(LE32(kind) + LE32(body.size()) + body); }
  void SendJson(const Json::Value& value) {
    SendPacket(8, std::string(1, '\0') + Settings::JsonText::Compact(value) + std::string(1, '\0'));
  }
  // The next packet, which must be a kind-8 JSON packet; its compact text
  // in *text when asked.
  std::optional<Json::Value> ReadJson(std::string* text = nullptr) {
    std::string header = Read(8);
    if (header.size() != 8) return std::nullopt;
    EXPECT_EQ(ReadLE32(header, 0), 8u);
    const uint32_t length = ReadLE32(header, 4);
    std::string body = Read(length);
    if (body.size() != length || length < 2) return std::nullopt;
    EXPECT_EQ(body.front(), '\0');  // data type JSON
    EXPECT_EQ(body.back(), '\0');   // terminator
    const std::string json = body.substr(1, length - 2);
    if (text) *text = json;
    Json::Value value;
    if (!JSON::ParseText(json, value)) return std::nullopt;
    return value;
  }
  // Whether the other end closed the link (within the read limit).
  bool SeesEnd() {
    char byte;
    int error = 0;
    return socket_->Read(&byte, 1, &error) <= 0 && error != kWireTimedOut;
  }

 private:
  // The wire code of a read that timed out.
  static constexpr int kWireTimedOut = 35;

  // Up to length bytes; fewer when the link ends or the read limit passes.
  std::string Read(size_t length) {
    std::string out(length, '\0');
    size_t done = 0;
    while (done < length) {
      int error = 0;
      const int n = socket_->Read(out.data() + done, length - done, &error);
      if (n <= 0) break;
      done += static_cast<size_t>(n);
    }
    out.resize(done);
    return out;
  }
  IO::TCPSocket::Ptr socket_;
};

Json::Value Hello(const Json::Value& proto, const std::string& tag = "peer-hello") {
  Json::Value hello(Json::objectValue);
  hello["cmd"] = "chat_hello";
  hello["tag"] = tag;
  if (!proto.isNull()) hello["proto"] = proto;
  hello["supported"] = Json::Value(Json::arrayValue);
  return hello;
}

Json::Value HelloAnswer(const std::string& word) {
  Json::Value answer(Json::objectValue);
  answer["cmd"] = "chat_hello";
  answer["err"] = word;
  return answer;
}

Json::Value ChatMsg(const std::string& mid, const std::string& text) {
  Json::Value message(Json::objectValue);
  message["cmd"] = "chat_msg";
  message["tag"] = "peer-msg";
  message["from"]["nid"] = kNodeB;
  message["to"]["nid"] = kNodeA;
  message["mid"] = mid;
  message["body"]["text"] = text;
  return message;
}

Json::Value ChatAck(const std::string& mid, const std::string& st) {
  Json::Value ack(Json::objectValue);
  ack["cmd"] = "chat_ack";
  ack["mid"] = mid;
  ack["st"] = st;
  return ack;
}

// One side: the delegate double and its manager. The loop stops before the
// manager goes, so no queued task outlives it.
struct Side {
  Side(const std::string& own, const std::string& peer, Session::ChatManager::Options options)
      : delegate(std::make_unique<ChatDelegateDouble>(own)),
        chats(std::make_unique<Session::ChatManager>(std::move(options))) {
    delegate->SetNodeStatus(peer, "onl");
    chats->Launch(delegate.get());
  }
  ~Side() {
    chats->Terminate();
    delegate->Stop();
    chats.reset();
  }
  // The session hands a channel over on its work loop.
  bool Establish(const std::string& peer, IO::Transport::Ptr transport) {
    bool ok = false;
    delegate->RunOnLoop([&] { ok = chats->Channel_HasEstablished(peer, transport); });
    return ok;
  }
  std::string Status(const std::string& peer) {
    std::string status;
    Json::Value history;
    chats->Gui_GetChatHistory(peer, status, history);
    return status;
  }
  Json::Value History(const std::string& peer) {
    std::string status;
    Json::Value history;
    chats->Gui_GetChatHistory(peer, status, history);
    return history;
  }
  std::unique_ptr<ChatDelegateDouble> delegate;
  std::unique_ptr<Session::ChatManager> chats;
};

// Status checks and new attempts far beyond any test, unless a test wants
// them.
Session::ChatManager::Options QuietOptions() {
  Session::ChatManager::Options options;
  options.check_soon_ms = options.check_after_change_ms = options.check_broken_ms = 600000;
  options.check_waiting_ms = options.check_opened_ms = options.reopen_delay_ms = options.retry_delay_ms = 600000;
  return options;
}

bool HasEntry(ChatDelegateDouble& delegate, const std::string& nid, const std::string& mid, bool mine,
              const std::string& st) {
  return delegate.WaitEntry(nid, [&](const Json::Value& entry) {
    return entry["id"].asString() == mid && entry["mine"].asBool() == mine &&
           (st.empty() ? !entry.isMember("st") : entry["st"].asString() == st);
  });
}

// ---- Two managers ------------------------------------------------------------

class ChatPairTest : public ::testing::Test {
 protected:
  void SetUp() override {
    log_ = &LogCapture::Get(0);
    a_ = std::make_unique<Side>(kNodeA, kNodeB, QuietOptions());
    b_ = std::make_unique<Side>(kNodeB, kNodeA, QuietOptions());
  }
  void TearDown() override {
    a_.reset();
    b_.reset();
  }
  void MakeLink() {
    IO::TCPSocket::Ptr near, far;
    ASSERT_TRUE(IO::TCPSocket::CreateLoopbackPair(near, far));
    ta_ = IO::Transport::Create(near);
    tb_ = IO::Transport::Create(far);
  }
  void Connect() {
    MakeLink();
    ASSERT_TRUE(a_->Establish(kNodeB, ta_));
    ASSERT_TRUE(b_->Establish(kNodeA, tb_));
    ASSERT_TRUE(a_->delegate->WaitStatus(kNodeB, "ready"));
    ASSERT_TRUE(b_->delegate->WaitStatus(kNodeA, "ready"));
  }

  LogCapture* log_ = nullptr;
  std::unique_ptr<Side> a_, b_;
  IO::Transport::Ptr ta_, tb_;
};

// Both ends send their hello at once and answer the other's; whichever
// arrives first, both end "ready".
TEST_F(ChatPairTest, BothEndsReadyWhicheverHelloComesFirst) {
  enum class Order { kAFirst, kBFirst, kTogether };
  for (Order order : {Order::kAFirst, Order::kBFirst, Order::kTogether}) {
    SCOPED_TRACE(static_cast<int>(order));
    MakeLink();
    if (order == Order::kAFirst) {
      ASSERT_TRUE(a_->Establish(kNodeB, ta_));
      ASSERT_TRUE(b_->Establish(kNodeA, tb_));
    } else if (order == Order::kBFirst) {
      ASSERT_TRUE(b_->Establish(kNodeA, tb_));
      ASSERT_TRUE(a_->Establish(kNodeB, ta_));
    } else {
      a_->delegate->GetWorkLoop()->Perform([this] { a_->chats->Channel_HasEstablished(kNodeB, ta_); });
      b_->delegate->GetWorkLoop()->Perform([this] { b_->chats->Channel_HasEstablished(kNodeA, tb_); });
    }
    EXPECT_TRUE(log_->WaitFor("chat hadshake with node 1002 complete."));
    EXPECT_TRUE(log_->WaitFor("chat hadshake with node 1001 complete."));
    EXPECT_EQ(a_->Status(kNodeB), "ready");
    EXPECT_EQ(b_->Status(kNodeA), "ready");
    if (order == Order::kAFirst) {
      const std::vector<std::string> expected = {"handshake", "ready"};
      EXPECT_TRUE(a_->delegate->WaitStatus(kNodeB, "ready"));
      EXPECT_TRUE(b_->delegate->WaitStatus(kNodeA, "ready"));
      EXPECT_EQ(a_->delegate->Statuses(kNodeB), expected);
      EXPECT_EQ(b_->delegate->Statuses(kNodeA), expected);
    }
    log_->Clear();
  }
}

// A message goes across, is stored and acknowledged "recv"; a status the
// receiving client sets goes back as "chat_ack". The text is never logged
// above debug level.
TEST_F(ChatPairTest, MessagesAndAcknowledgements) {
  Connect();
  const std::string text = "secret-text-\xC3\xA9 \"quoted\"";
  a_->delegate->RunOnLoop([&] { EXPECT_TRUE(a_->chats->Gui_SendMsg(kNodeB, "m1", text)); });

  EXPECT_TRUE(HasEntry(*a_->delegate, kNodeB, "m1", true, ""));       // the echo to A's clients
  EXPECT_TRUE(HasEntry(*b_->delegate, kNodeA, "m1", false, "recv"));  // B stored and acknowledged it
  EXPECT_TRUE(HasEntry(*a_->delegate, kNodeB, "m1", true, "recv"));   // A learnt the acknowledgement

  b_->delegate->RunOnLoop([&] { EXPECT_TRUE(b_->chats->Gui_SetMsgStatus(kNodeA, "m1", "read")); });
  EXPECT_TRUE(HasEntry(*a_->delegate, kNodeB, "m1", true, "read"));

  const Json::Value historyA = a_->History(kNodeB);
  ASSERT_EQ(historyA.size(), 1u);
  EXPECT_EQ(historyA[0]["text"].asString(), text);
  EXPECT_EQ(historyA[0]["st"].asString(), "read");
  EXPECT_TRUE(historyA[0]["time"].isInt());
  const Json::Value historyB = b_->History(kNodeA);
  ASSERT_EQ(historyB.size(), 1u);
  EXPECT_FALSE(historyB[0]["mine"].asBool());
  EXPECT_EQ(historyB[0]["st"].asString(), "read");

  // An acknowledgement of an id the chat does not hold changes nothing.
  b_->delegate->RunOnLoop([&] { EXPECT_TRUE(b_->chats->Gui_SetMsgStatus(kNodeA, "nope", "read")); });

  bool debugCarriedText = false;
  for (const LogCapture::Line& line : log_->Lines()) {
    if (line.text.find("secret-text") == std::string::npos) continue;
    EXPECT_GE(line.level, Core::Logging::kDebug) << line.text;
    debugCarriedText = true;
  }
  EXPECT_TRUE(debugCarriedText);  // the packet's debug line
}

// A message written while the chat is not ready stays pending, is echoed
// without status, and goes out right after the next completed handshake.
TEST_F(ChatPairTest, PendingMessagesGoAfterTheNextHandshake) {
  a_->delegate->RunOnLoop([&] { EXPECT_FALSE(a_->chats->Gui_SendMsg(kNodeB, "early", "written offline")); });
  EXPECT_TRUE(log_->Contains("#chat Attempt to send message to node 1002 but chat is inactive."));
  EXPECT_TRUE(HasEntry(*a_->delegate, kNodeB, "early", true, ""));
  // The same id again is refused and not sent.
  a_->delegate->RunOnLoop([&] { EXPECT_FALSE(a_->chats->Gui_SendMsg(kNodeB, "early", "again")); });
  EXPECT_TRUE(
      log_->Contains("#chat Failed to add message with ID <early> to chat history. Won't send it either."));

  Connect();
  EXPECT_TRUE(HasEntry(*b_->delegate, kNodeA, "early", false, "recv"));
  EXPECT_TRUE(HasEntry(*a_->delegate, kNodeB, "early", true, "recv"));
  ASSERT_EQ(b_->History(kNodeA).size(), 1u);
  EXPECT_EQ(b_->History(kNodeA)[0]["text"].asString(), "written offline");
}

// An own message whose "chat_msg" packet would pass the receiver's body
// bound is refused when the client writes it: not stored, not echoed, not
// sent, so the channel never restarts over it and later messages arrive.
// The packet is counted as it goes on the wire: a control character takes
// six bytes ("\u0001"), so a text of them is refused although its raw size
// is far below the bound.
TEST_F(ChatPairTest, OverLongMessageIsRefusedWhenWritten) {
  Connect();
  const uint32_t bound = Session::ChatManager::kMaxBodyBytes;
  // Every id has the same length, so the packet around the text is alike.
  const size_t envelope = Session::ChatManager::ChatMsgBodyBytes(kNodeA, kNodeB, "m-00", "");
  const size_t controls = (bound - envelope) / 6;  // "\u0001" each
  const size_t plain = bound - envelope;
  struct Case {
    char fill;
    size_t count;
    bool accepted;
  };
  const Case cases[] = {
      {'\x01', controls, true},
      {'\x01', controls + 1, false},
      {'z', plain, true},
      {'z', plain + 1, false},
      // Far over: the peer would refuse the packet and restart the channel.
      {'z', bound - 1, false},
      // Empty: the peer drops it unacknowledged, so it would wait for ever.
      {'z', 0, false},
  };
  int n = 0;
  for (const Case& c : cases) {
    const std::string mid = "m-0" + std::to_string(n++);
    SCOPED_TRACE(mid);
    ASSERT_LT(c.count, bound);  // the raw text alone would pass
    bool sent = !c.accepted;
    a_->delegate->RunOnLoop([&] { sent = a_->chats->Gui_SendMsg(kNodeB, mid, std::string(c.count, c.fill)); });
    EXPECT_EQ(sent, c.accepted);
    if (c.accepted) {
      EXPECT_TRUE(HasEntry(*b_->delegate, kNodeA, mid, false, "recv"));
      EXPECT_TRUE(HasEntry(*a_->delegate, kNodeB, mid, true, "recv"));
    } else {
      EXPECT_TRUE(log_->Contains("#chat Failed to add message with ID <" + mid +
                                 "> to chat history. Won't send it either."));
    }
    // A short message after it goes across on the same channel.
    const std::string after = mid + "-after";
    a_->delegate->RunOnLoop([&] { EXPECT_TRUE(a_->chats->Gui_SendMsg(kNodeB, after, "hello")); });
    EXPECT_TRUE(HasEntry(*b_->delegate, kNodeA, after, false, "recv"));
    EXPECT_TRUE(HasEntry(*a_->delegate, kNodeB, after, true, "recv"));
  }
  // The refused messages were never stored, echoed or received.
  std::set<std::string> stored, echoed, received;
  for (const Json::Value& entry : a_->History(kNodeB)) stored.insert(entry["id"].asString());
  for (const Json::Value& entry : a_->delegate->Entries(kNodeB)) echoed.insert(entry["id"].asString());
  for (const Json::Value& entry : b_->History(kNodeA)) received.insert(entry["id"].asString());
  const std::set<std::string> delivered = {"m-00",       "m-00-after", "m-01-after", "m-02",
                                           "m-02-after", "m-03-after", "m-04-after", "m-05-after"};
  EXPECT_EQ(stored, delivered);
  EXPECT_EQ(echoed, delivered);
  EXPECT_EQ(received, delivered);
  EXPECT_FALSE(log_->Contains("Let's restart the channel."));
  EXPECT_EQ(a_->delegate->Statuses(kNodeB), (std::vector<std::string>{"handshake", "ready"}));
  EXPECT_EQ(b_->delegate->Statuses(kNodeA), (std::vector<std::string>{"handshake", "ready"}));
}

// A channel that breaks takes the chat out of "ready"; a new one over a
// ready channel keeps "ready" and shuts the old transport down.
TEST_F(ChatPairTest, NewChannelOverReadyOneAndBrokenChannel) {
  Connect();
  IO::Transport::Ptr oldA = ta_;
  MakeLink();
  ASSERT_TRUE(a_->Establish(kNodeB, ta_));
  ASSERT_TRUE(b_->Establish(kNodeA, tb_));
  EXPECT_FALSE(oldA->IsOpen());  // B saw its old link end
  EXPECT_TRUE(log_->WaitFor("chat hadshake with node 1002 complete.", 2));
  EXPECT_TRUE(log_->WaitFor("chat hadshake with node 1001 complete.", 2));
  EXPECT_EQ(a_->delegate->Statuses(kNodeB), (std::vector<std::string>{"handshake", "ready"}));

  tb_->Shutdown();
  EXPECT_TRUE(a_->delegate->WaitStatus(kNodeB, "idle"));
  EXPECT_TRUE(log_->WaitFor("Chat channel with node 1002 is broken."));
}

// A chat whose last message is at most 60 s old is reopened when its
// channel breaks; one 61 s old is not (nothing else wanting it).
TEST(ChatActiveTest, RecentMessageReopensABrokenChat) {
  LogCapture& log = LogCapture::Get(0);
  for (int64_t age : {60, 61}) {
    SCOPED_TRACE(age);
    log.Clear();
    auto clock = std::make_shared<std::atomic<int64_t>>(1700000000);
    Session::ChatManager::Options options = QuietOptions();
    options.check_broken_ms = 10;
    options.reopen_delay_ms = 10;
    options.now = [clock] { return clock->load(); };
    Side a(kNodeA, kNodeB, options);
    Side b(kNodeB, kNodeA, QuietOptions());
    IO::TCPSocket::Ptr near, far;
    ASSERT_TRUE(IO::TCPSocket::CreateLoopbackPair(near, far));
    IO::Transport::Ptr ta = IO::Transport::Create(near), tb = IO::Transport::Create(far);
    ASSERT_TRUE(a.Establish(kNodeB, ta));
    ASSERT_TRUE(b.Establish(kNodeA, tb));
    ASSERT_TRUE(a.delegate->WaitStatus(kNodeB, "ready"));
    ASSERT_TRUE(b.delegate->WaitStatus(kNodeA, "ready"));
    // B writes; A receives it (A never asked for the chat itself).
    b.delegate->RunOnLoop([&] { b.chats->Gui_SendMsg(kNodeA, "m", "hi"); });
    ASSERT_TRUE(HasEntry(*a.delegate, kNodeB, "m", false, "recv"));
    clock->store(1700000000 + age);
    tb->Shutdown();
    ASSERT_TRUE(log.WaitFor("#chat need_chat=0 isActive="));
    a.delegate->RunOnLoop([] {});
    if (age == 60) {
      EXPECT_TRUE(log.Contains("#chat need_chat=0 isActive=1 pending=0"));
      EXPECT_TRUE(a.delegate->WaitRequests(1));
    } else {
      EXPECT_TRUE(log.Contains("#chat need_chat=0 isActive=0 pending=0"));
      EXPECT_TRUE(log.Contains("#chat no need to restore chat"));
      EXPECT_EQ(a.delegate->RequestCount(), 0u);
    }
  }
}

// Terminate returns only once no receive callback runs: a channel reported
// broken may still be handled on its receive thread, and the session (the
// delegate) goes right after Terminate.
TEST_F(ChatPairTest, TerminateWaitsForReceiveThreads) {
  Connect();
  a_->delegate->HoldReaders(true);
  tb_->Shutdown();  // A's reader reports the channel broken and tells its delegate
  ASSERT_TRUE(a_->delegate->WaitReaderHeld());
  std::future<void> terminated = std::async(std::launch::async, [this] { a_->chats->Terminate(); });
  // A bounded look for a wrong early return; never a wait the test relies on.
  EXPECT_EQ(terminated.wait_for(std::chrono::milliseconds(200)), std::future_status::timeout);
  a_->delegate->HoldReaders(false);
  EXPECT_EQ(terminated.wait_for(ChatDelegateDouble::kWait), std::future_status::ready);
}

// ---- Against a scripted peer -------------------------------------------------

class ChatRawPeerTest : public ::testing::Test {
 protected:
  void SetUp() override {
    log_ = &LogCapture::Get(0);
    a_ = std::make_unique<Side>(kNodeA, kNodeB, QuietOptions());
    IO::TCPSocket::Ptr near, far;
    ASSERT_TRUE(IO::TCPSocket::CreateLoopbackPair(near, far));
    transport_ = IO::Transport::Create(near);
    peer_ = std::make_unique<RawPeer>(far);
    ASSERT_TRUE(a_->Establish(kNodeB, transport_));
    std::string text;
    std::optional<Json::Value> hello = peer_->ReadJson(&text);
    ASSERT_TRUE(hello);
    helloText_ = text;
    hello_ = *hello;
  }
  void TearDown() override { a_.reset(); }
  // Completes the handshake from the peer's side.
  void Handshake() {
    peer_->SendJson(Hello(1));
    std::optional<Json::Value> answer = peer_->ReadJson();
    ASSERT_TRUE(answer);
    EXPECT_EQ((*answer)["err"].asString(), "OK");
    peer_->SendJson(HelloAnswer("OK"));
    ASSERT_TRUE(a_->delegate->WaitStatus(kNodeB, "ready"));
  }

  LogCapture* log_ = nullptr;
  std::unique_ptr<Side> a_;
  IO::Transport::Ptr transport_;
  std::unique_ptr<RawPeer> peer_;
  Json::Value hello_;
  std::string helloText_;
};

// The hello on the wire: compact JSON, the tag made of both node ids, the
// seconds and a counter, protocol 1 and an empty "supported".
TEST_F(ChatRawPeerTest, HelloRequestOnTheWire) {
  EXPECT_EQ(helloText_.find_first_of(" \n"), std::string::npos) << helloText_;
  EXPECT_EQ(hello_["cmd"].asString(), "chat_hello");
  EXPECT_EQ(hello_["proto"], Json::Value(1));
  EXPECT_EQ(hello_["supported"], Json::Value(Json::arrayValue));
  const std::string tag = hello_["tag"].asString();
  ASSERT_EQ(tag.rfind("1001-1002-", 0), 0u) << tag;
  EXPECT_EQ(tag.substr(tag.rfind('-')), "-1") << tag;
  EXPECT_EQ(a_->Status(kNodeB), "handshake");
  Handshake();
  // The next packet takes the next tag.
  a_->delegate->RunOnLoop([&] { a_->chats->Gui_SendMsg(kNodeB, "m", "x"); });
  std::optional<Json::Value> message = peer_->ReadJson();
  ASSERT_TRUE(message);
  EXPECT_EQ((*message)["tag"].asString(), tag.substr(0, tag.rfind('-')) + "-2");
  EXPECT_EQ((*message)["from"]["nid"].asString(), kNodeA);
  EXPECT_EQ((*message)["to"]["nid"].asString(), kNodeB);
  EXPECT_EQ((*message)["body"]["text"].asString(), "x");
}

// A message sent at the moment the handshake completes goes out once: the
// unacknowledged messages to resend are taken in the step that makes the
// channel ready, not after the status is reported. The reader is held in that
// report while the message is sent; the acknowledgement of the peer's next
// message, written by the same reader afterwards, must be the next packet.
TEST_F(ChatRawPeerTest, MessageSentAsTheHandshakeCompletesGoesOutOnce) {
  peer_->SendJson(Hello(1));
  std::optional<Json::Value> answer = peer_->ReadJson();
  ASSERT_TRUE(answer);
  a_->delegate->HoldReaders(true);
  peer_->SendJson(HelloAnswer("OK"));
  ASSERT_TRUE(a_->delegate->WaitReaderHeld());
  a_->delegate->RunOnLoop([&] { a_->chats->Gui_SendMsg(kNodeB, "m", "x"); });
  std::optional<Json::Value> message = peer_->ReadJson();
  ASSERT_TRUE(message);
  EXPECT_EQ((*message)["mid"].asString(), "m");
  a_->delegate->HoldReaders(false);
  peer_->SendJson(ChatMsg("p1", "hello"));
  std::optional<Json::Value> next = peer_->ReadJson();
  ASSERT_TRUE(next);
  EXPECT_EQ((*next)["cmd"].asString(), "chat_ack") << next->toStyledString();
  EXPECT_EQ((*next)["mid"].asString(), "p1");
}

// The forms of "proto" in the peer's hello.
TEST(ChatProtoFormsTest, PeerHelloProtocolForms) {
  struct Case {
    const char* proto;  // JSON text; "" for no "proto"
    bool accepted;
    bool wrongFormat;
  };
  const Case cases[] = {
      {"1", true, false},       {"[1]", true, false},       {"[2,1]", true, false},
      {"2", false, false},      {"[2]", false, false},      {"", false, false},
      {"[\"x\",1]", false, true}, {"\"1\"", false, true},   {"1.0", false, true},
  };
  LogCapture& log = LogCapture::Get(0);
  for (const Case& c : cases) {
    SCOPED_TRACE(c.proto);
    log.Clear();
    Side a(kNodeA, kNodeB, QuietOptions());
    IO::TCPSocket::Ptr near, far;
    ASSERT_TRUE(IO::TCPSocket::CreateLoopbackPair(near, far));
    RawPeer peer(far);
    ASSERT_TRUE(a.Establish(kNodeB, IO::Transport::Create(near)));
    ASSERT_TRUE(peer.ReadJson());
    Json::Value proto;
    if (*c.proto) {
      ASSERT_TRUE(JSON::ParseText(c.proto, proto));
    }
    peer.SendJson(Hello(proto, "t-7"));
    std::optional<Json::Value> answer = peer.ReadJson();
    ASSERT_TRUE(answer);
    EXPECT_EQ((*answer)["tag"].asString(), "t-7");
    EXPECT_EQ((*answer)["err"].asString(), c.accepted ? "OK" : "not_supported");
    EXPECT_EQ(log.Contains("chat_hello from node 1002 has wrong format."), c.wrongFormat);
    if (c.accepted) {
      peer.SendJson(HelloAnswer("OK"));
      EXPECT_TRUE(a.delegate->WaitStatus(kNodeB, "ready"));
    } else {
      EXPECT_TRUE(log.Contains("chat_hello from node 1002 - we don't support its protocol."));
      EXPECT_TRUE(a.delegate->WaitStatus(kNodeB, "wrong_proto"));
    }
  }
}

// A peer that answers this side's hello with anything but "OK" leaves the
// chat in "wrong_proto" (what the other end of a refused hello sees).
TEST_F(ChatRawPeerTest, RefusedHelloMeansWrongProtocol) {
  peer_->SendJson(HelloAnswer("not_supported"));
  EXPECT_TRUE(a_->delegate->WaitStatus(kNodeB, "wrong_proto"));
  EXPECT_TRUE(log_->Contains("chat hadnshake with node 1002 is not ok (not_supported)."));
}

// Packets of another kind are read and dropped; a body whose data type is
// not JSON is skipped with a warning; malformed content is logged and
// skipped; reading goes on each time.
TEST_F(ChatRawPeerTest, ForeignPacketsAreSkipped) {
  Handshake();
  peer_->SendPacket(7, "abcde");
  peer_->SendPacket(8, std::string("\x01", 1) + "{\"cmd\":\"chat_msg\"}" + std::string(1, '\0'));
  peer_->SendPacket(8, std::string(1, '\0') + "{not json" + std::string(1, '\0'));
  peer_->SendPacket(8, std::string(1, '\0') + "[1]" + std::string(1, '\0'));
  Json::Value unknown(Json::objectValue);
  unknown["cmd"] = "chat_typing";
  peer_->SendJson(unknown);
  Json::Value noText = ChatMsg("m0", "");
  peer_->SendJson(noText);
  peer_->SendJson(ChatAck("", "recv"));
  peer_->SendJson(ChatMsg("m1", "after the noise"));
  std::optional<Json::Value> ack = peer_->ReadJson();
  ASSERT_TRUE(ack);
  EXPECT_EQ((*ack)["cmd"].asString(), "chat_ack");
  EXPECT_EQ((*ack)["mid"].asString(), "m1");
  EXPECT_EQ((*ack)["st"].asString(), "recv");
  EXPECT_TRUE(log_->Contains("ignored unsupported data type 1 from node 1002"));
  EXPECT_TRUE(log_->Contains("failed to parse JSON from node 1002"));
  EXPECT_TRUE(log_->Contains("received JSON is not JSON object (from node 1002)"));
  EXPECT_TRUE(log_->Contains("received unknown command chat_typing from node 1002"));
  EXPECT_TRUE(log_->Contains("Got invalid message from node 1002"));
  EXPECT_TRUE(log_->Contains("Got invalid message ack from node 1002"));
  EXPECT_EQ(a_->History(kNodeB).size(), 1u);
  EXPECT_EQ(a_->Status(kNodeB), "ready");
}

// A message id the chat already holds is neither stored nor acknowledged
// again; messages may come before the handshake completed.
TEST_F(ChatRawPeerTest, DuplicateMessageIdIsNeitherStoredNorAcknowledged) {
  peer_->SendJson(ChatMsg("dup", "first"));
  peer_->SendJson(ChatMsg("dup", "second"));
  peer_->SendJson(ChatMsg("next", "third"));
  for (const char* mid : {"dup", "next"}) {
    std::optional<Json::Value> ack = peer_->ReadJson();
    ASSERT_TRUE(ack);
    EXPECT_EQ((*ack)["mid"].asString(), mid);
  }
  EXPECT_TRUE(log_->Contains("Failed to add message dup from node 1002."));
  const Json::Value history = a_->History(kNodeB);
  ASSERT_EQ(history.size(), 2u);
  EXPECT_EQ(history[0]["text"].asString(), "first");
  EXPECT_EQ(history[1]["id"].asString(), "next");
}

// Body lengths are read unsigned and must be 1..1 MiB: an empty body, a
// longer one or one negative as a signed number shuts the channel down and
// reports it broken. A body of exactly 1 MiB is read.
TEST(ChatBodyLimitTest, BodyLengthOutOfBoundsRestartsTheChannel) {
  struct Case {
    uint32_t kind;
    uint32_t length;
  };
  const Case cases[] = {{8, 0}, {7, 0}, {8, kMiB + 1}, {7, kMiB + 1}, {8, 0x80000000u}, {8, 0xFFFFFFFFu}};
  LogCapture& log = LogCapture::Get(0);
  for (const Case& c : cases) {
    SCOPED_TRACE(std::to_string(c.kind) + "/" + std::to_string(c.length));
    log.Clear();
    Session::ChatManager::Options options = QuietOptions();
    options.check_broken_ms = 600000;
    Side a(kNodeA, kNodeB, options);
    IO::TCPSocket::Ptr near, far;
    ASSERT_TRUE(IO::TCPSocket::CreateLoopbackPair(near, far));
    RawPeer peer(far);
    IO::Transport::Ptr transport = IO::Transport::Create(near);
    ASSERT_TRUE(a.Establish(kNodeB, transport));
    ASSERT_TRUE(peer.ReadJson());
    peer.Write(LE32(c.kind) + LE32(c.length));
    EXPECT_TRUE(peer.SeesEnd());
    EXPECT_TRUE(log.WaitFor("Wrong data received from node 1002. Let's restart the channel."));
    EXPECT_TRUE(a.delegate->WaitStatus(kNodeB, "idle"));
    EXPECT_TRUE(log.WaitFor("#chat check chat with node 1002 in 600 seconds"));
    EXPECT_FALSE(transport->IsOpen());
  }
}

TEST_F(ChatRawPeerTest, BodyOfExactlyOneMebibyteIsRead) {
  Handshake();
  peer_->SendPacket(7, std::string(kMiB, 'z'));
  peer_->SendJson(ChatMsg("m1", "after a big one"));
  std::optional<Json::Value> ack = peer_->ReadJson();
  ASSERT_TRUE(ack);
  EXPECT_EQ((*ack)["mid"].asString(), "m1");
}

// The history keeps at most 1000 messages: the oldest received (or
// acknowledged own) message goes first, with a log line.
TEST_F(ChatRawPeerTest, HistoryIsCapped) {
  Handshake();
  const size_t cap = Session::ChatManager::kMaxHistoryMessages;
  for (size_t i = 0; i <= cap; ++i) {
    peer_->SendJson(ChatMsg("r" + std::to_string(i), "t"));
    ASSERT_TRUE(peer_->ReadJson());
  }
  const Json::Value history = a_->History(kNodeB);
  ASSERT_EQ(history.size(), cap);
  EXPECT_EQ(history[0]["id"].asString(), "r1");
  EXPECT_EQ(history[static_cast<Json::ArrayIndex>(cap - 1)]["id"].asString(), "r" + std::to_string(cap));
  EXPECT_TRUE(log_->Contains("#chat history with node 1002 is full (1000 messages): dropped message r0"));
}

// Own messages the peer has not acknowledged are never dropped: the oldest
// droppable one goes, and with none a new message is refused.
TEST(ChatHistoryCapTest, UnacknowledgedOwnMessagesAreKept) {
  LogCapture& log = LogCapture::Get(0);
  Session::ChatManager::Options options = QuietOptions();
  options.max_history = 3;
  Side a(kNodeA, kNodeB, options);
  IO::TCPSocket::Ptr near, far;
  ASSERT_TRUE(IO::TCPSocket::CreateLoopbackPair(near, far));
  RawPeer peer(far);
  ASSERT_TRUE(a.Establish(kNodeB, IO::Transport::Create(near)));
  ASSERT_TRUE(peer.ReadJson());
  // Not ready yet: own messages stay pending.
  a.delegate->RunOnLoop([&] { a.chats->Gui_SendMsg(kNodeB, "own1", "x"); });
  peer.SendJson(ChatMsg("recv1", "y"));
  ASSERT_TRUE(peer.ReadJson());  // its acknowledgement
  a.delegate->RunOnLoop([&] { a.chats->Gui_SendMsg(kNodeB, "own2", "x"); });
  a.delegate->RunOnLoop([&] { EXPECT_TRUE(a.chats->Gui_SendMsg(kNodeB, "own3", "x") == false); });
  std::vector<std::string> ids;
  for (const Json::Value& entry : a.History(kNodeB)) ids.push_back(entry["id"].asString());
  EXPECT_EQ(ids, (std::vector<std::string>{"own1", "own2", "own3"}));
  EXPECT_TRUE(log.Contains("#chat history with node 1002 is full (3 messages): dropped message recv1"));
  a.delegate->RunOnLoop([&] { EXPECT_FALSE(a.chats->Gui_SendMsg(kNodeB, "own4", "x")); });
  EXPECT_TRUE(log.Contains(
      "#chat history with node 1002 is full (3 messages, none acknowledged): message own4 is refused"));
  EXPECT_EQ(a.History(kNodeB).size(), 3u);
}

// A message the history cannot take even with every droppable message gone
// (own ones the peer has not acknowledged fill it) is refused and drops
// nothing: the received messages stay, whether the refused one came from the
// peer or from a local client.
TEST(ChatHistoryCapTest, RefusedMessageDropsNothing) {
  enum class Source { kPeer, kClient };
  for (Source source : {Source::kPeer, Source::kClient}) {
    SCOPED_TRACE(static_cast<int>(source));
    Session::ChatManager::Options options = QuietOptions();
    options.max_history_bytes = 600;  // one 300-byte text and a few short ones
    Side a(kNodeA, kNodeB, options);
    IO::TCPSocket::Ptr near, far;
    ASSERT_TRUE(IO::TCPSocket::CreateLoopbackPair(near, far));
    RawPeer peer(far);
    ASSERT_TRUE(a.Establish(kNodeB, IO::Transport::Create(near)));
    ASSERT_TRUE(peer.ReadJson());
    // Not ready: the own message stays pending and may not be dropped.
    a.delegate->RunOnLoop([&] { a.chats->Gui_SendMsg(kNodeB, "own1", std::string(300, 'z')); });
    peer.SendJson(ChatMsg("recv1", "y"));
    std::optional<Json::Value> ack = peer.ReadJson();
    ASSERT_TRUE(ack);
    ASSERT_EQ((*ack)["mid"].asString(), "recv1");
    const std::string big(300, 'z');
    if (source == Source::kPeer) {
      peer.SendJson(ChatMsg("big", big));
    } else {
      a.delegate->RunOnLoop([&] { EXPECT_FALSE(a.chats->Gui_SendMsg(kNodeB, "big", big)); });
    }
    // A short message after it is stored; its acknowledgement is the next
    // packet (none went out for the refused one).
    peer.SendJson(ChatMsg("next", "n"));
    ack = peer.ReadJson();
    ASSERT_TRUE(ack);
    EXPECT_EQ((*ack)["mid"].asString(), "next");
    std::vector<std::string> ids;
    for (const Json::Value& entry : a.History(kNodeB)) ids.push_back(entry["id"].asString());
    EXPECT_EQ(ids, (std::vector<std::string>{"own1", "recv1", "next"}));
  }
}

// A received message is stored only when the history has room for it with
// the status "recv" it gets once acknowledged: one acknowledged is never
// dropped at once for its own status. Own messages not yet acknowledged fill
// the rest of the history, so the new message is the only one that may go.
TEST(ChatHistoryCapTest, AcknowledgedMessageStaysInTheHistory) {
  constexpr int64_t kTime = 1700000000;  // s
  auto bytesOf = [](const std::string& id, bool mine, const std::string& text, const std::string& st) {
    chat::Message message;
    message.id = id;
    message.time = kTime;
    message.mine = mine;
    message.text = text;
    message.st = st;
    return Settings::JsonText::Compact(Session::ChatManager::MessageToJson(message)).size() + 1;
  };
  const std::string own(200, 'o');
  const std::string text(100, 't');
  const size_t base = bytesOf("own1", true, own, "");
  struct Case {
    const char* name;
    size_t room;  // for the received message's entry
    bool stored;
  };
  const Case cases[] = {
      {"room without the status only", bytesOf("m", false, text, "") + 3, false},
      {"room with the status", bytesOf("m", false, text, "recv"), true},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    Session::ChatManager::Options options = QuietOptions();
    options.now = [] { return kTime; };
    options.max_history_bytes = base + c.room;
    Side a(kNodeA, kNodeB, options);
    IO::TCPSocket::Ptr near, far;
    ASSERT_TRUE(IO::TCPSocket::CreateLoopbackPair(near, far));
    RawPeer peer(far);
    ASSERT_TRUE(a.Establish(kNodeB, IO::Transport::Create(near)));
    ASSERT_TRUE(peer.ReadJson());
    a.delegate->RunOnLoop([&] { a.chats->Gui_SendMsg(kNodeB, "own1", own); });  // pending: not ready
    peer.SendJson(ChatMsg("m", text));
    // The answer to a hello marks the end of what the message brought.
    peer.SendJson(Hello(1, "marker"));
    std::vector<std::string> acknowledged;
    for (;;) {
      std::optional<Json::Value> packet = peer.ReadJson();
      ASSERT_TRUE(packet);
      if ((*packet)["cmd"].asString() == "chat_hello") break;
      acknowledged.push_back((*packet)["mid"].asString());
    }
    std::vector<std::string> ids;
    for (const Json::Value& entry : a.History(kNodeB)) ids.push_back(entry["id"].asString());
    const std::vector<std::string> expectedIds =
        c.stored ? std::vector<std::string>{"own1", "m"} : std::vector<std::string>{"own1"};
    EXPECT_EQ(ids, expectedIds);
    EXPECT_EQ(acknowledged, c.stored ? std::vector<std::string>{"m"} : std::vector<std::string>{});
  }
}

// The history is bounded by bytes as well as by count: whatever the
// messages, the "chat_status" push that carries the whole history to a new
// client fits one frame of the message channel (its CBOR, which the frame
// limit bounds once inflated), with the newest message kept.
TEST(ChatHistoryBytesTest, HistoryPushFitsAFrame) {
  struct Case {
    const char* name;
    char fill;
    size_t length;  // of each text
    size_t count;
  };
  // Bodies near the receiver's bound: plain text, and control characters
  // that escape to six bytes each; many small messages.
  const size_t large = kMiB - 256;
  const Case cases[] = {
      {"plain", 'z', large, 18},
      {"controls", '\x01', large / 6, 18},
      {"small", 'y', 16, Session::ChatManager::kMaxHistoryMessages + 20},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    Side a(kNodeA, kNodeB, QuietOptions());
    IO::TCPSocket::Ptr near, far;
    ASSERT_TRUE(IO::TCPSocket::CreateLoopbackPair(near, far));
    RawPeer peer(far);
    ASSERT_TRUE(a.Establish(kNodeB, IO::Transport::Create(near)));
    ASSERT_TRUE(peer.ReadJson());
    peer.SendJson(Hello(1));
    ASSERT_TRUE(peer.ReadJson());
    peer.SendJson(HelloAnswer("OK"));
    ASSERT_TRUE(a.delegate->WaitStatus(kNodeB, "ready"));
    const std::string text(c.length, c.fill);
    std::string last;
    for (size_t i = 0; i < c.count; ++i) {
      last = "r" + std::to_string(i);
      peer.SendJson(ChatMsg(last, text));
      std::optional<Json::Value> ack = peer.ReadJson();
      ASSERT_TRUE(ack);
      ASSERT_EQ((*ack)["mid"].asString(), last);
    }
    const Json::Value history = a.History(kNodeB);
    ASSERT_GT(history.size(), 0u);
    EXPECT_EQ(history[history.size() - 1]["id"].asString(), last);
    EXPECT_LE(Settings::JsonText::Compact(history).size(), Session::ChatManager::kMaxHistoryBytes);
    EXPECT_LE(history.size(), Session::ChatManager::kMaxHistoryMessages);

    Json::Value push(Json::objectValue);
    push["cmd"] = "chat_status";
    push["tag"] = "1";
    push["nid"] = kNodeB;
    push["status"] = a.Status(kNodeB);
    push["msg"] = history;
    std::vector<unsigned char> inflated;
    cbor::encode(push, inflated);
    EXPECT_LE(inflated.size(), JSON::kMaxFrameBytes);
    std::vector<unsigned char> frame;
    EXPECT_TRUE(JSON::EncodeFrame(push, frame));
  }
}

}  // namespace
}  // namespace nexalis
