// nexalis::USB::NuvoLinkTransport: the USB transport of one device
// connection. It owns the connection's hub, reads parcels from the
// connection's byte stream on a reader thread of its own, sends the parcels
// the hub gives it (numbered and kept until the peer acknowledges them while
// reconnect is enabled), survives the loss of the byte stream for a
// reconnect window while its owner obtains a new one, ends an idle
// connection after the inactivity limit, and takes the device side down in
// two stages. Held by shared pointer; every task and thread it starts holds
// one, so it lives until the last of them has run.
//
// Threads: its own loop "wl:conn_id:<id>" (launch, termination, reconnect,
// inactivity, the delegate's UTTerminated / UTReconnect / UTDisconnect); one
// reader thread per byte stream (parcel handling, acknowledgements, the
// hub's receive path); the hub's and translators' threads that send; the
// owner's loop for UTLaunched / UTUpdated / UTClosed; one loop of the
// process that watches the socket writes of every transport; a thread per
// hand-over of a new stream that writes the resend to it (SetIoTransport
// returns at once), and one per stream the write watch closes.
//
// Writing: one writer at a time holds the stream's write turn and writes on
// its own thread (no hand-off per parcel). Senders wait for the turn; the
// reader never does (its acknowledgements go out with the writer in turn);
// the own loop does not write (but for the translator's first request at a
// using side's launch). A stream whose writes move no byte for writeStallMs
// (bytes moving within one long write call count) fails: the write watch
// closes it. Numbered parcels are numbered and stored under the turn, so
// they go out in number order, and a new stream gets the resent ones before
// any new one. The store of unacknowledged
// parcels is bounded on a live stream: a sender waits for acknowledgements,
// and a peer that acknowledges nothing for acknowledgementWaitMs while the
// store is full ends the connection as a protocol error.
#pragma once

#include <atomic>
#include <condition_variable>
#include <cstdint>
#include <memory>
#include <mutex>
#include <string>
#include <utility>
#include <vector>

#include "common/core/WorkLoop.h"
#include "daemon/usb/driver/DriverDevices.h"
#include "daemon/usb/link/Transport.h"
#include "usb/nuvo/ReceivedParcels.h"
#include "usb/nuvo/SentParcels.h"
#include "usb/nuvo/buffer.h"

namespace nuvo {
class WUNP_in;
}

namespace nexalis::USB {

class NuvoLinkHub;

// Long intervals and limits of a NuvoLinkTransport, shortened by tests.
struct NuvoLinkTransportTiming {
  static constexpr int64_t kWriteStallMs = 30000;  // ms
  // Below the peer's window of received numbers (ReceivedParcels::kMaxNumbersAhead).
  static constexpr size_t kMaxUnacknowledgedParcels = 16384;   // parcels
  static constexpr size_t kMaxUnacknowledgedBytes = 64 << 20;  // bytes
  static constexpr int64_t kAcknowledgementWaitMs = 60000;     // ms

  int64_t reconnectWindowMs = 180000;  // a reconnect window's length
  int64_t forcedStage2Ms = 10000;      // stage 1 of termination ends by itself after this
  int64_t inactivityUnitMs = 1000;     // one second of the inactivity limit
  int64_t writeStallMs = kWriteStallMs;  // a socket write that moves no byte for this long fails
  // The store of unacknowledged parcels on a live stream (a parcel larger
  // than the byte limit goes when the store is empty).
  size_t maxUnacknowledgedParcels = kMaxUnacknowledgedParcels;
  size_t maxUnacknowledgedBytes = kMaxUnacknowledgedBytes;
  // A sender waits for room this long at a time; a wait without a single
  // acknowledgement ends the connection.
  int64_t acknowledgementWaitMs = kAcknowledgementWaitMs;
};

class NuvoLinkTransport : public Transport, public std::enable_shared_from_this<NuvoLinkTransport> {
 public:
  using Ptr = std::shared_ptr<NuvoLinkTransport>;
  using Completion = DriverDevices::Completion;

  using Timing = NuvoLinkTransportTiming;
  static constexpr uint64_t kReconnectWindowSeconds = 180;  // what GetReconnectInfo reports

  // compression: kCompressionNone / Zlib / Lz4. keepDevice: reconnect
  // enabled. io may be empty (a stream comes later with SetIoTransport).
  // The delegate outlives the transport. Starts the own loop, unless one is
  // given: that loop is used as it is, neither launched nor terminated (the
  // fuzz target gives one that never runs, so an input runs on one thread).
  static Ptr Create(uint32_t connectionId, int compression, bool keepDevice, IO::Transport::Ptr io,
                    Delegate& delegate, Core::WorkLoop::Ptr ownerLoop, Timing timing = Timing(),
                    Core::WorkLoop::Ptr loop = nullptr);
  ~NuvoLinkTransport() override;

