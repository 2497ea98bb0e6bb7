// The test master server as a program, for the demo: two daemons on one
// machine log in to it. It prints "ports <primary> <alternate>" once it
// listens, serves an admin socket (one JSON command per line, one JSON
// answer per line) and runs until SIGINT or SIGTERM.
//
//   nx-master-server [--listen 127.0.0.1] [--port N] [--port-alt N]
//                  [--host localhost] [--ca-cert FILE --ca-key FILE]
//                  [--seed FILE] [--admin PATH] [--ping N]
//
// --ca-cert/--ca-key: the authority's files; made (and written) when absent.
// --seed: {"accounts": [{"email", "uid"?, "level"?, "nodes": [{"nid"?, "name"?}]}]}
// Admin commands ({"op": ...}):
//   {"op": "state", "nids": [...]}                    -> {"online": {nid: bool}}
//   {"op": "add_account", "email", "uid"?, "level"?}  -> {"uid"}
//   {"op": "add_node", "uid", "name"?, "nid"?}        -> {"nid"}
//   {"op": "issue_identity", "nid", "hid"}            -> {"identity", "serial"}
//   {"op": "goodbye", "nid", "reason"?}
//   {"op": "send", "nid", "message"}
//   {"op": "drop", "nid", "mode"?: "close"|"reset"|"stop_reading"}
//   {"op": "banners", "banners"}
#include <signal.h>
#include <sys/socket.h>
#include <sys/stat.h>
#include <sys/un.h>
#include <poll.h>
#include <unistd.h>

#include <cstdio>
#include <cstring>
#include <fstream>
#include <iostream>
#include <sstream>
#include <string>

#include <json/json.h>

#include "common/ssl/SSL.h"
#include "testbed/master/Authority.h"
#include "testbed/master/Directory.h"
#include "testbed/master/MasterServer.h"

namespace {

using nexalis::testbed::Authority;
using nexalis::testbed::Directory;
using nexalis::testbed::MasterServer;

volatile sig_atomic_t g_stop = 0;

void OnSignal(int) { g_stop = 1; }

std::string ReadFile(const std::string& path) {
  std::ifstream in(path);
  std::stringstream text;
  text << in.rdbuf();
  return text.str();
}

bool Parse(const std::string& text, Json::Value& value) {
  Json::CharReaderBuilder builder;
  builder["stackLimit"] = 100;
  std::unique_ptr<Json::CharReader> reader(builder.newCharReader());
  std::string errors;
  try {
    return reader->parse(text.data(), text.data() + text.size(), &value, &errors);
  } catch (const std::exception&) {
    return false;
  }
}

std::string Compact(const Json::Value& value) {
  Json::StreamWriterBuilder builder;
  builder["indentation"] = "";
  return Json::writeString(builder, value);
}

std::string Str(const Json::Value& object, const char* key) {
  return object.isObject() && object[key].isString() ? object[key].asString() : std::string();
}

Json::Value RunAdmin(MasterServer& master, Directory& directory, const Json::Value& command) {
  Json::Value answer;
  answer["ok"] = true;
  const std::string op = Str(command, "op");
  if (op == "state") {
    answer["online"] = Json::Value(Json::objectValue);
    if (command["nids"].isArray()) {
      for (const Json::Value& nid : command["nids"]) {
        if (nid.isString()) answer["online"][nid.asString()] = master.IsOnline(nid.asString());
      }
    }
  } else if (op == "add_account") {
    answer["uid"] = directory.AddAccount(Str(command, "email"), Str(command, "uid"),
                                         command["level"].isIntegral() ? command["level"].asInt() : 1);
  } else if (op == "add_node") {
    answer["nid"] = directory.AddNode(Str(command, "uid"), Str(command, "name"), Str(command, "nid"));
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
  } else {
    answer["ok"] = false;
    answer["error"] = "unknown op";
  }
  return answer;
}

void Seed(Directory& directory, const Json::Value& seed) {
  if (!seed["accounts"].isArray()) return;
  for (const Json::Value& account : seed["accounts"]) {
    const std::string uid = directory.AddAccount(Str(account, "email"), Str(account, "uid"),
                                                 account["level"].isIntegral() ? account["level"].asInt() : 1);
    if (!account["nodes"].isArray()) continue;
    for (const Json::Value& node : account["nodes"]) directory.AddNode(uid, Str(node, "name"), Str(node, "nid"));
  }
}

}  // namespace

