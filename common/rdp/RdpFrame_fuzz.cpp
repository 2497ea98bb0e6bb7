// Feeds arbitrary bytes to an RDP connection's reader as if a peer sent them,
// with IRP channel sockets and a JSON observer attached; the reader must end
// cleanly (OnClose) whatever the frames announce.
#include "common/core/Semaphore.h"
#include "common/io/Transport.h"
#include "common/rdp/Connection.h"
#include "common/rdp/RdpIRPSocket.h"

#include <algorithm>
#include <atomic>
#include <cstring>
#include <mutex>

namespace {

using namespace nexalis;

// Hands out the input in chunks of varying size, then reports the peer gone.
class BytesSocket : public IO::Socket {
 public:
  BytesSocket(const uint8_t* data, size_t size) : data_(data, data + size) {}
  // Reading starts once the observers are in place.
  void Open() { gate_.Signal(); }
  int Read(void* buffer, size_t length, int* error) override {
    if (!started_) {
      gate_.Wait();
      started_ = true;
    }
    std::lock_guard<std::mutex> lock(mutex_);
    if (closed_ || offset_ >= data_.size()) {
      if (error) *error = 54;
      return 0;
    }
    const size_t chunk = std::min({length, data_.size() - offset_, static_cast<size_t>(1 + data_[offset_] % 7)});
    std::memcpy(buffer, data_.data() + offset_, chunk);
    offset_ += chunk;
    return static_cast<int>(chunk);
  }
  int Write(const void*, size_t length, int*) override { return static_cast<int>(length); }
  bool IsOpen() override { return !closed_; }
  void Close() override { closed_ = true; }
  int GetType() override { return kTypeTCP; }

 private:
  std::mutex mutex_;
  std::vector<uint8_t> data_;
  size_t offset_ = 0;
  std::atomic<bool> closed_ {false};
  Core::Semaphore gate_;
  bool started_ = false;  // reader thread only
};

class Sink final : public RDP::DataObserver {
 public:
  void OnData(const uint8_t*, size_t) override {}
  void OnClose(int) override {}
};

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  auto socket = std::make_shared<BytesSocket>(data, size);
  auto connection = RDP::Connection::Create(IO::Transport::Create(socket), 1, "fuzz", false);
  auto closed = std::make_shared<Core::Semaphore>();
  std::vector<Net::RdpIRPSocket::Ptr> channels;
  auto json = std::make_shared<Sink>();
  connection->Launch([](uint8_t, const std::vector<uint8_t>&) {}, [closed](int) { closed->Signal(); });
  for (uint32_t ch = 0; ch < 4; ++ch) channels.push_back(Net::RdpIRPSocket::Create(connection, ch));
  connection->AddJsonObserver(json);
  socket->Open();
  closed->Wait();
  char buffer[64];
  int error = 0;
  for (auto& channel : channels) {
    while (channel->Read(buffer, sizeof(buffer), &error) > 0) {
    }
  }
  connection->Shutdown();
  return 0;
}
