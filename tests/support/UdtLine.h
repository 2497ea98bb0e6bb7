// Test fixture: one UDT connection made the way the peer connector makes it
// (CreateUDTTransport over a bound UDP socket), between two test namespaces
// joined by the delay line, whose filters cut the path, lose packets or pick
// out kinds of UDT packets. Topology:
//
//   A 10.99.0.1 (accepts) ==== delay line, oneWayMs each way ==== B 10.99.0.2 (connects)
//
// B's endpoint is the higher, so B connects and A accepts. Skipped where
// namespaces cannot be made (they need root).
#pragma once

#include <gtest/gtest.h>

#include <udt/udt.h>

#include <arpa/inet.h>

#include <atomic>
#include <chrono>
#include <cstring>
#include <future>
#include <memory>
#include <string>
#include <thread>
#include <vector>

#include "common/natt/Tools.h"
#include "common/udt/UDTSocket.h"
#include "common/udt/UDTTransport.h"
#include "testbed/netns/DelayLine.h"
#include "testbed/netns/Netns.h"
#include "tests/support/LogLines.h"

namespace nexalis::Testing {

inline constexpr const char* kLineA = "10.99.0.1";
inline constexpr const char* kLineB = "10.99.0.2";
inline constexpr auto kLineBound = std::chrono::seconds(60);

// The UDT header of a datagram's payload: the first word (network order);
// bit 31 set for a control packet, whose type is in bits 16-30; for a data
// packet bits 0-30 are the sequence number.
struct UdtHeader {
  bool control = false;
  int type = -1;           // control packets
  int32_t sequence = -1;   // data packets
  int extended = -1;       // control packets: the low 16 bits

  static bool Read(const uint8_t* packet, size_t length, UdtHeader& header) {
    const uint8_t* payload = nullptr;
    size_t bytes = 0;
    if (!Testbed::DelayLine::UdpPayload(packet, length, &payload, &bytes) || bytes < 16) return false;
    uint32_t word = 0;
    std::memcpy(&word, payload, sizeof(word));
    word = ntohl(word);
    header.control = (word >> 31) != 0;
    header.type = header.control ? static_cast<int>((word >> 16) & 0x7FFF) : -1;
    header.extended = header.control ? static_cast<int>(word & 0xFFFF) : -1;
    header.sequence = header.control ? -1 : static_cast<int32_t>(word & 0x7FFFFFFF);
    return true;
  }
};

// UDT control packet types the tests pick out.
inline constexpr int kUdtKeepAlive = 1;
inline constexpr int kUdtAck = 2;

class UdtLineTest : public ::testing::Test {
 protected:
  struct Ends {
    IO::Transport::Ptr a;  // accepted
    IO::Transport::Ptr b;  // connected
    unsigned short aPort = 0;
    unsigned short bPort = 0;
    Net::UDTSocket* Socket(const IO::Transport::Ptr& t) const {
      return static_cast<Net::UDTSocket*>(t->GetSocket().get());
    }
  };

  void SetUp() override {
    LogCapture::Get().Clear();
    std::string why;
    if (!Testbed::Netns::Available(&why)) GTEST_SKIP() << "network namespaces cannot be made here (" << why << ")";
    a_ = std::make_unique<Testbed::Netns>("ua");
    b_ = std::make_unique<Testbed::Netns>("ub");
    ASSERT_TRUE(a_->ok() && b_->ok());
  }
  void TearDown() override {
    for (auto* end : {&ends_.a, &ends_.b}) {
      if (*end) (*end)->Shutdown();
    }
    line_.reset();
    b_.reset();
    a_.reset();
  }

  void Line(int oneWayMs) {
    line_ = std::make_unique<Testbed::DelayLine>(*a_, kLineA, *b_, kLineB, oneWayMs);
    ASSERT_TRUE(line_->ok());
  }

  // Limits that only keep a broken build from hanging.
  static Net::UDTOptions Patient(int deadLinkMs) {
    Net::UDTOptions options;
    options.master_sends = 300;
    options.slave_timeout_ms = 30000;
    options.connect_attempts = 10;
    options.dead_link_ms = deadLinkMs;
    return options;
  }