int main(int argc, char** argv) {
  MasterServer::Options options;
  std::string caCert, caKey, seedFile, adminPath;
  for (int i = 1; i + 1 < argc; i += 2) {
    const std::string name = argv[i];
    const std::string value = argv[i + 1];
    if (name == "--listen") options.listenAddress = value;
    else if (name == "--port") options.port = std::stoi(value);
    else if (name == "--port-alt") options.portAlt = std::stoi(value);
    else if (name == "--host") options.serverHost = value;
    else if (name == "--ca-cert") caCert = value;
    else if (name == "--ca-key") caKey = value;
    else if (name == "--seed") seedFile = value;
    else if (name == "--admin") adminPath = value;
    else {
      std::fprintf(stderr, "unknown option %s\n", name.c_str());
      return 2;
    }
  }

  std::unique_ptr<Authority> authority;
  if (!caCert.empty() && !caKey.empty() && access(caCert.c_str(), R_OK) == 0) {
    authority = std::make_unique<Authority>(ReadFile(caCert), ReadFile(caKey));
    if (!authority->Valid()) {
      std::fprintf(stderr, "authority files do not hold a certificate and its key\n");
      return 1;
    }
  } else {
    authority = std::make_unique<Authority>();
    if (!caCert.empty() && !caKey.empty()) {
      std::ofstream(caCert) << authority->Pem();
      const mode_t old = umask(077);
      std::ofstream(caKey) << authority->KeyPem();
      umask(old);
    }
  }
  nexalis::SSL::SetRootCA(authority->Pem());

  Directory directory;
  if (!seedFile.empty()) {
    Json::Value seed;
    if (!Parse(ReadFile(seedFile), seed)) {
      std::fprintf(stderr, "seed file does not parse\n");
      return 1;
    }
    Seed(directory, seed);
  }

  MasterServer master(*authority, directory, options);
  if (!master.Start()) return 1;
  std::printf("ports %d %d\n", master.Port(), master.PortAlt());
  std::fflush(stdout);

  signal(SIGINT, OnSignal);
  signal(SIGTERM, OnSignal);
  signal(SIGPIPE, SIG_IGN);

  int admin = -1;
  if (!adminPath.empty()) {
    admin = socket(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC, 0);
    sockaddr_un address {};
    address.sun_family = AF_UNIX;
    std::strncpy(address.sun_path, adminPath.c_str(), sizeof(address.sun_path) - 1);
    unlink(adminPath.c_str());
    const mode_t old = umask(077);
    const bool bound = bind(admin, reinterpret_cast<sockaddr*>(&address), sizeof(address)) == 0 && listen(admin, 4) == 0;
    umask(old);
    if (!bound) {
      std::fprintf(stderr, "cannot listen on %s\n", adminPath.c_str());
      return 1;
    }
  }
  while (!g_stop) {
    if (admin < 0) {
      pause();
      continue;
    }
    pollfd p {admin, POLLIN, 0};
    if (poll(&p, 1, 500) <= 0) continue;
    const int client = accept(admin, nullptr, nullptr);
    if (client < 0) continue;
    std::string line;
    char c = 0;
    while (!g_stop && read(client, &c, 1) == 1) {
      if (c != '\n') {
        line.push_back(c);
        if (line.size() > (1 << 20)) break;
        continue;
      }
      Json::Value command;
      Json::Value answer;
      if (Parse(line, command) && command.isObject()) {
        answer = RunAdmin(master, directory, command);
      } else {
        answer["ok"] = false;
        answer["error"] = "not a JSON object";
      }
      const std::string text = Compact(answer) + "\n";
      if (write(client, text.data(), text.size()) < 0) break;
      line.clear();
    }
    close(client);
  }
  if (admin >= 0) {
    close(admin);
    unlink(adminPath.c_str());
  }
  master.Stop();
  return 0;
}
