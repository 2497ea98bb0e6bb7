// The test master server: accepts the TLS links of the daemons' sessions on
// a primary and an alternate port, runs the message channel "Master" over
// each, greets with "hello", checks and answers "login", renews node
// certificates, keeps the account data in a Directory and pushes its
// changes ("inf_acc"), keeps the device connections' entries that the
// brokering publishes (in the login snapshots and pushed on each change),
// makes, accepts and deletes invitations (which let one account see and use
// a device of another), and says "goodbye". Every frame is recorded, and a
// test can script the greeting, the replies per request word, injections,
// link drops, pings and TLS refusal.
//
// Threads: one accept thread per listening port, one thread per link (the
// handshake, then the frame reader; it answers pings at once) and one work
// loop on which every message is handled and every reply and push is sent.
#pragma once

#include <atomic>
#include <chrono>
#include <condition_variable>
#include <cstdint>
#include <functional>
#include <map>
#include <memory>
#include <mutex>
#include <optional>
#include <set>
#include <string>
#include <thread>
#include <vector>

#include <json/value.h>

#include "common/core/WorkLoop.h"
#include "common/ssl/SSL.h"
#include "testbed/master/Authority.h"
#include "testbed/master/Directory.h"

namespace nexalis::testbed {

enum class Direction { kIn, kOut };  // kIn: daemon to server

struct Record {
  enum class Kind {
    kAccepted,   // TCP connection accepted
    kRefused,    // TCP connection closed at once (TLS refusal)
    kTlsFailed,  // handshake failed
    kTlsUp,      // handshake done; nodeId known; message {"serial", "description"} of the client certificate
    kFrame,      // one message frame (decoded when it decodes)
    kPing,       // zero-length frame from the daemon
    kPong,       // zero-length frame to the daemon
    kRaw,        // bytes written as they are, or a refused frame header
    kLogin,      // a login was answered: message = the request, err = the word
    kLinkDown,   // the link ended: error = the cause
  };
  int64_t timeMs = 0;  // monotonic
  int link = 0;
  std::string nodeId;
  Direction direction = Direction::kIn;
  Kind kind = Kind::kFrame;
  int type = -1;  // frame type byte
  size_t length = 0;
  Json::Value message;
  std::string error;
  std::string cmd;
  std::string tag;
  std::string err;
};

class MasterServer {
 public:
  // The greeting of a new link.
  struct Hello {
    bool send = true;
    Json::Value ping = 20;  // seconds; null: no "ping" member
    Json::Value proto;      // null: no "proto" member
    Hello();
  };

  // How the server answers one request word.
  struct ReplyRule {
    enum class Action { kDefault, kError, kNoReply };
    Action action = Action::kDefault;
    std::string error;     // kError: the word
    Json::Value members;   // merged into the reply (over the server's own)
    std::vector<std::string> without;  // members left out of the reply
    int64_t delayMs = 0;
    bool ackFirst = false;
    bool wrongTag = false;
    bool twice = false;
    bool withServerTime = true;  // refused login: "server" and "time"
    int uses = -1;               // -1: every time; else this many times
  };

  enum class DropMode { kClose, kReset, kStopReading };
  enum class Encoding { kCbor, kJsonText, kForceZlib };

  struct Options {
    std::string listenAddress = "127.0.0.1";
    int port = 0;     // 0: chosen by the system
    int portAlt = 0;  // 0: chosen by the system
    // The name the daemons use in "server_host"; the server certificate
    // names it.
    std::string serverHost = "localhost";
    std::string serverName = "testbed-master";  // "server" of the login reply
    bool lenient = true;  // register unknown node ids at login
    bool strict = false;  // "hid" must equal the certificate's "description"
    bool watchPings = true;
    bool errmsg = true;
    Encoding encoding = Encoding::kCbor;
    // Length of one second of the "ping" period (the daemon's ping unit).
    int64_t pingUnitMs = 1000;
    int64_t goodbyeCloseMs = 2000;
    int handshakeTimeoutMs = 30000;
    // Profile of certificates issued on renewal.
    Authority::NodeProfile renewalProfile;
    // The server's identity (chain and key); empty: one issued for
    // serverHost by the authority.
    std::string serverIdentity;
    // Test seam: Stop calls it once the server loop has ended, before it
    // ends the links.
    std::function<void(MasterServer&)> onLoopStopped;
  };

