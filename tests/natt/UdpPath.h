// Test helpers for the UDP path between two daemons, made the way the peer
// connector makes it: a hole puncher per side (probe, bind, announce, punch),
// UDT over the punched socket, TLS over UDT (the accepting UDT side is the
// TLS server), and the message channel on top. Each side runs on a thread of
// its own, which may have entered a test namespace first.
#pragma once

#include <gtest/gtest.h>

#include <chrono>
#include <condition_variable>
#include <functional>
#include <future>
#include <mutex>
#include <string>
#include <thread>
#include <vector>

#include "common/core/WorkLoop.h"
#include "common/json/Connection.h"
#include "common/natt/UDPHolePuncher.h"
#include "common/ssl/SSLStreamSocket.h"
#include "common/udt/UDTTransport.h"
#include "testbed/netns/Netns.h"
#include "tests/support/EchoChannels.h"

namespace nexalis::Testing {

using boost::asio::ip::address_v4;

constexpr auto kPathBound = std::chrono::seconds(60);

// Where each side announces its external endpoint and learns the other's,
// as the master server relays "udp_addr".
class Rendezvous {
 public:
  struct Endpoint {
    address_v4 address;
    unsigned short port = 0;
  };
  void Post(int side, const Endpoint& endpoint) {
    std::lock_guard<std::mutex> lock(mutex_);
    endpoints_[side] = endpoint;
    posted_[side] = true;
    changed_.notify_all();
  }
  bool WaitOther(int side, Endpoint& other) {
    std::unique_lock<std::mutex> lock(mutex_);
    if (!changed_.wait_for(lock, kPathBound, [&] { return posted_[1 - side]; })) return false;
    other = endpoints_[1 - side];
    return true;
  }

 private:
  std::mutex mutex_;
  std::condition_variable changed_;
  Endpoint endpoints_[2];
  bool posted_[2] = {false, false};
};

struct PathSide {
  address_v4 local;
  Net::NATT::UDPHolePuncher::Options puncher;
  Net::UDTOptions udt;
  SSL::Context context;
  Testbed::Netns* ns = nullptr;  // the side's namespace, or none
};

struct PathEnd {
  IO::Transport::Ptr transport;  // TLS over UDT; empty on failure
  int64_t serial = 0;            // of the peer's certificate
  Rendezvous::Endpoint external;
  std::string failure;
};

// Runs one side to the end (on the calling thread).
inline PathEnd RunSide(int index, const PathSide& side, Rendezvous& rendezvous) {
  PathEnd end;
  auto puncher = Net::NATT::UDPHolePuncher::Create(side.local, 0, side.puncher);
  if (!puncher) {
    end.failure = "no puncher";
    rendezvous.Post(index, {});
    return end;
  }
  if (!puncher->Bind(end.external.address, end.external.port)) {
    end.failure = "bind";
    rendezvous.Post(index, {});
    return end;
  }
  rendezvous.Post(index, end.external);
  Rendezvous::Endpoint peer;
  if (!rendezvous.WaitOther(index, peer) || peer.port == 0) {
    end.failure = "no peer endpoint";
    return end;
  }
  std::promise<int> punched;
  puncher->Launch(peer.address.to_string(), std::to_string(peer.port),
                  [&punched](int socket, std::string) { punched.set_value(socket); });
  const int socket = punched.get_future().get();
  puncher->Shutdown();
  if (socket < 0) {
    end.failure = "punch";
    return end;
  }
  auto udt = IO::CreateUDTTransport(socket, end.external.address, end.external.port, peer.address, peer.port,
                                    side.udt);
  if (!udt) {
    end.failure = "udt";
    return end;
  }
  const bool master = peer.address.to_uint() < end.external.address.to_uint() ||
                      (peer.address == end.external.address && peer.port < end.external.port);
  end.transport = IO::CreateSSLTransport(udt->GetDescription(), udt, side.context, !master, &end.serial);
  if (!end.transport) end.failure = "tls";
  return end;
}

// Both sides at once, each on its own thread (inside its namespace).
inline std::pair<PathEnd, PathEnd> RunPath(const PathSide& a, const PathSide& b) {
  Rendezvous rendezvous;
  auto run = [&rendezvous](int index, const PathSide& side) {
    return std::async(std::launch::async, [index, &side, &rendezvous] {
      if (side.ns && !side.ns->Enter()) return PathEnd{{}, 0, {}, "cannot enter namespace"};
      return RunSide(index, side, rendezvous);
    });
  };
  auto first = run(0, a);
  auto second = run(1, b);
  return {first.get(), second.get()};
}

// Requests from one end answered by the other over message channels, small
// and compressed ones.
inline void ExpectChannelRoundTrips(const IO::Transport::Ptr& client, const IO::Transport::Ptr& server, int count) {
  std::vector<std::string> texts;
  for (int i = 0; i < count; ++i) texts.emplace_back(100 + (i % 3) * 20000, static_cast<char>('a' + i % 26));
  ExpectEchoedRequests(client, server, "Peer", texts, kPathBound);
}

// Skips a test when this machine cannot make network namespaces.
#define NX_REQUIRE_NAMESPACES()                                                                     \
  do {                                                                                              \
    std::string why;                                                                                \
    if (!::nexalis::Testbed::Netns::Available(&why)) {                                              \
      GTEST_SKIP() << "network namespaces cannot be created here (" << why << "); this test needs them"; \
    }                                                                                               \
  } while (0)

}  // namespace nexalis::Testing
