// The test master server as a program, for the demo: two daemons on one
// machine log in to it. It prints "ports <primary> <alternate>" once it
// listens, serves an admin socket (one JSON command per line, one JSON
// answer per line) and runs until SIGINT or SIGTERM. kUsage lists its
// options; exit status 1 when it cannot start (a port in use, a file it
// cannot write), 2 for a bad argument or seed file.
//
// --seed: {"accounts": [{"email", "uid"?, "level"?, "nodes": [{"nid"?, "name"?}]}]}
// Admin commands ({"op": ...}); ids ("uid", "nid") are texts of decimal
// digits, as everywhere in the master protocol:
//   {"op": "state", "nids": [...]}                    -> {"online": {nid: bool}}
//   {"op": "add_account", "email", "uid"?, "level"?}  -> {"uid"}
//   {"op": "add_node", "uid", "name"?, "nid"?}        -> {"nid"}
//   {"op": "issue_identity", "nid", "hid"}            -> {"identity", "serial"}
//   {"op": "goodbye", "nid", "reason"?}
//   {"op": "send", "nid", "message"}
//   {"op": "drop", "nid", "mode"?: "close"|"reset"|"stop_reading"}
//   {"op": "banners", "banners"}
//   {"op": "invite", "nid", "devid", "touid", "st"?}  -> {"invid"}  (an invitation, pushed)
//   {"op": "endpoints", "nid", "endpoints": ["a.b.c.d:port", ...]}
//                                                     (where the broker has the node dialled)
//   {"op": "hold_reconnections", "hold": bool}        (while held, "reconnect_dev" is acknowledged
//                                                     and brokered only once released)
//   {"op": "hold_connects", "hold": bool}             (while held, a node's "connect_remote_dev"
//                                                     is answered with its id and brokered only
//                                                     once released)
//   {"op": "connection", "cid"}                       -> {"connection": {"state", "path",
//                                                     "reconnects", "reconnect_requests",
//                                                     "waiting": [nid, ...]}}
//                                                     (the nodes whose "reconnect_dev" waits)
//   {"op": "requests", "nid", "cmd"}                  -> {"count"}  (the requests or notices of
//                                                     that word the node sent so far)
//   {"op": "served"}                                  -> {"served": [{"cid", "word", "path",
//                                                     "tried": [...]}, ...]} (the nodes' own
//                                                     "connect_remote_dev" brokered so far)
// With --broker the server brokers the nodes' own "connect_remote_dev" and
// "reconnect_dev" over direct TCP links, dialling each node at the endpoints
// the "endpoints" command set for it.
// A refused command answers {"ok": false, "error": reason}.
#include <fcntl.h>
#include <signal.h>
#include <sys/signalfd.h>
#include <sys/socket.h>
#include <sys/stat.h>
#include <sys/un.h>
#include <unistd.h>

#include <cctype>
#include <cerrno>
#include <cstdio>
#include <cstring>
#include <memory>
#include <optional>
#include <string>
#include <vector>

#include <json/json.h>

#include "common/ssl/SSL.h"
#include "testbed/master/Authority.h"
#include "testbed/master/AuthorityFiles.h"
#include "testbed/master/Broker.h"
#include "testbed/master/Directory.h"
#include "testbed/master/MasterServer.h"
#include "testbed/programs/AdminLines.h"
#include "testbed/programs/ProgramArgs.h"

