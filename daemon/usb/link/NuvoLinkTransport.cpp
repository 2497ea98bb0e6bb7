#include "daemon/usb/link/NuvoLinkTransport.h"

#include <algorithm>
#include <chrono>
#include <climits>
#include <cstring>
#include <thread>

#include "common/core/Errno.h"
#include "common/core/Logging.h"
#include "common/core/PathCounters.h"
#include "daemon/usb/link/LinkLog.h"
#include "daemon/usb/link/NuvoLinkHub.h"
#include "daemon/usb/link/Parcel.h"
#include "daemon/usb/link/ParcelReader.h"
#include "usb/nuvo/LittleEndian.h"
#include "usb/nuvo/WUNP.h"
#include "usb/nuvo/proxy/Device.h"

namespace nexalis::USB {

namespace {

namespace Logging = Core::Logging;
namespace le = nuvo::le;

constexpr int kLogChannel = LinkLog::kChannel;

int64_t NowMs() {
  return std::chrono::duration_cast<std::chrono::milliseconds>(std::chrono::steady_clock::now().time_since_epoch())
      .count();
}

// One line on the transport's logger ("conn_id:<id>").
using LinkLog::Log;

const char* Side(bool server) { return server ? "Server" : "Client"; }

// One socket call writes at most this much. Above the largest transfer of a
// request packet, so a parcel usually takes one call. (The write watch
// reads the socket's progress, which moves within a call too.)
constexpr size_t kWriteChunkBytes = 1 << 20;  // bytes

// The loop that watches the socket writes of every transport: a timer per
// transport while it writes, re-armed at most once per stall interval. It
// lives as long as the process (a timer may still run at exit).
const Core::WorkLoop::Ptr& WriteWatchLoop() {
  static const Core::WorkLoop::Ptr* const loop = [] {
    auto* created = new Core::WorkLoop::Ptr(Core::WorkLoop::Create("wl:parcel-writes"));
    (*created)->Launch(1);
    return created;
  }();
  return *loop;
}

// Reads exactly n bytes from the byte stream's socket on the reader thread,
// through a buffer of its own: the small parts of a parcel (prefix, number,
// header, short bodies) cost no system call each, and large bodies are read
// straight into their place. Sockets whose reads return what has come
// (TCP, UDT, an RDP channel) are read ahead; a TLS socket is not: it keeps
// the records it has taken and decrypts straight into the place asked for
// (a buffer here would cost a copy and save no system call). The others
// are asked for exactly what is due.
//
// After a large body the next parcel is likely large too: the buffer then
// reads ahead only what is asked plus a packet header, so the parcel's
// small parts come in one call and its data is not read into the buffer
// (which would cost a copy of it out again). A small body read returns to
// full read-ahead.
class SocketSource : public ParcelReader::Source {
 public:
  static constexpr size_t kBufferBytes = 64 << 10;  // bytes
  static constexpr size_t kDirectBytes = 16 << 10;  // bodies at least this long bypass the buffer
  // Read ahead after a large body, beyond what is asked.
  static constexpr size_t kShortReadAheadBytes = nuvo::kWunpHeaderBytes;  // bytes

  // direction: where the parcels read go (the path counters' copies).
  SocketSource(IO::Socket::Ptr socket, PathCounters::Direction direction)
      : socket_(std::move(socket)),
        direction_(direction),
        readAhead_(ReadsWhatHasCome(socket_->GetType())),
        decrypts_(socket_->GetType() == IO::Socket::kTypeTLS),
        // Not zeroed: only what the socket put there is ever read.
        buffer_(readAhead_ ? std::make_unique_for_overwrite<uint8_t[]>(kBufferBytes) : nullptr) {}

  static bool ReadsWhatHasCome(int type) {
    return type == IO::Socket::kTypeTCP || type == IO::Socket::kTypeUDT || type == IO::Socket::kTypeRDP;
  }

  size_t ReadExact(void* destination, size_t n, int& error) override {
    error = 0;
    auto* out = static_cast<uint8_t*>(destination);
    size_t count = 0;
    // Reads longer than a packet header are bodies: their size sets how far
    // the next small reads look ahead.
    if (n > nuvo::kWunpHeaderBytes) largeBodies_ = n >= kDirectBytes;
    while (count < n) {
      if (begin_ < end_) {
        const size_t take = std::min(n - count, end_ - begin_);
        std::memcpy(out + count, buffer_.get() + begin_, take);
        // Transfer data (not the prefix, number or headers of a parcel).
        if (n > nuvo::kWunpHeaderBytes) PathCounters::Copy(direction_, take);
        begin_ += take;
        count += take;
        continue;
      }
      // The rest of a large read goes straight to its place, however little
      // is left: a second pass through the buffer would copy it again.
      const bool direct = !readAhead_ || n >= kDirectBytes;
      uint8_t* into = direct ? out + count : buffer_.get();
      const size_t room = direct ? n - count
                                 : largeBodies_ ? std::min(kBufferBytes, n - count + kShortReadAheadBytes)
                                                : kBufferBytes;
      int code = 0;
      const int got = socket_->Read(into, std::min<size_t>(room, INT32_MAX), &code);
      if (got > 0) {
        if (direct) {
          // A TLS socket decrypts into the place: the data's one copy on
          // the way in (the parts of a parcel around it are not counted).
          if (decrypts_ && n > nuvo::kWunpHeaderBytes) PathCounters::Copy(direction_, static_cast<size_t>(got));
          count += static_cast<size_t>(got);
        } else {
          begin_ = 0;
          end_ = static_cast<size_t>(got);
        }
        continue;
      }
      if (code == Compat::kEAGAIN) continue;  // try again at once
      error = code != 0 ? code : Compat::kEPIPE;
      break;
    }
    return count;
  }

 private:
  IO::Socket::Ptr socket_;
  const PathCounters::Direction direction_;
  const bool readAhead_;
  const bool decrypts_;
  std::unique_ptr<uint8_t[]> buffer_;
  size_t begin_ = 0;
  size_t end_ = 0;
  bool largeBodies_ = false;  // the last body read was at least kDirectBytes
};

}  // namespace

// The reader thread's view of the transport: what ParcelReader finds goes to
// the transport's receiving steps.
class NuvoLinkTransport::Reader : public ParcelReader::Handler {
 public:
  Reader(NuvoLinkTransport& transport, IO::Transport::Ptr io, uint64_t generation)
      : transport_(transport), io_(std::move(io)), generation_(generation) {}

