// The transport's own receive buffering (TransportImpl::DoRecv and
// DoRecvUntil) over a real connected stream pair: the input is a script of
// pieces the far end writes and receives this end queues, each as the
// transport's callers queue them.
//
// Records, each starting with an operation byte (low 3 bits the kind, the
// rest its argument):
//   0, 1  piece: 1 length byte (+1), then that many bytes of the input
//   2     run: 1 byte value, 2 length bytes (little-endian), doubled when
//         the argument's bit 0 is set
//   3     Recv: 3 size bytes (little-endian, 18 bits)
//   4     RecvExact: the same
//   5     RecvUntil: 1 delimiter byte
//   6     RecvUntilChars: a delimiter of (argument & 7) bytes
//   7     the next piece follows the one before without a pause
// Every receive is queued first, in order. The pieces are then written in
// order; before each (unless joined by 7) the writer waits until this end's
// reads have returned everything written, or every receive has ended, so
// that no read crosses that piece boundary. The far end then closes its
// side.
//
// Oracles, against a model of the stream (the pieces in order, then its end):
//   - each receive ends once, in order, and hands on exactly the stream's next
//     bytes: Recv at least 1 and at most its size, never across a boundary
//     the writer waited at; RecvExact exactly its size, or all that was left
//     with an error at the end; an until-read up to and including the first
//     whole delimiter in its own bytes (after one byte for an empty one),
//     the limit's worth with 32 when none lies within it, or nothing with an
//     error when the stream ends first; at the end of the stream every
//     receive fails and hands on nothing (a receive of 0 bytes succeeds);
//   - a receive never fails while the bytes it waits for are there;
//   - the receive buffer never grows ahead of the bytes that came: after a
//     receive it is no larger than the buffer it started with (cut back to
//     the retained size first for a small receive), a Recv's own size, or
//     twice the bytes that receive read;
//   - the socket's received-bytes counter equals the bytes the receives read.
#include <sys/socket.h>
#include <unistd.h>

#include <algorithm>
#include <chrono>
#include <condition_variable>
#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <memory>
#include <mutex>
#include <string>
#include <thread>
#include <vector>

#include "common/core/Logging.h"
#include "common/io/TCPSocket.h"
#include "common/io/TransportImpl.h"

