// The baseline of the parcel link benchmark: usbredir's protocol layer
// (libusbredirparser) moving the same bulk transfers over loopback TCP in
// the same program. Two parsers, a "guest" that issues transfers and a
// "host" that answers them as an instant device would, each read by a thread
// of its own from a blocking socket with TCP_NODELAY; each side writes what
// it queued on the thread that queued it (the guest's caller, the host's
// reader). Only the benchmarks link the library; nothing of it enters the
// system.
//
// With a device thread, the host answers from a thread of its own, as a
// host whose USB completions come on another thread (the parcel link's
// device layer) does: one more hand-off per transfer, shown beside the plain
// baseline so the cost of that hand-off can be told apart.
//
//   PipelinedOut  bulk OUT transfers with `window` in flight: seconds
//   PipelinedIn   bulk IN transfers with `window` in flight: seconds
//   RoundTrips    one bulk IN transfer at a time: microseconds of each
//   WireBytes     the bytes both sides have written to the socket so far
#pragma once

extern "C" {
#include <usbredirparser.h>
}

#include <arpa/inet.h>
#include <netinet/in.h>
#include <netinet/tcp.h>
#include <sys/socket.h>
#include <unistd.h>

#include <atomic>
#include <cerrno>
#include <chrono>
#include <condition_variable>
#include <cstdint>
#include <cstdio>
#include <deque>
#include <utility>
#include <mutex>
#include <thread>
#include <vector>

namespace bench {

class UsbredirPair {
 public:
  static constexpr uint8_t kBulkOut = 0x01;
  static constexpr uint8_t kBulkIn = 0x81;
  static constexpr size_t kMaxIn = 1 << 20;  // bytes: the largest IN transfer the host answers

  explicit UsbredirPair(bool deviceThread = false) : inData_(kMaxIn, 0xA5), deviceThread_(deviceThread) {
    if (deviceThread_) device_ = std::thread([this] { RunDevice(); });
    if (!MakeSocketPair()) return;
    guest_.Start(this, guestFd_, false);
    host_.Start(this, hostFd_, true);
    std::unique_lock<std::mutex> lock(mutex_);
    ready_ = changed_.wait_for(lock, std::chrono::seconds(10), [this] { return hellos_ == 2; });
  }

  ~UsbredirPair() {
    if (guestFd_ >= 0) ::shutdown(guestFd_, SHUT_RDWR);
    if (hostFd_ >= 0) ::shutdown(hostFd_, SHUT_RDWR);
    guest_.Stop();
    if (device_.joinable()) {
      {
        std::lock_guard<std::mutex> lock(deviceMutex_);
        deviceStop_ = true;
      }
      deviceChanged_.notify_one();
      device_.join();
    }
    host_.Stop();
    if (guestFd_ >= 0) ::close(guestFd_);
    if (hostFd_ >= 0) ::close(hostFd_);
  }

  bool Ready() const { return ready_; }

  // `count` bulk OUT transfers of `size` bytes, at most `window` unanswered;
  // the seconds they took, or a negative value when one got lost.
  double PipelinedOut(size_t size, size_t count, size_t window) {
    std::vector<uint8_t> data(size, 0x5A);
    return Pipelined(kBulkOut, size, data.data(), count, window);
  }

  // The same with bulk IN transfers (the host answers each with `size` bytes).
  double PipelinedIn(size_t size, size_t count, size_t window) {
    return Pipelined(kBulkIn, size, nullptr, count, window);
  }

  uint64_t WireBytes() const { return written_.load(std::memory_order_relaxed); }

  // `count` bulk IN transfers of `size` bytes, one at a time: the
  // microseconds of each (empty when one got lost).
  std::vector<double> RoundTrips(size_t size, size_t count) {
    std::vector<double> us;
    us.reserve(count);
    for (size_t i = 0; i < count; ++i) {
      const uint64_t target = Completed() + 1;
      const auto start = std::chrono::steady_clock::now();
      Submit(kBulkIn, size, nullptr);
      if (!WaitCompleted(target)) return {};
      us.push_back(std::chrono::duration<double, std::micro>(std::chrono::steady_clock::now() - start).count());
    }
    return us;
  }

