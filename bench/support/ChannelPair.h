// A client message channel and a server channel that answers every request
// "OK", over a link a benchmark made, on one work loop of their own; and the
// two ways the benchmarks drive them.
#pragma once

#include <atomic>
#include <future>
#include <memory>
#include <string>
#include <system_error>

#include "bench/support/Links.h"
#include "common/core/WorkLoop.h"
#include "common/json/Connection.h"

namespace bench {

struct ChannelPair {
  explicit ChannelPair(const Link& l) : link(l), loop(nexalis::Core::WorkLoop::Create("bench")) {
    using nexalis::JSON::Connection;
    loop->Launch();
    server = Connection::Create(link.server, "Bench", "s");
    client = Connection::Create(link.client, "Bench", "c");
    Connection* answering = server.get();
    server->Launch(
        [answering](const std::string& cmd, const std::string& tag, const Json::Value&) {
          answering->Response(cmd, tag, "OK", Json::Value());
        },
        [](const std::error_code&) {}, loop);
    client->Launch([](const std::string&, const std::string&, const Json::Value&) {},
                   [](const std::error_code&) {}, loop);
  }
  ~ChannelPair() {
    client->Terminate();
    server->Terminate();
    loop->Terminate();
  }
  ChannelPair(const ChannelPair&) = delete;
  ChannelPair& operator=(const ChannelPair&) = delete;

  // One request; returns when its reply (or error) is in.
  void RoundTrip(const Json::Value& request) {
    std::promise<void> done;
    client->Request(
        request, [&done](const Json::Value&) { done.set_value(); },
        [&done](const std::string&, const Json::Value&) { done.set_value(); });
    done.get_future().wait();
  }

  // `count` requests sent back to back; returns when every reply is in.
  void Burst(const Json::Value& request, int count) {
    auto left = std::make_shared<std::atomic<int>>(count);
    auto done = std::make_shared<std::promise<void>>();
    auto one = [left, done] {
      if (--*left == 0) done->set_value();
    };
    for (int i = 0; i < count; ++i) {
      client->Request(
          request, [one](const Json::Value&) { one(); }, [one](const std::string&, const Json::Value&) { one(); });
    }
    done->get_future().wait();
  }

  Link link;
  nexalis::Core::WorkLoop::Ptr loop;
  nexalis::JSON::Connection::Ptr server;
  nexalis::JSON::Connection::Ptr client;
};

}  // namespace bench
