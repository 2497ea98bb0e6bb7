/*
 * Attaches devices shared by computer A to computer B's simulated host stack and keeps their links
 * going. Attach dials A, builds a client transport on the stream and waits for the launch report,
 * which reaches the Link through its delegate callbacks. When a stream fails, UTReconnect queues a
 * Redial on the dialer loop, and that hands a fresh stream to the same transport. Each Link's
 * mutex guards its reports, its current stream and its dialer pointer. Start must come before
 * Attach, which needs the stack.
 */
#include "testbed/demo/UsingComputer.h"

#include <arpa/inet.h>
#include <netinet/in.h>
#include <netinet/tcp.h>
#include <sys/socket.h>
#include <unistd.h>

#include <thread>

#include "common/io/TCPSocket.h"
#include "daemon/usb/driver/Driver.h"
#include "testbed/demo/Narrator.h"

namespace nexalis::Demo {

IO::Transport::Ptr DialLoopback(uint16_t port) {
  const int fd = ::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
  if (fd < 0) return nullptr;
  sockaddr_in address{};
  address.sin_family = AF_INET;
  address.sin_port = htons(port);
  address.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
  if (::connect(fd, reinterpret_cast<const sockaddr*>(&address), sizeof address) != 0) {
    ::close(fd);
    return nullptr;
  }
  // Turns off Nagle's algorithm, so small writes are not held back until earlier data is
  // acknowledged.
  const int on = 1;
  ::setsockopt(fd, IPPROTO_TCP, TCP_NODELAY, &on, sizeof on);
  IO::TCPSocket::Ptr socket = IO::TCPSocket::Create(fd, "tcp:127.0.0.1:" + std::to_string(port));
  return socket ? IO::Transport::Create(socket) : nullptr;
}

void Link::UTLaunched(uint32_t, bool, int status) {
  std::lock_guard<std::mutex> lock(mutex_);
  // Statuses are appended rather than overwritten, so WaitLaunched can still read an earlier
  // report after a later one arrives.
  launched_.push_back(status);
  changed_.notify_all();
}

void Link::UTTerminated(uint32_t, bool, int) {
  std::lock_guard<std::mutex> lock(mutex_);
  terminated_ = true;
  changed_.notify_all();
}

bool Link::UTReconnect(uint32_t) {
  if (!redial) return true;  // the connection is about to end; its owner terminates it
  // Taking the value resets it, so an outage delays one reconnect only: with 3000 set, this dial
  // waits 3000 ms and the next failure dials at once.
  const int outage = outageMs.exchange(0);
  Say("B", "connection %u: link lost; reconnect window open, dialling A again%s", id_,
      outage > 0 ? " once the network is back" : "");
  Core::WorkLoop::Ptr dialer;
  {
    std::lock_guard<std::mutex> lock(mutex_);
    dialer = dialer_;
  }
  if (dialer) dialer->PerformAfter(outage, [this] { Redial(); });
  return true;
}

void Link::Redial() {
  // Checked again because the connection may have been told to end while this task waited out the
  // outage.
  if (!redial) return;
  IO::Transport::Ptr io = DialLoopback(port);
  if (!io) {
    Say("B", "connection %u: A does not answer; the window stays open", id_);
    return;
  }
  {
    std::lock_guard<std::mutex> lock(mutex_);
    io_ = io;
  }
  if (!transport->SetIoTransport(io, key_)) {
    Say("B", "connection %u: the new link was refused", id_);
    return;
  }
  std::lock_guard<std::mutex> lock(mutex_);
  ++relinked_;
  changed_.notify_all();
}

bool Link::WaitLaunched(size_t count, std::chrono::milliseconds bound, int& status) {
  std::unique_lock<std::mutex> lock(mutex_);
  // Counts from 1: a count of 1 reads launched_[0], so 0 is not a valid argument. A report that
  // came before the call satisfies the wait at once.
  if (!changed_.wait_for(lock, bound, [&] { return launched_.size() >= count; })) return false;
  status = launched_[count - 1];
  return true;
}

bool Link::WaitTerminated(std::chrono::milliseconds bound) {
  std::unique_lock<std::mutex> lock(mutex_);
  return changed_.wait_for(lock, bound, [&] { return terminated_; });
}

bool Link::WaitRelinked(int count, std::chrono::milliseconds bound) {
  std::unique_lock<std::mutex> lock(mutex_);
  // The count is cumulative; to wait for the next handover, read Relinked() before the cut and
  // pass that plus one.
  return changed_.wait_for(lock, bound, [&] { return relinked_ >= count; });
}

int Link::Relinked() {
  std::lock_guard<std::mutex> lock(mutex_);
  return relinked_;
}

UsingComputer::~UsingComputer() { Stop(); }

bool UsingComputer::Start() {
  // Set before anything is launched, so Stop also cleans up when the controllers do not come up in
  // time.
  started_ = true;
  USB::Driver::Startup();
  owner_->Launch(1);
  dialer_->Launch(1);
  stack = hoststack::HostStack::Create();
  return stack->WaitForControllers(2, bound_);
}

void UsingComputer::Stop() {
  if (!started_) return;
  started_ = false;
  if (stack) stack->Terminate();
  for (Link* link : links_) {
    // Cleared before Terminate, so a stream failing during the teardown is not dialled again.
    link->redial = false;
    if (link->transport) {
      link->transport->Terminate();
      link->WaitTerminated(bound_);
    }
  }
  // The dialer ends before the transports are released below, because a Redial running on it uses
  // link->transport.
  dialer_->Terminate(true);
  for (Link* link : links_) {
    {
      std::lock_guard<std::mutex> lock(link->mutex_);
      link->dialer_.reset();
      link->io_.reset();
    }
    std::weak_ptr<USB::NuvoLinkTransport> weak = link->transport;
    link->transport.reset();
    link->device.reset();
    // The transport's own threads and tasks hold it until they end.
    const auto deadline = std::chrono::steady_clock::now() + bound_;
    while (!weak.expired() && std::chrono::steady_clock::now() < deadline) {
      std::this_thread::sleep_for(std::chrono::milliseconds(5));
    }
  }
  links_.clear();
  owner_->Terminate(false);
  stack.reset();
  USB::Driver::Shutdown();
}

hoststack::HostDevice::Ptr UsingComputer::Attach(Link& link, std::string* why) {
  IO::Transport::Ptr io = DialLoopback(link.port);
  if (!io) {
    *why = "A's listener on 127.0.0.1:" + std::to_string(link.port) + " does not answer";
    return nullptr;
  }
  {
    std::lock_guard<std::mutex> lock(link.mutex_);
    link.io_ = io;
    link.dialer_ = dialer_;
  }
  // Registered before the launch, so Stop also tears down an attach that fails further on. Only
  // the pointer is kept: the Link must outlive Stop.
  links_.push_back(&link);
  link.transport = USB::NuvoLinkTransport::Create(link.Id(), link.Compression(), true, io, link, owner_);
  if (!link.Key().empty()) link.transport->SetEncryptionKey(link.Key());
  if (!link.transport->LaunchUSBClient(0)) {
    *why = "the client transport did not launch";
    return nullptr;
  }
  int status = -1;
  if (!link.WaitLaunched(1, bound_, status)) {
    *why = "no virtual device was created in time";
    return nullptr;
  }
  // A failed launch is reported too, so the arrival of a report alone does not mean success.
  if (status != 0) {
    *why = "the driver bridge could not create the virtual device (status " + std::to_string(status) + ")";
    return nullptr;
  }
  link.device = stack->Plug(bound_);
  if (!link.device) *why = "the host stack did not enumerate the device in time";
  return link.device;
}

void UsingComputer::Cut(Link& link) {
  IO::Transport::Ptr io;
  {
    std::lock_guard<std::mutex> lock(link.mutex_);
    io = link.io_;
  }
  // Only the socket is closed; io_ keeps the old stream until Redial replaces it.
  if (io) io->GetSocket()->Close();
}

bool UsingComputer::End(Link& link) {
  link.redial = false;
  if (!link.transport) return true;
  link.transport->Terminate();
  // terminated_ is never cleared, so Stop's later wait on the same link returns at once.
  return link.WaitTerminated(bound_);
}

}  // namespace nexalis::Demo
