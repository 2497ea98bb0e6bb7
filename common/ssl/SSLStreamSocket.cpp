#include "common/ssl/SSLStreamSocket.h"

#include <openssl/err.h>

#include <algorithm>
#include <chrono>
#include <climits>
#include <condition_variable>
#include <thread>

#include "common/core/Errno.h"
#include "common/core/Logging.h"

namespace nexalis::Net {

namespace {

void SetError(int* error, int code) {
  if (error) *error = code;
}

}  // namespace

SSLStreamSocket::Ptr SSLStreamSocket::Create(const std::string& description, IO::Socket::Ptr lower,
                                             SSL_CTX* context, bool server, int timeoutMs,
                                             std::shared_ptr<void> keep) {
  NX_LOGGER(0);
  if (context == nullptr) {
    logger.Error("No SSL Context provided");
    return nullptr;
  }
  if (!lower) return nullptr;
  ::SSL* ssl = SSL_new(context);
  if (ssl == nullptr) {
    logger.Error("Unable to create SSL object");
    return nullptr;
  }
  Ptr socket(new SSLStreamSocket(description, std::move(lower), ssl, std::move(keep)));
  if (!socket->Handshake(server, timeoutMs)) {
    logger.Error(server ? "Failed to perform SSL accept" : "Failed to perform SSL connect");
    ERR_clear_error();
    return nullptr;
  }
  return socket;
}

SSLStreamSocket::SSLStreamSocket(const std::string& description, IO::Socket::Ptr lower, ::SSL* ssl,
                                 std::shared_ptr<void> keep)
    : lower_(std::move(lower)), keep_(std::move(keep)), ssl_(ssl) {
  SetDescription(description);
  in_ = BIO_new(BIO_s_mem());
  out_ = BIO_new(BIO_s_mem());
  BIO_set_mem_eof_return(in_, -1);  // an empty input buffer means "wait", not end of stream
  SSL_set_bio(ssl_, in_, out_);
  SSL_set_mode(ssl_, SSL_MODE_ACCEPT_MOVING_WRITE_BUFFER);
}

SSLStreamSocket::~SSLStreamSocket() {
  Close();
  SSL_free(ssl_);
}

void SSLStreamSocket::QueueOutputLocked() {
  const size_t pending = BIO_ctrl_pending(out_);
  if (pending == 0) return;
  std::vector<char> bytes(pending);
  const int got = BIO_read(out_, bytes.data(), static_cast<int>(pending));
  if (got <= 0) return;
  bytes.resize(static_cast<size_t>(got));
  queue_.push_back(std::move(bytes));
}

bool SSLStreamSocket::Flush(int* error) {
  std::lock_guard<std::mutex> writing(write_mutex_);
  for (;;) {
    std::vector<char> chunk;
    {
      std::lock_guard<std::mutex> lock(ssl_mutex_);
      if (queue_.empty()) return true;
      chunk = std::move(queue_.front());
      queue_.pop_front();
    }
    size_t done = 0;
    while (done < chunk.size()) {
      int code = 0;
      const int wrote = lower_->Write(chunk.data() + done, chunk.size() - done, &code);
      if (wrote <= 0) {
        SetError(error, code != 0 ? code : Compat::kEPIPE);
        return false;
      }
      done += static_cast<size_t>(wrote);
    }
  }
}

bool SSLStreamSocket::Pull(uint64_t seen, int* error) {
  std::lock_guard<std::mutex> pulling(pull_mutex_);
  {
    std::lock_guard<std::mutex> lock(ssl_mutex_);
    if (pulled_ != seen) return true;  // another thread fed the TLS object meanwhile
  }
  char chunk[kReadChunkBytes];
  int code = 0;
  const int got = lower_->Read(chunk, sizeof(chunk), &code);
  if (got <= 0) {
    SetError(error, code != 0 ? code : Compat::kECONNRESET);
    return false;
  }
  std::lock_guard<std::mutex> lock(ssl_mutex_);
  BIO_write(in_, chunk, got);
  ++pulled_;
  return true;
}

bool SSLStreamSocket::Handshake(bool server, int timeoutMs) {
  NX_LOGGER(0);
  if (server) {
    SSL_set_accept_state(ssl_);
  } else {
    SSL_set_connect_state(ssl_);
  }
  // A silent peer must not hold the caller: at the limit the lower socket
  // is closed, which ends the read the handshake waits in.
  std::mutex mutex;
  std::condition_variable finishedChanged;
  bool finished = false;
  bool expired = false;
  std::thread watchdog;
  if (timeoutMs > 0) {
    watchdog = std::thread([&] {
      std::unique_lock<std::mutex> lock(mutex);
      if (!finishedChanged.wait_for(lock, std::chrono::milliseconds(timeoutMs), [&] { return finished; })) {
        expired = true;
        lower_->Close();
      }
    });
  }
  bool ok = false;
  for (;;) {
    int result = 0;
    int code = SSL_ERROR_NONE;
    uint64_t seen = 0;
    {
      std::lock_guard<std::mutex> lock(ssl_mutex_);
      ERR_clear_error();
      result = SSL_do_handshake(ssl_);
      code = result == 1 ? SSL_ERROR_NONE : SSL_get_error(ssl_, result);
      QueueOutputLocked();
      seen = pulled_;
    }
    if (!Flush(nullptr)) break;
    if (result == 1) {
      ok = true;
      break;
    }
    if (code != SSL_ERROR_WANT_READ || !Pull(seen, nullptr)) break;
  }
  {
    std::lock_guard<std::mutex> lock(mutex);
    finished = true;
  }
  finishedChanged.notify_all();
  if (watchdog.joinable()) watchdog.join();
  if (expired) {
    logger.Error("TLS handshake timed out after %d ms", timeoutMs);
    ok = false;
  }
  return ok;
}

int SSLStreamSocket::Read(void* buffer, size_t size, int* error) {
  if (size == 0) return 0;
  const int length = static_cast<int>(std::min<size_t>(size, INT_MAX));
  for (;;) {
    int result = 0;
    int code = SSL_ERROR_NONE;
    uint64_t seen = 0;
    bool output = false;
    {
      std::lock_guard<std::mutex> lock(ssl_mutex_);
      if (closed_) {
        SetError(error, Compat::kENOTSOCK);
        return -1;
      }
      ERR_clear_error();
      result = SSL_read(ssl_, buffer, length);
      code = result > 0 ? SSL_ERROR_NONE : SSL_get_error(ssl_, result);
      QueueOutputLocked();  // a read may answer the peer (key updates)
      output = !queue_.empty();
      seen = pulled_;
    }
    if (output && !Flush(error)) return -1;
    if (result > 0) {
      AddBytesReceived(static_cast<uint64_t>(result));
      return result;
    }
    if (code == SSL_ERROR_WANT_READ) {
      if (!Pull(seen, error)) return 0;
      continue;
    }
    if (code == SSL_ERROR_ZERO_RETURN) {
      SetError(error, Compat::kECONNRESET);
      return 0;
    }
    SetError(error, code);
    return result < 0 ? result : -1;
  }
}

int SSLStreamSocket::Write(const void* buffer, size_t size, int* error) {
  if (size == 0) return 0;
  const int length = static_cast<int>(std::min(size, kMaxWriteBytes));
  for (;;) {
    int result = 0;
    int code = SSL_ERROR_NONE;
    uint64_t seen = 0;
    {
      std::lock_guard<std::mutex> lock(ssl_mutex_);
      if (closed_) {
        SetError(error, Compat::kENOTSOCK);
        return -1;
      }
      ERR_clear_error();
      result = SSL_write(ssl_, buffer, length);
      code = result > 0 ? SSL_ERROR_NONE : SSL_get_error(ssl_, result);
      QueueOutputLocked();
      seen = pulled_;
    }
    if (!Flush(error)) return -1;
    if (result > 0) {
      AddBytesSent(static_cast<uint64_t>(result));
      return result;
    }
    if (code == SSL_ERROR_WANT_READ) {
      if (!Pull(seen, error)) return -1;
      continue;
    }
    SetError(error, code);
    return result < 0 ? result : -1;
  }
}

bool SSLStreamSocket::IsOpen() {
  {
    std::lock_guard<std::mutex> lock(ssl_mutex_);
    if (closed_ || SSL_get_shutdown(ssl_) != 0) return false;
  }
  return lower_->IsOpen();
}

void SSLStreamSocket::Close() {
  {
    std::lock_guard<std::mutex> lock(ssl_mutex_);
    if (closed_) return;
    closed_ = true;
    if (SSL_is_init_finished(ssl_)) {
      SSL_shutdown(ssl_);  // the close alert; the peer's is not awaited
      QueueOutputLocked();
    }
    ERR_clear_error();
  }
  // The alert goes out only when no write is under way: a writer blocked on
  // a peer that reads nothing must not hold Close.
  if (write_mutex_.try_lock()) {
    std::deque<std::vector<char>> rest;
    {
      std::lock_guard<std::mutex> lock(ssl_mutex_);
      rest.swap(queue_);
    }
    for (const auto& chunk : rest) {
      int code = 0;
      if (lower_->Write(chunk.data(), chunk.size(), &code) <= 0) break;
    }
    write_mutex_.unlock();
  }
  lower_->Close();
}

}  // namespace nexalis::Net

