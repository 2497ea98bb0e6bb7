// The raw control client, as a class and as the program nx-control, against
// a small control endpoint of the test's own:
//
//   client --TCP 127.0.0.1, TLS (ADH 1024)--> ScriptedEndpoint (channel "Control")
//
// The endpoint answers "echo" with "OK" and the request's members, "refuse"
// with "bad_parameter", never answers "silent", and on "notify" pushes a
// "connection_status" request first (then answers "OK"); it records the
// answers its pushes got.
#include "testbed/control/RawControlClient.h"

#include <gtest/gtest.h>

#include <future>
#include <memory>
#include <mutex>
#include <string>
#include <vector>

#include "common/json/Connection.h"
#include "common/net/TCPAcceptor.h"
#include "common/ssl/SSL.h"
#include "common/ssl/SSLSocket.h"
#include "tests/support/ChildProcess.h"

namespace nexalis::testbed {
namespace {

// Long enough for a slow machine, but a lost message still ends the test instead of hanging it.
constexpr auto kBound = std::chrono::seconds(20);

// Accepted connections become TLS channels whose handlers run on one loop, and the request handler
// picks its behavior by "cmd". The channels, and the answer to the first push, are shared between
// the loop and the test's thread under mutex_.
class ScriptedEndpoint {
 public:
  ScriptedEndpoint() {
    loop_->Launch(1);
    acceptor_ = Net::TCPAcceptor::Create();
    EXPECT_TRUE(acceptor_->Launch(
        [this](int fd, const std::string& description) {
          // The true makes this the accepting side of the handshake; the client passes false.
          IO::Transport::Ptr transport = IO::CreateSSLTransport(description, fd, context_, true);
          if (!transport) {
            close(fd);
            return;
          }
          JSON::Connection::Ptr channel = JSON::Connection::Create(transport, "Control", "daemon-");
          {
            std::lock_guard<std::mutex> lock(mutex_);
            // Holds the channel alive after the accept handler returns, and lets the destructor
            // end it.
            channels_.push_back(channel);
          }
          // The handler belongs to the channel itself, so a strong pointer in it would form a
          // cycle and the channel would not be freed.
          std::weak_ptr<JSON::Connection> weak = channel;
          channel->Launch(
              [this, weak](const std::string& cmd, const std::string& tag, const Json::Value& message) {
                // The lock keeps the channel alive while the handler runs; a null result means
                // that it is already gone.
                JSON::Connection::Ptr self = weak.lock();
                if (!self) return;
                if (cmd == "echo") {
                  Json::Value members = message;
                  // "cmd" and "tag" are handed to Response separately, so the copy carries just
                  // the other members back.
                  members.removeMember("cmd");
                  members.removeMember("tag");
                  self->Response(cmd, tag, "OK", members);
                } else if (cmd == "refuse") {
                  self->Response(cmd, tag, "bad_parameter", Json::Value(Json::objectValue));
                } else if (cmd == "notify") {
                  Json::Value push;
                  push["cmd"] = "connection_status";
                  push["id_connection"] = "1001";
                  push["status"] = "shared";
                  // The push goes out before the reply to "notify". A command without a branch
                  // here, such as "silent", gets no answer, which is what the timeout tests need.
                  self->Request(
                      push, [this](const Json::Value& reply) { Answered(reply["err"].asString()); },
                      [this](const std::string& word, const Json::Value&) { Answered(word); });
                  self->Response(cmd, tag, "OK", Json::Value(Json::objectValue));
                }
              },
              [](const std::error_code&) {}, loop_);
        },
        "127.0.0.1", "0", true));
  }
  ~ScriptedEndpoint() {
    // The acceptor ends first, so that no channel is added while the list is taken down.
    acceptor_->Terminate();
    std::vector<JSON::Connection::Ptr> channels;
    {
      std::lock_guard<std::mutex> lock(mutex_);
      // The list is swapped out and the channels are ended without the lock, because Answered
      // takes the same mutex and a handler could otherwise block. The loop goes last.
      channels.swap(channels_);
    }
    for (auto& channel : channels) channel->Terminate();
    loop_->Terminate(true);
  }