namespace {

using nexalis::IO::kInitialRecvBufferBytes;
using nexalis::IO::kMaxRecvUntilBytes;
using nexalis::IO::kRetainedRecvBufferBytes;

// The whole stream of one input: enough for the receive buffer to double
// twice as bytes come (a Recv larger than the retained buffer makes it
// grow at once, and the next small receive cuts it back, without any
// bytes). The until-read limit (kMaxRecvUntilBytes) is left to the
// transport's own tests: an until-read takes a byte per socket read, and a
// long stream takes seconds.
constexpr size_t kMaxStreamBytes = 4 * kInitialRecvBufferBytes;  // bytes
constexpr size_t kMaxReceives = 64;
constexpr uint32_t kSizeMask = 0x3FFFF;  // 18 bits of a receive's size
constexpr auto kBound = std::chrono::seconds(30);  // a wait only a real fault reaches

enum class Kind { kRecv, kExact, kUntil };

struct Receive {
  Kind kind = Kind::kRecv;
  size_t size = 0;
  std::string delimiter;
};

struct Script {
  std::string stream;
  // Offsets into the stream at which the writer waits for this end to have
  // read everything before.
  std::vector<size_t> boundaries;
  std::vector<Receive> receives;
};

Script Read(const uint8_t* data, size_t size) {
  Script script;
  size_t at = 0;
  bool join = false;
  auto take = [&](size_t count) {
    const size_t n = std::min(count, size - at);
    std::string bytes(reinterpret_cast<const char*>(data) + at, n);
    at += n;
    return bytes;
  };
  auto number = [&](size_t bytes) {
    uint32_t value = 0;
    for (size_t i = 0; i < bytes && at < size; ++i) value |= static_cast<uint32_t>(data[at++]) << (8 * i);
    return value;
  };
  auto piece = [&](const std::string& bytes) {
    if (bytes.empty() || script.stream.size() >= kMaxStreamBytes) return;
    if (!join && !script.stream.empty()) script.boundaries.push_back(script.stream.size());
    script.stream += bytes.substr(0, kMaxStreamBytes - script.stream.size());
    join = false;
  };
  while (at < size) {
    const uint8_t op = data[at++];
    const uint8_t argument = op >> 3;
    switch (op & 7) {
      case 0:
      case 1:
        piece(take(number(1) + 1));
        break;
      case 2: {
        const char value = static_cast<char>(number(1));
        const size_t length = static_cast<size_t>(number(2)) << (argument & 1);
        piece(std::string(std::min(length, kMaxStreamBytes), value));
        break;
      }
      case 3:
      case 4:
        if (script.receives.size() < kMaxReceives) {
          script.receives.push_back(Receive{(op & 7) == 3 ? Kind::kRecv : Kind::kExact, number(3) & kSizeMask, ""});
        }
        break;
      case 5:
        if (script.receives.size() < kMaxReceives) script.receives.push_back(Receive{Kind::kUntil, 0, take(1)});
        break;
      case 6:
        if (script.receives.size() < kMaxReceives) {
          script.receives.push_back(Receive{Kind::kUntil, 0, take(argument & 7)});
        }
        break;
      default:
        join = true;
        break;
    }
  }
  return script;
}

// What one receive's callback saw.
struct Seen {
  std::string bytes;
  bool data = false;
  int error = 0;
  size_t buffer = 0;  // the receive buffer's size as the callback ran
};

struct Results {
  std::mutex mutex;
  std::condition_variable changed;
  std::vector<Seen> seen;
};

[[noreturn]] void Fail(const char* what, size_t index) {
  std::fprintf(stderr, "receive %zu: %s\n", index, what);
  std::abort();
}

// Checks each receive against the stream; the bytes the receives read.
size_t Check(const Script& script, const std::vector<Seen>& seen) {
  const std::string& stream = script.stream;
  size_t at = 0;
  size_t buffer = kInitialRecvBufferBytes;
  for (size_t i = 0; i < seen.size(); ++i) {
    const Receive& receive = script.receives[i];
    const Seen& got = seen[i];
    const size_t left = stream.size() - at;
    size_t read = 0;  // bytes this receive took from the stream
    if (!got.data) Fail("no data pointer", i);
    switch (receive.kind) {
      case Kind::kRecv: {
        if (receive.size == 0) {
          if (!got.bytes.empty() || got.error != 0) Fail("a receive of 0 bytes did not succeed empty", i);
          break;
        }
        if (left == 0) {
          if (!got.bytes.empty() || got.error == 0) Fail("a receive at the end did not fail empty", i);
          break;
        }
        const auto next = std::upper_bound(script.boundaries.begin(), script.boundaries.end(), at);
        const size_t piece = (next == script.boundaries.end() ? stream.size() : *next) - at;
        if (got.error != 0) Fail("a receive failed with bytes there", i);
        if (got.bytes.empty() || got.bytes.size() > receive.size) Fail("a receive's count is out of bounds", i);
        if (got.bytes.size() > piece) Fail("a receive crossed a piece boundary", i);
        read = got.bytes.size();
        break;
      }
      case Kind::kExact: {
        read = std::min(receive.size, left);
        if (got.bytes.size() != read) Fail("an exact receive handed on another count", i);
        if ((got.error == 0) != (read == receive.size)) Fail("an exact receive's error is wrong", i);
        break;
      }
      case Kind::kUntil: {
        const std::string& delimiter = receive.delimiter;
        const size_t window = std::min(left, kMaxRecvUntilBytes);
        size_t end = 0;  // bytes up to and including the delimiter, 0 when none
        if (delimiter.empty()) {
          end = window > 0 ? 1 : 0;
        } else {
          const size_t found = stream.find(delimiter, at);
          if (found != std::string::npos && found - at + delimiter.size() <= window) {
            end = found - at + delimiter.size();
          }
        }
        if (end > 0) {
          if (got.error != 0 || got.bytes.size() != end) Fail("an until-read did not end at its delimiter", i);
          read = end;
        } else if (left >= kMaxRecvUntilBytes) {
          if (got.error != 32 || got.bytes.size() != kMaxRecvUntilBytes) Fail("an until-read passed its limit", i);
          read = kMaxRecvUntilBytes;
        } else {
          if (got.error == 0 || !got.bytes.empty()) Fail("an until-read without a delimiter did not fail", i);
          read = left;
        }
        break;
      }
    }
    if (got.bytes.size() > 0 && stream.compare(at, got.bytes.size(), got.bytes) != 0) {
      Fail("the bytes are not the stream's next", i);
    }
    at += read;
    // The buffer: cut back first for a small receive, then grown only with
    // what came.
    const bool small = receive.kind == Kind::kUntil || receive.size <= kRetainedRecvBufferBytes;
    if (small && buffer > kRetainedRecvBufferBytes) buffer = kRetainedRecvBufferBytes;
    size_t bound = std::max(buffer, 2 * read);
    if (receive.kind == Kind::kRecv) bound = std::max(bound, receive.size);
    if (got.buffer > bound) Fail("the receive buffer grew ahead of the bytes", i);
    buffer = got.buffer;
  }
  return at;
}

void Run(const Script& script) {
  int ends[2];
  if (socketpair(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC, 0, ends) != 0) {
    std::perror("socketpair");
    std::abort();
  }
  const int far = ends[1];
  nexalis::IO::TCPSocket::Ptr socket = nexalis::IO::TCPSocket::Create(ends[0], "fuzz:near");
  auto transport = std::make_shared<nexalis::IO::TransportImpl>(socket);
  transport->Launch();
  nexalis::IO::TransportImpl* raw = transport.get();

  auto results = std::make_shared<Results>();
  for (const Receive& receive : script.receives) {
    auto callback = [results, raw](const char* data, size_t length, int error) {
      Seen seen;
      seen.data = data != nullptr;
      if (data != nullptr) seen.bytes.assign(data, length);
      seen.error = error;
      seen.buffer = raw->GetReceiveBufferBytes();
      std::lock_guard<std::mutex> lock(results->mutex);
      results->seen.push_back(std::move(seen));
      results->changed.notify_all();
    };
    bool queued = false;
    switch (receive.kind) {
      case Kind::kRecv:
        queued = transport->Recv(receive.size, callback);
        break;
      case Kind::kExact:
        queued = transport->RecvExact(receive.size, callback);
        break;
      case Kind::kUntil:
        queued = receive.delimiter.size() == 1 ? transport->RecvUntil(receive.delimiter[0], callback)
                                               : transport->RecvUntilChars(receive.delimiter, callback);
        break;
    }
    if (!queued) Fail("not queued", 0);
  }
  const size_t expected = script.receives.size();
  auto allEnded = [&] {
    std::lock_guard<std::mutex> lock(results->mutex);
    return results->seen.size() == expected;
  };

  // The far end writes, pausing at each boundary until this end's reads have
  // returned every byte written (the socket counts them as a read returns:
  // a read still running could take the next piece too).
  const std::string& stream = script.stream;
  size_t written = 0;
  auto boundary = script.boundaries.begin();
  const auto deadline = std::chrono::steady_clock::now() + kBound;
  while (written < stream.size()) {
    const size_t stop = boundary == script.boundaries.end() ? stream.size() : *boundary;
    if (written == stop) {
      while (socket->GetBytesReceived() < written && !allEnded()) {
        if (std::chrono::steady_clock::now() > deadline) Fail("this end stopped reading", 0);
        std::this_thread::yield();
      }
      ++boundary;
      continue;
    }
    const ssize_t sent = send(far, stream.data() + written, stop - written, MSG_DONTWAIT | MSG_NOSIGNAL);
    if (sent > 0) {
      written += static_cast<size_t>(sent);
      continue;
    }
    if (errno != EAGAIN && errno != EWOULDBLOCK) {
      std::perror("send");
      std::abort();
    }
    // Full: nothing more is read once every receive has ended.
    if (allEnded()) break;
    if (std::chrono::steady_clock::now() > deadline) Fail("this end stopped reading", 0);
    std::this_thread::yield();
  }
  shutdown(far, SHUT_WR);
  {
    std::unique_lock<std::mutex> lock(results->mutex);
    if (!results->changed.wait_for(lock, kBound, [&] { return results->seen.size() == expected; })) {
      Fail("receives never ended", results->seen.size());
    }
  }
  transport->Shutdown();
  close(far);

  // Bytes the far end could not write (every receive had ended) are not
  // part of what this end can have read.
  Script model = script;
  model.stream.resize(written);
  const size_t read = Check(model, results->seen);
  if (socket->GetBytesReceived() != read) Fail("the received-bytes counter is wrong", results->seen.size());
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  static const bool quiet = [] {
    nexalis::Core::Logging::SetLevel(0, 0);  // reads that end at the stream's end log lines
    return true;
  }();
  (void)quiet;
  Run(Read(data, size));
  return 0;
}
