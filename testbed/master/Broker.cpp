/*
 * Brokers device connections and channels between two nodes: it sends them the commands for one
 * path after another and reads the outcome from the master's record of frames. Handlers answer a
 * node's request quickly and leave the long work to threads kept in threads_, which the destructor
 * joins. mutex_ guards the tables, changed_ wakes those who wait on them, and the lock is released
 * before a frame is sent or awaited. An entry goes from connecting through sharing to shared, may
 * pass through reconnecting and back, and ends as deleted; Publish pushes it when its state
 * differs from the one last pushed.
 */
#include "testbed/master/Broker.h"

#include <openssl/rand.h>

#include <algorithm>
#include <set>

#include "common/core/Tools.h"
#include "testbed/relay/RelayServer.h"

namespace nexalis::testbed {

namespace {

constexpr int64_t kWaitSlice = 100;  // ms, how often a wait looks at the broker's end
constexpr const char* kSessionTagPrefix = "master-";  // a request the session makes on its own

std::string Text(const Json::Value& object, const char* key) {
  if (!object.isObject()) return {};
  const Json::Value& value = object[key];
  return value.isString() ? value.asString() : std::string();
}

// Reads a decimal id: "42" goes 4, then 4 * 10 + 2. Empty text, or text with a character that is
// not a digit, gives 0.
uint64_t Number(const std::string& text) {
  uint64_t value = 0;
  for (char c : text) {
    if (c < '0' || c > '9') return 0;
    value = value * 10 + static_cast<uint64_t>(c - '0');
  }
  return value;
}

// Works one level deep: a member of changes replaces the whole member of that name, nested objects
// included. Changes that are null or no object leave the target as it is, which is how commands
// without overrides pass through.
void Merge(Json::Value& into, const Json::Value& changes) {
  if (!changes.isObject()) return;
  for (const std::string& name : changes.getMemberNames()) into[name] = changes[name];
}

// The path family of a path word, as "link" carries it.
std::string LinkWord(const std::string& word) {
  if (word == "direct1" || word == "direct2") return "direct";
  return word;
}

}  // namespace

// The handlers and observers capture this, so the destructor has to take them off the master
// before the members go away.
Broker::Broker(MasterServer& master, Options options) : master_(master), options_(std::move(options)) {
  master_.SetRequestHandler("reconnect_dev", [this](const std::string& nid, const Json::Value& request) {
    OnReconnectRequest(nid, request);
  });
  master_.SetRequestHandler("connect_remote_dev", [this](const std::string& nid, const Json::Value& request) {
    OnConnectRequest(nid, request);
  });
  master_.SetRequestHandler("disconnect_remote_dev", [this](const std::string& nid, const Json::Value& request) {
    OnDisconnectRequest(nid, request);
  });
  master_.SetRequestHandler("chat_open", [this](const std::string& nid, const Json::Value& request) {
    OnChatOpenRequest(nid, request);
  });
  master_.SetLoginObserver([this](const std::string& nid, const Json::Value& login) { OnLogin(nid, login); });
  master_.SetNoticeObserver([this](const std::string& nid, const Json::Value& notice) { OnNotice(nid, notice); });
}

// The order matters: stopping_ is set first, so that waits end and handlers add no more threads,
// then the handlers come off the master, and the threads are joined last.
Broker::~Broker() {
  {
    std::lock_guard<std::mutex> lock(mutex_);
    stopping_ = true;
    changed_.notify_all();
  }
  master_.SetRequestHandler("reconnect_dev", nullptr);
  master_.SetRequestHandler("connect_remote_dev", nullptr);
  master_.SetRequestHandler("disconnect_remote_dev", nullptr);
  master_.SetRequestHandler("chat_open", nullptr);
  master_.SetLoginObserver(nullptr);
  master_.SetNoticeObserver(nullptr);
  // The threads are moved out under the lock but joined without it, because a running one takes
  // mutex_ itself before it ends; joining with the lock held would deadlock.
  std::vector<std::thread> threads;
  {
    std::lock_guard<std::mutex> lock(mutex_);
    threads.swap(threads_);
  }
  for (auto& thread : threads) {
    if (thread.joinable()) thread.join();
  }
}

void Broker::SetEndpoints(const std::string& nid, std::vector<std::string> endpoints) {
  std::lock_guard<std::mutex> lock(mutex_);
  endpoints_[nid] = std::move(endpoints);
}

void Broker::SetRdpNumber(const std::string& nid, const std::string& peer, const std::string& number) {
  std::lock_guard<std::mutex> lock(mutex_);
  rdp_[{nid, peer}] = number;
}

std::optional<Broker::Connection> Broker::GetConnection(const std::string& cid) {
  std::lock_guard<std::mutex> lock(mutex_);
  auto found = connections_.find(cid);
  if (found == connections_.end()) return std::nullopt;
  return found->second;
}

// True once the connection has come back at least count times, false when the limit passes first.
// The entry is looked up anew at each wake-up, so a cid that is not in the table yet is waited
// for, not refused.
bool Broker::WaitReconnected(const std::string& cid, int count, std::chrono::milliseconds limit) {
  std::unique_lock<std::mutex> lock(mutex_);
  return changed_.wait_for(lock, limit, [&] {
    auto found = connections_.find(cid);
    return found != connections_.end() && found->second.reconnects >= count;
  });
}

bool Broker::WaitReconnectRequests(const std::string& cid, size_t count, std::chrono::milliseconds limit) {
  std::unique_lock<std::mutex> lock(mutex_);
  // The index operator makes a zero count for a cid not heard of yet, so the wait can start before
  // the first request; a count of 0 is met at once.
  return changed_.wait_for(lock, limit, [&] { return reconnectRequests_[cid] >= count; });
}

size_t Broker::ReconnectRequests(const std::string& cid) {
  std::lock_guard<std::mutex> lock(mutex_);
  auto found = reconnectRequests_.find(cid);
  return found == reconnectRequests_.end() ? 0 : found->second;
}

// The nodes queued for this cid in the order they asked, until Reconnect takes the queue. A node
// that asked twice is listed twice.
std::vector<std::string> Broker::ReconnectWaiting(const std::string& cid) {
  std::lock_guard<std::mutex> lock(mutex_);
  std::vector<std::string> nodes;
  auto found = waiting_.find(cid);
  if (found != waiting_.end()) {
    for (const auto& entry : found->second) nodes.push_back(entry.first);
  }
  return nodes;
}

// Runs change with mutex_ held, so change must not call a method that takes the lock. Publish
// takes it too and therefore follows after the release. An unknown cid changes nothing but still
// wakes the waiters.
void Broker::Update(const std::string& cid, const std::function<void(Connection&)>& change) {
  {
    std::lock_guard<std::mutex> lock(mutex_);
    auto found = connections_.find(cid);
    if (found != connections_.end()) change(found->second);
    changed_.notify_all();
  }
  Publish(cid);
}

// A change of link, path or phase alone is not pushed; it goes out with the next change of state.
// published is set under the lock before the push, so of two threads that find the same new state
// only one sends it.
void Broker::Publish(const std::string& cid) {
  Json::Value entry;
  {
    std::lock_guard<std::mutex> lock(mutex_);
    auto found = connections_.find(cid);
    if (found == connections_.end() || found->second.state == found->second.published) return;
    Connection& c = found->second;
    c.published = c.state;
    entry["nid_server"] = c.server;
    entry["nid_client"] = c.client;
    entry["devid"] = c.devid;
    entry["link"] = c.link;
    if (c.link == "redirector") entry["redid"] = options_.relayId;
    entry["zip"] = c.zip;
    entry["restore"] = c.restore;
    entry["keepdev"] = c.keepdev;
    entry["st"] = c.state;
  }
  // From here on the work is done on the copied values in entry, because the directory and the
  // master are called without mutex_.
  std::optional<Node> client = master_.GetDirectory().GetNode(entry["nid_client"].asString());
  entry["uid_client"] = client ? client->uid : std::string();
  master_.PublishConnection(cid, entry);
}

// ---- Talking to the nodes -----------------------------------------------------------

std::string Broker::Command(const std::string& nid, Json::Value command, const Json::Value& changes) {
  // The changes go in before the tag, so a caller can override the fields of a command while its
  // answer can still be matched. A command that could not be sent gives an empty tag, which
  // WaitReply turns into no answer without waiting.
  Merge(command, changes);
  const std::string tag = "b" + std::to_string(++tags_);
  command["tag"] = tag;
  return master_.Send(nid, command) ? tag : std::string();
}

// Waits in slices of at most kWaitSlice, so that stopping_ is noticed within about 100 ms: with
// 250 ms to go the slices are 100, 100 and about 50. An empty result stands for the limit and for
// the broker's end alike, and callers treat both as a failure.
std::optional<Record> Broker::WaitRecord(const std::function<bool(const Record&)>& match, int64_t limitMs,
                                         size_t from) {
  Record found;
  const int64_t deadline = Core::Tools::SteadyTime() + limitMs;
  while (!stopping_) {
    const int64_t left = deadline - Core::Tools::SteadyTime();
    if (left <= 0) break;
    if (master_.WaitFor(match, std::chrono::milliseconds(std::min(left, kWaitSlice)), from, &found)) return found;
  }
  return std::nullopt;
}

// Finds the final answer to a command: a frame from the node with the command's tag and an err
// that is neither empty nor ACK. The message is returned whatever its err says, so callers check
// for OK themselves. The search begins at record 0, since the tag tells the answers apart and two
// of them may be awaited in another order than they came.
std::optional<Json::Value> Broker::WaitReply(const std::string& nid, const std::string& tag, int64_t limitMs) {
  if (tag.empty()) return std::nullopt;
  std::optional<Record> found = WaitRecord(
      [&](const Record& record) {
        return record.kind == Record::Kind::kFrame && record.direction == Direction::kIn && record.nodeId == nid &&
               record.tag == tag && !record.err.empty() && record.err != "ACK";
      },
      limitMs, 0);
  if (!found) return std::nullopt;
  return found->message;
}

// Looks for what a node reports by itself, so err has to be empty and no tag helps. Callers keep
// older reports out by passing the record count taken before their command, or a phase. An empty
// phase takes a report of whatever phase, and a null match adds no condition.
std::optional<Json::Value> Broker::WaitReport(const std::string& nid, const std::string& cmd, const std::string& idKey,
                                              const std::string& id, const std::string& phase, size_t from,
                                              int64_t limitMs, const std::function<bool(const Json::Value&)>& match) {
  std::optional<Record> found = WaitRecord(
      [&](const Record& record) {
        return record.kind == Record::Kind::kFrame && record.direction == Direction::kIn && record.nodeId == nid &&
               record.cmd == cmd && record.err.empty() && Text(record.message, idKey.c_str()) == id &&
               (phase.empty() || Text(record.message, "phase") == phase) && (!match || match(record.message));
      },
      limitMs, from);
  if (!found) return std::nullopt;
  return found->message;
}

// Waits for the address a node reports for a UDP path, and stops early when the node reports this
// phase as disconnected, so that a failed start does not cost the whole commandReplyMs. Records
// before from are left out, which keeps addresses of earlier attempts away.
std::optional<Json::Value> Broker::WaitUdpAddress(const std::string& nid, bool channel, const std::string& id,
                                                  const std::string& phase, size_t from) {
  const char* idKey = channel ? "chid" : "cid";
  const std::string address = channel ? "chan_udp_addr" : "conn_udp_addr";
  const std::string info = channel ? "chan_info" : "conn_info";
  std::optional<Record> found = WaitRecord(
      [&](const Record& record) {
        if (record.kind != Record::Kind::kFrame || record.direction != Direction::kIn || record.nodeId != nid ||
            !record.err.empty() || Text(record.message, idKey) != id) {
          return false;
        }
        return record.cmd == address || (record.cmd == info && Text(record.message, "st") == "disconnected" &&
                                         Text(record.message, "phase") == phase);
      },
      options_.commandReplyMs, from);
  // Either frame ends the wait; a disconnected report becomes no address here.
  if (!found || found->cmd != address) return std::nullopt;
  return found->message;
}

std::string Broker::Serial(const std::string& nid) {
  std::optional<Node> node = master_.GetDirectory().GetNode(nid);
  return node ? node->serialHex : std::string();
}

Json::Value Broker::Endpoints(const std::string& nid) {
  // Made as an array from the start, so a node without endpoints gives an empty list and not null.
  Json::Value list(Json::arrayValue);
  std::lock_guard<std::mutex> lock(mutex_);
  auto found = endpoints_.find(nid);
  if (found != endpoints_.end()) {
    for (const std::string& endpoint : found->second) list.append(endpoint);
  }
  return list;
}

// A number set through SetRdpNumber goes before the one in the node's directory entry. The result
// is empty when neither has one for this peer.
std::string Broker::RdpNumber(const std::string& nid, const std::string& peer) {
  {
    std::lock_guard<std::mutex> lock(mutex_);
    auto found = rdp_.find({nid, peer});
    if (found != rdp_.end()) return found->second;
  }
  std::optional<Node> node = master_.GetDirectory().GetNode(nid);
  return node ? Text(node->rdp, peer.c_str()) : std::string();
}

// 16 random bytes as Base64 text, made anew for each connection whose request brings no key.
std::string Broker::NewKey() {
  unsigned char bytes[16];
  RAND_bytes(bytes, sizeof(bytes));
  std::string text;
  Core::Tools::Base64::Encode(std::vector<unsigned char>(bytes, bytes + sizeof(bytes)), text);
  return text;
}

// ---- Device connections -------------------------------------------------------------

Broker::Result Broker::Connect(const ConnectRequest& request) {
  // Tries the paths in turn on the calling thread and stops at the first that comes up, so a call
  // can last for several attempts. The word in the result is OK, canceled, tcp_error or the error
  // of a device start, and tried lists the attempts with direct1 and direct2 apart.
  Result result;
  Connection connection;
  connection.cid = request.cid.empty() ? master_.GetDirectory().NextId() : request.cid;
  connection.client = request.client;
  connection.server = request.server;
  connection.devid = request.devid;
  connection.zip = request.zip;
  connection.restore = request.restore;
  connection.keepdev = request.keepdev;
  // A key given in the request is kept even when it is empty, and ConnectionAttempt then leaves
  // symmetric_key out of the commands.
  connection.key = request.key ? *request.key : NewKey();
  connection.state = "connecting";
  result.id = connection.cid;
  std::vector<std::string> words;
  // Repeated words are dropped with the first place kept, and then direct is split by who dials:
  // the paths direct, udp, direct become the attempts direct1, direct2, udp.
  for (const std::string& word : request.paths.empty() ? options_.pathOrder : request.paths) {
    if (std::find(words.begin(), words.end(), word) == words.end()) words.push_back(word);
  }
  std::vector<std::string> attempts;
  for (const std::string& word : words) {
    if (word == "direct") {
      attempts.push_back("direct1");
      attempts.push_back("direct2");
    } else {
      attempts.push_back(word);
    }
  }
  connection.link = attempts.empty() ? std::string() : LinkWord(attempts.front());
  {
    std::lock_guard<std::mutex> lock(mutex_);
    // A node's request has its entry from the answer on: a disconnect may
    // have stopped it already, and that stays.
    auto [entry, added] = connections_.try_emplace(connection.cid, connection);
    if (!added) {
      const std::string state = entry->second.state;
      // The state last pushed is carried over, or an entry that OnConnectRequest has pushed as
      // connecting would be pushed in that state again.
      const std::string published = entry->second.published;
      entry->second = connection;
      if (state == "disconnecting" || state == "deleted") entry->second.state = state;
      entry->second.published = published;
    }
  }
  Publish(connection.cid);
  // Stands unless an attempt gets further. It is also the result when there are no paths or none
  // is available, because the failure text of a single attempt is not passed on.
  result.word = "tcp_error";
  // A connection stopped meanwhile (a node's "disconnect_remote_dev", a
  // test's Stop) is over: no further path is tried, and a link that came
  // up is stopped again; the stop itself ends the entry "deleted".
  auto stopped = [&] {
    std::lock_guard<std::mutex> lock(mutex_);
    auto found = connections_.find(connection.cid);
    return found == connections_.end() || found->second.state == "disconnecting" || found->second.state == "deleted";
  };
  // Moves the entry on unless a stop got in first, so that a late sharing or shared cannot bring
  // an ended connection back. The check and the change share one lock inside Update.
  auto setState = [&](const char* state) {
    Update(connection.cid, [state](Connection& c) {
      if (c.state != "disconnecting" && c.state != "deleted") c.state = state;
    });
  };
  for (const std::string& word : attempts) {
    if (stopping_) break;
    if (stopped()) {
      result.word = "canceled";
      return result;
    }
    result.tried.push_back(word);
    std::string failure;
    if (!ConnectionAttempt(connection, word, request, failure)) continue;
    result.path = word;
    result.phase = std::to_string(connection.phase);
    if (stopped()) {
      StopAttempt(connection.cid, result.phase, {connection.server, connection.client}, false);
      result.word = "canceled";
      return result;
    }
    // connection is the working copy that ConnectionAttempt filled in. The path and the dialler
    // enter the table here, where Reconnect later reads them to choose the way back.
    Update(connection.cid, [&](Connection& c) {
      c.phase = connection.phase;
      c.path = connection.path;
      c.link = LinkWord(connection.path);
      c.dialler = connection.dialler;
    });
    setState("sharing");
    if (request.startDevices && !StartDevices(connection, failure)) {
      // A start that fails after a stop counts as canceled and not as an error of the device.
      result.word = stopped() ? "canceled" : failure;
      setState("deleted");
      return result;
    }
    if (stopped()) {
      StopAttempt(connection.cid, result.phase, {connection.server, connection.client}, false);
      result.word = "canceled";
      return result;
    }
    result.word = "OK";
    // Without startDevices the link is up but no device was started, so the entry stays at
    // sharing; OnLogin and OnNotice pass over an entry in that state.
    setState(request.startDevices ? "shared" : "sharing");
    return result;
  }
  // Reached when the last path has failed or the broker is ending. For a stopped connection
  // setState changes nothing and leaves the end to Stop; any other entry becomes deleted.
  if (stopped()) result.word = "canceled";
  setState("deleted");
  return result;
}

// Takes one path from the first command to the link and returns whether it came up. Each call uses
// the next phase, so late reports of an abandoned attempt do not count for the next: from a phase
// of 0, direct1 runs as 1, direct2 as 2 and a following udp as 3. On success connection.path holds
// the word; an unavailable word fails before a command is sent.
bool Broker::ConnectionAttempt(Connection& connection, const std::string& word, const ConnectRequest& request,
                               std::string& failure) {
  const std::string& c = connection.client;
  const std::string& s = connection.server;
  const std::string phase = std::to_string(++connection.phase);
  Update(connection.cid, [&](Connection& entry) {
    entry.phase = connection.phase;
    entry.link = LinkWord(word);
  });
  // Overrides are kept per node and merged last by Command, so they win over the fields built
  // here. A node without any gets null, which Merge ignores.
  auto changesOf = [&request](const std::string& nid) {
    auto found = request.changes.find(nid);
    return found == request.changes.end() ? Json::Value() : found->second;
  };
  Json::Value p;
  p["cid"] = connection.cid;
  p["devid"] = connection.devid;
  p["nid_client"] = c;
  p["nid_server"] = s;
  p["phase"] = phase;
  p["zip"] = connection.zip;
  p["restore"] = connection.restore;
  p["keepdev"] = connection.keepdev;
  if (!connection.key.empty()) p["symmetric_key"] = connection.key;
  p["link"] = LinkWord(word);
  // Taken before the first command, because a node may report its link while the answers are still
  // being awaited; a later count would skip that report.
  const size_t from = master_.RecordCount();
  auto ok = [&](const std::string& nid, const std::string& tag) {
    std::optional<Json::Value> reply = WaitReply(nid, tag, options_.commandReplyMs);
    return reply && Text(*reply, "err") == "OK";
  };
  auto waitUp = [&](const std::vector<std::string>& up, bool lenient) {
    return WaitLink("conn_info", "cid", connection.cid, phase, from, up, {c, s}, lenient);
  };
  bool up = false;
  if (word == "direct1" || word == "direct2") {
    // With direct1 the client dials, with direct2 the server. The acceptor has to answer OK before
    // the dialler is given its addresses, so that the link is expected when it comes in.
    const std::string& dialler = word == "direct1" ? c : s;
    const std::string& acceptor = word == "direct1" ? s : c;
    Json::Value accept = p;
    accept["cmd"] = "conn_accept";
    accept["ssl_crt_other"] = Serial(dialler);
    accept["redid"] = "";
    if (ok(acceptor, Command(acceptor, accept, changesOf(acceptor)))) {
      Json::Value dial = p;
      dial["cmd"] = "conn_tcp";
      dial["ssl_crt_other"] = Serial(acceptor);
      dial["redid"] = "";
      dial["tcp_addr"] = Endpoints(acceptor);
      // The dialler's connected report is enough here, but a disconnected report from either node
      // fails the attempt, since waitUp watches both.
      up = ok(dialler, Command(dialler, dial, changesOf(dialler))) && waitUp({dialler}, false);
    }
    if (up) connection.dialler = dialler;
  } else if (word == "redirector" && options_.relay != nullptr) {
    // The relay has to know the connection before a node is told to dial it, so this comes ahead
    // of both commands.
    options_.relay->Expect(Number(connection.cid), Number(c));
    std::string tags[2];
    const std::string nodes[2] = {s, c};
    // Both commands go out before an answer is awaited, so that the nodes dial side by side. 1 - i
    // picks the other end: for i = 0, the server, the serial is that of nodes[1], the client.
    for (int i = 0; i < 2; ++i) {
      Json::Value dial = p;
      dial["cmd"] = "conn_tcp";
      dial["ssl_crt_other"] = Serial(nodes[1 - i]);
      dial["redid"] = options_.relayId;
      dial["tcp_addr"] = Json::Value(Json::arrayValue);
      dial["tcp_addr"].append(options_.relay->Endpoint());
      tags[i] = Command(nodes[i], dial, changesOf(nodes[i]));
    }
    up = ok(s, tags[0]) && ok(c, tags[1]) && waitUp({s, c}, false);
  } else if (word == "udp") {
    // Runs in two rounds of the same command. The first has no address and makes each node report
    // its own; the second gives each node the address of the other, so that both can send towards
    // each other. For i = 0 the server gets addresses[1], which is the client's.
    const std::string nodes[2] = {s, c};
    std::string tags[2];
    for (int i = 0; i < 2; ++i) {
      Json::Value prepare = p;
      prepare["cmd"] = "conn_udp";
      prepare["ssl_crt_other"] = Serial(nodes[1 - i]);
      tags[i] = Command(nodes[i], prepare, changesOf(nodes[i]));
    }
    if (ok(s, tags[0]) && ok(c, tags[1])) {
      std::optional<Json::Value> addresses[2];
      for (int i = 0; i < 2; ++i) {
        addresses[i] = WaitUdpAddress(nodes[i], false, connection.cid, phase, from);
        if (!addresses[i]) break;
      }
      if (addresses[0] && addresses[1]) {
        for (int i = 0; i < 2; ++i) {
          Json::Value punch = p;
          punch["cmd"] = "conn_udp";
          punch["udp_addr"] = Text(*addresses[1 - i], "udp_addr");
          tags[i] = Command(nodes[i], punch, changesOf(nodes[i]));
        }
        up = ok(s, tags[0]) && ok(c, tags[1]) && waitUp({s, c}, true);
      }
    }
  } else if (word == "rdp") {
    // The link is a channel with an id of its own, brought up first and then given to the device
    // connection by chan_use, whose params carry the cid, phase and key. No conn_info is awaited
    // on this path: an OK from both nodes counts as up.
    const std::string chid = master_.GetDirectory().NextId();
    std::string channelPhase = phase;
    if (ChannelAttempt(chid, c, s, "rdp", channelPhase, failure)) {
      Json::Value use;
      use["cmd"] = "chan_use";
      use["chid"] = chid;
      use["use"] = "dev";
      use["params"] = p;
      const std::string tagS = Command(s, use, Json::Value());
      const std::string tagC = Command(c, use, Json::Value());
      up = ok(s, tagS) && ok(c, tagC);
      // The conn_stop at the end names the cid, so the channel has to be stopped under its own
      // chid and phase.
      if (!up) StopAttempt(chid, channelPhase, {s, c}, true);
    }
  } else {
    failure = "unavailable";
    return false;
  }
  if (up) {
    connection.path = word;
    return true;
  }
  // Refused and unanswered commands end here too. Both nodes are told, because one may have got
  // further than the other.
  StopAttempt(connection.cid, phase, {s, c}, false);
  failure = "tcp_error";
  return false;
}

// Tells the nodes to drop an attempt and returns without waiting for their answers or reports. The
// phase goes along because later attempts use the same id.
void Broker::StopAttempt(const std::string& id, const std::string& phase, const std::vector<std::string>& nodes,
                         bool channel) {
  for (const std::string& nid : nodes) {
    Json::Value stop;
    stop["cmd"] = channel ? "chan_stop" : "conn_stop";
    stop[channel ? "chid" : "cid"] = id;
    stop["phase"] = phase;
    if (!channel) stop["reason"] = "error";
    Command(nid, stop);
  }
}

// True when each node in up has reported connected for this id and phase; false when one of nodes
// reports disconnected or linkAttemptMs runs out. With lenient one report can be enough: after the
// first, the rest have secondReportMs, and their silence then still counts as up.
bool Broker::WaitLink(const std::string& cmd, const std::string& idKey, const std::string& id, const std::string& phase,
                      size_t from, const std::vector<std::string>& up, const std::vector<std::string>& nodes,
                      bool lenient) {
  // Kept outside scan, because each slice below hands the same from to WaitFor and the outcome has
  // to last from one slice to the next. Seeing a record again changes nothing: the set takes no
  // duplicates and failed is not taken back.
  std::set<std::string> connected;
  bool failed = false;
  auto scan = [&](const Record& record) {
    if (record.kind == Record::Kind::kFrame && record.direction == Direction::kIn && record.cmd == cmd &&
        record.err.empty() && Text(record.message, idKey.c_str()) == id && Text(record.message, "phase") == phase) {
      const std::string state = Text(record.message, "st");
      if (state == "connected") connected.insert(record.nodeId);
      if (state == "disconnected" && std::find(nodes.begin(), nodes.end(), record.nodeId) != nodes.end()) {
        failed = true;
      }
    }
    // A disconnect ends the wait even when reports are still missing, and outweighs a connected
    // that came before it.
    if (failed) return true;
    return std::all_of(up.begin(), up.end(), [&](const std::string& nid) { return connected.count(nid) != 0; });
  };
  const int64_t deadline = Core::Tools::SteadyTime() + options_.linkAttemptMs;
  int64_t secondDeadline = 0;
  while (!stopping_) {
    const int64_t now = Core::Tools::SteadyTime();
    if (now >= deadline) return false;
    // With linkAttemptMs 5000 and secondReportMs 1000, a first report at 2000 ends a lenient wait
    // as up at about 3000. After a first report at 4500 the wait ends at 5000 and as false,
    // because the whole deadline is checked first.
    if (secondDeadline != 0 && now >= secondDeadline) return !failed;
    const int64_t until = secondDeadline != 0 ? std::min(deadline, secondDeadline) : deadline;
    if (master_.WaitFor(scan, std::chrono::milliseconds(std::min(until - now, kWaitSlice)), from)) return !failed;
    // The UDP path goes on at most secondReportMs after its first report.
    if (lenient && secondDeadline == 0 && !connected.empty()) {
      secondDeadline = Core::Tools::SteadyTime() + options_.secondReportMs;
    }
  }
  return false;
}

// Has the server share the device first and asks the client to add it only after the server's OK.
// When either fails, both nodes are told to stop and the node's own err word goes into failure, or
// error when no answer came.
bool Broker::StartDevices(Connection& connection, std::string& failure) {
  const std::string phase = std::to_string(connection.phase);
  for (const auto& [cmd, nid] :
       {std::make_pair("conn_share", connection.server), std::make_pair("conn_add_remote", connection.client)}) {
    std::string word;
    // startRetries counts the tries after the first: 2 allows three commands, with
    // startRetryDelayMs between them. When stopping_ is set before the first try, word stays empty
    // and counts as a failure.
    for (int attempt = 0; attempt <= options_.startRetries && !stopping_; ++attempt) {
      Json::Value start;
      start["cmd"] = cmd;
      start["cid"] = connection.cid;
      start["phase"] = phase;
      std::optional<Json::Value> reply = WaitReply(nid, Command(nid, start), options_.deviceStartMs);
      word = reply ? Text(*reply, "err") : "error";
      // The node may not have taken the link into its table yet.
      if (word != "no_connection_id" || attempt == options_.startRetries) break;
      std::this_thread::sleep_for(std::chrono::milliseconds(options_.startRetryDelayMs));
    }
    if (word != "OK") {
      StopAttempt(connection.cid, phase, {connection.server, connection.client}, false);
      failure = word;
      return false;
    }
  }
  return true;
}

// Ends a connection on both nodes and waits for their reports. False means an unknown cid, or a
// node that did not report the end in time; a known entry becomes deleted in either case.
bool Broker::Stop(const std::string& cid, const std::string& reason) {
  std::optional<Connection> connection = GetConnection(cid);
  if (!connection) return false;
  // Set before the commands go out, so that OnNotice leaves the coming disconnected reports to
  // this method and a Connect still at work sees that it has to give up.
  Update(cid, [](Connection& c) { c.state = "disconnecting"; });
  const size_t from = master_.RecordCount();
  const std::string phase = std::to_string(connection->phase);
  for (const std::string& nid : {connection->client, connection->server}) {
    Json::Value stop;
    stop["cmd"] = "conn_stop";
    stop["cid"] = cid;
    stop["reason"] = reason;
    stop["phase"] = phase;
    Command(nid, stop);
  }
  bool ended = true;
  for (const std::string& nid : {connection->client, connection->server}) {
    // WaitReport stands left of the &&, so the second node is waited for even when the first
    // stayed silent. Each has its own limit: with connectionEndMs 3000, silence from both takes
    // about 6000 ms. The empty phase accepts the end of an earlier attempt's phase as well.
    ended = WaitReport(
                nid, "conn_info", "cid", cid, "", from, options_.connectionEndMs,
                [](const Json::Value& m) { return Text(m, "st") == "disconnected" || Text(m, "st") == "aborted"; }) &&
            ended;
  }
  Update(cid, [](Connection& c) { c.state = "deleted"; });
  return ended;
}

// ---- Channels ---------------------------------------------------------------------------

bool Broker::ChannelAttempt(const std::string& chid, const std::string& opener, const std::string& other,
                            const std::string& word, std::string& phase, std::string& failure) {
  // The counterpart of ConnectionAttempt for channels, without a table entry and without counting
  // phases itself. The caller chooses the phase, an empty one becomes 1, and the value used goes
  // back through the reference for a later stop or result.
  if (phase.empty()) phase = "1";
  const size_t from = master_.RecordCount();
  // Builds the fields shared by most channel commands as the receiving node needs them: the peer
  // is the opener for the other node and the other node for the opener.
  auto q = [&](const std::string& to, const std::string& cmd) {
    const std::string& peer = to == opener ? other : opener;
    Json::Value command;
    command["cmd"] = cmd;
    command["chid"] = chid;
    command["peer_nid"] = peer;
    command["peer_crt"] = Serial(peer);
    command["phase"] = phase;
    return command;
  };
  auto ok = [&](const std::string& nid, const std::string& tag) {
    std::optional<Json::Value> reply = WaitReply(nid, tag, options_.commandReplyMs);
    return reply && Text(*reply, "err") == "OK";
  };
  auto waitUp = [&](const std::vector<std::string>& up, bool lenient) {
    return WaitLink("chan_info", "chid", chid, phase, from, up, {opener, other}, lenient);
  };

  bool up = false;
  if (word == "direct" || word == "direct1" || word == "direct2") {
    // A plain direct has the opener dial, as direct1 does; direct2 turns the roles round.
    // OpenChannel and Reconnect pass direct on unsplit, so it is one try with one dialler.
    const std::string& dialler = word == "direct2" ? other : opener;
    const std::string& acceptor = word == "direct2" ? opener : other;
    if (ok(acceptor, Command(acceptor, q(acceptor, "chan_accept")))) {
      Json::Value dial = q(dialler, "chan_tcp");
      dial["redid"] = "";
      dial["tcp_addr"] = Endpoints(acceptor);
      up = ok(dialler, Command(dialler, dial)) && waitUp({dialler}, false);
    }
  } else if (word == "redirector" && options_.relay != nullptr) {
    // The opener takes the place that the client has for a device connection, and again the relay
    // is told before the nodes.
    options_.relay->Expect(Number(chid), Number(opener));
    std::string tags[2];
    const std::string nodes[2] = {other, opener};
    for (int i = 0; i < 2; ++i) {
      Json::Value dial = q(nodes[i], "chan_tcp");
      dial["redid"] = options_.relayId;
      dial["tcp_addr"] = Json::Value(Json::arrayValue);
      dial["tcp_addr"].append(options_.relay->Endpoint());
      tags[i] = Command(nodes[i], dial);
    }
    up = ok(other, tags[0]) && ok(opener, tags[1]) && waitUp({other, opener}, false);
  } else if (word == "udp") {
    const std::string nodes[2] = {other, opener};
    std::string tags[2];
    // Channels have a command for each round: chan_udp_start makes a node report its address, and
    // chan_udp brings it the address of the other.
    for (int i = 0; i < 2; ++i) tags[i] = Command(nodes[i], q(nodes[i], "chan_udp_start"));
    if (ok(other, tags[0]) && ok(opener, tags[1])) {
      std::optional<Json::Value> addresses[2];
      for (int i = 0; i < 2; ++i) {
        addresses[i] = WaitUdpAddress(nodes[i], true, chid, phase, from);
        if (!addresses[i]) break;
      }
      if (addresses[0] && addresses[1]) {
        for (int i = 0; i < 2; ++i) {
          Json::Value punch;
          punch["cmd"] = "chan_udp";
          punch["chid"] = chid;
          punch["phase"] = phase;
          punch["udp_addr"] = Text(*addresses[1 - i], "udp_addr");
          tags[i] = Command(nodes[i], punch);
        }
        up = ok(other, tags[0]) && ok(opener, tags[1]) && waitUp({other, opener}, true);
      }
    }
  } else if (word == "rdp") {
    // The other node accepts, the opener connects.
    Json::Value accept = q(other, "chan_rdp");
    // The number is looked up from the side of the node that gets the command, so the two ends can
    // be given different values. The opener is told to connect only after the other node has
    // agreed to accept.
    accept["rdp_addr"] = RdpNumber(other, opener);
    accept["role"] = "accept";
    if (ok(other, Command(other, accept))) {
      Json::Value connect = q(opener, "chan_rdp");
      connect["rdp_addr"] = RdpNumber(opener, other);
      connect["role"] = "connect";
      up = ok(opener, Command(opener, connect)) && waitUp({other, opener}, false);
    }
  } else {
    failure = "unavailable";
    return false;
  }
  // A caller has nothing to stop after a false return, since both ends have been told here.
  if (!up) {
    StopAttempt(chid, phase, {opener, other}, true);
    failure = "tcp_error";
  }
  return up;
}

// Opens a channel over the first path that works. All tries share one id and differ by phase,
// which is the number of the try: the second word runs as phase 2. The words are taken as given,
// with repeats kept and direct not split.
Broker::Result Broker::OpenChannel(const ChannelRequest& request) {
  Result result;
  result.word = "tcp_error";
  result.id = master_.GetDirectory().NextId();
  for (const std::string& word : request.paths.empty() ? options_.pathOrder : request.paths) {
    result.tried.push_back(word);
    std::string phase = std::to_string(result.tried.size());
    std::string failure;
    if (!ChannelAttempt(result.id, request.opener, request.other, word, phase, failure)) continue;
    result.path = word;
    result.phase = phase;
    if (request.use.empty()) {
      result.word = "OK";
      return result;
    }
    Json::Value use;
    use["cmd"] = "chan_use";
    use["chid"] = result.id;
    use["use"] = request.use;
    if (!request.params.isNull()) use["params"] = request.params;
    // Both ends are told the use before either answer is awaited. If one refuses or stays silent
    // the word is error and no further path is tried, since the link itself did come up.
    const std::string tagOpener = Command(request.opener, use);
    const std::string tagOther = Command(request.other, use);
    std::optional<Json::Value> first = WaitReply(request.opener, tagOpener, options_.commandReplyMs);
    std::optional<Json::Value> second = WaitReply(request.other, tagOther, options_.commandReplyMs);
    result.word = (first && second && Text(*first, "err") == "OK" && Text(*second, "err") == "OK") ? "OK" : "error";
    return result;
  }
  return result;
}

// ---- "reconnect_dev" ----------------------------------------------------------------------

void Broker::OnReconnectRequest(const std::string& nid, const Json::Value& request) {
  // A node asks for a lost link to be brought back. What cannot be served is refused at once;
  // otherwise the node gets an ACK now and its final answer from Reconnect.
  const std::string cid = Text(request, "cid");
  std::string other;
  bool start = false;
  {
    std::lock_guard<std::mutex> lock(mutex_);
    // Counted ahead of the checks, so refused requests are in the number too.
    ++reconnectRequests_[cid];
    changed_.notify_all();
    auto found = connections_.find(cid);
    if (found == connections_.end() || found->second.state == "deleted" ||
        (nid != found->second.client && nid != found->second.server)) {
      // An empty other stands for an unknown or deleted connection and for a node that is not one
      // of its ends; all three get the same answer.
      other.clear();
    } else {
      other = nid == found->second.client ? found->second.server : found->second.client;
    }
  }
  if (other.empty()) {
    master_.Reply(nid, request, "connection_not_found");
    return;
  }
  if (!master_.IsOnline(other)) {
    master_.Reply(nid, request, "node_offline");
    return;
  }
  // Sent before the request is queued, or the thread could give the final answer ahead of the ACK.
  master_.Reply(nid, request, "ACK");
  {
    std::lock_guard<std::mutex> lock(mutex_);
    auto& waiting = waiting_[cid];
    // The first request finds the queue empty and starts the thread. One from the other node joins
    // the queue and is answered by the same run; a thread for each would bring the same link up
    // twice.
    start = waiting.empty();
    waiting.emplace_back(nid, request);
    connections_[cid].state = "reconnecting";
    if (start && !stopping_) threads_.emplace_back([this, cid] { Reconnect(cid); });
  }
  Publish(cid);
}

// A node asks, as the client, for a device of another node. The steps keep their order: check,
// make and push the entry, answer with the new cid, and broker on a thread under that cid.
// Optional fields of another JSON type than expected count as not given.
void Broker::OnConnectRequest(const std::string& nid, const Json::Value& request) {
  ConnectRequest connect;
  connect.client = nid;
  connect.server = Text(request, "nid_server");
  connect.devid = Text(request, "devid");
  connect.zip = Text(request, "zip");
  connect.restore = request.isObject() && request["restore"].isBool() && request["restore"].asBool();
  connect.keepdev = request.isObject() && request["keepdev"].isBool() && request["keepdev"].asBool();
  if (request.isObject() && request["link"].isArray()) {
    for (const Json::Value& word : request["link"]) {
      if (word.isString()) connect.paths.push_back(word.asString());
    }
  }
  if (connect.server.empty() || connect.devid.empty() || connect.server == nid) {
    master_.Reply(nid, request, "command_invalid");
    return;
  }
  if (!master_.IsOnline(connect.server)) {
    master_.Reply(nid, request, "node_offline");
    return;
  }
  connect.cid = master_.GetDirectory().NextId();
  {
    // The id takes a disconnect from the moment the node hears it: its
    // entry is made, and pushed to the nodes, before the answer, not when
    // brokering starts (the requester then holds the entry that names the
    // device of the id it was given).
    Connection connection;
    connection.cid = connect.cid;
    connection.client = connect.client;
    connection.server = connect.server;
    connection.devid = connect.devid;
    connection.zip = connect.zip;
    connection.restore = connect.restore;
    connection.keepdev = connect.keepdev;
    connection.state = "connecting";
    const std::vector<std::string>& words = connect.paths.empty() ? options_.pathOrder : connect.paths;
    connection.link = words.empty() ? std::string() : LinkWord(words.front());
    std::lock_guard<std::mutex> lock(mutex_);
    connections_[connect.cid] = connection;
  }
  Publish(connect.cid);
  Json::Value members(Json::objectValue);
  members["cid"] = connect.cid;
  master_.Reply(nid, request, "OK", members);
  std::lock_guard<std::mutex> lock(mutex_);
  // Read under the lock that also guards threads_. The destructor sets stopping_ before it takes
  // the list, so no thread can be added behind its back.
  if (stopping_) return;
  threads_.emplace_back([this, connect] {
    Core::Tools::SetThreadName("testbed:connect");
    {
      // A test may hold the brokering of the nodes' requests.
      std::unique_lock<std::mutex> held(mutex_);
      changed_.wait(held, [this] { return !holdConnects_ || stopping_; });
      if (stopping_) return;
    }
    // Connect takes over the entry made above. If a disconnect came in while the thread was held,
    // it returns canceled with nothing tried. Results enter served_ in the order brokering ends,
    // which need not be the order of the requests.
    Result result = Connect(connect);
    std::lock_guard<std::mutex> lock(mutex_);
    served_.push_back(result);
    changed_.notify_all();
  });
}

// ---- "disconnect_remote_dev" -------------------------------------------------------------

void Broker::OnDisconnectRequest(const std::string& nid, const Json::Value& request) {
  // The session's own notice that it closed a connection wants no reply.
  if (Text(request, "tag").rfind(kSessionTagPrefix, 0) == 0) return;
  const std::string cid = Text(request, "cid");
  if (cid.empty()) {
    master_.Reply(nid, request, "command_invalid");
    return;
  }
  const std::optional<Connection> connection = GetConnection(cid);
  // Only the two ends can stop a connection. Another node gets the same answer as for an unknown
  // cid, and so does an end whose connection is already stopping or gone.
  const bool end = connection && (connection->client == nid || connection->server == nid);
  if (!end || connection->state == "disconnecting" || connection->state == "deleted") {
    master_.Reply(nid, request, "no_connection_id");
    return;
  }
  // OK says that the stop is accepted, not that it is done. Stop waits for reports from both
  // nodes, so it runs on a thread and does not hold up the handler.
  master_.Reply(nid, request, "OK");
  std::lock_guard<std::mutex> lock(mutex_);
  if (stopping_) return;
  threads_.emplace_back([this, cid] {
    Core::Tools::SetThreadName("testbed:disconnect");
    Stop(cid);
  });
}

// ---- "chat_open" -------------------------------------------------------------------------

void Broker::OnChatOpenRequest(const std::string& nid, const Json::Value& request) {
  const std::string other = Text(request, "nid");
  if (other.empty()) {
    master_.Reply(nid, request, "command_invalid");
    return;
  }
  Directory& directory = master_.GetDirectory();
  const std::optional<Node> node = directory.GetNode(other);
  // An unknown node, the asking node itself and a node it is not linked with get one and the same
  // answer.
  if (other == nid || !node || !directory.Linked(nid, other)) {
    master_.Reply(nid, request, "node_bad");
    return;
  }
  if (!master_.IsOnline(other)) {
    master_.Reply(nid, request, "node_offline");
    return;
  }
  if (node->cannotChat) {
    master_.Reply(nid, request, "node_cant_chat");
    return;
  }
  // An interim answer: the thread below answers the same request again with the word of
  // OpenChannel once the channel is up or has failed.
  master_.Reply(nid, request, "ACK");
  std::lock_guard<std::mutex> lock(mutex_);
  if (stopping_) return;
  // The names and the request are captured as copies, since the references end with the handler
  // while the thread runs on.
  threads_.emplace_back([this, nid, other, request] {
    Core::Tools::SetThreadName("testbed:chat");
    ChannelRequest channel;
    channel.opener = nid;
    channel.other = other;
    channel.use = "chat";
    Result result = OpenChannel(channel);
    master_.Reply(nid, request, result.word);
    std::lock_guard<std::mutex> lock(mutex_);
    chatsServed_.push_back(result);
    changed_.notify_all();
  });
}

// count starts at 1: a count of 2 waits until two chats are served and returns the second, at
// index 1. It must not be 0, because the result is taken from count - 1. Failed chats count as
// served too.
std::optional<Broker::Result> Broker::WaitChatsServed(size_t count, std::chrono::milliseconds limit) {
  std::unique_lock<std::mutex> lock(mutex_);
  if (!changed_.wait_for(lock, limit, [&] { return chatsServed_.size() >= count; })) return std::nullopt;
  return chatsServed_[count - 1];
}

std::vector<Broker::Result> Broker::ServedRequests() {
  std::lock_guard<std::mutex> lock(mutex_);
  return served_;
}

// Counts as WaitChatsServed does, from 1, over the finished connect requests.
std::optional<Broker::Result> Broker::WaitServed(size_t count, std::chrono::milliseconds limit) {
  std::unique_lock<std::mutex> lock(mutex_);
  if (!changed_.wait_for(lock, limit, [&] { return served_.size() >= count; })) return std::nullopt;
  return served_[count - 1];
}

// Holds the threads of OnConnectRequest before they call Connect; the nodes have their answer and
// cid by then. Letting go wakes all that wait, while a thread already past its wait is not held
// back.
void Broker::HoldConnects(bool hold) {
  std::lock_guard<std::mutex> lock(mutex_);
  holdConnects_ = hold;
  changed_.notify_all();
}

// Holds Reconnect at its start. The requests stay queued meanwhile, where ReconnectWaiting can see
// them.
void Broker::HoldReconnections(bool hold) {
  std::lock_guard<std::mutex> lock(mutex_);
  hold_ = hold;
  changed_.notify_all();
}

// Brings the link back as a new channel over the path family used before, and gives it to the
// existing connection through chan_use. One run serves all the requests queued for the cid and
// answers them with the same result.
void Broker::Reconnect(const std::string& cid) {
  Core::Tools::SetThreadName("testbed:reconnect");
  {
    std::unique_lock<std::mutex> lock(mutex_);
    changed_.wait(lock, [this] { return !hold_ || stopping_; });
  }
  std::optional<Connection> connection = GetConnection(cid);
  bool ok = false;
  if (connection) {
    // The connection's path family: on a direct path the node that dialled
    // dials again.
    std::string word = LinkWord(connection->path);
    std::string opener = connection->client;
    std::string other = connection->server;
    // The roles follow the node that dialled: a connection that came up by direct2 has the server
    // as its dialler, so the word is direct, the opener is the server and the other is the client.
    // Other paths have the client as the opener.
    if (word == "direct") {
      opener = connection->dialler.empty() ? connection->client : connection->dialler;
      other = opener == connection->client ? connection->server : connection->client;
    }
    const std::string chid = master_.GetDirectory().NextId();
    std::string phase = "1";
    std::string failure;
    if (ChannelAttempt(chid, opener, other, word, phase, failure)) {
      Json::Value use;
      use["cmd"] = "chan_use";
      use["chid"] = chid;
      use["use"] = "reconnect_dev";
      use["params"]["cid"] = cid;
      // The key the connection was made with goes along, so both ends are given the same one
      // again.
      use["params"]["symmetric_key"] = connection->key;
      const std::string tagOpener = Command(opener, use);
      const std::string tagOther = Command(other, use);
      std::optional<Json::Value> first = WaitReply(opener, tagOpener, options_.commandReplyMs);
      std::optional<Json::Value> second = WaitReply(other, tagOther, options_.commandReplyMs);
      ok = first && second && Text(*first, "err") == "OK" && Text(*second, "err") == "OK";
    }
  }
  std::vector<std::pair<std::string, Json::Value>> waiting;
  {
    std::lock_guard<std::mutex> lock(mutex_);
    // Taken under the same lock as the change of state, so a request that comes later finds the
    // queue empty and starts a new run.
    waiting.swap(waiting_[cid]);
    auto found = connections_.find(cid);
    if (found != connections_.end()) {
      // After a failure the state stays as it was, so a connection still at reconnecting can be
      // asked for again.
      found->second.state = ok ? "shared" : found->second.state;
      if (ok) ++found->second.reconnects;
    }
    changed_.notify_all();
  }
  // The entry is "shared" again before the nodes hear that the link is back.
  Publish(cid);
  for (const auto& [nid, request] : waiting) {
    Json::Value members(Json::objectValue);
    members["cid"] = cid;
    master_.Reply(nid, request, ok ? "OK" : "tcp_error", members);
  }
}

}  // namespace nexalis::testbed

