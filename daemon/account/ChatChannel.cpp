// The chat channel between two daemons: its packets, the hello handshake
// that both ends run at once, messages and their acknowledgements. The
// reader keeps exactly one receive outstanding per transport and runs the
// handlers on the transport's receive thread.
#include <cstring>
#include <new>
#include <vector>

#include "common/core/Logging.h"
#include "common/jsontext/TextReader.h"
#include "common/settings/JsonText.h"
#include "daemon/account/ChatManager.h"

namespace nexalis {

namespace {

// Frames JSON objects as length-prefixed packets and takes a chat's channel from handshake to
// ready. Channel_HasEstablished installs the transport, arms the first header read and sends our
// hello. From then on a header read arms a body read, the decoder picks a handler by command word,
// and the next header read is armed once that handler returns true. Channel state and history are
// changed under mutex_, which the Locked methods expect to be held, while sends and reports to the
// delegate run with it released. A separate readersMutex_ guards the count of running callbacks
// that EndReaders waits on.
constexpr int kLogChannel = 0;

// Packet, integers little-endian:
//   offset 0, 4 bytes: kind (kChatPacketKind; other kinds are read and dropped)
//   offset 4, 4 bytes: body length, unsigned, 0 < length <= ChatManager::kMaxBodyBytes
//   offset 8, body length bytes: body
constexpr uint32_t kChatPacketKind = 8;
constexpr size_t kHeaderBytes = 8;  // bytes
// Body of a kind-8 packet:
//   offset 0, 1 byte: data type (kDataTypeJson; others are dropped)
//   offset 1, n bytes: one JSON object in compact form
//   offset 1 + n, 1 byte: 0
constexpr uint8_t kDataTypeJson = 0;
constexpr size_t kBodyFrameBytes = 2;  // bytes: the data type and the terminator
// Characters of the widest decimal number in a tag: the seconds (signed
// 64-bit, with its sign) and the counter (unsigned 64-bit).
constexpr size_t kTagNumberChars = 20;

// The chat protocol this side speaks.
constexpr int kChatProtocol = 1;

// Handshake bits.
constexpr uint8_t kHelloAnswered = 1;  // the peer answered our hello "OK"
constexpr uint8_t kHelloAccepted = 2;  // we accepted the peer's hello

// Words of the channel's messages.
constexpr const char* kCmd = "cmd";
constexpr const char* kTag = "tag";
constexpr const char* kErr = "err";
constexpr const char* kProto = "proto";
constexpr const char* kSupported = "supported";
constexpr const char* kNid = "nid";
constexpr const char* kFrom = "from";
constexpr const char* kTo = "to";
constexpr const char* kMid = "mid";
constexpr const char* kBody = "body";
constexpr const char* kText = "text";
constexpr const char* kSt = "st";
constexpr const char* kChatHello = "chat_hello";
constexpr const char* kChatMsg = "chat_msg";
constexpr const char* kChatAck = "chat_ack";
constexpr const char* kOK = "OK";
constexpr const char* kNotSupported = "not_supported";
constexpr const char* kRecv = "recv";

// Goes through unsigned char because plain char may be signed: a byte 0xFF would then widen to
// 0xFFFFFFFF and swamp the other three. The bytes 00 01 00 00 give 256.
uint32_t ReadLE32(const char* data) {
  const auto* bytes = reinterpret_cast<const unsigned char*>(data);
  return static_cast<uint32_t>(bytes[0]) | static_cast<uint32_t>(bytes[1]) << 8 |
         static_cast<uint32_t>(bytes[2]) << 16 | static_cast<uint32_t>(bytes[3]) << 24;
}

// Shifting makes the result independent of the host's byte order: 258 is written as 02 01 00 00.
void WriteLE32(char* data, uint32_t value) {
  for (int i = 0; i < 4; ++i) data[i] = static_cast<char>((value >> (8 * i)) & 0xFF);
}

// A missing key and a value of another type both come back as an empty string, so callers need one
// test for both. The object must be a JSON object or null, since the lookup by key asserts on
// other types.
std::string StringOf(const Json::Value& object, const char* key) {
  const Json::Value& value = object[key];
  return value.isString() ? value.asString() : std::string();
}

// Compares the stored type instead of calling isInt(), which also accepts a real with a whole
// value. A "proto" of 1.0 is therefore not an integer here.
bool IsInteger(const Json::Value& value) {
  return value.type() == Json::intValue || value.type() == Json::uintValue;
}

// Call only after IsInteger. Each type is read in its own signedness, because asInt64 throws for
// an unsigned value above the signed range.
bool IsProtocol(const Json::Value& value) {
  return value.type() == Json::intValue ? value.asInt64() == kChatProtocol
                                        : value.asUInt64() == static_cast<uint64_t>(kChatProtocol);
}

}  // namespace

// ---- Writing -------------------------------------------------------------------

bool Channel_SendJson(const IO::Transport::Ptr& transport, const Json::Value& value) {
  NX_LOGGER(kLogChannel);
  if (!transport) return false;
  const std::string text = Settings::JsonText::Compact(value);
  const size_t n = text.size();
  // For the 7-byte text {"a":1} the total is 17: header at 0 to 7, data type at 8, text at 9 to
  // 15, terminator at 16. The length field then holds 9, since it counts the two frame bytes but
  // not the header.
  const size_t total = n + kHeaderBytes + kBodyFrameBytes;
  std::vector<char> packet;
  try {
    packet.resize(total);
  } catch (const std::bad_alloc&) {
    logger.Warning("Failed to send JSON packet: malloc error");
    return false;
  }
  // The level is tested first so that the styled copy of the packet is not built for nothing. That
  // copy includes the chat text, so it must stay at debug level.
  if (logger.IsEnabled(Core::Logging::kDebug)) {
    logger.Debug("Sending packet over chat channel: %s", value.toStyledString().c_str());
  }
  WriteLE32(packet.data(), kChatPacketKind);
  WriteLE32(packet.data() + 4, static_cast<uint32_t>(n + kBodyFrameBytes));
  packet[kHeaderBytes] = static_cast<char>(kDataTypeJson);
  std::memcpy(packet.data() + kHeaderBytes + 1, text.data(), n);
  packet[total - 1] = 0;
  // The packet has to go out in one call. A short count is reported as a failure and the rest is
  // not sent later.
  const int sent = transport->Send(packet.data(), total);
  if (sent < 0 || static_cast<size_t>(sent) != total) {
    logger.Warning("Failed to properly send JSON packet: %d bytes sent (of %d).", sent, static_cast<int>(total));
    return false;
  }
  return true;
}

// The "err" member is what marks a hello as an answer, see Channel_OnHello. The tag is copied back
// as it came, whatever its JSON type, and left out when the request had none.
bool Session::ChatManager::Channel_SendHelloResponse(const IO::Transport::Ptr& transport, const Json::Value& request,
                                                     const std::string& word) {
  Json::Value answer(Json::objectValue);
  answer[kCmd] = kChatHello;
  if (request.isMember(kTag)) answer[kTag] = request[kTag];
  answer[kErr] = word;
  return Channel_SendJson(transport, answer);
}

// Both the sender and ChatMsgBodyBytes build the message here, so the measured size follows what
// goes on the wire. A member added elsewhere would escape that measure.
Json::Value Session::ChatManager::ChatMsgJson(const std::string& tag, const std::string& from, const std::string& to,
                                              const std::string& mid, const std::string& text) {
  Json::Value message(Json::objectValue);
  message[kCmd] = kChatMsg;
  message[kTag] = tag;
  message[kFrom][kNid] = from;
  message[kTo][kNid] = to;
  message[kMid] = mid;
  message[kBody][kText] = text;
  return message;
}

// Gives an upper bound for the body length, to be compared with kMaxBodyBytes, so the 8 header
// bytes are left out. It measures the compact text, which counts escapes at their written size.
// Between nodes 1001 and 1002 the assumed tag has 4+1+4+1+20+1+20 = 51 characters.
size_t Session::ChatManager::ChatMsgBodyBytes(const std::string& from, const std::string& to, const std::string& mid,
                                              const std::string& text) {
  // The tag of NextTagLocked with both numbers at their widest.
  const std::string widest(kTagNumberChars, '9');
  const std::string tag = from + "-" + to + "-" + widest + "-" + widest;
  return Settings::JsonText::Compact(ChatMsgJson(tag, from, to, mid, text)).size() + kBodyFrameBytes;
}

bool Session::ChatManager::Channel_SendChatMsg(const IO::Transport::Ptr& transport, const std::string& tag,
                                               const std::string& from, const std::string& to,
                                               const std::string& mid, const std::string& text) {
  return Channel_SendJson(transport, ChatMsgJson(tag, from, to, mid, text));
}

bool Session::ChatManager::Channel_SendChatAck(const IO::Transport::Ptr& transport, const std::string& tag,
                                               const std::string& mid, const std::string& status) {
  Json::Value ack(Json::objectValue);
  ack[kCmd] = kChatAck;
  // The receiver finds the message by its id, not by the tag, so an acknowledgement without a tag
  // still works.
  if (!tag.empty()) ack[kTag] = tag;
  ack[kMid] = mid;
  ack[kSt] = status;
  return Channel_SendJson(transport, ack);
}

// The counter is raised before use: prefix "1001-1002-1700000000-" with counter 0 gives a tag
// ending in "-1". Channel_HasEstablished renews the prefix but leaves the counter running, so two
// channels set up within the same second still get different tags.
std::string Session::ChatManager::NextTagLocked(Chat& chat) {
  return chat.channel.tag_prefix + std::to_string(++chat.channel.tag_counter);
}

// The state alone is not enough: a link may have closed while its reader has not yet reported it
// through Channel_HasBroken.
bool Session::ChatManager::Channel_IsReadyLocked(const Chat& chat) {
  return chat.channel.transport && chat.channel.transport->IsOpen() && chat.channel.state == kChannelReady;
}

// The two bits may arrive in either order, and the second one makes 1 | 2 = 3 and the channel
// ready. The test for the handshake state keeps a late bit from reviving a channel already marked
// as wrong protocol.
void Session::ChatManager::Channel_SetHandshakeBitLocked(Chat& chat, uint8_t bit) {
  chat.channel.handshake |= bit;
  if (chat.channel.handshake == (kHelloAnswered | kHelloAccepted) && chat.channel.state == kChannelHandshake) {
    chat.channel.state = kChannelReady;
  }
}

// ---- Channel life ---------------------------------------------------------------

Session::ChatManager::ReaderScope::ReaderScope(ChatManager& manager) : manager_(manager) {
  // Each receive callback opens a scope before it touches anything else of the manager, so
  // EndReaders sees it as running.
  std::lock_guard<std::mutex> lock(manager_.readersMutex_);
  ++manager_.readers_;
}

Session::ChatManager::ReaderScope::~ReaderScope() {
  // Notified under the lock: the manager may go as soon as the waiter wakes.
  std::lock_guard<std::mutex> lock(manager_.readersMutex_);
  if (--manager_.readers_ == 0) manager_.readersIdle_.notify_all();
}

// Shuts down the live transports and returns once no receive callback is running. Must not be
// called from such a callback: its own scope keeps readers_ above zero and the wait would not end.
void Session::ChatManager::EndReaders() {
  std::vector<IO::Transport::Ptr> alive;
  {
    std::lock_guard<std::mutex> lock(readersMutex_);
    for (const std::weak_ptr<IO::Transport>& weak : channels_) {
      if (IO::Transport::Ptr transport = weak.lock()) alive.push_back(std::move(transport));
    }
    channels_.clear();
  }
  // Done with readersMutex_ released, because a callback that starts or ends meanwhile needs that
  // mutex for its ReaderScope. The strong pointers in the local list keep the transports alive
  // through the calls.
  for (const IO::Transport::Ptr& transport : alive) transport->Shutdown();
  std::unique_lock<std::mutex> lock(readersMutex_);
  readersIdle_.wait(lock, [this] { return readers_ == 0; });
}

// Replaces whatever channel the chat had. A true result means that the reader is running; the
// handshake completes later on the receive thread.
bool Session::ChatManager::Channel_HasEstablished(const std::string& nid, IO::Transport::Ptr transport) {
  NX_LOGGER(kLogChannel);
  logger.Info("#chat channel with node %s is established.", nid.c_str());
  if (!transport) return false;
  TPtrChat chat = GetOrCreateChat(nid);
  Delegate* delegate = delegate_;
  const std::string own = delegate != nullptr ? delegate->GetNodeId() : std::string();
  IO::Transport::Ptr previous;
  std::string tag;
  {
    std::lock_guard<std::mutex> lock(mutex_);
    // The old transport is only moved out here and shut down after the lock is released. Clearing
    // the handshake bits keeps an answer given on the old channel from counting for the new one.
    previous = std::move(chat->channel.transport);
    chat->channel.transport = transport;
    chat->channel.state = kChannelHandshake;
    chat->channel.handshake = 0;
    chat->channel.tag_prefix = own + "-" + nid + "-" + std::to_string(Now()) + "-";
    tag = NextTagLocked(*chat);
  }
  // The same transport may be handed over twice and must then stay open. When the old reader later
  // reports its end, Channel_HasBroken sees a different transport in the chat and leaves the new
  // channel alone.
  if (previous && previous != transport && previous->IsOpen()) previous->Shutdown();
  {
    std::lock_guard<std::mutex> lock(readersMutex_);
    // Without this the list would gain a dead entry with each reconnect. The new transport is
    // listed before its first receive is armed, so EndReaders can find it as soon as callbacks may
    // run.
    std::erase_if(channels_, [](const std::weak_ptr<IO::Transport>& weak) { return weak.expired(); });
    channels_.push_back(transport);
  }
  // Reading starts before our hello goes out, so the peer's hello can be handled, and even
  // answered, before ours is sent.
  if (!Channel_RecvNextHeader(nid, transport)) {
    Channel_HasBroken(nid, transport, true);
    return false;
  }
  UpdateChat(chat);
  Json::Value hello(Json::objectValue);
  hello[kCmd] = kChatHello;
  hello[kTag] = tag;
  hello[kProto] = kChatProtocol;
  hello[kSupported] = Json::Value(Json::arrayValue);
  // The result is not used: a failed send is logged by Channel_SendJson and does not change the
  // return value.
  Channel_SendJson(transport, hello);
  return true;
}

void Session::ChatManager::Channel_HasBroken(const std::string& nid, const IO::Transport::Ptr& transport,
                                             bool shutdown) {
  NX_LOGGER(kLogChannel);
  TPtrChat chat = FindChat(nid);
  if (chat) {
    std::lock_guard<std::mutex> lock(mutex_);
    // A reader whose channel was replaced still arrives here with its old transport. Only the
    // current one may clear the state, otherwise a late report would tear down the new channel.
    if (chat->channel.transport == transport) {
      chat->channel.transport.reset();
      chat->channel.state = kChannelNone;
      chat->channel.handshake = 0;
    }
    logger.Debug("#chat channel state=%d", chat->channel.state);
  }
  // Callers pass true when they give up on a link that may still be open, and false when the
  // receive itself has failed. This comes before the test for a missing chat, so the link is
  // closed even when the chat is gone.
  if (shutdown && transport) transport->Shutdown();
  if (!chat) return;
  UpdateChat(chat);
  ScheduleCheckStatus(nid, options_.check_broken_ms);
}

// ---- Reading -------------------------------------------------------------------

bool Session::ChatManager::Channel_RecvNextHeader(const std::string& nid, const IO::Transport::Ptr& transport) {
  // The callback holds a weak pointer so that a waiting receive does not keep its own transport
  // alive. The node id is copied, as the caller's reference may be gone when the callback runs.
  std::weak_ptr<IO::Transport> weak = transport;
  return transport->RecvExact(kHeaderBytes, [this, nid, weak](const char* data, size_t length, int error) {
    // Declared first and so destroyed last: the callback counts as running until its strong
    // pointer to the transport has been dropped.
    ReaderScope scope(*this);
    if (IO::Transport::Ptr alive = weak.lock()) Channel_RecvHeader(nid, alive, data, length, error);
  });
}

void Session::ChatManager::Channel_RecvHeader(const std::string& nid, const IO::Transport::Ptr& transport,
                                              const char* data, size_t length, int error) {
  NX_LOGGER(kLogChannel);
  // An error or zero bytes means the link has ended, so there is nothing left to shut down.
  if (error != 0 || length == 0) {
    logger.Info("Chat channel with node %s is broken.", nid.c_str());
    Channel_HasBroken(nid, transport, false);
    return;
  }
  if (length != kHeaderBytes) {
    logger.Warning("Wrong data received from node %s. Let's restart the channel.", nid.c_str());
    Channel_HasBroken(nid, transport, true);
    return;
  }
  const uint32_t kind = ReadLE32(data);
  const uint32_t bodyLength = ReadLE32(data + 4);
  // A longer body than the chat's bound, or an empty one, is a broken peer:
  // the channel restarts.
  if (bodyLength == 0 || bodyLength > kMaxBodyBytes) {
    logger.Debug("#chat body length %u from node %s is out of bounds (1..%u)", bodyLength, nid.c_str(),
                 kMaxBodyBytes);
    logger.Warning("Wrong data received from node %s. Let's restart the channel.", nid.c_str());
    Channel_HasBroken(nid, transport, true);
    return;
  }
  // The length was checked before the kind, so the bound holds for unknown kinds too. Their body
  // is still read in full, because the next header starts right after it.
  const bool known = kind == kChatPacketKind;
  logger.Verbose("expecting %d bytes of body from node %s. (%s packet)", static_cast<int>(bodyLength), nid.c_str(),
                 known ? "known" : "unknown");
  std::weak_ptr<IO::Transport> weak = transport;
  const bool reading =
      transport->RecvExact(bodyLength, [this, nid, weak, known](const char* body, size_t size, int failure) {
        ReaderScope scope(*this);
        if (IO::Transport::Ptr alive = weak.lock()) Channel_RecvDataEx(nid, alive, body, size, failure, known);
      });
  // The receive was not accepted, so no callback will come to report the end. It has to be
  // reported here or the chat would keep a channel that nobody reads.
  if (!reading) {
    logger.Info("unable to recv data, perhaps we're terminated.");
    Channel_HasBroken(nid, transport, false);
  }
}

void Session::ChatManager::Channel_RecvDataEx(const std::string& nid, const IO::Transport::Ptr& transport,
                                              const char* data, size_t length, int error, bool known) {
  NX_LOGGER(kLogChannel);
  if (error != 0 || length == 0) {
    logger.Info("Chat channel with node %s is broken.", nid.c_str());
    Channel_HasBroken(nid, transport, false);
    return;
  }
  // False ends the reading: no further receive is armed. The handlers return it when the chat is
  // gone, when the channel has been replaced, or when the protocol was refused and the state
  // already says so.
  if (known && !Channel_DecodeDataPacket(nid, transport, data, length)) return;
  // Armed only after the handler has returned, so the packets of one channel are handled one at a
  // time and in the order sent.
  if (!Channel_RecvNextHeader(nid, transport)) {
    logger.Info("Chat channel with node %s is broken.", nid.c_str());
    Channel_HasBroken(nid, transport, false);
  }
}

bool Session::ChatManager::Channel_DecodeDataPacket(const std::string& nid, const IO::Transport::Ptr& transport,
                                                    const char* body, size_t length) {
  NX_LOGGER(kLogChannel);
  // The first byte exists, because Channel_RecvDataEx has already turned away a length of zero.
  const auto type = static_cast<uint8_t>(body[0]);
  if (type != kDataTypeJson) {
    logger.Warning("ignored unsupported data type %x from node %s", type, nid.c_str());
    return true;
  }
  const char* text = body + 1;
  // Bounded by the body, so a missing terminator does not lead past its end. In a 9-byte body with
  // a 7-byte text it looks at no more than 8 bytes and stops at the zero; a 1-byte body gives an
  // empty text.
  const size_t textLength = strnlen(text, length - 1);
  Json::Value message;
  // A bad body does not end the channel. The length field has already marked where the next packet
  // begins, so reading can go on.
  if (!JSON::ParseText(text, textLength, message)) {
    logger.Warning("failed to parse JSON from node %s", nid.c_str());
    return true;
  }
  if (!message.isObject()) {
    logger.Warning("received JSON is not JSON object (from node %s)", nid.c_str());
    return true;
  }
  using Handler = bool (ChatManager::*)(const std::string&, const IO::Transport::Ptr&, const Json::Value&);
  // Built once on first use. A new command needs an entry here and a handler with this signature,
  // whose result decides whether reading goes on.
  static const std::map<std::string, Handler> kHandlers = {
      {kChatHello, &ChatManager::Channel_OnHello},
      {kChatMsg, &ChatManager::Channel_OnChatMessage},
      {kChatAck, &ChatManager::Channel_OnAckMessage},
  };
  // A missing or non-string command becomes an empty string, which has no entry and is skipped
  // like any unknown one.
  const std::string cmd = StringOf(message, kCmd);
  auto handler = kHandlers.find(cmd);
  if (handler == kHandlers.end()) {
    logger.Warning("received unknown command %s from node %s", cmd.c_str(), nid.c_str());
    return true;
  }
  return (this->*(handler->second))(nid, transport, message);
}

// ---- Handlers ------------------------------------------------------------------

bool Session::ChatManager::Channel_OnHello(const std::string& nid, const IO::Transport::Ptr& transport,
                                           const Json::Value& message) {
  NX_LOGGER(kLogChannel);
  logger.Debug("chat hello received from %s:\n%s", nid.c_str(), message.toStyledString().c_str());
  // The mere presence of "err" makes it an answer. One that is not a string reads as an empty
  // word, which is not "OK" and counts as a refusal.
  if (message.isMember(kErr)) return Channel_OnHelloResponse(nid, transport, message, StringOf(message, kErr));
  return Channel_OnHelloRequest(nid, transport, message);
}

bool Session::ChatManager::Channel_OnHelloRequest(const std::string& nid, const IO::Transport::Ptr& transport,
                                                  const Json::Value& message) {
  NX_LOGGER(kLogChannel);
  bool accepted = false;
  // The peer may send one number or a list. A missing "proto" reads as null and is refused without
  // the warning about the format.
  const Json::Value& proto = message[kProto];
  if (IsInteger(proto)) {
    accepted = IsProtocol(proto);
  } else if (proto.isArray()) {
    // Stops at the first match or the first element that is not an integer: [2,1] is accepted at
    // its second element, while ["x",1] is refused at "x" before the 1 is seen.
    for (const Json::Value& version : proto) {
      if (!IsInteger(version)) {
        logger.Warning("chat_hello from node %s has wrong format.", nid.c_str());
        break;
      }
      if (IsProtocol(version)) {
        accepted = true;
        break;
      }
    }
  } else if (!proto.isNull()) {
    logger.Warning("chat_hello from node %s has wrong format.", nid.c_str());
  }
  if (!accepted) {
    logger.Warning("chat_hello from node %s - we don't support its protocol.", nid.c_str());
    Channel_SendHelloResponse(transport, message, kNotSupported);
  }

  TPtrChat chat = FindChat(nid);
  if (!chat) return false;
  bool complete = false;
  PendingMessages pending;
  {
    std::lock_guard<std::mutex> lock(mutex_);
    // The channel may have been replaced while this packet was being handled. Its hello must not
    // count for the new transport, and this reader stops.
    if (chat->channel.transport != transport) return false;
    if (!accepted) {
      logger.Debug("wrong proto");
      chat->channel.state = kChannelWrongProto;
    } else {
      Channel_SetHandshakeBitLocked(*chat, kHelloAccepted);
      complete = Channel_IsReadyLocked(*chat);
      // Taken under the same lock that makes the channel ready. As soon as the lock is released, a
      // new message can be sent directly; if the list were gathered later, that message would go
      // out twice.
      if (complete) pending = TakePendingLocked(*chat);
    }
  }
  UpdateChat(chat);
  if (!accepted) return false;
  // The answer goes out before the pending messages, so the peer learns that its hello was
  // accepted before it receives them.
  Channel_SendHelloResponse(transport, message, kOK);
  if (!complete) return true;
  logger.Debug("chat hadshake with node %s complete.", nid.c_str());
  return SendPendingMessages(nid, transport, pending);
}

bool Session::ChatManager::Channel_OnHelloResponse(const std::string& nid, const IO::Transport::Ptr& transport,
                                                   const Json::Value&, const std::string& word) {
  NX_LOGGER(kLogChannel);
  const bool ok = word == kOK;
  if (!ok) logger.Warning("chat hadnshake with node %s is not ok (%s).", nid.c_str(), word.c_str());
  TPtrChat chat = FindChat(nid);
  if (!chat) return false;
  bool complete = false;
  PendingMessages pending;
  {
    std::lock_guard<std::mutex> lock(mutex_);
    if (chat->channel.transport != transport) return false;
    if (ok) {
      Channel_SetHandshakeBitLocked(*chat, kHelloAnswered);
      complete = Channel_IsReadyLocked(*chat);
      if (complete) pending = TakePendingLocked(*chat);
    } else {
      logger.Debug("wrong proto");
      chat->channel.state = kChannelWrongProto;
    }
  }
  UpdateChat(chat);
  // An "OK" that does not complete the handshake means the peer's own hello is still to come, so
  // reading goes on. A refusal returns false and ends it.
  if (!complete) return ok;
  logger.Debug("chat hadshake with node %s complete.", nid.c_str());
  return SendPendingMessages(nid, transport, pending);
}

bool Session::ChatManager::Channel_OnChatMessage(const std::string& nid, const IO::Transport::Ptr& transport,
                                                 const Json::Value& message) {
  NX_LOGGER(kLogChannel);
  const std::string mid = StringOf(message, kMid);
  const Json::Value& body = message[kBody];
  const std::string text = body.isObject() ? StringOf(body, kText) : std::string();
  // Dropped without an acknowledgement, and the channel stays up. A body that is not an object
  // counts as having no text.
  if (mid.empty() || text.empty()) {
    logger.Warning("Got invalid message from node %s", nid.c_str());
    return true;
  }
  TPtrChat chat = FindChat(nid);
  if (!chat) {
    logger.Error("Chat with node %s was lost.", nid.c_str());
    return false;
  }
  auto received = std::make_shared<chat::Message>();
  received->id = mid;
  // The time is this side's clock at arrival; the packet's own fields are not used for it.
  received->time = Now();
  received->text = text;
  std::string tag;
  {
    std::lock_guard<std::mutex> lock(mutex_);
    // The status is passed along so that room is kept for the entry as it will be once
    // acknowledged. A refused message, such as one whose id is already held, gets no
    // acknowledgement, and reading goes on.
    if (!AddMessageLocked(*chat, received, kRecv)) {
      logger.Warning("Failed to add message %s from node %s.", mid.c_str(), nid.c_str());
      return true;
    }
    tag = NextTagLocked(*chat);
  }
  // Sent with mutex_ released, so a slow link does not hold up other users of the chats. The
  // status is set only if the send succeeded; otherwise the message stays stored without one.
  const bool acknowledged = Channel_SendChatAck(transport, tag, mid, kRecv);
  Json::Value entry;
  {
    std::lock_guard<std::mutex> lock(mutex_);
    if (acknowledged) SetMessageStatusLocked(*chat, received, kRecv);
    // Built under the lock because the status may change from another thread; the delegate then
    // gets this copy after the lock is released.
    entry = MessageToJson(*received);
  }
  InformChatMessage(delegate_, nid, std::move(entry));
  return true;
}

bool Session::ChatManager::Channel_OnAckMessage(const std::string& nid, const IO::Transport::Ptr&,
                                                const Json::Value& message) {
  NX_LOGGER(kLogChannel);
  const std::string mid = StringOf(message, kMid);
  const std::string status = StringOf(message, kSt);
  if (mid.empty() || status.empty()) {
    logger.Warning("Got invalid message ack from node %s", nid.c_str());
    return true;
  }
  TPtrChat chat = FindChat(nid);
  if (!chat) {
    logger.Error("Chat with node %s was lost.", nid.c_str());
    return false;
  }
  Json::Value entry;
  {
    std::lock_guard<std::mutex> lock(mutex_);
    auto found = chat->history_index.find(mid);
    // An unknown id or a status already set changes nothing, so clients are not told about
    // repeated acknowledgements.
    if (found == chat->history_index.end() || found->second->st == status) return true;
    const chat::MessagePtr message = found->second;
    SetMessageStatusLocked(*chat, message, status);
    entry = MessageToJson(*message);
  }
  InformChatMessage(delegate_, nid, std::move(entry));
  return true;
}

// An own message with an empty status has not been acknowledged, whether it was written while no
// channel was ready or sent on an earlier one that broke. The tags are drawn here, under the lock,
// so they rise in history order.
Session::ChatManager::PendingMessages Session::ChatManager::TakePendingLocked(Chat& chat) {
  PendingMessages pending;
  for (const chat::MessagePtr& message : chat.history) {
    if (message->mine && message->st.empty()) pending.emplace_back(message, NextTagLocked(chat));
  }
  return pending;
}

bool Session::ChatManager::SendPendingMessages(const std::string& nid, const IO::Transport::Ptr& transport,
                                               const PendingMessages& pending) {
  Delegate* delegate = delegate_;
  const std::string from = delegate != nullptr ? delegate->GetNodeId() : std::string();
  // The id and text of a message never change once it is stored.
  for (const auto& [message, tag] : pending) {
    // After a failed send the remaining messages keep their empty status and are picked up again
    // at the next completed handshake. True is returned even so: the reader goes on and reports
    // the broken link itself.
    if (!Channel_SendChatMsg(transport, tag, from, nid, message->id, message->text)) break;
  }
  return true;
}

}  // namespace nexalis
