// The master server's commands as a session's dispatcher answers them, and
// the address texts they carry.
//
// Input: its first byte chooses the part.
//   even: lines "<word> <JSON body>", each dispatched in turn to one session
//         on its work loop, as the master link hands a request over: the
//         body with "cmd" and "tag" set. Words are any of the command table
//         (log-in and account news, connection and channel commands,
//         "ping") or any word it does not hold. The session, with one
//         control client, is made once (fuzz/SessionWorld.h). After an
//         input that ran one of the log-in or account words ("hello",
//         "goodbye", "banner", "multiconn", "team", "inf_acc") the session
//         gets empty full copies of the account data, banners, lists and
//         team, an empty user store and a fresh user record, and every 64
//         such inputs it is made anew, so that later inputs start close to
//         where this one did.
//   odd:  one address text, read as a "udp_addr" and as a "host:port".
//
// Oracles: every command gets at most one reply, during its own dispatch,
// for its own command word and with a known reply word; the log-in and
// account words get none; a word the table does not hold gets exactly
// "not_supported"; a command answered with anything but "OK" leaves the
// ticket and the connection row of its id as they were; the master-protocol
// schemas check every body without throwing, each finding prefixed with its
// path; a "udp_addr" that parses, printed back in either form, parses to the
// same address and port; a host and port read from a text, printed back,
// read the same; every message the session pushes to its control client
// frames and reads back unchanged, and a node's description it shows has a
// "devs" object; after account news the user record, saved and read again
// from the store, is the one the session holds, and every invitation it
// keeps names its node, device, invitee, status and id as texts; an
// endpoint of a node's interface report read by the node table reads back
// the same when printed; no exception escapes.
//
// Nothing reaches out: the session's master server, probe server and
// punching decoy are loopback addresses where nothing answers, every
// "tcp_addr" text is rewritten to a loopback port bound but not listening
// (refused at once), every "udp_addr" that parses to a loopback UDP socket
// of this process that never answers, and every endpoint of a node's
// interface report ("inf_acc") that reads to a loopback port that refuses
// its probe (fuzz/LoopbackEndpoints.h). A text that does not parse is
// refused before any socket is opened, so it is passed on as it is.
#include <arpa/inet.h>
#include <netinet/in.h>
#include <sys/socket.h>
#include <unistd.h>

#include <json/json.h>
#include <openssl/crypto.h>

#include <array>
#include <cstdarg>
#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <filesystem>
#include <memory>
#include <mutex>
#include <set>
#include <string>
#include <vector>

#include "common/core/Logging.h"
#include "common/json/Helpers.h"
#include "common/net/Tools.h"
#include "common/protocol/Schemas.h"
#include "common/settings/UserImpl.h"
#include "daemon/session/MasterCommands.h"
#include "daemon/session/MasterWords.h"
#include "daemon/session/SessionImpl.h"
#include "fuzz/ChannelCommands.h"
#include "fuzz/SessionWorld.h"
#include "fuzz/Utf8Text.h"

namespace {

using namespace nexalis;

constexpr int kLogChannel = 0;
constexpr const char* kOwnNid = "100001";
// Inputs with account news one session serves before it is made anew.
constexpr int kAccountInputsPerSession = 64;
constexpr const char* kReplyDropped = "No connection to Master: reply '%s' to '%s' dropped";

// The log-in and account words: they are not answered, and they change what
// the session holds for later commands.
const std::set<std::string> kAccountWords = {master::kHello, master::kGoodbye, master::kBanner,
                                             master::kMulticonn, master::kTeam, master::kInfAcc};
// Invitation members a kept invitation names as texts.
const char* const kInviteTexts[] = {master::kNid, master::kDevid, master::kTouid, master::kSt, master::kInvid};

// The words a reply may carry.
const std::set<std::string> kReplyWords = {
    master::kOK,           master::kError,          master::kNotSupported,    master::kBadNode,
    master::kTcpError,     master::kNoDeviceId,     master::kDeviceBusy,      master::kNoConnectionId,
    master::kAccessDenied, master::kInternalError,  master::kAlreadyExists,   master::kCommandInvalid,
    master::kMaxLimit,     master::kDeviceNotFound, master::kConnectionNotFound, master::kCanceled,
    master::kNoDriver,     master::kRemoteDeviceBusy,
};

// With no master link, every reply the session sends is this warning with
// its word and command word: they are collected here.
class ReplyRecorder : public Core::Logging::Writer {
 public:
  struct Reply {
    std::string word;
    std::string cmd;
  };
  void VLog(int, const char*, const char* format, va_list args) override {
    if (format == nullptr || std::strcmp(format, kReplyDropped) != 0) return;
    va_list copy;
    va_copy(copy, args);
    const char* word = va_arg(copy, const char*);
    const char* cmd = va_arg(copy, const char*);
    va_end(copy);
    std::lock_guard<std::mutex> lock(mutex_);
    replies_.push_back(Reply{word, cmd});
  }
  std::vector<Reply> Take() {
    std::lock_guard<std::mutex> lock(mutex_);
    std::vector<Reply> taken;
    taken.swap(replies_);
    return taken;
  }

