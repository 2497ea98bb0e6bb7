// Feeds arbitrary bytes to the RDP reader as if a peer sent them: the frame
// reader unframes them and the observer table routes them to IRP-channel
// data sockets and a JSON observer, as a connection's reader thread does.
// No thread or socket per input: the stream is a cursor over the input.
#include "common/rdp/Frame.h"
#include "common/rdp/ObserverTable.h"
#include "common/rdp/RdpIRPSocket.h"

#include <algorithm>
#include <cstring>
#include <memory>
#include <vector>

namespace {

using namespace nexalis;

// A channel's receiving end: the data socket's buffer, open until the peer
// or the table closes it.
class Channel final : public Net::RdpDataSocket {
 public:
  int Write(const void*, size_t size, int*) override { return static_cast<int>(size); }
  bool IsOpen() override { return open_; }
  void Close() override {
    open_ = false;
    RdpDataSocket::Close();
  }
  int GetType() override { return kTypeRDP; }

 private:
  bool open_ = true;  // the reader's thread only, as the table calls on it
};

class Sink final : public RDP::DataObserver {
 public:
  void OnData(const uint8_t*, size_t length) override { bytes_ += length; }
  void OnClose(int) override {}

 private:
  size_t bytes_ = 0;
};

constexpr uint32_t kChannels = 4;

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  RDP::ObserverTable table;
  std::vector<std::shared_ptr<Channel>> channels;
  for (uint32_t ch = 0; ch < kChannels; ++ch) {
    channels.push_back(std::make_shared<Channel>());
    table.Add(ch, channels.back());
  }
  auto json = std::make_shared<Sink>();
  table.AddJson(json);

  // The input arrives in pieces of varying size, as reads of a socket do.
  size_t offset = 0;
  auto readExact = [&](uint8_t* buffer, size_t length) {
    while (length > 0) {
      if (offset >= size) return false;
      const size_t piece = std::min({length, size - offset, static_cast<size_t>(1 + data[offset] % 7)});
      std::memcpy(buffer, data + offset, piece);
      offset += piece;
      buffer += piece;
      length -= piece;
    }
    return true;
  };
  RDP::ReadFrames(readExact, [] { return true; }, [&](uint8_t type, std::vector<uint8_t>& payload) {
    table.Route(type, payload);  // other types are the owner's commands
    return true;
  });
  table.CloseAll(54);

  // Every channel hands out what it buffered, then reports its end.
  char buffer[64];
  int error = 0;
  for (auto& channel : channels) {
    while (channel->Read(buffer, sizeof(buffer), &error) > 0) {
    }
  }
  return 0;
}