  // The connection, A accepting (started first, so that it listens when B
  // connects), B connecting; each made on a thread inside its namespace.
  void Connect(const Net::UDTOptions& options) {
    const std::string listening = "Waiting for UDT's incomming connection";
    const size_t before = LogCapture::Get().Find(listening).size();
    Endpoint a = Bind(*a_, kLineA), b = Bind(*b_, kLineB);
    ASSERT_GE(a.udp, 0);
    ASSERT_GE(b.udp, 0);
    auto atA = Start(a_.get(), a, kLineA, b, kLineB, options);
    ASSERT_TRUE(LogCapture::Get().WaitFor(listening, before + 1));
    auto atB = Start(b_.get(), b, kLineB, a, kLineA, options);
    ASSERT_EQ(atA.wait_for(kLineBound), std::future_status::ready);
    ASSERT_EQ(atB.wait_for(kLineBound), std::future_status::ready);
    ends_.a = atA.get();
    ends_.b = atB.get();
    ends_.aPort = a.port;
    ends_.bPort = b.port;
    ASSERT_TRUE(ends_.a && ends_.b);
  }

  // Loses every packet both ways from now on (no reset, no answer).
  void Cut() {
    for (auto way : {Testbed::DelayLine::Way::kToB, Testbed::DelayLine::Way::kToA}) {
      line_->SetFilter(way, [](const uint8_t*, size_t) { return true; });
    }
  }

  std::unique_ptr<Testbed::Netns> a_, b_;
  std::unique_ptr<Testbed::DelayLine> line_;
  Ends ends_;

 private:
  struct Endpoint {
    int udp = -1;
    unsigned short port = 0;
  };
  static Endpoint Bind(Testbed::Netns& ns, const char* address) {
    return ns.Run([address] {
      Endpoint e;
      if (!Net::NATT::Tools::CreateBoundUDPSocket(boost::asio::ip::make_address_v4(address), e.udp, e.port)) {
        e.udp = -1;
      }
      return e;
    });
  }
  static std::future<IO::Transport::Ptr> Start(Testbed::Netns* ns, Endpoint self, const char* selfAddress,
                                               Endpoint peer, const char* peerAddress,
                                               const Net::UDTOptions& options) {
    return std::async(std::launch::async, [=]() -> IO::Transport::Ptr {
      if (!ns->Enter()) return nullptr;
      return IO::CreateUDTTransport(self.udp, boost::asio::ip::make_address_v4(selfAddress), self.port,
                                    boost::asio::ip::make_address_v4(peerAddress), peer.port, options);
    });
  }
};

// A writer that fills a UDT socket's send buffer on a thread of its own:
// it writes until a write fails, and tells when its writes stopped moving.
class BlockedWriter {
 public:
  explicit BlockedWriter(IO::Socket::Ptr socket) : socket_(std::move(socket)) {
    thread_ = std::thread([this] {
      std::vector<char> chunk(1 << 20, 'w');
      for (;;) {
        int error = 0;
        const int n = socket_->Write(chunk.data(), chunk.size(), &error);
        if (n <= 0) {
          error_ = error != 0 ? error : -1;
          ended_at_ = std::chrono::steady_clock::now();
          ended_.set_value();
          return;
        }
        written_ += static_cast<uint64_t>(n);
      }
    });
  }
  ~BlockedWriter() {
    if (thread_.joinable()) {
      socket_->Close();
      thread_.join();
    }
  }
  // Waits until the writes stopped moving with at least `atLeast` bytes taken.
  bool WaitBlocked(uint64_t atLeast) {
    const auto deadline = std::chrono::steady_clock::now() + kLineBound;
    uint64_t seen = written_;
    auto since = std::chrono::steady_clock::now();
    while (std::chrono::steady_clock::now() < deadline) {
      std::this_thread::sleep_for(std::chrono::milliseconds(50));  // polls the count
      const uint64_t now = written_;
      if (now != seen) {
        seen = now;
        since = std::chrono::steady_clock::now();
      } else if (now >= atLeast && std::chrono::steady_clock::now() - since > std::chrono::milliseconds(500)) {
        return true;
      }
      if (ended_future_.wait_for(std::chrono::seconds(0)) == std::future_status::ready) return false;
    }
    return false;
  }
  // Waits (at most bound) for the writer's failing write; its error.
  bool WaitEnded(std::chrono::milliseconds bound) {
    return ended_future_.wait_for(bound) == std::future_status::ready;
  }
  int Error() const { return error_; }
  std::chrono::steady_clock::time_point EndedAt() const { return ended_at_; }
  uint64_t Written() const { return written_; }

 private:
  IO::Socket::Ptr socket_;
  std::atomic<uint64_t> written_{0};
  std::atomic<int> error_{0};
  std::chrono::steady_clock::time_point ended_at_;
  std::promise<void> ended_;
  std::future<void> ended_future_ = ended_.get_future();
  std::thread thread_;
};

}  // namespace nexalis::Testing