 private:
  double Pipelined(uint8_t endpoint, size_t size, const uint8_t* data, size_t count, size_t window) {
    const uint64_t first = Completed();
    const auto start = std::chrono::steady_clock::now();
    for (size_t submitted = 0; submitted < count;) {
      {
        std::unique_lock<std::mutex> lock(mutex_);
        if (!changed_.wait_for(lock, std::chrono::seconds(10),
                               [&] { return submitted - (completed_ - first) < window; })) {
          return -1;
        }
      }
      Submit(endpoint, size, data);
      ++submitted;
    }
    if (!WaitCompleted(first + count)) return -1;
    return std::chrono::duration<double>(std::chrono::steady_clock::now() - start).count();
  }

  struct Side {
    usbredirparser* parser = nullptr;
    UsbredirPair* pair = nullptr;
    int fd = -1;
    std::thread reader;

    void Start(UsbredirPair* owner, int socket, bool host) {
      pair = owner;
      fd = socket;
      parser = usbredirparser_create();
      parser->priv = this;
      parser->log_func = [](void*, int level, const char* message) {
        if (level <= usbredirparser_warning) std::fprintf(stderr, "usbredir: %s\n", message);
      };
      parser->read_func = [](void* priv, uint8_t* data, int count) -> int {
        for (;;) {
          const ssize_t n = ::recv(static_cast<Side*>(priv)->fd, data, static_cast<size_t>(count), 0);
          if (n > 0) return static_cast<int>(n);
          if (n < 0 && errno == EINTR) continue;
          return -1;  // closed: the reader ends
        }
      };
      parser->write_func = [](void* priv, uint8_t* data, int count) -> int {
        for (;;) {
          auto* side = static_cast<Side*>(priv);
          const ssize_t n = ::send(side->fd, data, static_cast<size_t>(count), MSG_NOSIGNAL);
          if (n >= 0) {
            side->pair->written_.fetch_add(static_cast<uint64_t>(n), std::memory_order_relaxed);
            return static_cast<int>(n);
          }
          if (errno == EINTR) continue;
          return -1;
        }
      };
      parser->alloc_lock_func = []() -> void* { return new std::mutex; };
      parser->lock_func = [](void* lock) { static_cast<std::mutex*>(lock)->lock(); };
      parser->unlock_func = [](void* lock) { static_cast<std::mutex*>(lock)->unlock(); };
      parser->free_lock_func = [](void* lock) { delete static_cast<std::mutex*>(lock); };
      parser->hello_func = [](void* priv, usb_redir_hello_header*) { static_cast<Side*>(priv)->pair->OnHello(); };
      parser->bulk_packet_func = host ? &UsbredirPair::OnHostBulk : &UsbredirPair::OnGuestBulk;
      uint32_t caps[USB_REDIR_CAPS_SIZE] = {};
      usbredirparser_caps_set_cap(caps, usb_redir_cap_64bits_ids);
      usbredirparser_caps_set_cap(caps, usb_redir_cap_32bits_bulk_length);
      usbredirparser_init(parser, "bench", caps, USB_REDIR_CAPS_SIZE, host ? usbredirparser_fl_usb_host : 0);
      usbredirparser_do_write(parser);  // the hello
      reader = std::thread([this] {
        while (usbredirparser_do_read(parser) == 0) {
        }
      });
    }
    void Stop() {
      if (reader.joinable()) reader.join();
      if (parser) usbredirparser_destroy(parser);
      parser = nullptr;
    }
  };

  bool MakeSocketPair() {
    const int listener = ::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
    if (listener < 0) return false;
    sockaddr_in address{};
    address.sin_family = AF_INET;
    address.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    socklen_t length = sizeof(address);
    bool ok = ::bind(listener, reinterpret_cast<sockaddr*>(&address), sizeof(address)) == 0 &&
              ::listen(listener, 1) == 0 &&
              ::getsockname(listener, reinterpret_cast<sockaddr*>(&address), &length) == 0;
    if (ok) {
      guestFd_ = ::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
      ok = guestFd_ >= 0 && ::connect(guestFd_, reinterpret_cast<sockaddr*>(&address), sizeof(address)) == 0;
    }
    if (ok) {
      hostFd_ = ::accept4(listener, nullptr, nullptr, SOCK_CLOEXEC);
      ok = hostFd_ >= 0;
    }
    ::close(listener);
    const int on = 1;
    for (int fd : {guestFd_, hostFd_}) {
      if (fd >= 0) ::setsockopt(fd, IPPROTO_TCP, TCP_NODELAY, &on, sizeof(on));
    }
    return ok;
  }

