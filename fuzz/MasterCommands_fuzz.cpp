// The master server's connection and channel commands as a session's
// dispatcher answers them, and the address texts they carry.
//
// Input: its first byte chooses the part.
//   even: lines "<word> <JSON body>", each dispatched in turn to one session
//         (made once) on its work loop, as the master link hands a request
//         over: the body with "cmd" and "tag" set. Words are the connection
//         and channel words of the command table, "ping", or any word the
//         table does not hold; the table's other commands (log-in and
//         account news) are left out, as they would end or change the
//         session for every later input.
//   odd:  one address text, read as a "udp_addr" and as a "host:port".
//
// Oracles: every command gets at most one reply, during its own dispatch,
// for its own command word and with a known reply word; a word the table
// does not hold gets exactly "not_supported"; a command answered with
// anything but "OK" leaves the ticket and the connection row of its id as
// they were; the master-protocol schemas check every body without throwing,
// each finding prefixed with its path; a "udp_addr" that parses, printed
// back in either form, parses to the same address and port; a host and port
// read from a text, printed back, read the same; no exception escapes.
//
// Nothing reaches out: the session's master server, probe server and
// punching decoy are loopback addresses where nothing answers, every
// "tcp_addr" text is rewritten to a loopback port bound but not listening
// (refused at once), and every "udp_addr" that parses to a loopback UDP
// socket of this process that never answers. A text that does not parse is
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
#include "common/natt/Tools.h"
#include "common/natt/UDPHolePuncher.h"
#include "common/net/Tools.h"
#include "common/protocol/Schemas.h"
#include "common/settings/Global.h"
#include "common/settings/UserImpl.h"
#include "common/ssl/SSL.h"
#include "daemon/session/MasterCommands.h"
#include "daemon/session/MasterWords.h"
#include "daemon/session/SessionImpl.h"
#include "daemon/session/SessionNetwork.h"
#include "fuzz/OwnFolder.h"
#include "testbed/master/Authority.h"

