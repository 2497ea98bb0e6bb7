// The message channel against a scripted peer (exact frame bytes) and two
// channels back to back over a relay pair and over loopback TCP.
//
//   raw:          channel "Master" --TCP 127.0.0.1-- test reads/writes frames
//   back to back: channel A "Master" (prefix "a") <--relay or TCP--> channel B "Control" (prefix "b")
#include "common/json/Connection.h"

#include "tests/support/Json.h"

#include <gtest/gtest.h>

#include <chrono>
#include <algorithm>
#include <atomic>
#include <condition_variable>
#include <cstdarg>
#include <cstdio>
#include <cstring>
#include <functional>
#include <limits>
#include <mutex>
#include <random>
#include <string>
#include <thread>
#include <vector>

#include <json/json.h>
#include <malloc.h>
#if defined(__SANITIZE_ADDRESS__)
// The address sanitizer's count of the bytes its allocator hands out.
extern "C" size_t __sanitizer_get_current_allocated_bytes();
#endif

#include "common/cbor/Converter.h"
#include "common/core/Errno.h"
#include "common/io/TCPSocket.h"
#include "common/json/HeldBytes.h"
#include "common/json/Helpers.h"
#include "common/json/QueueBudget.h"
#include "common/jsontext/DecodeBudget.h"
#include "tests/support/LogCapture.h"
#include "tests/support/ProcessState.h"
#include "common/net/RelaySocket.h"

namespace nexalis::JSON {
namespace {

using Testing::LogCapture;
constexpr auto kBound = std::chrono::seconds(20);

using nexalis::Testing::ParseJson;

// Thread-safe list of what the handlers saw, as short texts.
class Events {
 public:
  void Add(const std::string& event) {
    std::lock_guard<std::mutex> lock(mutex_);
    events_.push_back(event);
    changed_.notify_all();
  }
  bool WaitCount(size_t count) {
    std::unique_lock<std::mutex> lock(mutex_);
    return changed_.wait_for(lock, kBound, [&] { return events_.size() >= count; });
  }
  bool WaitFor(const std::string& event) {
    std::unique_lock<std::mutex> lock(mutex_);
    return changed_.wait_for(lock, kBound, [&] {
      return std::find(events_.begin(), events_.end(), event) != events_.end();
    });
  }
  std::vector<std::string> Get() {
    std::lock_guard<std::mutex> lock(mutex_);
    return events_;
  }

 private:
  std::mutex mutex_;
  std::condition_variable changed_;
  std::vector<std::string> events_;
};

// One channel with its owner loop; every handler call becomes an event.
struct Endpoint {
  Core::WorkLoop::Ptr loop;
  Connection::Ptr channel;
  Events events;
  std::function<void(const std::string&, const std::string&, const Json::Value&)> on_request;

  Endpoint(IO::Transport::Ptr transport, const std::string& name, const std::string& prefix,
           Connection::Options options = {}) {
    loop = Core::WorkLoop::Create(("owner:" + name).c_str());
    loop->Launch(1);
    channel = Connection::Create(std::move(transport), name, prefix, options);
  }
  ~Endpoint() {
    if (channel) channel->Terminate();
    loop->Terminate(false);
  }
  bool Launch() {
    return channel->Launch(
        [this](const std::string& cmd, const std::string& tag, const Json::Value& message) {
          events.Add("request:" + cmd + ":" + tag);
          if (on_request) on_request(cmd, tag, message);
        },
        [this](const std::error_code& code) { events.Add("failure:" + std::to_string(code.value())); }, loop);
  }
  void Request(const Json::Value& message, bool with_ack) {
    auto on_response = [this](const Json::Value& reply) { events.Add("ok:" + reply["tag"].asString()); };
    auto on_error = [this](const std::string& error, const Json::Value& reply) {
      events.Add("error:" + error + ":" + reply["tag"].asString());
    };
    if (with_ack) {
      channel->Request(
          message, [this](const Json::Value& ack) { events.Add("ack:" + ack["tag"].asString()); }, on_response,
          on_error);
    } else {
      channel->Request(message, on_response, on_error);
    }
  }
};

// ---- Against a scripted peer ----------------------------------------------

class RawPeerTest : public ::testing::Test {
 protected:
  void SetUp() override {
    log_ = &LogCapture::Get();
    log_->Clear();
    ASSERT_TRUE(IO::TCPSocket::CreateLoopbackPair(near_, peer_));
    endpoint_ = std::make_unique<Endpoint>(IO::Transport::Create(near_), "Master", "m");
  }

  // Reads one frame: (length field, type byte, payload).
  struct Frame {
    uint32_t length = 0;
    int type = -1;
    std::string payload;
  };
  Frame ReadFrame() {
    Frame frame;
    unsigned char header[4];
    int error = 0;
    EXPECT_EQ(IO::ReadExact(peer_, header, 4, &error), 4u);
    frame.length = header[0] | header[1] << 8 | header[2] << 16 | static_cast<uint32_t>(header[3]) << 24;
    if (frame.length == 0) return frame;
    std::string body(frame.length, '\0');
    EXPECT_EQ(IO::ReadExact(peer_, body.data(), body.size(), &error), frame.length);
    frame.type = static_cast<unsigned char>(body[0]);
    frame.payload = body.substr(1);
    return frame;
  }
  void WriteRaw(const std::string& bytes) {
    int error = 0;
    size_t done = 0;
    while (done < bytes.size()) {
      const int n = peer_->Write(bytes.data() + done, bytes.size() - done, &error);
      ASSERT_GT(n, 0) << error;
      done += static_cast<size_t>(n);
    }
  }
  static std::string Header(uint32_t length) {
    const char bytes[4] = {static_cast<char>(length), static_cast<char>(length >> 8),
                           static_cast<char>(length >> 16), static_cast<char>(length >> 24)};
    return std::string(bytes, 4);
  }
  static std::string JsonFrame(const std::string& text, char type = 1) {
    return Header(static_cast<uint32_t>(text.size() + 1)) + type + text;
  }

  LogCapture* log_ = nullptr;
  IO::TCPSocket::Ptr near_, peer_;
  std::unique_ptr<Endpoint> endpoint_;
};

// Message {"a": n bytes of text}: CBOR A1 61 61 79 hi lo + text, frame = 11 + n.
TEST_F(RawPeerTest, FramesAreCborAndCompressedFrom2054Bytes) {
  ASSERT_TRUE(endpoint_->Launch());
  struct Case {
    size_t frame_bytes;
    int type;
  };
  for (const Case& c : {Case{2053, kFrameTypeCbor}, Case{2054, kFrameTypeZbor}, Case{300, kFrameTypeCbor}}) {
    Json::Value message(Json::objectValue);
    message["a"] = std::string(c.frame_bytes - 11, 'x');
    ASSERT_TRUE(endpoint_->channel->Send(message));
    Frame frame = ReadFrame();
    EXPECT_EQ(frame.type, c.type) << c.frame_bytes;
    if (c.type == kFrameTypeCbor) {
      EXPECT_EQ(frame.length, c.frame_bytes - 4);
      EXPECT_EQ(frame.payload.substr(0, 4), std::string("\xA1\x61\x61\x79", 4));
    } else {
      EXPECT_LT(frame.length, c.frame_bytes - 4);  // zlib shrinks the repeated text
      EXPECT_EQ(static_cast<unsigned char>(frame.payload[0]), 0x78);  // zlib header
    }
    const std::string body = static_cast<char>(frame.type) + frame.payload;
    EXPECT_EQ(DecodeFrameBody(reinterpret_cast<const unsigned char*>(body.data()), body.size()), message);
  }
}

TEST_F(RawPeerTest, JsonTextFramesAreAccepted) {
  ASSERT_TRUE(endpoint_->Launch());
  WriteRaw(JsonFrame(R"({"cmd":"hello","tag":"s1","ping":20})", 1));
  WriteRaw(JsonFrame(R"({"cmd":"again","tag":"s2"})", '{'));
  ASSERT_TRUE(endpoint_->events.WaitCount(2));
  EXPECT_EQ(endpoint_->events.Get(), (std::vector<std::string>{"request:hello:s1", "request:again:s2"}));
}

TEST_F(RawPeerTest, AChannelThatNeverPingedAnswersPings) {
  ASSERT_TRUE(endpoint_->Launch());
  WriteRaw(Header(0));
  Frame pong = ReadFrame();
  EXPECT_EQ(pong.length, 0u);
  ASSERT_TRUE(log_->WaitFor("Got ping, sending pong."));
}

TEST_F(RawPeerTest, AChannelThatPingedTakesZeroFramesAsPongs) {
  ASSERT_TRUE(endpoint_->Launch());
  endpoint_->channel->Ping(3600, true);  // one ping now, the next in an hour
  EXPECT_EQ(ReadFrame().length, 0u);
  WriteRaw(Header(0));  // the pong
  WriteRaw(Header(0));  // unasked: also a pong, not answered
  ASSERT_TRUE(log_->WaitFor("Got pong.", 2));
  // The next bytes the peer sees are a message, not a pong.
  Json::Value message(Json::objectValue);
  message["cmd"] = "after";
  ASSERT_TRUE(endpoint_->channel->Send(message));
  Frame frame = ReadFrame();
  EXPECT_EQ(frame.type, kFrameTypeCbor);
  EXPECT_TRUE(endpoint_->events.Get().empty());
}

// Any period works, however large: the time-outs derived from it saturate
// instead of overflowing.
TEST_F(RawPeerTest, HugePingPeriodDoesNotOverflow) {
  ASSERT_TRUE(endpoint_->Launch());
  endpoint_->channel->Ping(std::numeric_limits<int64_t>::max(), true);
  EXPECT_EQ(ReadFrame().length, 0u);
  WriteRaw(Header(0));
  ASSERT_TRUE(log_->WaitFor("Got pong."));
  Json::Value message(Json::objectValue);
  message["cmd"] = "after";
  ASSERT_TRUE(endpoint_->channel->Send(message));
  EXPECT_EQ(ReadFrame().type, kFrameTypeCbor);
  EXPECT_TRUE(endpoint_->events.Get().empty());
}

// Safe form: a length over 16 MiB fails the channel with 32 before anything
// is allocated for it; 16 MiB itself is read.
TEST_F(RawPeerTest, FrameLengthIsCappedAt16MiB) {
  ASSERT_TRUE(endpoint_->Launch());
  std::string text = R"({"cmd":"big","tag":"s1","pad":")";
  text += std::string(kMaxFrameBytes - 1 - text.size() - 2, ' ');
  text += "\"}";
  WriteRaw(JsonFrame(text));
  ASSERT_TRUE(endpoint_->events.WaitFor("request:big:s1"));

