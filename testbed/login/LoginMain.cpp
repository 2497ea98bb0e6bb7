// nx-login: logs a computer in through the control library's flat
// interface, as the application does when the daemon asks for a login: it
// points the library at the daemon's control endpoint and at the account
// web service (this process's settings, in the system root of its
// TARVELON_ROOT), waits for "login_required", calls
// NX_LoginComputerLangAsync with the e-mail and password, and waits until
// the daemon, holding its new identity, is online at the master server.
//
//   nx-login --TCP 127.0.0.1, TLS (ADH)--> daemon control endpoint
//            --HTTPS--> account web service (its certificate from --ca-cert)
//
// Prints "login required by <computer name>", then "node <nid>"; the
// password is never printed. kUsage lists the options.
#include <unistd.h>

#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <fstream>
#include <functional>
#include <sstream>
#include <string>
#include <thread>
#include <vector>

#include "common/settings/Global.h"
#include "common/ssl/SSL.h"
#include "control/DllModel.h"
#include "control/JsonValueText.h"
#include "control/flat/NxLib.h"
#include "control/flat/NxLibState.h"
#include "testbed/programs/ProgramArgs.h"

namespace {

using nexalis::control::CDllModel;
using nexalis::testbed::ProgramArgs;
namespace args = nexalis::testbed::args;

constexpr const char* kUsage =
    "usage: nx-login --port N --web-port N --ca-cert FILE --email ADDRESS --password TEXT\n"
    "                [--web-host ADDRESS] [--timeout S]\n"
    "  --port N           the daemon's control port (its \"gui_port\" setting)\n"
    "  --web-port N       the account web service's HTTPS port\n"
    "  --web-host ADDRESS its address (default 127.0.0.1), which its certificate names\n"
    "  --ca-cert FILE     the authority the service's certificate chains to (PEM)\n"
    "  --email ADDRESS, --password TEXT  the account the computer joins\n"
    "  --timeout S        the longest wait for each step, 1 to 600 seconds (default 30)\n"
    "The process's TARVELON_ROOT names the computer's system root.\n"
    "Prints \"login required by <name>\", then \"node <nid>\".\n"
    "Exit status: 0 logged in, 1 a step failed or timed out, 2 a bad argument.\n";
constexpr int kFailed = 1;
constexpr int64_t kMaxTimeoutSeconds = 600;
constexpr auto kPollStep = std::chrono::milliseconds(20);  // between looks at the events and the model
constexpr int kDefaultCommandTimeout = -1;                // the login command's own
constexpr const char* kNoNode = "0";  // the daemon's node id before the master gave one

int Fail(const std::string& why) {
  std::fprintf(stderr, "nx-login: %s\n", why.c_str());
  return kFailed;
}

// The library's events, taken as they come.
class Events {
 public:
  // The first event that matches, waited for until the deadline; null when
  // none came.
  Json::Value Wait(const std::function<bool(const Json::Value&)>& match, std::chrono::steady_clock::time_point deadline) {
    for (;;) {
      char* text = nullptr;
      if (NX_GetEvents(-1, &text) && text != nullptr) {
        Json::Value list;
        const bool parsed = nexalis::JSON::StringToValue(text, list);
        std::free(text);
        if (parsed && list.isArray()) {
          for (const Json::Value& event : list) seen_.push_back(event);
        }
      }
      for (; next_ < seen_.size(); ++next_) {
        if (match(seen_[next_])) return seen_[next_++];
      }
      if (std::chrono::steady_clock::now() >= deadline) return Json::Value();
      std::this_thread::sleep_for(kPollStep);
    }
  }

 private:
  std::vector<Json::Value> seen_;
  size_t next_ = 0;
};

int LogIn(const std::string& email, const std::string& password, std::chrono::seconds bound) {
  using Clock = std::chrono::steady_clock;
  Events events;
  const Json::Value required = events.Wait(
      [](const Json::Value& event) { return event["event"] == "login_required"; }, Clock::now() + bound);
  if (required.isNull()) return Fail("the daemon did not ask for a login");
  std::printf("login required by %s\n", required["comp_name"].asCString());
  std::fflush(stdout);

  const int id = NX_LoginComputerLangAsync(email.c_str(), password.c_str(), "", kDefaultCommandTimeout);
  if (id <= 0) return Fail("the library did not start the login");
  const Json::Value result = events.Wait(
      [id](const Json::Value& event) { return event["event"] == "command_result" && event["id_cmd"].asInt() == id; },
      Clock::now() + bound);
  if (result.isNull()) return Fail("no outcome of the login");
  const std::string word = result["result"]["error"].asString();
  if (word != "OK") return Fail("the login failed: " + word);

  // The daemon logs in to the master with its new identity, which names
  // its node.
  const auto deadline = Clock::now() + bound;
  std::shared_ptr<CDllModel> model = nexalis::control::GetFlatModel();
  auto online = [&model] {
    const std::string nid = model ? model->GetLocalNodeId() : std::string();
    return model && model->GetServerStatus() == CDllModel::ESS_online && !nid.empty() && nid != kNoNode;
  };
  while (!online()) {
    if (Clock::now() >= deadline) return Fail("the daemon did not come online at the master server");
    std::this_thread::sleep_for(kPollStep);
  }
  std::printf("node %s\n", model->GetLocalNodeId().c_str());
  return 0;
}

}  // namespace

int main(int argc, char** argv) {
  int port = 0;
  int webPort = 0;
  std::string webHost = "127.0.0.1";
  std::string caCert, email, password;
  int64_t timeout = 30;
  ProgramArgs parser("nx-login", kUsage);
  parser.Option("--port", args::Port(port));
  parser.Option("--web-port", args::Port(webPort));
  parser.Option("--web-host", args::IPv4(webHost));
  parser.Option("--ca-cert", args::Text(caCert));
  parser.Option("--email", args::Text(email));
  parser.Option("--password", args::Text(password));
  parser.Option("--timeout", args::Number(timeout, 1, kMaxTimeoutSeconds));
  const int status = parser.Parse(argc, argv);
  if (status >= 0) return status;
  if (port <= 0) return parser.Refuse("--port N (1 to 65535) is needed");
  if (webPort <= 0) return parser.Refuse("--web-port N (1 to 65535) is needed");
  for (const auto& [value, name] : {std::pair{&caCert, "--ca-cert"}, {&email, "--email"}, {&password, "--password"}}) {
    if (value->empty()) return parser.Refuse(std::string(name) + " is needed");
  }
  std::ifstream ca(caCert, std::ios::binary);
  std::stringstream pem;
  pem << ca.rdbuf();
  if (!ca || pem.str().find("BEGIN CERTIFICATE") == std::string::npos) {
    return parser.Refuse("--ca-cert " + caCert + ": no PEM certificate there");
  }
  if (std::getenv("TARVELON_ROOT") == nullptr) return parser.Refuse("TARVELON_ROOT must name the computer's root");

  // The library reads where the daemon and the service are from this
  // process's settings; the service's certificate chains to the authority.
  using nexalis::Settings::Global;
  Global::Set("gui_host", "127.0.0.1", true);
  Global::Set("gui_port", std::to_string(port), true);
  Global::Set("server_host", webHost, true);
  Global::Set("https_port", std::to_string(webPort), true);
  if (Global::Get("https_port", std::string(), true) != std::to_string(webPort)) {
    return Fail("the settings of this process could not be written");
  }
  nexalis::SSL::SetRootCA(pem.str());

  InitNexalisLib();
  NX_EnableEventsQueue(1);
  const int outcome = LogIn(email, password, std::chrono::seconds(timeout));
  DeinitNexalisLib();
  return outcome;
}