  // Transport.
  bool LaunchUSBServer(const BaseDevice::Ptr& device, int inactivitySeconds, int multiconn) override;
  bool LaunchUSBClient(int inactivitySeconds) override;
  bool LaunchCOMServer(const BaseDevice::Ptr& device, int inactivitySeconds) override;
  bool LaunchCOMClient(const std::string& portName, int inactivitySeconds) override;
  void Terminate() override;
  void SetCompression(int algorithm) override;
  void SetComportName(const std::string& name) override;
  void SetEncryptionKey(const std::string& key) override;
  void DisableReconnect() override;
  void GetStatistics(uint64_t& received, uint64_t& sent) override;
  void PollActivity(bool& hadTraffic, uint32_t& inactivitySeconds) override;
  bool SetIoTransport(const IO::Transport::Ptr& io, const std::string& key) override;
  bool IsReconnectEnabled() override;
  bool IsReconnecting() override;
  bool GetReconnectInfo(TimePoint& start, uint64_t& seconds) override;

  // What the hub uses.
  uint32_t GetConnectionId() const { return connection_id_; }
  bool IsServer() const { return server_.load(); }
  // Sends a serialized request packet (nuvo::serializeWunp: 16 free bytes,
  // the parcel header with kind 0 for a request or 1 for a response, the
  // body) on the caller's thread: compressed, enciphered and numbered as
  // the connection is set up. The buffer becomes the transport's: it is
  // changed in place and kept until the peer acknowledges it. 0, or the
  // send's error (which also starts a reconnect attempt).
  int SendPacket(const nuvo::buffer& parcel);
  // The same for a packet in two pieces (nuvo::serializeWunpHead and the
  // packet's data). The head becomes the transport's; the data is only
  // read, and only during the call. Written with one gathered write, the
  // data not copied, where nothing changes the body or keeps the parcel (no
  // compression, no cipher, no numbering) and the socket gathers writes;
  // otherwise joined first.
  int SendPacket(const nuvo::buffer& head, const nuvo::buffer& data);
  // Sends a RESET parcel (the physical device came back after a detach).
  int SendReset();
  // The USB side is up (status 0) or could not come up; reported to the owner.
  void OnLaunched(int status);
  // The device side is closed; reported to the owner.
  void OnClosed(int status);
  const Core::WorkLoop::Ptr& GetWorkLoop() const { return loop_; }
  std::shared_ptr<NuvoLinkHub> GetHub() const;
  // What the reader thread runs, on the calling thread: reads the current
  // stream until it fails or the reader stops, then starts what that calls
  // for (reconnect, disconnect). The fuzz target drives the receive path so.
  void ReadCurrentStream();

 private:
  class Reader;
  // What a sender's wait for room in the store ended with.
  enum class Room {
    kGo,                 // room, or the stream changed or the transport ends: look again on the turn
    kNoAcknowledgement,  // the peer acknowledged nothing for a whole wait
  };

  NuvoLinkTransport(uint32_t connectionId, int compression, bool keepDevice, IO::Transport::Ptr io,
                    Delegate& delegate, Core::WorkLoop::Ptr ownerLoop, Timing timing, Core::WorkLoop::Ptr loop);

