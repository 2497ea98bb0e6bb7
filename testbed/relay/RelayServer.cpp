/*
 * Pairs daemons that greet with the same ticket and with each other's node number, answers both,
 * and then passes bytes between them. The accept thread gives each connection a thread running
 * Serve. The first of a pair waits there, and the second claims it, sends both answers and runs
 * Pipe for the two sockets. The maps, counters and test switches are shared under mutex_, and
 * changed_ wakes those who wait for them. Shutting down starts with the stop flag, then wakes and
 * joins the threads, and closes the listener last.
 */
#include "testbed/relay/RelayServer.h"

#include <arpa/inet.h>
#include <fcntl.h>
#include <netinet/in.h>
#include <netinet/tcp.h>
#include <poll.h>
#include <sys/eventfd.h>
#include <sys/socket.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <cstring>

#include "common/core/PathCounters.h"
#include "common/core/Tools.h"

namespace nexalis::testbed {

namespace {

constexpr int kListenBacklog = 64;

// Little-endian: the loop starts at the highest byte and shifts it up. The bytes 2C 01 followed by
// six zeros give 0x01 * 256 + 0x2C = 300.
uint64_t ReadU64(const uint8_t* data) {
  uint64_t value = 0;
  for (int i = 7; i >= 0; --i) value = (value << 8) | data[i];
  return value;
}

// Reads exactly length bytes within the deadline (monotonic ms); false when
// the stream ended, failed, the time ran out or `stop` became true.
bool ReadUntil(int fd, uint8_t* buffer, size_t length, int64_t deadline, const std::atomic<bool>& stop) {
  size_t got = 0;
  while (got < length) {
    if (stop) return false;
    const int64_t left = deadline - Core::Tools::SteadyTime();
    if (left <= 0) return false;
    pollfd entry{fd, POLLIN, 0};
    // Waits in slices of at most 200 ms so that a stop is noticed soon: with 350 ms left it polls
    // for 200 ms, looks at `stop` and the clock, then polls for the rest.
    const int ready = poll(&entry, 1, static_cast<int>(std::min<int64_t>(left, 200)));
    if (ready < 0 && errno == EINTR) continue;
    if (ready < 0) return false;
    if (ready == 0) continue;
    const ssize_t n = recv(fd, buffer + got, length - got, 0);
    if (n < 0 && errno == EINTR) continue;
    if (n <= 0) return false;
    got += static_cast<size_t>(n);
  }
  return true;
}

// MSG_NOSIGNAL turns a write to a closed connection into an error return; otherwise SIGPIPE would
// end the whole process by default.
bool WriteAll(int fd, const uint8_t* data, size_t length) {
  size_t written = 0;
  while (written < length) {
    const ssize_t n = send(fd, data + written, length - written, MSG_NOSIGNAL);
    if (n < 0 && errno == EINTR) continue;
    if (n <= 0) return false;
    written += static_cast<size_t>(n);
  }
  return true;
}

}  // namespace

// A daemon whose greeting waits for its partner.
struct RelayServer::Waiting {
  // Shared by the waiting thread and its partner's thread. The waiting thread closes the
  // descriptor itself unless the link was claimed.
  int fd = -1;
  Greeting greeting;
  std::string description;
  bool claimed = false;  // a partner took the link over
  bool done = false;     // the partner finished answering
};

std::unique_ptr<RelayServer> RelayServer::Start(const Options& options, std::string* error) {
  std::unique_ptr<RelayServer> server(new RelayServer(options));
  const std::string where = options.address + ":" + std::to_string(options.port);
  sockaddr_in address{};
  address.sin_family = AF_INET;
  address.sin_port = htons(static_cast<uint16_t>(options.port));
  // Checked before any socket exists, so the narrowing to 16 bits above is never used with a port
  // out of range. Port 0 is allowed and lets the system choose one.
  if (options.port < 0 || options.port > 65535 ||
      inet_pton(AF_INET, options.address.c_str(), &address.sin_addr) != 1) {
    if (error != nullptr) *error = "cannot listen on " + where + ": not an IPv4 address and port";
    return nullptr;
  }
  server->listener_ = socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
  int on = 1;
  // The calls run in order and stop at the first failure, so errno below belongs to the one that
  // failed. Returning then destroys the server object, whose destructor closes the listener if it
  // was opened.
  if (server->listener_ < 0 || setsockopt(server->listener_, SOL_SOCKET, SO_REUSEADDR, &on, sizeof(on)) != 0 ||
      bind(server->listener_, reinterpret_cast<sockaddr*>(&address), sizeof(address)) != 0 ||
      listen(server->listener_, kListenBacklog) != 0) {
    if (error != nullptr) *error = "cannot listen on " + where + ": " + strerror(errno);
    return nullptr;
  }
  socklen_t length = sizeof(address);
  // Reads back the bound address, because with port 0 the real port is known only now. Endpoint()
  // reports this one.
  getsockname(server->listener_, reinterpret_cast<sockaddr*>(&address), &length);
  server->port_ = ntohs(address.sin_port);
  // The accept loop polls without a time-out, and this descriptor is what ends that wait when the
  // server stops.
  server->wake_ = eventfd(0, EFD_CLOEXEC);
  // Started last, since the loop uses the listener and the wake descriptor from its first round.
  server->acceptThread_ = std::thread([raw = server.get()] { raw->AcceptLoop(); });
  return server;
}

RelayServer::RelayServer(const Options& options) : options_(options) {}

RelayServer::~RelayServer() {
  // The flag is set before anyone is woken, so a thread that wakes finds it. The accept thread is
  // joined first, after which no new link threads can appear.
  stopping_ = true;
  if (wake_ >= 0) eventfd_write(wake_, 1);
  if (acceptThread_.joinable()) acceptThread_.join();
  std::map<uint64_t, std::thread> threads;
  {
    std::lock_guard<std::mutex> lock(mutex_);
    for (int fd : open_) shutdown(fd, SHUT_RDWR);
    changed_.notify_all();
    // Taken out under the lock but joined without it: link threads need mutex_ to finish, and
    // joining them while holding it would deadlock.
    threads.swap(threads_);
  }
  // Served links end: their threads see the stop or the shut sockets.
  for (auto& entry : threads) {
    if (entry.second.joinable()) entry.second.join();
  }
  if (listener_ >= 0) close(listener_);
  if (wake_ >= 0) close(wake_);
}

std::string RelayServer::Endpoint() const { return options_.address + ":" + std::to_string(port_); }

void RelayServer::Expect(uint64_t ticket, uint64_t tlsClient) {
  std::lock_guard<std::mutex> lock(mutex_);
  // Announcing a ticket again replaces its client. In strict mode a ticket without an entry here
  // is refused.
  expected_[ticket] = tlsClient;
}

void RelayServer::SetRefusal(uint16_t status) {
  std::lock_guard<std::mutex> lock(mutex_);
  // 0 means no refusal. The value is read when a well-formed greeting is about to be matched, so
  // pairs already matched keep going.
  refusal_ = status;
}

void RelayServer::SetSplitAnswer(bool split, int64_t delayMs) {
  std::lock_guard<std::mutex> lock(mutex_);
  split_ = split;
  splitDelayMs_ = delayMs;
}

void RelayServer::HoldAnswers(bool hold) {
  std::lock_guard<std::mutex> lock(mutex_);
  // Stops a matched pair before its answers are sent. The notify lets held pairs go on when the
  // hold is lifted.
  hold_ = hold;
  changed_.notify_all();
}

void RelayServer::CutPipes() {
  std::lock_guard<std::mutex> lock(mutex_);
  for (const auto& pipe : pipes_) {
    // Only shut down, not closed: the thread in Pipe still uses the descriptors and closes them
    // itself after it wakes.
    shutdown(pipe.first, SHUT_RDWR);
    shutdown(pipe.second, SHUT_RDWR);
  }
}

std::vector<RelayServer::Pairing> RelayServer::Pairings() {
  std::lock_guard<std::mutex> lock(mutex_);
  return pairings_;
}

bool RelayServer::WaitPairings(size_t count, std::chrono::milliseconds limit) {
  std::unique_lock<std::mutex> lock(mutex_);
  // Counts the pairings since the start, ended ones included, and returns false when the limit
  // passes first.
  return changed_.wait_for(lock, limit, [&] { return pairings_.size() >= count; });
}

bool RelayServer::WaitGreetings(size_t count, std::chrono::milliseconds limit) {
  std::unique_lock<std::mutex> lock(mutex_);
  // A greeting counts once its bytes have arrived, even when it is then found malformed or
  // refused.
  return changed_.wait_for(lock, limit, [&] { return greetings_ >= count; });
}

// Four 64-bit numbers at offsets 0, 8, 16 and 24, so the caller must supply 32 bytes. The fields
// are filled even when the result is false. The ticket is not judged here.
bool RelayServer::ParseGreeting(const uint8_t* data, Greeting& greeting) {
  greeting.version = ReadU64(data);
  greeting.node = ReadU64(data + 8);
  greeting.peer = ReadU64(data + 16);
  greeting.ticket = ReadU64(data + 24);
  return greeting.version == 1 && greeting.node != 0 && greeting.peer != 0 && greeting.node != greeting.peer;
}

void RelayServer::BuildAnswer(uint16_t status, uint16_t master, const std::string& peerName,
                              uint8_t out[kAnswerBytes]) {
  // Clearing the whole answer pads the name with zeros. Both numbers go low byte first: a status
  // of 0x0102 is sent as 02 01. A longer name is cut to kMaxPeerNameBytes.
  std::memset(out, 0, kAnswerBytes);
  out[0] = static_cast<uint8_t>(status & 0xFF);
  out[1] = static_cast<uint8_t>(status >> 8);
  out[2] = static_cast<uint8_t>(master & 0xFF);
  out[3] = static_cast<uint8_t>(master >> 8);
  std::memcpy(out + 4, peerName.data(), std::min(peerName.size(), kMaxPeerNameBytes));
}

void RelayServer::Track(int fd) {
  std::lock_guard<std::mutex> lock(mutex_);
  // The destructor shuts down what is listed here, which frees threads blocked on these sockets.
  open_.push_back(fd);
}

void RelayServer::Forget(int fd) {
  std::lock_guard<std::mutex> lock(mutex_);
  // Called before the descriptor is closed. The system may reuse the number at once, and a stale
  // entry would make the destructor shut down a foreign socket.
  open_.erase(std::remove(open_.begin(), open_.end(), fd), open_.end());
}

void RelayServer::AcceptLoop() {
  Core::Tools::SetThreadName("testbed:relay");
  for (;;) {
    pollfd fds[2] = {{listener_, POLLIN, 0}, {wake_, POLLIN, 0}};
    if (poll(fds, 2, -1) < 0) {
      if (errno == EINTR) continue;
      return;
    }
    if (fds[1].revents != 0 || stopping_) return;
    if ((fds[0].revents & POLLIN) == 0) continue;
    sockaddr_in peer{};
    socklen_t length = sizeof(peer);
    const int fd = accept4(listener_, reinterpret_cast<sockaddr*>(&peer), &length, SOCK_CLOEXEC);
    if (fd < 0) continue;
    int on = 1;
    setsockopt(fd, IPPROTO_TCP, TCP_NODELAY, &on, sizeof(on));
    char host[INET_ADDRSTRLEN] = {};
    inet_ntop(AF_INET, &peer.sin_addr, host, sizeof(host));
    std::string description = std::string(host) + ":" + std::to_string(ntohs(peer.sin_port));
    Track(fd);
    // Collects ended threads at each new connection, so they do not pile up until the destructor.
    // It locks mutex_ itself and therefore has to run before the lock below.
    JoinFinished();
    std::lock_guard<std::mutex> lock(mutex_);
    const uint64_t id = nextThread_++;
    // The lock is held while the thread is stored. A link that ends at once has to wait for it
    // before reporting its id, so JoinFinished finds the entry in threads_.
    threads_[id] = std::thread([this, fd, description, id] {
      Serve(fd, description);
      std::lock_guard<std::mutex> lock(mutex_);
      finished_.push_back(id);
    });
  }
}

void RelayServer::JoinFinished() {
  std::vector<std::thread> done;
  {
    std::lock_guard<std::mutex> lock(mutex_);
    for (uint64_t id : finished_) {
      auto found = threads_.find(id);
      if (found == threads_.end()) continue;
      // Moved out under the lock and joined after it is released, so a slow join does not hold up
      // the other links.
      done.push_back(std::move(found->second));
      threads_.erase(found);
    }
    finished_.clear();
  }
  for (auto& thread : done) {
    if (thread.joinable()) thread.join();
  }
}

void RelayServer::Answer(int fd, uint16_t status, uint16_t master, const std::string& peerName) {
  uint8_t answer[kAnswerBytes];
  BuildAnswer(status, master, peerName, answer);
  bool split = false;
  int64_t delay = 0;
  {
    // Copied under the lock, so that the sends and the pause between the halves run without it.
    std::lock_guard<std::mutex> lock(mutex_);
    split = split_;
    delay = splitDelayMs_;
  }
  if (!split) {
    WriteAll(fd, answer, sizeof(answer));
    return;
  }
  // The daemon must read the rest of the answer when TCP splits it.
  const size_t half = kAnswerBytes / 2;
  WriteAll(fd, answer, half);
  std::this_thread::sleep_for(std::chrono::milliseconds(delay));
  WriteAll(fd, answer + half, kAnswerBytes - half);
}

void RelayServer::Serve(int fd, std::string description) {
  Core::Tools::SetThreadName("testbed:relay-link");
  auto finish = [this](int descriptor) {
    Forget(descriptor);
    close(descriptor);
  };
  uint8_t bytes[kGreetingBytes];
  // One time budget covers both the greeting and the wait for a partner: with 5000 ms, a greeting
  // complete after 1200 ms leaves 3800 ms for the partner.
  const int64_t deadline = Core::Tools::SteadyTime() + options_.pairingTimeoutMs;
  if (!ReadUntil(fd, bytes, sizeof(bytes), deadline, stopping_)) {
    finish(fd);
    return;
  }
  {
    std::lock_guard<std::mutex> lock(mutex_);
    ++greetings_;
    changed_.notify_all();
  }
  auto self = std::make_shared<Waiting>();
  self->fd = fd;
  self->description = description;
  if (!ParseGreeting(bytes, self->greeting)) {
    Answer(fd, kMalformed, 0, std::string());
    finish(fd);
    return;
  }
  const Greeting& greeting = self->greeting;
  // The smaller node goes first, so both sides build the same key: node 7 asking for 3 and node 3
  // asking for 7 both give (ticket, (3, 7)).
  const auto key = std::make_pair(
      greeting.ticket, std::make_pair(std::min(greeting.node, greeting.peer), std::max(greeting.node, greeting.peer)));
  std::shared_ptr<Waiting> partner;
  uint16_t refusal = 0;
  {
    std::unique_lock<std::mutex> lock(mutex_);
    // A refusal set by the test goes before the strict check, and either of them keeps the
    // greeting out of waiting_.
    refusal = refusal_;
    if (refusal == 0 && options_.strict && expected_.count(greeting.ticket) == 0) refusal = kNotAnnounced;
    if (refusal == 0) {
      auto found = waiting_.find(key);
      if (found != waiting_.end() && found->second->greeting.node == greeting.peer &&
          found->second->greeting.peer == greeting.node) {
        // Claiming and removing happen under one lock, so a third link with this ticket cannot
        // take the same partner.
        partner = found->second;
        partner->claimed = true;
        waiting_.erase(found);
      } else if (found == waiting_.end()) {
        waiting_[key] = self;
        // Wait for the partner, which answers both and pipes.
        const bool claimed = changed_.wait_until(
            lock, std::chrono::steady_clock::now() + std::chrono::milliseconds(deadline - Core::Tools::SteadyTime()),
            [&] { return self->claimed || stopping_; });
        // Setting claimed sends no notify of its own, so the waiter learns of it with the next one
        // or at the deadline, where the condition is tested once more. A link claimed shortly
        // before the time ran out is thus not refused; it waits on for done.
        if (claimed && self->claimed) {
          changed_.wait(lock, [&] { return self->done || stopping_; });
          return;  // the partner owns this descriptor now
        }
        // Nobody came in time, or the server stops. The entry is removed so that a later greeting
        // cannot claim a link that is about to be closed.
        if (waiting_.count(key) != 0 && waiting_[key] == self) waiting_.erase(key);
        refusal = kNoPartner;
      } else {
        refusal = kMalformed;  // the same node twice for one ticket
      }
    }
  }
  if (refusal != 0) {
    Answer(fd, refusal, 0, std::string());
    finish(fd);
    return;
  }
  {
    std::unique_lock<std::mutex> lock(mutex_);
    changed_.wait(lock, [&] { return !hold_ || stopping_; });
  }
  // Example: node 3 waits and node 7 arrives. Without an announcement 7 is the client and gets
  // master flag 1. If the ticket was announced for 3, then 3 gets 1 and 7 gets 0. An announced
  // node that is neither of the two is ignored.
  uint64_t client = greeting.node;  // the later arrival, unless announced
  {
    std::lock_guard<std::mutex> lock(mutex_);
    auto expected = expected_.find(greeting.ticket);
    if (expected != expected_.end() && (expected->second == greeting.node || expected->second == greeting.peer)) {
      client = expected->second;
    }
  }
  // Each side is told the address and port the other one connected from.
  Answer(fd, kAccepted, client == greeting.node ? 1 : 0, partner->description);
  Answer(partner->fd, kAccepted, client == partner->greeting.node ? 1 : 0, description);
  {
    std::lock_guard<std::mutex> lock(mutex_);
    // Recorded after both answers were sent, so a test that returns from WaitPairings knows they
    // are out. Setting done in the same step releases the waiting thread, which returns without
    // touching its descriptor.
    pairings_.push_back(Pairing{greeting.ticket, client, client == greeting.node ? greeting.peer : greeting.node});
    pipes_.emplace_back(fd, partner->fd);
    partner->done = true;
    changed_.notify_all();
  }
  // The node with the master flag is the using computer of a device
  // connection (the master server announces it so): what it sends goes
  // towards the device.
  if (client == greeting.node) {
    Pipe(fd, partner->fd);
  } else {
    Pipe(partner->fd, fd);
  }
  {
    std::lock_guard<std::mutex> lock(mutex_);
    // Taken off the list before the sockets are closed, so CutPipes cannot shut down a reused
    // descriptor number.
    pipes_.erase(std::remove(pipes_.begin(), pipes_.end(), std::make_pair(fd, partner->fd)), pipes_.end());
  }
  finish(fd);
  finish(partner->fd);
}

// One thread for both ways, each way with a buffer of its own and the
// sockets non-blocking: a chunk goes on as soon as it arrived, and a way
// whose receiver stops reading keeps its chunk pending and stops reading its
// sender, while the other way goes on. The wait has no time-out: Stop and
// CutPipes shut the sockets down, which wakes it.
void RelayServer::Pipe(int fromClient, int toClient) {
  // One direction of the pipe. An empty range means it is ready to read, a non-empty one that it
  // still has to send; it reads again only when the range is empty.
  struct Way {
    int from;
    int to;
    PathCounters::Direction direction;
    std::vector<uint8_t> buffer;
    size_t begin = 0;  // pending bytes: [begin, end)
    size_t end = 0;
  };
  Way ways[2] = {{fromClient, toClient, PathCounters::Direction::kOut, std::vector<uint8_t>(kPipeChunkBytes)},
                 {toClient, fromClient, PathCounters::Direction::kIn, std::vector<uint8_t>(kPipeChunkBytes)}};
  // poll reports readiness for some bytes, not for a whole chunk. A blocking send could hold this
  // single thread and stop the other direction as well.
  for (const int fd : {fromClient, toClient}) fcntl(fd, F_SETFL, fcntl(fd, F_GETFL, 0) | O_NONBLOCK);
  auto slot = [fromClient](int fd) { return fd == fromClient ? 0 : 1; };
  bool ended = false;
  while (!ended && !stopping_) {
    // Starts with no events asked for. Hang-ups and errors are reported all the same, so a socket
    // that neither way waits on can still end the pipe.
    pollfd fds[2] = {{fromClient, 0, 0}, {toClient, 0, 0}};
    // A way asks for input when it has nothing pending, otherwise for room at its receiver. One
    // socket can get both requests, as the sender of one way and the receiver of the other.
    for (const Way& way : ways) {
      if (way.begin == way.end) {
        fds[slot(way.from)].events |= POLLIN;
      } else {
        fds[slot(way.to)].events |= POLLOUT;
      }
    }
    const int ready = poll(fds, 2, -1);
    if (ready < 0 && errno == EINTR) continue;
    if (ready < 0 || ((fds[0].revents | fds[1].revents) & (POLLHUP | POLLERR | POLLNVAL)) != 0) break;
    for (Way& way : ways) {
      if (way.begin == way.end && (fds[slot(way.from)].revents & POLLIN) != 0) {
        const ssize_t n = recv(way.from, way.buffer.data(), way.buffer.size(), 0);
        if (n == 0 || (n < 0 && errno != EAGAIN && errno != EWOULDBLOCK && errno != EINTR)) {
          ended = true;
          break;
        }
        // Nothing to read after all, or interrupted: the way stays empty and the next round asks
        // again.
        if (n < 0) continue;
        PathCounters::HandOff(way.direction);
        PathCounters::Copy(way.direction, static_cast<size_t>(n));
        way.begin = 0;
        way.end = static_cast<size_t>(n);
      }
      // Sent at once: the receiver is usually ready.
      while (way.begin < way.end) {
        const ssize_t n = send(way.to, way.buffer.data() + way.begin, way.end - way.begin, MSG_NOSIGNAL);
        if (n < 0 && errno == EINTR) continue;
        if (n < 0 && (errno == EAGAIN || errno == EWOULDBLOCK)) break;
        if (n <= 0) {
          ended = true;
          break;
        }
        way.begin += static_cast<size_t>(n);
        piped_ += static_cast<uint64_t>(n);
      }
      if (ended) break;
      if (way.begin == way.end) way.begin = way.end = 0;
    }
  }
  // Both sides see the end of the stream, whichever of them caused it. Serve closes the
  // descriptors after it has taken the pair off the list.
  shutdown(fromClient, SHUT_RDWR);
  shutdown(toClient, SHUT_RDWR);
}

}  // namespace nexalis::testbed
