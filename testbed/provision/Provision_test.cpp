// Provisioning a simulated computer's root, read back with the classes the
// daemon reads it with (settings, user store, facts, the root CA): first in
// this process, then as the demo does it, with nx-provision asking a running
// nx-master-server (its admin socket) for the node and its identity. And the
// settings of a client program of the computer, in its own domain.
#include "testbed/provision/Provision.h"

#include <gtest/gtest.h>

#include <filesystem>
#include <fstream>
#include <sstream>

#include "common/platform/Platform.h"
#include "common/settings/Global.h"
#include "common/settings/UserDb.h"
#include "common/ssl/SSL.h"
#include "platform/facts/Facts.h"
#include "platform/paths/SystemRoot.h"
#include "platform/prefs/Preferences.h"
#include "testbed/master/Authority.h"
#include "testbed/provision/KernelExtensions.h"
#include "testbed/programs/JsonLineClient.h"
#include "tests/support/ChildProcess.h"
#include "tests/support/TestRoot.h"

namespace nexalis::testbed {
namespace {

// Limit given to each wait on a child process and to the admin request in the last test, so that a
// hung program fails the test instead of blocking it.
constexpr auto kBound = std::chrono::seconds(30);
// One constant serves the spec, the issued node and the hardware fact that is read back, so the
// three cannot drift apart.
constexpr const char* kUuid = "6D2E1C0A-0000-4A00-8000-00000000000A";
constexpr const char* kClientDomain = "us.velmaric.nexalis";  // the command-line tool's

// The process's root CA and the cached users outlive a single test, so the fixture saves the first
// and drops the second. The root_ directory of the base class is where the tests put their files.
class ProvisionTest : public Settings::Testing::TestRoot {
 protected:
  void SetUp() override {
    TestRoot::SetUp();
    // Kept here because ExpectProvisioned and ExpectClient both replace the process's root CA;
    // TearDown puts this one back.
    rootCA_ = SSL::GetRootCA();
  }
  void TearDown() override {
    SSL::SetRootCA(rootCA_);
    // Users read from this test's root must not be found by a later test that has another root.
    Settings::UserDb::ForgetCachedUsers();
    TestRoot::TearDown();
  }

  // Binary mode keeps the bytes as they are for the comparison. A file that cannot be opened gives
  // an empty string, so comparing it with a non-empty PEM fails at the caller's check.
  static std::string ReadAll(const std::string& path) {
    std::ifstream in(path, std::ios::binary);
    std::stringstream text;
    text << in.rdbuf();
    return text.str();
  }

  // What the daemon reads, as it reads it.
  void ExpectProvisioned(const std::string& authorityPem, int masterPort, int guiPort, int p2pPort,
                         const std::string& email) {
    using Settings::Global;
    // The records may have been written since the last lookup, in the program test by another
    // process, so the lookup has to start from the files.
    Settings::UserDb::ForgetCachedUsers();
    // Each fallback differs from the expected value, so a setting that was not written fails its
    // check: upnp_flags would read 255 instead of 0, and wait_device_timeout 10 instead of 3.
    EXPECT_EQ(Global::Get("server_host", "", true), "localhost");
    EXPECT_EQ(Global::Get("server_port", "", true), std::to_string(masterPort));
    EXPECT_EQ(Global::Get("gui_host", "", true), "127.0.0.1");
    EXPECT_EQ(Global::Get("gui_port", "", true), std::to_string(guiPort));
    EXPECT_EQ(Global::GetInt("upnp_flags", 255, true), 0);
    EXPECT_EQ(Global::Get("natt_probe_host", "", true), "127.0.0.1");
    EXPECT_EQ(Global::GetInt("wait_device_timeout", 10, true), 3);
    // Two things have to hold: the setting names the file at its place inside the simulated root,
    // and that file holds the authority's certificate byte for byte.
    const std::string authorityFile = Global::Get(SSL::kRootCAFileSetting, "", true);
    EXPECT_EQ(authorityFile, nxplatform::SystemPath(kAuthorityPath));
    EXPECT_EQ(ReadAll(authorityFile), authorityPem);

    // The facts may have been cached under another root or before the provisioning. Without this
    // the checks below could compare old values.
    Platform::ForgetCachedFacts();
    // A missing fact becomes an empty string, which fails the comparison with a readable message
    // instead of throwing.
    EXPECT_EQ(nxplatform::Facts::ConsoleUser().value_or(""), "demo");
    EXPECT_EQ(nxplatform::Facts::HardwareUuid().value_or(""), kUuid);
    EXPECT_EQ(nxplatform::Facts::SystemVersion().value_or(""), "13.4.0");

    // The console user's record, as the endpoint looks it up.
    EXPECT_EQ(Settings::UserDb::GetUserKeys(), std::set<std::string>{"demo"});
    Settings::User::Ptr user = Settings::UserDb::GetUser("demo", "");
    // Guards the dereferences below. A fatal assertion in a helper leaves only the helper, so the
    // calling test continues after it.
    ASSERT_TRUE(user);
    EXPECT_EQ(user->GetEmail(), email);
    EXPECT_EQ(user->GetP2pPort(), p2pPort);
    // The identity chains to the authority the root CA file holds.
    SSL::SetRootCA(authorityPem);
    EXPECT_TRUE(SSL::ValidateIdentity(user->GetIdent(), true));
  }

