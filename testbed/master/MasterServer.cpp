/*
 * Plays the master's end of a length-framed JSON protocol over TLS, so that tests can script its
 * answers and observe what connected nodes do. Two listeners accept connections on threads of
 * their own, and each accepted link gets a thread that does the handshake, reads frames and posts
 * decoded messages to one work loop. On that loop logins, reports and requests change the
 * directory, are answered, and are pushed to other logged-in links. Links, rules and connections
 * shared between threads are guarded by mutex_; the list of records that tests wait on has its own
 * recordsMutex_. Start has to succeed before links exist, and Stop ends the listeners, the loop
 * and the link threads in that order.
 */
#include "testbed/master/MasterServer.h"

#include <arpa/inet.h>
#include <csignal>
#include <fcntl.h>
#include <netinet/in.h>
#include <netinet/tcp.h>
#include <poll.h>
#include <strings.h>
#include <sys/eventfd.h>
#include <sys/socket.h>
#include <unistd.h>
#include <zlib.h>

#include <openssl/pem.h>
#include <openssl/ssl.h>
#include <openssl/x509.h>

#include <cerrno>
#include <ctime>
#include <cstring>

#include <json/writer.h>

#include "common/cbor/Cbor.h"
#include "common/cbor/Converter.h"
#include "common/core/Logging.h"
#include "common/core/Tools.h"
#include "common/io/Transport.h"
#include "common/ssl/SSLSocket.h"