  void Submit(uint8_t endpoint, size_t size, const uint8_t* data) {
    usb_redir_bulk_packet_header header{};
    header.endpoint = endpoint;
    header.length = static_cast<uint16_t>(size & 0xFFFF);
    header.length_high = static_cast<uint16_t>(size >> 16);
    std::unique_lock<std::mutex> lock(submit_);
    const uint64_t id = ++nextId_;
    usbredirparser_send_bulk_packet(guest_.parser, id, &header, const_cast<uint8_t*>(data),
                                    data ? static_cast<int>(size) : 0);
    usbredirparser_do_write(guest_.parser);
  }

  uint64_t Completed() {
    std::lock_guard<std::mutex> lock(mutex_);
    return completed_;
  }

  bool WaitCompleted(uint64_t target) {
    std::unique_lock<std::mutex> lock(mutex_);
    return changed_.wait_for(lock, std::chrono::seconds(10), [&] { return completed_ >= target; });
  }

  void OnHello() {
    std::lock_guard<std::mutex> lock(mutex_);
    ++hellos_;
    changed_.notify_all();
  }

  // The host answers at once (or from its device thread): OUT with its
  // length and no data, IN with as much data as asked.
  static void OnHostBulk(void* priv, uint64_t id, usb_redir_bulk_packet_header* header, uint8_t* data,
                         int dataLength) {
    auto* side = static_cast<Side*>(priv);
    if (data) usbredirparser_free_packet_data(side->parser, data);
    (void)dataLength;
    UsbredirPair& pair = *side->pair;
    if (!pair.deviceThread_) return pair.Answer(id, *header);
    {
      std::lock_guard<std::mutex> lock(pair.deviceMutex_);
      pair.deviceQueue_.push_back({id, *header});
    }
    pair.deviceChanged_.notify_one();
  }

  void Answer(uint64_t id, usb_redir_bulk_packet_header header) {
    usb_redir_bulk_packet_header answer = header;
    answer.status = usb_redir_success;
    const size_t length = static_cast<size_t>(header.length) | (static_cast<size_t>(header.length_high) << 16);
    if ((header.endpoint & 0x80) != 0) {
      const int n = static_cast<int>(std::min(length, kMaxIn));
      usbredirparser_send_bulk_packet(host_.parser, id, &answer, inData_.data(), n);
    } else {
      usbredirparser_send_bulk_packet(host_.parser, id, &answer, nullptr, 0);
    }
    usbredirparser_do_write(host_.parser);
  }

  void RunDevice() {
    std::unique_lock<std::mutex> lock(deviceMutex_);
    for (;;) {
      deviceChanged_.wait(lock, [this] { return deviceStop_ || !deviceQueue_.empty(); });
      if (deviceQueue_.empty()) return;
      const auto [id, header] = deviceQueue_.front();
      deviceQueue_.pop_front();
      lock.unlock();
      Answer(id, header);
      lock.lock();
    }
  }

  static void OnGuestBulk(void* priv, uint64_t, usb_redir_bulk_packet_header*, uint8_t* data, int) {
    auto* side = static_cast<Side*>(priv);
    if (data) usbredirparser_free_packet_data(side->parser, data);
    UsbredirPair& pair = *side->pair;
    std::lock_guard<std::mutex> lock(pair.mutex_);
    ++pair.completed_;
    pair.changed_.notify_all();
  }

  std::vector<uint8_t> inData_;
  std::atomic<uint64_t> written_{0};  // bytes written by both sides
  const bool deviceThread_;
  std::thread device_;
  std::mutex deviceMutex_;  // the three below
  std::condition_variable deviceChanged_;
  std::deque<std::pair<uint64_t, usb_redir_bulk_packet_header>> deviceQueue_;
  bool deviceStop_ = false;
  int guestFd_ = -1;
  int hostFd_ = -1;
  Side guest_;
  Side host_;
  std::mutex submit_;  // the guest's submissions
  uint64_t nextId_ = 0;
  std::mutex mutex_;
  std::condition_variable changed_;
  int hellos_ = 0;
  uint64_t completed_ = 0;
  bool ready_ = false;
};

}  // namespace bench
