// The peer connector's handshake over a fresh link, the completion of its
// ticket and the use of an established channel ("chan_use").
#include <algorithm>
#include <chrono>

#include "common/core/Logging.h"
#include "common/json/Helpers.h"
#include "daemon/connections/DeviceConnectorImpl.h"

namespace nexalis {

namespace {

constexpr int kLogChannel = 0;
// Goes to CompleteConnection as the error of a check or step that failed on this side. It must
// differ from 0, which CompleteConnection takes as success.
constexpr int kFailed = -1;
// How long a failed link waits for its peer to acknowledge what was sent on
// it before it is shut down (a dead path is not waited out longer).
constexpr int kFailedLinkDeliveryMs = 1000;

// The values of "use" that UseChannelLocked accepts. The comparison is exact, and a command with
// any other text fails the channels it names.
const char* const kUseChat = "chat";
const char* const kUseDevice = "dev";
const char* const kUseReconnect = "reconnect_dev";

}  // namespace

// ---- Links waiting for a handshake -------------------------------------------------

Session::DeviceConnector::Impl::LinkPtr Session::DeviceConnector::Impl::NewLink(const IO::Transport::Ptr& transport) {
  // The link is not in links_ yet and no deadline runs: both begin with the first ReadHandshake,
  // which calls Track.
  auto link = std::make_shared<Link>();
  link->transport = transport;
  return link;
}

// Enters the link in links_ and arms its handshake deadline, both under stateMutex_, because
// Untrack and the timer use the same entry. False means the connector is not running and the
// caller has to end the link itself.
bool Session::DeviceConnector::Impl::Track(const LinkPtr& link) {
  NX_LOGGER(kLogChannel);
  std::lock_guard<std::mutex> lock(stateMutex_);
  if (!launched_ || !guard_) return false;
  // ReadHandshake comes here again for every further read. The timer is not restarted, so one
  // deadline covers all headers and the body: with 60000 ms and a header after 50000 ms, the body
  // has 10000 ms left.
  if (links_.count(link.get()) != 0) return true;
  links_[link.get()] = link;
  // Weak references keep a pending timer from holding the connector or a finished link alive.
  std::weak_ptr<Impl> weak = weak_from_this();
  std::weak_ptr<Link> weakLink = link;
  const int64_t limit = options_.handshakeWaitMs;
  link->guard = guard_->PerformAfter(limit, [weak, weakLink, limit] {
    auto self = weak.lock();
    auto link = weakLink.lock();
    if (!self || !link) return;
    {
      std::lock_guard<std::mutex> lock(self->stateMutex_);
      // Removing the entry decides the race with Untrack. If Untrack came first, the link is
      // already being completed and the timer must leave it alone.
      if (self->links_.erase(link.get()) == 0) return;
    }
    NX_LOGGER(kLogChannel);
    logger.Error("No handshake from '%s' within %lld ms; shutting the link down",
                 link->transport->GetDescription().c_str(), static_cast<long long>(limit));
    // Runs after stateMutex_ is released. The pending read then ends with an error, and OnRecv
    // reports the failed ticket from there, so the timer reports nothing itself.
    link->transport->Shutdown();
  });
  return true;
}

// Ends the deadline. A second call, or one after the timer has fired, finds no entry and does
// nothing.
void Session::DeviceConnector::Impl::Untrack(const LinkPtr& link) {
  std::lock_guard<std::mutex> lock(stateMutex_);
  if (links_.erase(link.get()) != 0 && guard_) guard_->Cancel(link->guard);
}

// ---- Handshake -----------------------------------------------------------------------

bool Session::DeviceConnector::Impl::SendHandshake(const IO::Transport::Ptr& transport, const std::string& id) {
  NX_LOGGER(kLogChannel);
  const std::string myNode = GetNodeId();
  Json::Value handshake;
  {
    // The lock covers building the JSON from the ticket and ends before Send, so a slow link does
    // not hold up other tickets. A ticket that is gone by now makes the call return false.
    std::lock_guard<std::mutex> lock(ticketMutex_);
    auto found = tickets_.find(id);
    if (found == tickets_.end()) return false;
    const Ticket& ticket = found->second;
    if (ticket.isChannel) {
      handshake = PeerHandshake::ChannelHandshake(myNode, id, ticket.phase);
    } else {
      if (!ticket.parameters.isObject()) return false;
      handshake = PeerHandshake::ConnectionHandshake(myNode, ticket.parameters, ticket.phase);
    }
  }
  const std::string text = PeerHandshake::Text(handshake);
  logger.Info("Sending handshake to %s: %s", transport->GetDescription().c_str(), text.c_str());
  std::vector<char> packet(options_.handshakePreamble.begin(), options_.handshakePreamble.end());
  const std::vector<char> body = PeerHandshake::BuildPacket(text);
  packet.insert(packet.end(), body.begin(), body.end());
  // A short send counts as a failure, since the peer cannot parse part of a packet. The size
  // compared includes the preamble, if one is set.
  return transport->Send(packet.data(), packet.size()) == static_cast<int>(packet.size());
}

// Asks for exactly `size` bytes and passes them to OnRecv, which calls back here for the next
// piece until the handshake is complete or has failed. An empty id marks a link on which this side
// answers; otherwise id is the ticket the link was made for.
void Session::DeviceConnector::Impl::ReadHandshake(const std::string& id, const LinkPtr& link, size_t size) {
  if (!Track(link)) {
    // Terminated meanwhile: the link has nothing to wait for.
    link->transport->Shutdown();
    return;
  }
  std::weak_ptr<Impl> weak = weak_from_this();
  // The callback holds the link (and so the transport) until the read ends;
  // a transport that is shut down ends the read with an error.
  const bool queued = link->transport->RecvExact(size, [weak, id, link](const char* data, size_t length, int error) {
    auto self = weak.lock();
    if (!self) {
      // With the connector gone nobody else would end this link, so the callback does it.
      link->transport->Shutdown();
      return;
    }
    self->OnRecv(id, link, data, length, error);
  });
  // A read that was not queued is handled as one that returned nothing: length 0 and error 0 lead
  // to the failure part of OnRecv.
  if (!queued) OnRecv(id, link, nullptr, 0, 0);
}

// Takes one step of the handshake for each finished read. The two reading steps keep the link
// tracked under its deadline; every other outcome untracks it first, so the timer cannot shut down
// a link that is being completed or already handed over.
void Session::DeviceConnector::Impl::OnRecv(const std::string& id, const LinkPtr& link, const char* data, size_t length,
                                            int error) {
  NX_LOGGER(kLogChannel);
  const IO::Transport::Ptr& transport = link->transport;
  if (error == 0 && length > 0) {
    PeerHandshake::Step step =
        PeerHandshake::Read(reinterpret_cast<const uint8_t*>(data), length, options_.maxHandshakeBytes);
    switch (step.kind) {
      case PeerHandshake::Step::kReadHeader:
        logger.Debug("Rescheduling handshake reception one more time");
        // A peer that keeps causing this step does not gain time, because the deadline set at the
        // first Track goes on running.
        ReadHandshake(id, link, PeerHandshake::kHeaderBytes);
        return;
      case PeerHandshake::Step::kReadBody:
        logger.Debug("Got handshake header, expecting %d bytes", static_cast<int>(step.length));
        ReadHandshake(id, link, step.length);
        return;
      case PeerHandshake::Step::kBadType:
        logger.Error("Unexpected packet type received: 0x%x", step.type);
        Untrack(link);
        CompleteConnection(id, transport, kFailed);
        return;
      case PeerHandshake::Step::kTooLarge:
        logger.Error("Handshake of %u bytes announced by '%s', above the limit of %u bytes", step.length,
                     transport->GetDescription().c_str(), options_.maxHandshakeBytes);
        Untrack(link);
        CompleteConnection(id, transport, kFailed);
        return;
      case PeerHandshake::Step::kParsed:
        Untrack(link);
        // An empty id makes this the answering side, which still owes the peer its own handshake.
        ProcessHandshake(link, step.handshake, id.empty(), id);
        return;
      case PeerHandshake::Step::kNotJson:
        logger.Error("Failed to process handshake packet");
        Untrack(link);
        transport->Shutdown();
        return;
      case PeerHandshake::Step::kEmptyBody:
        break;  // as a read that returned nothing
    }
  }
  Untrack(link);
  // A link made for a ticket fails that ticket. One without an id has not named a ticket yet, so
  // it is shut down without a report.
  if (!id.empty()) {
    logger.Error("Outgoing Transport of connection %s failed: %d", id.c_str(), error);
    // Error 0 can arrive here with an empty read, and CompleteConnection would take it for
    // success; it becomes -1, while a transport code such as 104 is passed on unchanged.
    CompleteConnection(id, transport, error != 0 ? error : kFailed);
  } else {
    logger.Error("Incomming Transport with '%s' failed: %d", transport->GetDescription().c_str(), error);
    transport->Shutdown();
  }
}

// Finds the ticket the handshake names, checks it under the ticket lock, answers with the lock
// released if this is the answering side, and ends in CompleteConnection with 0 or kFailed. The
// lock is dropped for the answer because SendHandshake takes it again and std::mutex is not
// recursive.
void Session::DeviceConnector::Impl::ProcessHandshake(const LinkPtr& link, const Json::Value& handshake, bool answering,
                                                      const std::string& linkId) {
  NX_LOGGER(kLogChannel);
  const IO::Transport::Ptr& transport = link->transport;
  const std::string text = PeerHandshake::Text(handshake);
  logger.Info("Got handshake: %s", text.c_str());
  const std::string chid = PeerHandshake::MemberText(handshake, "chid");
  const std::string cid = PeerHandshake::MemberText(handshake, "cid");
  // Exactly one of the two ids must be present. Both missing gives true == true and both given
  // gives false == false, so either case is refused.
  if (chid.empty() == cid.empty()) {
    logger.Error("We've got incomplete connection handshake: %s", text.c_str());
    transport->Shutdown();
    return;
  }
  const bool isChannel = !chid.empty();
  const std::string id = isChannel ? chid : cid;
  // The link's own ticket: the one it was dialled for, or the one this side
  // answers for. A peer may not take another ticket with this link.
  const std::string& mine = answering ? link->expectedId : linkId;
  // An answering link without an expected id passes here and is judged by the ticket it names.
  if (!mine.empty() && mine != id) {
    logger.Error("Handshake mismatch: %s", text.c_str());
    logger.Error("The link of #%s named #%s", mine.c_str(), id.c_str());
    // Fails the link's own ticket and not the one named, so a peer cannot bring down a foreign
    // ticket by sending its id.
    CompleteConnection(mine, transport, kFailed);
    return;
  }
  bool matched = false;
  {
    // Matching and the claim through `answered` happen under one lock, so of two links that match
    // the same channel at once, one gets it.
    std::lock_guard<std::mutex> lock(ticketMutex_);
    auto found = tickets_.find(id);
    if (found == tickets_.end()) {
      logger.Error("We've got Incomming connection handshake w/o registered Ticket: %s", text.c_str());
    } else if (found->second.isChannel != isChannel) {
      logger.Error("Handshake type mismatch: %s", text.c_str());
    } else {
      const Ticket& ticket = found->second;
      matched = isChannel ? PeerHandshake::MatchesChannel(handshake, ticket.peerNodeId, ticket.phase)
                          : PeerHandshake::MatchesConnection(handshake, ticket.parameters, ticket.phase);
      if (!matched) logger.Error("Handshake mismatch: %s", text.c_str());
      // A channel takes one link: a later one, however well it matches,
      // fails alone when it completes (CompleteConnection_ChanTicketLocked).
      if (matched && isChannel && ticket.transport) matched = false;
      // Another link has been matched and is being answered, though it is not complete yet. This
      // one gets no answer and ends alone.
      if (matched && isChannel && ticket.answered && ticket.answered != transport) matched = false;
      // An accepted direct link proves its peer only by its certificate:
      // it must be the ticket's peer.
      if (matched && link->acceptedTls) {
        // A ticket serial of 12 against a certificate serial of 15 fails the match; a ticket
        // serial of 0 is not compared.
        if (ticket.peerSerial != 0 && ticket.peerSerial != link->peerSerial) {
          logger.Error("Certificate mismatch (expected #%ld, got %ld)", static_cast<long>(ticket.peerSerial),
                       static_cast<long>(link->peerSerial));
          // MatchesConnection is not given the peer's node id, as MatchesChannel is, so for a
          // connection the "nid" is compared here.
          matched = false;
        } else if (!isChannel && PeerHandshake::MemberText(handshake, "nid") != ticket.peerNodeId) {
          logger.Error("Handshake of #%s from node '%s', but the ticket's peer is %s", id.c_str(),
                       PeerHandshake::MemberText(handshake, "nid").c_str(), ticket.peerNodeId.c_str());
          matched = false;
        }
      }
      // Set before the answer goes out: the peer may report the channel up as soon as it has read
      // it, and UseChannelLocked recognises by this field that it should wait for the link.
      if (matched && isChannel && answering) found->second.answered = transport;
    }
  }
  if (matched && answering) {
    logger.Info("Responding on Incomming connection with handshake...");
    // The ticket may have been cancelled since the lock was released. SendHandshake then returns
    // false and the link is completed as failed.
    if (!SendHandshake(transport, id)) {
      logger.Error("Failed to send handshake response for channel/connection '%s'", id.c_str());
      matched = false;
    } else if (options_.afterAnswer) {
      options_.afterAnswer(id);
    }
  }
  CompleteConnection(id, transport, matched ? 0 : kFailed);
}

// ---- Completion ------------------------------------------------------------------------

void Session::DeviceConnector::Impl::CompleteConnection(const std::string& id, const IO::Transport::Ptr& transport,
                                                        int error) {
  NX_LOGGER(kLogChannel);
  // The puncher ends outside both locks (it joins its thread).
  Net::NATT::UDPHolePuncher::Ptr puncher = TakePuncher(id);
  // Collects the links to shut down while the lock is held; they are ended after it is released,
  // since waiting for a peer's acknowledgement may block.
  Ending ending;
  {
    std::lock_guard<std::mutex> lock(ticketMutex_);
    auto found = tickets_.find(id);
    if (found == tickets_.end()) {
      logger.Error("No channel/connection with ID #%s ?!", id.c_str());
      ending.push_back(transport);
    } else if (found->second.isChannel) {
      // True keeps the ticket, either for the later "chan_use" or because another link holds the
      // channel. False means the channel has failed and its ticket goes.
      if (!CompleteConnection_ChanTicketLocked(id, found->second, transport, error, ending)) tickets_.erase(found);
    } else {
      CompleteConnection_ConnTicketLocked(id, found->second, transport, error, ending);
      // A connection's ticket ends with its first completion, good or bad. A later link for the
      // same id finds no ticket and is shut down.
      tickets_.erase(found);
    }
  }
  // Wakes a UseChannelLocked that waits for this link. It is needed after a failure too, or the
  // waiter would sit out its whole time limit.
  ticketsChanged_.notify_all();
  if (error != 0) {
    // The peer makes its own report from what this side sent on the link
    // (its handshake, which the peer checks as this side checked the
    // peer's): over UDT the link goes down once the peer has it, not while
    // it is still under way.
    for (const IO::Transport::Ptr& link : ending) {
      if (link && !IO::AwaitAcknowledged(link, kFailedLinkDeliveryMs)) {
        logger.Debug("Failed link '%s' ends with data its peer has not acknowledged",
                     link->GetDescription().c_str());
      }
    }
  }
  End(ending);
}

// Needs ticketMutex_ held. The result tells the caller whether the ticket stays in the table.
bool Session::DeviceConnector::Impl::CompleteConnection_ChanTicketLocked(const std::string& id, Ticket& ticket,
                                                                         const IO::Transport::Ptr& transport, int error,
                                                                         Ending& ending) {
  NX_LOGGER(kLogChannel);
  // The channel's own link stays; another one ends alone, reported to
  // nobody (the channel still stands).
  const IO::Transport::Ptr& held = ticket.transport ? ticket.transport : ticket.answered;
  // If link A holds the channel and link B completes, B is ended whatever its error is, and the
  // ticket stays with A.
  if (held && held != transport) {
    logger.Error("Channel #%s already holds a link; another one (error %d) is shut down", id.c_str(), error);
    ending.push_back(transport);
    return true;
  }
  // Clears the claim on success and on failure alike. `held` may refer to this very field, so it
  // must not be read after this line.
  ticket.answered.reset();
  if (error == 0 && transport) {
    logger.Info("Completing channel #%s with success", id.c_str());
    ticket.transport = transport;
    // Copied for the task, which runs later on the session loop, when the ticket may have changed
    // or gone.
    const Json::Value parameters = ticket.parameters;
    if (!Post([id, parameters, transport](
                  Delegate& delegate) { delegate.DeviceConnectorEstablishedChannel(id, parameters, transport); },
              transport)) {
      ending.push_back(transport);
    }
    return true;
  }
  logger.Error("Completing channel #%s with error: %d", id.c_str(), error);
  FailedChannel_TicketLocked(id, ticket, transport, error, ending);
  return false;
}

// Needs ticketMutex_ held. Unlike the channel variant it returns nothing, because the caller
// erases the ticket in every case.
void Session::DeviceConnector::Impl::CompleteConnection_ConnTicketLocked(const std::string& id, Ticket& ticket,
                                                                         const IO::Transport::Ptr& transport, int error,
                                                                         Ending& ending) {
  NX_LOGGER(kLogChannel);
  if (!ticket.parameters.isObject()) {
    logger.Error("Failed to complete connection #%s due to corrupted data", id.c_str());
    ending.push_back(transport);
    return;
  }
  if (error == 0 && transport) {
    logger.Info("Completing connection #%s with success", id.c_str());
    const Json::Value parameters = ticket.parameters;
    // Hands the link to the session loop. When Post refuses, no task will take the link over, so
    // it is ended with the others.
    if (!Post([id, parameters, transport](
                  Delegate& delegate) { delegate.DeviceConnectorEstablishedConnection(id, parameters, transport); },
              transport)) {
      ending.push_back(transport);
    }
    return;
  }
  logger.Error("Completing connection #%s with error: %d", id.c_str(), error);
  ending.push_back(transport);
  // Device id and phase are taken out now, as the ticket is erased before the posted report runs.
  const std::string devid = PeerHandshake::MemberText(ticket.parameters, "devid");
  const std::string phase = ticket.phase;
  Post([id, devid, phase, error](Delegate& delegate) {
    delegate.DeviceConnectorFailedToEstablishConnection(id, devid, phase, error);
  });
}

// Puts the channel's links on the ending list and posts the failure report. The ticket stays in
// the table; erasing it is left to the caller.
void Session::DeviceConnector::Impl::FailedChannel_TicketLocked(const std::string& id, Ticket& ticket,
                                                                const IO::Transport::Ptr& transport, int error,
                                                                Ending& ending) {
  ending.push_back(transport);
  // Keeps the same link from being listed twice when the failed link is the ticket's own.
  if (ticket.transport != transport) ending.push_back(ticket.transport);
  // Must follow both push_back calls: UseChannelLocked passes ticket.transport itself as
  // `transport`, so this reset empties the parameter as well.
  ticket.transport.reset();
  const std::string phase = ticket.phase;
  Post([id, phase, error](Delegate& delegate) { delegate.DeviceConnectorFailedToEstablishChannel(id, phase, error); });
}

// ---- Channel use ---------------------------------------------------------------------------

bool Session::DeviceConnector::Impl::UseChannel(const Json::Value& command) {
  NX_LOGGER(kLogChannel);
  const std::string use = JSON::MaybeGetStringFromJson(command, "use", "");
  // A command that is not an object yields null here and is refused below, before any member of it
  // is read.
  const Json::Value& chidValue = command.isObject() ? command["chid"] : Json::Value::nullSingleton();
  std::vector<std::string> chids;
  if (chidValue.isString()) {
    chids.push_back(chidValue.asString());
  } else if (chidValue.isArray()) {
    for (const Json::Value& element : chidValue) {
      // Elements that are not strings are skipped, so an array may leave the list empty.
      if (element.isString()) chids.push_back(element.asString());
    }
  } else {
    logger.Error("Unsupported channel id parameter");
    return false;
  }
  // Every supported use demands a single id. An array is still read so that a refused command can
  // fail each channel it names: ["a", "b"] with "chat" fails both and returns false.
  const bool scalar = chidValue.isString();
  const Json::Value& params = command["params"];
  const std::string cid = params.isObject() ? JSON::MaybeGetStringFromJson(params, "cid", "") : std::string();

  Ending ending;
  const bool used = UseChannelLocked(use, chids, scalar, params, cid, ending);
  // Comes after UseChannelLocked has returned and released the ticket lock.
  End(ending);
  return used;
}

// Takes ticketMutex_ itself, so the caller must not hold it. A malformed command fails the
// channels it names, while a well-formed one for a channel without a link returns false and leaves
// the ticket in place.
bool Session::DeviceConnector::Impl::UseChannelLocked(const std::string& use, const std::vector<std::string>& chids,
                                                      bool scalar, const Json::Value& params, const std::string& cid,
                                                      Ending& ending) {
  NX_LOGGER(kLogChannel);
  std::unique_lock<std::mutex> lock(ticketMutex_);
  // Fails and erases every named channel ticket, then returns false so that a check can return its
  // result directly. Unknown ids, connection tickets and repeated ids are passed over.
  auto release = [this, &chids, &ending]() {
    for (const std::string& chid : chids) {
      auto found = tickets_.find(chid);
      if (found == tickets_.end() || !found->second.isChannel) continue;
      FailedChannel_TicketLocked(chid, found->second, found->second.transport, kFailed, ending);
      tickets_.erase(found);
    }
    return false;
  };

  if (use == kUseChat) {
    if (!scalar) {
      logger.Error("Using channel for chat, expected scalar channel id");
      return release();
    }
  } else if (use == kUseDevice) {
    if (!scalar) {
      logger.Error("Using channel for device, expected scalar channel id");
      return release();
    }
    if (!params.isObject()) {
      logger.Error("Using channel for device, expected params object with connection settings");
      return release();
    }
    if (cid.empty()) {
      logger.Error("Using channel for device: no conn_id specified!");
      return release();
    }
  } else if (use == kUseReconnect) {
    if (!scalar) {
      logger.Error("Using channel for reconnecting device, expected scalar channel id");
      return release();
    }
    if (!params.isObject()) {
      logger.Error("Using channel for reconnecting device, expected params object with connection id");
      return release();
    }
    if (cid.empty()) {
      logger.Error("Using channel for reconnecting device: no conn_id specified!");
      return release();
    }
  } else {
    logger.Error("Unsupported channel use '%s'", use.c_str());
    return release();
  }

  // The checks above let a scalar id through and nothing else, so the list holds exactly one
  // element.
  const std::string& chid = chids.front();
  auto found = tickets_.find(chid);
  if (found != tickets_.end() && found->second.isChannel && !found->second.transport && found->second.answered) {
    // The peer has this side's answer and reported the channel up; this
    // side's completion of the link is about to run on the link's thread.
    logger.Info("Channel #%s is answering its peer; its use '%s' waits for the link", chid.c_str(), use.c_str());
    // The wait releases the lock, which the completion needs to store the link. It ends when the
    // ticket is gone, the link is there, the claim is cleared or the time is up; a negative limit
    // counts as 0.
    ticketsChanged_.wait_for(lock, std::chrono::milliseconds(std::max<int64_t>(options_.answeringUseWaitMs, 0)), [&] {
      auto current = tickets_.find(chid);
      return current == tickets_.end() || current->second.transport || !current->second.answered;
    });
    // The table may have changed during the wait, so the old iterator must not be used again.
    found = tickets_.find(chid);
  }
  if (found == tickets_.end() || !found->second.isChannel) {
    logger.Error("Channel #%s not found", chid.c_str());
    return false;
  }
  Ticket& ticket = found->second;
  if (!ticket.transport) {
    // Its link is not up yet: the ticket stays for the link to come.
    logger.Error("Channel #%s has no link yet; its use '%s' is refused", chid.c_str(), use.c_str());
    return false;
  }
  // An own reference keeps the link alive once the ticket is erased; `ticket` is not valid after
  // that.
  IO::Transport::Ptr transport = ticket.transport;
  if (use == kUseChat) {
    logger.Info("Using channel #%s for chat with node %s", chid.c_str(), ticket.peerNodeId.c_str());
    const std::string peer = ticket.peerNodeId;
    tickets_.erase(found);
    if (Delegate* delegate = GetDelegate()) {
      // Called directly and with ticketMutex_ held, so the delegate must not call back into an
      // operation that takes this lock, or it would deadlock.
      delegate->DeviceConnectorEstablishedChatChannel(peer, transport);
    } else {
      ending.push_back(transport);
    }
    return true;
  }
  if (use == kUseDevice) {
    logger.Info("Using channel #%s for device connection #%s", chid.c_str(), cid.c_str());
    // The session gets the command's "params" and "cid" here, not the parameters and id under
    // which the channel was registered.
    const Json::Value parameters = params;
    tickets_.erase(found);
    if (!Post([cid, parameters, transport](
                  Delegate& delegate) { delegate.DeviceConnectorEstablishedConnection(cid, parameters, transport); },
              transport)) {
      ending.push_back(transport);
    }
    return true;
  }
  // A missing or non-string key becomes an empty string, and the reconnect goes ahead with it.
  const std::string key = params["symmetric_key"].isString() ? params["symmetric_key"].asString() : std::string();
  logger.Info("Using channel #%s for reconnecting device connection #%s", chid.c_str(), cid.c_str());
  tickets_.erase(found);
  // The link leaves the ticket table before this, so if Post refuses, the ending list is what
  // still gets it shut down.
  if (!Post([cid, transport, key](Delegate& delegate) { delegate.DeviceConnectorReconnectingOK(cid, transport, key); },
            transport)) {
    ending.push_back(transport);
  }
  return true;
}

}  // namespace nexalis
