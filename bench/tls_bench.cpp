// Message-channel round trips and bulk throughput over TLS on loopback (a
// certificate context and anonymous Diffie-Hellman) beside plain TCP. Every
// link is made the way the system makes it: an acceptor and a connector on
// 127.0.0.1, the handshake on each side, then transports (and message
// channels) on top.
//
// What TLS costs beyond its cipher, on the sockets alone:
//   BM_CipherFloor      encrypting and decrypting the bytes with the suite
//                       the links negotiate, in full records, and nothing
//                       else: the least time TLS can add. Per transfer size,
//                       the floor of the whole chain's round trips: an OUT
//                       transfer's data goes out and its answer carries the
//                       whole packet with the data back (twice the bytes);
//                       an IN transfer's data comes back once.
//   BM_SocketRoundTrip  `bytes` written on one socket, read on the other
//                       side and written back (as an OUT transfer's answer),
//                       read again: p50/p99, and with TLS the time added to
//                       the plain link's p50 beside the cipher floor of the
//                       same bytes (tls_added_us, floor_us).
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
#include <openssl/evp.h>
#include <unistd.h>

#include <algorithm>
#include <chrono>
#include <cstring>
#include <future>
#include <map>
#include <mutex>
#include <thread>
#include <vector>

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

using Clock = std::chrono::steady_clock;

constexpr size_t kRecordBytes = 16 * 1024;  // largest plaintext of one TLS record
constexpr size_t kTagBytes = 16;            // AES-GCM authentication tag
constexpr size_t kRequestBytes = 64;        // an IN transfer's request packet, about

double Percentile(std::vector<double> v, double p) {
  if (v.empty()) return 0;
  std::sort(v.begin(), v.end());
  return v[std::min(v.size() - 1, static_cast<size_t>(p * static_cast<double>(v.size())))];
}

std::mutex figuresMutex;
std::map<size_t, double> cipherUs;   // encrypt + decrypt of `bytes` once, by bytes
std::map<size_t, double> tcpRoundTripUs;  // plain socket round trip p50, by bytes

// Encrypts `bytes` in records with AES-128-GCM (the suite offered first)
// and decrypts them again, in place as the TLS library does.
class RecordCipher {
 public:
  RecordCipher() : encrypt_(EVP_CIPHER_CTX_new()), decrypt_(EVP_CIPHER_CTX_new()) {
    const unsigned char key[16] = {1, 2, 3};
    EVP_EncryptInit_ex(encrypt_, EVP_aes_128_gcm(), nullptr, key, nullptr);
    EVP_DecryptInit_ex(decrypt_, EVP_aes_128_gcm(), nullptr, key, nullptr);
  }
  ~RecordCipher() {
    EVP_CIPHER_CTX_free(encrypt_);
    EVP_CIPHER_CTX_free(decrypt_);
  }
  // False when a record does not authenticate (it always should).
  bool RoundTrip(std::vector<unsigned char>& data) {
    bool ok = true;
    for (size_t at = 0; at < data.size(); at += kRecordBytes) {
      const int n = static_cast<int>(std::min(kRecordBytes, data.size() - at));
      unsigned char* record = data.data() + at;
      unsigned char tag[kTagBytes];
      unsigned char nonce[12] = {};
      ++sequence_;
      std::memcpy(nonce, &sequence_, sizeof(sequence_));
      int out = 0;
      EVP_EncryptInit_ex(encrypt_, nullptr, nullptr, nullptr, nonce);
      EVP_EncryptUpdate(encrypt_, record, &out, record, n);
      EVP_EncryptFinal_ex(encrypt_, record + out, &out);
      EVP_CIPHER_CTX_ctrl(encrypt_, EVP_CTRL_GCM_GET_TAG, kTagBytes, tag);
      EVP_DecryptInit_ex(decrypt_, nullptr, nullptr, nullptr, nonce);
      EVP_DecryptUpdate(decrypt_, record, &out, record, n);
      EVP_CIPHER_CTX_ctrl(decrypt_, EVP_CTRL_GCM_SET_TAG, kTagBytes, tag);
      ok = EVP_DecryptFinal_ex(decrypt_, record + out, &out) == 1 && ok;
    }
    return ok;
  }

