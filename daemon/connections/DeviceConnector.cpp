// The peer connector's tickets, listeners, cancellation and delivery to the
// session.
#include "daemon/connections/DeviceConnector.h"

#include <unistd.h>

#include <algorithm>
#include <chrono>
#include <cstdlib>
#include <vector>

#include "common/core/Logging.h"
#include "common/core/Tools.h"
#include "common/json/Helpers.h"
#include "daemon/connections/DeviceConnectorImpl.h"

namespace nexalis {

namespace {

// Keeps a table of tickets, one per connection or channel id, and ends the listeners, punchers and
// links that serve them. The public class forwards its calls to a shared Impl, which callbacks and
// posted tasks hold weakly, so they may outlive it. Launch comes before connection tickets,
// because without a delegate there is no node id to match them against. A ticket enters through a
// register call and leaves here through Cancel, Unregister or Terminate. Outcomes travel through
// Post to the delegate's own work loop. State, tickets, punchers and callback counts have separate
// mutexes, and transports and punchers are shut down with none of them held.
constexpr int kLogChannel = 0;
constexpr int kCancelled = 0;  // failure code of a cancelled ticket
constexpr int kPortStepRange = 100;

// The hexadecimal serial text of a ticket; 0 when empty or not hexadecimal.
int64_t ParseSerial(const std::string& text) {
  if (text.empty()) return 0;
  char* end = nullptr;
  const unsigned long long value = std::strtoull(text.c_str(), &end, 16);
  // The whole text must parse: "1f" gives 31, while "1fz" stops at the z and gives 0. Values from
  // 8000000000000000 upward come out negative, with the same bits.
  return (end != nullptr && *end == '\0') ? static_cast<int64_t>(value) : 0;
}

}  // namespace

// ---- Public face -------------------------------------------------------------

uint16_t Session::DeviceConnector::NextListenPort(uint16_t port) {
  // The + 1 makes the smallest step 1, so a retry does not repeat the port that just failed. The
  // cast wraps past 65535: 65500 with a remainder of 35 gives 65536, which becomes 0 and is
  // returned as 1, since 0 would mean "use the default" to Launch.
  const uint16_t next = static_cast<uint16_t>(port + Core::Tools::Random() % kPortStepRange + 1);
  return next == 0 ? 1 : next;
}

Session::DeviceConnector::DeviceConnector() : DeviceConnector(Options()) {}

// Impl has to live in a shared_ptr, because it hands out weak_from_this() to the acceptors and to
// posted tasks.
Session::DeviceConnector::DeviceConnector(Options options) : impl_(std::make_shared<Impl>(std::move(options))) {}

// Dropping impl_ alone might not stop anything while a callback briefly holds a strong reference,
// so the shutdown is explicit. After an earlier Terminate this returns at once.
Session::DeviceConnector::~DeviceConnector() { impl_->Terminate(); }

bool Session::DeviceConnector::Launch(Delegate* delegate, uint16_t& port) { return impl_->Launch(delegate, port); }
void Session::DeviceConnector::Terminate() { impl_->Terminate(); }
bool Session::DeviceConnector::SetSSLContext(SSL::Context context) { return impl_->SetSSLContext(std::move(context)); }
bool Session::DeviceConnector::RegisterConnection(const std::string& cid, const Json::Value& command) {
  return impl_->RegisterConnection(cid, command);
}
bool Session::DeviceConnector::RegisterChannel(const std::string& chid, const Json::Value& command) {
  return impl_->RegisterChannel(chid, command);
}
bool Session::DeviceConnector::GetTicketPhase(const std::string& id, std::string& phase) {
  return impl_->GetTicketPhase(id, phase);
}
bool Session::DeviceConnector::GetTicketPhase(const std::string& id, TicketKind kind, std::string& phase) {
  return impl_->GetTicketPhase(id, kind, phase);
}
bool Session::DeviceConnector::Cancel(const std::string& id) { return impl_->Cancel(id); }
void Session::DeviceConnector::CancelAll() { impl_->CancelAll(); }
bool Session::DeviceConnector::Unregister(const std::string& id) { return impl_->Unregister(id); }
bool Session::DeviceConnector::ConnectWithTCP(const std::string& id, const Json::Value& addresses,
                                              const std::string& redirectorId) {
  return impl_->ConnectWithTCP(id, addresses, redirectorId);
}
bool Session::DeviceConnector::PrepareUDP2(const std::string& id, const IPv4& localAddress, bool isConnection) {
  return impl_->PrepareUDP2(id, localAddress, isConnection);
}
bool Session::DeviceConnector::ConnectWithUDP(const std::string& id, const IPv4& address, uint16_t port) {
  return impl_->ConnectWithUDP(id, address, port);
}
bool Session::DeviceConnector::DialAnswering(const std::string& id, const std::string& address) {
  return impl_->DialAnswering(id, address);
}
bool Session::DeviceConnector::ConnectWithRDP(const std::string& chid, const std::string& rdpAddress, bool accept) {
  return impl_->ConnectWithRDP(chid, rdpAddress, accept);
}
bool Session::DeviceConnector::UseChannel(const Json::Value& command) { return impl_->UseChannel(command); }

// ---- Listeners ---------------------------------------------------------------

Session::DeviceConnector::Impl::Impl(Options options) : options_(std::move(options)) {}

// The port is both input and output: 0 asks for the default, success leaves the port being
// listened on, and running out of attempts leaves 0. IPv4 is required and IPv6 is optional.
// stateMutex_ is held throughout, so a concurrent Launch or Terminate waits for the result.
bool Session::DeviceConnector::Impl::Launch(Delegate* delegate, uint16_t& port) {
  NX_LOGGER(kLogChannel);
  std::lock_guard<std::mutex> lock(stateMutex_);
  if (launched_) {
    logger.Error("Allready launched");
    return false;
  }
  if (port == 0) port = kDefaultPort;
  {
    std::lock_guard<std::mutex> callbacks(callbackMutex_);
    // An earlier Terminate leaves callbacks closed; without reopening them here, EnterCallback
    // would refuse everything after a relaunch.
    callbacksClosed_ = false;
  }
  if (delegate == nullptr) {
    logger.Error("Bad arguments");
    return false;
  }
  // Impl owns the acceptors, so a strong pointer in their callback would form a cycle and keep
  // Impl alive.
  std::weak_ptr<Impl> weak = weak_from_this();
  auto onAccept = [weak](int socket, const std::string& peer) {
    if (auto self = weak.lock()) {
      self->OnTCPConnection(std::string(), socket, peer);
    } else if (socket >= 0) {
      // With Impl gone nobody else takes the accepted descriptor, so it is closed here or it would
      // leak.
      close(socket);
    }
  };

  acceptor4_ = Net::TCPAcceptor::Create(options_.acceptor);
  for (int attempt = 0; acceptor4_ && attempt < options_.listenAttempts; ++attempt) {
    logger.Info("Trying to listen IPv4:TCP port: %d", port);
    if (acceptor4_->Launch(onAccept, options_.ipv4Host, std::to_string(port), false)) {
      // The port actually bound is the one announced.
      const int bound = std::atoi(acceptor4_->GetPort().c_str());
      // atoi gives 0 for text that is not a number; the requested port is then kept.
      if (bound > 0 && bound <= UINT16_MAX) port = static_cast<uint16_t>(bound);
      logger.Info("Succesfully opened IPv4:TCP port: %d", port);
      launched_ = true;
      break;
    }
    logger.Warning("Failed to open IPv4:TCP port: %d", port);
    port = NextListenPort(port);
  }
  if (!launched_) {
    acceptor4_.reset();
    port = 0;
    return false;
  }
  // Stored only once IPv4 listens, so a failed launch does not install the delegate.
  delegate_ = delegate;

  acceptor6_ = Net::TCPAcceptor::Create(options_.acceptor);
  logger.Info("Trying to listen IPv6:TCP port: %d", port);
  // IPv6 gets one try, on the very port IPv4 obtained, because a single port number is returned to
  // the caller. Failure only drops this acceptor.
  if (acceptor6_ && acceptor6_->Launch(onAccept, options_.ipv6Host, std::to_string(port), false)) {
    logger.Info("Succesfully opened IPv6:TCP port: %d", port);
  } else {
    logger.Warning("Failed to open IPv6:TCP port: %d", port);
    acceptor6_.reset();
  }

  guard_ = nexalis::Core::WorkLoop::Create("p2p:handshakes");
  guard_->Launch(1);
  return true;
}

// Shuts down in stages: refuse new work, stop the listeners, empty the tables, end the links, then
// wait for running callbacks. Clearing launched_ under the lock lets one caller through; a second
// returns immediately, without waiting for the first to finish.
void Session::DeviceConnector::Impl::Terminate() {
  NX_LOGGER(kLogChannel);
  Net::TCPAcceptor::Ptr acceptor4;
  Net::TCPAcceptor::Ptr acceptor6;
  nexalis::Core::WorkLoop::Ptr guard;
  {
    std::lock_guard<std::mutex> lock(stateMutex_);
    if (!launched_) return;
    launched_ = false;
    logger.Info("Terminating...");
    // Moved into locals so that the acceptors are terminated after stateMutex_ is released; their
    // callbacks may need that mutex.
    acceptor4 = std::move(acceptor4_);
    acceptor6 = std::move(acceptor6_);
    context_.reset();
  }
  {
    std::lock_guard<std::mutex> callbacks(callbackMutex_);
    // From here EnterCallback returns false, so the number of running callbacks can only fall
    // while the rest is torn down.
    callbacksClosed_ = true;
  }
  if (acceptor4) acceptor4->Terminate();
  if (acceptor6) acceptor6->Terminate();
  std::map<std::string, Ticket> tickets;
  {
    std::lock_guard<std::mutex> lock(ticketMutex_);
    tickets.swap(tickets_);
  }
  // Woken after the swap, so that waiters look again and find their tickets gone.
  ticketsChanged_.notify_all();
  // Channel links held by tickets end with them.
  for (auto& entry : tickets) {
    if (entry.second.transport) entry.second.transport->Shutdown();
  }
  std::map<std::string, Puncher> punchers;
  {
    std::lock_guard<std::mutex> lock(puncherMutex_);
    punchers.swap(punchers_);
  }
  // A puncher ends outside the lock: its completion takes it.
  for (auto& entry : punchers) {
    if (entry.second.puncher) entry.second.puncher->Shutdown();
  }
  punchers.clear();
  std::map<Link*, LinkPtr> links;
  {
    std::lock_guard<std::mutex> lock(stateMutex_);
    links.swap(links_);
    guard = std::move(guard_);
    // Tasks already posted look the delegate up again when they run; finding null, they shut down
    // the transport they carry instead of delivering it.
    delegate_ = nullptr;
  }
  // Links still waiting for a handshake end; their reads then find no
  // ticket.
  for (auto& entry : links) entry.second->transport->Shutdown();
  if (guard) guard->Terminate(true);
  CloseCallbacksAndWait();
  logger.Info("Terminated.");
}

namespace {
// Callbacks this thread is inside of: a Terminate called from one does not
// wait for itself.
thread_local size_t t_callbackDepth = 0;
}  // namespace

// Each true result must be matched by one LeaveCallback on the same thread, because the depth is
// kept per thread. After false nothing was counted, so LeaveCallback must not be called.
bool Session::DeviceConnector::Impl::EnterCallback() {
  std::lock_guard<std::mutex> lock(callbackMutex_);
  if (callbacksClosed_) return false;
  ++callbacks_;
  ++t_callbackDepth;
  return true;
}

void Session::DeviceConnector::Impl::LeaveCallback() {
  {
    std::lock_guard<std::mutex> lock(callbackMutex_);
    --callbacks_;
    --t_callbackDepth;
  }
  callbacksDone_.notify_all();
}

// Waits until only this thread's own callbacks remain: with 3 running and 1 of them on this
// thread, it waits for the count to drop to 1. On timeout it logs and returns, so callbacks may
// still be running afterwards. A negative wait is treated as 0, which checks without waiting.
void Session::DeviceConnector::Impl::CloseCallbacksAndWait() {
  NX_LOGGER(kLogChannel);
  std::unique_lock<std::mutex> lock(callbackMutex_);
  callbacksClosed_ = true;
  const size_t own = t_callbackDepth;
  if (!callbacksDone_.wait_for(lock, std::chrono::milliseconds(std::max<int64_t>(options_.terminateWaitMs, 0)),
                               [&] { return callbacks_ <= own; })) {
    logger.Error("%zu links still being made after %lld ms; not waiting for them", callbacks_ - own,
                 static_cast<long long>(options_.terminateWaitMs));
  }
}

// Terminate clears the context, so it has to be set again before a relaunched connector can use
// one.
bool Session::DeviceConnector::Impl::SetSSLContext(SSL::Context context) {
  std::lock_guard<std::mutex> lock(stateMutex_);
  context_ = std::move(context);
  return true;
}

// ---- Tickets -------------------------------------------------------------------

bool Session::DeviceConnector::Impl::RegisterConnection(const std::string& cid, const Json::Value& command) {
  NX_LOGGER(kLogChannel);
  if (cid.empty() || JSON::MaybeGetStringFromJson(command, "cid", "") != cid) return false;
  // Read before ticketMutex_ is taken: GetNodeId locks stateMutex_ and calls the delegate, and
  // neither should happen under the ticket lock.
  const std::string myNode = GetNodeId();
  std::lock_guard<std::mutex> lock(ticketMutex_);
  if (tickets_.count(cid) != 0) {
    logger.Error("Connection %s is already registered", cid.c_str());
    return false;
  }
  const std::string client = JSON::MaybeGetStringFromJson(command, "nid_client", "");
  const std::string server = JSON::MaybeGetStringFromJson(command, "nid_server", "");
  Ticket ticket;
  // The peer is whichever side is not this node: for client "a" and server "b", node "a" gets peer
  // "b". An empty node id matches neither side, so the command is refused.
  if (!myNode.empty() && myNode == client) {
    ticket.peerNodeId = server;
  } else if (!myNode.empty() && myNode == server) {
    ticket.peerNodeId = client;
  } else {
    logger.Error("Connection %s is not related to my node", cid.c_str());
    return false;
  }
  ticket.id = cid;
  ticket.peerSerialText = JSON::MaybeGetStringFromJson(command, "ssl_crt_other", "");
  ticket.peerSerial = ParseSerial(ticket.peerSerialText);
  ticket.phase = JSON::MaybeGetStringFromJson(command, "phase", "");
  ticket.parameters = command;
  // Copied for the log line, since the ticket is moved into the table first.
  const std::string peer = ticket.peerNodeId;
  tickets_[cid] = std::move(ticket);
  logger.Info("Connection #%s is registered (peer: %s)", cid.c_str(), peer.c_str());
  return true;
}

// Unlike a connection, a channel names its peer directly, so the node id is not checked. Both
// kinds share one table, so an id already used by a connection is refused here too.
bool Session::DeviceConnector::Impl::RegisterChannel(const std::string& chid, const Json::Value& command) {
  NX_LOGGER(kLogChannel);
  if (chid.empty() || JSON::MaybeGetStringFromJson(command, "chid", "") != chid) return false;
  std::lock_guard<std::mutex> lock(ticketMutex_);
  if (tickets_.count(chid) != 0) {
    logger.Error("Channel %s is already registered", chid.c_str());
    return false;
  }
  Ticket ticket;
  ticket.isChannel = true;
  ticket.id = chid;
  ticket.peerNodeId = JSON::MaybeGetStringFromJson(command, "peer_nid", "");
  ticket.peerSerialText = JSON::MaybeGetStringFromJson(command, "peer_crt", "");
  ticket.peerSerial = ParseSerial(ticket.peerSerialText);
  ticket.phase = JSON::MaybeGetStringFromJson(command, "phase", "");
  ticket.parameters = command;
  const std::string peer = ticket.peerNodeId;
  tickets_[chid] = std::move(ticket);
  logger.Info("Channel #%s is registered (peer: %s)", chid.c_str(), peer.c_str());
  return true;
}

bool Session::DeviceConnector::Impl::GetTicketPhase(const std::string& id, std::string& phase) {
  std::lock_guard<std::mutex> lock(ticketMutex_);
  auto found = tickets_.find(id);
  if (found == tickets_.end()) return false;
  phase = found->second.phase;
  return true;
}

bool Session::DeviceConnector::Impl::GetTicketPhase(const std::string& id, TicketKind kind, std::string& phase) {
  std::lock_guard<std::mutex> lock(ticketMutex_);
  auto found = tickets_.find(id);
  // A ticket of the other kind counts as not found, and phase is left untouched.
  if (found == tickets_.end() || found->second.isChannel != (kind == TicketKind::kChannel)) return false;
  phase = found->second.phase;
  return true;
}

// Removing the ticket under the lock decides who cancels: of two concurrent calls one gets it and
// reports the failure, the other returns false. The result says the ticket was removed, not that
// the delegate was told.
bool Session::DeviceConnector::Impl::Cancel(const std::string& id) {
  NX_LOGGER(kLogChannel);
  Ticket ticket;
  {
    std::lock_guard<std::mutex> lock(ticketMutex_);
    auto found = tickets_.find(id);
    if (found == tickets_.end()) {
      logger.Error("Channel %s not found", id.c_str());
      return false;
    }
    ticket = std::move(found->second);
    tickets_.erase(found);
  }
  ticketsChanged_.notify_all();
  // The puncher goes with its ticket: left in the table, a punch it failed
  // would still announce a new endpoint for the cancelled id.
  if (Net::NATT::UDPHolePuncher::Ptr puncher = TakePuncher(id)) {
    logger.Info("Canceling udp connection #%s", id.c_str());
    puncher->Shutdown();
  }
  if (ticket.transport) ticket.transport->Shutdown();
  logger.Info("Canceled peer connection #%s", id.c_str());
  const std::string phase = ticket.phase;
  if (ticket.isChannel) {
    // The lambda runs later on the delegate's loop, after this frame is gone, so it captures
    // copies.
    Post([id, phase](Delegate& delegate) { delegate.DeviceConnectorFailedToEstablishChannel(id, phase, kCancelled); });
  } else {
    const std::string devid = JSON::MaybeGetStringFromJson(ticket.parameters, "devid", "");
    Post([id, devid, phase](Delegate& delegate) {
      delegate.DeviceConnectorFailedToEstablishConnection(id, devid, phase, kCancelled);
    });
  }
  return true;
}

// The silent counterpart of Cancel: the same removal and shutdown, but no failure is posted to the
// delegate.
bool Session::DeviceConnector::Impl::Unregister(const std::string& id) {
  NX_LOGGER(kLogChannel);
  Ticket ticket;
  {
    std::lock_guard<std::mutex> lock(ticketMutex_);
    auto found = tickets_.find(id);
    if (found == tickets_.end()) return false;
    ticket = std::move(found->second);
    tickets_.erase(found);
  }
  ticketsChanged_.notify_all();
  // Nothing was started for it; should a puncher or a link be there after
  // all, it ends with the ticket.
  if (Net::NATT::UDPHolePuncher::Ptr puncher = TakePuncher(id)) puncher->Shutdown();
  if (ticket.transport) ticket.transport->Shutdown();
  logger.Info("Peer connection #%s is unregistered", id.c_str());
  return true;
}

void Session::DeviceConnector::Impl::CancelAll() {
  std::vector<std::string> ids;
  {
    std::lock_guard<std::mutex> lock(ticketMutex_);
    // The ids are copied first because Cancel locks ticketMutex_ itself and erases from the map
    // being walked. Tickets registered after this snapshot are not cancelled.
    for (const auto& entry : tickets_) ids.push_back(entry.first);
  }
  for (const std::string& id : ids) Cancel(id);
}

// Hands the puncher to one caller by erasing its entry under the lock; the caller shuts it down
// after the lock is released. Null means there was none.
Net::NATT::UDPHolePuncher::Ptr Session::DeviceConnector::Impl::TakePuncher(const std::string& id) {
  std::lock_guard<std::mutex> lock(puncherMutex_);
  auto found = punchers_.find(id);
  if (found == punchers_.end()) return nullptr;
  Net::NATT::UDPHolePuncher::Ptr puncher = std::move(found->second.puncher);
  punchers_.erase(found);
  return puncher;
}

// ---- Delivery --------------------------------------------------------------------

Session::DeviceConnector::Delegate* Session::DeviceConnector::Impl::GetDelegate() {
  std::lock_guard<std::mutex> lock(stateMutex_);
  return delegate_;
}

SSL::Context Session::DeviceConnector::Impl::GetContext() {
  std::lock_guard<std::mutex> lock(stateMutex_);
  return context_;
}

std::string Session::DeviceConnector::Impl::GetNodeId() {
  Delegate* delegate = GetDelegate();
  return delegate != nullptr ? delegate->GetNodeId() : std::string();
}

// True means the loop accepted the task, not that the delegate was reached. On false the call is
// not made and carried is not shut down here, so it remains the caller's to end.
bool Session::DeviceConnector::Impl::Post(std::function<void(Delegate&)> call, IO::Transport::Ptr carried) {
  Delegate* delegate = GetDelegate();
  nexalis::Core::WorkLoop::Ptr loop = delegate != nullptr ? delegate->GetWorkLoop() : nullptr;
  std::weak_ptr<Impl> weak = weak_from_this();
  auto task = [weak, call = std::move(call), carried] {
    auto self = weak.lock();
    Delegate* delegate = self ? self->GetDelegate() : nullptr;
    if (delegate == nullptr) {
      // The receiver is gone, so the link has no one to take it over and is ended here.
      if (carried) carried->Shutdown();
      return;
    }
    call(*delegate);
  };
  return loop && loop->Perform(std::move(task));
}

// Null entries are allowed and skipped.
void Session::DeviceConnector::Impl::End(const Ending& ending) {
  for (const IO::Transport::Ptr& transport : ending) {
    if (transport) transport->Shutdown();
  }
}

}  // namespace nexalis
