// The account web service double as a program, for the demo: computers log
// in through it and then to the test master server, whose authority it
// shares (--ca-cert/--ca-key: read, or made and written there when the
// certificate file is absent). It prints "port <n>" once it listens and runs
// until SIGINT or SIGTERM. Exit status 1 when it cannot start, 2 for a bad
// argument.
//
// --admin PATH: a local socket taking one JSON command per line and giving
// one JSON answer per line ({"ok": true, ...}, or {"ok": false, "error"}):
//   {"op": "add_account", "email", "password", "level"?}    -> {"uid"}
//   {"op": "add_key", "key", "email", "word"?, "one_time"?}
//   {"op": "script", "path", "outcome": {"kind": "answer"|"word"|"http"|"raw"|"close"|"silent",
//        "word"?, "members"?, "status"?, "body"?, "raw"?, "keep_open"?,
//        "not_before"?, "not_after"? (s from now), "clock_drift"? (s)}}
//   {"op": "requests"}  -> {"requests": [{"path", "raw", "token_valid", "answered"}]}
//   {"op": "node", "email", "hid"}  -> {"nid"} ("" when none)
#include <signal.h>
#include <sys/signalfd.h>
#include <sys/socket.h>
#include <sys/stat.h>
#include <sys/un.h>
#include <unistd.h>

#include <cerrno>
#include <cstdio>
#include <cstring>
#include <memory>
#include <string>
#include <vector>

#include <json/json.h>

#include "testbed/accounts/WebServer.h"
#include "testbed/master/Authority.h"
#include "testbed/master/AuthorityFiles.h"
#include "testbed/master/Directory.h"
#include "testbed/programs/AdminLines.h"
#include "testbed/programs/ProgramArgs.h"

