// The chat channel's packet reader and handlers, fed what a peer sends: the
// input is a list of records separated by "\n%%\n", each turned into bytes on
// the channel's link (or, for "O", a message a local client writes). The
// first byte of a record says what it is:
//   J  a chat packet whose JSON text is the rest (framed as a peer frames it)
//   W  raw link bytes: headers and bodies cut wherever the rest cuts them
//   K  a packet of the kind in the next 4 bytes whose body is the remainder
//   M  "chat_msg" with mid TAB text      A  "chat_ack" with mid TAB st
//   H  "chat_hello" request with tag TAB proto (a decimal number, or none)
//   R  answer to our "chat_hello" with the rest as its "err"
//   O  an own message mid TAB text       B  the link ends; a new one comes
// The link is an in-memory transport that serves the channel's receives on
// the fuzzer's thread and records what the channel sends. After each packet:
// the history stays within its bounds and changes only by drops of messages
// nothing more is expected of, one status change and one new message whose
// id it did not hold; the client sees each new message once, as stored; an
// acknowledgement goes out only for a stored message; every packet sent is a
// well-formed chat packet; a packet that carries nothing (other kind, other
// data type) changes nothing; and what the M, A, H and O records carried is
// what the history, the clients and the answers show.
#include <algorithm>
#include <atomic>
#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <deque>
#include <iterator>
#include <map>
#include <mutex>
#include <memory>
#include <optional>
#include <set>
#include <string>
#include <utility>
#include <vector>

#include <json/value.h>

#include "common/core/Errno.h"
#include "common/core/Logging.h"
#include "common/core/WorkLoop.h"
#include "common/jsontext/TextReader.h"
#include "common/settings/JsonText.h"
#include "daemon/account/ChatManager.h"

namespace {

using namespace nexalis;

constexpr const char* kOwn = "1001";
constexpr const char* kPeer = "1002";
constexpr int64_t kTime = 1700000000;  // s: every message's time
constexpr size_t kMaxHistory = 6;
constexpr size_t kMaxHistoryBytes = 1024;  // bytes
constexpr uint32_t kChatKind = 8;
constexpr const char kSeparator[] = "\n%%\n";

[[noreturn]] void Fail(const char* what) {
  std::fprintf(stderr, "ChatChannel_fuzz: %s\n", what);
  std::abort();
}

std::string LE32(uint32_t value) {
  std::string bytes(4, '\0');
  for (int i = 0; i < 4; ++i) bytes[i] = static_cast<char>((value >> (8 * i)) & 0xFF);
  return bytes;
}

uint32_t ReadLE32(const std::string& bytes, size_t at) {
  uint32_t value = 0;
  for (int i = 3; i >= 0; --i) value = value << 8 | static_cast<unsigned char>(bytes[at + i]);
  return value;
}

std::string Packet(uint32_t kind, const std::string& body) {
  return LE32(kind) + LE32(static_cast<uint32_t>(body.size())) + body;
}

std::string JsonPacket(const std::string& text) { return Packet(kChatKind, std::string(1, '\0') + text + '\0'); }

// Serves the channel's one outstanding receive from the bytes the records put
// on the link, on the calling thread; sends succeed and are kept.
class LinkTransport : public IO::Transport {
 public:
  void Put(const std::string& bytes) { link_ += bytes; }
  // Whether the link holds enough bytes for the receive waiting.
  bool Ready() const { return pending_ && !dead_ && link_.size() - position_ >= pending_->first; }
  // Serves the receive waiting when the link holds enough bytes for it.
  bool ServeOne() {
    if (!Ready()) return false;
    auto [wanted, callback] = std::move(*pending_);
    pending_.reset();
    buffer_.assign(link_, position_, wanted);
    position_ += wanted;
    ++served_;
    callback(buffer_.data(), wanted, 0);
    return true;
  }
  // The peer closes the link: a receive waiting gets what is left, short.
  void End() {
    if (!pending_ || dead_) return;
    auto [wanted, callback] = std::move(*pending_);
    pending_.reset();
    buffer_.assign(link_, position_, std::string::npos);
    position_ = link_.size();
    callback(buffer_.data(), buffer_.size(), Compat::kECONNRESET);
  }
  // Whether the next record's bytes start a packet: a header is awaited and
  // nothing is left over.
  // The channel asks for a header, then for its body, and so on.
  bool Aligned() const { return pending_ && served_ % 2 == 0 && position_ == link_.size() && !dead_; }
  bool Reading() const { return pending_.has_value() && !dead_; }
  std::string TakeSent() { return std::exchange(sent_, std::string()); }