  static constexpr size_t kMaxFrameBytes = 16 << 20;
  static constexpr size_t kMaxNodeNameBytes = 256;

  MasterServer(const Authority& authority, Directory& directory);
  MasterServer(const Authority& authority, Directory& directory, Options options);
  ~MasterServer();
  MasterServer(const MasterServer&) = delete;
  MasterServer& operator=(const MasterServer&) = delete;

  // Listens on both ports; false (with the reason in `error`, as "cannot
  // listen on 127.0.0.1:12063: Address already in use") when it cannot.
  bool Start(std::string* error = nullptr);
  void Stop();
  int Port() const { return port_; }
  int PortAlt() const { return portAlt_; }
  Directory& GetDirectory() { return directory_; }
  const Options& GetOptions() const { return options_; }

  // A node identity from the authority, recorded as the node's current
  // certificate.
  Authority::Issued IssueNodeIdentity(const std::string& nid, const std::string& hardwareId,
                                      const Authority::NodeProfile& profile = Authority::NodeProfile());

  // ---- Script
  void SetHello(const Hello& hello);
  // The greeting of the next link of that node only.
  void SetNextHello(const std::string& nid, const Hello& hello);
  // Rule for a request word, for one node or (empty nid) for all.
  void SetReplyRule(const std::string& word, const ReplyRule& rule, const std::string& nid = std::string());
  void ClearReplyRules();
  void SetBanners(const Json::Value& banners);
  // Sends a message as it is on the node's current link; a missing "tag" is
  // added. False when the node has no link. Any thread, the server loop
  // included.
  bool Send(const std::string& nid, Json::Value message);
  // Replies to a request the node sent: its "cmd" and "tag", the word in
  // "err", the members. Any thread, the server loop included.
  bool Reply(const std::string& nid, const Json::Value& request, const std::string& word,
             const Json::Value& members = Json::Value(Json::objectValue));
  // Takes the requests of a word (on the server loop; the handler replies
  // with Reply, and must not wait). Replaces the server's own handling of
  // that word; an empty handler gives it back. A reply rule of the word that
  // refuses (kError) or stays silent (kNoReply) still comes first, for as
  // many uses as it has.
  using RequestHandler = std::function<void(const std::string& nid, const Json::Value& request)>;
  void SetRequestHandler(const std::string& word, RequestHandler handler);
  // A device connection's entry changed (the complete entry, "st"
  // included; "nid_server", "nid_client" and "uid_client" name where it
  // belongs): it is kept for the login snapshots until it is "deleted", and
  // pushed as an "inf_acc" difference under the server account's "conns" to
  // every logged-in session of the server's and of the client's account.
  // Any thread, the server loop included.
  void PublishConnection(const std::string& cid, const Json::Value& entry);
  // The connection entries kept now (cid -> entry).
  std::map<std::string, Json::Value> Connections();
  // Files an invitation as "invite_add" would (without its checks) with the
  // status word st, and pushes it to the viewers on both sides; its invite
  // id, empty when nid names no node. Any thread, the server loop included.
  std::string AddInvite(const std::string& nid, const std::string& devid, const std::string& touid,
                        const std::string& st = "created");
  // Deletes an invitation as "invite_del" would (without its checks) and
  // pushes it; false for an unknown invite id. Any thread.
  bool DeleteInvite(const std::string& invid);
  // Called on the server loop after each accepted login, with the node id and
  // the login request (the brokering reconciles the node's connections with
  // its "x_node"."conns"). Empty: none.
  using LoginObserver = std::function<void(const std::string& nid, const Json::Value& login)>;
  void SetLoginObserver(LoginObserver observer);
  // Called on the server loop after each link or state notice ("conn_info",
  // "chan_info", "conn_udp_addr", "chan_udp_addr") and each node report of
  // connections ("inf_nod" with "x_node"."conns") was answered, with the
  // node id and the notice (the brokering ends a connection a node reports
  // ended, and takes a connection's new compression). Must not wait. Empty:
  // none.
  using NoticeObserver = std::function<void(const std::string& nid, const Json::Value& notice)>;
  void SetNoticeObserver(NoticeObserver observer);
  bool SendRaw(const std::string& nid, const std::string& bytes);
  // Runs a task on the server loop after what is queued there now; false
  // when the loop has ended. A task that waits holds back the handling of
  // every request read meanwhile.
  bool Perform(std::function<void()> task);
  // "goodbye" with the reason (no "reason" member when null); the server
  // closes the link goodbyeCloseMs later unless the daemon did.
  bool SendGoodbye(const std::string& nid, const Json::Value& reason);
  bool DropLink(const std::string& nid, DropMode mode = DropMode::kClose);
  // Drops the node's link (once) when it next sends that word, unanswered.
  void DropOnWord(const std::string& nid, const std::string& word, DropMode mode = DropMode::kClose);
  void SetAnswerPings(bool answer) { answerPings_ = answer; }
  void SetWatchPings(bool watch) { watchPings_ = watch; }
  void SetRefuseTls(bool refuse) { refuseTls_ = refuse; }
  // Stops (or resumes) listening on the primary port.
  bool SetAcceptPrimary(bool accept);

