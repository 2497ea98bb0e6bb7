// Fuzz target for the message channel's frame reader: the input is the byte
// stream a peer sends. A channel with two requests in flight (one with an
// acknowledgement handler) reads it over a relay pair until the peer's close
// ends the stream; every input must end in exactly one failure report, never
// a crash or a hang.
#include <cstdint>
#include <cstdio>
#include <cstdlib>

#include <json/value.h>

#include "common/core/Semaphore.h"
#include "common/json/Connection.h"
#include "common/net/RelaySocket.h"

namespace {

constexpr long long kEndBoundMs = 20000;  // ms; far above any honest run

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  using namespace nexalis;
  auto near = Net::CreateRelayTransport("server", 0, nullptr);
  auto far = Net::CreateRelayTransport("client", 0, near->GetSocket());
  auto channel = JSON::Connection::Create(near, "Master", "a");
  Core::Semaphore ended;
  JSON::Connection* raw = channel.get();
  // No owner loop: handlers run on the reading thread, as for a channel
  // whose owner gave none.
  channel->Launch(
      [raw](const std::string& cmd, const std::string& tag, const Json::Value&) {
        if (cmd == "echo") raw->Response(cmd, tag, "OK", JSON::Object(Json::objectValue));
      },
      [&ended](const std::error_code&) { ended.Signal(); }, nullptr);
  Json::Value request(Json::objectValue);
  request["cmd"] = "first";
  channel->Request(request, [](const Json::Value&) {}, [](const Json::Value&) {},
                   [](const std::string&, const Json::Value&) {});
  request["cmd"] = "second";
  channel->Request(request, [](const Json::Value&) {}, [](const std::string&, const Json::Value&) {});

  int error = 0;
  if (size > 0) far->GetSocket()->Write(data, size, &error);
  far->Shutdown();
  if (!ended.Wait(kEndBoundMs)) {
    std::fprintf(stderr, "the channel did not report the end of the stream\n");
    std::abort();
  }
  channel->Terminate();
  near->Shutdown();
  return 0;
}