  // A complete, valid spec that the tests change in one respect at a time. The identity is issued
  // by the same authority whose certificate goes into the spec, which the chain check in
  // ExpectProvisioned depends on.
  ComputerSpec Spec(const Authority& authority) {
    ComputerSpec spec;
    spec.hostName = "computer-a";
    spec.hardwareUuid = kUuid;
    // The five ports are all different, so a port written under the wrong setting shows up when it
    // is read back: 40001, 40003 and 40005 are the ones ExpectProvisioned compares.
    spec.masterPort = 40001;
    spec.masterPortAlt = 40002;
    spec.authorityPem = authority.Pem();
    spec.guiPort = 40003;
    spec.rdpPort = 40004;
    spec.p2pPort = 40005;
    spec.email = "demo@example.test";
    spec.identity = authority.IssueNode("100001", kUuid).identity;
    return spec;
  }

  // What a client program reads in its domain: the daemon's endpoint, the
  // web service and a root CA file that the TLS set-up takes.
  void ExpectClient(const std::string& authorityPem, int guiPort, const std::string& webHost, int webPort) {
    using nxplatform::Preferences;
    const Preferences::Scope scope = Preferences::Scope::kAnyUser;
    // The writer may have been another process, as nx-provision is in the last test, so the domain
    // is synchronized before anything is read from it.
    Preferences::Synchronize(kClientDomain, scope);
    // An absent key becomes a null JSON value, which equals none of the expected strings, so a
    // missing setting fails its check.
    auto text = [&](const char* key) {
      return Preferences::CopyValue(key, kClientDomain, scope).value_or(Json::Value());
    };
    EXPECT_EQ(text("gui_host"), "127.0.0.1");
    // Ports are expected as text: a JSON number 40003 would not compare equal to the string
    // "40003".
    EXPECT_EQ(text("gui_port"), std::to_string(guiPort));
    EXPECT_EQ(text("server_host"), webHost);
    EXPECT_EQ(text("https_port"), std::to_string(webPort));
    const std::string authorityFile = text(SSL::kRootCAFileSetting).asString();
    EXPECT_EQ(authorityFile, nxplatform::SystemPath(kAuthorityPath));
    EXPECT_EQ(ReadAll(authorityFile), authorityPem);
    // Cleared first, so the comparison after the load can succeed only with what LoadRootCAFile
    // took from the file, not with a certificate left by an earlier check.
    SSL::SetRootCA("");
    EXPECT_TRUE(SSL::LoadRootCAFile(authorityFile));
    EXPECT_EQ(SSL::GetRootCA(), authorityPem);
    // Nothing of the daemon's domain.
    EXPECT_FALSE(Preferences::CopyValue("server_port", kClientDomain, scope));
  }

