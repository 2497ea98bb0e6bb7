#include "common/ssl/SSLSocket.h"

#include "common/core/Errno.h"
#include "common/core/Logging.h"
#include "common/core/Tools.h"
#include "common/net/Tools.h"

#include <fcntl.h>
#include <openssl/err.h>
#include <poll.h>
#include <sys/socket.h>
#include <sys/time.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <limits>

namespace nexalis::Net {

namespace {

void SetError(int* error, int code) {
  if (error) *error = code;
}

// What a failed TLS call (or send) reports: a link the peer reset or closed
// under it (the call's system error) as that error's wire value, which
// callers take for the link's end; otherwise the TLS library's code.
int FailureCode(int sslCode, int systemError) {
  if (sslCode == SSL_ERROR_SYSCALL && (systemError == EPIPE || systemError == ECONNRESET)) {
    return Compat::ToWire(systemError);
  }
  return sslCode;
}

// How long a write that the TLS object says must read first waits for the
// descriptor before it tries again (the receive loop may take the records).
constexpr int kWantReadPollMs = 10;  // ms

}  // namespace

BIO_METHOD* SSLSocket::InputMethod() {
  static BIO_METHOD* const method = [] {
    BIO_METHOD* made = BIO_meth_new(BIO_get_new_index() | BIO_TYPE_SOURCE_SINK, "TLS socket input");
    if (made != nullptr) {
      BIO_meth_set_read(made, InputRead);
      BIO_meth_set_ctrl(made, InputControl);
    }
    return made;
  }();
  return method;
}

int SSLSocket::InputRead(BIO* bio, char* data, int length) {
  BIO_clear_retry_flags(bio);
  if (length <= 0) return 0;
  auto* socket = static_cast<SSLSocket*>(BIO_get_data(bio));
  ssize_t got = -1;
  do {
    got = recv(socket->fd_, data, static_cast<size_t>(length), MSG_DONTWAIT);
  } while (got < 0 && errno == EINTR);
  // Less than there was room for: the descriptor holds nothing more now.
  socket->inputDrained_ = got < length;
  if (got < 0 && (errno == EAGAIN || errno == EWOULDBLOCK)) {
    BIO_set_retry_read(bio);
  } else if (got == 0) {
    BIO_set_flags(bio, BIO_FLAGS_IN_EOF);
  }
  return static_cast<int>(got);
}

long SSLSocket::InputControl(BIO* bio, int command, long, void*) {
  // The end of the stream is told as the descriptor's own input would.
  if (command == BIO_CTRL_EOF) return BIO_test_flags(bio, BIO_FLAGS_IN_EOF) != 0 ? 1 : 0;
  return command == BIO_CTRL_FLUSH ? 1 : 0;
}

BIO_METHOD* SSLSocket::OutputMethod() {
  static BIO_METHOD* const method = [] {
    BIO_METHOD* made = BIO_meth_new(BIO_get_new_index() | BIO_TYPE_SOURCE_SINK, "TLS socket output");
    if (made != nullptr) {
      BIO_meth_set_write(made, OutputWrite);
      BIO_meth_set_ctrl(made, OutputControl);
    }
    return made;
  }();
  return method;
}

int SSLSocket::OutputWrite(BIO* bio, const char* data, int length) {
  BIO_clear_retry_flags(bio);
  if (length <= 0) return 0;
  auto* socket = static_cast<SSLSocket*>(BIO_get_data(bio));
  socket->output_.insert(socket->output_.end(), data, data + length);
  return length;
}

long SSLSocket::OutputControl(BIO*, int command, long, void*) {
  // Records are taken as they are made: nothing waits in the BIO itself.
  return command == BIO_CTRL_FLUSH ? 1 : 0;
}

SSLSocket::Ptr SSLSocket::Create(const std::string& description, ::SSL* ssl) {
  if (ssl == nullptr || SSL_get_fd(ssl) < 0 || InputMethod() == nullptr || OutputMethod() == nullptr) return nullptr;
  BIO* input = BIO_new(InputMethod());
  BIO* output = BIO_new(OutputMethod());
  if (input == nullptr || output == nullptr) {
    BIO_free(input);
    BIO_free(output);
    return nullptr;
  }
  return Ptr(new SSLSocket(description, ssl, input, output));
}

SSLSocket::SSLSocket(const std::string& description, ::SSL* ssl, BIO* input, BIO* output)
    : ssl_(ssl), fd_(SSL_get_fd(ssl)) {
  SetDescription(description);
  BIO_set_data(input, this);
  BIO_set_init(input, 1);
  BIO_set_data(output, this);
  BIO_set_init(output, 1);
  SSL_set0_rbio(ssl_, input);  // frees the descriptor's BIO, not the descriptor
  SSL_set0_wbio(ssl_, output);
  SSL_set_mode(ssl_, SSL_MODE_ACCEPT_MOVING_WRITE_BUFFER);
  // A write then never has to read: the send loop never waits for records
  // only the receive loop takes.
  SSL_set_options(ssl_, SSL_OP_NO_RENEGOTIATION);
  output_.reserve(kWritePieceBytes + kWritePieceBytes / 8);
  sending_.reserve(output_.capacity());
  Tools::SetSocketBlocking(fd_, false);
}

SSLSocket::~SSLSocket() {
  Close();
  SSL_free(ssl_);
  if (fd_ >= 0) close(fd_);
}

void SSLSocket::WaitFor(short events, int timeoutMs) {
  pollfd descriptor = {fd_, events, 0};
  poll(&descriptor, 1, timeoutMs);
}

int SSLSocket::Read(void* buffer, size_t size, int* error) {
  if (size == 0) return 0;
  const int length = static_cast<int>(std::min<size_t>(size, std::numeric_limits<int>::max()));
  auto* out = static_cast<char*>(buffer);
  bool waited = false;
  for (;;) {
    int total = 0;
    int result = 0;
    int code = SSL_ERROR_NONE;
    bool answered = false;
    {
      std::lock_guard<std::mutex> lock(mutex_);
      if (ssl_ == nullptr || closed_) {
        SetError(error, Compat::kENOTSOCK);
        return -1;
      }
      // The last recv emptied the descriptor and no record is left whole:
      // wait before the next recv rather than make one that finds nothing.
      if (!waited && inputDrained_ && SSL_has_pending(ssl_) != 1) code = SSL_ERROR_WANT_READ;
    }
    if (code == SSL_ERROR_WANT_READ) {
      WaitFor(POLLIN);
      waited = true;
      continue;
    }
    waited = false;
    {
      std::lock_guard<std::mutex> lock(mutex_);
      if (ssl_ == nullptr || closed_) {
        SetError(error, Compat::kENOTSOCK);
        return -1;
      }
      // Every whole record that has come, one SSL_read each.
      do {
        ERR_clear_error();
        errno = 0;
        result = SSL_read(ssl_, out + total, length - total);
        if (result > 0) total += result;
      } while (result > 0 && total < length && SSL_has_pending(ssl_) == 1);
      code = result > 0 ? SSL_ERROR_NONE : FailureCode(SSL_get_error(ssl_, result), errno);
      if (total == 0 && code != SSL_ERROR_WANT_READ && code != SSL_ERROR_WANT_WRITE) readEnded_ = true;
      // A read may answer the peer (a key update, an alert).
      answered = !output_.empty();
    }
    // Never waits for the send turn: a writer blocked on a peer that is
    // not reading would hold this read, and the peer may be waiting for it.
    if (answered) SendOutputIfIdle();
    if (total > 0) {
      // The copy from the TLS object's record buffer is counted by the
      // reader, which knows the transfer data from the parts around it.
      AddBytesReceived(static_cast<uint64_t>(total));
      return total;
    }
    if (code == SSL_ERROR_WANT_READ) {
      WaitFor(POLLIN);
      waited = true;
    } else if (code == SSL_ERROR_WANT_WRITE) {
      WaitFor(POLLOUT);
    } else if (result == 0 || code == SSL_ERROR_ZERO_RETURN) {
      SetError(error, Compat::kECONNRESET);
      return 0;
    } else {
      SetError(error, code);
      return result;
    }
  }
}

bool SSLSocket::SendOutputOnTurn(int* error) {
  for (;;) {
    {
      std::lock_guard<std::mutex> lock(mutex_);
      if (sendFailed_) {
        SetError(error, sendError_);
        return false;
      }
      if (output_.empty()) return true;
      sending_.swap(output_);
    }
    size_t done = 0;
    while (done < sending_.size()) {
      const ssize_t sent = send(fd_, sending_.data() + done, sending_.size() - done, MSG_NOSIGNAL);
      if (sent > 0) {
        done += static_cast<size_t>(sent);
      } else if (sent < 0 && (errno == EAGAIN || errno == EWOULDBLOCK)) {
        WaitFor(POLLOUT);
      } else if (sent < 0 && errno == EINTR) {
        continue;
      } else {
        // Part of a record may have gone: nothing can follow it.
        const int failure = FailureCode(SSL_ERROR_SYSCALL, sent < 0 ? errno : 0);
        std::lock_guard<std::mutex> lock(mutex_);
        sendFailed_ = true;
        sendError_ = closed_ ? Compat::kENOTSOCK : failure;
        SetError(error, sendError_);
        sending_.clear();
        return false;
      }
    }
    sending_.clear();
  }
}

void SSLSocket::SendOutputIfIdle() {
  for (;;) {
    {
      std::unique_lock<std::mutex> turn(write_mutex_, std::try_to_lock);
      if (!turn.owns_lock()) return;  // the writer sends it, or the check below after it
      SendOutputOnTurn(nullptr);      // a failure shows on the next write
    }
    std::lock_guard<std::mutex> lock(mutex_);
    if (output_.empty() || sendFailed_) return;
  }
}

int SSLSocket::Write(const void* buffer, size_t size, int* error) {
  const int result = WriteOnTurn(buffer, size, error);
  // A read may have left an answer while this write had the turn.
  bool left = false;
  {
    std::lock_guard<std::mutex> lock(mutex_);
    left = !output_.empty() && !sendFailed_;
  }
  if (left) SendOutputIfIdle();
  return result;
}

int SSLSocket::WriteOnTurn(const void* buffer, size_t size, int* error) {
  if (size == 0) return 0;
  const int length = static_cast<int>(std::min<size_t>(size, kWritePieceBytes));
  std::lock_guard<std::mutex> turn(write_mutex_);
  for (;;) {
    int result = 0;
    int code = SSL_ERROR_NONE;
    {
      std::lock_guard<std::mutex> lock(mutex_);
      if (ssl_ == nullptr || closed_) {
        SetError(error, Compat::kENOTSOCK);
        return -1;
      }
      if (sendFailed_) {
        SetError(error, sendError_);
        return -1;
      }
      ERR_clear_error();
      errno = 0;
      result = SSL_write(ssl_, buffer, length);
      code = result > 0 ? SSL_ERROR_NONE : FailureCode(SSL_get_error(ssl_, result), errno);
      // After a read found the link's end (the peer reset or closed it),
      // the TLS object fails every write with a library code (5, no system
      // error): the link is gone, as a reset says.
      if (readEnded_ && code != SSL_ERROR_NONE && code != SSL_ERROR_WANT_READ && code != SSL_ERROR_WANT_WRITE) {
        code = Compat::kECONNRESET;
      }
    }
    // The records made so far go out in any case (an alert among them).
    if (!SendOutputOnTurn(error)) return -1;
    if (result > 0) {
      CountWriteCopy(static_cast<size_t>(result));  // its records, into the send buffer
      AddBytesSent(static_cast<uint64_t>(result));
      return result;
    }
    if (code == SSL_ERROR_WANT_READ) {
      // Only a handshake makes a write read, and none follows the first;
      // should one come, the receive loop takes its records meanwhile.
      WaitFor(POLLIN, kWantReadPollMs);
    } else if (code == SSL_ERROR_WANT_WRITE) {
      WaitFor(POLLOUT);
    } else {
      SetError(error, code);
      return result;
    }
  }
}

bool SSLSocket::IsOpen() {
  std::lock_guard<std::mutex> lock(mutex_);
  return ssl_ != nullptr && !closed_ && SSL_get_shutdown(ssl_) == 0;
}

void SSLSocket::Close() {
  {
    std::lock_guard<std::mutex> lock(mutex_);
    if (ssl_ == nullptr || closed_) return;
    closed_ = true;
    SSL_shutdown(ssl_);  // the close alert; the peer's is not awaited
    ERR_clear_error();
  }
  // The alert goes when no write is sending (it must not cut a record);
  // one attempt, without waiting for room.
  std::unique_lock<std::mutex> turn(write_mutex_, std::try_to_lock);
  if (turn.owns_lock()) {
    std::lock_guard<std::mutex> lock(mutex_);
    if (!sendFailed_ && !output_.empty()) {
      const ssize_t sent = send(fd_, output_.data(), output_.size(), MSG_NOSIGNAL);
      if (sent != static_cast<ssize_t>(output_.size())) {
        sendFailed_ = true;
        sendError_ = Compat::kENOTSOCK;
      }
    }
    output_.clear();
  }
  shutdown(fd_, SHUT_RDWR);
}

namespace {

// Says one step of why a handshake failed: logged as an error, or added to
// the caller's `failure` ("<earlier>: <text>") when it reports it itself.
void HandshakeFailed(Core::Logging::Logger& logger, std::string* failure, const std::string& text) {
  if (failure == nullptr) {
    logger.Error("%s", text.c_str());
    return;
  }
  if (!failure->empty()) *failure += ": ";
  *failure += text;
}

// Runs the handshake on the descriptor made non-blocking, waiting for it with
// poll until the deadline; the descriptor's own mode is restored afterwards.
// A time-out is said as HandshakeFailed does, into `failure` when given.
bool Handshake(::SSL* ssl, int descriptor, bool server, int timeoutMs, std::string* failure) {
  NX_LOGGER(0);
  const int flags = fcntl(descriptor, F_GETFL, 0);
  if (flags == -1 || fcntl(descriptor, F_SETFL, flags | O_NONBLOCK) == -1) return false;
  const int64_t deadline = Core::Tools::SteadyTime() + timeoutMs;
  bool done = false;
  for (;;) {
    ERR_clear_error();  // SSL_get_error reads the queue of this call only
    const int result = server ? SSL_accept(ssl) : SSL_connect(ssl);
    if (result == 1) {
      done = true;
      break;
    }
    const int code = SSL_get_error(ssl, result);
    short events = 0;
    if (code == SSL_ERROR_WANT_READ) events = POLLIN;
    if (code == SSL_ERROR_WANT_WRITE) events = POLLOUT;
    if (events == 0) break;
    int wait = -1;
    if (timeoutMs > 0) {
      const int64_t left = deadline - Core::Tools::SteadyTime();
      if (left <= 0) {
        HandshakeFailed(logger, failure, "TLS handshake timed out after " + std::to_string(timeoutMs) + " ms");
        break;
      }
      wait = static_cast<int>(std::min<int64_t>(left, std::numeric_limits<int>::max()));
    }
    pollfd p {descriptor, events, 0};
    if (poll(&p, 1, wait) < 0 && errno != EINTR) break;
  }
  fcntl(descriptor, F_SETFL, flags);
  return done;
}

// Why a handshake failed: the verdict on the peer's certificate when this
// side refused it, else the TLS library's first error (an alert from the
// peer, no shared cipher, no certificate sent); said as HandshakeFailed does.
void LogHandshakeFailure(::SSL* ssl, std::string* failure) {
  NX_LOGGER(0);
  const long verdict = SSL_get_verify_result(ssl);
  if (verdict != X509_V_OK) {
    HandshakeFailed(logger, failure,
                    std::string("Peer certificate refused: ") + X509_verify_cert_error_string(verdict) + " (" +
                        std::to_string(verdict) + ")");
    return;
  }
  const unsigned long error = ERR_peek_error();
  if (error == 0) return;
  const char* reason = ERR_reason_error_string(error);
  if (reason != nullptr) {
    HandshakeFailed(logger, failure, std::string("TLS handshake error: ") + reason);
  } else {
    char text[256] = {};
    ERR_error_string_n(error, text, sizeof(text));
    HandshakeFailed(logger, failure, std::string("TLS handshake error: ") + text);
  }
}

}  // namespace

::SSL* CreateSSL(int descriptor, SSL_CTX* context, bool server, int timeoutMs,
                 const std::atomic<bool>* cancelled, std::string* failure) {
  NX_LOGGER(0);
  if (context == nullptr) {
    logger.Error("No SSL Context provided");
    return nullptr;
  }
  ::SSL* ssl = SSL_new(context);
  if (ssl == nullptr) {
    logger.Error("Unable to create SSL object");
    return nullptr;
  }
  // Reads take whatever has come, up to kReadAheadBytes, not one record
  // header and body at a time.
  SSL_set_read_ahead(ssl, 1);
  SSL_set_default_read_buffer_len(ssl, kReadAheadBytes);
  bool ok = true;
  if (SSL_set_fd(ssl, descriptor) != 1) {
    logger.Error("Unable to setup SSL connection");
    ok = false;
  } else {
    // Said after the failure's own line, which names the side.
    std::string timedOut;
    if (!Handshake(ssl, descriptor, server, timeoutMs, failure != nullptr ? &timedOut : nullptr)) {
      if (cancelled != nullptr && cancelled->load()) {
        // The caller shut the socket down to end the handshake: a normal end.
        logger.Info("SSL %s ended: the set-up was stopped", server ? "accept" : "connect");
      } else {
        HandshakeFailed(logger, failure, server ? "Failed to perform SSL accept" : "Failed to perform SSL connect");
        if (!timedOut.empty()) HandshakeFailed(logger, failure, timedOut);
        LogHandshakeFailure(ssl, failure);
      }
      ok = false;
    }
  }
  if (!ok) {
    SSL_free(ssl);
    ERR_clear_error();
    return nullptr;
  }
  return ssl;
}

}  // namespace nexalis::Net

