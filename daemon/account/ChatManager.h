// Chats between this computer and the account's other computers: one chat
// per peer node, opened by asking the master server for a channel to the
// peer ("chat_open"), run over the channel the peer connector then hands to
// the session, with the chat's history and message statuses kept in memory
// and reported to the local control clients through the delegate.
//
// The session calls Launch, Deactivate, Terminate, UpdateNodeStatus and
// Channel_HasEstablished on its work loop; control commands reach the Gui_
// operations. The channel's packet reader and handlers (ChatChannel.cpp) run
// on each channel transport's receive thread. One mutex guards every chat
// record; no packet is sent and no transport shut down while it is held.
#pragma once

#include <atomic>
#include <condition_variable>
#include <cstddef>
#include <cstdint>
#include <functional>
#include <list>
#include <map>
#include <memory>
#include <mutex>
#include <string>
#include <vector>

#include <json/value.h>

#include "common/io/Transport.h"
#include "common/json/Connection.h"
#include "daemon/session/Session.h"

namespace nexalis {

namespace chat {

// One message of a chat, shared by the history, its index and queued tasks.
struct Message {
  std::string id;     // chosen by the writing control client; unique in a chat
  int64_t time = 0;   // s since 1970, when this daemon added it
  bool mine = false;  // written on this computer
  std::string text;
  std::string st;  // empty until acknowledged ("recv") or set by a client
  // Bytes of its history entry in compact JSON, as counted in the chat's
  // history bytes; kept up to date while it is in a history.
  size_t entry_bytes = 0;
};
using MessagePtr = std::shared_ptr<Message>;

}  // namespace chat

class Session::ChatManager {
 public:
  class Delegate : public Session::Info {
   public:
    virtual void ChatUpdatedStatus(const std::string& nid, const std::string& status) = 0;
    virtual void ChatReceivedMessage(const std::string& nid, const Json::Value& entry) = 0;
    virtual void ChatUpdatedMessageStatus(const std::string& nid, const std::string& status,
                                          const Json::Value& history) = 0;
    // Sends a request to the master server; false (and no handler runs) when
    // the session has no master link or is not active.
    virtual bool ChatRequestsMaster(const Json::Value& request, JSON::Connection::OnAck onAck,
                                    JSON::Connection::OnResponse onResponse, JSON::Connection::OnError onError) = 0;
    virtual std::string ChatWantsNodeStatus(const std::string& nid) = 0;
    virtual bool ChatWantsSessionActive() = 0;
  };

  // Delays of status checks and opening attempts.
  static constexpr int64_t kCheckSoon = 1000;         // ms: after Launch, an open of a busy chat
  static constexpr int64_t kCheckAfterChange = 2000;  // ms: node status change, message on an inactive chat
  static constexpr int64_t kCheckBroken = 3000;       // ms: after a broken channel
  static constexpr int64_t kCheckWaiting = 5000;      // ms: session not active, answer "node_offline"
  static constexpr int64_t kCheckOpened = 10000;      // ms: answer "OK", failed request, unexpected answer
  static constexpr int64_t kReopenDelay = 15000;      // ms: a status check decided to reopen
  static constexpr int64_t kRetryDelay = 10000;       // ms: after an error answer (at most kMaxRetries)
  static constexpr int64_t kOpenTimeout = 30000;      // ms: waiting for the answer to "chat_open"
  static constexpr int64_t kOpenAckTimeout = 120000;  // ms: waiting after an interim "ACK"
  static constexpr int kMaxRetries = 2;               // automatic new attempts after error answers
  // A chat whose last message is younger than this is reopened when broken.
  static constexpr int64_t kActiveChatAge = 61;  // s
  // Messages kept per chat; beyond it the oldest acknowledged one is dropped.
  static constexpr size_t kMaxHistoryMessages = 1000;
  // Bytes of a chat's history entries (compact JSON, escapes included) kept
  // per chat; beyond it the oldest acknowledged messages are dropped. A
  // "chat_status" carrying the whole history then stays far below the
  // message channel's frame limit (16 MiB), whose CBOR encoding of an
  // entry is never longer than its JSON text.
  static constexpr size_t kMaxHistoryBytes = 8 << 20;  // bytes
  // Longest body of a chat packet a receiver reads; a longer one restarts
  // the channel. An own message whose "chat_msg" would exceed it is refused.
  static constexpr uint32_t kMaxBodyBytes = 1 << 20;  // bytes