 private:
  std::mutex mutex_;
  std::vector<Reply> replies_;
};

struct World {
  ReplyRecorder* replies = new ReplyRecorder();  // writers live to the end
  fuzzing::SessionWorld sessions{kOwnNid};
};

World* theWorld = nullptr;

void EndWorld() {
  delete theWorld;
  theWorld = nullptr;
}

World& GetWorld() {
  if (theWorld != nullptr) return *theWorld;
  Core::Logging::SetLevel(Core::Logging::kWarning, kLogChannel);
  theWorld = new World();
  std::atexit(EndWorld);
  Core::Logging::AddWriter(theWorld->replies, kLogChannel);
  theWorld->sessions.Start();
  return *theWorld;
}

// ---- Address texts -----------------------------------------------------------------

void CheckUdpAddress(const std::string& text) {
  Session::DeviceConnector::IPv4 address{};
  uint16_t port = 0;
  if (!ParseUdpAddress(text, address, port)) return;
  const std::string dotted = std::to_string(address[0]) + "." + std::to_string(address[1]) + "." +
                             std::to_string(address[2]) + "." + std::to_string(address[3]);
  for (const std::string& again : {dotted + ":" + std::to_string(port), "[" + dotted + "]:" + std::to_string(port)}) {
    Session::DeviceConnector::IPv4 addressAgain{};
    uint16_t portAgain = 1;
    if (!ParseUdpAddress(again, addressAgain, portAgain)) std::abort();
    if (addressAgain != address || portAgain != port) std::abort();
  }
}

void CheckHostPort(const std::string& text) {
  const std::string unset = "\x01unset";
  std::string host = unset;
  std::string port;
  if (!Net::Tools::SplitHostPort(text, host, port)) std::abort();
  if (text.find(':') == std::string::npos) {
    // Only a port: the host stays as it was.
    if (host != unset || port != text) std::abort();
    return;
  }
  if (host == unset) std::abort();
  std::string printed;
  if (host.find(':') != std::string::npos || (!host.empty() && host[0] == '[')) {
    if (host.find(']') != std::string::npos) return;  // no text names such a host
    printed = "[" + host + "]:" + port;
  } else {
    printed = host + ":" + port;
  }
  std::string hostAgain;
  std::string portAgain;
  if (!Net::Tools::SplitHostPort(printed, hostAgain, portAgain)) std::abort();
  if (hostAgain != host || portAgain != port) std::abort();
}

// ---- Commands ----------------------------------------------------------------------

// What the session holds for an id: its ticket (with phase) and its row.
struct Held {
  bool ticket = false;
  std::string phase;
  bool row = false;
  Json::Value info;
  bool operator==(const Held& other) const {
    return ticket == other.ticket && phase == other.phase && row == other.row && info == other.info;
  }
};

Held HeldFor(SessionImpl& session, const std::string& id) {
  Held held;
  held.ticket = session.Connector().GetTicketPhase(id, held.phase);
  held.row = session.Connections().GetConnectionInfo(id, held.info);
  return held;
}

// Points every endpoint of the account news' interface reports at loopback.
void KeepAccountsLocal(Json::Value& command, const World& world) {
  if (!command.isMember(master::kXAccs) || !command[master::kXAccs].isObject()) return;
  Json::Value& accounts = command[master::kXAccs][master::kAccs];
  if (!accounts.isObject()) return;
  for (auto account = accounts.begin(); account != accounts.end(); ++account) {
    if (!account->isObject() || !(*account)[master::kNodes].isObject()) continue;
    for (auto node = (*account)[master::kNodes].begin(); node != (*account)[master::kNodes].end(); ++node) {
      if (node->isObject() && node->isMember("addr")) (*node)["addr"] = world.sessions.endpoints.Localised((*node)["addr"]);
    }
  }
}

// Points every address of the command at loopback sockets that never answer.
void KeepLocal(Json::Value& command, const World& world) {
  KeepAccountsLocal(command, world);
  if (command.isMember(master::kTcpAddr) && command[master::kTcpAddr].isArray()) {
    for (Json::Value& endpoint : command[master::kTcpAddr]) {
      if (!endpoint.isString()) continue;
      CheckHostPort(endpoint.asString());
      endpoint = world.sessions.tcp.Text();
    }
  }
  if (command.isMember(master::kUdpAddr)) {
    const std::string text = JSON::TextOf(command, master::kUdpAddr);
    CheckUdpAddress(text);
    Session::DeviceConnector::IPv4 address{};
    uint16_t port = 0;
    if (ParseUdpAddress(text, address, port)) command[master::kUdpAddr] = world.sessions.udp.Text();
  }
}

void CheckSchemas(const Json::Value& command) {
  namespace v = nxp_v;
  for (const v::Cmd* schema : {&v::hello_ok_schema, &v::hello_failed_schema, &v::login_request_schema,
                               &v::login_ok_schema, &v::login_failed_schema, &v::goodbye_schema,
                               &v::account_info_schema, &v::node_info_schema}) {
    for (const std::string& line : has_errors(*schema, command)) {
      if (line.empty() || line[0] != '/') std::abort();
    }
  }
}

// Every message pushed to the control client frames and reads back; a
// node's description has a "devs" object.
void CheckPushed(World& world) {
  for (const fuzzing::RecordingClient::Sent& sent : world.sessions.client->TakeSent()) {
    const Json::Value& message = sent.message;
    if (!message.isObject() || !message[master::kCmd].isString()) std::abort();
    if (message[master::kCmd] == "notify_list_devs" && !message[master::kDevs].isObject()) {
      std::fprintf(stderr, "a node's description without a \"devs\" object\n");
      std::abort();
    }
    fuzzing::CheckFrames(message);
  }
}

// The user record as the session holds it, saved and read again from the
// store, is the same; every invitation it keeps names its members as texts.
void CheckUserRecord(World& world) {
  Settings::User::Ptr user = world.sessions.session->GetUser();
  user->Save();
  Settings::UserImpl stored(user->GetKey(), "");
  if (stored.GetEmail() != user->GetEmail() || stored.GetUserId() != user->GetUserId() ||
      stored.GetTeamNick() != user->GetTeamNick() || stored.GetLocalNodeName() != user->GetLocalNodeName() ||
      stored.GetIdent() != user->GetIdent()) {
    std::fprintf(stderr, "the user record did not read back from the store\n");
    std::abort();
  }
  const Settings::Invites invites = user->GetInvites();
  if (stored.GetInvites() != invites) {
    std::fprintf(stderr, "the invitations did not read back from the store\n");
    std::abort();
  }
  for (const auto& [devid, byEmail] : invites) {
    for (const auto& [email, invite] : byEmail) {
      for (const char* member : kInviteTexts) {
        if (!invite[member].isString()) {
          std::fprintf(stderr, "a kept invitation's \"%s\" is not a text\n", member);
          std::abort();
        }
      }
    }
  }
}

// `unicode`: every text the input's commands carried so far is UTF-8, so the
// user record comes back from the store unchanged (the JSON writers put
// U+FFFD for anything else).
void RunCommand(World& world, const std::string& word, Json::Value command, int number, bool unicode) {
  SessionImpl& session = *world.sessions.session;
  const std::string tag = "f" + std::to_string(number);
  if (command.isObject()) {
    command[master::kCmd] = word;
    command[master::kTag] = tag;
    KeepLocal(command, world);
  }
  CheckSchemas(command);
  const bool channel = word.rfind("chan_", 0) == 0;
  const std::string id = command.isObject() ? JSON::TextOf(command, channel ? master::kChid : master::kCid) : "";
  Held before;
  Held after;
  std::vector<ReplyRecorder::Reply> replies;
  world.sessions.session->GetWorkLoop()->PerformSync([&] {
    world.replies->Take();
    before = HeldFor(session, id);
    session.OnMasterCommand(word, tag, command);
    replies = world.replies->Take();
    after = HeldFor(session, id);
  });
  CheckPushed(world);
  if (replies.size() > 1) std::abort();
  if (kAccountWords.count(word) != 0 && !replies.empty()) std::abort();
  if (word == master::kInfAcc && unicode) CheckUserRecord(world);
  const bool answerable = command.isObject() && !command.isMember(master::kErr);
  if (!answerable && !replies.empty()) std::abort();
  if (answerable && GetMasterCommandTable().count(word) == 0) {
    if (replies.size() != 1 || replies[0].word != master::kNotSupported) std::abort();
  }
  if (replies.empty()) return;
  const ReplyRecorder::Reply& reply = replies[0];
  // The log line prints the word as a C string: up to a NUL it may hold.
  if (reply.cmd != word.c_str() || kReplyWords.count(reply.word) == 0) std::abort();
  if (reply.word != master::kOK && !(before == after)) {
    std::fprintf(stderr, "'%s' answered '%s' changed what the session holds for '%s'\n", word.c_str(),
                 reply.word.c_str(), id.c_str());
    std::abort();
  }
}

void RunCommands(const char* text, size_t size) {
  World& world = GetWorld();
  Json::CharReaderBuilder builder;
  builder["stackLimit"] = 64;
  std::unique_ptr<Json::CharReader> reader(builder.newCharReader());
  std::set<std::string> ids;
  bool accountNews = false;
  bool unicode = true;
  int number = 0;
  const char* end = text + size;
  for (const char* line = text; line < end;) {
    const char* stop = static_cast<const char*>(std::memchr(line, '\n', static_cast<size_t>(end - line)));
    if (stop == nullptr) stop = end;
    const char* space = static_cast<const char*>(std::memchr(line, ' ', static_cast<size_t>(stop - line)));
    const std::string word(line, space == nullptr ? stop : space);
    Json::Value command;
    std::string errors;
    bool parsed = false;
    if (space != nullptr) {
      try {
        parsed = reader->parse(space + 1, stop, &command, &errors);
      } catch (const Json::Exception&) {
        parsed = false;  // the reader's own limits (nesting depth)
      }
    }
    line = stop + 1;
    if (!parsed) continue;
    if (kAccountWords.count(word) != 0) accountNews = true;
    unicode = unicode && fuzzing::IsUnicode(command);
    if (command.isObject()) {
      for (const char* key : {master::kCid, master::kChid}) ids.insert(JSON::TextOf(command, key));
    }
    RunCommand(world, word, std::move(command), ++number, unicode);
  }
  // The next input starts without this one's tickets, and after account
  // news with a session and a user store made anew.
  world.sessions.session->GetWorkLoop()->PerformSync([&] {
    for (const std::string& id : ids) world.sessions.session->Connector().Cancel(id);
  });
  CheckPushed(world);
  if (accountNews) {
    static int accountInputs = 0;
    if (++accountInputs % kAccountInputsPerSession == 0) {
      world.sessions.End();
      world.sessions.Start();
    } else {
      SessionImpl& session = *world.sessions.session;
      session.GetWorkLoop()->PerformSync([&] {
        Json::Value empty(Json::objectValue);
        empty[master::kDiff] = false;
        Json::Value accounts = empty;
        accounts[master::kAccs] = Json::Value(Json::objectValue);
        session.UpdateAccounts(accounts);
        Json::Value banners = empty;
        banners[master::kBanners] = Json::Value(Json::objectValue);
        session.UpdateBanners(banners);
        session.UpdateBwlist(empty);
        session.UpdateTeamInfo(empty);
      });
      world.sessions.Renew();
    }
  }
  world.replies->Take();
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  if (size == 0) return 0;
  const char* text = reinterpret_cast<const char*>(data) + 1;
  if (data[0] % 2 == 1) {
    const std::string address(text, size - 1);
    CheckUdpAddress(address);
    CheckHostPort(address);
    return 0;
  }
  RunCommands(text, size - 1);
  return 0;
}
