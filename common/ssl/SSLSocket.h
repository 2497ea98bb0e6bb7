// TLS over an already connected TCP socket: the client or server handshake
// (CreateSSL), the IO::Socket of kind 1 over the TLS connection (SSLSocket),
// the transport maker that reports the peer's certificate serial
// (IO::CreateSSLTransport) and a throw-away handshake that reads a peer's
// serial and node number (SSL::ProbePeer).
//
// After the handshake the socket's descriptor is non-blocking and the one
// TLS object is used under a lock that is never held while waiting: the
// transport's receive and send loops may be inside Read and Write at once.
//   Read   decrypts every whole record that has come, into the caller's
//          buffer as far as it reaches; the TLS object reads ahead from the
//          descriptor (up to kReadAheadBytes a call), so one recv takes
//          many records. Waits for the descriptor without the lock, and
//          first when the last recv left it empty (a recv that would find
//          nothing is a system call for nothing).
//   Write  encrypts up to kWritePieceBytes (a record per 16 KiB) into the
//          socket's send buffer under the lock, then sends all of them with
//          one send without it; the send turn keeps records in order.
#pragma once

#include "common/io/Socket.h"
#include "common/io/Transport.h"
#include "common/ssl/SSL.h"

#include <openssl/ssl.h>

#include <atomic>
#include <cstdint>
#include <memory>
#include <mutex>
#include <string>
#include <vector>

namespace nexalis::Net {

class SSLSocket : public IO::Socket {
 public:
  using Ptr = std::shared_ptr<SSLSocket>;

  // Plain text one Write encrypts before it sends: a larger write goes out
  // in pieces, so the peer decrypts one while this side encrypts the next.
  static constexpr size_t kWritePieceBytes = 128 * 1024;

  // Takes the TLS object (after a completed handshake) and its descriptor.
  static Ptr Create(const std::string& description, ::SSL* ssl);
  ~SSLSocket() override;

  // 0 with 54 when the peer closed the TLS connection; 38 after Close or
  // without a TLS object; 54 or 32 when the peer reset or closed the TCP
  // connection under the call; otherwise SSL_get_error of the failed call.
  int Read(void* buffer, size_t size, int* error) override;
  int Write(const void* buffer, size_t size, int* error) override;
  bool IsOpen() override;
  // Sends the close alert once (unless a write is sending, whose records it
  // must not cut) and shuts the descriptor down, which wakes a blocked Read
  // or Write. The descriptor is closed by the destructor, so a concurrent
  // call never reaches a reused number.
  void Close() override;
  int GetType() override { return kTypeTLS; }
  // Grows as the peer's TCP acknowledges records, also while a write sends
  // its records.
  uint64_t GetWriteProgress() override { return GetBytesSent() + TcpBytesAcknowledged(fd_); }

 private:
  SSLSocket(const std::string& description, ::SSL* ssl, BIO* input, BIO* output);
  // The TLS object's input BIO: recv from the descriptor without waiting,
  // noting whether it took all there was (mutex_ held).
  static BIO_METHOD* InputMethod();
  static int InputRead(BIO* bio, char* data, int length);
  static long InputControl(BIO* bio, int command, long number, void* pointer);
  // The TLS object's output BIO: records go to output_ (mutex_ held).
  static BIO_METHOD* OutputMethod();
  static int OutputWrite(BIO* bio, const char* data, int length);
  static long OutputControl(BIO* bio, int command, long number, void* pointer);
  // Sends output_ and what the TLS object adds meanwhile, in order; the
  // send turn (write_mutex_) held. False when a send failed.
  bool SendOutputOnTurn(int* error);
  // Sends what a read left when no write has the turn (a writer checks
  // again once it gives the turn back).
  void SendOutputIfIdle();
  int WriteOnTurn(const void* buffer, size_t size, int* error);
  // Waits, without the lock, until the descriptor is ready for `events`.
  void WaitFor(short events, int timeoutMs = -1);

  std::mutex mutex_;        // ssl_, output_, inputDrained_, readEnded_, closed_, sendFailed_, sendError_
  std::mutex write_mutex_;  // the send turn; sending_
  ::SSL* ssl_;
  const int fd_;
  std::vector<char> output_;   // records made and not yet taken to send
  std::vector<char> sending_;  // the records being sent
  bool sendFailed_ = false;    // records were cut: the stream is broken
  int sendError_ = 0;          // what the send that broke it reported
  bool inputDrained_ = false;  // the last recv left nothing behind
  // A read found the link ended or broken: the TLS object refuses writes
  // from then on, with a code of its own that stands for that end.
  bool readEnded_ = false;
  bool closed_ = false;
};

// Bytes the TLS object reads from the descriptor at once when that much has
// come: several full records per recv.
constexpr size_t kReadAheadBytes = 256 * 1024;

// Longest time a handshake may take: a peer that stays silent must not hold
// the calling thread (an acceptor's hand-over thread, a connector's worker).
constexpr int kHandshakeTimeout = 30000;  // ms; 0 or less: no limit

// Handshake on a connected, blocking descriptor with the raw context, within
// timeoutMs. The TLS object, or null (the descriptor stays the caller's in
// every case, in the blocking mode it had). `cancelled`, when given, is the
// caller's own word that it ended the handshake (by shutting the socket
// down): a handshake that fails while it is set is logged as a stop, not as
// an error. With `failure` given, a failed handshake is not logged: why it
// failed is written there instead, for a caller that reports it its own way
// (one whose clients may fail in floods).
::SSL* CreateSSL(int descriptor, SSL_CTX* context, bool server, int timeoutMs = kHandshakeTimeout,
                 const std::atomic<bool>* cancelled = nullptr, std::string* failure = nullptr);

}  // namespace nexalis::Net

namespace nexalis::IO {

// Handshake, socket and transport in one; the transport then owns the
// descriptor. With a serial output, the peer certificate's serial (0 when the
// peer sent none); a peer certificate whose serial is not a positive signed
// 64-bit number is refused.
// `cancelled` and `failure` as for Net::CreateSSL.
Transport::Ptr CreateSSLTransport(const std::string& description, int descriptor, const SSL::Context& context,
                                  bool server, int64_t* serial = nullptr,
                                  int handshakeTimeoutMs = Net::kHandshakeTimeout,
                                  const std::atomic<bool>* cancelled = nullptr, std::string* failure = nullptr);

}  // namespace nexalis::IO

namespace nexalis::SSL {

// Time the probe waits for the peer's close alert.
constexpr int kProbeCloseTimeout = 10000;  // ms

// Client handshake only to read the peer's serial and the node number of its
// common name ("<n>" or "node <n>"); true when both are non-zero. The
// descriptor stays the caller's.
bool ProbePeer(int descriptor, const Context& context, uint64_t& serial, uint64_t& node,
               int closeTimeoutMs = kProbeCloseTimeout, int handshakeTimeoutMs = Net::kHandshakeTimeout);

// Node number of a common name: the leading digits of a text without a
// blank, the number after "node " for a text with one, else 0.
uint64_t ParseNodeNumber(const std::string& commonName);

}  // namespace nexalis::SSL