  struct Options {
    int64_t check_soon_ms = kCheckSoon;
    int64_t check_after_change_ms = kCheckAfterChange;
    int64_t check_broken_ms = kCheckBroken;
    int64_t check_waiting_ms = kCheckWaiting;
    int64_t check_opened_ms = kCheckOpened;
    int64_t reopen_delay_ms = kReopenDelay;
    int64_t retry_delay_ms = kRetryDelay;
    int64_t open_timeout_ms = kOpenTimeout;
    int64_t open_ack_timeout_ms = kOpenAckTimeout;
    size_t max_history = kMaxHistoryMessages;
    size_t max_history_bytes = kMaxHistoryBytes;  // bytes
    // Seconds since 1970 for message times; empty: the system clock.
    std::function<int64_t()> now;
  };

  ChatManager();
  explicit ChatManager(Options options);
  ~ChatManager();
  ChatManager(const ChatManager&) = delete;
  ChatManager& operator=(const ChatManager&) = delete;

  // Binds the delegate and re-arms every chat; called at construction of the
  // session and after every accepted login.
  bool Launch(Delegate* delegate);
  // The session ends: every channel is shut down, the delegate released.
  void Terminate();
  // The master link is gone: every opening under way is abandoned.
  void Deactivate();
  // The node table reported a node's new status ("onl", "off", "del").
  void UpdateNodeStatus(const std::string& nid, const std::string& status);

  // Control clients' operations.
  bool Gui_OpenChat(const std::string& nid);
  bool Gui_SendMsg(const std::string& nid, const std::string& mid, const std::string& text);
  bool Gui_SetMsgStatus(const std::string& nid, const std::string& mid, const std::string& status);
  bool Gui_GetChatHistory(const std::string& nid, std::string& status, Json::Value& history);

  // ---- Chat channel (ChatChannel.cpp)
  // A channel with the use "chat" to the node is up.
  bool Channel_HasEstablished(const std::string& nid, IO::Transport::Ptr transport);

  // A message's history entry: "id", "mine", "time", "text", "st" when set.
  static Json::Value MessageToJson(const chat::Message& message);
  // The most bytes the body of a "chat_msg" packet with this message takes
  // on any channel (the longest tag counted), JSON escapes included.
  static size_t ChatMsgBodyBytes(const std::string& from, const std::string& to, const std::string& mid,
                                 const std::string& text);

  // The opener state of a node's chat (-1 when there is none), for tests.
  int GetOpenerStateForTesting(const std::string& nid);

 private:
  // States of a chat's channel.
  static constexpr int32_t kChannelNone = 0;
  static constexpr int32_t kChannelHandshake = 1;  // established, hellos under way
  static constexpr int32_t kChannelReady = 2;
  static constexpr int32_t kChannelWrongProto = 3;

  struct Chat {
    explicit Chat(std::string id) : nid(std::move(id)) {}
    const std::string nid;
    std::string status = "idle";
    std::string node_status;
    bool need_chat = false;
    struct {
      int32_t attempts = 0;
      int32_t state = 0;
      std::atomic<int32_t> req_id{0};
      uint64_t timer = 0;
    } opener;
    struct {
      IO::Transport::Ptr transport;
      int32_t state = kChannelNone;
      uint8_t handshake = 0;
      std::string tag_prefix;
      uint64_t tag_counter = 0;
    } channel;
    std::list<chat::MessagePtr> history;
    std::map<std::string, chat::MessagePtr> history_index;
    size_t history_bytes = 0;  // sum of the entry_bytes of history
  };
  using TPtrChat = std::shared_ptr<Chat>;

  // ---- Records
  TPtrChat GetOrCreateChat(const std::string& nid);
  TPtrChat FindChat(const std::string& nid);
  void UpdateChat(const TPtrChat& chat);
  std::string GetNodeStatus(const std::string& nid);
  void FillNodeStatusLocked(Chat& chat);
  // Appends a message (without a status); false for an empty or repeated id,
  // or a full history with nothing it may drop. The room is made for the
  // entry with `status`, the one the caller sets right after.
  bool AddMessageLocked(Chat& chat, const chat::MessagePtr& message, const std::string& status = std::string());
  // Drops the oldest droppable messages until `bytes` more fit the bounds
  // with `count` more messages; false, dropping nothing, when they would not
  // fit even with every droppable one gone.
  bool MakeRoomLocked(Chat& chat, size_t count, size_t bytes);
  // Sets a message's status, keeping the history's byte count (and bound)
  // when the message is in the history.
  void SetMessageStatusLocked(Chat& chat, const chat::MessagePtr& message, const std::string& status);
  static size_t EntryBytes(const chat::Message& message);
  static Json::Value HistoryToJson(const Chat& chat);
  int64_t Now() const;

  // ---- Status checks and the chat timer
  void ScheduleCheckStatus(const std::string& nid, int64_t delayMs);
  void CheckChatStatus(const std::string& nid);
  bool SetChatTimerLocked(Chat& chat, int64_t delayMs, std::function<void()> task);
  void CancelChatTimerLocked(Chat& chat);
  void Chat_NewAttemptAfterDelay_Locked(Chat& chat, int64_t delayMs);