 private:
  EVP_CIPHER_CTX* encrypt_;
  EVP_CIPHER_CTX* decrypt_;
  uint64_t sequence_ = 0;
};

void BM_CipherFloor(benchmark::State& state) {
  const size_t bytes = static_cast<size_t>(state.range(0));
  std::vector<unsigned char> data(bytes, 0x5A);
  RecordCipher cipher;
  std::vector<double> us;
  for (auto _ : state) {
    const auto start = Clock::now();
    if (!cipher.RoundTrip(data)) state.SkipWithError("a record did not authenticate");
    us.push_back(std::chrono::duration<double, std::micro>(Clock::now() - start).count());
  }
  const double once = Percentile(us, 0.5);
  double request = once;
  {
    std::lock_guard<std::mutex> lock(figuresMutex);
    cipherUs[bytes] = once;
    if (cipherUs.count(kRequestBytes) != 0) request = cipherUs[kRequestBytes];
  }
  state.counters["encdec_us"] = once;
  state.counters["out_round_trip_floor_us"] = 2 * once;       // the data out, the packet with it back
  state.counters["in_round_trip_floor_us"] = once + request;  // the request out, the data back
  state.SetBytesProcessed(static_cast<int64_t>(state.iterations() * bytes));
}
BENCHMARK(BM_CipherFloor)->Arg(kRequestBytes)->Arg(512)->Arg(16384)->Arg(65536)->ArgName("bytes");

void BM_SocketRoundTrip(benchmark::State& state) {
  const Kind kind = static_cast<Kind>(state.range(0));
  const size_t bytes = static_cast<size_t>(state.range(1));
  Link link = MakeLink(kind);
  const IO::Socket::Ptr near = link.client->GetSocket();
  const IO::Socket::Ptr far = link.server->GetSocket();
  auto exact = [](const IO::Socket::Ptr& socket, char* data, size_t n, bool reading) {
    for (size_t done = 0; done < n;) {
      int error = 0;
      const int got = reading ? socket->Read(data + done, n - done, &error) : socket->Write(data + done, n - done, &error);
      if (got <= 0) return false;
      done += static_cast<size_t>(got);
    }
    return true;
  };
  std::thread echo([&] {
    std::vector<char> buffer(bytes);
    while (exact(far, buffer.data(), bytes, true) && exact(far, buffer.data(), bytes, false)) {
    }
  });
  std::vector<char> data(bytes, 'r');
  std::vector<double> us;
  for (auto _ : state) {
    const auto start = Clock::now();
    if (!exact(near, data.data(), bytes, false) || !exact(near, data.data(), bytes, true)) {
      state.SkipWithError("the link failed");
      break;
    }
    us.push_back(std::chrono::duration<double, std::micro>(Clock::now() - start).count());
  }
  near->Close();
  far->Close();
  echo.join();
  const double p50 = Percentile(us, 0.5);
  state.counters["p50_us"] = p50;
  state.counters["p99_us"] = Percentile(us, 0.99);
  {
    std::lock_guard<std::mutex> lock(figuresMutex);
    if (kind == kTCP) tcpRoundTripUs[bytes] = p50;
    if (kind != kTCP && tcpRoundTripUs[bytes] > 0) {
      state.counters["tls_added_us"] = p50 - tcpRoundTripUs[bytes];
      state.counters["tls_vs_tcp"] = p50 / tcpRoundTripUs[bytes];
      if (cipherUs[bytes] > 0) {
        state.counters["floor_us"] = 2 * cipherUs[bytes];
        state.counters["added_vs_floor"] = (p50 - tcpRoundTripUs[bytes]) / (2 * cipherUs[bytes]);
      }
    }
  }
  state.SetLabel(kKindNames[kind]);
}
BENCHMARK(BM_SocketRoundTrip)
    ->ArgsProduct({{kTCP, kTLSCert}, {512, 16384, 65536}})
    ->ArgNames({"kind", "bytes"})
    ->Iterations(20000)
    ->UseRealTime();

}  // namespace