  // ---- Observe
  std::vector<Record> Records();
  size_t RecordCount();
  // Waits for a record from index `from` on that matches; true with it in
  // `found`.
  bool WaitFor(const std::function<bool(const Record&)>& match, std::chrono::milliseconds limit, size_t from = 0,
               Record* found = nullptr);
  // Messages of a word on a node's links, in one direction.
  std::vector<Json::Value> Messages(const std::string& nid, const std::string& cmd,
                                    Direction direction = Direction::kIn);
  bool WaitForMessage(const std::string& nid, const std::string& cmd, std::chrono::milliseconds limit,
                      size_t nth = 1, Json::Value* message = nullptr, Direction direction = Direction::kIn);
  // The nth accepted login of the node.
  bool WaitForLogin(const std::string& nid, std::chrono::milliseconds limit, size_t nth = 1);
  size_t LoginCount(const std::string& nid, const std::string& word = "OK");
  bool WaitForLinkDown(const std::string& nid, std::chrono::milliseconds limit, size_t nth = 1,
                       std::string* cause = nullptr);
  // Whether the node has a logged-in link now.
  bool IsOnline(const std::string& nid);

 private:
  struct Link;
  struct Listener;

  bool StartListener(Listener& listener, int port, std::string* error = nullptr);
  void StopListener(Listener& listener);
  void AcceptLoop(Listener* listener);
  void LinkThread(std::shared_ptr<Link> link);
  void AddRecord(Record record);

  // Server loop.
  void OnLinkUp(std::shared_ptr<Link> link);
  void OnMessage(std::shared_ptr<Link> link, Json::Value message);
  void OnLinkDown(std::shared_ptr<Link> link, std::string cause);
  void HandleLogin(const std::shared_ptr<Link>& link, const Json::Value& request, const ReplyRule* rule);
  void HandleRenewal(const std::shared_ptr<Link>& link, const Json::Value& request, const ReplyRule* rule);
  // Applies an "inf_nod" report; the word of its reply.
  std::string HandleNodeReport(const std::shared_ptr<Link>& link, const Json::Value& request);
  // "node_set_name", "node_logout", "send_email".
  void HandleComputer(const std::shared_ptr<Link>& link, const Json::Value& request, const ReplyRule* rule);
  // "invite_add", "invite_del", "invite_accept". A reply rule that refuses
  // or stays silent leaves the invitations as they are.
  void HandleInvite(const std::shared_ptr<Link>& link, const Json::Value& request, const ReplyRule* rule);
  void Answer(const std::shared_ptr<Link>& link, const Json::Value& request, const std::string& word,
              Json::Value members, const ReplyRule* rule);
  // The rule for a word and node (taking one use), null when none; with
  // refusalsOnly, only a rule that refuses or stays silent.
  std::optional<ReplyRule> TakeRule(const std::string& word, const std::string& nid, bool refusalsOnly = false);
  void CheckPings(std::shared_ptr<Link> link);