  void Shutdown() override { dead_ = true; }
  std::string GetDescription() override { return "link"; }
  int GetType() override { return 0; }
  bool IsOpen() override { return !dead_; }
  IO::Socket::Ptr GetSocket() override { return nullptr; }
  void GetStatistics(uint64_t& received, uint64_t& sent) override { received = sent = 0; }
  void SetDirection(Direction direction) override { direction_ = direction; }
  Direction GetDirection() override { return direction_; }
  int Send(const char* data, size_t length) override {
    if (dead_) return -1;
    sent_.append(data, length);
    return static_cast<int>(length);
  }
  int Send(const char* data, size_t length, int& error) override {
    error = 0;
    return Send(data, length);
  }
  bool Send(const char* data, size_t length, OnSent callback) override {
    if (dead_) return false;
    sent_.append(data, length);
    callback(length, 0);
    return true;
  }
  bool Recv(size_t, OnRecv) override { return false; }
  bool RecvExact(size_t size, OnRecv callback) override {
    if (dead_ || pending_) return false;
    pending_.emplace(size, std::move(callback));
    return true;
  }
  bool RecvUntil(char, OnRecv) override { return false; }
  bool RecvUntilChars(std::string, OnRecv) override { return false; }

 private:
  std::string link_;
  size_t position_ = 0;
  uint64_t served_ = 0;  // receives served
  std::string buffer_;
  std::string sent_;
  std::optional<std::pair<size_t, OnRecv>> pending_;
  bool dead_ = false;
  Direction direction_ = Direction::Unknown;
};

// The packets the channel sent, each checked for the format; aborts on a
// malformed one.
std::vector<Json::Value> SentPackets(const std::string& bytes) {
  std::vector<Json::Value> packets;
  size_t at = 0;
  while (at < bytes.size()) {
    if (bytes.size() - at < 8) Fail("a sent packet is cut in its header");
    if (ReadLE32(bytes, at) != kChatKind) Fail("a sent packet is not of the chat kind");
    const uint32_t length = ReadLE32(bytes, at + 4);
    if (length < 2 || length > Session::ChatManager::kMaxBodyBytes) Fail("a sent body length is out of bounds");
    if (bytes.size() - at - 8 < length) Fail("a sent packet is shorter than its header says");
    const std::string body = bytes.substr(at + 8, length);
    at += 8 + length;
    if (body.front() != '\0' || body.back() != '\0') Fail("a sent body is not JSON data with its terminator");
    const std::string text = body.substr(1, body.size() - 2);
    if (text.find('\0') != std::string::npos) Fail("a sent JSON text holds a zero byte");
    Json::Value parsed;
    if (!JSON::ParseText(text, parsed) || !parsed.isObject()) Fail("a sent JSON text does not read back as an object");
    const Json::Value& value = parsed;  // read without adding members
    const std::string cmd = value["cmd"].isString() ? value["cmd"].asString() : std::string();
    auto nonEmpty = [&value](const char* key) { return value[key].isString() && !value[key].asString().empty(); };
    if (cmd == "chat_ack") {
      if (!nonEmpty("mid") || !nonEmpty("st") || !nonEmpty("tag")) Fail("a sent chat_ack lacks a member");
    } else if (cmd == "chat_msg") {
      if (!nonEmpty("mid") || !nonEmpty("tag") || !value["body"].isObject() || !value["body"]["text"].isString() ||
          !value["from"].isObject() || value["from"]["nid"] != kOwn || !value["to"].isObject() ||
          value["to"]["nid"] != kPeer) {
        Fail("a sent chat_msg lacks a member");
      }
    } else if (cmd == "chat_hello") {
      const bool answer = value["err"].isString();
      const bool request = value["proto"] == Json::Value(1) && value["supported"].isArray() && nonEmpty("tag");
      if (answer == request) Fail("a sent chat_hello is neither a request nor an answer");
    } else {
      Fail("a sent packet has an unknown command");
    }
    packets.push_back(std::move(parsed));
  }
  return packets;
}

size_t EntryBytes(const Json::Value& entry) { return Settings::JsonText::Compact(entry).size() + 1; }

bool Undroppable(const Json::Value& entry) { return entry["mine"].asBool() && !entry.isMember("st"); }

std::vector<std::string> Split(const std::string& text, size_t parts) {
  std::vector<std::string> out;
  size_t at = 0;
  while (out.size() + 1 < parts) {
    const size_t tab = text.find('\t', at);
    if (tab == std::string::npos) break;
    out.push_back(text.substr(at, tab - at));
    at = tab + 1;
  }
  out.push_back(text.substr(at));
  out.resize(parts);
  return out;
}

struct Record {
  char type = 0;
  std::string rest;
};

std::vector<Record> Records(const uint8_t* data, size_t size) {
  const std::string input(reinterpret_cast<const char*>(data), size);
  const size_t separator = std::strlen(kSeparator);
  std::vector<Record> records;
  size_t at = 0;
  while (at <= input.size()) {
    size_t end = input.find(kSeparator, at);
    if (end == std::string::npos) end = input.size();
    if (end > at) records.push_back({input[at], input.substr(at + 1, end - at - 1)});
    at = end + separator;
  }
  return records;
}

// The session as the chat manager sees it: its notifications run on one work
// loop kept for the whole process (a loop per input costs more than the
// packets), and the messages reported to the clients are kept.
class Clients : public Session::ChatManager::Delegate {
 public:
  Clients() : loop_(Core::WorkLoop::Create("chat-fuzz")) { loop_->Launch(1); }

