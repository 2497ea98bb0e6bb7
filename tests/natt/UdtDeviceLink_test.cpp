// A device connection's parcel transport (the sharing side, serving a
// device record without hardware) over a UDT connection between two test
// namespaces (fixture: tests/support/UdtLine.h), whose line dies or loses
// the peer's acknowledgements while a sender fills the stream:
//
//   A 10.99.0.1: parcel transport -> UDT ==== delay line ==== B 10.99.0.2: UDT, read by the test
#include <gtest/gtest.h>

#include <atomic>
#include <chrono>
#include <future>
#include <thread>

#include "common/udt/UDTSocket.h"
#include "daemon/usb/link/NuvoLinkTransport.h"
#include "tests/support/UdtLine.h"
#include "tests/support/UsbTransportDoubles.h"

namespace nexalis::USB::testing {
namespace {

using std::chrono::milliseconds;
using Testing::LogCapture;

constexpr milliseconds kPrompt(5000);  // far below UDT's linger of 180 s
constexpr size_t kParcelBytes = 1 << 20;
// A dead-link bound no step of a test reaches: the fill's bound and two
// prompt waits, twice over.
constexpr int kBeyondTheTestMs =
    static_cast<int>(2 * (std::chrono::duration_cast<milliseconds>(Testing::kLineBound) + 2 * kPrompt).count());

class UdtDeviceLinkTest : public Testing::UdtLineTest {
 protected:
  void TearDown() override {
    stop_ = true;
    for (auto* end : {&ends_.a, &ends_.b}) {
      if (*end) (*end)->GetSocket()->Close();
    }
    if (sender_.joinable()) sender_.join();
    if (transport_) {
      transport_->Terminate();
      transport_->Terminate();
      EXPECT_TRUE(delegate_.WaitFor("terminated"));
      EXPECT_TRUE(Release(transport_));
    }
    owner_->Terminate(false);
    Testing::UdtLineTest::TearDown();
  }

  // The sharing side's transport on A's end of the connection.
  void Share(NuvoLinkTransport::Timing timing) {
    transport_ = NuvoLinkTransport::Create(60, 0, true, ends_.a, delegate_, owner_, timing);
    device_ = PaperDevice::Create(60);
    ASSERT_TRUE(transport_->LaunchUSBServer(device_, 0, 0));
    ASSERT_TRUE(delegate_.WaitFor("launched"));
  }
  // A sender of large parcels until one fails; returns once its sends stop
  // moving with the UDT send buffer full (a pause of a loaded machine's
  // sender is no block: UDT's buffer tells), or once its write failed (the
  // stream ended first: `ended` tells, and without it that is a failure).
  // The parcels are copies of one made before: making each anew costs more
  // than sending it in a sanitizer build on a loaded machine.
  void FillTheStream(bool* ended = nullptr) {
    if (ended) *ended = false;
    const nuvo::buffer model = RequestParcel(1, kParcelBytes);
    sender_ = std::thread([this, model] {
      while (!stop_) {
        const int result = transport_->SendPacket(nuvo::buffer::fromBytes(model.data(), model.size()));
        if (result != 0) {
          failed_.set_value(result);
          return;
        }
        ++sent_;
      }
    });
    const auto udt = std::dynamic_pointer_cast<Net::UDTSocket>(ends_.a->GetSocket());
    ASSERT_TRUE(udt);
    const auto deadline = std::chrono::steady_clock::now() + Testing::kLineBound;
    size_t seen = 0;
    auto since = std::chrono::steady_clock::now();
    for (;;) {
      if (sendFailed_.wait_for(milliseconds(50)) == std::future_status::ready) {  // polls the count meanwhile
        if (ended) {
          *ended = true;
        } else {
          ADD_FAILURE() << "the sender's write failed before it blocked (" << sent_ << " parcels sent)";
        }
        return;
      }
      if (std::chrono::steady_clock::now() >= deadline) break;
      const int64_t room = udt->SendRoom();
      if (room < 0) {
        // The stream ended: a write in progress fails at once. Without its
        // stream the transport stores what is sent, so no block comes.
        if (sendFailed_.wait_for(kPrompt) == std::future_status::ready) continue;
        ADD_FAILURE() << "the stream ended before the sender blocked (" << sent_ << " parcels sent)";
        return;
      }
      if (sent_ != seen) {
        seen = sent_;
        since = std::chrono::steady_clock::now();
      } else if (seen * kParcelBytes >= Net::kUDTBufferBytes / 2 &&
                 std::chrono::steady_clock::now() - since > milliseconds(500) && room == 0) {
        return;
      }
    }
    ADD_FAILURE() << "the sender never blocked (" << seen << " parcels sent)";
  }