  void OnHeader() override {
    if (transport_.inactivity_limit_.load(std::memory_order_relaxed) > 0) transport_.RestartTimeout();
  }
  bool StillCurrent() override { return transport_.io_generation_.load() == generation_; }
  void OnAcknowledged(uint64_t number) override { transport_.sent_.Acknowledge(number); }
  ParcelReader::Number OnNumbered(uint64_t number) override {
    return transport_.received_.Check(number) == ReceivedParcels::Outcome::kRefused ? ParcelReader::Number::kRefused
                                                                                     : ParcelReader::Number::kAccepted;
  }
  bool OnParcel(uint32_t type, nuvo::buffer body, uint64_t number) override {
    return Deliver(number, [&](bool repeated) { return transport_.HandleParcel(type, std::move(body), repeated); });
  }
  bool OnPacket(uint32_t type, const uint8_t* header, nuvo::buffer data, uint64_t number) override {
    return Deliver(number, [&](bool repeated) {
      return transport_.HandlePacket(type, header, std::move(data), repeated);
    });
  }

 private:
  // Hands a parcel read whole to `handle` (which takes whether it was
  // received before) and acknowledges a numbered one.
  template <typename Handle>
  bool Deliver(uint64_t number, Handle&& handle) {
    if (number == 0) return handle(false);
    // Recorded once the parcel is whole: of two readers that both got it
    // (the old stream's and the new one's after a reconnect) one delivers it.
    const ReceivedParcels::Outcome outcome = transport_.received_.Record(number);
    if (outcome == ReceivedParcels::Outcome::kRefused) {
      return transport_.ProtocolError("parcel number %u is too far ahead of the first missing one",
                                      static_cast<uint32_t>(number));
    }
    const bool repeated = outcome == ReceivedParcels::Outcome::kRepeated;
    if (repeated) {
      Log(transport_.name_, Logging::kDebug, "parcel #%llu was received before: acknowledged, not delivered",
          static_cast<unsigned long long>(number));
    }
    const bool go = handle(repeated);
    // Acknowledged after it was handed on: a cut before this point makes the
    // peer send it again, and the copy is then only acknowledged.
    if (go) transport_.Acknowledge(number);
    return go;
  }

