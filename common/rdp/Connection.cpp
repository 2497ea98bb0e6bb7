#include "common/rdp/Connection.h"

#include "common/core/Errno.h"
#include "common/core/Logging.h"
#include "common/rdp/Frame.h"
#include "common/rdp/ObserverTable.h"

#include <algorithm>
#include <atomic>
#include <condition_variable>
#include <mutex>
#include <thread>

namespace nexalis::RDP {

namespace {

// The IRP frame buffer is kept for the next frame up to this size.
constexpr size_t kKeptFrameBytes = 1u << 20;  // bytes

using protocolv3::daemon::Rdp::RdpHello;
using protocolv3::daemon::Rdp::RdpHelloAck;

class ConnectionImpl : public Connection, public std::enable_shared_from_this<ConnectionImpl> {
 public:
  ConnectionImpl(IO::Transport::Ptr transport, int sessionId, std::string userName, bool flag)
      : transport_(std::move(transport)), sessionId_(sessionId), userName_(std::move(userName)), flag_(flag) {}
  ~ConnectionImpl() override {
    Shutdown();
    // Left running only when the reader ended the link itself; it held the
    // last reference or has let it go and ends on its own.
    if (reader_.joinable()) reader_.detach();
  }

  bool Launch(OnCommand onCommand, OnClose onClose) override;
  void Shutdown() override;

  void AddObserver(uint32_t channel, std::weak_ptr<DataObserver> observer) override {
    if (*active_) observers_.Add(channel, std::move(observer));
  }
  void RemoveObserver(uint32_t channel) override { observers_.Remove(channel); }
  bool HasObserver(uint32_t channel) override { return observers_.Has(channel); }
  void AddJsonObserver(std::weak_ptr<DataObserver> observer) override {
    if (*active_) observers_.AddJson(std::move(observer));
  }
  void RemoveJsonObserver(const DataObserver* observer) override { observers_.RemoveJson(observer); }
  bool HasJsonObserver(const DataObserver* observer) override { return observers_.HasJson(observer); }

  bool SendHello(const RdpHello& hello) override { return SendCommand(kHello, &hello, sizeof(hello)); }
  bool SendHelloAck(const RdpHelloAck& ack) override { return SendCommand(kHelloAck, &ack, sizeof(ack)); }
  bool SendIrp(uint32_t channel, const void* data, size_t length) override;
  bool SendJson(const char* text, size_t length) override;
  bool SendDisconnect(uint32_t channel) override;

  void SetPeerId(int peerId) override { peerId_ = peerId; }
  int GetPeerId() override { return peerId_; }
  int GetSessionId() override { return sessionId_; }
  std::string GetUserName() override { return userName_; }
  bool GetFlag() override { return flag_; }

 private:
  bool SendCommand(uint8_t type, const void* data, size_t length);
  bool WriteFrame(const std::vector<uint8_t>& frame);
  // Writes the whole frame on the caller's thread, straight to the link's
  // socket (the transport's send loop would cost two thread switches per
  // frame); sendMutex_ held, so frames never interleave.
  bool WriteFrameLocked(const std::vector<uint8_t>& frame);
  bool CheckActive();
  void Dispatch(uint8_t type, std::vector<uint8_t>& payload);
  // Ends the link: closes the observers, shuts the transport down, waits for
  // the reader (unless called on it, or while it runs a callback), marks the
  // link down and calls OnClose. Run only by the one that cleared the active
  // state, or on a connection never launched.
  void Stop(bool wasActive);
  // The reader found the link broken: true when it ends the link (no
  // Shutdown came first).
  bool EndFromReader();
  bool OnReaderThread();

  // The reader touches the connection only while it holds a strong reference
  // (never while it waits for bytes), so a connection released by its owner
  // ends the reader instead of being used after destruction.
  static void Reader(std::weak_ptr<ConnectionImpl> weak, IO::Socket::Ptr socket,
                     std::shared_ptr<std::atomic<bool>> active);