namespace nexalis::testbed {

// ---- Logins -------------------------------------------------------------------------------

void Broker::OnLogin(const std::string& nid, const Json::Value& login) {
  // The login lists the connections the node still holds. A shared or reconnecting one that is
  // missing from the list is lost, and a login without such a list counts as holding none. The
  // null singleton gives the references something to bind to when a level is no object.
  const Json::Value& xNode = login.isObject() ? login["x_node"] : Json::Value::nullSingleton();
  const Json::Value& listed = xNode.isObject() ? xNode["conns"] : Json::Value::nullSingleton();
  std::lock_guard<std::mutex> lock(mutex_);
  if (stopping_) return;
  for (auto& [cid, c] : connections_) {
    if (c.client != nid && c.server != nid) continue;
    // Brokering in progress fails on its own; an ended one is gone.
    if (c.state != "shared" && c.state != "reconnecting") continue;
    if (listed.isObject() && listed.isMember(cid)) continue;
    // The node lost the connection (a restart): the other node ends it too.
    c.state = "disconnecting";
    // The state was set under this lock and not in the thread, so a notice or another login about
    // the same connection finds it taken and starts no second end. cid = cid makes the thread's
    // own copy of the structured binding.
    threads_.emplace_back([this, cid = cid, nid] { EndOnPeer(cid, nid); });
  }
}

// Acts on two kinds of notice: a report of the compression in use, and a link reported as
// disconnected. The second ends a connection that was up, after which the other node is told to
// end it too.
void Broker::OnNotice(const std::string& nid, const Json::Value& notice) {
  if (Text(notice, "cmd") == "inf_nod") return OnCompressionReport(nid, notice["x_node"]["conns"]);
  if (Text(notice, "cmd") != "conn_info" || Text(notice, "st") != "disconnected") return;
  const std::string cid = Text(notice, "cid");
  std::lock_guard<std::mutex> lock(mutex_);
  if (stopping_) return;
  auto found = connections_.find(cid);
  if (found == connections_.end()) return;
  Connection& c = found->second;
  // Brokering and stopping read the reports of their own phases; a late
  // report of an earlier attempt ends nothing.
  if (c.state != "shared" && c.state != "reconnecting") return;
  // The phase has to be the one that came up: when direct1 failed as phase 1 and direct2 is up as
  // phase 2, a late disconnected of phase 1 is dropped here.
  if ((nid != c.client && nid != c.server) || Text(notice, "phase") != std::to_string(c.phase)) return;
  c.state = "disconnecting";
  // The other node's own report of the end may be in already: its reports
  // of this phase count from the first record on.
  threads_.emplace_back([this, cid, nid] { EndOnPeer(cid, nid, 0); });
}

// Takes over the compression a node reports for its connections, keyed by cid. Words other than
// the three in the check are skipped, as are unknown and deleted connections, those of other nodes
// and those whose value is unchanged.
void Broker::OnCompressionReport(const std::string& nid, const Json::Value& conns) {
  std::vector<std::string> changed;
  {
    std::lock_guard<std::mutex> lock(mutex_);
    if (stopping_) return;
    for (auto it = conns.begin(); it != conns.end(); ++it) {
      const std::string zip = it->isObject() ? Text(*it, "zip") : std::string();
      if (zip != "no" && zip != "lz4" && zip != "zlib") continue;
      auto found = connections_.find(it.name());
      if (found == connections_.end()) continue;
      Connection& c = found->second;
      if ((nid != c.client && nid != c.server) || c.state == "deleted" || c.zip == zip) continue;
      c.zip = zip;
      c.published.clear();  // the entry changed: pushed again in its state
      changed.push_back(it.name());
    }
  }
  // Publish takes mutex_ itself, so the cids are gathered under the lock and pushed after its
  // release.
  for (const std::string& cid : changed) Publish(cid);
}

// Ends a connection on the node that still holds it, after the node named by ended has lost it.
// With since at npos, reports count from now on and in whatever phase; with a record number they
// count from that record and must carry the current phase, or an old report of a failed attempt
// would pass for the end.
void Broker::EndOnPeer(const std::string& cid, const std::string& ended, size_t since) {
  Core::Tools::SetThreadName("testbed:end");
  // The callers set disconnecting under the lock without pushing it, so it goes out here.
  Publish(cid);
  std::optional<Connection> connection = GetConnection(cid);
  if (!connection) return;
  const std::string other = ended == connection->client ? connection->server : connection->client;
  const size_t from = since == std::string::npos ? master_.RecordCount() : since;
  const std::string phase = since == std::string::npos ? std::string() : std::to_string(connection->phase);
  Json::Value stop;
  stop["cmd"] = "conn_stop";
  stop["cid"] = cid;
  stop["reason"] = "peer_disconnected";
  stop["phase"] = std::to_string(connection->phase);
  Command(other, stop);
  // The result is not used: the entry becomes deleted even when the node stays silent for the
  // whole of connectionEndMs.
  WaitReport(other, "conn_info", "cid", cid, phase, from, options_.connectionEndMs, [](const Json::Value& m) {
    return Text(m, "st") == "disconnected" || Text(m, "st") == "aborted";
  });
  Update(cid, [](Connection& c) { c.state = "deleted"; });
}

}  // namespace nexalis::testbed
