// nx-provision: prepares a simulated computer's system root for a demo
// daemon (Provision.h): it adds the computer as a node of an account of the
// test master server and has the master's authority issue its identity
// (through the master's admin socket), then writes the facts, the settings
// and the user record into the root. Prints "node <nid>"; the identity is
// stored, never printed. With --no-identity the computer gets no node and
// no identity: its daemon asks its control client for a login, and the
// program prints "login needed". With --client DOMAIN it writes only the
// settings of a client program of the computer (Provision.h,
// ProvisionClient) and prints "client <domain>". With --kernel-extensions
// the computer is one before macOS 12 whose remote devices the kernel
// extensions serve (their bundles and the kernel file are written too).
// kUsage lists the options.
#include <stdlib.h>

#include <chrono>
#include <cstdio>
#include <fstream>
#include <sstream>
#include <string>

#include "testbed/programs/JsonLineClient.h"
#include "testbed/programs/ProgramArgs.h"
#include "testbed/provision/Provision.h"

namespace {

using nexalis::testbed::ComputerSpec;
using nexalis::testbed::JsonLineClient;
using nexalis::testbed::ProgramArgs;
namespace args = nexalis::testbed::args;

// Restates ranges and defaults that live elsewhere: the bounds given to args::Number in main, the
// defaults of ComputerSpec and kKernelExtensionsVersion. A change there has to be made here too.
constexpr const char* kUsage =
    "usage: nx-provision --root DIR --admin PATH --uid UID --email ADDRESS --host-name NAME\n"
    "                    --hardware-uuid UUID --ca-cert FILE --master-port N --master-port-alt N\n"
    "                    --gui-port N --rdp-port N --p2p-port N [--console-user NAME] [--wait-device S]\n"
    "                    [--reconnect-backoff-ms N] [--kernel-extensions]\n"
    "       nx-provision --no-identity --root DIR --email ADDRESS --host-name NAME --hardware-uuid UUID\n"
    "                    --ca-cert FILE --master-port N --master-port-alt N --gui-port N --rdp-port N\n"
    "                    --p2p-port N [--console-user NAME] [--wait-device S] [--reconnect-backoff-ms N]\n"
    "                    [--kernel-extensions]\n"
    "       nx-provision --client DOMAIN --root DIR --gui-port N --web-port N --ca-cert FILE\n"
    "                    [--web-host ADDRESS]\n"
    "  --root DIR          the computer's system root (made when missing)\n"
    "  --admin PATH        the test master server's admin socket\n"
    "  --uid UID           the account the computer joins (it exists on the master)\n"
    "  --no-identity       no node and no identity: the daemon asks for a login, which\n"
    "                      adds the computer to the account (no --admin, no --uid)\n"
    "  --email ADDRESS     the account's e-mail\n"
    "  --host-name NAME    the computer's host name, also its node name\n"
    "  --hardware-uuid UUID  its hardware UUID, which its identity names\n"
    "  --ca-cert FILE      the test authority's certificate (PEM), the daemon's root CA\n"
    "  --master-port N, --master-port-alt N  the test master server's ports on 127.0.0.1\n"
    "  --gui-port N, --rdp-port N  the daemon's local endpoints\n"
    "  --p2p-port N        the daemon's port for links from other computers\n"
    "  --console-user NAME the user at the computer's console (default demo)\n"
    "  --wait-device S     \"wait_device_timeout\", 1 to 600 s (default 3)\n"
    "  --reconnect-backoff-ms N  \"auto_reconnect_backoff_ms\", 100 to 600000: the first wait of\n"
    "                      automatic reconnection after a link that failed (the longest is six\n"
    "                      times it; not written by default: 10000)\n"
    "  --kernel-extensions a computer before macOS 12 (system version 11.7.10): the kernel\n"
    "                      extensions' bundles and the kernel file go into its root too\n"
    "  --client DOMAIN     only the settings a client program of the computer reads in its\n"
    "                      settings domain (nxcli's is us.velmaric.nexalis): the daemon's\n"
    "                      control port (--gui-port), the account web service (--web-port,\n"
    "                      --web-host, default 127.0.0.1) and its authority (--ca-cert)\n"
    "Prints \"node <nid>\" (\"login needed\" with --no-identity, \"client <domain>\" with\n"
    "--client).\n"
    "Exit status: 0 done, 1 a step failed, 2 a bad argument.\n";
constexpr int kFailed = 1;
// Handed to each request on the admin socket separately, not shared between the two.
constexpr auto kAdminBound = std::chrono::seconds(20);

// Returns the exit status so that callers can report and leave in one statement. The message goes
// to stderr, which leaves stdout to the single result line that a calling script may read.
int Fail(const std::string& why) {
  std::fprintf(stderr, "nx-provision: %s\n", why.c_str());
  return kFailed;
}

// The PEM text of a certificate file; empty when it holds none.
std::string ReadCertificate(const std::string& path) {
  std::ifstream in(path, std::ios::binary);
  std::stringstream pem;
  pem << in.rdbuf();
  // A file that cannot be opened leaves the stream failed and gives the empty string. Only the
  // marker text is looked for, and the whole file is returned, so a file with several certificates
  // keeps them all.
  return in && pem.str().find("BEGIN CERTIFICATE") != std::string::npos ? pem.str() : std::string();
}

// --client: the computer's facts, account and identity are not this mode's.
int ProvisionClientSettings(const ProgramArgs& parser, const std::string& domain, const std::string& root,
                            const ComputerSpec& computer, const std::string& caCert, const std::string& webHost,
                            int webPort, const std::string& admin, const std::string& uid, bool noIdentity,
                            int64_t wait, int64_t backoff) {
  // A default-made spec supplies the values that mean "not given", so a changed default in
  // ComputerSpec needs no change here.
  const ComputerSpec none;
  // An option counts as given when its value differs from its default: --wait-device 5 is refused
  // with --client, while 3 looks the same as leaving it out. For the back-off 0 is unambiguous,
  // because the parser's range starts at 100. The GUI port is absent from the list because this
  // mode uses it.
  const bool computerOptions = !admin.empty() || !uid.empty() || noIdentity || !computer.email.empty() ||
                               !computer.hostName.empty() || !computer.hardwareUuid.empty() ||
                               computer.masterPort != 0 || computer.masterPortAlt != 0 || computer.rdpPort != 0 ||
                               computer.p2pPort != 0 || computer.consoleUser != none.consoleUser ||
                               wait != none.waitDeviceSeconds || backoff != 0 || computer.kernelExtensions;
  if (computerOptions) {
    return parser.Refuse("--client takes only --root, --gui-port, --web-port, --web-host and --ca-cert");
  }
  if (root.empty()) return parser.Refuse("--root is needed");
  if (computer.guiPort <= 0) return parser.Refuse("--gui-port N (1 to 65535) is needed");
  if (webPort <= 0) return parser.Refuse("--web-port N (1 to 65535) is needed");
  if (caCert.empty()) return parser.Refuse("--ca-cert is needed");
  nexalis::testbed::ClientSpec spec;
  spec.domain = domain;
  spec.guiPort = computer.guiPort;
  spec.webHost = webHost;
  spec.webPort = webPort;
  spec.authorityPem = ReadCertificate(caCert);
  if (spec.authorityPem.empty()) return parser.Refuse("--ca-cert " + caCert + ": no PEM certificate there");
  // Has to precede ProvisionClient, which resolves its paths and preferences under this root. The
  // last argument replaces a value inherited from the environment.
  setenv("TARVELON_ROOT", root.c_str(), 1);
  std::string error;
  if (!nexalis::testbed::ProvisionClient(spec, &error)) return Fail(error);
  std::printf("client %s\n", domain.c_str());
  return 0;
}

}  // namespace