  // Runs what the manager posted so far.
  void Drain() { loop_->PerformSync([] {}); }
  // How often the manager took the loop (to post to it): a step that did not
  // take it needs no drain.
  uint64_t Asked() const { return asked_; }
  // Drops the delayed status checks of a manager that goes.
  void Forget() {
    Drain();
    loop_->CancelAll();
    std::lock_guard<std::mutex> lock(mutex_);
    entries_.clear();
  }
  // The messages reported since the last call.
  std::vector<Json::Value> TakeEntries() {
    std::lock_guard<std::mutex> lock(mutex_);
    return std::exchange(entries_, {});
  }

  Session::InfoRecord GetSessionInfo() override { return {}; }
  Core::WorkLoop::Ptr GetWorkLoop() override {
    ++asked_;
    return loop_;
  }
  nexalis::SSL::Context GetSSLContext() override { return {}; }
  std::string GetNodeId() override { return kOwn; }
  std::string GetSessionName() override { return "chat-fuzz"; }
  Settings::User::Ptr GetUserSettings() override { return nullptr; }
  void ChatUpdatedStatus(const std::string&, const std::string&) override {}
  void ChatReceivedMessage(const std::string& nid, const Json::Value& entry) override {
    if (nid != kPeer) Fail("a message was reported for another node");
    std::lock_guard<std::mutex> lock(mutex_);
    entries_.push_back(entry);
  }
  void ChatUpdatedMessageStatus(const std::string&, const std::string&, const Json::Value&) override {}
  bool ChatRequestsMaster(const Json::Value&, JSON::Connection::OnAck, JSON::Connection::OnResponse,
                          JSON::Connection::OnError) override {
    return false;
  }
  std::string ChatWantsNodeStatus(const std::string&) override { return "onl"; }
  bool ChatWantsSessionActive() override { return true; }

 private:
  Core::WorkLoop::Ptr loop_;
  std::atomic<uint64_t> asked_{0};
  std::mutex mutex_;
  std::vector<Json::Value> entries_;
};

class Run {
 public:
  explicit Run(Clients& clients) : clients_(clients), chats_(Options()) { chats_.Launch(&clients_); }
  ~Run() {
    if (link_) link_->End();
    chats_.Terminate();
    clients_.Forget();
  }
  Run(const Run&) = delete;
  Run& operator=(const Run&) = delete;