namespace {

using nexalis::testbed::Authority;
using nexalis::testbed::Broker;
using nexalis::testbed::Directory;
using nexalis::testbed::LoadOrMakeAuthority;
using nexalis::testbed::ErrorText;
using nexalis::testbed::MasterServer;
using nexalis::testbed::ProgramArgs;
using nexalis::testbed::ReadWholeFile;
using nexalis::testbed::ServeAdminLines;
namespace args = nexalis::testbed::args;

constexpr const char* kUsage =
    "usage: nx-master-server [--listen ADDRESS] [--port N] [--port-alt N] [--host NAME]\n"
    "                        [--ca-cert FILE --ca-key FILE] [--seed FILE] [--admin PATH] [--ping N]\n"
    "                        [--broker]\n"
    "  --listen ADDRESS  IPv4 address to listen on (default 127.0.0.1)\n"
    "  --port N          primary port, 0 for one of the system's choice (default 0)\n"
    "  --port-alt N      alternate port, 0 for one of the system's choice (default 0)\n"
    "  --host NAME       the host name the daemons use in \"server_host\", which the server\n"
    "                    certificate names (default localhost)\n"
    "  --ca-cert FILE    the test authority's certificate and key (PEM); both made and\n"
    "  --ca-key FILE     written there when the certificate file is absent\n"
    "  --seed FILE       accounts and nodes to start with (JSON)\n"
    "  --admin PATH      a local socket taking one JSON admin command per line\n"
    "  --ping N          the \"ping\" period the greeting gives, in seconds; 0 for none (default 20)\n"
    "  --broker          broker the nodes' own device connections over direct links\n"
    "Prints \"ports <primary> <alternate>\" once it listens; runs until SIGINT or SIGTERM.\n"
    "Exit status: 1 when it cannot start, 2 for a bad argument.\n";
constexpr int kStartFailure = 1;
constexpr int64_t kMaxPingSeconds = 3600;
constexpr int kMaxJsonDepth = 100;

bool Parse(const std::string& text, Json::Value& value, std::string* errors = nullptr) {
  Json::CharReaderBuilder builder;
  builder["stackLimit"] = kMaxJsonDepth;
  std::unique_ptr<Json::CharReader> reader(builder.newCharReader());
  std::string found;
  bool parsed = false;
  try {
    parsed = reader->parse(text.data(), text.data() + text.size(), &value, &found);
  } catch (const std::exception& exception) {
    found = exception.what();
  }
  if (errors != nullptr) *errors = found;
  return parsed;
}

std::string Str(const Json::Value& object, const char* key) {
  return object.isObject() && object[key].isString() ? object[key].asString() : std::string();
}

// Checks an id member ("uid", "nid"): absent (when optional) or a text of
// decimal digits without a leading zero that fits 32 bits (node ids travel
// in 32 bits). Ids are always texts in the master protocol, so a number is
// refused, not converted. The reason, empty when it is usable.
std::string IdError(const Json::Value& object, const char* key, bool required) {
  const Json::Value& id = object[key];
  if (id.isNull() && !required) return std::string();
  const std::string name = std::string("\"") + key + "\"";
  if (id.isNull()) return name + " is missing";
  if (!id.isString()) return name + " must be a text of decimal digits (ids are texts)";
  const std::string text = id.asString();
  if (text.empty() || text.size() > 10 || text.find_first_not_of("0123456789") != std::string::npos ||
      text[0] == '0' || std::stoull(text) > 0xFFFFFFFFull) {
    return name + " must be a text of decimal digits from 1 to 4294967295";
  }
  return std::string();
}

// The first reason an account or node entry (a seed file's, an admin
// command's) is unusable, empty when it is usable.
std::string AccountError(Directory& directory, const Json::Value& account) {
  if (!account.isObject()) return "not an object";
  if (Str(account, "email").empty()) return "\"email\" must be a non-empty text";
  std::string error = IdError(account, "uid", false);
  if (!error.empty()) return error;
  if (!account["level"].isNull() && !account["level"].isIntegral()) return "\"level\" must be an integer";
  if (account["uid"].isString() && directory.GetAccount(account["uid"].asString())) {
    return "account " + account["uid"].asString() + " exists already";
  }
  return std::string();
}

std::string NodeError(Directory& directory, const Json::Value& node) {
  if (!node.isObject()) return "not an object";
  std::string error = IdError(node, "nid", false);
  if (!error.empty()) return error;
  if (!node["name"].isNull() && !node["name"].isString()) return "\"name\" must be a text";
  if (node["nid"].isString() && directory.GetNode(node["nid"].asString())) {
    return "node " + node["nid"].asString() + " exists already";
  }
  return std::string();
}

std::string AddAccount(Directory& directory, const Json::Value& account) {
  return directory.AddAccount(Str(account, "email"), Str(account, "uid"),
                              account["level"].isIntegral() ? account["level"].asInt() : 1);
}

Json::Value RunAdmin(MasterServer& master, Directory& directory, Broker* broker, const Json::Value& command) {
  Json::Value answer;
  answer["ok"] = true;
  auto refuse = [&answer](const std::string& error) {
    answer["ok"] = false;
    answer["error"] = error;
    return answer;
  };
  const std::string op = Str(command, "op");
  // These name a node.
  if (op == "issue_identity" || op == "goodbye" || op == "send" || op == "drop" || op == "invite" ||
      op == "endpoints" || op == "requests") {
    const std::string error = IdError(command, "nid", true);
    if (!error.empty()) return refuse(error);
  }
  if ((op == "hold_reconnections" || op == "hold_connects" || op == "connection" || op == "served") &&
      broker == nullptr) {
    return refuse("no broker (start with --broker)");
  }
  if (op == "state") {
    answer["online"] = Json::Value(Json::objectValue);
    if (command["nids"].isArray()) {
      for (const Json::Value& nid : command["nids"]) {
        if (nid.isString()) answer["online"][nid.asString()] = master.IsOnline(nid.asString());
      }
    }
  } else if (op == "add_account") {
    const std::string error = AccountError(directory, command);
    if (!error.empty()) return refuse(error);
    answer["uid"] = AddAccount(directory, command);
  } else if (op == "add_node") {
    std::string error = IdError(command, "uid", true);
    if (error.empty() && !directory.GetAccount(command["uid"].asString())) {
      error = "no account " + command["uid"].asString();
    }
    if (error.empty()) error = NodeError(directory, command);
    if (!error.empty()) return refuse(error);
    answer["nid"] = directory.AddNode(command["uid"].asString(), Str(command, "name"), Str(command, "nid"));
  } else if (op == "issue_identity") {
    Authority::Issued issued = master.IssueNodeIdentity(Str(command, "nid"), Str(command, "hid"));
    answer["identity"] = issued.identity;
    answer["serial"] = issued.serialHex;
  } else if (op == "goodbye") {
    answer["ok"] = master.SendGoodbye(Str(command, "nid"), command["reason"]);
  } else if (op == "send") {
    answer["ok"] = master.Send(Str(command, "nid"), command["message"]);
  } else if (op == "drop") {
    const std::string mode = Str(command, "mode");
    answer["ok"] = master.DropLink(Str(command, "nid"), mode == "reset" ? MasterServer::DropMode::kReset
                                                        : mode == "stop_reading"
                                                            ? MasterServer::DropMode::kStopReading
                                                            : MasterServer::DropMode::kClose);
  } else if (op == "banners") {
    master.SetBanners(command["banners"]);
  } else if (op == "invite") {
    const std::string nid = Str(command, "nid");
    const std::string st = command["st"].isNull() ? "created" : Str(command, "st");
    std::string error = IdError(command, "touid", true);
    if (error.empty() && !directory.GetNode(nid)) error = "no node " + nid;
    if (error.empty() && !directory.GetAccount(command["touid"].asString())) {
      error = "no account " + command["touid"].asString();
    }
    if (error.empty() && Str(command, "devid").empty()) error = "\"devid\" must be a non-empty text";
    if (error.empty() && st != "created" && st != "accepted" && st != "deleted") {
      error = "\"st\" must be \"created\", \"accepted\" or \"deleted\"";
    }
    if (!error.empty()) return refuse(error);
    answer["invid"] = master.AddInvite(nid, Str(command, "devid"), command["touid"].asString(), st);
  } else if (op == "endpoints") {
    if (broker == nullptr) return refuse("no broker (start with --broker)");
    const Json::Value& list = command["endpoints"];
    if (!list.isArray()) return refuse("\"endpoints\" must be an array of texts");
    std::vector<std::string> endpoints;
    for (const Json::Value& endpoint : list) {
      if (!endpoint.isString() || endpoint.asString().empty()) return refuse("\"endpoints\" must be an array of texts");
      endpoints.push_back(endpoint.asString());
    }
    broker->SetEndpoints(Str(command, "nid"), std::move(endpoints));
  } else if (op == "hold_reconnections") {
    if (!command["hold"].isBool()) return refuse("\"hold\" must be true or false");
    broker->HoldReconnections(command["hold"].asBool());
  } else if (op == "hold_connects") {
    if (!command["hold"].isBool()) return refuse("\"hold\" must be true or false");
    broker->HoldConnects(command["hold"].asBool());
  } else if (op == "connection") {
    const std::string error = IdError(command, "cid", true);
    if (!error.empty()) return refuse(error);
    const std::string cid = Str(command, "cid");
    const std::optional<Broker::Connection> connection = broker->GetConnection(cid);
    if (!connection) return refuse("no connection " + cid);
    Json::Value& entry = answer["connection"];
    entry["state"] = connection->state;
    entry["path"] = connection->path;
    entry["reconnects"] = connection->reconnects;
    entry["reconnect_requests"] = static_cast<Json::UInt64>(broker->ReconnectRequests(cid));
    entry["waiting"] = Json::Value(Json::arrayValue);
    for (const std::string& nid : broker->ReconnectWaiting(cid)) entry["waiting"].append(nid);
  } else if (op == "requests") {
    if (Str(command, "cmd").empty()) return refuse("\"cmd\" must be a non-empty text");
    answer["count"] = static_cast<Json::UInt64>(master.Messages(Str(command, "nid"), Str(command, "cmd")).size());
  } else if (op == "served") {
    answer["served"] = Json::Value(Json::arrayValue);
    for (const Broker::Result& result : broker->ServedRequests()) {
      Json::Value entry;
      entry["cid"] = result.id;
      entry["word"] = result.word;
      entry["path"] = result.path;
      entry["tried"] = Json::Value(Json::arrayValue);
      for (const std::string& word : result.tried) entry["tried"].append(word);
      answer["served"].append(entry);
    }
  } else {
    return refuse("unknown op");
  }
  return answer;
}

// Files the seed's accounts and nodes; the first reason it is unusable,
// empty when every entry was taken.
std::string Seed(Directory& directory, const Json::Value& seed) {
  if (!seed.isObject() || !seed["accounts"].isArray()) return "\"accounts\" must be an array";
  for (Json::ArrayIndex a = 0; a < seed["accounts"].size(); ++a) {
    const Json::Value& account = seed["accounts"][a];
    const std::string where = "accounts[" + std::to_string(a) + "]";
    std::string error = AccountError(directory, account);
    if (!error.empty()) return where + ": " + error;
    const Json::Value& nodes = account["nodes"];
    if (!nodes.isNull() && !nodes.isArray()) return where + ": \"nodes\" must be an array";
    const std::string uid = AddAccount(directory, account);
    for (Json::ArrayIndex n = 0; nodes.isArray() && n < nodes.size(); ++n) {
      error = NodeError(directory, nodes[n]);
      if (!error.empty()) return where + ".nodes[" + std::to_string(n) + "]: " + error;
      directory.AddNode(uid, Str(nodes[n], "name"), Str(nodes[n], "nid"));
    }
  }
  return std::string();
}

}  // namespace