  // ---- Opening through the master server
  // Entered with the lock held; releases it. The result of sending.
  bool StartOpeningAttempt(const TPtrChat& chat, std::unique_lock<std::mutex>& lock);
  void Master_NewConnectAttempt(const std::string& nid);
  bool Master_SendChatOpenRequest(const std::string& nid, int32_t id);
  void Master_OnChatOpenAck(const std::string& nid, int32_t id);
  void Master_OnChatOpenOk(const std::string& nid, const Json::Value& response, int32_t id);
  void Master_OnChatOpenError(const std::string& nid, const std::string& word, int32_t id);

  // ---- Channel (ChatChannel.cpp)
  void Channel_HasBroken(const std::string& nid, const IO::Transport::Ptr& transport, bool shutdown);
  bool Channel_RecvNextHeader(const std::string& nid, const IO::Transport::Ptr& transport);
  void Channel_RecvHeader(const std::string& nid, const IO::Transport::Ptr& transport, const char* data,
                          size_t length, int error);
  void Channel_RecvDataEx(const std::string& nid, const IO::Transport::Ptr& transport, const char* data,
                          size_t length, int error, bool known);
  bool Channel_DecodeDataPacket(const std::string& nid, const IO::Transport::Ptr& transport, const char* body,
                                size_t length);
  bool Channel_OnHello(const std::string& nid, const IO::Transport::Ptr& transport, const Json::Value& message);
  bool Channel_OnHelloRequest(const std::string& nid, const IO::Transport::Ptr& transport,
                              const Json::Value& message);
  bool Channel_OnHelloResponse(const std::string& nid, const IO::Transport::Ptr& transport,
                               const Json::Value& message, const std::string& word);
  bool Channel_OnChatMessage(const std::string& nid, const IO::Transport::Ptr& transport,
                             const Json::Value& message);
  bool Channel_OnAckMessage(const std::string& nid, const IO::Transport::Ptr& transport,
                            const Json::Value& message);
  using PendingMessages = std::vector<std::pair<chat::MessagePtr, std::string>>;
  // Unacknowledged own messages with fresh tags. Taken in the same locked step
  // that makes the channel ready, so a message sent just after is not sent twice.
  PendingMessages TakePendingLocked(Chat& chat);
  bool SendPendingMessages(const std::string& nid, const IO::Transport::Ptr& transport,
                           const PendingMessages& pending);
  void Channel_SetHandshakeBitLocked(Chat& chat, uint8_t bit);
  static bool Channel_IsReadyLocked(const Chat& chat);
  std::string NextTagLocked(Chat& chat);
  bool Channel_SendHelloResponse(const IO::Transport::Ptr& transport, const Json::Value& request,
                                 const std::string& word);
  static Json::Value ChatMsgJson(const std::string& tag, const std::string& from, const std::string& to,
                                 const std::string& mid, const std::string& text);
  bool Channel_SendChatMsg(const IO::Transport::Ptr& transport, const std::string& tag, const std::string& from,
                           const std::string& to, const std::string& mid, const std::string& text);
  bool Channel_SendChatAck(const IO::Transport::Ptr& transport, const std::string& tag, const std::string& mid,
                           const std::string& status);

  // Counts a receive callback of a channel while it runs, so Terminate can
  // wait until none runs on a receive thread any more.
  class ReaderScope {
   public:
    explicit ReaderScope(ChatManager& manager);
    ~ReaderScope();
    ReaderScope(const ReaderScope&) = delete;
    ReaderScope& operator=(const ReaderScope&) = delete;

   private:
    ChatManager& manager_;
  };
  // Shuts down every channel transport still alive (also those no longer in
  // a record) and waits until no receive callback runs.
  void EndReaders();

  const Options options_;
  std::mutex readersMutex_;  // readers_ and channels_
  std::condition_variable readersIdle_;
  int readers_ = 0;
  std::vector<std::weak_ptr<IO::Transport>> channels_;

  std::mutex mutex_;  // the map and every chat record
  std::map<std::string, TPtrChat> chats_;
  // Read from receive threads as well.
  std::atomic<Delegate*> delegate_{nullptr};
};

// Posts the delegate's ChatUpdatedStatus / ChatReceivedMessage on its work
// loop (their triggers may run on a receive thread or under the mutex).
void InformChatStatus(Session::ChatManager::Delegate* delegate, const std::string& nid, const std::string& status);
// The entry is the message's history entry, taken under the mutex.
void InformChatMessage(Session::ChatManager::Delegate* delegate, const std::string& nid, Json::Value entry);

// Writes one chat packet: kind 8, body = data type 0, compact JSON, 0.
bool Channel_SendJson(const IO::Transport::Ptr& transport, const Json::Value& value);

}  // namespace nexalis