  NuvoLinkTransport& transport_;
  IO::Transport::Ptr io_;
  const uint64_t generation_;
};

NuvoLinkTransport::Ptr NuvoLinkTransport::Create(uint32_t connectionId, int compression, bool keepDevice,
                                                 IO::Transport::Ptr io, Delegate& delegate,
                                                 Core::WorkLoop::Ptr ownerLoop, Timing timing, Core::WorkLoop::Ptr loop) {
  return Ptr(new NuvoLinkTransport(connectionId, compression, keepDevice, std::move(io), delegate,
                                   std::move(ownerLoop), timing, std::move(loop)));
}

NuvoLinkTransport::NuvoLinkTransport(uint32_t connectionId, int compression, bool keepDevice, IO::Transport::Ptr io,
                                     Delegate& delegate, Core::WorkLoop::Ptr ownerLoop, Timing timing,
                                     Core::WorkLoop::Ptr loop)
    : connection_id_(connectionId),
      name_("conn_id:" + std::to_string(connectionId)),
      delegate_(delegate),
      owner_loop_(std::move(ownerLoop)),
      given_loop_(loop != nullptr),
      loop_(given_loop_ ? std::move(loop) : Core::WorkLoop::Create(("wl:" + name_).c_str())),
      timing_(timing),
      compression_(compression),
      reconnect_enabled_(keepDevice),
      io_(std::move(io)) {
  sent_.SetLimits(timing_.maxUnacknowledgedParcels, timing_.maxUnacknowledgedBytes);
  if (given_loop_) return;
  Log(name_, Logging::kDebug, "Launching WorkLoop...");
  loop_->Launch(1);
  Log(name_, Logging::kDebug, "WorkLoop launched.");
}

NuvoLinkTransport::~NuvoLinkTransport() {
  CancelInactivityTimer();
  if (uint64_t watch = write_watch_timer_.exchange(0)) WriteWatchLoop()->Cancel(watch);
  if (given_loop_) {
    // The loop runs on for its owner: only this transport's timers leave it.
    loop_->Cancel(forced_stage2_timer_);
  } else {
    Log(name_, Logging::kDebug, "Terminating WorkLoop...");
    loop_->Terminate(true);
    Log(name_, Logging::kDebug, "WorkLoop terminated.");
  }
  reconnect_enabled_ = false;
  std::lock_guard<std::mutex> lock(reconnect_lock_);
  if (given_loop_) loop_->Cancel(window_timer_);
  window_timer_ = 0;
}

std::shared_ptr<NuvoLinkHub> NuvoLinkTransport::GetHub() const { return hub_; }

IO::Transport::Ptr NuvoLinkTransport::CurrentIo(uint64_t* generation) {
  std::lock_guard<std::mutex> lock(reconnect_lock_);
  if (generation) *generation = io_generation_.load();
  return io_;
}

std::shared_ptr<const std::string> NuvoLinkTransport::KeyForSending() {
  std::lock_guard<std::mutex> lock(key_lock_);
  return encryption_ ? key_ : nullptr;
}

std::shared_ptr<const std::string> NuvoLinkTransport::KeyForReceiving() {
  std::lock_guard<std::mutex> lock(key_lock_);
  return key_;
}

// --- launch -----------------------------------------------------------------

bool NuvoLinkTransport::LaunchUSBServer(const BaseDevice::Ptr& device, int inactivitySeconds, int multiconn) {
  auto usbDevice = std::dynamic_pointer_cast<Device>(device);
  if (!usbDevice) {
    Log(name_, Logging::kError, "LaunchUSBServer: no USB device to serve");
    return false;
  }
  server_ = true;
  inactivity_limit_ = std::max(inactivitySeconds, 0);
  hub_ = NuvoLinkHub::AcquireForDevice(usbDevice, multiconn == 1);
  auto self = shared_from_this();
  return loop_->Perform([self] {
    // The owner hears the hub's real start-up result; a failed one then
    // takes the connection down.
    const int status = self->LaunchReadAndThread();
    self->OnLaunched(status);
    if (status != 0) self->ForceDisconnect();
  });
}

bool NuvoLinkTransport::LaunchUSBClient(int inactivitySeconds) {
  server_ = false;
  inactivity_limit_ = std::max(inactivitySeconds, 0);
  hub_ = NuvoLinkHub::Acquire(std::to_string(connection_id_));
  auto self = shared_from_this();
  return loop_->Perform([self] {
    if (self->LaunchReadAndThread() != 0) self->ForceDisconnect();
  });
}

bool NuvoLinkTransport::LaunchCOMServer(const BaseDevice::Ptr&, int) { return false; }
bool NuvoLinkTransport::LaunchCOMClient(const std::string&, int) { return false; }
void NuvoLinkTransport::SetComportName(const std::string&) {}

int NuvoLinkTransport::LaunchReadAndThread() {
  if (inactivity_limit_ > 0) RestartTimeout();
  StartReader();
  if (!hub_) return 0;
  std::weak_ptr<NuvoLinkTransport> weak = weak_from_this();
  return hub_->Startup(shared_from_this(), [weak](int status) {
    if (auto self = weak.lock()) self->OnLaunched(status);
  });
}

bool NuvoLinkTransport::StartReader() {
  uint64_t generation = 0;
  IO::Transport::Ptr io;
  {
    std::lock_guard<std::mutex> lock(reconnect_lock_);
    io = io_;
    generation = io_generation_.load();
  }
  if (!io) {
    Log(name_, Logging::kError, "there is no transport to read from");
    return false;
  }
  auto self = shared_from_this();
  std::thread([self, io, generation] { self->NetworkWorker(io, generation); }).detach();
  return true;
}

void NuvoLinkTransport::OnLaunched(int status) {
  if (!loop_->IsInWorkerThread()) {
    auto self = shared_from_this();
    loop_->Perform([self, status] { self->OnLaunched(status); });
    return;
  }
  terminating_ = false;
  Logging::Logger logger(name_.c_str(), kLogChannel);
  logger.Info(server_ ? "Physical device is shared." : "Virtual device created.");
  Delegate* delegate = &delegate_;
  const uint32_t id = connection_id_;
  const bool server = server_;
  auto self = shared_from_this();
  owner_loop_->Perform([self, delegate, id, server, status] { delegate->UTLaunched(id, server, status); });
}

// --- receiving ----------------------------------------------------------------

void NuvoLinkTransport::ReadCurrentStream() {
  uint64_t generation = 0;
  IO::Transport::Ptr io = CurrentIo(&generation);
  if (io) NetworkWorker(std::move(io), generation);
}

void NuvoLinkTransport::NetworkWorker(IO::Transport::Ptr io, uint64_t generation) {
  IO::Socket::Ptr socket = io->GetSocket();
  if (!socket) return;
  SocketSource source(socket, server_ ? PathCounters::Direction::kOut : PathCounters::Direction::kIn);
  Reader reader(*this, io, generation);
  ParcelReader parcels(source, reader);
  ParcelReader::Result result;
  do {
    result = parcels.ReadOne();
  } while (result == ParcelReader::Result::kContinue);
  switch (result) {
    case ParcelReader::Result::kFailure: {
      Log(name_, Logging::kError, "%s", parcels.GetError().c_str());
      auto self = shared_from_this();
      loop_->Perform([self, generation] { self->MaybeReconnect(generation); });
      break;
    }
    case ParcelReader::Result::kProtocolError:
      Log(name_, Logging::kError, "%s", parcels.GetError().c_str());
      Log(name_, Logging::kDebug, "error during handling incoming packet - force disconnect");
      ForceDisconnect();
      break;
    default:
      break;
  }
  Log(name_, Logging::kDebug, "#UT network worker stopped");
}

bool NuvoLinkTransport::ProtocolError(const char* format, uint32_t value) {
  if (Logging::GetLevel(kLogChannel) >= Logging::kError) {
    Logging::Logger logger(name_.c_str(), kLogChannel);
    logger.Log(Logging::kError, format, value);
  }
  Log(name_, Logging::kDebug, "error during handling incoming packet - force disconnect");
  ForceDisconnect();
  return false;
}

bool NuvoLinkTransport::HandleParcel(uint32_t type, nuvo::buffer body, bool repeated) {
  // RESET and SetCompress are judged by the body on the wire; a request
  // packet by the body it expands to.
  switch (parcel::Classify(type, body.size())) {
    case parcel::Dispatch::kPacket:
      break;
    case parcel::Dispatch::kReset:
      return repeated || HandleReset();
    case parcel::Dispatch::kSetCompress:
      if (!repeated && !terminating_) ChangeCompression(parcel::SetCompressAlgorithm(type), false);
      return true;
    case parcel::Dispatch::kPacketSizeError:
      return ProtocolError("Irp packet size error", type);
    case parcel::Dispatch::kResetSizeError:
      return ProtocolError("Reset packet size error", type);
    case parcel::Dispatch::kSetCompressSizeError:
      return ProtocolError("SetCompress packet size error", type);
    case parcel::Dispatch::kUnknown:
      return ProtocolError("Unknown packet type (0x%x) received.", type);
  }
  std::shared_ptr<const std::string> key;
  if ((type & parcel::kFlagEnciphered) != 0) {
    key = KeyForReceiving();
    if (!key || key->empty()) return ProtocolError("enciphered parcel (type 0x%x) but no key is set", type);
  }
  uint64_t regrowths = 0;
  const size_t hint = static_cast<size_t>(largest_request_packet_.load(std::memory_order_relaxed));
  body = parcel::DecodeBody(type, std::move(body), key ? std::string_view(*key) : std::string_view(), hint,
                            &regrowths);
  if (regrowths != 0) decompression_regrowths_ += regrowths;
  // A body that did not expand is as empty as none.
  if (body.empty()) return ProtocolError("Irp packet size error", type);
  return HandleIrp(std::move(body), repeated);
}

bool NuvoLinkTransport::HandleIrp(nuvo::buffer body, bool repeated) {
  NoteRequestPacketSize(body.size());
  if (terminating_ || repeated) return true;
  if (body.size() < nuvo::kWunpHeaderBytes) {
    // Nothing a translator could read: dropped with its line.
    Log(name_, Logging::kError, "request packet of %zu bytes is shorter than its header; dropped", body.size());
    return true;
  }
  std::shared_ptr<nuvo::WUNP_in> packet = nuvo::receiveWunp(body);
  // The packet's data is a copy of the body's.
  if (packet && !packet->data.empty()) {
    PathCounters::Copy(server_ ? PathCounters::Direction::kOut : PathCounters::Direction::kIn, packet->data.size());
  }
  if (const std::shared_ptr<NuvoLinkHub> hub = hub_) hub->SendDataToDriver(shared_from_this(), packet);
  return true;
}

bool NuvoLinkTransport::HandlePacket(uint32_t type, const uint8_t* header, nuvo::buffer data, bool repeated) {
  (void)type;  // a plain request packet: nothing to decode
  NoteRequestPacketSize(nuvo::kWunpHeaderBytes + data.size());
  if (terminating_ || repeated) return true;
  std::shared_ptr<nuvo::WUNP_in> packet = nuvo::receiveWunp(header, std::move(data));
  if (const std::shared_ptr<NuvoLinkHub> hub = hub_) hub->SendDataToDriver(shared_from_this(), packet);
  return true;
}

void NuvoLinkTransport::NoteRequestPacketSize(size_t bytes) {
  uint64_t largest = largest_request_packet_.load(std::memory_order_relaxed);
  while (bytes > largest && !largest_request_packet_.compare_exchange_weak(largest, bytes)) {
  }
}

bool NuvoLinkTransport::HandleReset() {
  Log(name_, Logging::kDebug, "Got RESET packet");
  if (terminating_) return false;
  // Only the sharing side sends RESET.
  if (server_) return ProtocolError("RESET (type 0x%x) received on the sharing side", parcel::kTypeReset);
  const std::shared_ptr<NuvoLinkHub> hub = hub_;
  if (!hub) return false;
  return hub->Startup(shared_from_this(), nullptr) == 0;
}

// --- inactivity ---------------------------------------------------------------

void NuvoLinkTransport::RestartTimeout() {
  // Each received header moves the deadline: the time is noted here and the
  // one armed timer looks at it when it fires, so a busy stream costs no
  // timer work per parcel.
  had_traffic_.store(true, std::memory_order_relaxed);
  last_activity_ms_.store(NowMs(), std::memory_order_relaxed);
  std::lock_guard<std::mutex> lock(inactivity_lock_);
  if (inactivity_timer_ == 0) {
    ArmInactivityTimerLocked(static_cast<int64_t>(inactivity_limit_.load()) * timing_.inactivityUnitMs);
  }
}

void NuvoLinkTransport::ArmInactivityTimerLocked(int64_t delayMs) {
  std::weak_ptr<NuvoLinkTransport> weak = weak_from_this();
  inactivity_timer_ = loop_->PerformAfter(delayMs, [weak] {
    if (auto self = weak.lock()) self->OnInactivityTimer();
  });
}

void NuvoLinkTransport::OnInactivityTimer() {
  const int64_t limitMs = static_cast<int64_t>(inactivity_limit_.load()) * timing_.inactivityUnitMs;
  {
    std::lock_guard<std::mutex> lock(inactivity_lock_);
    if (inactivity_timer_ == 0) return;  // cancelled meanwhile
    inactivity_timer_ = 0;
    const int64_t idle = NowMs() - last_activity_ms_.load(std::memory_order_relaxed);
    if (limitMs > 0 && idle < limitMs) {
      ArmInactivityTimerLocked(limitMs - idle);
      return;
    }
  }
  Log(name_, Logging::kDebug, "Terminating connection due to inactivity...");
  delegate_.UTDisconnect(connection_id_);
  Log(name_, Logging::kDebug, "Terminated connection due to timeout.");
}

void NuvoLinkTransport::CancelInactivityTimer() {
  std::lock_guard<std::mutex> lock(inactivity_lock_);
  if (inactivity_timer_ != 0) loop_->Cancel(inactivity_timer_);
  inactivity_timer_ = 0;
}

void NuvoLinkTransport::PollActivity(bool& hadTraffic, uint32_t& inactivitySeconds) {
  hadTraffic = had_traffic_.exchange(false);
  inactivitySeconds = static_cast<uint32_t>(inactivity_limit_.load());
}

// --- sending ------------------------------------------------------------------

int NuvoLinkTransport::SendPacket(const nuvo::buffer& packet) {
  if (packet.size() < parcel::kFreeBytes + parcel::kHeaderBytes) return 22;
  nuvo::buffer parcel = packet;
  const std::shared_ptr<const std::string> key = KeyForSending();
  if (!parcel::PreparePacket(parcel, compression_.load(std::memory_order_relaxed),
                             key ? std::string_view(*key) : std::string_view())) {
    return 0;  // kinds 4 and up stay on this computer
  }
  bool endedLink = false;
  uint64_t generation = io_generation_.load();
  const int result = SendParcel(parcel, &endedLink, &generation);
  if (result != 0 && !endedLink) {
    auto self = shared_from_this();
    loop_->Perform([self, generation] { self->MaybeReconnect(generation); });
  }
  return result;
}

int NuvoLinkTransport::SendPacket(const nuvo::buffer& head, const nuvo::buffer& data) {
  if (data.empty()) return SendPacket(head);
  if (head.size() < parcel::kFreeBytes + parcel::kHeaderBytes) return 22;
  const IO::Transport::Ptr io = CurrentIo();
  const IO::Socket::Ptr socket = io ? io->GetSocket() : nullptr;
  // A socket replaced after this look still takes the pieces, one write each.
  if (socket && socket->GathersWrites() && compression_.load(std::memory_order_relaxed) == nuvo::kCompressNone &&
      !reconnect_enabled_ && !KeyForSending()) {
    nuvo::buffer own = head;
    if (!parcel::PreparePacketHead(own, data.size())) return 0;  // kinds 4 and up stay on this computer
    uint64_t generation = io_generation_.load();
    const int result = SendGathered(own, data, &generation);
    if (result != 0) {
      auto self = shared_from_this();
      loop_->Perform([self, generation] { self->MaybeReconnect(generation); });
    }
    return result;
  }
  nuvo::buffer parcel = nuvo::buffer::createForOverwrite(head.size() + data.size());
  std::memcpy(parcel.data(), head.data(), head.size());
  std::memcpy(parcel.data() + head.size(), data.data(), data.size());
  PathCounters::Copy(server_ ? PathCounters::Direction::kIn : PathCounters::Direction::kOut, data.size());
  return SendPacket(parcel);
}

int NuvoLinkTransport::SendReset() { return SendParcel(parcel::MakeControlParcel(parcel::kTypeReset)); }

// Parcels are written to the stream's socket on the sender's own thread,
// not handed to the byte stream's send loop: no thread hand-off per parcel.
// The transport is the stream's only writer once it has it.
int NuvoLinkTransport::SendParcel(const nuvo::buffer& p, bool* endedLink, uint64_t* generation) {
  if (p.empty() || terminating_) return 0;
  nuvo::buffer parcel = p;
  if (reconnect_enabled_) return SendNumbered(parcel, endedLink, generation);
  TakeWriteTurn();
  uint64_t current = 0;
  const IO::Transport::Ptr io = CurrentIo(&current);
  const IO::Socket::Ptr socket = io ? io->GetSocket() : nullptr;
  if (generation) *generation = current;
  const int result = socket ? WriteOnTurn(socket, current, parcel.data() + parcel::kFreeBytes,
                                          parcel.size() - parcel::kFreeBytes)
                            : 22;
  ReleaseWriteTurn();
  return result;
}

int NuvoLinkTransport::SendGathered(const nuvo::buffer& head, const nuvo::buffer& data, uint64_t* generation) {
  if (terminating_) return 0;
  TakeWriteTurn();
  uint64_t current = 0;
  const IO::Transport::Ptr io = CurrentIo(&current);
  const IO::Socket::Ptr socket = io ? io->GetSocket() : nullptr;
  if (generation) *generation = current;
  IO::Socket::Piece pieces[2] = {{head.data() + parcel::kFreeBytes, head.size() - parcel::kFreeBytes},
                                 {data.data(), data.size()}};
  const int result = socket ? WriteOnTurn(socket, current, pieces, 2) : 22;
  ReleaseWriteTurn();
  return result;
}

int NuvoLinkTransport::SendNumbered(nuvo::buffer& parcel, bool* endedLink, uint64_t* generation) {
  for (;;) {
    if (WaitForRoom(parcel.size()) == Room::kNoAcknowledgement) {
      // A protocol error: the connection ends (once, whichever sender saw it).
      if (!unacknowledged_end_.exchange(true)) {
        Log(name_, Logging::kError, "the peer acknowledged none of %zu parcels (%zu bytes) for %lld ms",
            sent_.Size(), sent_.Bytes(), static_cast<long long>(timing_.acknowledgementWaitMs));
        Log(name_, Logging::kDebug, "the peer does not acknowledge - force disconnect");
        ForceDisconnect();
      }
      if (endedLink) *endedLink = true;
      return Compat::kETIMEDOUT;
    }
    // Numbered and stored on the turn: parcels go out in number order, and
    // none between a new stream's publication and its resend.
    TakeWriteTurn();
    uint64_t current = 0;
    const IO::Transport::Ptr io = CurrentIo(&current);
    if (terminating_) {
      ReleaseWriteTurn();
      return 0;
    }
    if (io && !sent_.HasRoom(parcel.size())) {
      ReleaseWriteTurn();  // another sender took the room first
      continue;
    }
    uint64_t number = sequence_.fetch_add(1) + 1;
    if (number == 0) number = sequence_.fetch_add(1) + 1;  // never 0, also after the counter wraps
    parcel::WriteNumberedPrefix(parcel, number);
    sent_.Store(number, parcel);
    if (generation) *generation = current;
    int result = 0;
    if (!io) {
      Log(name_, Logging::kDebug, "no transport to send parcel, pretend it's ok");
    } else if (const IO::Socket::Ptr socket = io->GetSocket()) {
      result = WriteOnTurn(socket, current, parcel.data(), parcel.size());
    } else {
      result = 22;
    }
    ReleaseWriteTurn();
    return result;
  }
}

NuvoLinkTransport::Room NuvoLinkTransport::WaitForRoom(size_t bytes) {
  if (sent_.HasRoom(bytes)) return Room::kGo;
  // Without a stream the store takes what comes: the reconnect window
  // bounds that time, and the resend empties it.
  uint64_t wakes = sent_.Wakes();
  uint64_t generation = 0;
  if (terminating_ || !CurrentIo(&generation)) return Room::kGo;
  uint64_t acknowledged = sent_.AcknowledgedCount();
  auto deadline = std::chrono::steady_clock::now() + std::chrono::milliseconds(timing_.acknowledgementWaitMs);
  for (;;) {
    const auto now = std::chrono::steady_clock::now();
    const int64_t leftMs = std::chrono::duration_cast<std::chrono::milliseconds>(deadline - now).count();
    if (sent_.WaitForRoom(bytes, std::max<int64_t>(leftMs, 0), wakes)) return Room::kGo;
    if (terminating_ || io_generation_.load() != generation) return Room::kGo;
    const uint64_t count = sent_.AcknowledgedCount();
    if (count != acknowledged) {
      // A slow peer: its acknowledgements come, only not fast enough yet.
      acknowledged = count;
      deadline = std::chrono::steady_clock::now() + std::chrono::milliseconds(timing_.acknowledgementWaitMs);
      continue;
    }
    if (std::chrono::steady_clock::now() >= deadline) return Room::kNoAcknowledgement;
  }
}

void NuvoLinkTransport::TakeWriteTurn() {
  std::unique_lock<std::mutex> lock(write_lock_);
  write_turn_.wait(lock, [this] { return !writing_; });
  writing_ = true;
}

void NuvoLinkTransport::ReleaseWriteTurn() {
  // Acknowledgements the reader left meanwhile go out first; the check and
  // the release are one step, so none is left behind with no writer.
  for (;;) {
    {
      std::lock_guard<std::mutex> lock(write_lock_);
      if (pending_acks_.empty()) {
        writing_ = false;
        break;
      }
    }
    FlushAcknowledgementsOnTurn();
  }
  write_turn_.notify_one();
}

void NuvoLinkTransport::FlushAcknowledgementsOnTurn() {
  {
    std::lock_guard<std::mutex> lock(write_lock_);
    if (pending_acks_.empty()) return;
    acks_to_write_.swap(pending_acks_);
  }
  uint64_t generation = 0;
  const IO::Transport::Ptr io = CurrentIo(&generation);
  const IO::Socket::Ptr socket = io ? io->GetSocket() : nullptr;
  // Without a stream they stay unacknowledged: the peer sends those parcels
  // again on the next one.
  constexpr size_t kMaxNumbers = parcel::kMaxBodyBytes / parcel::kNumberBytes;  // the peer's limit
  for (size_t first = 0; socket && first < acks_to_write_.size(); first += kMaxNumbers) {
    // One acknowledgement lists every number waiting.
    const size_t count = std::min(kMaxNumbers, acks_to_write_.size() - first);
    ack_parcel_.resize(parcel::kHeaderBytes + parcel::kNumberBytes * count);
    le::store32(ack_parcel_.data(), parcel::kTypeAck);
    le::store32(ack_parcel_.data() + 4, static_cast<uint32_t>(parcel::kNumberBytes * count));
    for (size_t i = 0; i < count; ++i) {
      le::store64(ack_parcel_.data() + parcel::kHeaderBytes + parcel::kNumberBytes * i, acks_to_write_[first + i]);
    }
    // A failed write fails the stream's reader too, which acts on it.
    if (WriteOnTurn(socket, generation, ack_parcel_.data(), ack_parcel_.size()) != 0) break;
  }
  acks_to_write_.clear();
}

int NuvoLinkTransport::WriteOnTurn(const IO::Socket::Ptr& socket, uint64_t generation, const uint8_t* data,
                                   size_t length) {
  IO::Socket::Piece piece{data, length};
  return WriteOnTurn(socket, generation, &piece, 1);
}

int NuvoLinkTransport::WriteOnTurn(const IO::Socket::Ptr& socket, uint64_t generation, IO::Socket::Piece* pieces,
                                   size_t count) {
  write_generation_.store(generation);
  size_t first = 0;  // pieces before it are written; the pieces are moved past what went out
  for (;;) {
    while (first < count && pieces[first].length == 0) ++first;
    if (first == count) return 0;
    // At most kWriteChunkBytes per call, cut at the piece where they end.
    IO::Socket::Piece call[2];
    size_t used = 0;
    size_t room = kWriteChunkBytes;
    for (size_t i = first; i < count && used < 2 && room > 0; ++i) {
      const size_t take = std::min(pieces[i].length, room);
      call[used++] = {pieces[i].data, take};
      room -= take;
    }
    write_since_ms_.store(NowMs());
    WatchWrite(*socket);
    int error = 0;
    const int n = used == 1 ? socket->Write(call[0].data, call[0].length, &error)
                            : socket->WriteGather(call, used, &error);
    write_since_ms_.store(0);
    if (n > 0) {
      for (auto left = static_cast<size_t>(n); left > 0 && first < count;) {
        const size_t step = std::min(left, pieces[first].length);
        pieces[first].data = static_cast<const uint8_t*>(pieces[first].data) + step;
        pieces[first].length -= step;
        left -= step;
        if (pieces[first].length == 0) ++first;
      }
      continue;
    }
    if (error == Compat::kEAGAIN) continue;
    // A closed stream that gives no code is a failure too.
    return error != 0 ? error : 32;
  }
}

// The write watch: armed by the first piece written while it is not, it
// looks at the piece in progress when it fires and either re-arms for the
// rest of the stall interval, ends (no write in progress), or closes the
// stream whose writes moved no byte for writeStallMs. Bytes move while a
// large write call blocks: the socket's write progress tells, so a slow
// stream whose peer still reads lives on however long one call takes. The
// write then fails and the stream's reader with it: a reconnect attempt or
// the end of the connection follows.
void NuvoLinkTransport::WatchWrite(IO::Socket& socket) {
  if (write_watch_armed_.load() || write_watch_armed_.exchange(true)) return;
  write_progress_.store(socket.GetWriteProgress());
  write_progress_ms_.store(NowMs());
  ArmWriteWatch(timing_.writeStallMs);
}

void NuvoLinkTransport::ArmWriteWatch(int64_t delayMs) {
  std::weak_ptr<NuvoLinkTransport> weak = weak_from_this();
  write_watch_timer_.store(WriteWatchLoop()->PerformAfter(delayMs, [weak] {
    if (auto self = weak.lock()) self->OnWriteWatch();
  }));
}

void NuvoLinkTransport::OnWriteWatch() {
  int64_t since = write_since_ms_.load();
  if (since == 0) {
    write_watch_armed_.store(false);
    // A piece that began after the load may have found the watch still armed.
    since = write_since_ms_.load();
    if (since == 0 || write_watch_armed_.exchange(true)) return;
  }
  const int64_t now = NowMs();
  const uint64_t generation = write_generation_.load();
  uint64_t current = 0;
  const IO::Transport::Ptr io = CurrentIo(&current);
  const IO::Socket::Ptr socket = io && current == generation ? io->GetSocket() : nullptr;
  if (socket) {
    const uint64_t progress = socket->GetWriteProgress();
    if (progress != write_progress_.load()) {
      write_progress_.store(progress);
      write_progress_ms_.store(now);
    }
  }
  const int64_t stalled = now - std::max(since, write_progress_ms_.load());
  if (stalled < timing_.writeStallMs || write_since_ms_.load() != since) {
    ArmWriteWatch(std::max<int64_t>(timing_.writeStallMs - stalled, 1));
    return;
  }
  write_watch_armed_.store(false);  // the next piece arms it again
  if (!socket) return;  // a replaced stream: closed when it was replaced
  Log(name_, Logging::kError, "no byte could be written to the stream for %lld ms: closing it",
      static_cast<long long>(stalled));
  // Closed on a thread of its own: this loop watches the writes of every
  // link, and a close that waits (for a peer, a lock) must hold none of them.
  std::thread([socket] { socket->Close(); }).detach();
}

void NuvoLinkTransport::Acknowledge(uint64_t number) {
  {
    std::lock_guard<std::mutex> lock(write_lock_);
    pending_acks_.push_back(number);
    // The reader never waits for a writer (two readers waiting for their
    // writers on two full streams would stop both): the writer in turn sends
    // the acknowledgement before it gives the turn back.
    if (writing_) return;
    writing_ = true;
  }
  ReleaseWriteTurn();  // the reader's turn: writes what is pending, then gives it back
}

void NuvoLinkTransport::SetCompression(int algorithm) { ChangeCompression(algorithm, true); }

void NuvoLinkTransport::ChangeCompression(int algorithm, bool tellPeer) {
  compression_ = algorithm;
  Json::Value parameters(Json::objectValue);
  parameters["zip"] = parcel::CompressionName(algorithm);
  Delegate* delegate = &delegate_;
  const uint32_t id = connection_id_;
  auto self = shared_from_this();
  owner_loop_->Perform([self, delegate, id, parameters] { delegate->UTUpdated(id, parameters); });
  if (tellPeer) SendParcel(parcel::MakeControlParcel(parcel::SetCompressType(algorithm)));
}

void NuvoLinkTransport::SetEncryptionKey(const std::string& key) {
  {
    std::lock_guard<std::mutex> lock(key_lock_);
    key_ = std::make_shared<const std::string>(key);
    encryption_ = true;
  }
  Log(name_, Logging::kDebug, "#UT set & enable encryption key");
}

void NuvoLinkTransport::DisableReconnect() { reconnect_enabled_ = false; }
bool NuvoLinkTransport::IsReconnectEnabled() { return reconnect_enabled_; }

void NuvoLinkTransport::GetStatistics(uint64_t& received, uint64_t& sent) {
  IO::Transport::Ptr io;
  {
    std::lock_guard<std::mutex> lock(reconnect_lock_);
    io = io_;
    received = replaced_received_;
    sent = replaced_sent_;
  }
  if (io) {
    uint64_t r = 0, s = 0;
    io->GetStatistics(r, s);
    received += r;
    sent += s;
  }
}

// --- reconnect ----------------------------------------------------------------

void NuvoLinkTransport::MaybeReconnect(uint64_t generation) {
  Log(name_, Logging::kDebug, "#UT maybe reconnect?");
  if (io_generation_.load() != generation || retiring_generation_.load() == generation) {
    // A sender's or reader's failure on a stream replaced meanwhile.
    Log(name_, Logging::kDebug, "#UT the failed stream was replaced already");
    return;
  }
  if (!reconnect_enabled_ || terminating_) {
    Log(name_, Logging::kDebug, "#UT no reconnect enabled - force disconnect");
    ForceDisconnect();
    return;
  }
  Log(name_, Logging::kDebug, "#UT reconnect attempt");
  {
    std::lock_guard<std::mutex> lock(inactivity_lock_);
    if (inactivity_timer_ != 0) {
      loop_->Cancel(inactivity_timer_);
      Log(name_, Logging::kDebug, "#UT suspend inactivity timeout");
    }
  }
  IO::Transport::Ptr old;
  {
    std::lock_guard<std::mutex> lock(reconnect_lock_);
    if (reconnecting_) {
      Log(name_, Logging::kDebug, "#UT reconnect already in progress");
      return;
    }
    reconnecting_ = true;
    old = std::move(io_);
    io_.reset();
    io_generation_.fetch_add(1);
    window_start_ = std::chrono::time_point_cast<std::chrono::microseconds>(std::chrono::system_clock::now());
    window_seconds_ = kReconnectWindowSeconds;
  }
  sent_.Wake();  // senders waiting for room on the failed stream look again
  Log(name_, Logging::kDebug, "#UT about to reconnect - transport is cleared");
  if (old) {
    uint64_t r = 0, s = 0;
    old->GetStatistics(r, s);
    {
      std::lock_guard<std::mutex> lock(reconnect_lock_);
      replaced_received_ += r;
      replaced_sent_ += s;
    }
    // The failed stream is closed, so its reader and any sender still
    // inside it come out instead of holding a thread and a socket.
    old->Shutdown();
  }
  auto self = shared_from_this();
  loop_->Perform([self] {
    if (!self->delegate_.UTReconnect(self->connection_id_)) {
      Log(self->name_, Logging::kDebug, "#UT Failed to start reconnect of conn #%u", self->connection_id_);
      self->ForceDisconnect();
      return;
    }
    {
      std::lock_guard<std::mutex> lock(self->reconnect_lock_);
      if (self->reconnecting_) {
        Log(self->name_, Logging::kDebug, "#UT start timeout for reconnect");
        std::weak_ptr<NuvoLinkTransport> weak = self;
        self->window_timer_ = self->loop_->PerformAfter(self->timing_.reconnectWindowMs, [weak] {
          if (auto transport = weak.lock()) transport->ForceDisconnect();
        });
      }
    }
    Log(self->name_, Logging::kDebug, "#UT reconnect was initialized");
  });
}

bool NuvoLinkTransport::SetIoTransport(const IO::Transport::Ptr& io, const std::string& key) {
  Log(name_, Logging::kDebug, "#UT new transport for connection!");
  {
    std::lock_guard<std::mutex> lock(key_lock_);
    if (key.empty()) {
      encryption_ = false;
      Log(name_, Logging::kDebug, "#UT disable encryption for new transport");
    } else {
      if (!key_ || key_->empty()) {
        key_ = std::make_shared<const std::string>(key);
        Log(name_, Logging::kDebug, "#UT set encryption key");
      }
      encryption_ = true;
      Log(name_, Logging::kDebug, "#UT enable encryption for new transport");
    }
  }
  Log(name_, Logging::kDebug, "#UT resend parcels: %s", sent_.Describe().c_str());
  // The old stream is shut before the turn is taken, so a writer blocked in
  // it fails at once and gives the turn back: waiting for the turn first
  // would hold this caller (the session's loop) until the write watch ended
  // that write. Its failure, and its reader's, are those of a stream being
  // replaced: they start no reconnect. A numbered parcel it was writing is
  // in the store and goes out again on the new stream.
  IO::Transport::Ptr retired;
  {
    std::lock_guard<std::mutex> lock(reconnect_lock_);
    if (io_ && io_ != io) {
      retired = io_;
      retiring_generation_.store(io_generation_.load());
    }
  }
  if (retired) retired->Shutdown();
  // The turn is held from before the new stream is published until the
  // resend is written: parcels are numbered and stored on the turn, so the
  // store holds every parcel still to resend, and none newer reaches the new
  // stream before them.
  TakeWriteTurn();
  IO::Transport::Ptr old;
  uint64_t generation = 0;
  std::vector<std::pair<uint64_t, nuvo::buffer>> resend;
  sent_.ForEach(
      [&] {
        std::lock_guard<std::mutex> lock(reconnect_lock_);
        old = std::move(io_);
        io_ = io;
        generation = io_generation_.fetch_add(1) + 1;
        if (reconnecting_) {
          reconnecting_ = false;
          loop_->Cancel(window_timer_);
        }
      },
      [&](uint64_t number, const nuvo::buffer& parcel) { resend.emplace_back(number, parcel); });
  sent_.Wake();  // senders waiting for room on the old stream look again
  if (old) {
    uint64_t r = 0, s = 0;
    old->GetStatistics(r, s);
    {
      std::lock_guard<std::mutex> lock(reconnect_lock_);
      replaced_received_ += r;
      replaced_sent_ += s;
    }
    if (old != io) old->Shutdown();
  }
  // The reader runs before the resend: the peer's acknowledgements (and its
  // own resend) are read while ours are written, so two large backlogs
  // cannot block each other; what it acknowledges meanwhile goes out between
  // the resent parcels.
  const bool reading = StartReader();
  const IO::Socket::Ptr socket = io ? io->GetSocket() : nullptr;
  if (socket && !resend.empty()) {
    // Written on a thread of its own, which holds the turn until the resend
    // is out: the caller (the session's loop) never waits for the peer to
    // take it. A stream replaced or closed meanwhile ends it.
    auto self = shared_from_this();
    std::thread([self, socket, generation, resend = std::move(resend)] {
      self->WriteResend(socket, generation, resend);
    }).detach();
  } else {
    ReleaseWriteTurn();
  }
  Log(name_, Logging::kDebug, "#UT already received parcels: %s", received_.Describe().c_str());
  if (inactivity_limit_ > 0) RestartTimeout();
  return reading;
}

void NuvoLinkTransport::WriteResend(const IO::Socket::Ptr& socket, uint64_t generation,
                                    const std::vector<std::pair<uint64_t, nuvo::buffer>>& resend) {
  for (const auto& [number, parcel] : resend) {
    // The new stream failed too: its reader says so.
    if (WriteOnTurn(socket, generation, parcel.data(), parcel.size()) != 0) break;
    FlushAcknowledgementsOnTurn();
  }
  ReleaseWriteTurn();
}

bool NuvoLinkTransport::IsReconnecting() {
  std::lock_guard<std::mutex> lock(reconnect_lock_);
  return reconnecting_;
}

bool NuvoLinkTransport::GetReconnectInfo(TimePoint& start, uint64_t& seconds) {
  std::lock_guard<std::mutex> lock(reconnect_lock_);
  if (!reconnecting_) return false;
  start = window_start_;
  seconds = window_seconds_;
  return true;
}

// --- termination --------------------------------------------------------------

void NuvoLinkTransport::Terminate() {
  CancelInactivityTimer();
  if (!loop_->IsInWorkerThread()) {
    auto self = shared_from_this();
    loop_->Perform([self] { self->Terminate(); });
    return;
  }
  const bool server = server_;
  if (terminating_) {
    Stage2();
    return;
  }
  terminating_ = true;
  sent_.Wake();  // a sender waiting for room gives up
  Log(name_, Logging::kDebug, "Started stage#1 of %s termination...", Side(server));
  auto self = shared_from_this();
  if (!server) {
    if (hub_) {
      hub_->ReleaseDriverDevice(self, ClosedCompletion());
    }
  } else if (IO::Transport::Ptr io = CurrentIo()) {
    io->Shutdown();
  }
  Log(name_, Logging::kDebug, "Stage#1 of %s termination complete (scheduled forced Stage#2).", Side(server));
  std::weak_ptr<NuvoLinkTransport> weak = self;
  forced_stage2_timer_ = loop_->PerformAfter(timing_.forcedStage2Ms, [weak] {
    if (auto transport = weak.lock()) transport->Terminate();
  });
  if (server && IsReconnecting()) Stage2();
}

void NuvoLinkTransport::Stage2() {
  const bool server = server_;
  Log(name_, Logging::kDebug, "Started stage#2 of %s termination...", Side(server));
  loop_->Cancel(forced_stage2_timer_);
  auto self = shared_from_this();
  if (!server) {
    if (IO::Transport::Ptr io = CurrentIo()) {
      Log(name_, Logging::kDebug, "trying to shutdown a transport...");
      io->Shutdown();
    }
    if (hub_) {
      hub_->Shutdown(self, ClosedCompletion());
    }
  } else {
    if (hub_) hub_->Shutdown(self, [](int) {});
    OnClosed(0);
  }
  loop_->Perform([self, server] { self->delegate_.UTTerminated(self->connection_id_, server, 0); });
  Log(name_, Logging::kDebug, "Stage#2 of %s termination complete.", Side(server));
  Log(name_, Logging::kDebug, "stop reconnect automata...");
  {
    std::lock_guard<std::mutex> lock(reconnect_lock_);
    loop_->Cancel(window_timer_);
    reconnecting_ = false;
  }
  Log(name_, Logging::kDebug, "finished with reconnect automata...");
  Log(name_, Logging::kDebug, "%s is completely terminated.", Side(server));
}

NuvoLinkTransport::Completion NuvoLinkTransport::ClosedCompletion() {
  // Always queued, also when the driver answers at once: the termination
  // step that asked goes on to its end first.
  std::weak_ptr<NuvoLinkTransport> weak = weak_from_this();
  return [weak](int status) {
    if (auto transport = weak.lock()) {
      transport->loop_->Perform([transport, status] { transport->OnClosed(status); });
    }
  };
}

void NuvoLinkTransport::OnClosed(int status) {
  if (!loop_->IsInWorkerThread()) {
    auto self = shared_from_this();
    loop_->Perform([self, status] { self->OnClosed(status); });
    return;
  }
  Logging::Logger logger(name_.c_str(), kLogChannel);
  logger.Info(server_ ? "Physical Device was released." : "Virtual Device was removed.");
  Delegate* delegate = &delegate_;
  const uint32_t id = connection_id_;
  auto self = shared_from_this();
  owner_loop_->Perform([self, delegate, id, status] { delegate->UTClosed(id, status); });
  if (!server_) Terminate();
}

void NuvoLinkTransport::ForceDisconnect() {
  if (!loop_->IsInWorkerThread()) {
    auto self = shared_from_this();
    loop_->Perform([self] { self->ForceDisconnect(); });
    return;
  }
  if (!terminating_) Terminate();
  if (server_) Terminate();
}

}  // namespace nexalis::USB