  WriteRaw(Header(static_cast<uint32_t>(kMaxFrameBytes + 1)) + '\x03');
  ASSERT_TRUE(endpoint_->events.WaitFor("failure:32"));
  EXPECT_EQ(log_->Find("Frame of 16777217 bytes is over the limit of 16777216 bytes").size(), 1u);
}

// Safe form: messages that are not objects, or whose tag, cmd or err is not
// a text, are logged and dropped; the channel goes on reading.
TEST_F(RawPeerTest, MalformedMessagesAreDropped) {
  ASSERT_TRUE(endpoint_->Launch());
  const char* dropped[] = {
      R"({"cmd":"x","tag":["t"]})", R"({"cmd":{"a":1},"tag":"t"})", R"({"cmd":"x","tag":"t","err":5})",
      R"({"cmd":7})",               R"([1,2])",                     R"("text")",
      R"(not json)",
  };
  for (const char* text : dropped) WriteRaw(JsonFrame(text));
  WriteRaw(Header(1) + '\x03');                      // type byte only: no CBOR item
  WriteRaw(Header(3) + std::string("\x03\xA1\x01", 3));  // truncated CBOR map
  WriteRaw(JsonFrame(R"({"cmd":"fine","tag":null})"));
  ASSERT_TRUE(endpoint_->events.WaitFor("request:fine:"));
  EXPECT_EQ(endpoint_->events.Get(), std::vector<std::string>{"request:fine:"});
  EXPECT_EQ(log_->Find("is not a text").size(), 4u);
  EXPECT_EQ(log_->Find("dropping a message that is not a JSON object").size(), 5u);
  EXPECT_FALSE(log_->Find("CborDecoder failed").empty());
  EXPECT_FALSE(log_->Find("Tag is empty").empty());  // the reply lookup ran for "fine"
}

// Mended: a JSON-text frame was parsed without any bound (16 MiB of
// "[0,0,...]" took about 750 MB on the receive loop). Over the limits of
// CBOR bodies it is dropped like any body that fails to decode.
TEST_F(RawPeerTest, JsonTextOverTheDecodingLimitsIsDropped) {
  ASSERT_TRUE(endpoint_->Launch());
  std::string text = R"({"cmd":"big","tag":"s1","list":[)";
  for (uint64_t i = 0; i <= kMaxItems; ++i) text += "0,";
  text += "0]}";
  WriteRaw(JsonFrame(text));
  WriteRaw(JsonFrame(std::string(1001, '[') + std::string(1001, ']')));
  WriteRaw(JsonFrame(R"({"cmd":"fine","tag":"s2"})"));
  ASSERT_TRUE(endpoint_->events.WaitFor("request:fine:s2"));
  EXPECT_EQ(endpoint_->events.Get(), std::vector<std::string>{"request:fine:s2"});
  EXPECT_EQ(log_->Find("JsonDecoder failed: JSON parsing error").size(), 2u);
}

// Mended: a message with a pending tag but without "err" is a request and
// the pending request keeps waiting for its reply.
TEST_F(RawPeerTest, MessageWithoutErrKeepsThePendingRequest) {
  ASSERT_TRUE(endpoint_->Launch());
  Json::Value request(Json::objectValue);
  request["cmd"] = "query";
  endpoint_->Request(request, false);
  Frame frame = ReadFrame();
  const std::string body = static_cast<char>(frame.type) + frame.payload;
  EXPECT_EQ(DecodeFrameBody(reinterpret_cast<const unsigned char*>(body.data()), body.size())["tag"], "m0");

  WriteRaw(JsonFrame(R"({"cmd":"query","tag":"m0"})"));
  WriteRaw(JsonFrame(R"({"cmd":"query","tag":"m0","err":"ok"})"));
  ASSERT_TRUE(endpoint_->events.WaitCount(2));
  EXPECT_EQ(endpoint_->events.Get(), (std::vector<std::string>{"request:query:m0", "ok:m0"}));
}

TEST_F(RawPeerTest, ErrorWordsOtherThanOkInAnyCaseAreErrors) {
  ASSERT_TRUE(endpoint_->Launch());
  const char* words[] = {"OK", "ok", "oK", "OKAY", "denied", "", "OK\\u0000"};
  for (size_t i = 0; i < std::size(words); ++i) {
    Json::Value request(Json::objectValue);
    request["cmd"] = "q";
    endpoint_->Request(request, false);
  }
  for (size_t i = 0; i < std::size(words); ++i) {
    ReadFrame();
    WriteRaw(JsonFrame(std::string(R"({"cmd":"q","tag":"m)") + std::to_string(i) + R"(","err":")" + words[i] +
                       "\"}"));
  }
  ASSERT_TRUE(endpoint_->events.WaitCount(std::size(words)));
  EXPECT_EQ(endpoint_->events.Get(), (std::vector<std::string>{"ok:m0", "ok:m1", "ok:m2", "error:OKAY:m3",
                                                               "error:denied:m4", "error::m5",
                                                               std::string("error:OK\0:m6", 12)}));
}

TEST_F(RawPeerTest, GeneratedTagsCountFromZeroAndGivenTagsAreKept) {
  ASSERT_TRUE(endpoint_->Launch());
  const char* requests[] = {R"({"cmd":"a"})", R"({"cmd":"b","tag":"mine"})", R"({"cmd":"c","tag":{}})",
                            R"({"cmd":"d","tag":[]})"};
  for (const char* text : requests) endpoint_->channel->Request(ParseJson(text), nullptr, nullptr);
  std::vector<std::string> tags;
  for (size_t i = 0; i < std::size(requests); ++i) {
    Frame frame = ReadFrame();
    const std::string body = static_cast<char>(frame.type) + frame.payload;
    tags.push_back(DecodeFrameBody(reinterpret_cast<const unsigned char*>(body.data()), body.size())["tag"].asString());
  }
  EXPECT_EQ(tags, (std::vector<std::string>{"m0", "mine", "m1", "m2"}));
}

// Mended: a request whose "tag" was a number or a boolean was sent, and its
// reply (with that tag, not a text) was dropped, so it stayed pending for
// ever. Such requests are refused like arrays and objects.
TEST_F(RawPeerTest, TagsThatAreNotTextsAreRefused) {
  ASSERT_TRUE(endpoint_->Launch());
  const char* refused[] = {R"({"cmd":"n","tag":5})", R"({"cmd":"r","tag":1.5})", R"({"cmd":"b","tag":true})",
                           R"({"cmd":"f","tag":false})", R"({"cmd":"a","tag":["t"]})", R"({"cmd":"o","tag":{"t":1}})"};
  for (const char* text : refused) endpoint_->Request(ParseJson(text), false);
  endpoint_->Request(ParseJson(R"({"cmd":"after"})"), false);
  EXPECT_EQ(log_->Find("a request \"tag\" must be a text").size(), std::size(refused));
  Frame frame = ReadFrame();  // the first frame the peer sees
  const std::string body = static_cast<char>(frame.type) + frame.payload;
  const Json::Value sent = DecodeFrameBody(reinterpret_cast<const unsigned char*>(body.data()), body.size());
  EXPECT_EQ(sent["cmd"], "after");
  EXPECT_EQ(sent["tag"], "m0");
}

// Polls a condition that another thread makes true, with a generous bound.
template <typename Condition>
bool Eventually(Condition condition) {
  const auto deadline = std::chrono::steady_clock::now() + kBound;
  while (!condition()) {
    if (std::chrono::steady_clock::now() > deadline) return false;
    std::this_thread::yield();
  }
  return true;
}

// Mended: a queued body read holds the channel, so the owner may drop it
// while a frame is half read.
TEST_F(RawPeerTest, QueuedBodyReadHoldsTheChannel) {
  ASSERT_TRUE(endpoint_->Launch());
  WriteRaw(Header(10) + "\x01{\"cm");  // 5 of the 10 announced bytes
  ASSERT_TRUE(Eventually([this] { return near_->GetBytesReceived() == 9; }));
  std::weak_ptr<Connection> weak = endpoint_->channel;
  endpoint_->channel.reset();
  EXPECT_FALSE(weak.expired());
  peer_->Close();
  ASSERT_TRUE(endpoint_->events.WaitFor("failure:" + std::to_string(Compat::kECONNRESET)));
  EXPECT_TRUE(Eventually([&weak] { return weak.expired(); }));
}

TEST_F(RawPeerTest, LaunchAfterTerminateFails) {
  endpoint_->channel->Terminate();
  EXPECT_FALSE(endpoint_->Launch());
  EXPECT_FALSE(log_->Find("No Transport").empty());
}

// ---- Two channels back to back ---------------------------------------------

enum class Link { Relay, Tcp };

// gtest prints a parameter it has no printer for byte by byte.
void PrintTo(Link link, std::ostream* out) { *out << (link == Link::Relay ? "relay" : "tcp"); }

class ChannelPairTest : public ::testing::TestWithParam<Link> {
 protected:
  void SetUp() override {
    log_ = &LogCapture::Get();
    log_->Clear();
    if (GetParam() == Link::Relay) {
      transport_a_ = Net::CreateRelayTransport("server", 0, nullptr);
      transport_b_ = Net::CreateRelayTransport("client", 0, transport_a_->GetSocket());
    } else {
      IO::TCPSocket::Ptr client, server;
      ASSERT_TRUE(IO::TCPSocket::CreateLoopbackPair(client, server));
      transport_a_ = IO::Transport::Create(client);
      transport_b_ = IO::Transport::Create(server);
    }
  }
  void Make(Connection::Options options = {}) {
    a_ = std::make_unique<Endpoint>(transport_a_, "Master", "a", options);
    b_ = std::make_unique<Endpoint>(transport_b_, "Control", "b", options);
  }
  void TearDown() override {
    a_.reset();
    b_.reset();
    if (transport_a_) transport_a_->Shutdown();
    if (transport_b_) transport_b_->Shutdown();
  }

