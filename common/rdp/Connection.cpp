#include "common/rdp/Connection.h"

#include "common/core/Errno.h"
#include "common/core/Logging.h"
#include "common/rdp/Frame.h"

#include <atomic>
#include <map>
#include <mutex>
#include <thread>

namespace nexalis::RDP {

namespace {

using protocolv3::daemon::Rdp::RdpHello;
using protocolv3::daemon::Rdp::RdpHelloAck;

class ConnectionImpl : public Connection, public std::enable_shared_from_this<ConnectionImpl> {
 public:
  ConnectionImpl(IO::Transport::Ptr transport, int sessionId, std::string userName, bool flag)
      : transport_(std::move(transport)), sessionId_(sessionId), userName_(std::move(userName)), flag_(flag) {}
  ~ConnectionImpl() override {
    Shutdown();
    // Only the reader itself can be left: it held the last reference.
    if (reader_.joinable()) reader_.detach();
  }

  bool Launch(OnCommand onCommand, OnClose onClose) override;
  void Shutdown() override;

  void AddObserver(uint32_t channel, std::weak_ptr<DataObserver> observer) override {
    if (!*active_) return;
    std::lock_guard<std::mutex> lock(observerMutex_);
    channels_[channel] = std::move(observer);
  }
  void RemoveObserver(uint32_t channel) override {
    std::lock_guard<std::mutex> lock(observerMutex_);
    channels_.erase(channel);
  }
  bool HasObserver(uint32_t channel) override {
    std::lock_guard<std::mutex> lock(observerMutex_);
    return channels_.count(channel) != 0;
  }
  void AddJsonObserver(std::weak_ptr<DataObserver> observer) override {
    if (!*active_) return;
    auto strong = observer.lock();
    if (!strong) return;
    std::lock_guard<std::mutex> lock(observerMutex_);
    json_[strong.get()] = std::move(observer);
  }
  void RemoveJsonObserver(const DataObserver* observer) override {
    std::lock_guard<std::mutex> lock(observerMutex_);
    json_.erase(observer);
  }
  bool HasJsonObserver(const DataObserver* observer) override {
    std::lock_guard<std::mutex> lock(observerMutex_);
    return json_.count(observer) != 0;
  }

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
  bool CheckActive();
  void Dispatch(uint8_t type, std::vector<uint8_t>& payload);
  std::shared_ptr<DataObserver> FindChannel(uint32_t channel);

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
  std::mutex callbackMutex_;
  OnCommand onCommand_;
  OnClose onClose_;
  std::shared_ptr<std::atomic<bool>> active_ = std::make_shared<std::atomic<bool>>(false);
  std::mutex threadMutex_;
  std::thread reader_;
  std::mutex observerMutex_;
  std::map<uint32_t, std::weak_ptr<DataObserver>> channels_;
  std::map<const DataObserver*, std::weak_ptr<DataObserver>> json_;
};

bool ConnectionImpl::Launch(OnCommand onCommand, OnClose onClose) {
  NX_LOGGER(0);
  {
    std::lock_guard<std::mutex> lock(callbackMutex_);
    onCommand_ = std::move(onCommand);
    onClose_ = std::move(onClose);
  }
  IO::Transport::Ptr transport;
  {
    std::lock_guard<std::mutex> lock(transportMutex_);
    transport = transport_;
  }
  if (!transport) {
    logger.Error("No Transport");
    return false;
  }
  if (active_->exchange(true)) return true;
  logger.Debug("Starting RDP connection...");
  std::lock_guard<std::mutex> lock(threadMutex_);
  reader_ = std::thread(&ConnectionImpl::Reader, weak_from_this(), transport->GetSocket(), active_);
  logger.Debug("RDP connection started");
  return true;
}

void ConnectionImpl::Shutdown() {
  NX_LOGGER(0);
  const bool wasActive = active_->exchange(false);
  if (wasActive) logger.Info("Connection is marked as inactive.");
  logger.Debug("Terminating RDP connection...");

  for (;;) {
    std::shared_ptr<DataObserver> observer;
    {
      std::lock_guard<std::mutex> lock(observerMutex_);
      if (channels_.empty()) break;
      observer = channels_.begin()->second.lock();
      channels_.erase(channels_.begin());
    }
    if (observer) observer->OnClose(Compat::kECONNRESET);
  }
  for (;;) {
    std::shared_ptr<DataObserver> observer;
    {
      std::lock_guard<std::mutex> lock(observerMutex_);
      if (json_.empty()) break;
      observer = json_.begin()->second.lock();
      json_.erase(json_.begin());
    }
    if (observer) observer->OnClose(Compat::kECONNRESET);
  }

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

  // An outside caller waits for the reader, so that no callback of this
  // connection runs after Shutdown returns, even when the reader is itself
  // shutting the connection down after a failed read. The reader's own call
  // leaves the thread for that caller (or the destructor) to collect.
  std::thread reader;
  {
    std::lock_guard<std::mutex> lock(threadMutex_);
    if (reader_.joinable() && reader_.get_id() != std::this_thread::get_id()) reader = std::move(reader_);
  }
  if (reader.joinable()) reader.join();

  OnClose onClose;
  {
    std::lock_guard<std::mutex> lock(callbackMutex_);
    onClose = std::move(onClose_);
    onClose_ = nullptr;
    onCommand_ = nullptr;
  }
  if (onClose) onClose(Compat::kECONNRESET);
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
  IO::Transport::Ptr transport;
  {
    std::lock_guard<std::mutex> lock(transportMutex_);
    transport = transport_;
  }
  if (!transport) return false;
  std::lock_guard<std::mutex> lock(sendMutex_);
  int error = 0;
  const int written = transport->Send(reinterpret_cast<const char*>(frame.data()), frame.size(), error);
  return written >= 0 && static_cast<size_t>(written) == frame.size();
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
  auto frame = BuildIrpFrame(channel, data, length);
  logger.Verbose("send irp (len %d)", static_cast<int>(length + kChannelBytes));
  return WriteFrame(frame);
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

std::shared_ptr<DataObserver> ConnectionImpl::FindChannel(uint32_t channel) {
  std::lock_guard<std::mutex> lock(observerMutex_);
  auto it = channels_.find(channel);
  return it == channels_.end() ? nullptr : it->second.lock();
}

void ConnectionImpl::Dispatch(uint8_t type, std::vector<uint8_t>& payload) {
  NX_LOGGER(0);
  switch (type) {
    case kIrp: {
      const auto channel = ParseChannel(payload.data(), payload.size());
      if (!channel) {
        logger.Warning("IRP frame of %zu bytes has no channel; dropped", payload.size());
        return;
      }
      if (auto observer = FindChannel(*channel)) {
        observer->OnData(payload.data() + kChannelBytes, payload.size() - kChannelBytes);
      }
      return;
    }
    case kJson: {
      std::vector<std::shared_ptr<DataObserver>> observers;
      {
        std::lock_guard<std::mutex> lock(observerMutex_);
        for (auto& [key, weak] : json_) {
          if (auto strong = weak.lock()) observers.push_back(strong);
        }
      }
      for (auto& observer : observers) observer->OnData(payload.data(), payload.size());
      return;
    }
    case kCloseNotice: {
      const auto channel = ParseChannel(payload.data(), payload.size());
      if (!channel) return;
      if (auto observer = FindChannel(*channel)) observer->OnClose(Compat::kECONNRESET);
      return;
    }
    default: {
      OnCommand callback;
      {
        std::lock_guard<std::mutex> lock(callbackMutex_);
        callback = onCommand_;
      }
      if (callback) callback(type, payload);
      return;
    }
  }
}

void ConnectionImpl::Reader(std::weak_ptr<ConnectionImpl> weak, IO::Socket::Ptr socket,
                            std::shared_ptr<std::atomic<bool>> active) {
  NX_LOGGER(0);
  bool failed = false;
  while (*active && socket && socket->IsOpen()) {
    uint8_t header[kHeaderBytes];
    int error = 0;
    if (IO::ReadExact(socket, header, sizeof(header), &error) != sizeof(header) || error != 0) {
      failed = true;
      break;
    }
    const FrameHeader frame = ParseHeader(header);
    logger.Debug("received header (type %d, len %d)", frame.type, static_cast<int>(frame.length));
    if (frame.length == 0) continue;
    if (frame.length > kMaxPayloadBytes) {
      logger.Error("Frame of %u bytes is larger than %u; closing the connection", frame.length, kMaxPayloadBytes);
      failed = true;
      break;
    }
    std::vector<uint8_t> payload(frame.length);
    if (IO::ReadExact(socket, payload.data(), payload.size(), &error) != frame.length || error != 0) {
      failed = true;
      break;
    }
    logger.Debug("received data (len %d)", static_cast<int>(frame.length));
    auto self = weak.lock();
    if (!self) return;
    self->Dispatch(frame.type, payload);
  }
  if (failed) {
    if (auto self = weak.lock()) self->Shutdown();
  }
}

}  // namespace

Connection::Ptr Connection::Create(IO::Transport::Ptr transport, int sessionId, const std::string& userName,
                                   bool flag) {
  return std::make_shared<ConnectionImpl>(std::move(transport), sessionId, userName, flag);
}

}  // namespace nexalis::RDP
