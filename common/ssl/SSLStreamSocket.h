// TLS over any byte-stream IO::Socket (a UDT socket of the UDP path, where
// there is no descriptor for OpenSSL to use): the TLS object reads and
// writes memory buffers, and this socket moves their contents to and from
// the lower socket.
//
// The transport's receive and send loops may be inside Read and Write at
// once. The TLS object is used under a lock that is never held while the
// lower socket is read or written; TLS output is queued under that lock in
// the order it was produced and written to the lower socket in that order
// by whichever thread gets the write lock, so records never interleave.
#pragma once

#include <cstdint>
#include <deque>
#include <memory>
#include <mutex>
#include <string>
#include <vector>

#include <openssl/ssl.h>

#include "common/io/Socket.h"
#include "common/io/Transport.h"
#include "common/ssl/SSL.h"
#include "common/ssl/SSLSocket.h"

namespace nexalis::Net {

class SSLStreamSocket : public IO::Socket {
 public:
  using Ptr = std::shared_ptr<SSLStreamSocket>;

  // Plain text taken by one Write at most, so that the queued TLS output
  // stays small.
  static constexpr size_t kMaxWriteBytes = 64 * 1024;
  // Bytes asked of the lower socket per read.
  static constexpr size_t kReadChunkBytes = 32 * 1024;

  // Runs the handshake over the lower socket on the calling thread within
  // timeoutMs (0 or less: no limit; on the limit the lower socket is
  // closed). Null on failure. `keep` is held as long as the socket lives
  // (the lower socket's own transport, whose loops stay idle).
  static Ptr Create(const std::string& description, IO::Socket::Ptr lower, SSL_CTX* context, bool server,
                    int timeoutMs = kHandshakeTimeout, std::shared_ptr<void> keep = nullptr);
  ~SSLStreamSocket() override;

  // 0 with 54 when the peer closed the TLS connection; 38 after Close; the
  // lower socket's code when it fails.
  int Read(void* buffer, size_t size, int* error) override;
  int Write(const void* buffer, size_t size, int* error) override;
  bool IsOpen() override;
  // Sends the close alert when no write is in progress and closes the lower
  // socket, which wakes a blocked Read or Write.
  void Close() override;
  int GetType() override { return kTypeTLS; }
  // Grows with the lower socket's progress, also while a write moves its
  // records.
  uint64_t GetWriteProgress() override { return GetBytesSent() + lower_->GetWriteProgress(); }

  ::SSL* GetSSL() const { return ssl_; }

 private:
  SSLStreamSocket(const std::string& description, IO::Socket::Ptr lower, ::SSL* ssl, std::shared_ptr<void> keep);
  bool Handshake(bool server, int timeoutMs);
  // Moves what the TLS object wrote into the queue; ssl_mutex_ held.
  void QueueOutputLocked();
  // Writes the queue to the lower socket, in order.
  bool Flush(int* error);
  // Reads once from the lower socket into the TLS object, unless another
  // thread did so since `seen`. False with error when the lower read fails.
  bool Pull(uint64_t seen, int* error);

  IO::Socket::Ptr lower_;
  std::shared_ptr<void> keep_;
  ::SSL* ssl_;
  BIO* in_;   // lower socket -> TLS object (owned by ssl_)
  BIO* out_;  // TLS object -> lower socket (owned by ssl_)
  std::mutex ssl_mutex_;   // ssl_, the BIOs, queue_, pulled_, closed_
  std::mutex write_mutex_;  // writes to the lower socket
  std::mutex pull_mutex_;   // reads from the lower socket
  std::deque<std::vector<char>> queue_;
  uint64_t pulled_ = 0;  // reads from the lower socket so far
  bool closed_ = false;
};

}  // namespace nexalis::Net

namespace nexalis::IO {

// TLS over the socket of an existing transport (which is kept, idle, until
// the TLS transport ends). With a serial output, the peer certificate's
// serial (0 when none); a serial that is not a positive signed 64-bit
// number is refused. Empty on failure (the lower transport is then shut
// down).
Transport::Ptr CreateSSLTransport(const std::string& description, const Transport::Ptr& lower,
                                  const SSL::Context& context, bool server, int64_t* serial = nullptr,
                                  int handshakeTimeoutMs = Net::kHandshakeTimeout);

}  // namespace nexalis::IO