  void Apply(const Record& record) {
    if (!link_ || !link_->Reading()) {
      const uint64_t asked = clients_.Asked();
      Establish();
      // What a new link reported belongs to no record.
      if (clients_.Asked() != asked) clients_.Drain();
      clients_.TakeEntries();
      history_ = History();
    }
    // Only the steps and a new link change the history.
    const Json::Value before = history_;
    const bool aligned = link_->Aligned();
    bool inert = false;  // the record's bytes carry nothing the channel acts on
    sent_.clear();
    told_.clear();
    switch (record.type) {
      case 'J':
        link_->Put(JsonPacket(record.rest));
        break;
      case 'W':
        link_->Put(record.rest);
        break;
      case 'K': {
        const std::string kind = record.rest.substr(0, 4);
        const std::string body = record.rest.size() > 4 ? record.rest.substr(4) : std::string();
        const uint32_t value = kind.size() == 4 ? ReadLE32(kind, 0) : kChatKind + 1;
        link_->Put(Packet(value, body));
        inert = aligned && !body.empty() && (value != kChatKind || body[0] != '\0');
        break;
      }
      case 'M': {
        const auto fields = Split(record.rest, 2);
        link_->Put(JsonPacket(Settings::JsonText::Compact(ChatMsg(fields[0], fields[1]))));
        break;
      }
      case 'A': {
        const auto fields = Split(record.rest, 2);
        Json::Value ack(Json::objectValue);
        ack["cmd"] = "chat_ack";
        ack["mid"] = fields[0];
        ack["st"] = fields[1];
        link_->Put(JsonPacket(Settings::JsonText::Compact(ack)));
        break;
      }
      case 'H': {
        const auto fields = Split(record.rest, 2);
        Json::Value hello(Json::objectValue);
        hello["cmd"] = "chat_hello";
        hello["tag"] = fields[0];
        if (!fields[1].empty()) {
          hello["proto"] = static_cast<Json::Int64>(std::strtoll(fields[1].c_str(), nullptr, 10));
        }
        hello["supported"] = Json::Value(Json::arrayValue);
        link_->Put(JsonPacket(Settings::JsonText::Compact(hello)));
        break;
      }
      case 'R': {
        Json::Value answer(Json::objectValue);
        answer["cmd"] = "chat_hello";
        answer["err"] = record.rest;
        link_->Put(JsonPacket(Settings::JsonText::Compact(answer)));
        break;
      }
      case 'O': {
        const auto fields = Split(record.rest, 2);
        Step([&] { chats_.Gui_SendMsg(kPeer, fields[0], fields[1]); });
        break;
      }
      case 'B':
        Step([&] { link_->End(); });
        break;
      default:
        return;
    }
    // One receive at a time: each handles at most one packet.
    while (link_->Ready()) Step([&] { link_->ServeOne(); });
    const Json::Value& after = history_;  // as the last step left it
    if (inert && (after != before || !sent_.empty() || !told_.empty())) {
      Fail("a packet that carries nothing changed the chat");
    }
    if (aligned) CheckRecord(record, before, after, sent_, told_);
  }

 private:
  static Session::ChatManager::Options Options() {
    Session::ChatManager::Options options;
    options.check_soon_ms = options.check_after_change_ms = options.check_broken_ms = 600000;
    options.check_waiting_ms = options.check_opened_ms = options.reopen_delay_ms = options.retry_delay_ms = 600000;
    options.max_history = kMaxHistory;
    options.max_history_bytes = kMaxHistoryBytes;
    options.now = [] { return kTime; };
    return options;
  }

  static Json::Value ChatMsg(const std::string& mid, const std::string& text) {
    Json::Value message(Json::objectValue);
    message["cmd"] = "chat_msg";
    message["tag"] = "peer-msg";
    message["from"]["nid"] = kPeer;
    message["to"]["nid"] = kOwn;
    message["mid"] = mid;
    message["body"]["text"] = text;
    return message;
  }

  // Runs one change and checks what it did.
  template <typename Change>
  void Step(Change&& change) {
    // Only the steps change the history: the last step's result is where
    // this one starts.
    const Json::Value before = std::move(history_);
    const uint64_t asked = clients_.Asked();
    change();
    if (clients_.Asked() != asked) clients_.Drain();
    history_ = History();
    const Json::Value& after = history_;
    const std::vector<Json::Value> sent = SentPackets(link_->TakeSent());
    const std::vector<Json::Value> entries = clients_.TakeEntries();
    CheckChange(before, after, sent, entries);
    sent_.insert(sent_.end(), sent.begin(), sent.end());
    told_.insert(told_.end(), entries.begin(), entries.end());
  }

  void Establish() {
    if (link_) link_->End();
    link_ = std::make_shared<LinkTransport>();
    bool ok = false;
    ok = chats_.Channel_HasEstablished(kPeer, link_);
    if (!ok) Fail("a new channel was not taken");
    const std::vector<Json::Value> sent = SentPackets(link_->TakeSent());
    if (sent.size() != 1 || sent[0]["cmd"] != "chat_hello" || sent[0].isMember("err")) {
      Fail("no hello on a new channel");
    }
  }

  Json::Value History() {
    std::string status;
    Json::Value history;
    if (!chats_.Gui_GetChatHistory(kPeer, status, history)) Fail("the chat is gone");
    return history;
  }

