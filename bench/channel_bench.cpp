// Request/response round trips of the message channel: two channels back to
// back over a relay pair (in process) and over loopback TCP, with requests
// and echoed replies whose uncompressed frames are 200, 2054 (the first
// compressed size) and 65536 bytes. Reports round trips per second, the
// p50/p99 latency in microseconds and heap allocations per round trip.
// Baseline of the same run: a plain blocking TCP ping-pong of the same size
// between two threads ("x_plain" is the channel's p50 over the plain one).
// Pipelined: 1 or 4 sender threads keep many requests in flight on one
// connection while the peer answers on its owner loop; requests per second.
// PipelinedQueued: the same from a channel with the control clients' send
// queue (its own bound and one shared with other channels), as the daemon
// pushes to its control clients.
#include <benchmark/benchmark.h>
#include <netinet/in.h>
#include <netinet/tcp.h>
#include <sys/socket.h>
#include <unistd.h>

#include <algorithm>
#include <atomic>
#include <map>
#include <memory>
#include <thread>
#include <chrono>
#include <random>
#include <string>
#include <vector>

#include <json/value.h>

#include "bench/support/AllocCounter.h"
#include "common/cbor/Cbor.h"
#include "common/core/Semaphore.h"
#include "common/core/WorkLoop.h"
#include "common/io/TCPSocket.h"
#include "common/json/Connection.h"
#include "common/json/QueueBudget.h"
#include "common/net/RelaySocket.h"

namespace {

using namespace nexalis;

constexpr long long kReplyBoundMs = 10000;  // ms

std::map<int64_t, double> g_plain_p50_us;  // baseline of this run, by size

struct Latencies {
  std::vector<double> us;
  Latencies() { us.reserve(1 << 16); }
  double Report(benchmark::State& state) {
    if (us.empty()) return 0;
    std::sort(us.begin(), us.end());
    const double p50 = us[us.size() / 2];
    state.counters["p50_us"] = p50;
    state.counters["p99_us"] = us[std::min(us.size() - 1, us.size() * 99 / 100)];
    return p50;
  }
};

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

