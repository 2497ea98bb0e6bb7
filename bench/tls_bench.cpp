// Message-channel round trips and bulk throughput over TLS on loopback (a
// certificate context and anonymous Diffie-Hellman) beside plain TCP. Every
// link is made the way the system makes it: an acceptor and a connector on
// 127.0.0.1, the handshake on each side, then transports (and message
// channels) on top.
#include "bench/support/ChannelPair.h"
#include "bench/support/Links.h"
#include "common/core/Logging.h"
#include "common/core/WorkLoop.h"
#include "common/io/TCPSocket.h"
#include "common/json/Connection.h"
#include "common/net/TCPAcceptor.h"
#include "common/net/TCPConnector.h"
#include "common/ssl/SSL.h"
#include "common/ssl/SSLSocket.h"

#include <benchmark/benchmark.h>
#include <unistd.h>

#include <future>

namespace {

using namespace nexalis;
using bench::ChannelPair;
using bench::Link;

enum Kind { kTCP = 0, kTLSCert = 1, kTLSDH = 2 };
const char* const kKindNames[] = {"tcp", "tls-cert", "tls-dh"};

std::pair<SSL::Context, SSL::Context> Contexts(Kind kind) {
  bench::TestAuthority();  // the TLS library initialised
  if (kind == kTLSDH) return {SSL::CreateContextDH(1024), SSL::CreateContextDH(-1)};
  return {bench::NodeContext(1, "1"), bench::NodeContext(2, "node 2")};
}

Link MakeLink(Kind kind) {
  auto [serverCtx, clientCtx] = kind == kTCP ? std::pair<SSL::Context, SSL::Context>() : Contexts(kind);
  auto server = std::make_shared<std::promise<IO::Transport::Ptr>>();
  auto client = std::make_shared<std::promise<IO::Transport::Ptr>>();
  auto wrap = [kind](int fd, const std::string& d, const SSL::Context& ctx, bool isServer) -> IO::Transport::Ptr {
    if (kind == kTCP) return IO::Transport::Create(IO::TCPSocket::Create(fd, d));
    return IO::CreateSSLTransport(d, fd, ctx, isServer);
  };
  auto acceptor = Net::TCPAcceptor::Create();
  acceptor->Launch([=](int fd, const std::string& d) { server->set_value(wrap(fd, d, serverCtx, true)); },
                   "127.0.0.1", "0", true);
  auto connector = Net::TCPConnector::Create(Net::TCPConnector::DirectOnly, {});
  connector->Connect("127.0.0.1", acceptor->GetPort(),
                     [=](int fd, const std::string& d) { client->set_value(wrap(fd, d, clientCtx, false)); });
  Link link {server->get_future().get(), client->get_future().get()};
  connector->Terminate();
  acceptor->Terminate();
  return link;
}

// One request and its reply per iteration, over message channels.
void BM_ChannelRoundTrip(benchmark::State& state) {
  const Kind kind = static_cast<Kind>(state.range(0));
  ChannelPair pair(MakeLink(kind));
  Json::Value request;
  request["cmd"] = "ping";
  request["payload"] = std::string(static_cast<size_t>(state.range(1)), 'x');
  for (auto _ : state) pair.RoundTrip(request);
  state.SetLabel(kKindNames[kind]);
}
BENCHMARK(BM_ChannelRoundTrip)
    ->ArgsProduct({{kTCP, kTLSCert, kTLSDH}, {16, 4096}})
    ->ArgNames({"kind", "bytes"})
    ->UseRealTime();

// Bulk bytes one way through transports: asynchronous sends of 1 MiB, the
// other side reading exactly as much.
void BM_TransportBulk(benchmark::State& state) {
  const Kind kind = static_cast<Kind>(state.range(0));
  constexpr size_t kChunk = 1 << 20;
  constexpr int kChunksPerIteration = 16;
  Link link = MakeLink(kind);
  std::string chunk(kChunk, 'z');
  for (auto _ : state) {
    auto received = std::make_shared<std::promise<void>>();
    link.server->RecvExact(kChunk * kChunksPerIteration,
                           [received](const char*, size_t, int) { received->set_value(); });
    for (int i = 0; i < kChunksPerIteration; ++i) link.client->Send(chunk.data(), chunk.size(), [](size_t, int) {});
    received->get_future().wait();
  }
  state.SetBytesProcessed(static_cast<int64_t>(state.iterations()) * kChunk * kChunksPerIteration);
  state.SetLabel(kKindNames[kind]);
  link.client->Shutdown();
  link.server->Shutdown();
}
BENCHMARK(BM_TransportBulk)->Arg(kTCP)->Arg(kTLSCert)->Arg(kTLSDH)->ArgName("kind")->UseRealTime();

// Bulk through message channels: requests of 256 KiB answered with "OK".
void BM_ChannelBulk(benchmark::State& state) {
  const Kind kind = static_cast<Kind>(state.range(0));
  constexpr size_t kPayload = 256 << 10;
  constexpr int kRequestsPerIteration = 8;
  ChannelPair pair(MakeLink(kind));
  // Varied text so compression does not make the transfer trivial.
  std::string payload(kPayload, '\0');
  uint32_t x = 12345;
  for (auto& c : payload) {
    x = x * 1103515245 + 12345;
    c = static_cast<char>('a' + (x >> 16) % 26);
  }
  Json::Value request;
  request["cmd"] = "bulk";
  request["payload"] = payload;
  for (auto _ : state) pair.Burst(request, kRequestsPerIteration);
  state.SetBytesProcessed(static_cast<int64_t>(state.iterations()) * kPayload * kRequestsPerIteration);
  state.SetLabel(kKindNames[kind]);
}
BENCHMARK(BM_ChannelBulk)->Arg(kTCP)->Arg(kTLSCert)->Arg(kTLSDH)->ArgName("kind")->UseRealTime();

}  // namespace