namespace nexalis::IO {

Transport::Ptr CreateSSLTransport(const std::string& description, const Transport::Ptr& lower,
                                  const SSL::Context& context, bool server, int64_t* serial,
                                  int handshakeTimeoutMs) {
  NX_LOGGER(0);
  if (serial != nullptr) *serial = 0;
  if (!lower) return nullptr;
  auto socket = Net::SSLStreamSocket::Create(description, lower->GetSocket(), context.get(), server,
                                             handshakeTimeoutMs, lower);
  if (!socket) {
    logger.Error("Failed to create SSL object");
    lower->Shutdown();
    return nullptr;
  }
  if (serial != nullptr) {
    X509* peer = SSL_get1_peer_certificate(socket->GetSSL());
    if (peer != nullptr) {
      *serial = SSL::GetSerial(peer);
      X509_free(peer);
      if (*serial == 0) {
        logger.Error("Cert serial of '%s' is not usable; refusing the peer", description.c_str());
        socket->Close();
        return nullptr;
      }
      logger.Debug("Cert serial of '%s' is %ld", description.c_str(), static_cast<long>(*serial));
    }
  }
  Transport::Ptr transport = Transport::Create(socket);
  if (!transport) return nullptr;
  transport->SetDirection(server ? Transport::Direction::Incoming : Transport::Direction::Outgoing);
  return transport;
}

}  // namespace nexalis::IO