  // What any record may do to the history, the clients and the link.
  void CheckChange(const Json::Value& before, const Json::Value& after, const std::vector<Json::Value>& sent,
                   const std::vector<Json::Value>& entries) {
    size_t bytes = 0;
    std::set<std::string> ids;
    for (const Json::Value& entry : after) {
      bytes += SizeOf(entry);
      if (!ids.insert(entry["id"].asString()).second) Fail("the history holds an id twice");
      if (entry["time"] != Json::Value(static_cast<Json::Int>(static_cast<int32_t>(kTime)))) Fail("a time changed");
    }
    if (after.size() > kMaxHistory || bytes > kMaxHistoryBytes) Fail("the history passed its bounds");
    // Sizes of entries no longer held are not asked for again.
    for (auto it = sizes_.begin(); it != sizes_.end();) {
      it = ids.count(it->first) == 0 ? sizes_.erase(it) : std::next(it);
    }
    const std::map<std::string, const Json::Value*> old = ById(before);

    // After: old entries in their order (one may have a new status), then
    // at most one new one.
    const Json::Value* added = nullptr;
    std::optional<std::string> restated;
    Json::ArrayIndex from = 0;
    std::set<std::string> kept;
    for (const Json::Value& entry : after) {
      const std::string id = entry["id"].asString();
      auto found = old.find(id);
      if (found == old.end()) {
        if (added) Fail("two messages were added at once");
        added = &entry;
        continue;
      }
      if (added) Fail("a message was added before an older one");
      while (from < before.size() && before[from]["id"].asString() != id) ++from;
      if (from == before.size()) Fail("the history's order changed");
      ++from;
      kept.insert(id);
      if (entry != *found->second) {
        Json::Value same = entry;
        same.removeMember("st");
        Json::Value was = *found->second;
        was.removeMember("st");
        if (same != was || restated) Fail("a kept message changed more than one status");
        restated = id;
      }
    }
    for (const Json::Value& entry : before) {
      const std::string id = entry["id"].asString();
      if (kept.count(id) == 0 && Undroppable(entry) &&
          std::none_of(entries.begin(), entries.end(), [&id](const Json::Value& told) {
            return told["id"] == id && told.isMember("st");
          })) {
        Fail("an own message the peer never acknowledged was dropped");
      }
    }
    if (added && added->isMember("st") != !(*added)["mine"].asBool()) Fail("a new message has the wrong status");

    // Acknowledgements "recv" only for the message just stored.
    for (const Json::Value& packet : sent) {
      if (packet["cmd"] != "chat_ack") continue;
      if (!added || (*added)["mine"].asBool() || packet["mid"] != (*added)["id"] || packet["st"] != "recv") {
        Fail("an acknowledgement went out for a message that was not stored");
      }
    }
    if (added && !(*added)["mine"].asBool()) {
      size_t acks = 0;
      for (const Json::Value& packet : sent) acks += packet["cmd"] == "chat_ack" ? 1 : 0;
      if (acks != 1) Fail("a stored message was not acknowledged once");
    }
    // Messages go out only as the history holds them: own ones.
    for (const Json::Value& packet : sent) {
      if (packet["cmd"] != "chat_msg") continue;
      bool held = false;
      for (const Json::Value& entry : after) {
        held = held || (entry["id"] == packet["mid"] && entry["mine"] == true &&
                        entry["text"] == packet["body"]["text"]);
      }
      if (!held) Fail("a message went out that the history does not hold as written");
    }
    // What the clients were told: the new message as stored, or a new status.
    size_t told = 0;
    for (const Json::Value& entry : entries) {
      if (added && entry == *added) {
        ++told;
        continue;
      }
      auto found = old.find(entry["id"].asString());
      if (found == old.end() || !entry.isMember("st") || entry["st"] == (*found->second)["st"]) {
        Fail("the clients were told of a message that did not change");
      }
    }
    if (added && told != 1) Fail("a new message was not reported once");
  }

  // The entries of a history by id (the last of an id held twice).
  static std::map<std::string, const Json::Value*> ById(const Json::Value& history) {
    std::map<std::string, const Json::Value*> byId;
    for (const Json::Value& entry : history) byId[entry["id"].asString()] = &entry;
    return byId;
  }

  // The stored size of a history entry; remembered by id for as long as the
  // entry stays the same, as most steps leave most entries as they were.
  size_t SizeOf(const Json::Value& entry) {
    auto& [known, bytes] = sizes_[entry["id"].asString()];
    if (bytes == 0 || known != entry) {
      known = entry;
      bytes = EntryBytes(entry);
    }
    return bytes;
  }