namespace {

using nexalis::testbed::Authority;
using nexalis::testbed::Directory;
using nexalis::testbed::LoadOrMakeAuthority;
using nexalis::testbed::ErrorText;
using nexalis::testbed::ProgramArgs;
using nexalis::testbed::ServeAdminLines;
using nexalis::testbed::WebServer;
namespace args = nexalis::testbed::args;

// ProgramArgs is given this text along with the program name. The option names, defaults and exit
// statuses in it repeat what main registers and returns, so a change in one place needs the same
// change in the other.
constexpr const char* kUsage =
    "usage: nx-web-server [--listen ADDRESS] [--port N] [--host NAME] [--ca-cert FILE --ca-key FILE]\n"
    "                     [--account EMAIL:PASSWORD]... [--key KEY:EMAIL]... [--admin PATH]\n"
    "  --listen ADDRESS  IPv4 address to listen on (default 127.0.0.1)\n"
    "  --port N          port, 0 for one of the system's choice (default 0)\n"
    "  --host NAME       the host name clients use, which the server certificate names\n"
    "                    besides 127.0.0.1 and ::1 (default localhost)\n"
    "  --ca-cert FILE    the test authority's certificate and key (PEM); both made and\n"
    "  --ca-key FILE     written there when the certificate file is absent\n"
    "  --account E:P     an account's e-mail address and password (repeatable)\n"
    "  --key K:E         an access key of the account with that e-mail (repeatable)\n"
    "  --admin PATH      a local socket taking one JSON admin command per line\n"
    "Prints \"port <n>\" once it listens; runs until SIGINT or SIGTERM.\n"
    "Exit status: 1 when it cannot start, 2 for a bad argument.\n";
constexpr int kStartFailure = 1;
constexpr int kAdminBacklog = 4;

// "A:B" with both parts non-empty, split at the first colon.
ProgramArgs::Reader Pair(std::vector<std::pair<std::string, std::string>>& pairs, const char* what) {
  return [&pairs, what](const std::string& value) -> std::string {
    const size_t colon = value.find(':');
    if (colon == std::string::npos || colon == 0 || colon + 1 == value.size()) {
      return std::string("not ") + what;
    }
    pairs.emplace_back(value.substr(0, colon), value.substr(colon + 1));
    return std::string();
  };
}

std::string Str(const Json::Value& object, const char* key) {
  // A missing member, a member of another type and an object that is no object all read as "", so
  // callers need a single emptiness test. isObject comes first because jsoncpp does not allow
  // looking up a name in a number, text or array.
  return object.isObject() && object[key].isString() ? object[key].asString() : std::string();
}

// The outcome an admin "script" command describes; the reason when it
// describes none.
std::string ReadOutcome(const Json::Value& spec, WebServer::Outcome& outcome) {
  // Checked before anything else because the lookups below need an object; a command without
  // "outcome" arrives here as null and is refused too.
  if (!spec.isObject()) return "\"outcome\" must be an object";
  const std::string kind = Str(spec, "kind");
  if (!spec["members"].isNull() && !spec["members"].isObject()) return "\"members\" must be an object";
  // The numbers are checked whatever the kind is, so a wrongly typed "status" is refused even for
  // "close". isInt also turns down values outside the range of int, which asInt would throw on.
  for (const char* key : {"status", "not_before", "not_after", "clock_drift"}) {
    if (!spec[key].isNull() && !spec[key].isInt()) return std::string("\"") + key + "\" must be an integer";
  }
  if (kind == "answer") {
    // Starts from the default profile and replaces just the offsets the command gives, so
    // "not_after" alone leaves the start of validity as it was.
    WebServer::Outcome made = WebServer::Outcome::Answer();
    if (spec["not_before"].isInt()) made.profile.notBeforeOffset = spec["not_before"].asInt();
    if (spec["not_after"].isInt()) made.profile.notAfterOffset = spec["not_after"].asInt();
    if (spec["clock_drift"].isInt()) made.clockDrift = spec["clock_drift"].asInt();
    outcome = made;
  } else if (kind == "word") {
    if (Str(spec, "word").empty()) return "\"word\" must be a non-empty text";
    outcome = WebServer::Outcome::Word(Str(spec, "word"),
                                       spec["members"].isObject() ? spec["members"] : Json::Value(Json::objectValue));
  } else if (kind == "http") {
    // A missing status becomes 0 and so fails the same range test as a wrong one, such as 42. The
    // body may be left out and is then empty.
    const int status = spec["status"].isInt() ? spec["status"].asInt() : 0;
    if (status < 100 || status > 999) return "\"status\" must be an HTTP status (100 to 999)";
    outcome = WebServer::Outcome::Http(status, Str(spec, "body"));
  } else if (kind == "raw") {
    // A "keep_open" that is missing or not a boolean counts as false.
    outcome = WebServer::Outcome::Raw(Str(spec, "raw"), spec["keep_open"].isBool() && spec["keep_open"].asBool());
  } else if (kind == "close") {
    outcome = WebServer::Outcome::Close();
  } else if (kind == "silent") {
    outcome = WebServer::Outcome::Silent();
  } else {
    // The outcome of the caller is still untouched here, as on the other refusals.
    return "\"kind\" must be answer, word, http, raw, close or silent";
  }
  return std::string();
}

// Carries out one admin command. The answer starts as a success and the branches add their fields
// to it; a refusal turns that same object into an error. A command that is not an object gives an
// empty op and ends at the unknown "op" refusal, so the branches that look up members directly
// only see objects.
Json::Value RunAdmin(WebServer& server, const Json::Value& command) {
  Json::Value answer;
  answer["ok"] = true;
  // Changes the shared answer and returns a copy of it, so a branch can validate and leave in one
  // statement.
  auto refuse = [&answer](const std::string& reason) {
    answer["ok"] = false;
    answer["error"] = reason;
    return answer;
  };
  const std::string op = Str(command, "op");
  if (op == "add_account") {
    if (Str(command, "email").empty() || Str(command, "password").empty()) {
      return refuse("\"email\" and \"password\" must be non-empty texts");
    }
    // An explicit null is treated like a missing level, and both give level 1 below.
    if (!command["level"].isNull() && !command["level"].isInt()) return refuse("\"level\" must be an integer");
    answer["uid"] = server.AddAccount(Str(command, "email"), Str(command, "password"),
                                      command["level"].isInt() ? command["level"].asInt() : 1);
  } else if (op == "add_key") {
    if (Str(command, "key").empty() || Str(command, "email").empty()) {
      return refuse("\"key\" and \"email\" must be non-empty texts");
    }
    // Without "word" the key is added with "", which marks it usable.
    server.AddKey(Str(command, "key"), Str(command, "email"), Str(command, "word"),
                  command["one_time"].isBool() && command["one_time"].asBool());
  } else if (op == "script") {
    if (Str(command, "path").empty()) return refuse("\"path\" must be a non-empty text");
    WebServer::Outcome outcome;
    // The outcome is read in full before it is queued, so a refused command leaves the script of
    // that path unchanged.
    const std::string error = ReadOutcome(command["outcome"], outcome);
    if (!error.empty()) return refuse(error);
    server.Script(Str(command, "path"), outcome);
  } else if (op == "requests") {
    Json::Value list(Json::arrayValue);
    for (const WebServer::Request& request : server.Requests()) {
      Json::Value entry;
      entry["path"] = request.path;
      entry["raw"] = request.raw;
      entry["token_valid"] = request.tokenValid;
      entry["answered"] = request.answered;
      list.append(entry);
    }
    answer["requests"] = list;
  } else if (op == "node") {
    // Missing texts are not refused here; they are looked up as empty ones.
    answer["nid"] = server.NodeOf(Str(command, "email"), Str(command, "hid"));
  } else {
    return refuse("unknown \"op\"");
  }
  return answer;
}

}  // namespace