  ScopedDriver driver_;
  Core::WorkLoop::Ptr owner_ = OwnerLoop();
  RecordingDelegate delegate_;
  std::shared_ptr<PaperDevice> device_;
  NuvoLinkTransport::Ptr transport_;
  std::atomic<bool> stop_{false};
  std::atomic<size_t> sent_{0};
  std::promise<int> failed_;
  std::future<int> sendFailed_ = failed_.get_future();
  std::thread sender_;
};

// Mended: a new stream handed over while a sender was stuck on a silent UDP
// path waited for the old stream's close, which UDT held for its linger of
// 180 s, on the caller's thread (the session's loop). The hand-over now
// returns at once, and the stuck sender's write fails.
TEST_F(UdtDeviceLinkTest, ANewStreamIsTakenAtOnceFromASilentPathWithAStuckSender) {
  ASSERT_NO_FATAL_FAILURE(Line(1));
  // The silent path's dead-link bound lies beyond every bound of the test:
  // the stream lives on, however slowly a loaded machine fills its buffer,
  // until the hand-over ends it (UDT itself never gives the peer up).
  ASSERT_NO_FATAL_FAILURE(Connect(Patient(kBeyondTheTestMs)));
  NuvoLinkTransport::Timing timing;
  timing.reconnectWindowMs = 60000;
  ASSERT_NO_FATAL_FAILURE(Share(timing));
  Cut();
  ASSERT_NO_FATAL_FAILURE(FillTheStream());

  RawPeer second;
  auto handOver = std::async(std::launch::async, [&] { return transport_->SetIoTransport(second.io, ""); });
  ASSERT_EQ(handOver.wait_for(kPrompt), std::future_status::ready) << "the hand-over waited for the old stream";
  EXPECT_TRUE(handOver.get());
  ASSERT_EQ(sendFailed_.wait_for(kPrompt), std::future_status::ready);
  EXPECT_NE(sendFailed_.get(), 0);
  // The parcels not acknowledged go out again on the new stream, in order.
  WireParcel resent;
  ASSERT_TRUE(second.Read(resent));
  EXPECT_EQ(resent.number, 1u);
  EXPECT_EQ(delegate_.Count("reconnect"), 0u);
  second.socket->Close();
}

// Mended: a peer whose UDT stopped acknowledging while it kept sending kept
// the writer blocked for good: the write watch did close the stream, but
// that close waited in UDT's linger (and held the watch of every link).
// The stream now fails within the stall interval and the reconnect window
// opens.
TEST_F(UdtDeviceLinkTest, APeerThatStopsAcknowledgingIsCutByTheWriteWatch) {
  LogCapture& log = LogCapture::Get(5);
  log.Clear();
  ASSERT_NO_FATAL_FAILURE(Line(1));
  ASSERT_NO_FATAL_FAILURE(Connect(Patient(Net::UDTOptions::kDeadLink)));
  NuvoLinkTransport::Timing timing;
  timing.reconnectWindowMs = 60000;
  timing.writeStallMs = 2000;
  ASSERT_NO_FATAL_FAILURE(Share(timing));
  // B's UDT acknowledges nothing that reaches A; B reads all A sends, and
  // sends A a parcel every 100 ms.
  line_->SetFilter(Testbed::DelayLine::Way::kToA, [](const uint8_t* packet, size_t length) {
    Testing::UdtHeader header;
    return Testing::UdtHeader::Read(packet, length, header) && header.control && header.type == Testing::kUdtAck;
  });
  IO::Socket::Ptr atB = ends_.b->GetSocket();
  std::thread peerReads([this, atB] {
    std::vector<char> chunk(64 << 10);
    int error = 0;
    while (!stop_ && atB->Read(chunk.data(), chunk.size(), &error) > 0) {
    }
  });
  std::thread peerWrites([this, atB] {
    const std::vector<uint8_t> parcel = RawPeer::Parcel(parcel::kTypeSetCompressNone, {});
    int error = 0;
    while (!stop_ && atB->Write(parcel.data(), parcel.size(), &error) > 0) {
      std::this_thread::sleep_for(milliseconds(100));  // the peer's pace
    }
  });
  // The watch may fire before the filler sees the block: the sender's write
  // has failed then, which the checks below tell apart from other ends.
  bool ended = false;
  ASSERT_NO_FATAL_FAILURE(FillTheStream(&ended));
  // The buffer may still take bytes for a while on a loaded machine: the
  // watch counts from the last one. Once it fires, the stream ends at once.
  ASSERT_TRUE(log.WaitFor("no byte could be written to the stream for", 1, Testing::kLineBound));
  ASSERT_EQ(sendFailed_.wait_for(kPrompt), std::future_status::ready) << "the stream's close waited";
  EXPECT_NE(sendFailed_.get(), 0);
  EXPECT_TRUE(delegate_.WaitFor("reconnect", 1, 0, kPrompt));
  EXPECT_GT(delegate_.Count("updated"), 0u);  // B's parcels reached A all along
  stop_ = true;
  atB->Close();
  peerReads.join();
  peerWrites.join();
}

}  // namespace
}  // namespace nexalis::USB::testing