namespace nexalis::IO {

Transport::Ptr CreateSSLTransport(const std::string& description, int descriptor, const SSL::Context& context,
                                  bool server, int64_t* serial, int handshakeTimeoutMs,
                                  const std::atomic<bool>* cancelled, std::string* failure) {
  NX_LOGGER(0);
  ::SSL* ssl = Net::CreateSSL(descriptor, context.get(), server, handshakeTimeoutMs, cancelled, failure);
  if (serial != nullptr) *serial = 0;
  if (ssl == nullptr) {
    if (cancelled != nullptr && cancelled->load()) {
      logger.Info("No SSL object: the set-up was stopped");
    } else if (failure == nullptr) {
      logger.Error("Failed to create SSL object");
    }
    return nullptr;
  }
  if (serial != nullptr) {
    X509* peer = SSL_get1_peer_certificate(ssl);
    if (peer != nullptr) {
      *serial = SSL::GetSerial(peer);
      X509_free(peer);
      if (*serial == 0) {
        // A serial that is not a positive 64-bit number cannot identify the
        // peer: refuse it rather than let all such peers look alike.
        logger.Error("Cert serial of '%s' is not usable; refusing the peer", description.c_str());
        SSL_free(ssl);
        return nullptr;
      }
      logger.Debug("Cert serial of '%s' is %ld", description.c_str(), static_cast<long>(*serial));
    }
  }
  auto socket = Net::SSLSocket::Create(description, ssl);
  if (!socket) {
    SSL_free(ssl);
    return nullptr;
  }
  Transport::Ptr transport = Transport::Create(socket);
  if (!transport) return nullptr;
  transport->SetDirection(server ? Transport::Direction::Incoming : Transport::Direction::Outgoing);
  return transport;
}

}  // namespace nexalis::IO

