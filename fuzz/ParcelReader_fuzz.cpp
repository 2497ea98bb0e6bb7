// Fuzzes the USB transport's receive path with a peer's byte stream: a real
// NuvoLinkTransport (numbered, RC4 key "fuzz key") reads the input as its
// reader thread reads a stream (socket reads through the read-ahead buffer,
// ParcelReader, the received-number set, acknowledgements through the write
// turn, control parcels, request packets and the protocol errors that end
// the connection), on this thread, from a stream in memory, for a delegate
// that does nothing. Its own loop and its owner's loop never run: what it
// queues for later (reconnect, termination, the owner's reports) is
// dropped, so an input runs on this thread alone and again the same way.
// It is not launched, so no hub takes the request packets (they are still
// parsed). Before it reads, it has sent three parcels (numbered 1 to 3)
// that the input may acknowledge.
//
// Input: the peer's bytes, nothing else.
// Checks: the transport writes those three parcels, then only
// acknowledgements of numbers other than 0, each within the body limit; no
// one holds it when the input is read.
#include <atomic>
#include <cstdint>
#include <cstdlib>
#include <cstring>
#include <memory>
#include <string>
#include <vector>

#include "common/core/WorkLoop.h"
#include "common/io/Socket.h"
#include "common/io/Transport.h"
#include "daemon/usb/link/NuvoLinkTransport.h"
#include "daemon/usb/link/Parcel.h"
#include "fuzz/SocketTransport.h"
#include "usb/nuvo/LittleEndian.h"
#include "usb/nuvo/WUNP.h"
#include "usb/nuvo/buffer.h"

namespace {

namespace Fuzz = nexalis::Fuzz;
namespace IO = nexalis::IO;
namespace USB = nexalis::USB;
namespace parcel = nexalis::USB::parcel;
namespace le = nuvo::le;

constexpr uint64_t kSentBeforeReading = 3;

// The stream: reads give the input, writes are kept.
class MemorySocket : public IO::Socket {
 public:
  MemorySocket(const uint8_t* data, size_t size) : data_(data), size_(size) {}

  int Read(void* buffer, size_t length, int* error) override {
    const size_t take = closed_ ? 0 : std::min(length, size_ - at_);
    if (take == 0) {
      if (error) *error = closed_ ? 38 : 32;
      return 0;
    }
    std::memcpy(buffer, data_ + at_, take);
    at_ += take;
    if (error) *error = 0;
    return static_cast<int>(take);
  }
  int Write(const void* data, size_t length, int* error) override {
    if (closed_) {
      if (error) *error = 38;
      return -1;
    }
    const auto* bytes = static_cast<const uint8_t*>(data);
    written.insert(written.end(), bytes, bytes + length);
    if (error) *error = 0;
    return static_cast<int>(length);
  }
  bool IsOpen() override { return !closed_; }
  void Close() override { closed_ = true; }
  int GetType() override { return kTypeTCP; }  // read ahead, as over TCP and TLS

  std::vector<uint8_t> written;

 private:
  const uint8_t* data_;
  size_t size_;
  size_t at_ = 0;
  std::atomic<bool> closed_{false};  // closed from the transport's loop too
};

nuvo::buffer RequestParcel(uint32_t irp) {
  nuvo::WUNP_in::Ptr packet = nuvo::WUNP_in::make();
  packet->Irp = irp;
  packet->data = nuvo::buffer::create(8);
  size_t unused = 0;
  return nuvo::serializeWunp(*packet, 0, nuvo::kDirectionClient, unused);
}

// What the transport wrote: the parcels sent first, then acknowledgements.
void CheckWritten(const std::vector<uint8_t>& bytes) {
  size_t at = 0;
  uint64_t numbered = 0;
  while (at < bytes.size()) {
    if (bytes.size() - at < parcel::kHeaderBytes) std::abort();
    const uint32_t type = le::load32(bytes.data() + at);
    const uint32_t length = le::load32(bytes.data() + at + 4);
    at += parcel::kHeaderBytes;
    if (length > parcel::kMaxBodyBytes || bytes.size() - at < length) std::abort();
    if (numbered < kSentBeforeReading) {
      if (type != parcel::kTypeNumbered || le::load64(bytes.data() + at) != ++numbered) std::abort();
      at += length;  // the number, then the embedded parcel's header and body
      continue;
    }
    if (type != parcel::kTypeAck || length == 0 || length % parcel::kNumberBytes != 0) std::abort();
    for (uint32_t i = 0; i < length; i += parcel::kNumberBytes) {
      if (le::load64(bytes.data() + at + i) == 0) std::abort();
    }
    at += length;
  }
  if (numbered != kSentBeforeReading) std::abort();
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  static Fuzz::QuietDelegate delegate;
  static const nuvo::buffer request = RequestParcel(7);
  static const auto* const idle = new nexalis::Core::WorkLoop::Ptr(nexalis::Core::WorkLoop::Create("fuzz:idle"));
  {
    auto socket = std::make_shared<MemorySocket>(data, size);
    USB::NuvoLinkTransport::Ptr transport =
        USB::NuvoLinkTransport::Create(1, USB::Transport::kCompressionNone, true, std::make_shared<Fuzz::SocketTransport>(socket),
                                       delegate, *idle, USB::NuvoLinkTransport::Timing(), *idle);
    transport->SetEncryptionKey("fuzz key");
    for (uint64_t i = 0; i < kSentBeforeReading; ++i) {
      if (transport->SendPacket(nuvo::buffer::fromBytes(request.data(), request.size())) != 0) std::abort();
    }
    transport->ReadCurrentStream();
    if (transport.use_count() != 1) std::abort();  // a task or thread kept it
    transport.reset();
    CheckWritten(socket->written);
  }
  // The buffer cache would carry vectors from one input to the next.
  nuvo::buffer::clearCache();
  return 0;
}