  // What the structured records carried, when their packet started on a
  // packet boundary.
  void CheckRecord(const Record& record, const Json::Value& before, const Json::Value& after,
                   const std::vector<Json::Value>& sent, const std::vector<Json::Value>& entries) {
    const std::map<std::string, const Json::Value*> old = ById(before);
    const auto fields = Split(record.rest, 2);
    const std::string& mid = fields[0];
    const bool grew = after.size() > 0 && old.count(after[after.size() - 1]["id"].asString()) == 0;
    switch (record.type) {
      case 'M': {
        if (mid.empty() || fields[1].empty() || old.count(mid) != 0) {
          if (after != before || !sent.empty() || !entries.empty()) Fail("a message refused changed the chat");
          return;
        }
        if (!grew) {
          // Refused only when the history cannot take it without dropping
          // what it must keep.
          Json::Value entry(Json::objectValue);
          entry["id"] = mid;
          entry["mine"] = false;
          entry["time"] = static_cast<Json::Int>(static_cast<int32_t>(kTime));
          entry["text"] = fields[1];
          entry["st"] = "recv";
          size_t count = 1, bytes = EntryBytes(entry);
          for (const Json::Value& kept : before) {
            if (Undroppable(kept)) ++count, bytes += EntryBytes(kept);
          }
          if (count <= kMaxHistory && bytes <= kMaxHistoryBytes) Fail("a message that fits was refused");
          if (after != before || !sent.empty() || !entries.empty()) Fail("a message refused changed the chat");
          return;
        }
        const Json::Value& stored = after[after.size() - 1];
        if (stored["id"] != mid || stored["text"] != fields[1] || stored["mine"] != false || stored["st"] != "recv") {
          Fail("the stored message is not the one the packet carried");
        }
        return;
      }
      case 'A': {
        auto found = old.find(mid);
        if (fields[1].empty() || found == old.end() || (*found->second)["st"] == fields[1]) {
          if (after != before || !sent.empty() || !entries.empty()) Fail("an acknowledgement that changes nothing did");
          return;
        }
        if (entries.size() != 1 || entries[0]["id"] != mid || entries[0]["st"] != fields[1]) {
          Fail("a new status was not reported once");
        }
        for (const Json::Value& entry : after) {
          if (entry["id"] == mid && entry["st"] != fields[1]) Fail("a new status was not kept");
        }
        if (grew || !sent.empty()) Fail("an acknowledgement added or sent something");
        return;
      }
      case 'H': {
        const bool accepted = !fields[1].empty() && std::strtoll(fields[1].c_str(), nullptr, 10) == 1;
        if (sent.empty() || sent[0]["cmd"] != "chat_hello" || sent[0]["tag"] != mid ||
            sent[0]["err"] != (accepted ? "OK" : "not_supported")) {
          Fail("a hello was not answered as it asked");
        }
        if (after != before || !entries.empty()) Fail("a hello changed the history");
        return;
      }
      case 'O': {
        // The peer would drop an empty text unacknowledged.
        if (grew && fields[1].empty()) Fail("an own message without text was stored");
        if (!grew) return;
        const Json::Value& stored = after[after.size() - 1];
        if (stored["id"] != mid || stored["text"] != fields[1] || stored["mine"] != true) {
          Fail("the stored own message is not the one written");
        }
        for (const Json::Value& packet : sent) {
          if (packet["cmd"] == "chat_msg" && (packet["mid"] != mid || packet["body"]["text"] != fields[1])) {
            Fail("an own message went out changed");
          }
        }
        return;
      }
      default:
        return;
    }
  }

  Clients& clients_;
  Session::ChatManager chats_;
  std::shared_ptr<LinkTransport> link_;
  // What the record's steps sent and told the clients.
  std::vector<Json::Value> sent_;
  std::vector<Json::Value> told_;
  Json::Value history_;  // the history as the last step left it
  std::map<std::string, std::pair<Json::Value, size_t>> sizes_;  // by id: an entry and its size
};

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  // The channel's log lines cost more than the packets they report.
  static const bool quiet = [] {
    Core::Logging::SetLevel(0, 0);
    return true;
  }();
  (void)quiet;
  static Clients* const clients = new Clients();  // never destroyed: its loop outlives every input
  Run run(*clients);
  for (const Record& record : Records(data, size)) run.Apply(record);
  return 0;
}