// Parses the options, then takes one of three ways. --client hands over to ProvisionClientSettings
// and returns. --no-identity writes the root without contacting the master. Otherwise the master
// is asked for a node and then for that node's identity, and the root is written last, so a
// refusal by the master leaves the root untouched. All option checks come before the first write
// or request.
int main(int argc, char** argv) {
  ComputerSpec spec;
  std::string root, admin, uid, caCert, client;
  std::string webHost = "127.0.0.1";
  int webPort = 0;
  // Holds the number in the parser's 64-bit type and starts from the spec's default, so leaving
  // the option out keeps 3. It moves into the spec once the checks are done.
  int64_t wait = spec.waitDeviceSeconds;
  int64_t backoff = 0;
  bool noIdentity = false;
  ProgramArgs parser("nx-provision", kUsage);
  parser.Flag("--no-identity", noIdentity);
  parser.Flag("--kernel-extensions", spec.kernelExtensions);
  parser.Option("--client", args::Text(client));
  parser.Option("--web-port", args::Port(webPort));
  parser.Option("--web-host", args::Text(webHost));
  parser.Option("--root", args::Text(root));
  parser.Option("--admin", args::Text(admin));
  parser.Option("--uid", args::Text(uid));
  parser.Option("--email", args::Text(spec.email));
  parser.Option("--host-name", args::Text(spec.hostName));
  parser.Option("--hardware-uuid", args::Text(spec.hardwareUuid));
  parser.Option("--ca-cert", args::Text(caCert));
  parser.Option("--master-port", args::Port(spec.masterPort));
  parser.Option("--master-port-alt", args::Port(spec.masterPortAlt));
  parser.Option("--gui-port", args::Port(spec.guiPort));
  parser.Option("--rdp-port", args::Port(spec.rdpPort));
  parser.Option("--p2p-port", args::Port(spec.p2pPort));
  parser.Option("--console-user", args::Text(spec.consoleUser));
  parser.Option("--wait-device", args::Number(wait, 1, 600));
  parser.Option("--reconnect-backoff-ms", args::Number(backoff, 100, 600000));
  const int status = parser.Parse(argc, argv);
  // Zero or more is a finished run whose exit status this is; a negative value means carry on.
  if (status >= 0) return status;
  // Branches off before the checks below, which demand options that this mode refuses. The wait
  // and back-off travel as separate arguments because they are not in the spec yet.
  if (!client.empty()) return ProvisionClientSettings(parser, client, root, spec, caCert, webHost, webPort, admin, uid,
                                                      noIdentity, wait, backoff);
  if (webPort != 0 || webHost != "127.0.0.1") return parser.Refuse("--web-port and --web-host go with --client");
  // The first pair names its type and thereby fixes the type of the braced entries after it. The
  // pairs hold pointers, so the strings are not copied. The first empty value in list order is the
  // one reported.
  for (const auto& [value, name] : {std::pair{&root, "--root"}, {&spec.email, "--email"},
                                    {&spec.hostName, "--host-name"}, {&spec.hardwareUuid, "--hardware-uuid"},
                                    {&caCert, "--ca-cert"}}) {
    if (value->empty()) return parser.Refuse(std::string(name) + " is needed");
  }
  // These two are required exactly when --no-identity is absent: with the flag a filled --uid is
  // refused, and without it an empty one is.
  for (const auto& [value, name] : {std::pair{&admin, "--admin"}, {&uid, "--uid"}}) {
    if (noIdentity && !value->empty()) return parser.Refuse(std::string(name) + " goes without --no-identity");
    if (!noIdentity && value->empty()) return parser.Refuse(std::string(name) + " is needed");
  }
  // The ports start at 0, so one that was left out is caught here along with its name.
  for (const auto& [value, name] : {std::pair{spec.masterPort, "--master-port"}, {spec.masterPortAlt, "--master-port-alt"},
                                    {spec.guiPort, "--gui-port"}, {spec.rdpPort, "--rdp-port"},
                                    {spec.p2pPort, "--p2p-port"}}) {
    if (value <= 0) return parser.Refuse(std::string(name) + " N (1 to 65535) is needed");
  }
  // Both values fit an int, as the parser limits them to 600 and 600000.
  spec.waitDeviceSeconds = static_cast<int>(wait);
  spec.reconnectBackoffMs = static_cast<int>(backoff);
  // The path is used as given, not looked up under the simulated root.
  spec.authorityPem = ReadCertificate(caCert);
  if (spec.authorityPem.empty()) return parser.Refuse("--ca-cert " + caCert + ": no PEM certificate there");
  // Everything below reads and writes this computer's root.
  setenv("TARVELON_ROOT", root.c_str(), 1);

  std::string error;
  if (noIdentity) {
    // ProvisionRoot accepts an empty identity only together with this flag, which is true by
    // default.
    spec.withIdentity = false;
    if (!nexalis::testbed::ProvisionRoot(spec, &error)) return Fail(error);
    std::printf("login needed\n");
    return 0;
  }
  // Connected only after the arguments have passed, so a mistyped command adds no node to the
  // account.
  std::unique_ptr<JsonLineClient> master = JsonLineClient::Connect(admin, &error);
  if (!master) return Fail("the test master's admin socket: " + error);
  Json::Value addNode;
  addNode["op"] = "add_node";
  addNode["uid"] = uid;
  addNode["name"] = spec.hostName;
  const Json::Value node = master->Ask(addNode, kAdminBound, &error);
  // A failed request may come back as a null value. Looking up a key in a const null Json::Value
  // yields null, and null reads as false, so that case ends up here as well. The nid must be a
  // string because it is printed as one at the end.
  if (!node["ok"].asBool() || !node["nid"].isString()) {
    // A null reply carries no message of its own, so the text then comes from the client;
    // otherwise it is the master's.
    return Fail("add_node: " + (node.isNull() ? error : node["error"].asString()));
  }
  Json::Value issue;
  issue["op"] = "issue_identity";
  // Takes the id from the first reply, which fixes the order of the two requests.
  issue["nid"] = node["nid"];
  // The same hardware UUID that ProvisionRoot stores as the record's hid, so the identity and the
  // record name the same machine.
  issue["hid"] = spec.hardwareUuid;
  const Json::Value issued = master->Ask(issue, kAdminBound, &error);
  // An ok without an identity counts as a failure too; ProvisionRoot would otherwise refuse the
  // empty identity with a less telling message.
  if (!issued["ok"].asBool() || issued["identity"].asString().empty()) {
    return Fail("issue_identity: " + (issued.isNull() ? error : issued["error"].asString()));
  }
  spec.identity = issued["identity"].asString();
  // The node exists on the master by now, and a failure here does not remove it; running the
  // program again sends another add_node.
  if (!nexalis::testbed::ProvisionRoot(spec, &error)) return Fail(error);
  // Reached only when the root is complete, so the line also tells a caller that the daemon can be
  // started.
  std::printf("node %s\n", node["nid"].asCString());
  return 0;
}
