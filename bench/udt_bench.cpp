// The message channel over UDT+TLS (the UDP path) beside TCP+TLS (the
// direct path): round-trip latency, bulk through the channel and bulk
// through the transport, on loopback and across a pair of test namespaces
// joined by a delay line (20 ms and 100 ms round trip, half each way). The
// namespaces need root; without them those runs are skipped. Nothing leaves
// the machine: loopback, or addresses inside the benchmark's own namespaces.
#include <benchmark/benchmark.h>

#include <unistd.h>

#include <cstring>
#include <future>
#include <map>
#include <memory>
#include <random>

#include "bench/support/ChannelPair.h"
#include "bench/support/Links.h"
#include "common/core/Logging.h"
#include "common/core/WorkLoop.h"
#include "common/json/Connection.h"
#include "common/natt/Tools.h"
#include "common/net/TCPAcceptor.h"
#include "common/net/TCPConnector.h"
#include "common/ssl/SSL.h"
#include "common/ssl/SSLSocket.h"
#include "common/ssl/SSLStreamSocket.h"
#include "common/udt/UDTTransport.h"
#include "testbed/netns/DelayLine.h"
#include "testbed/netns/Netns.h"

namespace {

using namespace nexalis;
using bench::ChannelPair;
using bench::Link;
using boost::asio::ip::address_v4;

enum Kind { kTcpTls = 0, kUdtTls = 1 };
const char* const kKindNames[] = {"tcp+tls", "udt+tls"};
enum Path { kLoopback = 0, kDelay20 = 1, kDelay100 = 2 };
const char* const kPathNames[] = {"loopback", "rtt 20 ms", "rtt 100 ms"};
const int kRoundTripMs[] = {0, 20, 100};

std::pair<SSL::Context, SSL::Context> Contexts() { return {bench::NodeContext(1, "1"), bench::NodeContext(2, "2")}; }

// Two namespaces joined by a delay line; made once per path and kept.
struct Topology {
  Topology(int roundTripMs) : server("bs"), client("bc") {
    if (!server.ok() || !client.ok()) return;
    line = std::make_unique<Testbed::DelayLine>(server, "10.98.0.1", client, "10.98.0.2", roundTripMs / 2);
  }
  bool ok() const { return line && line->ok(); }
  Testbed::Netns server, client;
  std::unique_ptr<Testbed::DelayLine> line;
};

Topology* TopologyFor(Path path) {
  static std::map<Path, std::unique_ptr<Topology>> made;
  if (path == kLoopback) return nullptr;
  auto& t = made[path];
  if (!t && Testbed::Netns::Available(nullptr)) t = std::make_unique<Topology>(kRoundTripMs[path]);
  return t.get();
}

// Runs fn on a thread inside ns (or here without one).
template <typename F>
auto InNamespace(Testbed::Netns* ns, F fn) -> decltype(fn()) {
  if (ns == nullptr) return fn();
  return ns->Run(fn);
}

Link MakeTcpLink(Testbed::Netns* serverNs, Testbed::Netns* clientNs, const std::string& serverAddress) {
  auto [serverCtx, clientCtx] = Contexts();
  auto server = std::make_shared<std::promise<IO::Transport::Ptr>>();
  auto client = std::make_shared<std::promise<IO::Transport::Ptr>>();
  auto acceptor = InNamespace(serverNs, [&] {
    auto a = Net::TCPAcceptor::Create();
    a->Launch([=](int fd, const std::string& d) { server->set_value(IO::CreateSSLTransport(d, fd, serverCtx, true)); },
              serverAddress, "0", true);
    return a;
  });
  auto connector = InNamespace(clientNs, [&] {
    auto c = Net::TCPConnector::Create(Net::TCPConnector::DirectOnly, {});
    c->Connect(serverAddress, acceptor->GetPort(),
               [=](int fd, const std::string& d) { client->set_value(IO::CreateSSLTransport(d, fd, clientCtx, false)); });
    return c;
  });
  Link link{server->get_future().get(), client->get_future().get()};
  connector->Terminate();
  acceptor->Terminate();
  return link;
}

Link MakeUdtLink(Testbed::Netns* serverNs, Testbed::Netns* clientNs, const std::string& serverAddress,
                 const std::string& clientAddress) {
  auto [serverCtx, clientCtx] = Contexts();
  const address_v4 serverIp = boost::asio::ip::make_address_v4(serverAddress);
  const address_v4 clientIp = boost::asio::ip::make_address_v4(clientAddress);
  int serverUdp = -1, clientUdp = -1;
  unsigned short serverPort = 0, clientPort = 0;
  InNamespace(serverNs, [&] { return Net::NATT::Tools::CreateBoundUDPSocket(serverIp, serverUdp, serverPort); });
  InNamespace(clientNs, [&] { return Net::NATT::Tools::CreateBoundUDPSocket(clientIp, clientUdp, clientPort); });
  // The accepting UDT side (the lower endpoint) is the TLS server.
  const bool serverAccepts = serverIp.to_uint() < clientIp.to_uint() ||
                             (serverIp == clientIp && serverPort < clientPort);
  auto side = [](int udp, address_v4 self, unsigned short selfPort, address_v4 peer, unsigned short peerPort,
                 SSL::Context ctx, bool tlsServer) {
    auto udt = IO::CreateUDTTransport(udp, self, selfPort, peer, peerPort);
    return udt ? IO::CreateSSLTransport(udt->GetDescription(), udt, ctx, tlsServer) : nullptr;
  };
  auto atServer = std::async(std::launch::async, [&] {
    if (serverNs) serverNs->Enter();
    return side(serverUdp, serverIp, serverPort, clientIp, clientPort, serverAccepts ? serverCtx : clientCtx,
                serverAccepts);
  });
  auto atClient = std::async(std::launch::async, [&] {
    if (clientNs) clientNs->Enter();
    return side(clientUdp, clientIp, clientPort, serverIp, serverPort, serverAccepts ? clientCtx : serverCtx,
                !serverAccepts);
  });
  return Link{atServer.get(), atClient.get()};
}

bool MakeLink(Kind kind, Path path, Link& link, std::string& why) {
  Topology* t = TopologyFor(path);
  if (path != kLoopback && (t == nullptr || !t->ok())) {
    why = "network namespaces with a delay line cannot be made here";
    return false;
  }
  Testbed::Netns* serverNs = t ? &t->server : nullptr;
  Testbed::Netns* clientNs = t ? &t->client : nullptr;
  const std::string serverAddress = t ? "10.98.0.1" : "127.0.0.1";
  const std::string clientAddress = t ? "10.98.0.2" : "127.0.0.1";
  link = kind == kTcpTls ? MakeTcpLink(serverNs, clientNs, serverAddress)
                         : MakeUdtLink(serverNs, clientNs, serverAddress, clientAddress);
  if (!link.server || !link.client) {
    why = "link could not be made";
    return false;
  }
  return true;
}

// The link of the run's kind and path (its arguments); false, the run
// skipped, where that link cannot be made.
bool LinkForRun(benchmark::State& state, Link& link) {
  std::string why;
  if (!MakeLink(static_cast<Kind>(state.range(0)), static_cast<Path>(state.range(1)), link, why)) {
    state.SkipWithError(why.c_str());
    return false;
  }
  return true;
}

// Names the run's kind and path; once its loop is over.
void Label(benchmark::State& state) {
  state.SetLabel(std::string(kKindNames[state.range(0)]) + ", " + kPathNames[state.range(1)]);
}

// Every benchmark here runs over each kind of link on each path.
void OverKindsAndPaths(benchmark::internal::Benchmark* b) {
  b->ArgsProduct({{kTcpTls, kUdtTls}, {kLoopback, kDelay20, kDelay100}})->ArgNames({"kind", "path"})->UseRealTime();
}

// One 16-byte request and its reply per iteration.
void BM_ChannelRoundTrip(benchmark::State& state) {
  Link link;
  if (!LinkForRun(state, link)) return;
  ChannelPair pair(link);
  Json::Value request;
  request["cmd"] = "ping";
  request["payload"] = std::string(16, 'x');
  for (auto _ : state) pair.RoundTrip(request);
  Label(state);
}
BENCHMARK(BM_ChannelRoundTrip)
    ->Apply(OverKindsAndPaths)
    ->MinTime(2.0)
    ->Unit(benchmark::kMicrosecond);

// 64 requests of 64 KiB of random (incompressible) text per iteration, sent
// back to back; the iteration ends when every reply is in.
void BM_ChannelBulk(benchmark::State& state) {
  Link link;
  if (!LinkForRun(state, link)) return;
  ChannelPair pair(link);
  constexpr int kRequests = 64;
  constexpr size_t kPayload = 64 * 1024;
  std::mt19937 random(7);
  std::string payload(kPayload, '\0');
  for (char& c : payload) c = static_cast<char>('!' + random() % 90);
  Json::Value request;
  request["cmd"] = "bulk";
  request["payload"] = payload;
  for (auto _ : state) pair.Burst(request, kRequests);
  state.SetBytesProcessed(static_cast<int64_t>(state.iterations()) * kRequests * kPayload);
  Label(state);
}
BENCHMARK(BM_ChannelBulk)
    ->Apply(OverKindsAndPaths)
    ->MinTime(3.0)
    ->Unit(benchmark::kMillisecond);

// 16 MiB one way through the transports per iteration (no channel, no
// compression): what the link itself carries.
void BM_TransportBulk(benchmark::State& state) {
  Link link;
  if (!LinkForRun(state, link)) return;
  constexpr size_t kBytes = 16 << 20;
  const std::string data(kBytes, 'u');
  for (auto _ : state) {
    auto received = std::make_shared<std::promise<void>>();
    link.server->RecvExact(kBytes, [received](const char*, size_t, int) { received->set_value(); });
    link.client->Send(data.data(), data.size(), [](size_t, int) {});
    received->get_future().wait();
  }
  state.SetBytesProcessed(static_cast<int64_t>(state.iterations()) * kBytes);
  Label(state);
  link.client->Shutdown();
  link.server->Shutdown();
}
BENCHMARK(BM_TransportBulk)
    ->Apply(OverKindsAndPaths)
    ->MinTime(3.0)
    ->Unit(benchmark::kMillisecond);

}  // namespace