  std::mutex transportMutex_;
  IO::Transport::Ptr transport_;
  const int sessionId_;
  std::atomic<int> peerId_ {-1};
  const std::string userName_;
  const bool flag_;
  std::mutex sendMutex_;
  std::vector<uint8_t> irpFrame_;  // the IRP frame being sent, its buffer reused (sendMutex_)
  std::mutex callbackMutex_;
  OnCommand onCommand_;
  OnClose onClose_;
  std::shared_ptr<std::atomic<bool>> active_ = std::make_shared<std::atomic<bool>>(false);
  std::atomic<bool> launched_ {false};  // a reader was started
  // Launch and the end of the link decide under this lock, so that a Launch
  // racing a Shutdown or a broken link never starts a second reader.
  std::mutex launchMutex_;
  bool ended_ = false;  // Shutdown ran or the link broke: no Launch starts a reader again
  std::mutex threadMutex_;
  std::thread reader_;
  std::thread::id readerId_;
  std::mutex downMutex_;
  std::condition_variable downCond_;
  bool down_ = false;  // Stop has done all but the callbacks it makes
  // The reader runs callbacks: a frame's (OnCommand, an observer's OnData or
  // OnClose) or, ending the link itself, the observers' OnClose and OnClose.
  // No Shutdown on another thread waits for it then: a callback may wait for
  // a lock that the caller of Shutdown holds.
  bool readerBusy_ = false;
  ObserverTable observers_;
};

bool ConnectionImpl::Launch(OnCommand onCommand, OnClose onClose) {
  NX_LOGGER(0);
  std::lock_guard<std::mutex> launch(launchMutex_);
  IO::Transport::Ptr transport;
  {
    std::lock_guard<std::mutex> lock(transportMutex_);
    transport = transport_;
  }
  // A connection that has ended keeps no handlers: they would never be
  // called, and whatever they hold would stay alive with the connection.
  if (ended_ || !transport) {
    logger.Error("No Transport");
    return false;
  }
  {
    std::lock_guard<std::mutex> lock(callbackMutex_);
    onCommand_ = std::move(onCommand);
    onClose_ = std::move(onClose);
  }
  if (active_->exchange(true)) return true;
  logger.Debug("Starting RDP connection...");
  launched_ = true;
  std::lock_guard<std::mutex> lock(threadMutex_);
  reader_ = std::thread(&ConnectionImpl::Reader, weak_from_this(), transport->GetSocket(), active_);
  readerId_ = reader_.get_id();
  logger.Debug("RDP connection started");
  return true;
}

void ConnectionImpl::Shutdown() {
  NX_LOGGER(0);
  bool wasActive = false;
  {
    std::lock_guard<std::mutex> launch(launchMutex_);
    ended_ = true;
    wasActive = active_->exchange(false);
  }
  if (!wasActive && launched_) {
    // Ended by an earlier Shutdown or by the reader: that one does the work,
    // OnClose included. Wait until the link is down, but not for a callback
    // running on another thread: it may wait for a lock our caller holds.
    logger.Debug("Terminating RDP connection...");
    if (!OnReaderThread()) {
      bool readerBusy = false;
      {
        std::unique_lock<std::mutex> lock(downMutex_);
        downCond_.wait(lock, [this] { return down_; });
        readerBusy = readerBusy_;
      }
      // With no callback left to run, the reader is about to end.
      std::thread reader;
      {
        std::lock_guard<std::mutex> lock(threadMutex_);
        if (!readerBusy) reader = std::move(reader_);
      }
      if (reader.joinable()) reader.join();
    }
    logger.Debug("RDP connection terminated");
    return;
  }
  Stop(wasActive);
}

bool ConnectionImpl::OnReaderThread() {
  std::lock_guard<std::mutex> lock(threadMutex_);
  return readerId_ == std::this_thread::get_id();
}

void ConnectionImpl::Stop(bool wasActive) {
  NX_LOGGER(0);
  if (wasActive) logger.Info("Connection is marked as inactive.");
  logger.Debug("Terminating RDP connection...");
  // On the reader, the observers are closed once the link is marked down,
  // so that a Shutdown on another thread does not wait for their OnClose.
  const bool onReader = OnReaderThread();
  if (!onReader) observers_.CloseAll(Compat::kECONNRESET);

  IO::Transport::Ptr transport;
  {
    std::lock_guard<std::mutex> lock(transportMutex_);
    transport = std::move(transport_);
  }
  if (transport) {
    logger.Debug("Shutting down Transport...");
    transport->Shutdown();
    transport.reset();
    logger.Debug("Transport is down.");
  }

  // Called from outside, Stop waits for a reader that runs no callback: it
  // starts none any more (the connection is inactive) and ends now that the
  // transport is down. A callback under way may wait for a lock the caller
  // holds across Shutdown, so it is not waited for: it finishes after
  // Shutdown returns, and the reader then ends on its own.
  if (!onReader) {
    bool readerBusy = false;
    {
      std::lock_guard<std::mutex> lock(downMutex_);
      readerBusy = readerBusy_;
    }
    std::thread reader;
    {
      std::lock_guard<std::mutex> lock(threadMutex_);
      if (!readerBusy) reader = std::move(reader_);
    }
    if (reader.joinable()) reader.join();
  }

  OnClose onClose;
  {
    std::lock_guard<std::mutex> lock(callbackMutex_);
    onClose = std::move(onClose_);
    onClose_ = nullptr;
    onCommand_ = nullptr;
  }
  bool readerWasBusy = false;  // Shutdown called inside a callback on the reader
  {
    std::lock_guard<std::mutex> lock(downMutex_);
    down_ = true;
    readerWasBusy = readerBusy_;
    if (onReader) readerBusy_ = true;
  }
  downCond_.notify_all();
  if (onReader) observers_.CloseAll(Compat::kECONNRESET);
  if (onClose) onClose(Compat::kECONNRESET);
  if (onReader) {
    std::lock_guard<std::mutex> lock(downMutex_);
    readerBusy_ = readerWasBusy;
  }
  logger.Debug("RDP connection terminated");
}

bool ConnectionImpl::CheckActive() {
  NX_LOGGER(0);
  if (!*active_) {
    logger.Error("Connection is not activated.");
    return false;
  }
  return true;
}

bool ConnectionImpl::WriteFrame(const std::vector<uint8_t>& frame) {
  std::lock_guard<std::mutex> lock(sendMutex_);
  return WriteFrameLocked(frame);
}

bool ConnectionImpl::WriteFrameLocked(const std::vector<uint8_t>& frame) {
  NX_LOGGER(0);
  IO::Socket::Ptr socket;
  {
    std::lock_guard<std::mutex> lock(transportMutex_);
    if (transport_) socket = transport_->GetSocket();
  }
  if (!socket) return false;
  size_t written = 0;
  while (written < frame.size()) {
    int error = 0;
    const int result = socket->Write(frame.data() + written, frame.size() - written, &error);
    if (result < 1) {
      logger.Error("Write of %zu frame bytes failed: %d", frame.size() - written, error != 0 ? error : Compat::kEPIPE);
      return false;
    }
    written += static_cast<size_t>(result);
  }
  return true;
}

bool ConnectionImpl::SendCommand(uint8_t type, const void* data, size_t length) {
  NX_LOGGER(0);
  if (!CheckActive()) return false;
  auto frame = BuildFrame(type, nullptr, 0, data, length);
  logger.Verbose("send command (%d)", type);
  return WriteFrame(frame);
}

bool ConnectionImpl::SendIrp(uint32_t channel, const void* data, size_t length) {
  NX_LOGGER(0);
  if (!CheckActive()) return false;
  if (length > kMaxIrpDataBytes) {
    logger.Error("IRP data of %zu bytes exceeds one frame", length);
    return false;
  }
  logger.Verbose("send irp (len %d)", static_cast<int>(length + kChannelBytes));
  std::lock_guard<std::mutex> lock(sendMutex_);
  BuildIrpFrameInto(irpFrame_, channel, data, length);
  const bool written = WriteFrameLocked(irpFrame_);
  // A large frame's buffer is not kept.
  if (irpFrame_.capacity() > kKeptFrameBytes) std::vector<uint8_t>().swap(irpFrame_);
  return written;
}

bool ConnectionImpl::SendJson(const char* text, size_t length) {
  NX_LOGGER(0);
  if (!CheckActive()) return false;
  if (length > kMaxPayloadBytes) {
    logger.Error("JSON text of %zu bytes exceeds one frame", length);
    return false;
  }
  auto frame = BuildFrame(kJson, nullptr, 0, text, length);
  logger.Verbose("send json (len %d)", static_cast<int>(length));
  return WriteFrame(frame);
}

bool ConnectionImpl::SendDisconnect(uint32_t channel) {
  NX_LOGGER(0);
  if (!CheckActive()) return false;
  auto frame = BuildIrpFrame(channel, nullptr, 0);
  logger.Verbose("send disconnect (len %d)", static_cast<int>(kChannelBytes));
  return WriteFrame(frame);
}

void ConnectionImpl::Dispatch(uint8_t type, std::vector<uint8_t>& payload) {
  // A callback starts only while the link is up; a Shutdown sees under the
  // same lock whether one runs.
  {
    std::lock_guard<std::mutex> lock(downMutex_);
    if (!*active_) return;
    readerBusy_ = true;
  }
  if (!observers_.Route(type, payload)) {
    OnCommand callback;
    {
      std::lock_guard<std::mutex> lock(callbackMutex_);
      callback = onCommand_;
    }
    if (callback) callback(type, payload);
  }
  std::lock_guard<std::mutex> lock(downMutex_);
  readerBusy_ = false;
}

void ConnectionImpl::Reader(std::weak_ptr<ConnectionImpl> weak, IO::Socket::Ptr socket,
                            std::shared_ptr<std::atomic<bool>> active) {
  if (!socket) return;
  const FramesEnd end = ReadFrames(
      [&socket](uint8_t* buffer, size_t size) {
        int error = 0;
        return IO::ReadExact(socket, buffer, size, &error) == size && error == 0;
      },
      [&socket, &active] { return *active && socket->IsOpen(); },
      [&weak](uint8_t type, std::vector<uint8_t>& payload) {
        auto self = weak.lock();
        if (!self) return false;
        self->Dispatch(type, payload);
        return true;
      });
  socket.reset();  // the transport's end of it goes with the transport, in Stop
  if (end == FramesEnd::kStopped) return;
  // The link broke. Whoever clears the active state ends it: the reader here,
  // or a Shutdown that came first and now waits for this thread.
  auto self = weak.lock();
  if (self && self->EndFromReader()) self->Stop(true);
}

bool ConnectionImpl::EndFromReader() {
  std::lock_guard<std::mutex> launch(launchMutex_);
  ended_ = true;
  return active_->exchange(false);
}

}  // namespace

Connection::Ptr Connection::Create(IO::Transport::Ptr transport, int sessionId, const std::string& userName,
                                   bool flag) {
  return std::make_shared<ConnectionImpl>(std::move(transport), sessionId, userName, flag);
}

}  // namespace nexalis::RDP
