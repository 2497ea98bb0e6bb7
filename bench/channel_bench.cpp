// Request/response round trips of the message channel: two channels back to
// back over a relay pair (in process) and over loopback TCP, with requests
// and echoed replies whose uncompressed frames are 200, 2054 (the first
// compressed size) and 65536 bytes. Reports round trips per second and the
// p50/p99 latency in microseconds.
#include <benchmark/benchmark.h>

#include <algorithm>
#include <chrono>
#include <random>
#include <string>
#include <vector>

#include <json/value.h>

#include "common/cbor/Cbor.h"
#include "common/core/Semaphore.h"
#include "common/core/WorkLoop.h"
#include "common/io/TCPSocket.h"
#include "common/json/Connection.h"
#include "common/net/RelaySocket.h"

namespace {

using namespace nexalis;

constexpr long long kReplyBoundMs = 10000;  // ms

// {"cmd":"echo","d":text,"tag":"bench"} whose frame (5-byte header and CBOR)
// is as close to frame_bytes as the text's length head allows.
Json::Value MakeMessage(size_t frame_bytes) {
  std::mt19937 random(1);
  Json::Value message(Json::objectValue);
  message["cmd"] = "echo";
  message["tag"] = "bench";
  for (size_t length = frame_bytes; length > 0; --length) {
    std::string text(length, '\0');
    for (char& c : text) c = static_cast<char>('a' + random() % 26);
    message["d"] = text;
    std::vector<unsigned char> encoded;
    cbor::encode(message, encoded);
    if (encoded.size() + 5 <= frame_bytes) break;
  }
  return message;
}

struct Pair {
  IO::Transport::Ptr a_transport, b_transport;
  Core::WorkLoop::Ptr a_loop, b_loop;
  JSON::Connection::Ptr a, b;

  explicit Pair(bool relay) {
    if (relay) {
      a_transport = Net::CreateRelayTransport("server", 0, nullptr);
      b_transport = Net::CreateRelayTransport("client", 0, a_transport->GetSocket());
    } else {
      IO::TCPSocket::Ptr client, server;
      IO::TCPSocket::CreateLoopbackPair(client, server);
      a_transport = IO::Transport::Create(client);
      b_transport = IO::Transport::Create(server);
    }
    a_loop = Core::WorkLoop::Create("bench:a");
    b_loop = Core::WorkLoop::Create("bench:b");
    a_loop->Launch(1);
    b_loop->Launch(1);
    a = JSON::Connection::Create(a_transport, "Master", "a");
    b = JSON::Connection::Create(b_transport, "Control", "b");
    JSON::Connection* echo = b.get();
    a->Launch(nullptr, nullptr, a_loop);
    b->Launch(
        [echo](const std::string& cmd, const std::string& tag, const Json::Value& message) {
          JSON::Object members(Json::objectValue);
          members["d"] = message["d"];
          echo->Response(cmd, tag, "OK", members);
        },
        nullptr, b_loop);
  }
  ~Pair() {
    a->Terminate();
    b->Terminate();
    a_loop->Terminate(false);
    b_loop->Terminate(false);
  }
};

void RoundTrip(benchmark::State& state, bool relay) {
  const size_t frame_bytes = static_cast<size_t>(state.range(0));
  Pair pair(relay);
  const Json::Value message = MakeMessage(frame_bytes);
  Core::Semaphore replied;
  std::vector<double> latencies_us;
  latencies_us.reserve(1 << 16);
  for (auto _ : state) {
    const auto start = std::chrono::steady_clock::now();
    pair.a->Request(message, [&replied](const Json::Value&) { replied.Signal(); },
                    [&replied](const std::string&, const Json::Value&) { replied.Signal(); });
    if (!replied.Wait(kReplyBoundMs)) {
      state.SkipWithError("no reply");
      break;
    }
    latencies_us.push_back(
        std::chrono::duration<double, std::micro>(std::chrono::steady_clock::now() - start).count());
  }
  if (!latencies_us.empty()) {
    std::sort(latencies_us.begin(), latencies_us.end());
    state.counters["p50_us"] = latencies_us[latencies_us.size() / 2];
    state.counters["p99_us"] = latencies_us[std::min(latencies_us.size() - 1, latencies_us.size() * 99 / 100)];
  }
  state.counters["round_trips_per_s"] =
      benchmark::Counter(static_cast<double>(state.iterations()), benchmark::Counter::kIsRate);
  state.SetBytesProcessed(static_cast<int64_t>(state.iterations() * frame_bytes * 2));
}

void BM_RoundTripRelay(benchmark::State& state) { RoundTrip(state, true); }
void BM_RoundTripTcp(benchmark::State& state) { RoundTrip(state, false); }

BENCHMARK(BM_RoundTripRelay)->Arg(200)->Arg(2054)->Arg(65536)->UseRealTime()->MinTime(2.0);
BENCHMARK(BM_RoundTripTcp)->Arg(200)->Arg(2054)->Arg(65536)->UseRealTime()->MinTime(2.0);

}  // namespace