  explicit Pair(bool relay, const JSON::Connection::Options& a_options = {}) {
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
    a = JSON::Connection::Create(a_transport, "Master", "a", a_options);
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

// Blocking TCP echo of frame_bytes between this thread and a partner, with
// Nagle off as the system's sockets have it.
void BM_PlainTcpPingPong(benchmark::State& state) {
  const size_t size = static_cast<size_t>(state.range(0));
  IO::TCPSocket::Ptr client, server;
  IO::TCPSocket::CreateLoopbackPair(client, server);
  const int one = 1;
  setsockopt(client->GetFd(), IPPROTO_TCP, TCP_NODELAY, &one, sizeof(one));
  setsockopt(server->GetFd(), IPPROTO_TCP, TCP_NODELAY, &one, sizeof(one));
  auto exchange = [size](int fd, std::vector<char>& buffer, bool write_first) {
    auto read_all = [&] {
      for (size_t got = 0; got < size;) {
        const ssize_t n = ::read(fd, buffer.data() + got, size - got);
        if (n <= 0) return false;
        got += static_cast<size_t>(n);
      }
      return true;
    };
    auto write_all = [&] { return ::write(fd, buffer.data(), size) == static_cast<ssize_t>(size); };
    return write_first ? (write_all() && read_all()) : (read_all() && write_all());
  };
  std::thread echo([&] {
    std::vector<char> buffer(size);
    while (exchange(server->GetFd(), buffer, false)) {
    }
  });
  std::vector<char> buffer(size, 'x');
  Latencies latencies;
  for (auto _ : state) {
    const auto start = std::chrono::steady_clock::now();
    if (!exchange(client->GetFd(), buffer, true)) {
      state.SkipWithError("echo failed");
      break;
    }
    latencies.us.push_back(
        std::chrono::duration<double, std::micro>(std::chrono::steady_clock::now() - start).count());
  }
  ::shutdown(client->GetFd(), SHUT_RDWR);
  echo.join();
  g_plain_p50_us[state.range(0)] = latencies.Report(state);
  state.counters["round_trips_per_s"] =
      benchmark::Counter(static_cast<double>(state.iterations()), benchmark::Counter::kIsRate);
}
BENCHMARK(BM_PlainTcpPingPong)->Arg(200)->Arg(2054)->UseRealTime()->MinTime(1.0);

void RoundTrip(benchmark::State& state, bool relay) {
  const size_t frame_bytes = static_cast<size_t>(state.range(0));
  Pair pair(relay);
  const Json::Value message = MakeMessage(frame_bytes);
  Core::Semaphore replied;
  Latencies latencies;
  const uint64_t allocations_before = bench::Allocations();
  for (auto _ : state) {
    const auto start = std::chrono::steady_clock::now();
    pair.a->Request(message, [&replied](const Json::Value&) { replied.Signal(); },
                    [&replied](const std::string&, const Json::Value&) { replied.Signal(); });
    if (!replied.Wait(kReplyBoundMs)) {
      state.SkipWithError("no reply");
      break;
    }
    latencies.us.push_back(
        std::chrono::duration<double, std::micro>(std::chrono::steady_clock::now() - start).count());
  }
  if (state.iterations() > 0) {
    state.counters["allocs_per_round_trip"] =
        static_cast<double>(bench::Allocations() - allocations_before) / static_cast<double>(state.iterations());
  }
  const double p50 = latencies.Report(state);
  auto plain = g_plain_p50_us.find(state.range(0));
  if (plain != g_plain_p50_us.end() && plain->second > 0) state.counters["x_plain"] = p50 / plain->second;
  state.counters["round_trips_per_s"] =
      benchmark::Counter(static_cast<double>(state.iterations()), benchmark::Counter::kIsRate);
  state.SetBytesProcessed(static_cast<int64_t>(state.iterations() * frame_bytes * 2));
}

void BM_RoundTripRelay(benchmark::State& state) { RoundTrip(state, true); }
void BM_RoundTripTcp(benchmark::State& state) { RoundTrip(state, false); }

// Senders keep up to kWindow requests each in flight; each Request returns
// once its frame is written, and replies are counted as they arrive.
void Pipelined(benchmark::State& state, bool relay, const JSON::Connection::Options& options = {}) {
  constexpr int kWindow = 256;
  constexpr int kRequestsPerRound = 20000;
  const int senders = static_cast<int>(state.range(0));
  Pair pair(relay, options);
  Json::Value message = MakeMessage(200);
  message.removeMember("tag");  // the channel numbers the requests in flight
  uint64_t completed = 0;
  for (auto _ : state) {
    std::atomic<int> left{kRequestsPerRound};
    std::atomic<int> failed{0};
    Core::Semaphore finished;
    std::vector<std::unique_ptr<Core::Semaphore>> windows;
    std::vector<std::thread> threads;
    for (int s = 0; s < senders; ++s) {
      windows.push_back(std::make_unique<Core::Semaphore>());
      for (int i = 0; i < kWindow; ++i) windows.back()->Signal();
    }
    for (int s = 0; s < senders; ++s) {
      Core::Semaphore* window = windows[static_cast<size_t>(s)].get();
      threads.emplace_back([&, window, s] {
        for (int n = s; n < kRequestsPerRound; n += senders) {
          if (!window->Wait(kReplyBoundMs)) {
            ++failed;
            finished.Signal();
            return;
          }
          auto done = [&, window] {
            window->Signal();
            if (--left == 0) finished.Signal();
          };
          pair.a->Request(message, [done](const Json::Value&) { done(); },
                          [done](const std::string&, const Json::Value&) { done(); });
        }
      });
    }
    const bool ok = finished.Wait(kReplyBoundMs * 3);
    for (auto& t : threads) t.join();
    if (!ok || failed > 0) {
      state.SkipWithError("replies missing");
      break;
    }
    completed += kRequestsPerRound;
  }
  state.counters["requests_per_s"] = benchmark::Counter(static_cast<double>(completed), benchmark::Counter::kIsRate);
}

void BM_PipelinedRelay(benchmark::State& state) { Pipelined(state, true); }
void BM_PipelinedTcp(benchmark::State& state) { Pipelined(state, false); }
void BM_PipelinedQueuedTcp(benchmark::State& state) {
  JSON::Connection::Options options;
  options.send_queue_bytes = 16 << 20;
  options.send_queue_total = std::make_shared<JSON::QueueBudget>(64 << 20);
  Pipelined(state, false, options);
}

BENCHMARK(BM_PipelinedTcp)->Arg(1)->Arg(4)->UseRealTime()->MinTime(2.0);
BENCHMARK(BM_PipelinedRelay)->Arg(1)->Arg(4)->UseRealTime()->MinTime(2.0);
BENCHMARK(BM_PipelinedQueuedTcp)->Arg(1)->Arg(4)->UseRealTime()->MinTime(2.0);

BENCHMARK(BM_RoundTripRelay)->Arg(200)->Arg(2054)->Arg(65536)->UseRealTime()->MinTime(2.0);
BENCHMARK(BM_RoundTripTcp)->Arg(200)->Arg(2054)->Arg(65536)->UseRealTime()->MinTime(2.0);

}  // namespace