namespace nexalis::testbed {

namespace {

constexpr int kLogChannel = 0;
// The type byte that Write puts after the length when frames carry plain JSON text.
constexpr unsigned char kJsonTextType = 0x01;
// A link is closed at the first check that finds more than this many ping periods since its last
// ping: with a period of 1000 ms, more than 3000 ms.
constexpr int64_t kPongTimeoutPeriods = 3;
constexpr int kListenBacklog = 16;
// A frame of length zero has no type byte and no body; it serves as the answer to a ping.
constexpr const unsigned char kZeroFrame[4] = {0, 0, 0, 0};
// Stands in when a hello names no usable version, and is a link's value until its hello is
// prepared.
const std::set<int> kAnyVersion = {3, 4, 5};

// A non-object, an absent key and a value that is not a string all come back as an empty string,
// so callers cannot tell these cases apart. The object is const, so looking up an absent key does
// not add it.
std::string Text(const Json::Value& object, const char* key) {
  if (!object.isObject()) return {};
  const Json::Value& value = object[key];
  return value.isString() ? value.asString() : std::string();
}

// An empty indentation makes the writer put the whole value on one line.
std::string Compact(const Json::Value& value) {
  Json::StreamWriterBuilder builder;
  builder["indentation"] = "";
  return Json::writeString(builder, value);
}

int64_t Now() { return Core::Tools::SteadyTime(); }

}  // namespace

MasterServer::Hello::Hello() {
  proto = Json::Value(Json::arrayValue);
  proto.append(4);
  proto.append(5);
}

// The wake descriptor is an eventfd that ends the accept thread's poll. The port is the one really
// bound, which differs from the requested one when that was 0.
struct MasterServer::Listener {
  int fd = -1;
  int wake = -1;
  int port = 0;
  std::thread thread;
};

// One accepted connection. Its own thread, the loop's tasks and the tests' threads hold it through
// shared pointers, so it outlives its entry in links_ for as long as a queued task still refers to
// it.
struct MasterServer::Link {
  int id = 0;
  int fd = -1;
  std::string description;
  std::mutex socketMutex;  // socket
  std::shared_ptr<Net::SSLSocket> socket;
  // Hands out a copy of the pointer, so that a write that blocks does not hold socketMutex and
  // keep Close from reaching the socket.
  std::shared_ptr<Net::SSLSocket> Socket() {
    std::lock_guard<std::mutex> lock(socketMutex);
    return socket;
  }
  // These three are read from the peer's certificate right after the handshake and stay empty when
  // the peer presents none.
  std::string nid;
  std::string certDescription;
  std::string certSerialHex;
  // The protocol versions a login on this link may name; OnLinkUp derives them from the hello,
  // even when the hello itself is not sent.
  std::set<int> offered = kAnyVersion;
  // The words the node listed in its login request; Snapshot uses them to decide on optional
  // members.
  std::set<std::string> supported;
  bool loggedIn = false;  // server loop
  Json::Value login;      // server loop
  int counter = 0;        // server loop
  // Held for a whole frame: the link thread writes pongs while the loop writes messages, and
  // interleaved bytes would break the framing for the peer.
  std::mutex writeMutex;
  std::atomic<bool> closed{false};
  // Looked at between frames only, so a read already waiting still delivers its frame before
  // reading stops.
  std::atomic<bool> stopReading{false};
  // Used with readWake for the wait of a link that has stopped reading; Close changes closed under
  // this mutex.
  std::mutex readMutex;
  std::condition_variable readWake;
  std::atomic<int64_t> pingPeriodMs{0};
  std::atomic<int64_t> lastPingMs{0};
  std::thread thread;
};

MasterServer::MasterServer(const Authority& authority, Directory& directory)
    : MasterServer(authority, directory, Options()) {}

MasterServer::MasterServer(const Authority& authority, Directory& directory, Options options)
    : authority_(authority), directory_(directory), options_(std::move(options)) {
  watchPings_ = options_.watchPings;
}

// Also runs after an explicit Stop, so every step in Stop has to bear being run twice, the
// onLoopStopped callback included.
MasterServer::~MasterServer() { Stop(); }

// ---- Start and stop --------------------------------------------------------

bool MasterServer::Start(std::string* error) {
  NX_LOGGER(kLogChannel);
  // The TLS library writes with plain write(): a daemon that has gone must
  // give EPIPE, not end the process.
  struct sigaction current {};
  // Only the default action is replaced; a handler the process has installed for itself stays in
  // force.
  if (sigaction(SIGPIPE, nullptr, &current) == 0 && current.sa_handler == SIG_DFL) signal(SIGPIPE, SIG_IGN);
  // Without a given identity a server certificate is issued for the configured host name on every
  // start.
  const std::string identity =
      options_.serverIdentity.empty() ? authority_.IssueServer(options_.serverHost).identity : options_.serverIdentity;
  context_ = SSL::CreateContext(identity, std::string(), true);
  if (!context_) {
    logger.Error("test master: no TLS context");
    if (error != nullptr) *error = "no TLS context for the server's identity";
    return false;
  }
  // OpenSSL servers that ask for client certificates fail resumed sessions when no session id
  // context is set. The terminating zero is left out of the length.
  static const unsigned char kSessionContext[] = "testbed-master";
  SSL_CTX_set_session_id_context(context_.get(), kSessionContext, sizeof(kSessionContext) - 1);
  loop_ = Core::WorkLoop::Create("testbed:master");
  // Launched before the listeners open, because a link thread posts to the loop as soon as its
  // handshake has ended.
  loop_->Launch(1);
  primary_ = std::make_unique<Listener>();
  alternate_ = std::make_unique<Listener>();
  if (!StartListener(*primary_, options_.port, error) || !StartListener(*alternate_, options_.portAlt, error)) {
    Stop();
    return false;
  }
  // Kept apart from the options so that SetAcceptPrimary can reopen the same port. If port 0 was
  // requested and the system gave 40123, the listener comes back on 40123.
  port_ = primary_->port;
  portAlt_ = alternate_->port;
  return true;
}

// The accept threads are joined first, so no new link can be added while the links are collected
// below. Closing the links then makes their blocked reads return, without which the joins would
// wait for the peers.
void MasterServer::Stop() {
  stopping_ = true;
  if (primary_) StopListener(*primary_);
  if (alternate_) StopListener(*alternate_);
  // No server-loop work after this: the links are ended below by their own
  // threads, joined here.
  if (loop_) loop_->Terminate(true);
  // Runs after the loop has ended and before the remaining links are closed.
  if (options_.onLoopStopped) options_.onLoopStopped(*this);
  std::vector<std::shared_ptr<Link>> links;
  std::vector<std::thread> threads;
  {
    std::lock_guard<std::mutex> lock(mutex_);
    for (auto& entry : links_) links.push_back(entry.second);
    // Threads of links that have already left links_ but that no accept has joined yet.
    threads.swap(finished_);
  }
  for (auto& link : links) Close(link, DropMode::kClose);
  {
    std::lock_guard<std::mutex> lock(mutex_);
    for (auto& link : links) {
      if (link->thread.joinable()) threads.push_back(std::move(link->thread));
    }
  }
  for (auto& thread : threads) {
    if (thread.joinable()) thread.join();
  }
  std::lock_guard<std::mutex> lock(mutex_);
  // Cleared after the joins: destroying a link whose thread is still joinable would end the
  // process through std::terminate.
  links_.clear();
  liveByNode_.clear();
}

// Opens the socket, learns the bound port and starts the accept thread. On failure fd is -1 again
// and no thread runs, so StopListener and a later retry both work on the same object. The thread
// keeps a reference to the listener, which therefore must stay at its address; the unique_ptr
// members see to that.
bool MasterServer::StartListener(Listener& listener, int port, std::string* error) {
  NX_LOGGER(kLogChannel);
  const std::string where = options_.listenAddress + ":" + std::to_string(port);
  sockaddr_in address {};
  address.sin_family = AF_INET;
  // The cast wraps for a port out of range, 70000 becoming 4464, but the range check below rejects
  // such a port before the address is used.
  address.sin_port = htons(static_cast<uint16_t>(port));
  // Never every address for a listen address that does not parse.
  if (port < 0 || port > 65535 || inet_pton(AF_INET, options_.listenAddress.c_str(), &address.sin_addr) != 1) {
    logger.Error("test master: cannot listen on %s: not an IPv4 address and port", where.c_str());
    if (error != nullptr) *error = "cannot listen on " + where + ": not an IPv4 address and port";
    return false;
  }
  listener.fd = socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
  int on = 1;
  // SO_REUSEADDR lets the same port be bound again while earlier connections on it are still in
  // TIME_WAIT, which reopening the primary listener depends on.
  if (listener.fd < 0 || setsockopt(listener.fd, SOL_SOCKET, SO_REUSEADDR, &on, sizeof(on)) != 0 ||
      bind(listener.fd, reinterpret_cast<sockaddr*>(&address), sizeof(address)) != 0 ||
      listen(listener.fd, kListenBacklog) != 0) {
    // Saved at once, because logging and close may change errno.
    const int reason = errno;
    logger.Error("test master: cannot listen on %s: %s", where.c_str(), strerror(reason));
    if (error != nullptr) *error = "cannot listen on " + where + ": " + strerror(reason);
    if (listener.fd >= 0) close(listener.fd);
    listener.fd = -1;
    return false;
  }
  // Reads the address back, since with port 0 the system picks the port during bind.
  socklen_t length = sizeof(address);
  getsockname(listener.fd, reinterpret_cast<sockaddr*>(&address), &length);
  listener.port = ntohs(address.sin_port);
  // A fresh eventfd for every start. The accept loop does not read the counter back, so a used one
  // would stay readable and end the new loop at once.
  listener.wake = eventfd(0, EFD_CLOEXEC);
  listener.thread = std::thread([this, &listener] { AcceptLoop(&listener); });
  return true;
}

// Wakes the thread, joins it, and only then closes the descriptors, so that poll is not left
// watching a number the system may already have given to another file. Members reset to -1 make a
// second call do nothing.
void MasterServer::StopListener(Listener& listener) {
  if (listener.wake >= 0) {
    // An eventfd takes writes of eight bytes, hence the 64-bit type.
    uint64_t one = 1;
    (void)!write(listener.wake, &one, sizeof(one));
  }
  if (listener.thread.joinable()) listener.thread.join();
  if (listener.fd >= 0) close(listener.fd);
  if (listener.wake >= 0) close(listener.wake);
  listener.fd = -1;
  listener.wake = -1;
}

// Closing the listening socket makes the system refuse new connections on the primary port, while
// established links and the alternate listener carry on. Asking for a state already reached
// returns true; before Start there is no listener and the answer is false.
bool MasterServer::SetAcceptPrimary(bool accept) {
  if (!primary_) return false;
  if (!accept) {
    StopListener(*primary_);
    return true;
  }
  if (primary_->fd >= 0) return true;
  return StartListener(*primary_, port_);
}

// Waits on the listening socket and the wake descriptor together, without a timeout, and ends on a
// wake or on a poll error other than an interrupted call.
void MasterServer::AcceptLoop(Listener* listener) {
  Core::Tools::SetThreadName("testbed:accept");
  for (;;) {
    pollfd fds[2] = {{listener->fd, POLLIN, 0}, {listener->wake, POLLIN, 0}};
    if (poll(fds, 2, -1) < 0) {
      if (errno == EINTR) continue;
      return;
    }
    // Looked at before the listening socket, so a connection that is pending when the listener
    // stops is not accepted any more.
    if (fds[1].revents != 0) return;
    if ((fds[0].revents & POLLIN) == 0) continue;
    sockaddr_in peer {};
    socklen_t length = sizeof(peer);
    const int fd = accept4(listener->fd, reinterpret_cast<sockaddr*>(&peer), &length, SOCK_CLOEXEC);
    if (fd < 0) continue;
    int on = 1;
    // Sends small frames, such as the four-byte pong, at once instead of holding them back to be
    // merged with later data.
    setsockopt(fd, IPPROTO_TCP, TCP_NODELAY, &on, sizeof(on));
    auto link = std::make_shared<Link>();
    link->fd = fd;
    char host[INET_ADDRSTRLEN] = {};
    inet_ntop(AF_INET, &peer.sin_addr, host, sizeof(host));
    link->description = std::string(host) + ":" + std::to_string(ntohs(peer.sin_port));
    std::vector<std::thread> finished;
    {
      std::lock_guard<std::mutex> lock(mutex_);
      // Ids grow across both listeners, and LinkOf relies on that to find the newest link.
      link->id = nextLinkId_++;
      finished.swap(finished_);
    }
    // Links that ended since the last accept left their threads here. Each had its closing work
    // posted to the loop already, so the joins are short, and they are done without holding
    // mutex_.
    for (auto& thread : finished) {
      if (thread.joinable()) thread.join();
    }
    Record record;
    record.link = link->id;
    record.kind = Record::Kind::kAccepted;
    // In an accepted or refused record the error member carries the peer's address and port.
    record.error = link->description;
    AddRecord(record);
    // The refusal comes after the TCP connection is made: the peer connects, then sees the
    // connection close before any TLS. An accepted record precedes the refused one.
    if (refuseTls_ || stopping_) {
      record.kind = Record::Kind::kRefused;
      AddRecord(record);
      close(fd);
      continue;
    }
    // The lock covers both the listing and the assignment of the thread. OnLinkDown moves
    // link->thread under the same mutex, so even a link that fails at once cannot be taken down
    // before its thread handle is stored.
    std::lock_guard<std::mutex> lock(mutex_);
    links_[link->id] = link;
    link->thread = std::thread([this, link] { LinkThread(link); });
  }
}

// ---- Links -----------------------------------------------------------------

void MasterServer::LinkThread(std::shared_ptr<Link> link) {
  // The life of one link: handshake, certificate, publishing the socket, then a read loop that
  // records each frame and posts decoded ones to the loop. Whatever ends the reading goes into the
  // cause of the link-down record.
  Core::Tools::SetThreadName(("testbed:link" + std::to_string(link->id)).c_str());
  Record record;
  record.link = link->id;
  ::SSL* ssl = Net::CreateSSL(link->fd, context_.get(), true, options_.handshakeTimeoutMs);
  // A failed handshake still goes through OnLinkDown, which takes the link off the list and hands
  // this thread over to be joined. Its trace is a record of kind kTlsFailed, not a link-down
  // record.
  if (ssl == nullptr) {
    record.kind = Record::Kind::kTlsFailed;
    AddRecord(record);
    close(link->fd);
    link->closed = true;
    loop_->Perform([this, link] { OnLinkDown(link, "tls"); });
    return;
  }
  // The call returns a reference of our own, released by X509_free below. The certificate is
  // turned into PEM because that is the form ReadNodeCertificate takes.
  if (X509* peer = SSL_get1_peer_certificate(ssl)) {
    BIO* out = BIO_new(BIO_s_mem());
    PEM_write_bio_X509(out, peer);
    char* data = nullptr;
    const long length = BIO_get_mem_data(out, &data);
    // The data belongs to the BIO, so it is copied before BIO_free. A negative length counts as
    // empty.
    const std::string pem(data, static_cast<size_t>(std::max<long>(length, 0)));
    BIO_free(out);
    X509_free(peer);
    int64_t serial = 0;
    Authority::ReadNodeCertificate(pem, link->nid, link->certDescription, serial);
    // Lower-case hex without leading zeros, so serial 255 gives "ff". Sixteen digits at most,
    // which fits the buffer.
    char hex[32];
    std::snprintf(hex, sizeof(hex), "%llx", static_cast<unsigned long long>(serial));
    link->certSerialHex = hex;
  }
  std::shared_ptr<Net::SSLSocket> socket = Net::SSLSocket::Create(link->description, ssl);
  {
    // Until this point WriteBytes on the link returns false, and Close can only shut down the bare
    // descriptor.
    std::lock_guard<std::mutex> lock(link->socketMutex);
    link->socket = socket;
  }
  record.kind = Record::Kind::kTlsUp;
  record.nodeId = link->nid;
  record.message["serial"] = link->certSerialHex;
  record.message["description"] = link->certDescription;
  AddRecord(record);
  // Posted before the first read, so the hello is queued ahead of every request this link sends.
  loop_->Perform([this, link] { OnLinkUp(link); });

  std::string cause = "closed";
  std::vector<unsigned char> body;
  for (;;) {
    // The connection stays open but nothing is read, so the peer's own hang-up goes unnoticed. The
    // thread waits until Close sets closed, whether that comes from Stop, another drop or the ping
    // watch.
    if (link->stopReading) {
      std::unique_lock<std::mutex> lock(link->readMutex);
      link->readWake.wait(lock, [&] { return link->closed.load(); });
      cause = "stopped reading";
      break;
    }
    unsigned char header[4];
    int error = 0;
    if (IO::ReadExact(socket, header, sizeof(header), &error) != sizeof(header)) {
      cause = "read " + std::to_string(error);
      break;
    }
    // The length is little-endian: bytes 05 01 00 00 give 261. The last byte is widened to
    // unsigned first, because shifting a value of 128 or more by 24 would overflow an int.
    const uint32_t length = header[0] | (header[1] << 8) | (header[2] << 16) | (static_cast<uint32_t>(header[3]) << 24);
    Record frame;
    frame.link = link->id;
    frame.nodeId = link->nid;
    // An empty frame is a ping. It is answered on this thread and not through the loop, so pongs
    // keep going out while the loop is busy.
    if (length == 0) {
      frame.kind = Record::Kind::kPing;
      AddRecord(frame);
      link->lastPingMs = Now();
      // stopReading is checked again, as it may have been set while the read above was waiting; a
      // silenced link must not answer one more ping.
      if (answerPings_ && !link->stopReading) {
        WriteBytes(link, kZeroFrame, sizeof(kZeroFrame));
        frame.kind = Record::Kind::kPong;
        frame.direction = Direction::kOut;
        AddRecord(frame);
      }
      continue;
    }
    // Checked before the buffer is resized, so a large announced length allocates nothing. The
    // body is left unread, so the start of the next frame is unknown and the link has to end.
    if (length > kMaxFrameBytes) {
      frame.kind = Record::Kind::kRaw;
      frame.length = length;
      frame.error = "frame above the limit";
      AddRecord(frame);
      cause = "oversized frame";
      break;
    }
    body.resize(length);
    if (IO::ReadExact(socket, body.data(), length, &error) != length) {
      cause = "read " + std::to_string(error);
      break;
    }
    frame.kind = Record::Kind::kFrame;
    // The length counts the type byte and is at least 1 here, so body[0] exists.
    frame.type = body[0];
    frame.length = length;
    frame.message = JSON::DecodeFrameBody(body.data(), length);
    // The whole body has been read, so the stream still stands at a frame boundary and the link
    // can go on after a body that does not decode.
    if (!frame.message.isObject()) {
      frame.error = "does not decode";
      AddRecord(frame);
      continue;
    }
    frame.cmd = Text(frame.message, "cmd");
    frame.tag = Text(frame.message, "tag");
    frame.err = Text(frame.message, "err");
    // Recorded before the message is posted, so a request comes ahead of its reply in the records.
    AddRecord(frame);
    Json::Value message = frame.message;
    loop_->Perform([this, link, message] { OnMessage(link, message); });
  }
  // Set before the socket closes, so that requests of this link still queued on the loop are not
  // answered.
  link->closed = true;
  socket->Close();
  Record down;
  down.link = link->id;
  down.nodeId = link->nid;
  down.kind = Record::Kind::kLinkDown;
  down.error = cause;
  // The record is added once the node's state has followed, so a test that
  // saw the link go down also sees the node offline.
  if (!loop_->Perform([this, link, down] {
        OnLinkDown(link, down.error);
        AddRecord(down);
      })) {
    // The loop has ended: Stop is under way. The link stays listed so that
    // Stop joins this thread; unlisted, the last reference to the link would
    // be this thread's own, and the link would destroy its joinable thread
    // on it.
    AddRecord(down);
  }
}

// Ends a link, or just its reading, from whichever thread asks. The link is not unlisted here:
// closing the socket makes the link thread's read fail, and that thread then posts OnLinkDown.
void MasterServer::Close(const std::shared_ptr<Link>& link, DropMode mode) {
  if (mode == DropMode::kStopReading) {
    link->stopReading = true;
    return;
  }
  if (mode == DropMode::kReset && link->fd >= 0) {
    // Lingering switched on with a time of zero makes the later close send a reset and discard
    // unsent data, instead of an orderly end. It has to be set before the socket closes.
    linger abortive {1, 0};
    setsockopt(link->fd, SOL_SOCKET, SO_LINGER, &abortive, sizeof(abortive));
  }
  {
    // Changed under readMutex, since otherwise the link thread could test closed, find it false,
    // and miss the notification sent before it began to wait.
    std::lock_guard<std::mutex> lock(link->readMutex);
    link->closed = true;
  }
  link->readWake.notify_all();
  std::lock_guard<std::mutex> lock(link->socketMutex);
  if (link->socket) {
    // Without a socket the handshake is still running. Shutting the descriptor down wakes the link
    // thread, and closing it is left to that thread.
    link->socket->Close();
  } else if (link->fd >= 0) {
    shutdown(link->fd, SHUT_RDWR);
  }
}

// Repeats until all bytes are out, as one write may take only part of them. On false some bytes
// may already have been sent, so the frame cannot simply be sent again on the same link.
bool MasterServer::WriteBytes(const std::shared_ptr<Link>& link, const void* data, size_t length) {
  std::shared_ptr<Net::SSLSocket> socket = link->Socket();
  if (!socket) return false;
  std::lock_guard<std::mutex> lock(link->writeMutex);
  const char* bytes = static_cast<const char*>(data);
  size_t written = 0;
  while (written < length) {
    int error = 0;
    const int n = socket->Write(bytes + written, length - written, &error);
    if (n <= 0) return false;
    written += static_cast<size_t>(n);
  }
  return true;
}

// Encodes the message as the options ask, records it and sends it. The result tells whether the
// bytes were written; a message that could not be encoded is not recorded.
bool MasterServer::Write(const std::shared_ptr<Link>& link, const Json::Value& message) {
  std::vector<unsigned char> frame;
  switch (options_.encoding) {
    case Encoding::kCbor:
      if (!JSON::EncodeFrame(message, frame)) return false;
      break;
    case Encoding::kJsonText: {
      const std::string text = Compact(message);
      // The length counts the type byte but not itself: a text of 10 bytes gives length 11 and a
      // frame of 15 bytes.
      const uint32_t length = static_cast<uint32_t>(text.size() + 1);
      frame = {static_cast<unsigned char>(length), static_cast<unsigned char>(length >> 8),
               static_cast<unsigned char>(length >> 16), static_cast<unsigned char>(length >> 24), kJsonTextType};
      frame.insert(frame.end(), text.begin(), text.end());
      break;
    }
    case Encoding::kForceZlib: {
      std::vector<unsigned char> cbor;
      cbor::encode(message, cbor);
      // compressBound gives the largest possible size. compress then sets size to the real one,
      // which is why just the first size bytes of packed are copied into the frame.
      uLongf size = compressBound(cbor.size());
      std::vector<unsigned char> packed(size);
      if (compress(packed.data(), &size, cbor.data(), cbor.size()) != Z_OK) return false;
      const uint32_t length = static_cast<uint32_t>(size + 1);
      frame = {static_cast<unsigned char>(length), static_cast<unsigned char>(length >> 8),
               static_cast<unsigned char>(length >> 16), static_cast<unsigned char>(length >> 24),
               JSON::kFrameTypeZbor};
      frame.insert(frame.end(), packed.begin(), packed.begin() + static_cast<long>(size));
      break;
    }
  }
  Record record;
  record.link = link->id;
  record.nodeId = link->nid;
  record.direction = Direction::kOut;
  record.kind = Record::Kind::kFrame;
  // The first four bytes are the length, so the type sits at index 4 and the recorded length
  // leaves the header out.
  record.type = frame.size() > 4 ? frame[4] : -1;
  record.length = frame.size() - 4;
  record.message = message;
  record.cmd = Text(message, "cmd");
  record.tag = Text(message, "tag");
  record.err = Text(message, "err");
  // Recorded before the write, so a test that sees the node react also finds the message that
  // caused it. The record is there even if the write then fails.
  AddRecord(record);
  return WriteBytes(link, frame.data(), frame.size());
}

// Unique for the server's run: link 3 gives "m3-0", then "m3-1". The counter has no lock, so this
// is called on the loop.
std::string MasterServer::NextTag(Link& link) {
  return "m" + std::to_string(link.id) + "-" + std::to_string(link.counter++);
}

std::shared_ptr<MasterServer::Link> MasterServer::LinkOf(const std::string& nid) {
  std::lock_guard<std::mutex> lock(mutex_);
  // The logged-in link, else the newest link of the node.
  auto live = liveByNode_.find(nid);
  if (live != liveByNode_.end()) {
    auto found = links_.find(live->second);
    if (found != links_.end()) return found->second;
  }
  // The map is ordered by id and ids grow, so walking backwards meets the newest link first. This
  // serves a node whose handshake is done but whose login has not been accepted.
  for (auto it = links_.rbegin(); it != links_.rend(); ++it) {
    if (it->second->nid == nid && !it->second->closed) return it->second;
  }
  return nullptr;
}

// ---- Server loop: link life ------------------------------------------------

void MasterServer::OnLinkUp(std::shared_ptr<Link> link) {
  // A hello set for this node by SetNextHello is used up by this link; otherwise the standing one
  // applies. It is copied under the lock, so a later change affects only later links.
  Hello hello;
  {
    std::lock_guard<std::mutex> lock(mutex_);
    auto next = nextHello_.find(link->nid);
    if (next != nextHello_.end()) {
      hello = next->second;
      nextHello_.erase(next);
    } else {
      hello = hello_;
    }
  }
  // A proto of [4, 5] gives {4, 5}, so a login naming 3 is turned down; a plain 4 gives {4}. When
  // nothing usable is left, any known version is accepted.
  link->offered.clear();
  if (hello.proto.isIntegral()) {
    link->offered.insert(hello.proto.asInt());
  } else if (hello.proto.isArray()) {
    for (const Json::Value& element : hello.proto) {
      if (element.isIntegral()) link->offered.insert(element.asInt());
    }
  }
  if (link->offered.empty()) link->offered = kAnyVersion;
  // Without a hello the node is told no ping period, so no ping watch is started either.
  if (!hello.send) return;
  Json::Value message;
  message["cmd"] = "hello";
  message["tag"] = NextTag(*link);
  // A null member is left out altogether, which lets a test send a hello without it.
  if (!hello.ping.isNull()) message["ping"] = hello.ping;
  if (!hello.proto.isNull()) message["proto"] = hello.proto;
  Write(link, message);
  if (hello.ping.isIntegral() && hello.ping.asInt64() > 0) {
    // The hello counts in units of pingUnitMs: a ping of 30 with a unit of 1000 gives a period of
    // 30000 ms. Zero or a negative value starts no watch.
    link->pingPeriodMs = hello.ping.asInt64() * options_.pingUnitMs;
    link->lastPingMs = Now();
    loop_->PerformAfter(link->pingPeriodMs, [this, link] { CheckPings(link); });
  }
}

// Runs once per period and schedules itself again until the link has closed. With the watch
// switched off it keeps scheduling, so a change of watchPings_ counts from the next check on.
void MasterServer::CheckPings(std::shared_ptr<Link> link) {
  if (link->closed) return;
  const int64_t period = link->pingPeriodMs;
  if (watchPings_ && Now() - link->lastPingMs > kPongTimeoutPeriods * period) {
    Record record;
    record.link = link->id;
    record.nodeId = link->nid;
    record.kind = Record::Kind::kRaw;
    record.error = "no ping for three periods";
    AddRecord(record);
    Close(link, DropMode::kClose);
    return;
  }
  loop_->PerformAfter(period, [this, link] { CheckPings(link); });
}

// Takes the link off the list. Only when it was still the node's live link does the node go
// offline and do others hear of it; a link already replaced by a newer login leaves the node's
// state alone.
void MasterServer::OnLinkDown(std::shared_ptr<Link> link, std::string) {
  bool wasLive = false;
  {
    std::lock_guard<std::mutex> lock(mutex_);
    auto live = liveByNode_.find(link->nid);
    if (live != liveByNode_.end() && live->second == link->id) {
      liveByNode_.erase(live);
      wasLive = true;
    }
    // The thread may still be finishing, so its handle is moved out of the link and joined later
    // by an accept loop or by Stop.
    if (links_.erase(link->id) != 0 && link->thread.joinable()) finished_.push_back(std::move(link->thread));
  }
  if (!wasLive) return;
  directory_.UpdateNode(link->nid, [](Node& node) {
    // A node marked "del" keeps that status when its link ends.
    if (node.status == "onl") node.status = "off";
    node.addr = Json::Value(Json::objectValue);
  });
  Json::Value diff;
  diff["st"] = "off";
  diff["addr"] = Json::Value(Json::objectValue);
  PushNodeDiff(link->nid, diff);
}

// ---- Server loop: requests -------------------------------------------------

std::optional<MasterServer::ReplyRule> MasterServer::TakeRule(const std::string& word, const std::string& nid,
                                                              bool refusalsOnly) {
  // A rule for this very node wins over one stored for every node under an empty nid. A rule with
  // 2 uses serves two requests and is then erased; one with 0 uses does not run out. A copy is
  // returned because the entry may be erased here.
  std::lock_guard<std::mutex> lock(mutex_);
  for (const std::string& key : {nid, std::string()}) {
    auto found = rules_.find({word, key});
    if (found == rules_.end()) continue;
    // Passed over without counting a use, so a rule that only shapes the reply stays available,
    // and the rule for every node is still tried.
    if (refusalsOnly && found->second.action == ReplyRule::Action::kDefault) continue;
    ReplyRule rule = found->second;
    if (found->second.uses > 0 && --found->second.uses == 0) rules_.erase(found);
    return rule;
  }
  return std::nullopt;
}

// Sorts a request by its word, in a fixed order: scripted drops, node reports, handlers set by the
// test, notices, and last the built-in requests. A message with an "err" member is a reply and
// needs no answer.
void MasterServer::OnMessage(std::shared_ptr<Link> link, Json::Value message) {
  if (message.isMember("err")) return;
  const std::string cmd = Text(message, "cmd");
  // A request read before its link was closed (the link dropped while the
  // request waited for this loop) is neither handled nor answered, but it
  // still uses up the drop or reply rule scripted for it: left over, they
  // would fall to the node's next link and its requests.
  const bool closed = link->closed;
  std::optional<DropMode> drop;
  {
    std::lock_guard<std::mutex> lock(mutex_);
    auto found = dropOn_.find({link->nid, cmd});
    if (found != dropOn_.end()) {
      // Each scripted drop serves one request; the request itself gets no answer.
      drop = found->second;
      dropOn_.erase(found);
    }
  }
  if (drop) {
    if (!closed) Close(link, *drop);
    return;
  }
  if (cmd == "inf_nod") {
    // The session keeps each report pending on its channel until its reply
    // comes: every report is answered, so none stays for the link's life.
    std::optional<ReplyRule> rule = TakeRule(cmd, link->nid);
    if (closed) return;
    // The report is applied before the rule is looked at, so a scripted error or silence changes
    // only the reply and not the directory. Viewers get the resulting diff before the sender gets
    // its answer.
    const std::string answered = HandleNodeReport(link, message);
    Answer(link, message, answered, Json::Value(Json::objectValue), rule ? &*rule : nullptr);
    // An answer of "OK" means x_node is an object, so it can be indexed here. The observer hears
    // only of reports that carry connections.
    if (answered != "OK" || !message["x_node"]["conns"].isObject()) return;
    NoticeObserver observer;
    {
      std::lock_guard<std::mutex> lock(mutex_);
      observer = noticeObserver_;
    }
    // Called through a copy and without mutex_, since the observer may call methods that lock it,
    // and std::mutex cannot be locked twice by one thread.
    if (observer) observer(link->nid, message);
    return;
  }
  RequestHandler handler;
  {
    std::lock_guard<std::mutex> lock(mutex_);
    auto found = handlers_.find(cmd);
    if (found != handlers_.end()) handler = found->second;
  }
  // Before login a test's handler is not consulted and the request falls through to the built-in
  // answers.
  if (handler && link->loggedIn) {
    // A refusal or silence scripted for the word comes before the handler.
    std::optional<ReplyRule> rule = TakeRule(cmd, link->nid, /*refusalsOnly=*/true);
    if (closed) return;
    if (rule) {
      Answer(link, message, rule->error, Json::Value(Json::objectValue), &*rule);
      return;
    }
    // The handler does the answering itself, usually through Reply; nothing is sent on its behalf.
    handler(link->nid, message);
    return;
  }
  // The session's own notice that it closed a connection wants no reply.
  if (cmd == "disconnect_remote_dev" && Text(message, "tag").rfind("master-", 0) == 0) return;
  std::optional<ReplyRule> rule = TakeRule(cmd, link->nid);
  if (closed) return;
  const ReplyRule* ruled = rule ? &*rule : nullptr;
  // Link and state notices: recorded, answered "OK" (their answer is not used).
  if (cmd == "conn_info" || cmd == "chan_info" || cmd == "conn_udp_addr" || cmd == "chan_udp_addr") {
    Answer(link, message, "OK", Json::Value(Json::objectValue), ruled);
    NoticeObserver observer;
    {
      std::lock_guard<std::mutex> lock(mutex_);
      observer = noticeObserver_;
    }
    if (observer && link->loggedIn) observer(link->nid, message);
    return;
  }
  if (cmd == "login") {
    HandleLogin(link, message, ruled);
  } else if (cmd == "get_new_certificate") {
    HandleRenewal(link, message, ruled);
  } else if (cmd == "node_set_name" || cmd == "node_logout" || cmd == "send_email") {
    HandleComputer(link, message, ruled);
  } else if (cmd == "invite_add" || cmd == "invite_del" || cmd == "invite_accept") {
    HandleInvite(link, message, ruled);
  } else {
    Answer(link, message, "not_supported", Json::Value(Json::objectValue), ruled);
  }
}

// Builds the reply and lets the rule change it: the word first, then added members, then removed
// ones. cmd, tag and err are written afterwards, so a rule's members cannot replace them nor its
// removals drop them. A null rule means a plain reply.
void MasterServer::Answer(const std::shared_ptr<Link>& link, const Json::Value& request, const std::string& word,
                          Json::Value members, const ReplyRule* rule) {
  std::string final = word;
  if (rule != nullptr) {
    if (rule->action == ReplyRule::Action::kNoReply) return;
    if (rule->action == ReplyRule::Action::kError) final = rule->error;
    if (rule->members.isObject()) {
      for (const std::string& name : rule->members.getMemberNames()) members[name] = rule->members[name];
    }
    for (const std::string& name : rule->without) {
      if (members.isObject()) members.removeMember(name, nullptr);
    }
  }
  if (!members.isObject()) members = Json::Value(Json::objectValue);
  Json::Value reply = members;
  reply["cmd"] = Text(request, "cmd");
  // With wrongTag, a request tagged "7" is answered under "7-other", which the node cannot match
  // to its request.
  reply["tag"] = Text(request, "tag") + (rule && rule->wrongTag ? "-other" : "");
  reply["err"] = final;
  if (strcasecmp(final.c_str(), "OK") != 0 && options_.errmsg && !reply.isMember("errmsg")) {
    reply["errmsg"] = "refused by the test master: " + final;
  }
  const bool ack = rule && rule->ackFirst;
  const bool twice = rule && rule->twice;
  // Everything is captured by value, because a delayed send runs after the caller's rule and
  // request are gone.
  auto send = [this, link, request, reply, ack, twice] {
    // The interim word goes out under the request's true tag, even when the final reply carries a
    // wrong one.
    if (ack) {
      Json::Value interim;
      interim["cmd"] = Text(request, "cmd");
      interim["tag"] = Text(request, "tag");
      interim["err"] = "ACK";
      Write(link, interim);
    }
    Write(link, reply);
    if (twice) Write(link, reply);
  };
  // A delayed reply does not hold up the loop, so replies to later requests may overtake it.
  if (rule && rule->delayMs > 0) {
    loop_->PerformAfter(rule->delayMs, send);
  } else {
    send();
  }
}

// Picks the answering word, records the login, and on "OK" makes this the node's live link, takes
// over its reported state, replies with the account snapshot and tells the other viewers. A
// refused login leaves the live link and the node's reported state untouched.
void MasterServer::HandleLogin(const std::shared_ptr<Link>& link, const Json::Value& request,
                               const ReplyRule* rule) {
  const std::string email = Text(request, "email");
  std::string word = "OK";
  std::optional<Node> node = directory_.GetNode(link->nid);
  // In lenient mode an unknown node is created on the spot if its id is a plain decimal number
  // without a leading zero: "12" qualifies, "012" and "a1" do not. An account with the same e-mail
  // is reused.
  if (!node && options_.lenient && !link->nid.empty() &&
      link->nid.find_first_not_of("0123456789") == std::string::npos && link->nid[0] != '0') {
    std::optional<Account> account = directory_.FindAccountByEmail(email);
    const std::string uid = account ? account->uid : directory_.AddAccount(email);
    directory_.AddNode(uid, std::string(), link->nid);
    directory_.SetNodeSerial(link->nid, link->certSerialHex);
    node = directory_.GetNode(link->nid);
  }
  std::optional<Account> account = node ? directory_.GetAccount(node->uid) : std::nullopt;
  const Json::Value& proto = request["proto"];
  if (!node || node->status == "del" || directory_.IsRevoked(link->certSerialHex)) {
    word = "bad_certificate";
  } else if (!account || strcasecmp(account->email.c_str(), email.c_str()) != 0) {
    word = "bad_certificate";
  } else if (options_.strict && Text(request, "hid") != link->certDescription) {
    word = "bad_certificate";
  } else if (!proto.isIntegral() || link->offered.count(proto.asInt()) == 0) {
    word = "unsupported_protocol";
  }
  // Applied after the checks, so a scripted error replaces their result even when the login would
  // have been accepted.
  if (rule != nullptr && rule->action == ReplyRule::Action::kError) word = rule->error;

  Record record;
  record.link = link->id;
  record.nodeId = link->nid;
  record.kind = Record::Kind::kLogin;
  record.message = request;
  // A login left unanswered is recorded with an empty word, so WaitForLogin does not count it as
  // accepted.
  record.err = (rule != nullptr && rule->action == ReplyRule::Action::kNoReply) ? "" : word;
  AddRecord(record);

  Json::Value members(Json::objectValue);
  if (word != "OK") {
    if (rule == nullptr || rule->withServerTime) {
      members["server"] = options_.serverName;
      members["time"] = static_cast<Json::Int64>(time(nullptr));
    }
    Answer(link, request, word, members, rule);
    return;
  }
  // Returns before any state changes: the node gets no reply and does not come online.
  if (rule != nullptr && rule->action == ReplyRule::Action::kNoReply) return;

  // An older live link of the node is closed, without "goodbye".
  std::shared_ptr<Link> older;
  {
    std::lock_guard<std::mutex> lock(mutex_);
    auto live = liveByNode_.find(link->nid);
    if (live != liveByNode_.end() && live->second != link->id) {
      auto found = links_.find(live->second);
      if (found != links_.end()) older = found->second;
    }
    // Switched before the older link is closed, so that link's OnLinkDown finds another id here
    // and does not mark the node offline.
    liveByNode_[link->nid] = link->id;
  }
  if (older) Close(older, DropMode::kClose);

  link->loggedIn = true;
  link->login = request;
  link->supported.clear();
  const Json::Value& supported = request["supported"];
  if (supported.isArray()) {
    for (const Json::Value& word_ : supported) {
      if (word_.isString()) link->supported.insert(word_.asString());
    }
  }
  // Mixing a member and a temporary in the conditional yields a copy, and binding it to the
  // reference keeps that copy alive to the end of the method.
  const Json::Value& reported = request["x_node"].isObject() ? request["x_node"]["node"] : Json::Value();
  const InviteView invites = ViewInvites();
  directory_.UpdateNode(link->nid, [&](Node& n) {
    n.status = "onl";
    const Json::Value before = n.devs;
    // A login carries the full device list, so the old list is replaced, whereas a later report is
    // merged in. Only devices reported as "onl" are taken over.
    n.devs = Json::Value(Json::objectValue);
    if (reported.isObject() && reported["devs"].isObject()) {
      for (auto it = reported["devs"].begin(); it != reported["devs"].end(); ++it) {
        if (Text(*it, "st") == "onl") n.devs[it.name()] = *it;
      }
    }
    // A device the node no longer offers stays, "off" with its last
    // description, while it carries invitations.
    for (const std::string& devid : before.getMemberNames()) {
      // For example, a device with a stored "info" and a live invitation that the login does not
      // list becomes {"st": "off", "info": ...}; without an invitation it disappears.
      if (n.devs.isMember(devid) || !invites.Carries(n.nid, devid) || !before[devid]["info"].isObject()) continue;
      n.devs[devid]["st"] = "off";
      n.devs[devid]["info"] = before[devid]["info"];
    }
    n.addr = (reported.isObject() && reported["addr"].isObject()) ? reported["addr"] : Json::Value(Json::objectValue);
    n.udp = reported.isObject() && reported["udp"].isBool() && reported["udp"].asBool();
    // Unlike devices and addresses, stored connections survive a login that reports none.
    if (request["x_node"].isObject() && request["x_node"]["conns"].isObject()) n.conns = request["x_node"]["conns"];
  });

  members["nid"] = link->nid;
  members["server"] = options_.serverName;
  members["time"] = static_cast<Json::Int64>(time(nullptr));
  // Built after the update above, so the node finds itself online in its own snapshot.
  members["x_accs"] = Snapshot(node->uid, link->supported);
  Json::Value banners;
  {
    std::lock_guard<std::mutex> lock(mutex_);
    banners = banners_;
  }
  members["x_banners"]["diff"] = false;
  members["x_banners"]["banners"] = banners;
  Answer(link, request, word, members, rule);

  // Read again, because the copy taken at the start predates the update. This link now counts as a
  // viewer too and gets the push after its login reply.
  if (std::optional<Node> now = directory_.GetNode(link->nid)) {
    Json::Value entry = NodeEntry(*now);
    PushNodeDiff(link->nid, entry);
  }
  LoginObserver observer;
  {
    std::lock_guard<std::mutex> lock(mutex_);
    observer = loginObserver_;
  }
  if (observer) observer(link->nid, request);
}

// Signs the node's certificate request and returns the chain. A scripted error or silence is dealt
// with first, so nothing is signed or recorded for it.
void MasterServer::HandleRenewal(const std::shared_ptr<Link>& link, const Json::Value& request,
                                 const ReplyRule* rule) {
  if (rule != nullptr && rule->action != ReplyRule::Action::kDefault) {
    Answer(link, request, "OK", Json::Value(Json::objectValue), rule);
    return;
  }
  Json::Value members(Json::objectValue);
  if (rule != nullptr && rule->members.isMember("certificate")) {
    // The test gives the certificate: nothing is signed or recorded.
    Answer(link, request, "OK", members, rule);
    return;
  }
  Authority::Issued issued = authority_.SignRequest(Text(request, "csr"), link->nid, options_.renewalProfile);
  // An empty chain means the request could not be signed.
  if (issued.chain.empty()) {
    Answer(link, request, "command_invalid", members, rule);
    return;
  }
  // The directory now names the new serial, while link->certSerialHex keeps the one this link was
  // opened with.
  directory_.SetNodeSerial(link->nid, issued.serialHex);
  members["certificate"] = issued.chain;
  Answer(link, request, "OK", members, rule);
  Json::Value diff;
  diff["ssl_crt_no"] = issued.serialHex;
  PushNodeDiff(link->nid, diff);
}

// Merges a partial report into the stored node and collects in diff what the viewers have to
// learn. Returns the word to answer with; "OK" also covers a report with nothing in it, which
// pushes nothing.
std::string MasterServer::HandleNodeReport(const std::shared_ptr<Link>& link, const Json::Value& request) {
  const Json::Value& xNode = request["x_node"];
  if (!link->loggedIn) return "access_denied";
  if (!xNode.isObject()) return "command_invalid";
  const Json::Value& node = xNode["node"];
  Json::Value diff(Json::objectValue);
  const InviteView invites = ViewInvites();
  directory_.UpdateNode(link->nid, [&](Node& n) {
    if (node.isObject() && node["devs"].isObject()) {
      for (auto it = node["devs"].begin(); it != node["devs"].end(); ++it) {
        const std::string devid = it.name();
        if (Text(*it, "st") == "onl") {
          n.devs[devid] = *it;
          diff["devs"][devid] = *it;
        } else if (invites.Carries(n.nid, devid) && n.devs.isMember(devid) && n.devs[devid]["info"].isObject()) {
          // Kept for its invitations: "off" with its last description.
          Json::Value kept;
          kept["st"] = "off";
          kept["info"] = n.devs[devid]["info"];
          n.devs[devid] = kept;
          diff["devs"][devid] = kept;
        } else {
          // A device that is gone and carries no invitation is erased here, but viewers need to be
          // told so: their diff gets "st" set to "del".
          n.devs.removeMember(devid, nullptr);
          diff["devs"][devid]["st"] = "del";
        }
      }
    }
    if (node.isObject() && node["addr"].isObject()) {
      for (auto it = node["addr"].begin(); it != node["addr"].end(); ++it) {
        // True adds an address and anything else removes it. With {"A": true} stored, a report of
        // {"A": false, "B": true} leaves {"B": true}, and the viewers get both changes.
        const bool added = it->isBool() && it->asBool();
        if (added) {
          n.addr[it.name()] = true;
        } else {
          n.addr.removeMember(it.name(), nullptr);
        }
        diff["addr"][it.name()] = added;
      }
    }
    if (node.isObject() && node["udp"].isBool()) {
      n.udp = node["udp"].asBool();
      diff["udp"] = n.udp;
    }
    if (node.isObject() && node["direct"].isObject()) {
      for (auto it = node["direct"].begin(); it != node["direct"].end(); ++it) n.direct[it.name()] = *it;
      // The whole merged map goes out, not just the entries of this report.
      diff["direct"] = n.direct;
    }
    if (node.isObject() && node["rdp"].isObject()) {
      // Stored only; this part is not passed on to viewers.
      for (auto it = node["rdp"].begin(); it != node["rdp"].end(); ++it) n.rdp[it.name()] = *it;
    }
    if (xNode["conns"].isObject()) {
      for (auto it = xNode["conns"].begin(); it != xNode["conns"].end(); ++it) {
        // Only the zip member is taken from a reported connection; its other members are ignored.
        if (it->isObject() && (*it)["zip"].isString()) n.conns[it.name()]["zip"] = (*it)["zip"];
      }
    }
  });
  if (!diff.empty()) PushNodeDiff(link->nid, diff);
  return "OK";
}

// Serves renaming a node, removing one from its account, and mail requests, which are answered
// "OK" without anything being sent.
void MasterServer::HandleComputer(const std::shared_ptr<Link>& link, const Json::Value& request,
                                  const ReplyRule* rule) {
  const std::string cmd = Text(request, "cmd");
  Json::Value members(Json::objectValue);
  if (cmd == "send_email") {
    Answer(link, request, "OK", members, rule);
    return;
  }
  const std::string nid = Text(request, "nid");
  std::optional<Node> requester = directory_.GetNode(link->nid);
  std::optional<Node> target = directory_.GetNode(nid);
  // The target must belong to the requester's account and not be deleted already; a node may name
  // itself. An unknown node fails this test as well.
  const bool ownNode = link->loggedIn && requester && target && target->uid == requester->uid && target->status != "del";
  if (cmd == "node_set_name") {
    const std::string name = Text(request, "name");
    // The limit counts bytes, and a name exactly that long is refused: with a limit of 64 the
    // longest accepted name has 63 bytes.
    if (name.empty() || name.size() >= kMaxNodeNameBytes) {
      Answer(link, request, "command_invalid", members, rule);
    } else if (!ownNode) {
      Answer(link, request, "bad_node", members, rule);
    } else {
      directory_.UpdateNode(nid, [&](Node& node) { node.name = name; });
      members["nid"] = nid;
      members["name"] = name;
      Answer(link, request, "OK", members, rule);
      Json::Value diff;
      diff["name"] = name;
      PushNodeDiff(nid, diff);
    }
    return;
  }
  // "node_logout": the node leaves the account for good.
  if (!ownNode) {
    Answer(link, request, "bad_node", members, rule);
    return;
  }
  directory_.SetNodeStatus(nid, "del");
  members["nid"] = nid;
  // Sent before the goodbye below, because a node that logs itself out receives both on the same
  // link.
  Answer(link, request, "OK", members, rule);
  Json::Value diff;
  diff["st"] = "del";
  diff["addr"] = Json::Value(Json::objectValue);
  PushNodeDiff(nid, diff);
  std::shared_ptr<Link> removed = LinkOf(nid);
  if (removed && removed->loggedIn) {
    Json::Value goodbye;
    goodbye["cmd"] = "goodbye";
    goodbye["tag"] = NextTag(*removed);
    goodbye["reason"] = "node_logout";
    Write(removed, goodbye);
    // The delay gives the goodbye time to reach the node before the connection goes.
    loop_->PerformAfter(options_.goodbyeCloseMs, [this, removed] { Close(removed, DropMode::kClose); });
  }
}

// ---- Account data ----------------------------------------------------------

Json::Value MasterServer::NodeEntry(const Node& node) {
  // The form in which viewers see a node. Addresses are listed only while it is online, and only
  // as keys set to true, whatever value was stored.
  Json::Value entry;
  entry["st"] = node.status;
  entry["name"] = node.name;
  entry["devs"] = node.devs;
  entry["addr"] = Json::Value(Json::objectValue);
  if (node.status == "onl" && node.addr.isObject()) {
    for (const std::string& key : node.addr.getMemberNames()) entry["addr"][key] = true;
  }
  entry["udp"] = node.udp;
  entry["eip"] = node.eip;
  entry["ssl_crt_no"] = node.serialHex;
  entry["direct"] = node.direct;
  return entry;
}

// Builds the complete account data for a login reply: the account's own entry, plus entries for
// other accounts that an invitation or a connection ties to it. An unknown account gives an empty
// list.
Json::Value MasterServer::Snapshot(const std::string& uid, const std::set<std::string>& supported) {
  Json::Value snapshot;
  snapshot["uid"] = uid;
  snapshot["diff"] = false;
  snapshot["accs"] = Json::Value(Json::objectValue);
  std::optional<Account> account = directory_.GetAccount(uid);
  if (!account) return snapshot;
  Json::Value& accs = snapshot["accs"];
  // JsonCpp keeps members in a std::map, so this reference stays valid while entries for other
  // accounts are added beside it.
  Json::Value& entry = accs[uid];
  entry["rev"] = account->rev;
  entry["email"] = account->email;
  entry["lvl"] = account->level;
  entry["nodes"] = Json::Value(Json::objectValue);
  for (const Node& node : directory_.NodesOfAccount(uid)) entry["nodes"][node.nid] = NodeEntry(node);
  entry["invites"] = Json::Value(Json::objectValue);
  entry["conns"] = Json::Value(Json::objectValue);
  // Another account's entry: its e-mail, level and revision, made when it is
  // first named; null for an account the directory does not hold.
  auto other = [&](const std::string& otherUid) -> Json::Value* {
    if (accs.isMember(otherUid)) return &accs[otherUid];
    std::optional<Account> owner = directory_.GetAccount(otherUid);
    if (!owner) return nullptr;
    Json::Value& header = accs[otherUid];
    header["rev"] = owner->rev;
    header["email"] = owner->email;
    header["lvl"] = owner->level;
    header["nodes"] = Json::Value(Json::objectValue);
    return &header;
  };
  // The account's own invitations, the deleted ones too: a computer that
  // missed a deletion while away learns it here, and does not file the
  // invitation it still stores again.
  for (const Invite& invite : directory_.Invites()) {
    if (AccountOf(invite.nid) == uid) entry["invites"][invite.invid] = InviteEntry(invite);
  }
  // A node of another account, as this account sees it: only the devices
  // invited to it.
  const InviteView invites = ViewInvites();
  auto seen = [&](const Node& node) {
    return ViewOfNode(invites, node.nid, node.uid, uid, NodeEntry(node)).value_or(Json::Value(Json::objectValue));
  };
  // Suppose account A shares a device with B. A's snapshot gets an entry for B with B's nodes; B's
  // gets an entry for A with this invitation and the sharing node. Invitations between other
  // accounts are skipped.
  for (const Invite& invite : invites.live) {
    const std::string& sharer = invites.sharer.at(invite.invid);
    if (sharer == uid) {
      // The invited account: its e-mail, and the nodes that will use the
      // device (for the viewer to probe).
      Json::Value* invited = invite.touid == uid ? nullptr : other(invite.touid);
      if (invited == nullptr) continue;
      for (const Node& node : directory_.NodesOfAccount(invite.touid)) {
        if (node.status != "del") (*invited)["nodes"][node.nid] = seen(node);
      }
    } else if (invite.touid == uid) {
      // The sharing account: this invitation, and its node with the invited
      // devices.
      Json::Value* sharing = other(sharer);
      if (sharing == nullptr) continue;
      (*sharing)["invites"][invite.invid] = InviteEntry(invite);
      if (!sharing->isMember("conns")) (*sharing)["conns"] = Json::Value(Json::objectValue);
      std::optional<Node> node = directory_.GetNode(invite.nid);
      if (node && node->status != "del") (*sharing)["nodes"][node->nid] = seen(*node);
    }
  }
  // The account's connections, and those of other accounts that a node of
  // this account uses (under the server's account).
  std::map<std::string, Json::Value> connections;
  {
    std::lock_guard<std::mutex> lock(mutex_);
    connections = connections_;
  }
  // A connection is listed under the account of its server node. With A's node as server and B's
  // as client, A finds it in its own entry and B finds it under A's.
  for (const auto& [cid, conn] : connections) {
    const std::string server = AccountOf(Text(conn, "nid_server"));
    if (server == uid) {
      entry["conns"][cid] = conn;
    } else if (!server.empty() && AccountOf(Text(conn, "nid_client")) == uid) {
      if (Json::Value* owner = other(server)) (*owner)["conns"][cid] = conn;
    }
  }
  // Optional parts go only to a node that named the matching word in its login.
  if (!account->multiconn.isNull() && supported.count("bwlist") != 0) entry["multiconn"] = account->multiconn;
  if (!account->team.isNull() && supported.count("subacc") != 0) entry["team"] = account->team;
  return snapshot;
}

// Sends one "inf_acc" per logged-in link, each cut down by ViewOfNode to what that account may see
// and skipped where it gives nothing. The node's own link is among the receivers. It has to run on
// the loop, as NextTag does.
void MasterServer::PushNodeDiff(const std::string& nid, const Json::Value& diff) {
  std::optional<Node> node = directory_.GetNode(nid);
  if (!node) return;
  std::optional<Account> account = directory_.GetAccount(node->uid);
  if (!account) return;
  const InviteView invites = ViewInvites();
  for (const auto& [viewer, uid] : Viewers()) {
    std::optional<Json::Value> seen = ViewOfNode(invites, nid, node->uid, uid, diff);
    if (!seen) continue;
    Json::Value message;
    message["cmd"] = "inf_acc";
    message["tag"] = NextTag(*viewer);
    // With diff set to true the node is to merge these members, in contrast to the full list in a
    // login reply.
    Json::Value& accs = message["x_accs"];
    accs["uid"] = uid;
    accs["diff"] = true;
    accs["accs"][account->uid]["email"] = account->email;
    accs["accs"][account->uid]["nodes"][nid] = *seen;
    Write(viewer, message);
  }
}

// Returns shared pointers, so the links stay alive while the caller writes to them after the lock
// is released. The directory is asked while mutex_ is held, so it must not call back into methods
// that lock it.
std::vector<std::pair<std::shared_ptr<MasterServer::Link>, std::string>> MasterServer::Viewers() {
  std::vector<std::pair<std::shared_ptr<Link>, std::string>> viewers;
  std::lock_guard<std::mutex> lock(mutex_);
  for (const auto& live : liveByNode_) {
    auto found = links_.find(live.second);
    if (found == links_.end() || found->second->closed || !found->second->loggedIn) continue;
    const std::string uid = AccountOf(live.first);
    if (!uid.empty()) viewers.emplace_back(found->second, uid);
  }
  return viewers;
}

// An empty string stands for a node the directory does not hold.
std::string MasterServer::AccountOf(const std::string& nid) {
  std::optional<Node> node = directory_.GetNode(nid);
  return node ? node->uid : std::string();
}

std::optional<Account> MasterServer::AccountOfLink(const std::shared_ptr<Link>& link) {
  if (!link->loggedIn) return std::nullopt;
  std::optional<Node> node = directory_.GetNode(link->nid);
  return node ? directory_.GetAccount(node->uid) : std::nullopt;
}

// Stores the connection's state and tells the accounts at both ends. On return from another thread
// the work has been done on the loop, so a test can go on to check the effect.
void MasterServer::PublishConnection(const std::string& cid, const Json::Value& entry) {
  if (!loop_) return;
  auto publish = [this, cid, entry] {
    const std::string serverUid = AccountOf(Text(entry, "nid_server"));
    const std::string clientUid = AccountOf(Text(entry, "nid_client"));
    std::optional<Account> account = directory_.GetAccount(serverUid);
    // Without a known server account there is no entry to list the connection under, so it is
    // neither stored nor pushed.
    if (!account) return;
    std::vector<std::pair<std::shared_ptr<Link>, std::string>> viewers;
    {
      std::lock_guard<std::mutex> lock(mutex_);
      // A deleted connection leaves the stored map, but its last state is still sent below so that
      // viewers drop it too.
      if (Text(entry, "st") == "deleted") {
        connections_.erase(cid);
      } else {
        connections_[cid] = entry;
      }
      for (const auto& live : liveByNode_) {
        auto found = links_.find(live.second);
        if (found == links_.end() || found->second->closed || !found->second->loggedIn) continue;
        const std::string uid = AccountOf(live.first);
        if (uid == serverUid || uid == clientUid) viewers.emplace_back(found->second, uid);
      }
    }
    for (const auto& [viewer, uid] : viewers) {
      Json::Value message;
      message["cmd"] = "inf_acc";
      message["tag"] = NextTag(*viewer);
      Json::Value& accs = message["x_accs"];
      accs["uid"] = uid;
      accs["diff"] = true;
      accs["accs"][serverUid]["email"] = account->email;
      accs["accs"][serverUid]["conns"][cid] = entry;
      Write(viewer, message);
    }
  };
  // On the loop's own thread the task is run directly; waiting there for a task queued behind the
  // current one would not end.
  if (loop_->IsInWorkerThread()) {
    publish();
  } else {
    loop_->PerformSync(publish);
  }
}

std::map<std::string, Json::Value> MasterServer::Connections() {
  std::lock_guard<std::mutex> lock(mutex_);
  return connections_;
}

// A login being handled may already have copied the previous observer, so that one can still be
// called shortly after this returns.
void MasterServer::SetLoginObserver(LoginObserver observer) {
  std::lock_guard<std::mutex> lock(mutex_);
  loginObserver_ = std::move(observer);
}

void MasterServer::SetNoticeObserver(NoticeObserver observer) {
  std::lock_guard<std::mutex> lock(mutex_);
  noticeObserver_ = std::move(observer);
}

// ---- Script ----------------------------------------------------------------

Authority::Issued MasterServer::IssueNodeIdentity(const std::string& nid, const std::string& hardwareId,
                                                  const Authority::NodeProfile& profile) {
  Authority::Issued issued = authority_.IssueNode(nid, hardwareId, profile);
  // Recorded so that the node's entry shows the serial of the certificate just issued.
  directory_.SetNodeSerial(nid, issued.serialHex);
  return issued;
}

// Applies to links that come up from now on; links already up keep the versions they were offered.
void MasterServer::SetHello(const Hello& hello) {
  std::lock_guard<std::mutex> lock(mutex_);
  hello_ = hello;
}

// Waits for the node's next link and is used once; setting it again before then replaces it.
void MasterServer::SetNextHello(const std::string& nid, const Hello& hello) {
  std::lock_guard<std::mutex> lock(mutex_);
  nextHello_[nid] = hello;
}

// Replaces an earlier rule for the same word and node, including its remaining uses. An empty nid
// makes the rule apply to every node that has none of its own.
void MasterServer::SetReplyRule(const std::string& word, const ReplyRule& rule, const std::string& nid) {
  std::lock_guard<std::mutex> lock(mutex_);
  rules_[{word, nid}] = rule;
}

void MasterServer::ClearReplyRules() {
  std::lock_guard<std::mutex> lock(mutex_);
  rules_.clear();
}

// Anything but an object counts as no banners. Nodes get the value with their next accepted login;
// nothing is pushed.
void MasterServer::SetBanners(const Json::Value& banners) {
  std::lock_guard<std::mutex> lock(mutex_);
  banners_ = banners.isObject() ? banners : Json::Value(Json::objectValue);
}

// Adds a tag if the message has none and writes on the loop, where the tag counter belongs. The
// lambda refers to locals of this call, which works because PerformSync waits for it. False means
// no link, no loop or a failed write.
bool MasterServer::Send(const std::string& nid, Json::Value message) {
  std::shared_ptr<Link> link = LinkOf(nid);
  if (!link || !loop_) return false;
  bool written = false;
  auto send = [this, link, &message, &written] {
    if (message.isObject() && !message.isMember("tag")) message["tag"] = NextTag(*link);
    written = Write(link, message);
  };
  if (loop_->IsInWorkerThread()) {
    send();
    return written;
  }
  return loop_->PerformSync(send) && written;
}

bool MasterServer::Perform(std::function<void()> task) {
  return loop_ && loop_->Perform(std::move(task));
}

// The answer for request handlers set by a test. No reply rule is applied, and the link is looked
// up afresh by node, so after a reconnect the reply goes to the newer link.
bool MasterServer::Reply(const std::string& nid, const Json::Value& request, const std::string& word,
                         const Json::Value& members) {
  Json::Value reply = members.isObject() ? members : Json::Value(Json::objectValue);
  reply["cmd"] = Text(request, "cmd");
  reply["tag"] = Text(request, "tag");
  reply["err"] = word;
  if (strcasecmp(word.c_str(), "OK") != 0 && strcasecmp(word.c_str(), "ACK") != 0 && options_.errmsg &&
      !reply.isMember("errmsg")) {
    reply["errmsg"] = "refused by the test master: " + word;
  }
  return Send(nid, reply);
}

void MasterServer::SetRequestHandler(const std::string& word, RequestHandler handler) {
  std::lock_guard<std::mutex> lock(mutex_);
  // An empty handler gives the word back to the built-in handling.
  if (handler) {
    handlers_[word] = std::move(handler);
  } else {
    handlers_.erase(word);
  }
}

// Sends the bytes as they are, without adding a length or type, so tests can produce broken
// frames. It writes on the caller's thread; the write lock keeps the bytes from landing inside
// another frame.
bool MasterServer::SendRaw(const std::string& nid, const std::string& bytes) {
  std::shared_ptr<Link> link = LinkOf(nid);
  if (!link) return false;
  Record record;
  record.link = link->id;
  record.nodeId = nid;
  record.direction = Direction::kOut;
  record.kind = Record::Kind::kRaw;
  record.length = bytes.size();
  AddRecord(record);
  return WriteBytes(link, bytes.data(), bytes.size());
}

// True means the goodbye was written; the link itself closes goodbyeCloseMs later. A null reason
// is left out of the message.
bool MasterServer::SendGoodbye(const std::string& nid, const Json::Value& reason) {
  std::shared_ptr<Link> link = LinkOf(nid);
  if (!link) return false;
  Json::Value message;
  message["cmd"] = "goodbye";
  if (!reason.isNull()) message["reason"] = reason;
  if (!Send(nid, message)) return false;
  loop_->PerformAfter(options_.goodbyeCloseMs, [this, link] { Close(link, DropMode::kClose); });
  return true;
}

// Takes effect when the node's next request with this word is handled, and only for that one.
void MasterServer::DropOnWord(const std::string& nid, const std::string& word, DropMode mode) {
  std::lock_guard<std::mutex> lock(mutex_);
  dropOn_[{nid, word}] = mode;
}

// Returns once the close is under way. The node goes offline only after the link thread and the
// loop have followed, which WaitForLinkDown can wait for.
bool MasterServer::DropLink(const std::string& nid, DropMode mode) {
  std::shared_ptr<Link> link = LinkOf(nid);
  if (!link) return false;
  Close(link, mode);
  return true;
}

// ---- Observe ---------------------------------------------------------------

void MasterServer::AddRecord(Record record) {
  // Stamped before the lock is taken, so records added by different threads at nearly the same
  // moment may stand slightly out of time order.
  record.timeMs = Now();
  std::lock_guard<std::mutex> lock(recordsMutex_);
  records_.push_back(std::move(record));
  recordsChanged_.notify_all();
}

std::vector<Record> MasterServer::Records() {
  std::lock_guard<std::mutex> lock(recordsMutex_);
  return records_;
}

// New records go to the end, so a count taken now can serve as the starting index of a later
// WaitFor that should ignore what came before.
size_t MasterServer::RecordCount() {
  std::lock_guard<std::mutex> lock(recordsMutex_);
  return records_.size();
}

// Also finds records already present from the given index on, so there is no gap between
// triggering something and waiting for it. The match function runs with recordsMutex_ held and
// must not call methods of this class that take it.
bool MasterServer::WaitFor(const std::function<bool(const Record&)>& match, std::chrono::milliseconds limit,
                           size_t from, Record* found) {
  std::unique_lock<std::mutex> lock(recordsMutex_);
  return recordsChanged_.wait_for(lock, limit, [&] {
    for (size_t i = from; i < records_.size(); ++i) {
      if (match(records_[i])) {
        if (found != nullptr) *found = records_[i];
        return true;
      }
    }
    return false;
  });
}

// Only requests and notices are returned: a reply carries a word in err and is left out.
std::vector<Json::Value> MasterServer::Messages(const std::string& nid, const std::string& cmd,
                                                Direction direction) {
  std::vector<Json::Value> messages;
  for (const Record& record : Records()) {
    if (record.kind == Record::Kind::kFrame && record.direction == direction && record.nodeId == nid &&
        record.cmd == cmd && record.err.empty()) {
      messages.push_back(record.message);
    }
  }
  return messages;
}

// Counts from the first record ever made, not from the time of the call, and nth starts at 1. To
// wait for a further message, a test passes one more than the number already seen.
bool MasterServer::WaitForMessage(const std::string& nid, const std::string& cmd, std::chrono::milliseconds limit,
                                  size_t nth, Json::Value* message, Direction direction) {
  std::unique_lock<std::mutex> lock(recordsMutex_);
  return recordsChanged_.wait_for(lock, limit, [&] {
    size_t count = 0;
    for (const Record& record : records_) {
      if (record.kind == Record::Kind::kFrame && record.direction == direction && record.nodeId == nid &&
          record.cmd == cmd && record.err.empty() && ++count == nth) {
        if (message != nullptr) *message = record.message;
        return true;
      }
    }
    return false;
  });
}

// Succeeds once at least nth accepted logins are on record, counted since the start, so an nth of
// 0 succeeds at once. Logins that were refused or left unanswered do not count.
bool MasterServer::WaitForLogin(const std::string& nid, std::chrono::milliseconds limit, size_t nth) {
  std::unique_lock<std::mutex> lock(recordsMutex_);
  return recordsChanged_.wait_for(lock, limit, [&] {
    size_t count = 0;
    for (const Record& record : records_) {
      count += record.kind == Record::Kind::kLogin && record.nodeId == nid && record.err == "OK";
    }
    return count >= nth;
  });
}

// An empty word counts the logins that were left unanswered by a rule.
size_t MasterServer::LoginCount(const std::string& nid, const std::string& word) {
  size_t count = 0;
  for (const Record& record : Records()) {
    count += record.kind == Record::Kind::kLogin && record.nodeId == nid && record.err == word;
  }
  return count;
}

// Since the link-down record follows the loop's update, the node's state has already changed when
// this returns true, except during Stop. Failed handshakes are not counted.
bool MasterServer::WaitForLinkDown(const std::string& nid, std::chrono::milliseconds limit, size_t nth,
                                   std::string* cause) {
  std::unique_lock<std::mutex> lock(recordsMutex_);
  return recordsChanged_.wait_for(lock, limit, [&] {
    size_t count = 0;
    for (const Record& record : records_) {
      if (record.kind == Record::Kind::kLinkDown && record.nodeId == nid && ++count == nth) {
        if (cause != nullptr) *cause = record.error;
        return true;
      }
    }
    return false;
  });
}

// True from an accepted login until the loop has handled the end of that link; a link that merely
// stopped reading still counts as online.
bool MasterServer::IsOnline(const std::string& nid) {
  std::lock_guard<std::mutex> lock(mutex_);
  return liveByNode_.count(nid) != 0;
}

}  // namespace nexalis::testbed