  bool Write(const std::shared_ptr<Link>& link, const Json::Value& message);
  bool WriteBytes(const std::shared_ptr<Link>& link, const void* data, size_t length);
  void Close(const std::shared_ptr<Link>& link, DropMode mode);
  std::string NextTag(Link& link);
  std::shared_ptr<Link> LinkOf(const std::string& nid);

  // The invitations that link accounts (those not "deleted"), read once
  // for a snapshot or a push: what a viewer of another account sees.
  struct InviteView {
    std::vector<Invite> live;
    std::map<std::string, std::string> sharer;  // invite id -> account of its node
    // The devices of node nid invited to account uid.
    std::set<std::string> DevicesFor(const std::string& nid, const std::string& uid) const;
    // Whether a node of account from invited account to.
    bool Invited(const std::string& from, const std::string& to) const;
    // Whether a device of that node carries an invitation.
    bool Carries(const std::string& nid, const std::string& devid) const;
  };
  InviteView ViewInvites();
  // What a viewer of account viewer sees of a change to node nid of account
  // owner: the change itself for its own account, the change with only the
  // devices invited to the viewer for a linked account; nothing for an
  // unlinked account, or when nothing is left but devices it does not see.
  std::optional<Json::Value> ViewOfNode(const InviteView& view, const std::string& nid, const std::string& owner,
                                        const std::string& viewer, const Json::Value& diff);
  // Pushes an invitation's entry to the viewers on both sides; `before`:
  // the invitations as they were before the change, to tell what each side
  // sees for the first time (the other account, the shared node or device).
  void PushInvite(const Invite& invite, const InviteView& before);
  // A device kept "off" only for its invitations is removed ("del") once
  // none of them is left.
  void DropUninvitedDevice(const std::string& nid, const std::string& devid);
  // Marks the invitation deleted, pushes it and drops the device it kept.
  void EndInvite(Invite invite, const InviteView& before);

  // Account data for a viewer (a logged-in link of account uid).
  Json::Value Snapshot(const std::string& uid, const std::set<std::string>& supported);
  Json::Value NodeEntry(const Node& node);
  // {"nid", "devid", "touid", "st"}
  static Json::Value InviteEntry(const Invite& invite);
  // Pushes a change of a node to every logged-in viewer (ViewOfNode).
  void PushNodeDiff(const std::string& nid, const Json::Value& diff);
  // The logged-in links with the account of each.
  std::vector<std::pair<std::shared_ptr<Link>, std::string>> Viewers();
  // The account of a node, empty when unknown.
  std::string AccountOf(const std::string& nid);
  // The account of a logged-in link's node; none before the login.
  std::optional<Account> AccountOfLink(const std::shared_ptr<Link>& link);

  const Authority& authority_;
  Directory& directory_;
  const Options options_;
  SSL::Context context_;
  Core::WorkLoop::Ptr loop_;

  std::unique_ptr<Listener> primary_;
  std::unique_ptr<Listener> alternate_;
  int port_ = 0;
  int portAlt_ = 0;

  std::atomic<bool> answerPings_{true};
  std::atomic<bool> watchPings_{true};
  std::atomic<bool> refuseTls_{false};
  std::atomic<bool> stopping_{false};

  std::mutex mutex_;  // everything below
  int nextLinkId_ = 1;
  std::map<int, std::shared_ptr<Link>> links_;
  std::map<std::string, int> liveByNode_;
  Hello hello_;
  std::map<std::string, Hello> nextHello_;
  std::map<std::pair<std::string, std::string>, ReplyRule> rules_;
  std::map<std::pair<std::string, std::string>, DropMode> dropOn_;
  std::map<std::string, RequestHandler> handlers_;
  Json::Value banners_{Json::objectValue};
  std::map<std::string, Json::Value> connections_;  // cid -> entry, until "deleted"
  LoginObserver loginObserver_;
  NoticeObserver noticeObserver_;
  std::vector<std::thread> finished_;

  std::mutex recordsMutex_;
  std::condition_variable recordsChanged_;
  std::vector<Record> records_;
};

}  // namespace nexalis::testbed
