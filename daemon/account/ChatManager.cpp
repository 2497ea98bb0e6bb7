/*
 * Keeps a record for each peer node: its message history, the state of the request that opens a
 * chat through the master server, and the state of the channel. Checks and timers run on the
 * delegate's work loop. A check that finds a chat worth restoring starts a delayed attempt, the
 * attempt sends a request, and an answer or timeout moves the opener on. UpdateChat then derives
 * the status word and reports a change. mutex_ guards the records and is not recursive: methods
 * with Locked in their name expect it held, while UpdateChat, FindChat and GetOrCreateChat must be
 * called without it.
 */
#include "daemon/account/ChatManager.h"

#include <ctime>
#include <utility>

#include "common/core/Logging.h"
#include "common/settings/JsonText.h"
#include "daemon/session/MasterWords.h"

namespace nexalis {

namespace {

constexpr int kLogChannel = 0;

// Status words of a chat, as control clients receive them in "chat_status".
constexpr const char* kReady = "ready";
constexpr const char* kConnecting = "connecting";
constexpr const char* kWrongProto = "wrong_proto";
constexpr const char* kHandshake = "handshake";
constexpr const char* kCantChat = "cant_chat";
constexpr const char* kIdle = "idle";
constexpr const char* kOffline = "offline";
constexpr const char* kDeleted = "deleted";

// The error word of a request that got no answer in time.
constexpr const char* kTimeoutWord = "@timeout";

// Opener states.
constexpr int32_t kOpenerNone = 0;
constexpr int32_t kOpenerRequested = 1;  // "chat_open" sent, answer awaited
constexpr int32_t kOpenerOpened = 2;     // "OK": the channel is expected
constexpr int32_t kOpenerFailed = 3;
constexpr int32_t kOpenerCantChat = 4;
constexpr int32_t kOpenerDelayed = 5;  // waiting before a new attempt

// Drops the fraction, so 1500 ms gives 1 and 900 ms gives 0; good enough for the log line that
// uses it.
int SecondsOf(int64_t ms) { return static_cast<int>(ms / 1000); }

}  // namespace

// ---- Notifications -----------------------------------------------------------

void InformChatStatus(Session::ChatManager::Delegate* delegate, const std::string& nid, const std::string& status) {
  if (delegate == nullptr) return;
  Core::WorkLoop::Ptr loop = delegate->GetWorkLoop();
  // The strings are captured by value because the caller's may be gone when the task runs. The
  // delegate is captured as a bare pointer, so it has to outlive the tasks posted to its loop.
  if (loop) loop->Perform([delegate, nid, status] { delegate->ChatUpdatedStatus(nid, status); });
}

void InformChatMessage(Session::ChatManager::Delegate* delegate, const std::string& nid, Json::Value entry) {
  if (delegate == nullptr) return;
  Core::WorkLoop::Ptr loop = delegate->GetWorkLoop();
  if (loop) {
    loop->Perform([delegate, nid, entry = std::move(entry)] { delegate->ChatReceivedMessage(nid, entry); });
  }
}

// ---- Records -------------------------------------------------------------------

Session::ChatManager::ChatManager() : ChatManager(Options()) {}

Session::ChatManager::ChatManager(Options options) : options_(std::move(options)) {}

Session::ChatManager::~ChatManager() { Terminate(); }

// Seconds, from the clock in the options if one is set, else from the system. Message times come
// from here too, so a replaced clock also decides which chats count as recently active.
int64_t Session::ChatManager::Now() const {
  return options_.now ? options_.now() : static_cast<int64_t>(std::time(nullptr));
}

Session::ChatManager::TPtrChat Session::ChatManager::GetOrCreateChat(const std::string& nid) {
  std::lock_guard<std::mutex> lock(mutex_);
  // operator[] inserts an empty pointer for a new nid, which the next line fills under the same
  // lock, so no other thread finds a null record.
  TPtrChat& chat = chats_[nid];
  if (!chat) chat = std::make_shared<Chat>(nid);
  return chat;
}

Session::ChatManager::TPtrChat Session::ChatManager::FindChat(const std::string& nid) {
  std::lock_guard<std::mutex> lock(mutex_);
  auto found = chats_.find(nid);
  return found == chats_.end() ? nullptr : found->second;
}

// Returns -1 for an unknown node, which can't be mistaken for a state since those start at 0.
int Session::ChatManager::GetOpenerStateForTesting(const std::string& nid) {
  TPtrChat chat = FindChat(nid);
  if (!chat) return -1;
  std::lock_guard<std::mutex> lock(mutex_);
  return chat->opener.state;
}

// Empty means unknown, as when no delegate is set; FillNodeStatusLocked then asks again next time.
// An inactive session makes the node count as off without asking about it. Some callers hold
// mutex_ here, so the delegate must not call back into a method that locks it.
std::string Session::ChatManager::GetNodeStatus(const std::string& nid) {
  Delegate* delegate = delegate_;
  if (delegate == nullptr) return {};
  return delegate->ChatWantsSessionActive() ? delegate->ChatWantsNodeStatus(nid) : master::kOff;
}

void Session::ChatManager::FillNodeStatusLocked(Chat& chat) {
  if (chat.node_status.empty()) chat.node_status = GetNodeStatus(chat.nid);
}

// Works out the status word from node, opener and channel, and reports it if it differs from the
// stored one. The order of the branches is the priority: a running attempt, for example, hides a
// channel in handshake. An empty word leaves the old status in place.
void Session::ChatManager::UpdateChat(const TPtrChat& chat) {
  NX_LOGGER(kLogChannel);
  std::string word;
  bool changed = false;
  {
    std::lock_guard<std::mutex> lock(mutex_);
    FillNodeStatusLocked(*chat);
    const bool online = chat->node_status == master::kOnl;
    const int32_t opener = chat->opener.state;
    const int32_t channel = chat->channel.state;
    // Tested before the node status, so a chat with a working channel stays ready even when its
    // node is reported as not online.
    if (Channel_IsReadyLocked(*chat)) {
      word = kReady;
    } else if (online && (opener == kOpenerRequested || opener == kOpenerDelayed)) {
      word = kConnecting;
    } else if (online && channel == kChannelWrongProto) {
      word = kWrongProto;
    } else if (online && channel == kChannelHandshake) {
      // A new channel over a ready one: the chat stays "ready" meanwhile.
      if (chat->status != kReady) word = kHandshake;
    } else if (online && opener == kOpenerCantChat) {
      word = kCantChat;
    } else if (online) {
      // Covers an opener that has not started, has failed, or got its OK while the channel is
      // still to come. Gui_OpenChat sends a request at once from this status.
      word = kIdle;
    } else if (chat->node_status == master::kOff) {
      word = kOffline;
    } else {
      word = kDeleted;
    }
    logger.Debug("#chat new_status=<%s> old_status=<%s> opener.state=%d channel.state=%d node_status=<%s>",
                 word.c_str(), chat->status.c_str(), opener, channel, chat->node_status.c_str());
    if (!word.empty() && word != chat->status) {
      chat->status = word;
      changed = true;
    }
  }
  // Done after the lock is released, with the local copy of the word, since chat->status may
  // already be changed by another thread.
  if (changed) InformChatStatus(delegate_, chat->nid, word);
}

bool Session::ChatManager::AddMessageLocked(Chat& chat, const chat::MessagePtr& message,
                                           const std::string& status) {
  NX_LOGGER(kLogChannel);
  // Ids are the keys of history_index, so an empty or repeated one is refused before anything is
  // changed.
  if (message->id.empty() || chat.history_index.count(message->id) != 0) return false;
  // Room for the entry with the status it is about to get, so that setting
  // it never drops the message just stored.
  message->st = status;
  const size_t room = EntryBytes(*message);
  message->st.clear();
  // Counts the entry as it is now, without the status. If it takes 100 bytes now and 112 with the
  // status, room is made for 112 but 100 is added to history_bytes; SetMessageStatusLocked adds
  // the other 12 later.
  message->entry_bytes = status.empty() ? room : EntryBytes(*message);
  if (!MakeRoomLocked(chat, 1, room)) {
    logger.Warning("#chat history with node %s is full (%d messages, none acknowledged): message %s is refused",
                   chat.nid.c_str(), static_cast<int>(chat.history.size()), message->id.c_str());
    return false;
  }
  chat.history.push_back(message);
  chat.history_index[message->id] = message;
  chat.history_bytes += message->entry_bytes;
  return true;
}

// Makes the history able to take count more messages and bytes more bytes, dropping old ones if
// needed. False means it can't be done. With a limit of 100, 100 messages stored and 40 of them
// own and unacknowledged, a request for one more passes the check (41 fits), drops one message and
// ends at 99 + 1 = 100, which is no longer full.
bool Session::ChatManager::MakeRoomLocked(Chat& chat, size_t count, size_t bytes) {
  NX_LOGGER(kLogChannel);
  auto full = [&] {
    return chat.history.size() + count > options_.max_history ||
           chat.history_bytes + bytes > options_.max_history_bytes;
  };
  if (!full()) return true;
  // Nothing is dropped for a message that would not fit even with every
  // droppable one gone: a refusal leaves the history as it was.
  size_t keptCount = 0;
  size_t keptBytes = 0;  // bytes
  // Adds up what must stay: own messages that have no status yet.
  for (const chat::MessagePtr& message : chat.history) {
    if (message->mine && message->st.empty()) {
      ++keptCount;
      keptBytes += message->entry_bytes;
    }
  }
  if (keptCount + count > options_.max_history || keptBytes + bytes > options_.max_history_bytes) return false;
  while (full()) {
    // The oldest message nothing more is expected of goes: a received one,
    // or an own one the peer acknowledged. Unacknowledged own messages are
    // kept until they are delivered.
    auto oldest = chat.history.begin();
    while (oldest != chat.history.end() && (*oldest)->mine && (*oldest)->st.empty()) ++oldest;
    // Guards the dereference below. The check before the loop already ensures that the history is
    // no longer full once just the kept messages remain, as long as history_bytes equals the sum
    // of the entry sizes.
    if (oldest == chat.history.end()) return false;
    if (chat.history.size() + count > options_.max_history) {
      logger.Info("#chat history with node %s is full (%d messages): dropped message %s", chat.nid.c_str(),
                  static_cast<int>(chat.history.size()), (*oldest)->id.c_str());
    } else {
      logger.Info("#chat history with node %s is full (%zu bytes of %zu): dropped message %s", chat.nid.c_str(),
                  chat.history_bytes, options_.max_history_bytes, (*oldest)->id.c_str());
    }
    // The size and the id are read through the iterator, so both must be used before erase
    // invalidates it. List, index and byte total have to change together.
    chat.history_bytes -= (*oldest)->entry_bytes;
    chat.history_index.erase((*oldest)->id);
    chat.history.erase(oldest);
  }
  return true;
}

void Session::ChatManager::SetMessageStatusLocked(Chat& chat, const chat::MessagePtr& message,
                                                  const std::string& status) {
  // Compares the pointer as well as the id: a message that was dropped, or whose id now belongs to
  // another one, must not alter the byte total of this history.
  auto found = chat.history_index.find(message->id);
  if (found == chat.history_index.end() || found->second != message) {
    message->st = status;
    return;
  }
  // Takes the old size out before the status changes and adds the new one after, which keeps
  // history_bytes equal to the sum of the entries.
  chat.history_bytes -= message->entry_bytes;
  message->st = status;
  message->entry_bytes = EntryBytes(*message);
  chat.history_bytes += message->entry_bytes;
  // A longer status may take the history past its bound; the message itself
  // now counts as acknowledged, so there is always something to drop.
  MakeRoomLocked(chat, 0, 0);
}

size_t Session::ChatManager::EntryBytes(const chat::Message& message) {
  // The entry and the comma that separates it from the next one.
  return Settings::JsonText::Compact(MessageToJson(message)).size() + 1;
}

// Used for what clients receive and, through EntryBytes, for measuring the history, so a new field
// here also makes entries count for more against max_history_bytes.
Json::Value Session::ChatManager::MessageToJson(const chat::Message& message) {
  Json::Value entry(Json::objectValue);
  entry["id"] = message.id;
  entry["mine"] = message.mine;
  entry["time"] = static_cast<Json::Int>(static_cast<int32_t>(message.time));
  entry["text"] = message.text;
  // Left out while empty, so an own entry without "st" is one still waiting for its
  // acknowledgement.
  if (!message.st.empty()) entry["st"] = message.st;
  return entry;
}

Json::Value Session::ChatManager::HistoryToJson(const Chat& chat) {
  Json::Value history(Json::arrayValue);
  for (const chat::MessagePtr& message : chat.history) history.append(MessageToJson(*message));
  return history;
}

// ---- Status checks and the chat timer ----------------------------------------

void Session::ChatManager::ScheduleCheckStatus(const std::string& nid, int64_t delayMs) {
  NX_LOGGER(kLogChannel);
  // Read once into a local, so that the null check and the later use see the same pointer even if
  // Terminate clears the field in between. This method takes no lock itself, which lets Launch
  // call it with mutex_ held.
  Delegate* delegate = delegate_;
  if (delegate == nullptr) return;
  logger.Debug("#chat check chat with node %s in %d seconds", nid.c_str(), SecondsOf(delayMs));
  Core::WorkLoop::Ptr loop = delegate->GetWorkLoop();
  // Carries the nid rather than the record; the check looks the chat up again when it runs.
  if (loop) loop->PerformAfter(delayMs, [this, nid] { CheckChatStatus(nid); });
}

// Decides whether a chat without a channel should be opened again. It is run by delayed tasks
// after events that may have changed the answer, and it may find nothing to do, so extra calls do
// no harm.
void Session::ChatManager::CheckChatStatus(const std::string& nid) {
  NX_LOGGER(kLogChannel);
  logger.Debug("#chat check status of chat with node %s ...", nid.c_str());
  Delegate* delegate = delegate_;
  if (delegate == nullptr) {
    logger.Debug("#chat no delegate yet");
    return;
  }
  if (!delegate->ChatWantsSessionActive()) {
    logger.Debug("#chat session info is not valid yet");
    // Checks again later instead of giving up, so the chat is restored once the session becomes
    // active.
    ScheduleCheckStatus(nid, options_.check_waiting_ms);
    return;
  }
  TPtrChat chat = FindChat(nid);
  if (!chat) {
    logger.Debug("#chat with node %s not found", nid.c_str());
    return;
  }
  {
    std::lock_guard<std::mutex> lock(mutex_);
    FillNodeStatusLocked(*chat);
    logger.Debug("#chat status=<%s> opener.state=%d channel.state=%d node_status=<%s>", chat->status.c_str(),
                 chat->opener.state, chat->channel.state, chat->node_status.c_str());
    // Goes on just for an online node with no channel and an opener that is idle or got its OK.
    // The latter means the expected channel has not come, so a new request is due. Requested and
    // delayed attempts have their own timers, and a failed one waits for a reset or an explicit
    // open.
    if (chat->channel.state != kChannelNone || chat->node_status != master::kOnl ||
        (chat->opener.state != kOpenerNone && chat->opener.state != kOpenerOpened)) {
      return;
    }
    // Looks at the newest message, as new ones are appended at the back. A recent conversation is
    // restored even if nobody asked for it.
    const bool isActive = !chat->history.empty() && Now() - chat->history.back()->time < kActiveChatAge;
    bool pending = false;
    // An own message without a status still has to reach the peer, which is reason enough to open
    // the chat.
    for (const chat::MessagePtr& message : chat->history) pending = pending || (message->mine && message->st.empty());
    logger.Debug("#chat need_chat=%d isActive=%d pending=%d", chat->need_chat, isActive, pending);
    if (!chat->need_chat && !isActive && !pending) {
      logger.Debug("#chat no need to restore chat");
      return;
    }
    chat->need_chat = true;
    // Gives the new series of attempts its full number of retries.
    chat->opener.attempts = 0;
    Chat_NewAttemptAfterDelay_Locked(*chat, options_.reopen_delay_ms);
  }
  UpdateChat(chat);
}

// A chat has a single timer, shared by the request timeout, the wait after an ack and the delay
// before a new attempt. Setting it replaces the previous one. Returns false if nothing was
// scheduled; without an active loop the old timer is left as it was.
bool Session::ChatManager::SetChatTimerLocked(Chat& chat, int64_t delayMs, std::function<void()> task) {
  Delegate* delegate = delegate_;
  if (delegate == nullptr) return false;
  Core::WorkLoop::Ptr loop = delegate->GetWorkLoop();
  if (!loop || !loop->IsActive()) return false;
  if (chat.opener.timer != 0) loop->Cancel(chat.opener.timer);
  chat.opener.timer = loop->PerformAfter(delayMs, std::move(task));
  return chat.opener.timer != 0;
}

void Session::ChatManager::CancelChatTimerLocked(Chat& chat) {
  if (chat.opener.timer == 0) return;
  Delegate* delegate = delegate_;
  Core::WorkLoop::Ptr loop = delegate != nullptr ? delegate->GetWorkLoop() : nullptr;
  if (loop) loop->Cancel(chat.opener.timer);
  // Forgotten even when there is no loop to cancel it on, so a stale id is not cancelled later.
  chat.opener.timer = 0;
}

void Session::ChatManager::Chat_NewAttemptAfterDelay_Locked(Chat& chat, int64_t delayMs) {
  NX_LOGGER(kLogChannel);
  chat.opener.state = kOpenerDelayed;
  const std::string nid = chat.nid;
  // Without a timer nothing would ever take the chat out of the delayed state, and it would show
  // as connecting for good; hence the change to failed.
  if (!SetChatTimerLocked(chat, delayMs, [this, nid] { Master_NewConnectAttempt(nid); })) {
    chat.opener.state = kOpenerFailed;
    logger.Info("#chat need to make a new attempt to open chat but failed to do it.");
  }
}

// ---- Opening through the master server -------------------------------------

bool Session::ChatManager::StartOpeningAttempt(const TPtrChat& chat, std::unique_lock<std::mutex>& lock) {
  // Expects the lock held and returns with it released, on success and on failure, so a caller
  // must not touch the record afterwards without locking again.
  const std::string nid = chat->nid;
  chat->opener.state = kOpenerRequested;
  // fetch_add returns the old value: with req_id at 4 this attempt gets 5 and the field holds 5.
  // Answers and timeouts carry their id, so one that still brings 4 is ignored.
  const int32_t id = chat->opener.req_id.fetch_add(1) + 1;
  // Set before the request goes out, so that even an immediate answer finds the timer and can
  // cancel or replace it.
  SetChatTimerLocked(*chat, options_.open_timeout_ms, [this, nid, id] { Master_OnChatOpenError(nid, kTimeoutWord, id); });
  // Released before the delegate is called: the answer handlers lock mutex_ and would deadlock if
  // one ran during the call.
  lock.unlock();
  const bool ok = Master_SendChatOpenRequest(nid, id);
  if (!ok) {
    lock.lock();
    chat->opener.state = kOpenerFailed;
    // Otherwise the timeout would later report an error for a request that was not sent.
    CancelChatTimerLocked(*chat);
    lock.unlock();
    ScheduleCheckStatus(nid, options_.check_opened_ms);
  }
  UpdateChat(chat);
  return ok;
}

bool Session::ChatManager::Master_SendChatOpenRequest(const std::string& nid, int32_t id) {
  Delegate* delegate = delegate_;
  if (delegate == nullptr) return false;
  // The three callbacks below are, in order, for the ack, the OK and the error. They take the nid
  // and request id by value, and the handlers use the id to tell a current answer from an outdated
  // one.
  Json::Value request(Json::objectValue);
  request[master::kCmd] = master::kChatOpen;
  request[master::kNid] = nid;
  return delegate->ChatRequestsMaster(
      request, [this, nid, id](const Json::Value&) { Master_OnChatOpenAck(nid, id); },
      [this, nid, id](const Json::Value& response) { Master_OnChatOpenOk(nid, response, id); },
      [this, nid, id](const std::string& word, const Json::Value&) { Master_OnChatOpenError(nid, word, id); });
}

void Session::ChatManager::Master_NewConnectAttempt(const std::string& nid) {
  NX_LOGGER(kLogChannel);
  TPtrChat chat = GetOrCreateChat(nid);
  std::unique_lock<std::mutex> lock(mutex_);
  // The timer may have fired while another thread changed the state, for instance in Deactivate;
  // the attempt is then no longer wanted.
  if (chat->opener.state != kOpenerDelayed) return;
  if (chat->node_status != master::kOnl) {
    logger.Debug("#chat can't make a new attempt to open chat with node %s - node is not online (%s)", nid.c_str(),
                 chat->node_status.c_str());
    // Back to none, because a chat left as delayed with no timer would be passed over by the next
    // status check.
    chat->opener.state = kOpenerNone;
    lock.unlock();
    ScheduleCheckStatus(nid, options_.check_soon_ms);
    return;
  }
  StartOpeningAttempt(chat, lock);
}

void Session::ChatManager::Master_OnChatOpenAck(const std::string& nid, int32_t id) {
  TPtrChat chat = FindChat(nid);
  if (!chat) return;
  std::lock_guard<std::mutex> lock(mutex_);
  if (id != chat->opener.req_id) return;
  // Replaces the request timeout with the one for an acknowledged request. It keeps the same id,
  // so an expiry is still matched to this attempt.
  SetChatTimerLocked(*chat, options_.open_ack_timeout_ms,
                     [this, nid, id] { Master_OnChatOpenError(nid, kTimeoutWord, id); });
}

void Session::ChatManager::Master_OnChatOpenOk(const std::string& nid, const Json::Value&, int32_t id) {
  NX_LOGGER(kLogChannel);
  TPtrChat chat = FindChat(nid);
  if (!chat) return;
  {
    std::lock_guard<std::mutex> lock(mutex_);
    if (id != chat->opener.req_id) {
      logger.Debug("#chat with node %s: got OK on chat_open but previous request was canceled. state.opener=%d",
                   nid.c_str(), chat->opener.state);
      return;
    }
    // OK ends the wait for the master server but brings no channel yet. The check scheduled below
    // starts over if there is still none by then.
    if (chat->opener.state == kOpenerRequested) {
      chat->opener.state = kOpenerOpened;
      CancelChatTimerLocked(*chat);
    } else {
      logger.Debug("#chat with node %s: got OK on chat_open but we in different state already: state.opener=%d",
                   nid.c_str(), chat->opener.state);
    }
  }
  ScheduleCheckStatus(nid, options_.check_opened_ms);
  UpdateChat(chat);
}

// Handles refusals from the master server and timeouts alike. Depending on the word the chat gives
// up, waits for the node or tries again.
void Session::ChatManager::Master_OnChatOpenError(const std::string& nid, const std::string& word, int32_t id) {
  NX_LOGGER(kLogChannel);
  logger.Debug("#chat peer_node_id=%s error=<%s>, req_id=%d", nid.c_str(), word.c_str(), id);
  TPtrChat chat = FindChat(nid);
  if (!chat) return;
  {
    std::unique_lock<std::mutex> lock(mutex_);
    if (id != chat->opener.req_id) {
      logger.Debug("#chat request %d was cancelled.", id);
      return;
    }
    CancelChatTimerLocked(*chat);
    // The opener has moved on, as when an ack that came after the OK set a new timer and that
    // timer ran out. The state is left alone and a status check decides what is next.
    if (chat->opener.state != kOpenerRequested) {
      lock.unlock();
      ScheduleCheckStatus(nid, options_.check_opened_ms);
      return;
    }
    chat->opener.state = kOpenerFailed;
    if (word == master::kNodeCantChat) {
      logger.Info("#chat failed to start chat with node %s - node can't chat.", nid.c_str());
      // No retry follows. The state stays until UpdateNodeStatus sees the node leave online, or
      // the session is launched, deactivated or terminated.
      chat->opener.state = kOpenerCantChat;
    } else if (word == master::kNodeOffline) {
      const std::string status = GetNodeStatus(nid);
      // The master server has just called the node offline, so an unknown status is stored as off;
      // left empty, it would be asked for again.
      chat->node_status = status.empty() ? master::kOff : status;
      lock.unlock();
      ScheduleCheckStatus(nid, options_.check_waiting_ms);
    } else if (word == master::kNodeBad) {
      logger.Error("#chat Attempt to open chat with node %s failed (error: %s)", nid.c_str(), word.c_str());
    } else {
      logger.Warning("#chat Failed to open chat with node %s (error: %s)", nid.c_str(), word.c_str());
      if (word != master::kCommandInvalid) {
        const int32_t before = chat->opener.attempts++;
        // Compares the count before this failure. With kMaxRetries at 3, failures one to three see
        // 0, 1 and 2 and are retried, while the fourth sees 3 and leaves the chat failed: four
        // attempts in total.
        if (before < kMaxRetries) Chat_NewAttemptAfterDelay_Locked(*chat, options_.retry_delay_ms);
      }
    }
  }
  UpdateChat(chat);
}

// ---- Session operations ------------------------------------------------------

bool Session::ChatManager::Launch(Delegate* delegate) {
  delegate_ = delegate;
  if (delegate == nullptr) return false;
  std::lock_guard<std::mutex> lock(mutex_);
  for (auto& [nid, chat] : chats_) {
    chat->opener.attempts = 0;
    // Attempts under way keep their state, as their timers and answers rely on it. Clearing the
    // others lets the check below reopen chats that had failed.
    if (chat->opener.state != kOpenerRequested && chat->opener.state != kOpenerDelayed) {
      chat->opener.state = kOpenerNone;
    }
    ScheduleCheckStatus(nid, options_.check_soon_ms);
    // Called directly with mutex_ held, so the delegate must not call back into a method that
    // locks it.
    delegate->ChatUpdatedMessageStatus(nid, chat->status, HistoryToJson(*chat));
  }
  return true;
}

// Stops the opening of chats but leaves channels as they are, so a ready chat stays ready.
// Terminate closes those as well.
void Session::ChatManager::Deactivate() {
  std::vector<TPtrChat> chats;
  {
    std::lock_guard<std::mutex> lock(mutex_);
    for (auto& [nid, chat] : chats_) {
      chat->opener.attempts = 0;
      chat->opener.state = kOpenerNone;
      // Makes answers and timeouts of the current request outdated, including those already
      // waiting for the lock.
      chat->opener.req_id.fetch_add(1);
      CancelChatTimerLocked(*chat);
      // Collected for the loop below, since UpdateChat takes the lock itself.
      chats.push_back(chat);
    }
  }
  for (const TPtrChat& chat : chats) UpdateChat(chat);
}

void Session::ChatManager::Terminate() {
  NX_LOGGER(kLogChannel);
  std::vector<TPtrChat> chats;
  std::vector<IO::Transport::Ptr> transports;
  {
    std::lock_guard<std::mutex> lock(mutex_);
    logger.Debug("#chat terminating %d chats...", static_cast<int>(chats_.size()));
    for (auto& [nid, chat] : chats_) {
      // Moved out of the record under the lock and shut down after it is released, so no Shutdown
      // call runs with mutex_ held.
      if (chat->channel.transport) transports.push_back(std::move(chat->channel.transport));
      chat->channel.transport.reset();
      chat->channel.state = kChannelNone;
      chat->channel.handshake = 0;
      chat->need_chat = false;
      chat->opener.attempts = 0;
      chat->opener.req_id.fetch_add(1);
      chat->opener.state = kOpenerNone;
      CancelChatTimerLocked(*chat);
      chats.push_back(chat);
    }
  }
  if (!transports.empty()) {
    logger.Debug("#chat closing %d chat channels...", static_cast<int>(transports.size()));
    for (const IO::Transport::Ptr& transport : transports) transport->Shutdown();
  }
  // Must come before delegate_ is cleared, or the final status changes would reach nobody.
  for (const TPtrChat& chat : chats) UpdateChat(chat);
  delegate_ = nullptr;
  // A channel taken out of its record may still be read on its receive
  // thread; none may run once the session is gone.
  EndReaders();
}

void Session::ChatManager::UpdateNodeStatus(const std::string& nid, const std::string& status) {
  TPtrChat chat = FindChat(nid);
  if (!chat) return;
  {
    std::lock_guard<std::mutex> lock(mutex_);
    chat->node_status = status;
    const int32_t opener = chat->opener.state;
    // Once the node is no longer online, the result of an earlier attempt says nothing about the
    // next time it is. Without this reset a failed or refused chat would be skipped by
    // CheckChatStatus when the node returns. Requested and delayed attempts end through their own
    // callbacks.
    if (status != master::kOnl &&
        (opener == kOpenerOpened || opener == kOpenerFailed || opener == kOpenerCantChat)) {
      chat->opener.attempts = 0;
      chat->opener.state = kOpenerNone;
    }
  }
  UpdateChat(chat);
  ScheduleCheckStatus(nid, options_.check_after_change_ms);
}

// ---- Control clients' operations -------------------------------------------

bool Session::ChatManager::Gui_OpenChat(const std::string& nid) {
  TPtrChat chat = GetOrCreateChat(nid);
  std::unique_lock<std::mutex> lock(mutex_);
  if (chat->opener.state == kOpenerRequested) return true;
  chat->need_chat = true;
  chat->opener.attempts = 0;
  if (chat->status == kIdle) return StartOpeningAttempt(chat, lock);
  lock.unlock();
  ScheduleCheckStatus(nid, options_.check_soon_ms);
  return false;
}

// True is returned if the message went to a ready channel and the send succeeded. False does not
// mean it was lost: with no ready channel it is stored and waits there, and the pending message
// makes the status check reopen the chat.
bool Session::ChatManager::Gui_SendMsg(const std::string& nid, const std::string& mid, const std::string& text) {
  NX_LOGGER(kLogChannel);
  auto message = std::make_shared<chat::Message>();
  message->id = mid;
  message->time = Now();
  message->mine = true;
  message->text = text;
  Delegate* delegate = delegate_;
  const std::string from = delegate != nullptr ? delegate->GetNodeId() : std::string();
  // A packet the peer would refuse would restart the channel after every
  // handshake that resends it: such a message is neither stored nor sent.
  if (text.empty()) {
    // The peer drops an empty text without acknowledging it, so it would stay
    // waiting and go out again after every handshake.
    logger.Error("#chat message to node %s has no text", nid.c_str());
    logger.Error("#chat Failed to add message with ID <%s> to chat history. Won't send it either.", mid.c_str());
    return false;
  }
  // The limit applies to the whole packet body, so the node ids and the message id use up part of
  // it along with the text.
  const size_t bodyBytes = ChatMsgBodyBytes(from, nid, mid, text);
  if (bodyBytes > kMaxBodyBytes) {
    logger.Error("#chat message to node %s is too long: %zu bytes in its packet, at most %u", nid.c_str(),
                 bodyBytes, kMaxBodyBytes);
    logger.Error("#chat Failed to add message with ID <%s> to chat history. Won't send it either.", mid.c_str());
    return false;
  }
  TPtrChat chat = GetOrCreateChat(nid);
  std::unique_lock<std::mutex> lock(mutex_);
  if (!AddMessageLocked(*chat, message)) {
    logger.Error("#chat Failed to add message with ID <%s> to chat history. Won't send it either.", mid.c_str());
    return false;
  }
  // Posted while the lock is held, so messages from two threads are handed to the loop in the
  // order in which they entered the history.
  InformChatMessage(delegate, nid, MessageToJson(*message));
  chat->need_chat = true;
  if (Channel_IsReadyLocked(*chat)) {
    // The tag and a copy of the transport are taken under the lock, and the sending happens
    // without it. The copy stays usable even if Terminate empties the record meanwhile.
    const std::string tag = NextTagLocked(*chat);
    IO::Transport::Ptr transport = chat->channel.transport;
    lock.unlock();
    return Channel_SendChatMsg(transport, tag, from, nid, mid, text);
  }
  logger.Warning("#chat Attempt to send message to node %s but chat is inactive.", nid.c_str());
  lock.unlock();
  ScheduleCheckStatus(nid, options_.check_after_change_ms);
  return false;
}

// Stores a status and tells the peer. False means the chat is unknown or has no ready channel, and
// then nothing is stored, so the two sides don't differ.
bool Session::ChatManager::Gui_SetMsgStatus(const std::string& nid, const std::string& mid,
                                            const std::string& status) {
  TPtrChat chat = FindChat(nid);
  if (!chat) return false;
  std::unique_lock<std::mutex> lock(mutex_);
  if (!Channel_IsReadyLocked(*chat)) return false;
  auto found = chat->history_index.find(mid);
  // An unknown id or a repeated status counts as done, and no second ack is sent.
  if (found == chat->history_index.end() || found->second->st == status) return true;
  // A copy of the pointer, not a reference into the index: SetMessageStatusLocked may drop this
  // very message to make room, which would remove the index entry.
  const chat::MessagePtr message = found->second;
  SetMessageStatusLocked(*chat, message, status);
  const std::string tag = NextTagLocked(*chat);
  IO::Transport::Ptr transport = chat->channel.transport;
  lock.unlock();
  Channel_SendChatAck(transport, tag, mid, status);
  return true;
}

// Leaves both outputs untouched when the chat is unknown. The status is the one stored by the last
// UpdateChat, and it is read under the same lock as the history, so the two belong together.
bool Session::ChatManager::Gui_GetChatHistory(const std::string& nid, std::string& status, Json::Value& history) {
  NX_LOGGER(kLogChannel);
  TPtrChat chat = FindChat(nid);
  if (!chat) {
    logger.Verbose("#chat with node %s not found", nid.c_str());
    return false;
  }
  std::lock_guard<std::mutex> lock(mutex_);
  status = chat->status;
  history = HistoryToJson(*chat);
  return true;
}

}  // namespace nexalis