  // The current stream and, when asked, its generation.
  IO::Transport::Ptr CurrentIo(uint64_t* generation = nullptr);
  std::shared_ptr<const std::string> KeyForSending();
  std::shared_ptr<const std::string> KeyForReceiving();
  int LaunchReadAndThread();
  bool StartReader();
  void NetworkWorker(IO::Transport::Ptr io, uint64_t generation);
  void RestartTimeout();
  void ArmInactivityTimerLocked(int64_t delayMs);
  void OnInactivityTimer();
  void CancelInactivityTimer();
  // The receiving steps for one parcel; false stops the reader.
  bool HandleParcel(uint32_t type, nuvo::buffer body, bool repeated);
  bool HandleIrp(nuvo::buffer body, bool repeated);
  // A plain request packet read as its header and its data (no copy).
  bool HandlePacket(uint32_t type, const uint8_t* header, nuvo::buffer data, bool repeated);
  // The largest request packet seen: the expected size of expanded bodies.
  void NoteRequestPacketSize(size_t bytes);
  bool HandleReset();
  bool ProtocolError(const char* format, uint32_t value);
  // 0 or the send's error; *endedLink set when the send ended the
  // connection itself (no reconnect attempt follows).
  int SendParcel(const nuvo::buffer& parcel, bool* endedLink = nullptr, uint64_t* generation = nullptr);
  int SendNumbered(nuvo::buffer& parcel, bool* endedLink, uint64_t* generation);
  // A head and its data in one gathered write, unnumbered; 0 or the error.
  int SendGathered(const nuvo::buffer& head, const nuvo::buffer& data, uint64_t* generation);
  Room WaitForRoom(size_t bytes);
  // The write turn: waits until no one writes, then writes alone. Given
  // back with the acknowledgements that came meanwhile written first.
  void TakeWriteTurn();
  void ReleaseWriteTurn();
  // Writes the acknowledgements waiting to the current stream (turn held).
  void FlushAcknowledgementsOnTurn();
  // Writes the bytes whole to the socket on the calling thread, in pieces
  // the write watch sees move (turn held); 0 or the error.
  int WriteOnTurn(const IO::Socket::Ptr& socket, uint64_t generation, const uint8_t* data, size_t length);
  // The same for pieces written in order, gathered.
  int WriteOnTurn(const IO::Socket::Ptr& socket, uint64_t generation, IO::Socket::Piece* pieces, size_t count);
  // Writes the parcels a new stream gets again (turn held), then gives the
  // turn back.
  void WriteResend(const IO::Socket::Ptr& socket, uint64_t generation,
                   const std::vector<std::pair<uint64_t, nuvo::buffer>>& resend);
  void WatchWrite(IO::Socket& socket);
  void ArmWriteWatch(int64_t delayMs);
  void OnWriteWatch();
  // The reader acknowledges a parcel without waiting for a writer.
  void Acknowledge(uint64_t number);
  void ChangeCompression(int algorithm, bool tellPeer);
  // After a failure of the stream of that generation; a failure of a stream
  // already replaced is ignored.
  void MaybeReconnect(uint64_t generation);
  void ForceDisconnect();
  void Stage2();
  Completion ClosedCompletion();

  const uint32_t connection_id_;
  const std::string name_;  // "conn_id:<id>", the logger's name
  Delegate& delegate_;
  const Core::WorkLoop::Ptr owner_loop_;
  const bool given_loop_;  // loop_ is the creator's, not the transport's own
  const Core::WorkLoop::Ptr loop_;
  const Timing timing_;

  std::atomic<int> compression_;
  std::mutex key_lock_;  // the key and the encryption switch
  std::shared_ptr<const std::string> key_;
  bool encryption_ = false;
  std::atomic<bool> reconnect_enabled_;
  std::atomic<bool> terminating_{false};
  std::atomic<bool> unacknowledged_end_{false};  // a sender found the peer acknowledging nothing
  std::atomic<bool> server_{false};
  uint64_t forced_stage2_timer_ = 0;  // own loop only
  std::atomic<int> inactivity_limit_{0};
  std::mutex inactivity_lock_;
  uint64_t inactivity_timer_ = 0;
  std::atomic<int64_t> last_activity_ms_{0};  // monotonic
  std::atomic<bool> had_traffic_{false};
  std::atomic<uint64_t> decompression_regrowths_{0};
  std::atomic<uint64_t> largest_request_packet_{0};
  std::shared_ptr<NuvoLinkHub> hub_;  // set by the launch operations

  // The reconnect block and the current byte stream.
  std::mutex reconnect_lock_;
  IO::Transport::Ptr io_;
  std::atomic<uint64_t> io_generation_{0};  // changes with every replacement of io_
  // The generation of a stream SetIoTransport has shut to replace it (none:
  // the largest value, never reached).
  std::atomic<uint64_t> retiring_generation_{UINT64_MAX};
  bool reconnecting_ = false;
  uint64_t window_timer_ = 0;
  TimePoint window_start_{};
  uint64_t window_seconds_ = 0;
  uint64_t replaced_received_ = 0;
  uint64_t replaced_sent_ = 0;

  // The write turn: writes to the socket, from senders, the reader's
  // acknowledgements and the resend, one at a time.
  std::mutex write_lock_;                // guards the two below
  std::condition_variable write_turn_;   // the turn was given back
  bool writing_ = false;                 // someone holds the turn
  std::vector<uint64_t> pending_acks_;   // numbers to acknowledge
  std::vector<uint64_t> acks_to_write_;  // the turn holder's
  std::vector<uint8_t> ack_parcel_;      // the turn holder's
  // The write watch: the socket write in progress (one at a time, on the turn).
  std::atomic<int64_t> write_since_ms_{0};    // monotonic start of the piece being written; 0: none
  std::atomic<uint64_t> write_generation_{0};  // its stream
  std::atomic<bool> write_watch_armed_{false};
  // The socket's write progress when the watch last saw it change, and when.
  std::atomic<uint64_t> write_progress_{0};
  std::atomic<int64_t> write_progress_ms_{0};
  std::atomic<uint64_t> write_watch_timer_{0};  // on the process's write watch loop

  std::atomic<uint64_t> sequence_{0};
  SentParcels sent_;
  ReceivedParcels received_;
};

}  // namespace nexalis::USB