  // The root CA in force before the test, put back by TearDown.
  std::string rootCA_;
};

// The round trip inside one process: ProvisionRoot writes into the test's root and the daemon's
// own reading classes find the same values there. The numbers are those set in Spec.
TEST_F(ProvisionTest, WritesWhatTheDaemonReads) {
  Authority authority;
  const ComputerSpec spec = Spec(authority);
  std::string error;
  // Fatal on failure, because reading back a root that was not provisioned would only add
  // misleading errors.
  ASSERT_TRUE(ProvisionRoot(spec, &error)) << error;
  ExpectProvisioned(authority.Pem(), 40001, 40003, 40005, "demo@example.test");
}

// A kernel-extension computer: macOS 11, with the extensions' bundles and
// the kernel file (KernelExtensions_test.cpp looks at them closely).
TEST_F(ProvisionTest, AKernelExtensionComputerGetsTheExtensions) {
  Authority authority;
  ComputerSpec spec = Spec(authority);
  // The one difference from the plain spec. It has to change the reported system version as well
  // as add files, which the checks below look at in turn.
  spec.kernelExtensions = true;
  std::string error;
  ASSERT_TRUE(ProvisionRoot(spec, &error)) << error;
  // The version is a cached fact, and a value read earlier would hide the one this root reports.
  Platform::ForgetCachedFacts();
  EXPECT_EQ(nxplatform::Facts::SystemVersion().value_or(""), kKernelExtensionsVersion);
  EXPECT_TRUE(std::filesystem::exists(root_ / "Library/Frameworks/Tarvelon.framework/Resources" / kVhciBundle));
  EXPECT_TRUE(std::filesystem::exists(root_ / "System/Library/Kernels/kernel"));
}

// With withIdentity left at its default, an empty identity is an error and not a request for a
// login. The next test shows the flag that makes the same empty field acceptable.
TEST_F(ProvisionTest, RefusesASpecWithoutIdentity) {
  Authority authority;
  ComputerSpec spec = Spec(authority);
  spec.identity.clear();
  std::string error;
  EXPECT_FALSE(ProvisionRoot(spec, &error));
  EXPECT_NE(error.find("identity"), std::string::npos);
  // The refusal must not leave a half-made computer behind: no user record may exist afterwards.
  EXPECT_TRUE(Settings::UserDb::GetUserKeys().empty());
}

// A computer still to be logged in: the console user's record holds the
// account and the peer port, and no identity, so the daemon asks for a login.
TEST_F(ProvisionTest, WithoutIdentityTheRecordWaitsForALogin) {
  Authority authority;
  ComputerSpec spec = Spec(authority);
  spec.identity.clear();
  // Both changes belong together. An empty identity with the flag left on is refused, and an
  // identity with the flag off is refused too, as the end of this test checks.
  spec.withIdentity = false;
  std::string error;
  ASSERT_TRUE(ProvisionRoot(spec, &error)) << error;
  Settings::UserDb::ForgetCachedUsers();
  Settings::User::Ptr user = Settings::UserDb::GetUser("demo", "");
  ASSERT_TRUE(user);
  EXPECT_EQ(user->GetEmail(), "demo@example.test");
  EXPECT_EQ(user->GetP2pPort(), 40005);
  // The record exists and carries the account, so the empty identity is what tells this state from
  // a provisioned one.
  EXPECT_EQ(user->GetIdent(), "");
  EXPECT_EQ(Settings::Global::Get("gui_port", "", true), "40003");

  // An identity given along is refused.
  spec.identity = authority.IssueNode("100001", kUuid).identity;
  EXPECT_FALSE(ProvisionRoot(spec, &error));
  EXPECT_NE(error.find("no identity"), std::string::npos) << error;
}

TEST_F(ProvisionTest, ClientSettingsGoIntoTheClientsDomain) {
  Authority authority;
  ClientSpec spec;
  spec.domain = kClientDomain;
  spec.guiPort = 40003;
  spec.webPort = 40443;
  spec.authorityPem = authority.Pem();
  std::string error;
  ASSERT_TRUE(ProvisionClient(spec, &error)) << error;
  ExpectClient(authority.Pem(), 40003, "127.0.0.1", 40443);
  // The daemon's own domain is left alone.
  EXPECT_EQ(Settings::Global::Get("gui_port", "", true), "");

  // Each entry spoils a valid spec in one way and names a part of the message expected for it. The
  // lambdas capture nothing, which lets them convert to plain function pointers.
  const struct {
    const char* name;
    void (*change)(ClientSpec&);
    const char* error;
  } refusals[] = {
      {"no domain", [](ClientSpec& c) { c.domain.clear(); }, "is not a settings domain"},
      {"a path for a domain", [](ClientSpec& c) { c.domain = "../us.velmaric.nexalis"; }, "is not a settings domain"},
      {"no daemon port", [](ClientSpec& c) { c.guiPort = 0; }, "are needed"},
      {"no web port", [](ClientSpec& c) { c.webPort = 0; }, "are needed"},
      {"no web host", [](ClientSpec& c) { c.webHost.clear(); }, "are needed"},
      {"no authority", [](ClientSpec& c) { c.authorityPem.clear(); }, "are needed"},
  };
  for (const auto& refusal : refusals) {
    ClientSpec changed = spec;
    // A port unlike the 40003 already stored. Had a refused spec been written even in part, the
    // last ExpectClient would read 41003. The change runs afterwards, so the case without a daemon
    // port still ends with 0.
    changed.guiPort = 41003;
    refusal.change(changed);
    // Emptied so that the message of the previous case cannot satisfy this one's search.
    error.clear();
    EXPECT_FALSE(ProvisionClient(changed, &error)) << refusal.name;
    EXPECT_NE(error.find(refusal.error), std::string::npos) << refusal.name << ": " << error;
  }
  // Nothing of a refused spec was written.
  ExpectClient(authority.Pem(), 40003, "127.0.0.1", 40443);
}

// The program, with the test master server as a process.
TEST_F(ProvisionTest, ProgramGetsTheIdentityFromTheMasterAndPrintsOnlyTheNode) {
  const std::string admin = (root_ / "master.sock").string();
  const std::string caCert = (root_ / "ca.pem").string();
  Testing::ChildProcess master;
  ASSERT_TRUE(master.Start(NX_MASTER_SERVER, {"--admin", admin, "--ca-cert", caCert, "--ca-key",
                                              (root_ / "ca.key").string()}));
  // The first admin request must not come before the server is up, so the test waits for its line
  // about the ports. On failure the transcript shows what the server printed instead.
  ASSERT_TRUE(master.WaitForOutput("ports ", kBound)) << master.Transcript();
  std::string error;
  Json::Value account;
  account["op"] = "add_account";
  account["email"] = "demo@example.test";
  // The uid in this answer is passed on to nx-provision, since the master issues a node only for
  // an account it has.
  const Json::Value added = JsonLineClient::AskOnce(admin, account, kBound, &error);
  ASSERT_TRUE(added["ok"].asBool()) << error;

  // A directory of its own below the test's root, so that what the program writes stays apart from
  // the second computer's root and from the sockets and CA files.
  const std::string computer = (root_ / "computer-a").string();
  // Strictly option and value in turn. The refusal loop below relies on this when it replaces the
  // element that follows an option's name.
  std::vector<std::string> args = {"--root", computer, "--admin", admin, "--uid", added["uid"].asString(),
                                   "--email", "demo@example.test", "--host-name", "computer-a",
                                   "--hardware-uuid", kUuid, "--ca-cert", caCert, "--master-port", "40001",
                                   "--master-port-alt", "40002", "--gui-port", "40003", "--rdp-port", "40004",
                                   "--p2p-port", "40005"};
  Testing::ProgramRun run = Testing::RunProgram(NX_PROVISION, args, kBound);
  ASSERT_EQ(run.status, 0) << run.out << run.err;
  // Comparing the whole output proves that nothing but the node number is printed there; the error
  // stream is then searched for key material.
  EXPECT_EQ(run.out, "node 100001\n");
  EXPECT_EQ(run.err.find("PRIVATE KEY"), std::string::npos);
  {
    // Points the reading classes of this process at the computer's root for the length of this
    // block.
    Testing::ScopedEnv into("TARVELON_ROOT", computer.c_str());
    ExpectProvisioned(ReadAll(caCert), 40001, 40003, 40005, "demo@example.test");
  }

  // Refusals: a missing option, an account the master does not have, no master.
  struct Case {
    std::vector<std::string> change;  // option, value
    // In these cases 1 goes with a request to the master that failed, and 2 with an option value
    // the program does not accept.
    int status;
    std::string err;
  } cases[] = {
      {{"--uid", "99999"}, 1, "add_node: no account 99999"},
      {{"--admin", (root_ / "none.sock").string()}, 1, "admin socket"},
      {{"--ca-cert", (root_ / "none.pem").string()}, 2, "no PEM certificate"},
      {{"--p2p-port", "0"}, 2, "--p2p-port N"},
  };
  for (const Case& c : cases) {
    std::vector<std::string> changed = args;
    // Replaces the value behind the named option and leaves the rest valid: for the last case
    // "--p2p-port", "40005" becomes "--p2p-port", "0". The bound i + 1 keeps the assignment inside
    // the list.
    for (size_t i = 0; i + 1 < changed.size(); ++i) {
      if (changed[i] == c.change[0]) changed[i + 1] = c.change[1];
    }
    run = Testing::RunProgram(NX_PROVISION, changed, kBound);
    EXPECT_EQ(run.status, c.status) << c.change[0] << "\n" << run.err;
    EXPECT_NE(run.err.find(c.err), std::string::npos) << c.change[0] << "\n" << run.err;
  }
  // Without identity: no master asked, the record waits for a login.
  const std::string second = (root_ / "computer-b").string();
  // Neither --admin nor --uid is given, so the run has to succeed without an address for the
  // master.
  std::vector<std::string> bare = {"--no-identity", "--root", second, "--email", "demo@example.test",
                                   "--host-name", "computer-b", "--hardware-uuid", kUuid, "--ca-cert", caCert,
                                   "--master-port", "40001", "--master-port-alt", "40002", "--gui-port", "40003",
                                   "--rdp-port", "40004", "--p2p-port", "40005"};
  run = Testing::RunProgram(NX_PROVISION, bare, kBound);
  ASSERT_EQ(run.status, 0) << run.out << run.err;
  EXPECT_EQ(run.out, "login needed\n");
  {
    Testing::ScopedEnv into("TARVELON_ROOT", second.c_str());
    Settings::UserDb::ForgetCachedUsers();
    Settings::User::Ptr user = Settings::UserDb::GetUser("demo", "");
    ASSERT_TRUE(user);
    EXPECT_EQ(user->GetEmail(), "demo@example.test");
    EXPECT_EQ(user->GetIdent(), "");
    // The cached record belongs to the second root, which stops being the current one when this
    // block ends.
    Settings::UserDb::ForgetCachedUsers();
  }
  // The same arguments that just succeeded plus one that contradicts --no-identity, so the refusal
  // can only come from that pair.
  bare.insert(bare.end(), {"--uid", added["uid"].asString()});
  run = Testing::RunProgram(NX_PROVISION, bare, kBound);
  EXPECT_EQ(run.status, 2) << run.err;
  EXPECT_NE(run.err.find("--uid goes without --no-identity"), std::string::npos) << run.err;

  // A client program's settings on the first computer.
  const std::vector<std::string> client = {"--client", kClientDomain, "--root", computer, "--gui-port", "40003",
                                           "--web-port", "40443", "--web-host", "localhost", "--ca-cert", caCert};
  run = Testing::RunProgram(NX_PROVISION, client, kBound);
  ASSERT_EQ(run.status, 0) << run.out << run.err;
  EXPECT_EQ(run.out, std::string("client ") + kClientDomain + "\n");
  {
    Testing::ScopedEnv into("TARVELON_ROOT", computer.c_str());
    ExpectClient(ReadAll(caCert), 40003, "localhost", 40443);
  }
  // Measured against the valid client call above, the entries leave out one needed option, add a
  // foreign one, spoil the domain, or use a web option without --client. The expected text tells
  // which rule refused the call.
  const struct {
    std::vector<std::string> args;
    const char* err;
  } clientRefusals[] = {
      {{"--client", kClientDomain, "--root", computer, "--gui-port", "40003", "--ca-cert", caCert}, "--web-port N"},
      {{"--client", kClientDomain, "--root", computer, "--web-port", "40443", "--ca-cert", caCert}, "--gui-port N"},
      {{"--client", kClientDomain, "--gui-port", "40003", "--web-port", "40443", "--ca-cert", caCert},
       "--root is needed"},
      {{"--client", kClientDomain, "--root", computer, "--gui-port", "40003", "--web-port", "40443"},
       "--ca-cert is needed"},
      {{"--client", kClientDomain, "--root", computer, "--gui-port", "40003", "--web-port", "40443", "--ca-cert",
        caCert, "--email", "demo@example.test"},
       "--client takes only"},
      {{"--client", "a/b", "--root", computer, "--gui-port", "40003", "--web-port", "40443", "--ca-cert", caCert},
       "is not a settings domain"},
      {{"--root", computer, "--web-port", "40443"}, "--web-port and --web-host go with --client"},
  };
  for (const auto& refusal : clientRefusals) {
    run = Testing::RunProgram(NX_PROVISION, refusal.args, kBound);
    EXPECT_NE(run.status, 0) << refusal.err;
    EXPECT_NE(run.err.find(refusal.err), std::string::npos) << refusal.err << "\n" << run.err;
  }

  // Exit status 0 after SIGTERM shows that the server handled the signal and ended in order; a
  // process killed by it would have no such status. The wait comes first because the status exists
  // only once the process has ended.
  master.Signal(SIGTERM);
  ASSERT_TRUE(master.WaitEnd(kBound));
  EXPECT_EQ(master.ExitStatus(), 0);
}

}  // namespace
}  // namespace nexalis::testbed