// Runs in a fixed order: arguments, authority, signal mask, server, admin socket, the port line,
// then the admin loop until a signal arrives. Failures before the loop return 1 or 2 without
// printing the port line, so a parent process can take that line as proof that everything is
// listening.
int main(int argc, char** argv) {
  WebServer::Options options;
  std::string caCert, caKey, adminPath;
  std::vector<std::pair<std::string, std::string>> accounts, keys;
  ProgramArgs parser("nx-web-server", kUsage);
  parser.Option("--listen", args::IPv4(options.address));
  parser.Option("--port", args::Port(options.port));
  parser.Option("--host", args::Text(options.dnsName));
  parser.Option("--ca-cert", args::Text(caCert));
  parser.Option("--ca-key", args::Text(caKey));
  parser.Option("--account", Pair(accounts, "EMAIL:PASSWORD"));
  parser.Option("--key", Pair(keys, "KEY:EMAIL"));
  parser.Option("--admin", args::Text(adminPath));
  const int status = parser.Parse(argc, argv);
  // A status of 0 or more means the parser has settled how the program ends; a negative one means
  // carry on.
  if (status >= 0) return status;
  // The two paths are accepted together or not at all; comparing the two emptiness tests catches
  // either one given alone.
  if (caCert.empty() != caKey.empty()) return parser.Refuse("--ca-cert and --ca-key go together");
  // The comparison is >= because the path needs room for its terminating zero: with the 108 bytes
  // Linux has, 107 is the longest path accepted.
  if (adminPath.size() >= sizeof(sockaddr_un::sun_path)) {
    return parser.Refuse("--admin \"" + adminPath + "\": longer than a socket path may be (" +
                         std::to_string(sizeof(sockaddr_un::sun_path) - 1) + " bytes)");
  }

  std::string error;
  std::string refusal, failure;
  // Two kinds of error come back separately: a refusal blames the arguments and ends with status
  // 2, while a null authority ends with status 1 and the failure text.
  std::unique_ptr<Authority> authority = LoadOrMakeAuthority(caCert, caKey, refusal, failure);
  if (!refusal.empty()) return parser.Refuse(refusal);
  if (!authority) {
    std::fprintf(stderr, "nx-web-server: %s\n", failure.c_str());
    return kStartFailure;
  }

  sigset_t stops;
  sigemptyset(&stops);
  sigaddset(&stops, SIGINT);
  sigaddset(&stops, SIGTERM);
  // Blocked before the server starts, since new threads inherit the mask. A thread with these
  // signals unblocked could take SIGTERM with its default action and end the process without the
  // cleanup below; blocked, they stay pending for the signalfd to read.
  sigprocmask(SIG_BLOCK, &stops, nullptr);
  // Writing to a peer that has gone then fails with EPIPE instead of killing the program.
  signal(SIGPIPE, SIG_IGN);
  const int stopped = signalfd(-1, &stops, SFD_CLOEXEC);

  Directory directory;
  // The server keeps references to the authority and the directory, so both are declared before it
  // and outlive it.
  WebServer server(*authority, directory, options);
  // Accounts go in before keys, whatever their order on the command line, and both before Start,
  // so the first request already finds them.
  for (const auto& [email, password] : accounts) server.AddAccount(email, password);
  for (const auto& [key, email] : keys) server.AddKey(key, email);
  if (stopped < 0 || !server.Start(&error)) {
    std::fprintf(stderr, "nx-web-server: %s\n", stopped < 0 ? ErrorText(errno).c_str() : error.c_str());
    return kStartFailure;
  }
  // Stays -1 without --admin; the loop and the cleanup below both receive or test that value.
  int admin = -1;
  if (!adminPath.empty()) {
    admin = socket(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC, 0);
    // Zeroed, so the path copied in without its terminator is still followed by a zero.
    sockaddr_un address {};
    address.sun_family = AF_UNIX;
    std::memcpy(address.sun_path, adminPath.c_str(), adminPath.size());  // length checked above
    // A socket file left by an earlier run would make bind fail with "Address already in use".
    unlink(adminPath.c_str());
    // The socket file gets its permissions when bind creates it, so the mask is narrowed
    // beforehand to leave access to the owner alone. It applies to the whole process and is put
    // back right after.
    const mode_t old = umask(077);
    const bool bound = admin >= 0 && bind(admin, reinterpret_cast<sockaddr*>(&address), sizeof(address)) == 0 &&
                       listen(admin, kAdminBacklog) == 0;
    // Kept at once, before later calls can change errno; the chain above stops at its first
    // failure, so this is the reason of the call that failed.
    const int reason = errno;
    umask(old);
    if (!bound) {
      std::fprintf(stderr, "nx-web-server: cannot listen on %s: %s\n", adminPath.c_str(), ErrorText(reason).c_str());
      server.Stop();
      return kStartFailure;
    }
  }
  std::printf("port %d\n", server.Port());
  // Standard output is fully buffered when it is a pipe; without the flush a parent waiting for
  // the port would wait until the program ends.
  std::fflush(stdout);

  // One admin client at a time, one command per line, until a signal.
  ServeAdminLines(stopped, admin, [&](const Json::Value& command) { return RunAdmin(server, command); });
  // Closing a local socket does not remove its file, so the path is unlinked as well.
  if (admin >= 0) {
    close(admin);
    unlink(adminPath.c_str());
  }
  server.Stop();
  close(stopped);
  return 0;
}