namespace nexalis::SSL {

namespace {

// Leading decimal digits; 0 when there are none or they overflow.
uint64_t LeadingNumber(const std::string& text, size_t from) {
  uint64_t value = 0;
  for (size_t i = from; i < text.size() && text[i] >= '0' && text[i] <= '9'; ++i) {
    const uint64_t digit = static_cast<uint64_t>(text[i] - '0');
    if (value > (std::numeric_limits<uint64_t>::max() - digit) / 10) return 0;
    value = value * 10 + digit;
  }
  return value;
}

}  // namespace

uint64_t ParseNodeNumber(const std::string& commonName) {
  const size_t blank = commonName.find(' ');
  if (blank == std::string::npos) return LeadingNumber(commonName, 0);
  if (commonName.rfind("node ", 0) != 0) return 0;
  size_t from = blank;
  while (from < commonName.size() && commonName[from] == ' ') ++from;
  return LeadingNumber(commonName, from);
}

bool ProbePeer(int descriptor, const Context& context, uint64_t& serial, uint64_t& node, int closeTimeoutMs,
               int handshakeTimeoutMs) {
  NX_LOGGER(0);
  serial = 0;
  node = 0;
  ::SSL* ssl = Net::CreateSSL(descriptor, context.get(), false, handshakeTimeoutMs);
  if (ssl == nullptr) {
    logger.Error("Failed to create SSL.");
    return false;
  }
  X509* peer = SSL_get1_peer_certificate(ssl);
  if (peer == nullptr) {
    logger.Error("Failed to get peer ceriticate.");
  } else {
    if (X509_get0_serialNumber(peer) == nullptr) {
      logger.Error("Failed to get serial number of peer ceriticate.");
    } else {
      serial = static_cast<uint64_t>(GetSerial(peer));
    }
    X509_NAME* subject = X509_get_subject_name(peer);
    const int index = subject ? X509_NAME_get_index_by_NID(subject, NID_commonName, -1) : -1;
    ASN1_STRING* data = index >= 0 ? X509_NAME_ENTRY_get_data(X509_NAME_get_entry(subject, index)) : nullptr;
    unsigned char* text = nullptr;
    const int length = data ? ASN1_STRING_to_UTF8(&text, data) : 0;
    if (subject == nullptr) {
      logger.Error("Failed to get subject name of peer ceriticate.");
    } else if (index < 0) {
      logger.Error("Failed to get common name of peer ceriticate.");
    } else if (data == nullptr) {
      logger.Error("Failed to get data of common name of peer ceriticate.");
    } else if (length <= 0) {
      logger.Error("Failed to get string from data of common name of peer ceriticate.");
    } else {
      const std::string commonName(reinterpret_cast<const char*>(text), static_cast<size_t>(length));
      node = ParseNodeNumber(commonName);
      if (node == 0) logger.Error("Unable to parse CN: '%s'", commonName.c_str());
    }
    OPENSSL_free(text);
    X509_free(peer);
  }
  // Close alert, then the peer's, waited for at most closeTimeoutMs.
  timeval savedRecv {}, savedSend {};
  socklen_t length = sizeof(timeval);
  getsockopt(descriptor, SOL_SOCKET, SO_RCVTIMEO, &savedRecv, &length);
  length = sizeof(timeval);
  getsockopt(descriptor, SOL_SOCKET, SO_SNDTIMEO, &savedSend, &length);
  Net::Tools::SetSocketTimeouts(descriptor, closeTimeoutMs);
  for (int i = 0; i < 2 && SSL_shutdown(ssl) == 0; ++i) {
  }
  setsockopt(descriptor, SOL_SOCKET, SO_RCVTIMEO, &savedRecv, sizeof(savedRecv));
  setsockopt(descriptor, SOL_SOCKET, SO_SNDTIMEO, &savedSend, sizeof(savedSend));
  SSL_free(ssl);
  ERR_clear_error();
  return serial != 0 && node != 0;
}

}  // namespace nexalis::SSL