int main(int argc, char** argv) {
  MasterServer::Options options;
  std::string caCert, caKey, seedFile, adminPath;
  int64_t ping = -1;
  bool brokering = false;
  ProgramArgs parser("nx-master-server", kUsage);
  parser.Option("--listen", args::IPv4(options.listenAddress));
  parser.Option("--port", args::Port(options.port));
  parser.Option("--port-alt", args::Port(options.portAlt));
  parser.Option("--host", args::Text(options.serverHost));
  parser.Option("--ca-cert", args::Text(caCert));
  parser.Option("--ca-key", args::Text(caKey));
  parser.Option("--seed", args::Text(seedFile));
  parser.Option("--admin", args::Text(adminPath));
  parser.Option("--ping", args::Number(ping, 0, kMaxPingSeconds));
  parser.Flag("--broker", brokering);
  const int status = parser.Parse(argc, argv);
  if (status >= 0) return status;
  if (caCert.empty() != caKey.empty()) return parser.Refuse("--ca-cert and --ca-key go together");
  if (adminPath.size() >= sizeof(sockaddr_un::sun_path)) {
    return parser.Refuse("--admin \"" + adminPath + "\": longer than a socket path may be (" +
                         std::to_string(sizeof(sockaddr_un::sun_path) - 1) + " bytes)");
  }

  // The seed first: a refusal writes no authority files.
  Directory directory;
  std::string error;
  if (!seedFile.empty()) {
    std::string text;
    Json::Value seed;
    if (!ReadWholeFile(seedFile, text, error)) return parser.Refuse("cannot read seed file " + seedFile + ": " + error);
    if (!Parse(text, seed, &error)) {
      // The reader's report on one line.
      std::string line;
      for (char c : error) {
        if (!std::isspace(static_cast<unsigned char>(c))) line.push_back(c);
        else if (!line.empty() && line.back() != ' ') line.push_back(' ');
      }
      while (!line.empty() && line.back() == ' ') line.pop_back();
      return parser.Refuse("seed file " + seedFile + " does not parse: " + line);
    }
    error = Seed(directory, seed);
    if (!error.empty()) return parser.Refuse("seed file " + seedFile + ": " + error);
  }

  // The authority: read from its files, or made now (and written there).
  std::string refusal, failure;
  std::unique_ptr<Authority> authority = LoadOrMakeAuthority(caCert, caKey, refusal, failure);
  if (!refusal.empty()) return parser.Refuse(refusal);
  if (!authority) {
    std::fprintf(stderr, "nx-master-server: %s\n", failure.c_str());
    return kStartFailure;
  }
  nexalis::SSL::SetRootCA(authority->Pem());

  // SIGINT and SIGTERM end the server: blocked in every thread (the
  // server's start theirs after this) and read from a descriptor here.
  sigset_t stops;
  sigemptyset(&stops);
  sigaddset(&stops, SIGINT);
  sigaddset(&stops, SIGTERM);
  sigprocmask(SIG_BLOCK, &stops, nullptr);
  signal(SIGPIPE, SIG_IGN);
  const int stopped = signalfd(-1, &stops, SFD_CLOEXEC);

  MasterServer master(*authority, directory, options);
  if (ping >= 0) {
    MasterServer::Hello hello;
    hello.ping = static_cast<Json::Int64>(ping);
    master.SetHello(hello);
  }
  std::unique_ptr<Broker> broker;
  if (brokering) {
    Broker::Options brokerOptions;
    brokerOptions.pathOrder = {"direct"};  // no relay server here
    broker = std::make_unique<Broker>(master, brokerOptions);
  }
  if (stopped < 0 || !master.Start(&error)) {
    std::fprintf(stderr, "nx-master-server: %s\n", stopped < 0 ? ErrorText(errno).c_str() : error.c_str());
    return kStartFailure;
  }

  int admin = -1;
  if (!adminPath.empty()) {
    admin = socket(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC, 0);
    sockaddr_un address {};
    address.sun_family = AF_UNIX;
    std::memcpy(address.sun_path, adminPath.c_str(), adminPath.size());  // length checked above
    unlink(adminPath.c_str());
    const mode_t old = umask(077);
    const bool bound = admin >= 0 && bind(admin, reinterpret_cast<sockaddr*>(&address), sizeof(address)) == 0 &&
                       listen(admin, 4) == 0;
    const int reason = errno;
    umask(old);
    if (!bound) {
      std::fprintf(stderr, "nx-master-server: cannot listen on %s: %s\n", adminPath.c_str(), ErrorText(reason).c_str());
      broker.reset();
      master.Stop();
      return kStartFailure;
    }
  }
  std::printf("ports %d %d\n", master.Port(), master.PortAlt());
  std::fflush(stdout);

  // One admin client at a time, one command per line, until a signal.
  ServeAdminLines(stopped, admin,
                  [&](const Json::Value& command) { return RunAdmin(master, directory, broker.get(), command); });
  if (admin >= 0) {
    close(admin);
    unlink(adminPath.c_str());
  }
  broker.reset();
  master.Stop();
  return 0;
}
