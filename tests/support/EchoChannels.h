// Test helper: requests from one end of a link answered by the other over
// message channels, both on a work loop of their own. The serving channel
// answers every request "OK" with its "text" echoed back as "echo".
#pragma once

#include <gtest/gtest.h>

#include <chrono>
#include <future>
#include <memory>
#include <string>
#include <system_error>
#include <vector>

#include "common/core/WorkLoop.h"
#include "common/json/Connection.h"

namespace nexalis::Testing {

// One "hello" request per text, each in turn; every reply comes back within
// `bound` and echoes its text.
inline void ExpectEchoedRequests(const IO::Transport::Ptr& client, const IO::Transport::Ptr& server,
                                 const std::string& channelName, const std::vector<std::string>& texts,
                                 std::chrono::seconds bound) {
  auto loop = Core::WorkLoop::Create("echo-test");
  loop->Launch();
  auto serverChannel = JSON::Connection::Create(server, channelName, "s");
  auto clientChannel = JSON::Connection::Create(client, channelName, "c");
  JSON::Connection* answering = serverChannel.get();
  ASSERT_TRUE(serverChannel->Launch(
      [answering](const std::string& cmd, const std::string& tag, const Json::Value& message) {
        Json::Value members;
        members["echo"] = message["text"];
        answering->Response(cmd, tag, "OK", members);
      },
      [](const std::error_code&) {}, loop));
  ASSERT_TRUE(clientChannel->Launch([](const std::string&, const std::string&, const Json::Value&) {},
                                    [](const std::error_code&) {}, loop));
  for (const std::string& text : texts) {
    auto reply = std::make_shared<std::promise<std::string>>();
    Json::Value request;
    request["cmd"] = "hello";
    request["text"] = text;
    clientChannel->Request(
        request, [reply](const Json::Value& r) { reply->set_value(r["echo"].asString() + "/" + r["err"].asString()); },
        [reply](const std::string& error, const Json::Value&) { reply->set_value("error " + error); });
    auto future = reply->get_future();
    ASSERT_EQ(future.wait_for(bound), std::future_status::ready);
    EXPECT_EQ(future.get(), request["text"].asString() + "/OK");
  }
  clientChannel->Terminate();
  serverChannel->Terminate();
  loop->Terminate();
}

}  // namespace nexalis::Testing