namespace {

using namespace nexalis;

constexpr int kLogChannel = 0;
constexpr const char* kOwnNid = "100001";
constexpr const char* kReplyDropped = "No connection to Master: reply '%s' to '%s' dropped";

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

// A loopback socket bound to a port of the system's choice and left so:
// TCP connections to it are refused, UDP datagrams to it are never read.
struct Sink {
  int fd = -1;
  uint16_t port = 0;
  Sink(int type) {
    fd = socket(AF_INET, type | SOCK_CLOEXEC, 0);
    sockaddr_in address{};
    address.sin_family = AF_INET;
    address.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    socklen_t length = sizeof(address);
    if (fd < 0 || bind(fd, reinterpret_cast<sockaddr*>(&address), sizeof(address)) != 0 ||
        getsockname(fd, reinterpret_cast<sockaddr*>(&address), &length) != 0) {
      std::perror("loopback sink");
      std::abort();
    }
    port = ntohs(address.sin_port);
  }
  std::string Text() const { return "127.0.0.1:" + std::to_string(port); }
};

struct World {
  std::filesystem::path root;
  ReplyRecorder* replies = new ReplyRecorder();  // writers live to the end
  Sink tcp{SOCK_STREAM};
  Sink udp{SOCK_DGRAM};
  std::shared_ptr<SessionImpl> session;
};

World* theWorld = nullptr;

void EndWorld() {
  if (theWorld == nullptr) return;
  if (theWorld->session) theWorld->session->Terminate();
  theWorld->session.reset();
  close(theWorld->tcp.fd);
  close(theWorld->udp.fd);
  std::error_code ignored;
  std::filesystem::remove_all(theWorld->root, ignored);
}

World& GetWorld() {
  if (theWorld != nullptr) return *theWorld;
  // As in the daemon: the TLS library's state stays until the process is
  // gone, as the session's connector threads may still end a handshake
  // while the program exits.
  OPENSSL_init_crypto(OPENSSL_INIT_NO_ATEXIT, nullptr);
  theWorld = new World();
  World& world = *theWorld;
  // In memory where there is a memory file system: every command that marks
  // the user active writes the store and the preferences through to disk.
  world.root = fuzzing::MakeOwnFolder("nxfuzz", fuzzing::Place::kMemory);
  std::filesystem::create_directories(world.root / "home");
  setenv("TARVELON_ROOT", world.root.c_str(), 1);
  setenv("HOME", (world.root / "home").c_str(), 1);
  std::atexit(EndWorld);

  Core::Logging::SetLevel(Core::Logging::kWarning, kLogChannel);
  Core::Logging::AddWriter(world.replies, kLogChannel);

  Settings::Global::Set("server_host", "127.0.0.1", true);
  Settings::Global::Set("server_port", std::to_string(world.tcp.port), true);
  Settings::Global::Set("server_port_alt", std::to_string(world.tcp.port), true);
  Settings::Global::Set(Net::NATT::kProbeHostSetting, "127.0.0.1", true);
  Settings::Global::Set(Net::NATT::kProbePortSetting, std::to_string(world.udp.port), true);
  Settings::Global::Set(Net::NATT::kDecoySetting, "127.0.0.3", true);

  static const testbed::Authority authority;
  nexalis::SSL::SetRootCA(authority.Pem());
  const testbed::Authority::Issued issued = authority.IssueNode(kOwnNid, "5C2D7A3E-0000-4000-8000-000000100001");
  auto user = std::make_shared<Settings::UserImpl>("fuzz-100001", "fuzz@example.test");
  user->SetIdent(issued.identity);
  user->Save();

  SessionImpl::Options options;
  options.login_watchdog_ms = 3600 * 1000;
  options.network = Session::Network::None();
  options.connector.ipv4Host = "127.0.0.1";
  options.connector.ipv6Host = "::1";
  options.connector.puncher.probe.host = "127.0.0.1";
  options.connector.puncher.probe.port = std::to_string(world.udp.port);
  options.connector.puncher.probe.timeout_ms = 20;
  options.connector.puncher.decoy = "127.0.0.3";
  options.connector.puncher.wait_ms = 20;
  options.connector.puncher.timeout_ms = 20;
  options.local_udp_address = {127, 0, 0, 1};
  options.conn_stop_close_ms = 0;
  world.session = SessionImpl::Create(user, [](Settings::User::Ptr, const std::string&, const Session::RdpConnections&) {},
                                      options);
  if (!world.session) std::abort();
  // Logged in as node kOwnNid, as after the master server's answer to the
  // log-in; the link itself never comes up.
  Json::Value login(Json::objectValue);
  login[master::kNid] = kOwnNid;
  world.session->GetWorkLoop()->PerformSync([&] { world.session->Activate(login); });
  if (world.session->GetNodeId() != kOwnNid) std::abort();
  return world;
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

bool Dispatched(const std::string& word) {
  if (word == master::kPing) return true;
  if (GetMasterCommandTable().count(word) == 0) return true;
  return word.rfind("conn_", 0) == 0 || word.rfind("chan_", 0) == 0;
}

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

// Points every address of the command at loopback sockets that never answer.
void KeepLocal(Json::Value& command, const World& world) {
  if (command.isMember(master::kTcpAddr) && command[master::kTcpAddr].isArray()) {
    for (Json::Value& endpoint : command[master::kTcpAddr]) {
      if (!endpoint.isString()) continue;
      CheckHostPort(endpoint.asString());
      endpoint = world.tcp.Text();
    }
  }
  if (command.isMember(master::kUdpAddr)) {
    const std::string text = JSON::TextOf(command, master::kUdpAddr);
    CheckUdpAddress(text);
    Session::DeviceConnector::IPv4 address{};
    uint16_t port = 0;
    if (ParseUdpAddress(text, address, port)) command[master::kUdpAddr] = world.udp.Text();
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

void RunCommand(World& world, const std::string& word, Json::Value command, int number) {
  SessionImpl& session = *world.session;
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
  world.session->GetWorkLoop()->PerformSync([&] {
    world.replies->Take();
    before = HeldFor(session, id);
    session.OnMasterCommand(word, tag, command);
    replies = world.replies->Take();
    after = HeldFor(session, id);
  });
  if (replies.size() > 1) std::abort();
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
    if (!parsed || !Dispatched(word)) continue;
    if (command.isObject()) {
      for (const char* key : {master::kCid, master::kChid}) ids.insert(JSON::TextOf(command, key));
    }
    RunCommand(world, word, std::move(command), ++number);
  }
  // The next input starts without this one's tickets.
  world.session->GetWorkLoop()->PerformSync([&] {
    for (const std::string& id : ids) world.session->Connector().Cancel(id);
  });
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
