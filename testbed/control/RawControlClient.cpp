/*
 * Opens a TCP connection, runs the TLS handshake over it and starts a JSON channel whose handlers
 * run on a work loop of the client's own. The handlers store pushes, replies and the first link
 * failure under one mutex and signal one condition variable. Ask and WaitPush sleep on that
 * variable until their item or a failure is there, or their time is up. Connect must succeed
 * before anything else, and the destructor ends the channel before the loop.
 */
#include "testbed/control/RawControlClient.h"

#include <fcntl.h>
#include <netdb.h>
#include <netinet/in.h>
#include <netinet/tcp.h>
#include <poll.h>
#include <sys/socket.h>
#include <unistd.h>

#include <cerrno>
#include <cstring>

#include "common/core/Tools.h"
#include "common/ssl/SSL.h"
#include "common/ssl/SSLSocket.h"

namespace nexalis::testbed {
namespace {

// Given to the channel as its prefix and also used at the head of the tags that Ask makes up.
constexpr const char* kTagPrefix = "raw-";

// A TCP connection to host:port within `bound`; -1 with the reason.
int Dial(const std::string& host, const std::string& port, std::chrono::milliseconds bound, std::string& error) {
  addrinfo hints {};
  hints.ai_family = AF_UNSPEC;
  hints.ai_socktype = SOCK_STREAM;
  hints.ai_flags = AI_NUMERICSERV;
  addrinfo* found = nullptr;
  const int resolved = getaddrinfo(host.c_str(), port.c_str(), &hints, &found);
  if (resolved != 0) {
    error = host + ":" + port + ": " + gai_strerror(resolved);
    return -1;
  }
  int fd = -1;
  // Tries the resolved addresses in turn until one connects. The bound applies to each address, so
  // a host with two silent addresses can take twice as long, and a later failure replaces an
  // earlier reason.
  for (addrinfo* at = found; at != nullptr && fd < 0; at = at->ai_next) {
    // Non-blocking, so that connect returns at once and poll can limit the wait.
    fd = socket(at->ai_family, at->ai_socktype | SOCK_CLOEXEC | SOCK_NONBLOCK, at->ai_protocol);
    if (fd < 0) continue;
    int reason = 0;
    if (connect(fd, at->ai_addr, at->ai_addrlen) != 0) {
      reason = errno;
      if (reason == EINPROGRESS) {
        pollfd wait {fd, POLLOUT, 0};
        // A ready descriptor means that the attempt has ended, not that it worked: a refused
        // connection polls ready as well, and SO_ERROR then tells the real result.
        reason = poll(&wait, 1, static_cast<int>(bound.count())) == 1 ? 0 : ETIMEDOUT;
        socklen_t length = sizeof(reason);
        if (reason == 0) getsockopt(fd, SOL_SOCKET, SO_ERROR, &reason, &length);
      }
    }
    if (reason != 0) {
      error = host + ":" + port + ": " + std::strerror(reason);
      close(fd);
      fd = -1;
    }
  }
  freeaddrinfo(found);
  if (fd < 0) return -1;
  // The TLS layer reads and writes a blocking descriptor.
  const int flags = fcntl(fd, F_GETFL);
  // Clears only the non-blocking flag and keeps the others.
  fcntl(fd, F_SETFL, flags & ~O_NONBLOCK);
  const int on = 1;
  // Sends small requests at once instead of holding them back to be joined with later data.
  setsockopt(fd, IPPROTO_TCP, TCP_NODELAY, &on, sizeof(on));
  return fd;
}

}  // namespace

std::unique_ptr<RawControlClient> RawControlClient::Connect(const Options& options, std::string* error) {
  std::string reason;
  const int fd = Dial(options.host, options.port, options.bound, reason);
  if (fd < 0) {
    if (error != nullptr) *error = "cannot connect to " + reason;
    return nullptr;
  }
  // The connecting side of the control link's anonymous Diffie-Hellman.
  SSL::Context context = SSL::CreateContextDH(-1);
  // The false makes this the connecting side of the handshake, which gets the same bound as the
  // connection did.
  IO::Transport::Ptr transport =
      context ? IO::CreateSSLTransport("control:" + options.host + ":" + options.port, fd, context, false, nullptr,
                                       static_cast<int>(options.bound.count()))
              : nullptr;
  if (!transport) {
    close(fd);
    if (error != nullptr) *error = "the TLS handshake with " + options.host + ":" + options.port + " failed";
    return nullptr;
  }
  std::unique_ptr<RawControlClient> client(new RawControlClient());
  client->options_ = options;
  client->loop_ = Core::WorkLoop::Create("raw-control");
  client->loop_->Launch(1);
  client->channel_ = JSON::Connection::Create(transport, "Control", kTagPrefix);
  // The handlers outlive this function, so they hold the plain pointer; the object stays where it
  // is when the unique_ptr is handed to the caller.
  RawControlClient* raw = client.get();
  const bool launched = client->channel_->Launch(
      [raw](const std::string& cmd, const std::string& tag, const Json::Value& message) {
        {
          std::lock_guard<std::mutex> lock(raw->mutex_);
          // The push is stored before it is answered, so once the daemon has its "OK" the push can
          // already be read here. The lock is released before the answer goes out.
          raw->pushes_.push_back(message);
        }
        raw->changed_.notify_all();
        raw->channel_->Response(cmd, tag, "OK", Json::Value(Json::objectValue));
      },
      [raw](const std::error_code& code) {
        {
          std::lock_guard<std::mutex> lock(raw->mutex_);
          // Keeps the first failure. The text is not cleared later, so from then on a wait ends at
          // once unless what it looks for is already there.
          if (raw->failure_.empty()) {
            raw->failure_ = "the control link failed: " + Core::Tools::Compat::strerror(code.value());
          }
        }
        raw->changed_.notify_all();
      },
      client->loop_);
  if (!launched) {
    if (error != nullptr) *error = "the control channel did not start";
    return nullptr;
  }
  return client;
}

RawControlClient::~RawControlClient() {
  // The handlers use this object through a plain pointer, so the channel and then the loop are
  // ended before the members go.
  if (channel_) channel_->Terminate();
  if (loop_) loop_->Terminate(true);
}

Json::Value RawControlClient::Ask(Json::Value request, std::string* error) {
  std::string tag;
  {
    std::lock_guard<std::mutex> lock(mutex_);
    // Counted under the mutex, so calls from several threads get different tags: "raw-cmd-1", then
    // "raw-cmd-2".
    if (!request.isMember("tag")) request["tag"] = kTagPrefix + std::string("cmd-") + std::to_string(++tags_);
    tag = request["tag"].asString();
    // A late reply to an earlier call with the same tag may still lie here, and would be taken for
    // the answer to this one.
    replies_.erase(tag);
  }
  // The tag is captured by value, since a reply may come after Ask has timed out and returned.
  auto keep = [this, tag](const Json::Value& reply) {
    {
      std::lock_guard<std::mutex> lock(mutex_);
      replies_[tag] = reply;
    }
    changed_.notify_all();
  };
  channel_->Request(request, keep, [keep](const std::string& word, const Json::Value& reply) {
    // The error path may bring something other than an object; it is replaced by an empty one, so
    // that the caller finds the word under "err" in either case.
    Json::Value kept = reply.isObject() ? reply : Json::Value(Json::objectValue);
    if (!kept.isMember("err")) kept["err"] = word;
    keep(kept);
  });
  std::unique_lock<std::mutex> lock(mutex_);
  // The condition is tested before the first sleep as well, so a reply that came before this line
  // is not missed.
  changed_.wait_for(lock, options_.bound, [&] { return replies_.count(tag) > 0 || !failure_.empty(); });
  auto found = replies_.find(tag);
  // Looked for before the failure is reported, so a reply that arrived just before the link broke
  // is still returned.
  if (found != replies_.end()) {
    Json::Value reply = found->second;
    replies_.erase(found);
    return reply;
  }
  if (error != nullptr) {
    *error = !failure_.empty() ? failure_
                               : "no reply to \"" + request["cmd"].asString() + "\" within " +
                                     std::to_string(options_.bound.count()) + " ms";
  }
  return Json::Value();
}

Json::Value RawControlClient::WaitPush(const std::function<bool(const Json::Value&)>& match,
                                       std::chrono::milliseconds bound, size_t from) {
  std::unique_lock<std::mutex> lock(mutex_);
  Json::Value found;
  // Each wake looks only at the pushes that came since the last: a report
  // of many thousands is looked through once.
  size_t next = from;
  // The match function runs with the mutex held, so it must not call Ask, Pushes or Failure on
  // this client: that would lock the same mutex twice.
  changed_.wait_for(lock, bound, [&] {
    for (; next < pushes_.size(); ++next) {
      if (match(pushes_[next])) {
        found = pushes_[next];
        return true;
      }
    }
    // Reached after the stored pushes were looked through, so a match that is already there wins
    // over a broken link.
    return !failure_.empty();
  });
  return found;
}

std::vector<Json::Value> RawControlClient::Pushes() {
  std::lock_guard<std::mutex> lock(mutex_);
  // Returns a copy made under the lock; pushes that come later do not show in it.
  return pushes_;
}

std::string RawControlClient::Failure() {
  std::lock_guard<std::mutex> lock(mutex_);
  return failure_;
}

}  // namespace nexalis::testbed
