// nx-control: a raw control client of a daemon, for the demo and for people
// trying the daemon by hand. It connects to the daemon's control endpoint,
// sends one request, prints its reply, and can then wait for a request the
// daemon pushes (a notification); see kUsage. Pushed requests are answered
// "OK", as the control library answers them.
#include <signal.h>

#include <chrono>
#include <cstdio>
#include <string>
#include <utility>
#include <vector>

#include <json/writer.h>

#include "common/jsontext/TextReader.h"
#include "testbed/control/RawControlClient.h"
#include "testbed/programs/ProgramArgs.h"

namespace {

using nexalis::testbed::ProgramArgs;
using nexalis::testbed::RawControlClient;
namespace args = nexalis::testbed::args;

constexpr const char* kUsage =
    "usage: nx-control --port N [--host ADDRESS] [--timeout S] [--until WORD [--match KEY=VALUE]...]\n"
    "                  [--pushes] [REQUEST]\n"
    "  --port N          the daemon's control port (its \"gui_port\" setting)\n"
    "  --host ADDRESS    the daemon's control address (default 127.0.0.1)\n"
    "  --timeout S       the longest wait for the connection, the reply and the push,\n"
    "                    1 to 600 seconds (default 20)\n"
    "  REQUEST           a JSON object sent as one request (a \"tag\" is added when it has none)\n"
    "  --until WORD      then wait for a request the daemon pushes with \"cmd\" WORD\n"
    "  --match KEY=VALUE ... whose member KEY reads VALUE (as text); repeatable\n"
    "  --pushes          print every request the daemon pushed, at the end\n"
    "Prints \"reply <JSON>\" for the reply, \"matched <JSON>\" for the awaited push and\n"
    "\"push <JSON>\" for each push with --pushes, one line each.\n"
    "Exit status: 0 done, 1 the reply's \"err\" is not \"OK\", 2 a bad argument,\n"
    "3 no connection, 4 no reply or push in time (or the link failed).\n";
// Status 2 has no constant here, because bad arguments end through the parser and main returns the
// status it gives.
constexpr int kRefused = 1;
constexpr int kNoConnection = 3;
constexpr int kTimedOut = 4;
constexpr int64_t kMaxTimeoutSeconds = 600;

// An empty indentation keeps the JSON on a single line, so a reader of the output can take it line
// by line.
std::string Compact(const Json::Value& value) {
  Json::StreamWriterBuilder builder;
  builder["indentation"] = "";
  return Json::writeString(builder, value);
}

// A member as text: a string as it is, anything else as its JSON text.
std::string Text(const Json::Value& value) { return value.isString() ? value.asString() : Compact(value); }

}  // namespace

int main(int argc, char** argv) {
  // Stays -1 when --port is not given, which the check after parsing catches.
  int port = -1;
  std::string host = "127.0.0.1";
  int64_t timeout = 20;
  std::string until;
  std::vector<std::pair<std::string, std::string>> matches;
  bool pushes = false;
  // Stays null when no REQUEST is given; the later steps test for that.
  Json::Value request;
  ProgramArgs parser("nx-control", kUsage);
  parser.Option("--port", args::Port(port));
  parser.Option("--host", args::Text(host));
  parser.Option("--timeout", args::Number(timeout, 1, kMaxTimeoutSeconds));
  parser.Option("--until", args::Text(until));
  // The handlers return the reason for a refusal, or an empty text when the value is accepted.
  parser.Option("--match", [&matches](const std::string& value) -> std::string {
    // The split is at the first equals sign: "a=b=c" gives key "a" and value "b=c", "a=" asks for
    // an empty text, and "=x" is refused.
    const size_t equals = value.find('=');
    if (equals == std::string::npos || equals == 0) return "not KEY=VALUE";
    matches.emplace_back(value.substr(0, equals), value.substr(equals + 1));
    return std::string();
  });
  parser.Flag("--pushes", pushes);
  parser.Positional(
      "REQUEST",
      [&request](const std::string& value) -> std::string {
        // The object test has to come before the look at "cmd", since a member lookup by name is
        // an error on an array or a number.
        if (!nexalis::JSON::ParseText(value, request, nexalis::JSON::TextSyntax{false, false, false, false}) ||
            !request.isObject() || !request["cmd"].isString()) {
          return "not a JSON object with a \"cmd\" text";
        }
        return std::string();
      },
      false);
  // A status of zero or more ends the program, such as 0 after --help; a negative one means to go
  // on.
  const int status = parser.Parse(argc, argv);
  if (status >= 0) return status;
  // Checks that involve several options wait until parsing is over, as the options may come in any
  // order.
  if (port <= 0) return parser.Refuse("--port N (1 to 65535) is needed");
  if (!matches.empty() && until.empty()) return parser.Refuse("--match goes with --until");
  if (request.isNull() && until.empty()) return parser.Refuse("nothing to do: give a REQUEST or --until");
  // Writing to a link that the daemon has closed would otherwise kill the process; with the signal
  // ignored the write fails and the program can end with its own status.
  signal(SIGPIPE, SIG_IGN);

  RawControlClient::Options options;
  options.host = host;
  options.port = std::to_string(port);
  // The bound holds for each wait on its own, not for the whole run: with 20 seconds, the reply
  // and the push together may take 40.
  options.bound = std::chrono::seconds(timeout);
  std::string error;
  std::unique_ptr<RawControlClient> client = RawControlClient::Connect(options, &error);
  if (!client) {
    std::fprintf(stderr, "nx-control: %s\n", error.c_str());
    return kNoConnection;
  }
  int rc = 0;
  if (!request.isNull()) {
    const Json::Value reply = client->Ask(request, &error);
    if (reply.isNull()) {
      std::fprintf(stderr, "nx-control: %s\n", error.c_str());
      rc = kTimedOut;
    } else {
      std::printf("reply %s\n", Compact(reply).c_str());
      // A refusal is still printed as a reply, and then sets the exit status.
      if (reply["err"].asString() != "OK") rc = kRefused;
    }
  }
  // A refused or missing reply skips the wait, and its exit status stands.
  if (rc == 0 && !until.empty()) {
    // The search starts at the first push since the connection, so one that came before the reply
    // is found too.
    const Json::Value matched = client->WaitPush(
        [&](const Json::Value& push) {
          if (!push.isObject() || push["cmd"].asString() != until) return false;
          for (const auto& [key, value] : matches) {
            // Without the member test, a missing KEY would read as "null" and could match
            // KEY=null. A number matches by its JSON text, so 7 matches "7".
            if (!push.isMember(key) || Text(push[key]) != value) return false;
          }
          return true;
        },
        options.bound);
    if (matched.isNull()) {
      // WaitPush gives null for a timeout and for a broken link alike; the failure text tells them
      // apart.
      const std::string failure = client->Failure();
      std::fprintf(stderr, "nx-control: %s\n",
                   failure.empty() ? ("no \"" + until + "\" push came within " + std::to_string(timeout) + " s").c_str()
                                   : failure.c_str());
      rc = kTimedOut;
    } else {
      std::printf("matched %s\n", Compact(matched).c_str());
    }
  }
  // Runs after a refusal or a timeout as well, so the pushes that did come can be seen.
  if (pushes) {
    for (const Json::Value& push : client->Pushes()) std::printf("push %s\n", Compact(push).c_str());
  }
  std::fflush(stdout);
  return rc;
}