  // The endpoint is launched on port "0", so this is the port that the system chose.
  std::string Port() const { return acceptor_->GetPort(); }
  // The answer the client gave to the first push.
  std::string PushAnswer() {
    // A promise gives out its future once, so this may be called a single time per endpoint. It
    // returns "none" when no answer came within kBound.
    auto future = answered_.get_future();
    return future.wait_for(kBound) == std::future_status::ready ? future.get() : "none";
  }

 private:
  void Answered(const std::string& word) {
    std::lock_guard<std::mutex> lock(mutex_);
    // Setting a promise twice throws, and an endpoint may see several "notify" requests, so later
    // answers are dropped.
    if (!answeredOnce_) answered_.set_value(word);
    answeredOnce_ = true;
  }

  // Initialized before the constructor's body launches the loop and the acceptor, whose handlers
  // use it.
  SSL::Context context_ = SSL::CreateContextDH(1024);
  Core::WorkLoop::Ptr loop_ = Core::WorkLoop::Create("test:endpoint");
  Net::TCPAcceptor::Ptr acceptor_;
  std::mutex mutex_;
  std::vector<JSON::Connection::Ptr> channels_;
  std::promise<std::string> answered_;
  bool answeredOnce_ = false;
};

Json::Value Request(const std::string& cmd) {
  Json::Value request;
  request["cmd"] = cmd;
  return request;
}

// A failed connection is reported here and a null pointer returned, so the tests assert on the
// result before they use it.
std::unique_ptr<RawControlClient> ConnectTo(const ScriptedEndpoint& endpoint,
                                            std::chrono::milliseconds bound = kBound) {
  RawControlClient::Options options;
  options.port = endpoint.Port();
  options.bound = bound;
  std::string error;
  std::unique_ptr<RawControlClient> client = RawControlClient::Connect(options, &error);
  EXPECT_TRUE(client) << error;
  return client;
}

TEST(RawControlClient, GetsRepliesUnderItsTagsAndAnswersPushes) {
  ScriptedEndpoint endpoint;
  std::unique_ptr<RawControlClient> client = ConnectTo(endpoint);
  ASSERT_TRUE(client);
  Json::Value echo = Request("echo");
  echo["devid"] = "d1";
  std::string error;
  Json::Value reply = client->Ask(echo, &error);
  EXPECT_EQ(reply["err"].asString(), "OK") << error;
  EXPECT_EQ(reply["devid"].asString(), "d1");
  // Finding the text at index 0 means that the tag begins with it; the request had none, so Ask
  // made it up.
  EXPECT_EQ(reply["tag"].asString().rfind("raw-", 0), 0u);

  // An error word comes back as the reply's "err".
  reply = client->Ask(Request("refuse"), &error);
  EXPECT_EQ(reply["err"].asString(), "bad_parameter");

  // A tag the request brings is kept.
  Json::Value tagged = Request("echo");
  tagged["tag"] = "mine-7";
  EXPECT_EQ(client->Ask(tagged, &error)["tag"].asString(), "mine-7");

  EXPECT_EQ(client->Ask(Request("notify"), &error)["err"].asString(), "OK");
  // Searches from the first push, so it does not matter whether the push or the reply to "notify"
  // was handled first.
  const Json::Value push = client->WaitPush(
      [](const Json::Value& message) { return message["cmd"].asString() == "connection_status"; }, kBound);
  EXPECT_EQ(push["status"].asString(), "shared");
  // Waits until the client's answer has reached the endpoint, so this checks the whole way there
  // and back.
  EXPECT_EQ(endpoint.PushAnswer(), "OK");
  EXPECT_EQ(client->Pushes().size(), 1u);
  EXPECT_TRUE(client->Failure().empty());
}

TEST(RawControlClient, TimesOutOnAnUnansweredRequestAndFailsWithoutAnEndpoint) {
  ScriptedEndpoint endpoint;
  // The short bound keeps the unanswered request quick, but the connection and the handshake have
  // to fit into it too.
  std::unique_ptr<RawControlClient> client = ConnectTo(endpoint, std::chrono::milliseconds(300));
  ASSERT_TRUE(client);
  std::string error;
  EXPECT_TRUE(client->Ask(Request("silent"), &error).isNull());
  EXPECT_NE(error.find("no reply to \"silent\""), std::string::npos) << error;
  // The function accepts whatever comes, so null shows that nothing was pushed.
  EXPECT_TRUE(client->WaitPush([](const Json::Value&) { return true; }, std::chrono::milliseconds(50)).isNull());

  client.reset();
  RawControlClient::Options options;
  options.port = "1";  // a privileged port nobody serves here
  EXPECT_FALSE(RawControlClient::Connect(options, &error));
  EXPECT_NE(error.find("cannot connect"), std::string::npos) << error;
}

// The program: what it prints and how it ends.
TEST(RawControlClient, ProgramPrintsRepliesAndPushesWithItsExitStatus) {
  ScriptedEndpoint endpoint;
  // One endpoint serves the whole table; each run of the program makes a connection of its own.
  const std::string port = endpoint.Port();
  // The texts are parts to look for, and an empty one is found in whatever was printed. In the row
  // with "status=deleted" the push does come, but its status reads "shared", so the program waits
  // out its second and ends with 4.
  struct Case {
    std::vector<std::string> args;
    int status;
    std::string out;  // a part of standard output
    std::string err;  // a part of standard error
  } cases[] = {
      {{"--port", port, R"({"cmd":"echo","x":1})"}, 0, R"(reply {"cmd":"echo")", ""},
      {{"--port", port, R"({"cmd":"refuse"})"}, 1, R"("err":"bad_parameter")", ""},
      {{"--port", port, "--timeout", "1", R"({"cmd":"silent"})"}, 4, "", "no reply to \"silent\""},
      {{"--port", port, "--until", "connection_status", "--match", "status=shared", R"({"cmd":"notify"})"},
       0,
       R"(matched {"cmd":"connection_status")",
       ""},
      {{"--port", port, "--timeout", "1", "--until", "connection_status", "--match", "status=deleted",
        R"({"cmd":"notify"})"},
       4,
       "",
       "no \"connection_status\" push"},
      {{"--port", port, "--pushes", R"({"cmd":"notify"})"}, 0, "", ""},
      {{"--port", "1", R"({"cmd":"echo"})"}, 3, "", "cannot connect"},
      {{"--port", port, "not json"}, 2, "", "REQUEST"},
      {{"--port", port, R"({"no":"cmd"})"}, 2, "", "\"cmd\""},
      {{R"({"cmd":"echo"})"}, 2, "", "--port"},
      {{"--port", port, "--match", "a=b", R"({"cmd":"echo"})"}, 2, "", "--match goes with --until"},
      {{"--port", port}, 2, "", "nothing to do"},
      {{"--help"}, 0, "usage: nx-control", ""},
  };
  for (const Case& c : cases) {
    std::string line;
    // The joined arguments are printed with a failure, to show which row it was.
    for (const std::string& arg : c.args) line += arg + " ";
    // The limit is above the program's default wait of 20 seconds, so a reply that does not come
    // can show as status 4.
    const Testing::ProgramRun run = Testing::RunProgram(NX_CONTROL, c.args, std::chrono::seconds(30));
    EXPECT_EQ(run.status, c.status) << line << "\n" << run.out << run.err;
    EXPECT_NE(run.out.find(c.out), std::string::npos) << line << "\n" << run.out;
    EXPECT_NE(run.err.find(c.err), std::string::npos) << line << "\n" << run.err;
  }
}

}  // namespace
}  // namespace nexalis::testbed