  static Json::Value Command(const std::string& cmd, const std::string& tag = "") {
    Json::Value message(Json::objectValue);
    message["cmd"] = cmd;
    if (!tag.empty()) message["tag"] = tag;
    return message;
  }

  LogCapture* log_ = nullptr;
  IO::Transport::Ptr transport_a_, transport_b_;
  std::unique_ptr<Endpoint> a_, b_;
};

TEST_P(ChannelPairTest, AckThenOk) {
  Make();
  b_->on_request = [this](const std::string& cmd, const std::string& tag, const Json::Value&) {
    b_->channel->Response(cmd, tag, "ACK", Object(Json::objectValue));
    Object members(Json::objectValue);
    members["result"] = 42;
    b_->channel->Response(cmd, tag, "OK", members);
  };
  ASSERT_TRUE(a_->Launch());
  ASSERT_TRUE(b_->Launch());
  a_->Request(Command("work"), true);
  ASSERT_TRUE(a_->events.WaitCount(2));
  EXPECT_EQ(a_->events.Get(), (std::vector<std::string>{"ack:a0", "ok:a0"}));
  EXPECT_EQ(b_->events.Get(), std::vector<std::string>{"request:work:a0"});
}

// Mended: an ACK for a request without an acknowledgement handler is logged
// and ignored; the final reply still completes the request.
TEST_P(ChannelPairTest, AckWithoutHandlerIsIgnored) {
  Make();
  b_->on_request = [this](const std::string& cmd, const std::string& tag, const Json::Value&) {
    b_->channel->Response(cmd, tag, "ACK", Object(Json::objectValue));
    b_->channel->Response(cmd, tag, "OK", Object(Json::objectValue));
  };
  ASSERT_TRUE(a_->Launch());
  ASSERT_TRUE(b_->Launch());
  a_->Request(Command("work"), false);
  ASSERT_TRUE(a_->events.WaitFor("ok:a0"));
  EXPECT_EQ(a_->events.Get(), std::vector<std::string>{"ok:a0"});
  EXPECT_EQ(log_->Find("Failed to ACK packet: 'a0'").size(), 1u);
}

TEST_P(ChannelPairTest, RepliesGoThroughTheHelpersWithMaskedLogs) {
  Make();
  b_->on_request = [this](const std::string&, const std::string&, const Json::Value& message) {
    Json::Value members(Json::objectValue);
    members["passwd"] = "hunter2";
    members["list"] = MakeArray(ParseJson(R"({"ident":"PRIVATE KEY"})"));
    SendResponse("Control", b_->channel, message, message["cmd"] == "login" ? "OK" : "denied", members);
  };
  ASSERT_TRUE(a_->Launch());
  ASSERT_TRUE(b_->Launch());
  ASSERT_TRUE(SendRequest("Master", a_->channel, Command("login"), kLogOkResponse, kLogErrorResponse));
  ASSERT_TRUE(SendRequest("", a_->channel, Command("logout"), nullptr, nullptr));
  ASSERT_TRUE(log_->WaitFor("request completed successfuly"));
  ASSERT_TRUE(log_->WaitFor("request failed with error"));
  auto ok = log_->Find("Master's 'login' request completed successfuly. response: ");
  ASSERT_EQ(ok.size(), 1u);
  EXPECT_EQ(ok[0].level, Core::Logging::kDebug);
  EXPECT_NE(ok[0].text.find("\"passwd\" : \"*****\""), std::string::npos) << ok[0].text;
  EXPECT_NE(ok[0].text.find("\"ident\" : \"*****\""), std::string::npos) << ok[0].text;
  auto failed = log_->Find("'logout' request failed with error: denied");
  ASSERT_EQ(failed.size(), 1u);
  EXPECT_EQ(failed[0].text, "'logout' request failed with error: denied");
  EXPECT_EQ(failed[0].level, Core::Logging::kError);
  for (const auto& line : log_->Lines()) {
    EXPECT_EQ(line.text.find("hunter2"), std::string::npos) << line.text;
    EXPECT_EQ(line.text.find("PRIVATE KEY"), std::string::npos) << line.text;
  }
}

TEST_P(ChannelPairTest, ReplyLogsFollowTheChannelName) {
  Make();
  ASSERT_TRUE(a_->Launch());
  ASSERT_TRUE(b_->Launch());
  b_->channel->Response("status", "t1", "OK", Object(Json::objectValue));   // "Control": not logged
  a_->channel->Response("status", "t2", "OK", Object(Json::objectValue));   // "Master": logged
  ASSERT_TRUE(a_->events.WaitFor("request:status:t1"));
  ASSERT_TRUE(b_->events.WaitFor("request:status:t2"));
  EXPECT_TRUE(log_->Find("Responding Control").empty());
  auto lines = log_->Find("Responding Master {t2} with 'OK'");
  ASSERT_EQ(lines.size(), 1u);
  EXPECT_EQ(lines[0].text, "Responding Master {t2} with 'OK'");
  EXPECT_EQ(lines[0].name, "JSON:[status]:Master");
  EXPECT_EQ(log_->Find("Got request from Master {t1} with 'OK'").size(), 1u);
  EXPECT_TRUE(log_->Find("Got request from Control").empty());
}

// A message's members (chat texts, whole lists) are logged at debug level
// only; each request and push gets one info line with its command word (the
// function field) and tag on each side, and a reply none.
TEST_P(ChannelPairTest, BodiesAreLoggedAtDebugOnlyAndEachRequestOnceAtInfo) {
  constexpr const char* kChat = "meet me at the usual place";
  Make();
  b_->on_request = [this, kChat](const std::string& cmd, const std::string& tag, const Json::Value&) {
    Object members(Json::objectValue);
    members["history"] = MakeArray(ParseJson(std::string(R"({"text":")") + kChat + R"("})"));
    b_->channel->Response(cmd, tag, "OK", members);
  };
  ASSERT_TRUE(a_->Launch());
  ASSERT_TRUE(b_->Launch());
  Json::Value request = Command("chat_send", "c1");
  request["text"] = kChat;
  a_->Request(request, false);
  Json::Value push = Command("chat_msg", "p1");
  push["text"] = kChat;
  b_->channel->Request(push, nullptr, nullptr);
  ASSERT_TRUE(a_->events.WaitFor("ok:c1"));
  ASSERT_TRUE(a_->events.WaitFor("request:chat_msg:p1"));

  struct Case {
    const char* text;  // the info line
    const char* function;
  };
  const std::vector<Case> cases = {
      {"Sending to Master {c1}", "JSON:[chat_send]:Master"},
      {"Got request from Control {c1}", "JSON:[chat_send]:Control"},
      {"Sending to Control {p1}", "JSON:[chat_msg]:Control"},
      {"Got request from Master {p1}", "JSON:[chat_msg]:Master"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.text);
    std::vector<LogCapture::Line> info;
    for (const LogCapture::Line& line : log_->Find(c.text)) {
      if (line.level == Core::Logging::kInfo) info.push_back(line);
    }
    ASSERT_EQ(info.size(), 1u);
    EXPECT_EQ(info[0].text, c.text);
    EXPECT_EQ(info[0].name, c.function);
  }
  size_t info_lines = 0;
  size_t bodies = 0;
  for (const LogCapture::Line& line : log_->Lines()) {
    const bool names_one = line.text.find("{c1}") != std::string::npos || line.text.find("{p1}") != std::string::npos;
    if (line.level <= Core::Logging::kInfo) {
      EXPECT_EQ(line.text.find(kChat), std::string::npos) << line.text;
      if (names_one) ++info_lines;
    } else if (line.text.find(kChat) != std::string::npos) {
      ++bodies;
    }
  }
  EXPECT_EQ(info_lines, cases.size());  // no reply at info level
  EXPECT_GE(bodies, 4u);                // both requests on both sides, and the reply's list
}

TEST_P(ChannelPairTest, PingsAreAnsweredAndKeepTheLinkUp) {
  Connection::Options options;
  options.ping_unit_ms = 1000;  // Ping(1): every second, pong due within 3 s
  Make(options);
  ASSERT_TRUE(a_->Launch());
  ASSERT_TRUE(b_->Launch());
  a_->channel->Ping(1, true);
  ASSERT_TRUE(log_->WaitFor("Got pong.", 2));
  EXPECT_GE(log_->Find("Got ping, sending pong.").size(), 2u);
  EXPECT_TRUE(a_->events.Get().empty());
  EXPECT_TRUE(b_->events.Get().empty());
}

TEST_P(ChannelPairTest, MissedPongsFailWith60Once) {
  Connection::Options options;
  options.ping_unit_ms = 20;
  Make(options);
  ASSERT_TRUE(a_->Launch());  // B never reads, so no pong comes
  a_->channel->Ping(1, true);
  ASSERT_TRUE(a_->events.WaitFor("failure:60"));
  EXPECT_FALSE(log_->Find("Transport was marked as inactive. Notifying owner...").empty());
  // The read that fails afterwards reaches no one.
  transport_b_->Shutdown();
  ASSERT_TRUE(log_->WaitFor("Read(4)"));
  a_->channel->Terminate();
  EXPECT_EQ(a_->events.Get(), std::vector<std::string>{"failure:60"});
}

TEST_P(ChannelPairTest, PeerCloseFailsTheChannel) {
  Make();
  ASSERT_TRUE(a_->Launch());
  ASSERT_TRUE(b_->Launch());
  b_->channel->Terminate();
  ASSERT_TRUE(a_->events.WaitCount(1));
  EXPECT_EQ(a_->events.Get(), std::vector<std::string>{"failure:" + std::to_string(Compat::kECONNRESET)});
  EXPECT_FALSE(a_->channel->Send(Command("late")));
  EXPECT_FALSE(log_->Find("Aloha! Transport is dead.").empty());
}

// A peer that closes its end is no error on either side: not its own end
// shutting down, nor the read that finds the link gone, nor the requests
// that the owner's Terminate then ends, nor a send that comes too late.
TEST_P(ChannelPairTest, PeerThatClosesLogsNoError) {
  Make();
  ASSERT_TRUE(a_->Launch());
  ASSERT_TRUE(b_->Launch());  // B never answers
  ASSERT_TRUE(SendRequest("client", a_->channel, Command("chat_msg", "n1"), nullptr, nullptr));
  ASSERT_TRUE(b_->events.WaitFor("request:chat_msg:n1"));
  b_->channel->Terminate();
  ASSERT_TRUE(a_->events.WaitCount(1));
  EXPECT_FALSE(a_->channel->Send(Command("late")));
  a_->channel->Terminate();
  EXPECT_EQ(log_->Find("'chat_msg' request failed with error: transport is dead").size(), 1u);
  for (const LogCapture::Line& line : log_->Lines()) {
    EXPECT_NE(line.level, Core::Logging::kError) << line.name << ": " << line.text;
  }
}

// With a debug end level (the local control clients' channels), the lines
// that a peer's close makes go at debug: the read that finds the link gone,
// the channel marked inactive, the request the end left unanswered.
TEST_P(ChannelPairTest, PeerThatClosesIsToldAtTheEndLevel) {
  Connection::Options options;
  options.end_level = Core::Logging::kDebug;
  Make(options);
  ASSERT_TRUE(a_->Launch());
  ASSERT_TRUE(b_->Launch());  // B never answers
  ASSERT_TRUE(SendRequest("client", a_->channel, Command("chat_msg", "n1"), nullptr,
                          [](const std::string& error, const Json::Value&) {
                            LogErrorResponse("client", "chat_msg", error, Core::Logging::kDebug);
                          }));
  ASSERT_TRUE(b_->events.WaitFor("request:chat_msg:n1"));
  b_->channel->Terminate();
  ASSERT_TRUE(a_->events.WaitCount(1));
  ASSERT_TRUE(log_->WaitFor("Read(4)"));
  a_->channel->Terminate();
  for (const char* end : {"Read(4)", "Transport was marked as inactive", "Transport is marked as inactive",
                          "'chat_msg' request failed with error: transport is dead"}) {
    const std::vector<LogCapture::Line> lines = log_->Find(end);
    EXPECT_FALSE(lines.empty()) << end;
    for (const LogCapture::Line& line : lines) EXPECT_EQ(line.level, Core::Logging::kDebug) << line.text;
  }
}

TEST_P(ChannelPairTest, TerminateEndsPendingRequestsInTagOrder) {
  Make();
  ASSERT_TRUE(a_->Launch());
  ASSERT_TRUE(b_->Launch());  // B never answers
  for (const char* tag : {"t2", "t3", "t1"}) {
    a_->channel->Request(Command("slow", tag), [](const Json::Value&) {},
                         [this, tag = std::string(tag)](const std::string& error, const Json::Value& reply) {
                           a_->events.Add(tag + ":" + error + ":" + reply.toStyledString());
                         });
  }
  ASSERT_TRUE(b_->events.WaitCount(3));
  a_->channel->Terminate();
  // Called on the terminating thread, before Terminate returned; the read
  // that Terminate ends is no failure for the owner.
  EXPECT_EQ(a_->events.Get(), (std::vector<std::string>{"t1:transport is dead:{}\n", "t2:transport is dead:{}\n",
                                                        "t3:transport is dead:{}\n"}));
  // An owner with much still to say hears once that the link is gone.
  for (int i = 0; i < 3; ++i) a_->Request(Command("late"), false);
  size_t said = 0;
  for (const LogCapture::Line& line : log_->Find("No more requests: transport is offline.")) {
    said += line.level <= Core::Logging::kInfo ? 1 : 0;
  }
  EXPECT_EQ(said, 1u);
  EXPECT_EQ(a_->events.Get().size(), 3u);
}

// At the information level an owner that keeps talking to a channel whose
// link is gone reads one line about it: the repeats are debug lines, which
// that level does not write. The lines counted at every level.
TEST_P(ChannelPairTest, RequestsAfterTheEndAreSaidOnceAtInformationLevel) {
  Make();
  ASSERT_TRUE(a_->Launch());
  ASSERT_TRUE(b_->Launch());
  a_->channel->Terminate();
  nexalis::Testing::ScopedLogLevel info(0, Core::Logging::kInfo);
  for (int i = 0; i < 3; ++i) a_->Request(Command("late"), false);
  std::vector<int> perLevel(6, 0);  // by level, 1 to 5
  for (const LogCapture::Line& line : log_->Find("No more requests: transport is offline.")) {
    ++perLevel[static_cast<size_t>(std::clamp(line.level, 0, 5))];
  }
  EXPECT_EQ(perLevel, (std::vector<int>{0, 0, 0, 1, 0, 0}));
}

TEST_P(ChannelPairTest, DuplicatePendingTagIsRefused) {
  Make();
  ASSERT_TRUE(a_->Launch());
  ASSERT_TRUE(b_->Launch());
  a_->Request(Command("one", "same"), false);
  a_->Request(Command("two", "same"), false);
  ASSERT_TRUE(b_->events.WaitFor("request:one:same"));
  EXPECT_EQ(log_->Find("Request with tag 'same' is already stored").size(), 1u);
  EXPECT_EQ(log_->Find("request storing failed.").size(), 1u);
}

// A seam inside the channel's handling of a message: when a line with the
// trigger text is logged, the logging thread stops there until a line with
// the release text is logged by another thread. One writer for the process
// (writers are never removed), armed by one test at a time.
class LogSeam : public Core::Logging::Writer {
 public:
  static LogSeam& Get() {
    static LogSeam* seam = [] {
      auto* made = new LogSeam();
      Core::Logging::AddWriter(made, 0);
      return made;
    }();
    return *seam;
  }

  void Arm(std::string trigger, std::string release) {
    std::lock_guard<std::mutex> lock(mutex_);
    trigger_ = std::move(trigger);
    release_ = std::move(release);
    held_ = released_ = false;
  }
  void Disarm() {
    std::lock_guard<std::mutex> lock(mutex_);
    trigger_.clear();
    release_.clear();
    released_ = true;
    changed_.notify_all();
  }
  // Whether a thread stopped at the trigger within the bound.
  bool WaitHeld() {
    std::unique_lock<std::mutex> lock(mutex_);
    return changed_.wait_for(lock, kBound, [this] { return held_; });
  }

  void VLog(int, const char*, const char* format, va_list args) override {
    char buffer[Core::Logging::kLineBufferBytes];
    std::vsnprintf(buffer, sizeof(buffer), format, args);
    const std::string text = buffer;
    std::unique_lock<std::mutex> lock(mutex_);
    if (!release_.empty() && text.find(release_) != std::string::npos) {
      released_ = true;
      changed_.notify_all();
    }
    if (trigger_.empty() || text.find(trigger_) == std::string::npos) return;
    trigger_.clear();
    held_ = true;
    changed_.notify_all();
    changed_.wait_for(lock, kBound, [this] { return released_; });
  }

 private:
  std::mutex mutex_;
  std::condition_variable changed_;
  std::string trigger_;
  std::string release_;
  bool held_ = false;
  bool released_ = false;
};

// The owner ends its channel while the receiving thread is inside the
// handling of a message (an ACK for no pending request, whose warning is
// the seam): the message is dropped without an error line and reaches no
// handler. Without the seam this happens when a tool exits while its daemon
// still talks, on a loaded machine.
TEST_P(ChannelPairTest, AMessageHandledAsTheOwnerEndsTheChannelIsDroppedQuietly) {
  Make();
  ASSERT_TRUE(a_->Launch());
  ASSERT_TRUE(b_->Launch());
  LogSeam& seam = LogSeam::Get();
  seam.Arm("Failed to ACK packet: 'seam'", "Transport is marked as inactive.");
  struct Disarm {
    LogSeam& seam;
    ~Disarm() { seam.Disarm(); }
  } disarm{seam};
  b_->channel->Response("status", "seam", "ACK", Object(Json::objectValue));
  ASSERT_TRUE(seam.WaitHeld());
  a_->channel->Terminate();
  seam.Disarm();
  b_.reset();
  a_.reset();
  for (const LogCapture::Line& line : log_->Lines()) {
    EXPECT_NE(line.level, Core::Logging::kError) << line.name << ": " << line.text;
  }
  EXPECT_TRUE(log_->Find("Got request from").empty());
}

INSTANTIATE_TEST_SUITE_P(Links, ChannelPairTest, ::testing::Values(Link::Relay, Link::Tcp),
                         [](const auto& info) { return info.param == Link::Relay ? "Relay" : "Tcp"; });

// Mended: a peer that stops reading cannot hold a sender for ever; Send
// gives up after three ping periods and fails the channel with 60.
TEST(ChannelSendBoundTest, SendToAPeerThatStopsReadingFailsWith60) {
  IO::TCPSocket::Ptr client, server;
  ASSERT_TRUE(IO::TCPSocket::CreateLoopbackPair(client, server));
  Connection::Options options;
  options.idle_ping_period_ms = 100;  // Send waits at most 300 ms
  Endpoint a(IO::Transport::Create(client), "Master", "a", options);
  ASSERT_TRUE(a.Launch());
  // Random text does not compress, so every frame fills the socket buffers.
  std::mt19937 random(7);
  std::string noise(4 << 20, '\0');
  for (char& c : noise) c = static_cast<char>('a' + random() % 26);
  Json::Value message(Json::objectValue);
  message["blob"] = noise;
  bool refused = false;
  for (int i = 0; i < 64 && !refused; ++i) refused = !a.channel->Send(message);
  EXPECT_TRUE(refused);
  ASSERT_TRUE(a.events.WaitFor("failure:60"));
  server.reset();
}

// A socket double that is open until Close; WaitClosed is a read or write
// that waits for it.
class ClosableSocket : public IO::Socket {
 public:
  bool IsOpen() override {
    std::lock_guard<std::mutex> lock(mutex_);
    return !closed_;
  }
  void Close() override {
    std::lock_guard<std::mutex> lock(mutex_);
    closed_ = true;
    changed_.notify_all();
  }
  int GetType() override { return kTypeTCP; }

 protected:
  int WaitClosed(int* error) {
    std::unique_lock<std::mutex> lock(mutex_);
    changed_.wait(lock, [this] { return closed_; });
    *error = Compat::kENOTSOCK;
    return -1;
  }

  std::mutex mutex_;
  std::condition_variable changed_;  // closed_, or a state of the subclass
  bool closed_ = false;
};

// A link that takes every write a piece at a time after a pause, and whose
// reads wait for Close: slow but healthy.
class SlowLinkSocket : public ClosableSocket {
 public:
  SlowLinkSocket(size_t piece_bytes, std::chrono::milliseconds pause) : piece_bytes_(piece_bytes), pause_(pause) {}
  int Read(void*, size_t, int* error) override { return WaitClosed(error); }
  int Write(const void*, size_t length, int* error) override {
    std::this_thread::sleep_for(pause_);  // the link's own pace
    *error = 0;
    const size_t n = std::min(length, piece_bytes_);
    AddBytesSent(n);
    return static_cast<int>(n);
  }

 private:
  const size_t piece_bytes_;
  const std::chrono::milliseconds pause_;
};

// Mended: Send failed a healthy link whenever a frame took longer than three
// ping periods in all. Only a write that makes no progress for that long
// fails the channel.
TEST(ChannelSendBoundTest, SlowLinkThatKeepsWritingIsNotFailed) {
  constexpr size_t kPiece = 16 << 10;
  constexpr auto kPause = std::chrono::milliseconds(25);
  auto socket = std::make_shared<SlowLinkSocket>(kPiece, kPause);
  Connection::Options options;
  options.idle_ping_period_ms = 400;  // no progress for 1.2 s fails the channel
  Endpoint a(IO::Transport::Create(socket), "Master", "a", options);
  ASSERT_TRUE(a.Launch());
  // 1 MiB that does not compress: 64 pieces, at least 1.6 s in all.
  std::mt19937 random(3);
  std::string noise(1 << 20, '\0');
  for (char& c : noise) c = static_cast<char>(random());
  Json::Value message(Json::objectValue);
  message["blob"] = noise;
  const auto start = std::chrono::steady_clock::now();
  EXPECT_TRUE(a.channel->Send(message));
  const auto took = std::chrono::steady_clock::now() - start;
  EXPECT_GE(socket->GetBytesSent(), noise.size());
  EXPECT_GT(took, std::chrono::milliseconds(3 * options.idle_ping_period_ms));  // longer than the old bound
  EXPECT_TRUE(a.events.Get().empty());
}

// ---- Bounds of a client channel (send queue, requests in flight, held bytes)

// A task on the loop that holds it until Release: the owner loop is busy.
// The task shares the state, so the gate may go while it wakes.
class LoopGate {
 public:
  explicit LoopGate(const Core::WorkLoop::Ptr& loop) : state_(std::make_shared<State>()) {
    loop->Perform([state = state_] {
      std::unique_lock<std::mutex> lock(state->mutex);
      state->entered = true;
      state->changed.notify_all();
      state->changed.wait(lock, [&] { return state->released; });
    });
    std::unique_lock<std::mutex> lock(state_->mutex);
    state_->changed.wait(lock, [this] { return state_->entered; });
  }
  ~LoopGate() { Release(); }
  void Release() {
    std::lock_guard<std::mutex> lock(state_->mutex);
    state_->released = true;
    state_->changed.notify_all();
  }

 private:
  struct State {
    std::mutex mutex;
    std::condition_variable changed;
    bool entered = false;
    bool released = false;
  };
  std::shared_ptr<State> state_;
};

std::string Noise(size_t bytes, unsigned seed) {
  std::mt19937 random(seed);
  std::string noise(bytes, '\0');
  for (char& c : noise) c = static_cast<char>('a' + random() % 26);
  return noise;
}

bool WaitUntil(const std::function<bool()>& condition) {
  const auto deadline = std::chrono::steady_clock::now() + kBound;
  while (!condition()) {
    if (std::chrono::steady_clock::now() > deadline) return false;
    std::this_thread::sleep_for(std::chrono::milliseconds(2));
  }
  return true;
}

class ClientChannelTest : public ::testing::Test {
 protected:
  void SetUp() override {
    LogCapture::Get().Clear();
    ASSERT_TRUE(IO::TCPSocket::CreateLoopbackPair(near_, peer_));
  }
  void WriteRaw(const IO::TCPSocket::Ptr& socket, const std::string& bytes) {
    int error = 0;
    size_t done = 0;
    while (done < bytes.size()) {
      const int n = socket->Write(bytes.data() + done, bytes.size() - done, &error);
      ASSERT_GT(n, 0) << error;
      done += static_cast<size_t>(n);
    }
  }
  static std::string Frame(const Json::Value& message) {
    std::vector<unsigned char> frame;
    EXPECT_TRUE(EncodeFrame(message, frame));
    return std::string(frame.begin(), frame.end());
  }
  static Json::Value Command(int n) {
    return ParseJson(R"({"cmd": "get", "tag": "r)" + std::to_string(n) + R"("})");
  }

  IO::TCPSocket::Ptr near_, peer_;
};

// Sends from the owner loop to a peer that never reads only queue: no send
// waits, however long the stall bound, and the send that would pass the
// queue's bound fails the channel with 55 and a log line.
TEST_F(ClientChannelTest, SendsToAPeerThatStopsReadingQueueAndAFullQueueDropsIt) {
  Connection::Options options;
  options.idle_ping_period_ms = 60000;  // a waiting send would hold the loop for 3 minutes
  options.send_queue_bytes = 1 << 20;
  Endpoint a(IO::Transport::Create(near_), "Control", "a", options);
  ASSERT_TRUE(a.Launch());
  Json::Value message(Json::objectValue);
  message["blob"] = Noise(256 << 10, 5);  // does not compress
  std::vector<bool> results;
  const auto start = std::chrono::steady_clock::now();
  ASSERT_TRUE(a.loop->PerformSync([&] {
    for (int i = 0; i < 64 && (results.empty() || results.back()); ++i) results.push_back(a.channel->Send(message));
  }));
  EXPECT_LT(std::chrono::steady_clock::now() - start, std::chrono::seconds(10));
  ASSERT_FALSE(results.empty());
  EXPECT_FALSE(results.back());
  EXPECT_TRUE(a.events.WaitFor("failure:55"));
  EXPECT_EQ(LogCapture::Get().Find("would pass the bound of 1048576 bytes; dropping the link").size(), 1u);
  peer_.reset();
}

// Queued frames still count as a waiting write: when none of their bytes
// leave for three ping periods, the channel fails with 60; a reading peer
// gets every frame in order.
TEST_F(ClientChannelTest, QueuedFramesThatMakeNoProgressFailWith60AndAReaderGetsThemAll) {
  Connection::Options options;
  options.idle_ping_period_ms = 50;  // 150 ms without progress
  options.send_queue_bytes = 64 << 20;
  {
    Endpoint a(IO::Transport::Create(near_), "Control", "a", options);
    ASSERT_TRUE(a.Launch());
    Json::Value message(Json::objectValue);
    message["blob"] = Noise(1 << 20, 6);
    ASSERT_TRUE(a.loop->PerformSync([&] {
      for (int i = 0; i < 8; ++i) EXPECT_TRUE(a.channel->Send(message));
    }));
    EXPECT_TRUE(a.events.WaitFor("failure:60"));
    EXPECT_EQ(LogCapture::Get().Find("queued bytes made no progress for 150 ms").size(), 1u);
  }
  IO::TCPSocket::Ptr near, peer;
  ASSERT_TRUE(IO::TCPSocket::CreateLoopbackPair(near, peer));
  Endpoint a(IO::Transport::Create(near), "Control", "a", options);
  Endpoint b(IO::Transport::Create(peer), "Master", "b");
  ASSERT_TRUE(a.Launch());
  ASSERT_TRUE(b.Launch());
  constexpr int kFrames = 32;
  ASSERT_TRUE(a.loop->PerformSync([&] {
    for (int i = 0; i < kFrames; ++i) {
      Json::Value message = Command(i);
      message["blob"] = Noise(100 << 10, static_cast<unsigned>(i));
      EXPECT_TRUE(a.channel->Send(message));
    }
  }));
  ASSERT_TRUE(b.events.WaitCount(kFrames));
  const std::vector<std::string> got = b.events.Get();
  for (int i = 0; i < kFrames; ++i) EXPECT_EQ(got[i], "request:get:r" + std::to_string(i));
  EXPECT_TRUE(a.events.Get().empty());
}

// While the owner loop is busy, a channel reads no more than its bound of
// messages; reading goes on as they are handled, and nothing is lost.
TEST_F(ClientChannelTest, ReadingStopsAtTheRequestsInFlightAndGoesOnAsTheyAreHandled) {
  Connection::Options options;
  options.max_requests_in_flight = 4;
  Endpoint a(IO::Transport::Create(near_), "Control", "a", options);
  ASSERT_TRUE(a.Launch());
  const std::string frame = Frame(Command(0));
  constexpr int kRequests = 100;
  std::string all;
  for (int i = 0; i < kRequests; ++i) all += Frame(Command(i));
  auto gate = std::make_unique<LoopGate>(a.loop);
  WriteRaw(peer_, all);
  ASSERT_TRUE(LogCapture::Get().WaitFor("4 received messages wait to be handled; reading stops until one is"));
  // Exactly four frames were taken from the socket; the rest wait there.
  uint64_t received = 0;
  uint64_t sent = 0;
  near_->GetStatus(received, sent, false);
  EXPECT_EQ(received, 4 * frame.size());
  gate.reset();
  ASSERT_TRUE(a.events.WaitCount(kRequests));
  const std::vector<std::string> got = a.events.Get();
  for (int i = 0; i < kRequests; ++i) EXPECT_EQ(got[i], "request:get:r" + std::to_string(i));
  EXPECT_EQ(LogCapture::Get().Find("reading stops until one is").size(), 1u);
  // The bound at work on a busy owner is no warning.
  for (const LogCapture::Line& line : LogCapture::Get().Find("reading stops until one is")) {
    EXPECT_EQ(line.level, Core::Logging::kInfo);
  }
}

// Requests that the peer read but has not answered count with the send
// queue, against its own bound and the shared one, until their replies
// come; a peer that reads and never answers is dropped at the bound as one
// that stops reading is.
TEST_F(ClientChannelTest, RequestsWaitingForTheirRepliesCountWithTheQueue) {
  Connection::Options options;
  options.send_queue_bytes = 64 << 10;
  options.send_queue_total = std::make_shared<QueueBudget>(1 << 20);
  Endpoint a(IO::Transport::Create(near_), "Control", "a", options);
  Endpoint b(IO::Transport::Create(peer_), "Daemon", "b");
  ASSERT_TRUE(a.Launch());
  ASSERT_TRUE(b.Launch());
  constexpr size_t kWaiting = 50;
  ASSERT_TRUE(a.loop->PerformSync([&] {
    for (size_t i = 0; i < kWaiting; ++i) a.Request(Command(static_cast<int>(i)), false);
  }));
  ASSERT_TRUE(b.events.WaitCount(kWaiting));
  // Every frame was read; what the channel holds waits for the replies.
  EXPECT_TRUE(WaitUntil([&] { return a.channel->QueuedSendBytes() == kWaiting * kPendingRequestBytes; }))
      << a.channel->QueuedSendBytes();
  EXPECT_EQ(options.send_queue_total->Held(), kWaiting * kPendingRequestBytes);
  // The replies give it back, and a task waiting for room runs.
  std::atomic<bool> room{false};
  ASSERT_TRUE(a.loop->PerformSync([&] { a.channel->WhenSendQueueBelow(kPendingRequestBytes, [&] { room = true; }); }));
  EXPECT_FALSE(room);
  for (size_t i = 0; i < kWaiting; ++i) {
    b.channel->Response("get", "r" + std::to_string(i), "OK", Json::Value(Json::objectValue));
  }
  ASSERT_TRUE(a.events.WaitCount(kWaiting));
  EXPECT_TRUE(WaitUntil([&] { return a.channel->QueuedSendBytes() == 0 && room; }));
  EXPECT_EQ(options.send_queue_total->Held(), 0u);

  // Never answered: the bound drops the link, though every frame is read.
  const size_t fill = options.send_queue_bytes / kPendingRequestBytes + 1;
  ASSERT_TRUE(a.loop->PerformSync([&] {
    for (size_t i = 0; i < fill; ++i) a.Request(Command(static_cast<int>(1000 + i)), false);
  }));
  ASSERT_TRUE(a.events.WaitFor("failure:55"));
  EXPECT_EQ(LogCapture::Get().Find("dropping the link").size(), 1u);
  a.channel->Terminate();
  EXPECT_EQ(options.send_queue_total->Held(), 0u);
}

// A peer that reads every request but sends no reply for the answer bound
// is dropped with 55 and one line, however little it holds; the wait counts
// from its last reply.
TEST_F(ClientChannelTest, APeerThatOwesRepliesAndSendsNoneForTheAnswerBoundIsDropped) {
  Connection::Options options;
  options.send_queue_bytes = 16 << 20;
  options.answer_timeout_ms = 300;
  Endpoint a(IO::Transport::Create(near_), "Control", "a", options);
  Endpoint b(IO::Transport::Create(peer_), "Daemon", "b");
  ASSERT_TRUE(a.Launch());
  ASSERT_TRUE(b.Launch());
  // The first is answered, the rest are read and never answered.
  b.on_request = [&](const std::string& cmd, const std::string& tag, const Json::Value&) {
    if (tag == "r0") b.channel->Response(cmd, tag, "OK", Json::Value(Json::objectValue));
  };
  ASSERT_TRUE(a.loop->PerformSync([&] { a.Request(Command(0), false); }));
  ASSERT_TRUE(a.events.WaitFor("ok:r0"));
  constexpr int kRequests = 10;
  ASSERT_TRUE(a.loop->PerformSync([&] {
    for (int i = 1; i < kRequests; ++i) a.Request(Command(i), false);
  }));
  ASSERT_TRUE(b.events.WaitCount(kRequests));
  EXPECT_TRUE(a.events.WaitFor("failure:55"));
  const std::string line = std::to_string(kRequests - 1) +
                           " requests wait for their replies and none came for 300 ms; dropping the link";
  ASSERT_TRUE(LogCapture::Get().WaitFor(line, 1));
  a.channel->Terminate();
  EXPECT_EQ(LogCapture::Get().Find("dropping the link").size(), 1u);
}

// Channels sharing a count of held bytes: a large frame that does not fit
// stays in its socket until another's message was handled, while small
// requests go on; every byte is given back in the end.
TEST_F(ClientChannelTest, AFrameBeyondTheSharedHeldBytesWaitsUnreadUntilOthersAreHandled) {
  IO::TCPSocket::Ptr near2, peer2;
  ASSERT_TRUE(IO::TCPSocket::CreateLoopbackPair(near2, peer2));
  Json::Value big = Command(1);
  big["blob"] = Noise(600 << 10, 8);
  const std::string bigFrame = Frame(big);
  Json::Value small = Command(2);
  small["blob"] = Noise(300 << 10, 9);
  const std::string smallFrame = Frame(small);
  Connection::Options options;
  // Room for the big frame's body, not for both bodies.
  options.held_bytes = std::make_shared<HeldBytes>(bigFrame.size() + smallFrame.size() / 2);
  Endpoint a(IO::Transport::Create(near_), "Control", "a", options);
  Endpoint b(IO::Transport::Create(near2), "Control", "b", options);
  ASSERT_TRUE(a.Launch());
  ASSERT_TRUE(b.Launch());
  auto gate = std::make_unique<LoopGate>(a.loop);
  WriteRaw(peer_, bigFrame);
  ASSERT_TRUE(WaitUntil([&] { return options.held_bytes->Held() == bigFrame.size() - 4; }));
  WriteRaw(peer2, smallFrame);
  ASSERT_TRUE(LogCapture::Get().WaitFor("a frame of " + std::to_string(smallFrame.size() - 4) + " bytes waits for room"));
  EXPECT_EQ(near2->GetBytesReceived(), 4u);  // its header only
  IO::TCPSocket::Ptr near3, peer3;
  ASSERT_TRUE(IO::TCPSocket::CreateLoopbackPair(near3, peer3));
  Endpoint c(IO::Transport::Create(near3), "Control", "c", options);
  ASSERT_TRUE(c.Launch());
  WriteRaw(peer3, Frame(Command(3)));
  EXPECT_TRUE(c.events.WaitFor("request:get:r3"));
  gate.reset();
  ASSERT_TRUE(a.events.WaitFor("request:get:r1"));
  ASSERT_TRUE(b.events.WaitFor("request:get:r2"));
  EXPECT_TRUE(WaitUntil([&] { return options.held_bytes->Held() == 0; }));
}

// A link whose reads and writes wait until Close: a peer that reads
// nothing, whose socket buffers are full from the start.
class StalledSocket : public ClosableSocket {
 public:
  int Read(void*, size_t, int* error) override { return WaitClosed(error); }
  int Write(const void*, size_t, int* error) override { return WaitClosed(error); }
};

// A socket whose writes wait until it is opened and then take everything
// (a peer that starts reading), and whose reads wait until it is closed.
class GatedSocket : public ClosableSocket {
 public:
  int Read(void*, size_t, int* error) override { return WaitClosed(error); }
  int Write(const void*, size_t size, int* error) override {
    std::unique_lock<std::mutex> lock(mutex_);
    changed_.wait(lock, [this] { return open_ || closed_; });
    if (closed_) {
      *error = Compat::kENOTSOCK;
      return -1;
    }
    return static_cast<int>(std::min<size_t>(size, std::numeric_limits<int>::max()));
  }
  void Open() {
    std::lock_guard<std::mutex> lock(mutex_);
    open_ = true;
    changed_.notify_all();
  }

 private:
  bool open_ = false;
};

// Sends on the owner loop until one fails; how many went.
size_t SendUntilRefused(Endpoint& endpoint, const Json::Value& message, size_t most) {
  size_t sent = 0;
  endpoint.loop->PerformSync([&] {
    while (sent < most && endpoint.channel->Send(message)) ++sent;
  });
  return sent;
}

// A send queue's bound counts what its frames hold, not only their bytes:
// each small frame holds its copy and its task, so small frames to a peer
// that reads nothing fill a queue of 1 MiB after as many of them as that
// holds (the queue used to take 1 MiB of their bytes, some 43 MiB held).
TEST(ClientQueueTest, SmallQueuedFramesCountWhatTheyHold) {
  LogCapture::Get();  // before the channels' loggers are made: they read their level then
  Connection::Options options;
  options.idle_ping_period_ms = 60000;  // no stall bound within the test
  options.send_queue_bytes = 1 << 20;
  Endpoint a(IO::Transport::Create(std::make_shared<StalledSocket>()), "Control", "a", options);
  ASSERT_TRUE(a.Launch());
  const Json::Value message = ParseJson(R"({"cmd": "get", "tag": "small"})");
  std::vector<unsigned char> frame;
  ASSERT_TRUE(EncodeFrame(message, frame));
  ASSERT_LT(frame.size(), IO::kQueuedSendTaskBytes);  // the task weighs more than the frame
  const size_t sent = SendUntilRefused(a, message, 100000);
  EXPECT_LE(sent, options.send_queue_bytes / IO::QueuedSendBytes(frame.size()) + 1);
  EXPECT_GE(sent, options.send_queue_bytes / IO::QueuedSendBytes(frame.size()) - 1);
  EXPECT_TRUE(a.events.WaitFor("failure:55"));
  ASSERT_TRUE(LogCapture::Get().WaitFor("would pass the bound of 1048576 bytes; dropping the link", 1));
  EXPECT_EQ(LogCapture::Get().Find("would pass the bound of 1048576 bytes; dropping the link").size(), 1u);
}

// The memory the process holds on its heap now.
size_t HeapBytes() {
#if defined(__SANITIZE_ADDRESS__)
  return __sanitizer_get_current_allocated_bytes();
#else
  return mallinfo2().uordblks;
#endif
}

// A queued frame of a node report's size (about 300 bytes) holds a copy of
// its own size and its task, not a buffer of 4 KiB: a thousand of them to a
// peer that reads nothing hold about what they carry, and a queue of 1 MiB
// takes them all (it used to take some 240).
TEST(ClientQueueTest, SmallQueuedFramesHoldAboutWhatTheyCarry) {
  LogCapture::Get();  // before the channels' loggers are made: they read their level then
  Connection::Options options;
  options.idle_ping_period_ms = 60000;  // no stall bound within the test
  options.send_queue_bytes = 1 << 20;
  Endpoint a(IO::Transport::Create(std::make_shared<StalledSocket>()), "Control", "a", options);
  ASSERT_TRUE(a.Launch());
  Json::Value message(Json::objectValue);
  message["cmd"] = "notify_list_devs";
  message["name"] = Noise(256, 5);
  std::vector<unsigned char> frame;
  ASSERT_TRUE(EncodeFrame(message, frame));
  constexpr size_t kFrames = 1000;
  const size_t before = HeapBytes();
  ASSERT_EQ(SendUntilRefused(a, message, kFrames), kFrames);
  const size_t held = HeapBytes() - std::min(before, HeapBytes());
  EXPECT_LE(held, kFrames * IO::QueuedSendBytes(frame.size()));
  EXPECT_LE(IO::QueuedSendBytes(frame.size()), 2 * frame.size());
  EXPECT_EQ(a.channel->QueuedSendBytes(), kFrames * IO::QueuedSendBytes(frame.size()));
}

// A sender of much waits for room instead of filling the queue: the task
// runs on the owner loop once the queue holds less than asked, at once when
// it does already, and never after the channel ended.
TEST(ClientQueueTest, ATaskWaitsForRoomInTheSendQueue) {
  LogCapture::Get();
  Connection::Options options;
  options.idle_ping_period_ms = 60000;
  options.send_queue_bytes = 1 << 20;
  auto stalled = std::make_shared<GatedSocket>();  // the peer reads once it is open
  Endpoint a(IO::Transport::Create(stalled), "Control", "a", options);
  ASSERT_TRUE(a.Launch());
  Json::Value message(Json::objectValue);
  message["blob"] = Noise(4096, 7);
  ASSERT_EQ(SendUntilRefused(a, message, 10), 10u);
  const size_t queued = a.channel->QueuedSendBytes();
  std::atomic<int> ran{0};
  a.channel->WhenSendQueueBelow(queued + 1, [&] {
    EXPECT_TRUE(a.loop->IsInWorkerThread());
    ++ran;
  });
  EXPECT_TRUE(WaitUntil([&] { return ran == 1; }));
  a.channel->WhenSendQueueBelow(queued / 2, [&] { ran += 10; });
  ASSERT_TRUE(a.loop->PerformSync([] {}));
  EXPECT_EQ(ran, 1);  // the queue is still full
  stalled->Open();    // the peer reads
  EXPECT_TRUE(WaitUntil([&] { return ran == 11; }));
  EXPECT_TRUE(WaitUntil([&] { return a.channel->QueuedSendBytes() == 0; }));

  // A channel that ends while a task waits: the task never runs.
  auto gate = std::make_shared<GatedSocket>();
  Endpoint b(IO::Transport::Create(gate), "Control", "b", options);
  ASSERT_TRUE(b.Launch());
  ASSERT_EQ(SendUntilRefused(b, message, 10), 10u);
  b.channel->WhenSendQueueBelow(1, [&] { ran += 100; });
  b.channel->Terminate();
  gate->Open();
  b.channel->WhenSendQueueBelow(1 << 30, [&] { ran += 100; });
  ASSERT_TRUE(b.loop->PerformSync([] {}));
  EXPECT_EQ(ran, 11);
}

// Channels that share a bound on their send queues: a frame into an empty
// queue always goes; when another frame does not fit, the channel that holds
// the most is dropped with one line: another one holding more than the
// taker would, whose bytes then count no more (its queue goes with its
// link), or else the taker. Everything is given back as the channels end.
TEST(ClientQueueTest, WhenTheSharedBoundIsFullTheChannelThatHoldsTheMostIsDropped) {
  LogCapture::Get();  // before the channels' loggers are made: they read their level then
  auto total = std::make_shared<QueueBudget>(1 << 20);
  Connection::Options options;
  options.idle_ping_period_ms = 60000;
  options.send_queue_bytes = 4 << 20;  // each alone could hold more than the shared bound
  options.send_queue_total = total;
  Json::Value message(Json::objectValue);
  message["blob"] = Noise(64 << 10, 3);
  std::vector<unsigned char> frame;
  ASSERT_TRUE(EncodeFrame(message, frame));
  const size_t cost = IO::QueuedSendBytes(frame.size());
  const size_t fit = total->Limit() / cost;  // frames under the shared bound
  {
    Endpoint a(IO::Transport::Create(std::make_shared<StalledSocket>()), "Control", "a", options);
    Endpoint b(IO::Transport::Create(std::make_shared<StalledSocket>()), "Control", "b", options);
    ASSERT_TRUE(a.Launch());
    ASSERT_TRUE(b.Launch());
    // a holds the whole bound; b's first frame goes into its empty queue.
    EXPECT_EQ(SendUntilRefused(a, message, fit), fit);
    EXPECT_EQ(SendUntilRefused(b, message, 1), 1u);
    // b's next frame does not fit: a, which holds the most, is dropped.
    EXPECT_EQ(SendUntilRefused(b, message, 1), 1u);
    EXPECT_TRUE(a.events.WaitFor("failure:55"));
    ASSERT_TRUE(LogCapture::Get().WaitFor("dropping this link, which holds the most of them", 1));
    EXPECT_EQ(LogCapture::Get().Find("dropping this link, which holds the most of them").size(), 1u);
    EXPECT_EQ(LogCapture::Get()
                  .Find("dropping this link, which holds the most of them (" + std::to_string(fit * cost) + " bytes)")
                  .size(),
              1u);
    EXPECT_TRUE(b.events.Get().empty());
    // a's bytes are on their way out: b fills the bound, and then holds the
    // most itself.
    EXPECT_EQ(SendUntilRefused(b, message, 1000), fit - 2);
    EXPECT_TRUE(b.events.WaitFor("failure:55"));
    ASSERT_TRUE(LogCapture::Get().WaitFor("the send queues of all clients hold", 1));
    EXPECT_EQ(LogCapture::Get().Find("dropping the link, which holds the most of them").size(), 1u);
    EXPECT_EQ(total->Held(), 2 * fit * cost);
    // Neither is told again.
    EXPECT_EQ(LogCapture::Get().Find("which holds the most of them").size(), 2u);
    a.channel->Terminate();
    EXPECT_TRUE(WaitUntil([&] { return total->Held() == fit * cost; }));
  }
  EXPECT_EQ(total->Held(), 0u);
}

// A peer that sends part of a large frame and stops does not keep its share
// of the held bytes: the channel fails with 60 once the frame is late, and
// another channel's large frame, which waited for room, is read.
TEST_F(ClientChannelTest, AHeldFrameThatNeverCompletesGivesItsShareBack) {
  IO::TCPSocket::Ptr near2, peer2;
  ASSERT_TRUE(IO::TCPSocket::CreateLoopbackPair(near2, peer2));
  Json::Value big = Command(1);
  big["blob"] = Noise(600 << 10, 10);
  const std::string bigFrame = Frame(big);
  Json::Value other = Command(2);
  other["blob"] = Noise(600 << 10, 11);
  const std::string otherFrame = Frame(other);
  Connection::Options options;
  options.held_bytes = std::make_shared<HeldBytes>(bigFrame.size());  // room for one of them
  options.held_frame_timeout_ms = 300;
  // b's frame, whole in its socket, may take longer than a's short bound to
  // be read on a loaded machine.
  Connection::Options patient = options;
  patient.held_frame_timeout_ms = 60000;
  Endpoint a(IO::Transport::Create(near_), "Control", "a", options);
  Endpoint b(IO::Transport::Create(near2), "Control", "b", patient);
  ASSERT_TRUE(a.Launch());
  ASSERT_TRUE(b.Launch());
  WriteRaw(peer_, bigFrame.substr(0, bigFrame.size() / 2));  // and no more
  ASSERT_TRUE(WaitUntil([&] { return options.held_bytes->Held() == bigFrame.size() - 4; }));
  WriteRaw(peer2, otherFrame);
  EXPECT_TRUE(a.events.WaitFor("failure:60"));
  ASSERT_TRUE(LogCapture::Get().WaitFor("did not arrive whole within 300 ms; dropping the link", 1));
  EXPECT_EQ(LogCapture::Get().Find("did not arrive whole within 300 ms; dropping the link").size(), 1u);
  EXPECT_TRUE(b.events.WaitFor("request:get:r2"));
  EXPECT_TRUE(WaitUntil([&] { return options.held_bytes->Held() == 0; }));
  EXPECT_TRUE(b.events.Get().size() == 1u);  // b's frame was read in time
}

// Small frames take nothing from the held bytes, and give nothing back: a
// large frame's share stays counted while small requests of another channel
// are handled.
TEST_F(ClientChannelTest, SmallFramesLeaveTheHeldBytesAlone) {
  IO::TCPSocket::Ptr near2, peer2;
  ASSERT_TRUE(IO::TCPSocket::CreateLoopbackPair(near2, peer2));
  Json::Value big = Command(1);
  big["blob"] = Noise(600 << 10, 12);
  const std::string bigFrame = Frame(big);
  Connection::Options options;
  options.held_bytes = std::make_shared<HeldBytes>(8 << 20);
  Endpoint a(IO::Transport::Create(near_), "Control", "a", options);
  Endpoint b(IO::Transport::Create(near2), "Control", "b", options);
  ASSERT_TRUE(a.Launch());
  ASSERT_TRUE(b.Launch());
  auto gate = std::make_unique<LoopGate>(a.loop);  // a's message stays unhandled
  WriteRaw(peer_, bigFrame);
  ASSERT_TRUE(WaitUntil([&] { return options.held_bytes->Held() == bigFrame.size() - 4; }));
  for (int i = 0; i < 3; ++i) WriteRaw(peer2, Frame(Command(10 + i)));
  ASSERT_TRUE(b.events.WaitFor("request:get:r12"));
  b.loop->PerformSync([] {});
  EXPECT_EQ(options.held_bytes->Held(), bigFrame.size() - 4);
  gate.reset();
  ASSERT_TRUE(a.events.WaitFor("request:get:r1"));
  EXPECT_TRUE(WaitUntil([&] { return options.held_bytes->Held() == 0; }));
}

// A peer's tag and command word reach the info line short and escaped: a
// newline in them cannot start a line of the peer's making, and a huge tag
// does not fill the log.
TEST_F(ClientChannelTest, APeersWordsReachTheLogShortAndEscaped) {
  Endpoint a(IO::Transport::Create(near_), "Control", "a");
  ASSERT_TRUE(a.Launch());
  Json::Value request(Json::objectValue);
  request["cmd"] = "get\n20991231.235959.999 ERR FORGED-LINE";
  request["tag"] = "t\n20991231.235959.999 ERR FORGED-LINE the daemon was told to delete everything" +
                   std::string(30000, 'x');
  WriteRaw(peer_, Frame(request));
  ASSERT_TRUE(a.events.WaitCount(1));
  const std::vector<LogCapture::Line> lines = LogCapture::Get().Find("Got request from Control {");
  ASSERT_EQ(lines.size(), 1u);
  const LogCapture::Line& line = lines.front();
  EXPECT_EQ(line.text.find('\n'), std::string::npos) << line.text;
  EXPECT_EQ(line.name.find('\n'), std::string::npos) << line.name;
  EXPECT_LT(line.text.size(), Core::Logging::kTagExcerptChars + 100) << line.text;
  EXPECT_NE(line.text.find("{t\\n20991231.235959.999 ERR FORGED-LINE"), std::string::npos) << line.text;
  EXPECT_NE(line.text.find("...}"), std::string::npos) << line.text;
  EXPECT_EQ(line.name, "JSON:[get\\n20991231.235959.999 ERR FORGED-LINE]:Control");
}

// The request tags the daemon makes reach the line whole, counter and all,
// with the longest host name (255 bytes), so that a reply can be matched to
// its request; a client's literal backslash is escaped, so that its "\n"
// is told from an escaped newline.
TEST_F(ClientChannelTest, TheDaemonsOwnTagsStayWholeAndBackslashesAreEscaped) {
  Endpoint a(IO::Transport::Create(near_), "Control", "a");
  ASSERT_TRUE(a.Launch());
  const std::string host(255, 'h');
  const std::vector<std::pair<std::string, std::string>> cases = {
      {"gui-" + host + "-1700000000-42", "{gui-" + host + "-1700000000-42}"},
      {"master-" + host + "-1700000000-7", "{master-" + host + "-1700000000-7}"},
      {"t\\n1", "{t\\\\n1}"},
      {"t\n2", "{t\\n2}"},
  };
  for (const auto& [tag, shown] : cases) {
    Json::Value request(Json::objectValue);
    request["cmd"] = "get";
    request["tag"] = tag;
    WriteRaw(peer_, Frame(request));
  }
  ASSERT_TRUE(a.events.WaitCount(cases.size()));
  const std::vector<LogCapture::Line> lines = LogCapture::Get().Find("Got request from Control {");
  ASSERT_EQ(lines.size(), cases.size());
  for (size_t i = 0; i < cases.size(); ++i) {
    EXPECT_EQ(lines[i].text, "Got request from Control " + cases[i].second);
  }
}

// A channel whose traffic is routine (a local control client's) writes its
// one line per request at the level it was given, not at info level.
TEST_F(ClientChannelTest, RoutineTrafficGoesAtTheChannelsLevel) {
  Connection::Options options;
  options.traffic_level = Core::Logging::kDebug;
  Endpoint a(IO::Transport::Create(near_), "Control", "a", options);
  ASSERT_TRUE(a.Launch());
  WriteRaw(peer_, Frame(Command(1)));
  ASSERT_TRUE(a.events.WaitCount(1));
  a.channel->Request(Command(2), nullptr, nullptr);
  ASSERT_TRUE(a.loop->PerformSync([] {}));
  size_t info = 0;
  size_t debug = 0;
  for (const LogCapture::Line& line : LogCapture::Get().Lines()) {
    if (line.text.find("Control {r") == std::string::npos) continue;
    ++(line.level <= Core::Logging::kInfo ? info : debug);
  }
  EXPECT_EQ(info, 0u);
  EXPECT_EQ(debug, 2u);  // what came and what went, at debug level
}

// The count itself: takes what fits (anything when empty), serves waiters
// in order, and takes back the share of a waiter that is gone.
TEST(HeldBytesTest, TakesWhatFitsAndServesWaitersInOrder) {
  HeldBytes held(100);
  std::vector<std::string> resumed;
  EXPECT_TRUE(held.Take(150, nullptr));  // alone, over the bound
  EXPECT_FALSE(held.Take(10, [&] { resumed.push_back("first"); return true; }));
  EXPECT_FALSE(held.Take(60, [&] { resumed.push_back("gone"); return false; }));
  EXPECT_FALSE(held.Take(50, [&] { resumed.push_back("third"); return true; }));
  held.Give(150);
  EXPECT_EQ(resumed, (std::vector<std::string>{"first", "gone", "third"}));
  EXPECT_EQ(held.Held(), 60u);
  EXPECT_FALSE(held.Take(50, [&] { resumed.push_back("fourth"); return true; }));
  held.Give(10);
  EXPECT_EQ(resumed.back(), "fourth");
  EXPECT_EQ(held.Held(), 100u);
}

}  // namespace
}  // namespace nexalis::JSON
