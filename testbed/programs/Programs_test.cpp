// The testbed programs run as processes, as the demo and a person run them:
// "--help", bad arguments, ports already taken, files that cannot be read or
// written, the test master's admin socket, and a clean end on SIGTERM; and
// what a program run by the demo's and the fixture's RunProgram reads on its
// standard input.
//
//   test --fork/exec--> nx-master-server | nx-probe-server | nx-relay-server | nx-gateway
//   ports taken by the test itself on 127.0.0.1; gateways on this test
//   process's own loopback address (testbed/netns/Loopback.h)
#include <arpa/inet.h>
#include <netinet/in.h>
#include <signal.h>
#include <sys/socket.h>
#include <sys/un.h>
#include <unistd.h>

#include <gtest/gtest.h>

#include <algorithm>
#include <cerrno>
#include <cstdlib>
#include <cstring>
#include <filesystem>
#include <fstream>
#include <optional>
#include <string>
#include <vector>

#include "testbed/netns/Loopback.h"
#include "testbed/programs/Processes.h"
#include "tests/support/ChildProcess.h"

namespace nexalis::testbed {
namespace {

using Testing::ChildProcess;
using Testing::ProgramRun;
using Testing::RunProgram;

// Starts the built servers as child processes and checks what their caller can see: exit status,
// both output streams, and the files and sockets they leave. Programs expected to end by
// themselves go through RunProgram, which returns status and output together. Servers expected to
// stay up go through ChildProcess in a fixed order: start, wait for the text that shows readiness,
// signal, wait for the end, read the status. Scratch and TakenPort hold a folder or a port until
// their destructors run, so they must outlive the child that uses them. The last tests check the
// process helpers themselves.
constexpr auto kLimit = std::chrono::seconds(30);  // a program that should end does so long before

// A scratch folder with a short path (it holds a Unix socket).
class Scratch {
 public:
  // mkdtemp writes the chosen name over the X characters, so the pattern has to be a writable
  // array and not a pointer to a literal. If it fails, path_ stays empty; a test has to ask Made()
  // before it uses the folder.
  Scratch() {
    char pattern[] = "/tmp/nx-programs.XXXXXX";
    if (mkdtemp(pattern) != nullptr) path_ = pattern;
  }
  // The empty check keeps remove_all from being called for a folder that was not made. The
  // overload with an error_code reports a failed removal without throwing, which in a destructor
  // would end the test process.
  ~Scratch() {
    std::error_code ignored;
    if (!path_.empty()) std::filesystem::remove_all(path_, ignored);
  }
  // The stream is a temporary, so it is flushed and closed at the end of its statement, before the
  // path is returned and a child can open the file. An existing file is replaced, which the
  // authority test relies on to overwrite its key.
  std::string File(const std::string& name, const std::string& text) const {
    std::ofstream(path_ + "/" + name) << text;
    return path_ + "/" + name;
  }
  // Only builds the name and creates nothing, so it also serves for files that must be absent. An
  // empty name gives the folder with its trailing slash.
  std::string Path(const std::string& name) const { return path_ + "/" + name; }
  bool Made() const { return !path_.empty(); }

 private:
  std::string path_;
};

// A socket of this process bound to 127.0.0.1 (listening when TCP), so
// that a program given its port finds it taken.
class TakenPort {
 public:
  // The port is left 0 in the address, so the kernel picks a free one at bind, and getsockname
  // then writes the chosen number back into the same struct. SOCK_CLOEXEC keeps the socket out of
  // the programs started later; the port stays held by this process alone. Any failing step
  // returns early with port_ still 0.
  explicit TakenPort(int type) : fd_(socket(AF_INET, type | SOCK_CLOEXEC, 0)) {
    sockaddr_in address{};
    address.sin_family = AF_INET;
    address.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    socklen_t length = sizeof(address);
    if (fd_ < 0 || bind(fd_, reinterpret_cast<sockaddr*>(&address), sizeof(address)) != 0 ||
        (type == SOCK_STREAM && listen(fd_, 1) != 0) ||
        getsockname(fd_, reinterpret_cast<sockaddr*>(&address), &length) != 0) {
      return;
    }
    // The kernel fills the port in network byte order; ntohs turns it into the number that goes on
    // a command line.
    port_ = ntohs(address.sin_port);
  }
  ~TakenPort() {
    if (fd_ >= 0) close(fd_);
  }
  std::string Port() const { return std::to_string(port_); }
  bool Taken() const { return port_ > 0; }

 private:
  int fd_;
  // Stays 0 until every setup step has worked. A bound socket never has port 0, so Taken() can use
  // it as the sign of failure.
  int port_ = 0;
};

// The name is also what the program must call itself: the tests expect it after "usage: " and at
// the start of each error message.
struct Program {
  const char* name;
  const char* path;
};

void PrintTo(const Program& program, std::ostream* os) { *os << program.name; }

// The paths come from the NX_ macros, which must expand to string literals when this test is
// compiled.
const Program kMaster{"nx-master-server", NX_MASTER_SERVER};
const Program kProbe{"nx-probe-server", NX_PROBE_SERVER};
const Program kRelay{"nx-relay-server", NX_RELAY_SERVER};
const Program kGateway{"nx-gateway", NX_GATEWAY};

class ProgramHelpTest : public ::testing::TestWithParam<Program> {};

// "--help" prints the usage and ends at once, starting nothing.
TEST_P(ProgramHelpTest, HelpPrintsTheUsageAndEndsWithStatusZero) {
  const Program& program = GetParam();
  for (const char* help : {"--help", "-h"}) {
    const ProgramRun run = RunProgram(program.path, {help}, kLimit);
    // Stops here if the program had to be given up on, since its status and output would then mean
    // nothing.
    ASSERT_TRUE(run.ended) << program.name << " " << help << " did not end:\n" << run.out << run.err;
    EXPECT_EQ(run.status, 0) << run.err;
    // Searching backwards from position 0 can match only at the start, so this is a prefix test.
    // The space after the name keeps a longer program name from matching.
    EXPECT_EQ(run.out.rfind(std::string("usage: ") + program.name + " ", 0), 0u) << run.out;
    EXPECT_EQ(run.err, "");
  }
}

INSTANTIATE_TEST_SUITE_P(Programs, ProgramHelpTest, ::testing::Values(kMaster, kProbe, kRelay, kGateway),
                         [](const ::testing::TestParamInfo<Program>& info) {
                           // Test names may not contain hyphens, so they are taken out:
                           // "nx-master-server" becomes "nxmasterserver".
                           std::string name = info.param.name;
                           name.erase(std::remove(name.begin(), name.end(), '-'), name.end());
                           return name;
                         });

// ProgramArgs_test.cpp has a different struct of the same name in the same outer namespace. The
// unnamed namespaces keep the two types apart.
struct RefusedCase {
  const char* name;
  Program program;
  std::vector<std::string> args;  // "$DIR/" is replaced by a scratch folder
  std::string message;            // the line standard error starts with
};

void PrintTo(const RefusedCase& c, std::ostream* os) { *os << c.name; }

class ProgramRefusalTest : public ::testing::TestWithParam<RefusedCase> {};

// A bad argument ends the program with status 2 before it serves anything,
// its first line naming the argument and the reason, then the usage.
TEST_P(ProgramRefusalTest, BadArgumentsEndWithAMessageAndStatusTwo) {
  const RefusedCase& c = GetParam();
  Scratch scratch;
  ASSERT_TRUE(scratch.Made());
  // The seed files are written for every row, whether it uses them or not. "absent.json" and
  // "ca.pem", which other rows name, are not made.
  scratch.File("numeric-uid.json", R"({"accounts": [{"email": "a@example.test", "uid": 5001}]})");
  scratch.File("numeric-nid.json", R"({"accounts": [{"email": "a@example.test", "nodes": [{"nid": 100001}]}]})");
  // The text is 14 characters long and stops after the opening bracket, so the parser misses a
  // value just past the end. That is the column 15 in the expected message.
  scratch.File("broken.json", R"({"accounts": [)");
  std::vector<std::string> args;
  std::string message = c.message;
  for (std::string arg : c.args) {
    // Only a leading "$DIR/" is replaced in an argument. substr(5) drops those five characters and
    // Path puts its own slash back, so "$DIR/ca.pem" becomes the scratch folder, a slash and
    // "ca.pem".
    if (arg.rfind("$DIR/", 0) == 0) arg = scratch.Path(arg.substr(5));
    args.push_back(arg);
  }
  // A message may hold the mark anywhere, so it is searched again after each replacement. The loop
  // ends because the inserted folder path does not contain the mark. Path("") ends in a slash,
  // which makes up for the one among the five characters removed.
  for (size_t at = message.find("$DIR/"); at != std::string::npos; at = message.find("$DIR/")) {
    message.replace(at, 5, scratch.Path(""));
  }
  const ProgramRun run = RunProgram(c.program.path, args, kLimit);
  ASSERT_TRUE(run.ended) << c.program.name << " did not end:\n" << run.out << run.err;
  // Unusable arguments and seed files give 2. A start that fails because of its surroundings, such
  // as a taken port, gives 1 in the tests further down.
  EXPECT_EQ(run.status, 2) << run.err;
  EXPECT_EQ(run.out, "");
  // Only the first line is compared in full, because the usage that follows differs from program
  // to program. Without a line break, find returns npos and substr takes the whole text.
  EXPECT_EQ(run.err.substr(0, run.err.find('\n')), std::string(c.program.name) + ": " + message) << run.err;
  // The line break in front makes sure that the usage starts on a line of its own.
  EXPECT_NE(run.err.find("\nusage: "), std::string::npos) << run.err;
}

// The long admin path has 5 + 120 = 125 characters, above the 107 that fit in a socket address
// beside the closing zero. The row with "--ca-cert" alone names a file that does not exist and
// still expects the message about the pair, so the pairing is checked before the file is read. The
// JSON rows name the exact place of the wrong member, such as accounts[0].nodes[0].
INSTANTIATE_TEST_SUITE_P(
    Lines, ProgramRefusalTest,
    ::testing::Values(
        RefusedCase{"MasterPortNotANumber", kMaster, {"--port", "abc"}, "--port \"abc\": not a port number (0 to 65535)"},
        RefusedCase{"MasterPortAboveRange", kMaster, {"--port", "99999"},
                    "--port \"99999\": not a port number (0 to 65535)"},
        RefusedCase{"MasterAlternatePortAboveRange", kMaster, {"--port-alt", "70000"},
                    "--port-alt \"70000\": not a port number (0 to 65535)"},
        RefusedCase{"MasterListenAddressNotAnAddress", kMaster, {"--listen", "garbage"},
                    "--listen \"garbage\": not an IPv4 address (a.b.c.d)"},
        RefusedCase{"MasterPingNotANumber", kMaster, {"--ping", "often"},
                    "--ping \"often\": not a whole number from 0 to 3600"},
        RefusedCase{"MasterOptionWithoutValue", kMaster, {"--seed"}, "--seed needs a value"},
        RefusedCase{"MasterUnknownOption", kMaster, {"--verbose"}, "unknown option \"--verbose\""},
        RefusedCase{"MasterPositional", kMaster, {"12063"}, "unexpected argument \"12063\""},
        RefusedCase{"MasterCertificateWithoutKey", kMaster, {"--ca-cert", "$DIR/ca.pem"},
                    "--ca-cert and --ca-key go together"},
        RefusedCase{"MasterAdminPathTooLong", kMaster, {"--admin", "/tmp/" + std::string(120, 'a')},
                    "--admin \"/tmp/" + std::string(120, 'a') + "\": longer than a socket path may be (107 bytes)"},
        RefusedCase{"MasterMissingSeedFile", kMaster, {"--seed", "$DIR/absent.json"},
                    "cannot read seed file $DIR/absent.json: No such file or directory"},
        RefusedCase{"MasterSeedThatDoesNotParse", kMaster, {"--seed", "$DIR/broken.json"},
                    "seed file $DIR/broken.json does not parse: * Line 1, Column 15 Syntax error: value, object or array "
                    "expected."},
        RefusedCase{"MasterSeedWithANumericUid", kMaster, {"--seed", "$DIR/numeric-uid.json"},
                    "seed file $DIR/numeric-uid.json: accounts[0]: \"uid\" must be a text of decimal digits (ids "
                    "are texts)"},
        RefusedCase{"MasterSeedWithANumericNid", kMaster, {"--seed", "$DIR/numeric-nid.json"},
                    "seed file $DIR/numeric-nid.json: accounts[0].nodes[0]: \"nid\" must be a text of decimal "
                    "digits (ids are texts)"},
        RefusedCase{"ProbeAddressNotAnAddress", kProbe, {"abc"}, "ADDRESS \"abc\": not an IPv4 address (a.b.c.d)"},
        RefusedCase{"ProbePortNotANumber", kProbe, {"127.0.0.1", "abc"},
                    "PORT \"abc\": not a port number (0 to 65535)"},
        RefusedCase{"ProbePortAboveRange", kProbe, {"127.0.0.1", "70000"},
                    "PORT \"70000\": not a port number (0 to 65535)"},
        RefusedCase{"ProbeOneArgumentTooMany", kProbe, {"127.0.0.1", "5002", "x"}, "unexpected argument \"x\""},
        RefusedCase{"RelayAddressNotAnAddress", kRelay, {"localhost"},
                    "ADDRESS \"localhost\": not an IPv4 address (a.b.c.d)"},
        RefusedCase{"RelayPortNotANumber", kRelay, {"127.0.0.1", "abc"},
                    "PORT \"abc\": not a port number (0 to 65535)"},
        RefusedCase{"RelayPortAboveRange", kRelay, {"127.0.0.1", "70000"},
                    "PORT \"70000\": not a port number (0 to 65535)"},
        RefusedCase{"GatewayWithoutRouter", kGateway, {}, "missing ROUTER"},
        RefusedCase{"GatewayRouterNotAnAddress", kGateway, {"router"}, "ROUTER \"router\": not an IPv4 address (a.b.c.d)"},
        RefusedCase{"GatewayExternalNotAnAddress", kGateway, {"127.0.0.1", "300.1.1.1"},
                    "EXTERNAL \"300.1.1.1\": not an IPv4 address (a.b.c.d)"}),
    [](const ::testing::TestParamInfo<RefusedCase>& info) { return std::string(info.param.name); });

// The type has to match the protocol the program serves. TCP and UDP ports are separate, so a held
// TCP port would not stop nx-probe-server from binding the same number for datagrams.
struct BindCase {
  const char* name;
  Program program;
  int type;  // of the socket that holds the port
  std::vector<std::string> args;  // "$PORT" is replaced by the held port
  const char* message;            // after "<program>: "; "$PORT" as above
};

void PrintTo(const BindCase& c, std::ostream* os) { *os << c.name; }

class ProgramBindTest : public ::testing::TestWithParam<BindCase> {};

// A port that is taken ends the program with status 1 and says so.
TEST_P(ProgramBindTest, APortInUseEndsWithTheReasonAndStatusOne) {
  const BindCase& c = GetParam();
  // Must stay alive until the program has ended; its destructor gives the port back.
  TakenPort taken(c.type);
  ASSERT_TRUE(taken.Taken());
  auto fill = [&](std::string text) {
    for (size_t at = text.find("$PORT"); at != std::string::npos; at = text.find("$PORT")) {
      text.replace(at, 5, taken.Port());
    }
    return text;
  };
  std::vector<std::string> args;
  for (const std::string& arg : c.args) args.push_back(fill(arg));
  const ProgramRun run = RunProgram(c.program.path, args, kLimit);
  ASSERT_TRUE(run.ended) << c.program.name << " did not end:\n" << run.out << run.err;
  EXPECT_EQ(run.status, 1) << run.err;
  EXPECT_EQ(run.out, "");
  // The whole error text is compared, and no usage may follow: the arguments were well formed,
  // only the port was not free.
  EXPECT_EQ(run.err, std::string(c.program.name) + ": " + fill(c.message) + "\n");
}

INSTANTIATE_TEST_SUITE_P(
    Ports, ProgramBindTest,
    ::testing::Values(BindCase{"MasterPrimary", kMaster, SOCK_STREAM, {"--port", "$PORT"},
                               "cannot listen on 127.0.0.1:$PORT: Address already in use"},
                      BindCase{"MasterAlternate", kMaster, SOCK_STREAM, {"--port-alt", "$PORT"},
                               "cannot listen on 127.0.0.1:$PORT: Address already in use"},
                      BindCase{"Probe", kProbe, SOCK_DGRAM, {"127.0.0.1", "$PORT"},
                               "cannot bind 127.0.0.1:$PORT: Address already in use"},
                      BindCase{"Relay", kRelay, SOCK_STREAM, {"127.0.0.1", "$PORT"},
                               "cannot listen on 127.0.0.1:$PORT: Address already in use"}),
    [](const ::testing::TestParamInfo<BindCase>& info) { return std::string(info.param.name); });

// Each program started well serves until SIGTERM and then ends with status 0.
TEST(ProgramRunTest, ServersServeUntilSigterm) {
  // The gateway is given only an address and serves on port 5351, so it cannot be moved to a free
  // port as the other servers are; it needs a router address of its own.
  const std::string router = Testbed::LoopbackText(0);
  struct Started {
    Program program;
    std::vector<std::string> args;
    // A text the program prints once it is ready; the test waits for it before it sends the
    // signal.
    std::string says;
  };
  // Port 0 lets the kernel choose, so these starts do not depend on a particular port being free.
  // The number is not known in advance, which is why the expected texts for the probe and relay
  // servers stop at the colon.
  for (const Started& s : {Started{kMaster, {"--port", "0", "--ping", "5"}, "ports "},
                           Started{kProbe, {"127.0.0.1", "0"}, "probe server on 127.0.0.1:"},
                           Started{kRelay, {"127.0.0.1", "0"}, "relay server on 127.0.0.1:"},
                           Started{kGateway, {router}, "NAT-PMP on " + router + ":5351"}}) {
    ChildProcess child;
    ASSERT_TRUE(child.Start(s.program.path, s.args));
    // The signal must not be sent earlier. A program that has not yet set up its handling of
    // SIGTERM would be killed by it and would not end with status 0.
    ASSERT_TRUE(child.WaitForOutput(s.says, kLimit)) << s.program.name << "\n" << child.Transcript();
    ASSERT_TRUE(child.Signal(SIGTERM));
    ASSERT_TRUE(child.WaitEnd(kLimit)) << s.program.name;
    EXPECT_EQ(child.ExitStatus(), 0) << s.program.name << "\n" << child.Transcript();
  }
}

// A second gateway on the same router address finds the NAT-PMP port taken,
// says so and ends; the first goes on.
TEST(ProgramRunTest, ASecondGatewayOnTheSameRouterIsRefused) {
  const std::string router = Testbed::LoopbackText(1);
  ChildProcess first;
  ASSERT_TRUE(first.Start(kGateway.path, {router}));
  // Without this wait the second gateway could bind the port first, and the wrong one of the two
  // would be refused.
  ASSERT_TRUE(first.WaitForOutput("NAT-PMP on " + router + ":5351", kLimit)) << first.Transcript();
  const ProgramRun second = RunProgram(kGateway.path, {router}, kLimit);
  ASSERT_TRUE(second.ended) << "the second gateway runs:\n" << second.out << second.err;
  EXPECT_EQ(second.status, 1);
  EXPECT_EQ(second.err, "nx-gateway: NAT-PMP: cannot bind " + router + ":5351: Address already in use\n");
  EXPECT_EQ(second.out, "");
  // A status of 0 after this signal also shows that the first gateway was still serving and was
  // not disturbed by the refused one.
  ASSERT_TRUE(first.Signal(SIGTERM));
  ASSERT_TRUE(first.WaitEnd(kLimit));
  EXPECT_EQ(first.ExitStatus(), 0) << first.Transcript();
}

// The authority's files: written when absent (and read back by the next
// start), and a place where they cannot be written ends the start.
TEST(ProgramRunTest, MasterWritesItsAuthorityOrSaysWhyItCannot) {
  Scratch scratch;
  ASSERT_TRUE(scratch.Made());
  // The folder "absent" is never made, so opening a file in it fails with "No such file or
  // directory". The expected message names the certificate and not the key. The status is 1,
  // because the arguments themselves are in order.
  const ProgramRun unwritable = RunProgram(
      kMaster.path, {"--ca-cert", scratch.Path("absent/ca.pem"), "--ca-key", scratch.Path("absent/ca.key")}, kLimit);
  ASSERT_TRUE(unwritable.ended) << unwritable.out << unwritable.err;
  EXPECT_EQ(unwritable.status, 1);
  EXPECT_EQ(unwritable.err, "nx-master-server: cannot write the authority's certificate to " +
                                scratch.Path("absent/ca.pem") + ": No such file or directory\n");
  EXPECT_EQ(unwritable.out, "");

  // Both starts get the same paths: the first finds no files and makes them, and the second has to
  // accept what the first wrote.
  const std::vector<std::string> files = {"--ca-cert", scratch.Path("ca.pem"), "--ca-key", scratch.Path("ca.key")};
  for (int start = 0; start < 2; ++start) {  // made, then read
    ChildProcess master;
    ASSERT_TRUE(master.Start(kMaster.path, files));
    ASSERT_TRUE(master.WaitForOutput("ports ", kLimit)) << master.Transcript();
    ASSERT_TRUE(master.Signal(SIGTERM));
    ASSERT_TRUE(master.WaitEnd(kLimit));
    EXPECT_EQ(master.ExitStatus(), 0) << master.Transcript();
    // The key must be readable and writable by its owner and by nobody else, that is 0400 + 0200 =
    // 0600. Masking with perms::all leaves out the special bits above the nine access bits. The
    // check runs after both starts, so reading the key back must not change its mode either.
    EXPECT_EQ(std::filesystem::status(scratch.Path("ca.key")).permissions() & std::filesystem::perms::all,
              std::filesystem::perms::owner_read | std::filesystem::perms::owner_write);
  }
  // A key that does not go with the certificate is refused.
  scratch.File("ca.key", "not a key\n");
  // Only the key was replaced; the certificate from the first start is still there. Both files
  // exist, so the start gets as far as comparing them.
  const ProgramRun mismatch = RunProgram(kMaster.path, files, kLimit);
  ASSERT_TRUE(mismatch.ended);
  // Files given by the user that do not fit together count as bad arguments, unlike the files
  // above that could not be written.
  EXPECT_EQ(mismatch.status, 2);
  EXPECT_EQ(mismatch.err.substr(0, mismatch.err.find('\n')),
            "nx-master-server: " + scratch.Path("ca.pem") + " and " + scratch.Path("ca.key") +
                " do not hold a certificate and its key");
}

// An admin socket client: one JSON line out, one JSON line back.
class AdminClient {
 public:
  // The address starts zeroed and at most one byte less than sun_path holds is copied, so the
  // closing zero is kept although string::copy adds none. A longer path would be cut short, so the
  // path has to fit. Connecting works only once the server has made its socket.
  explicit AdminClient(const std::string& path) : fd_(socket(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC, 0)) {
    sockaddr_un address{};
    address.sun_family = AF_UNIX;
    path.copy(address.sun_path, sizeof(address.sun_path) - 1);
    connected_ = fd_ >= 0 && connect(fd_, reinterpret_cast<sockaddr*>(&address), sizeof(address)) == 0;
  }
  ~AdminClient() {
    if (fd_ >= 0) close(fd_);
  }
  bool Connected() const { return connected_; }
  // Call only after Connected() is true. It blocks until a line break or the end of the
  // connection. Reading one byte at a time takes nothing beyond the answer's line, so the next
  // call starts at the next answer. If the server closes early, the part read so far is returned
  // and the comparison with the expected answer fails.
  std::string Ask(const std::string& line) {
    const std::string text = line + "\n";
    if (write(fd_, text.data(), text.size()) != static_cast<ssize_t>(text.size())) return "write failed";
    std::string answer;
    char c = 0;
    while (read(fd_, &c, 1) == 1 && c != '\n') answer.push_back(c);
    return answer;
  }

 private:
  int fd_;
  bool connected_ = false;
};

// Ids in admin commands are texts of decimal digits, as everywhere in the
// master protocol: a number is refused, not filed under an empty id, a
// node is filed only under an account that exists, and an invitation only
// from a node to an account that exist.
TEST(ProgramRunTest, MasterAdminCommandsTakeIdsOnlyAsTexts) {
  Scratch scratch;
  ASSERT_TRUE(scratch.Made());
  // The server makes this socket itself, under a path that has to stay within the length limit for
  // socket addresses.
  const std::string socketPath = scratch.Path("admin");
  ChildProcess master;
  ASSERT_TRUE(master.Start(kMaster.path, {"--admin", socketPath}));
  // The socket must exist before the client connects, and this text is the sign the test relies on
  // for that.
  ASSERT_TRUE(master.WaitForOutput("ports ", kLimit)) << master.Transcript();
  AdminClient admin(socketPath);
  ASSERT_TRUE(admin.Connected());
  // The order matters, because one server keeps its state through all the exchanges. Account 5001
  // has to exist before the duplicate and the node commands. The refused numeric 5002 must leave
  // no trace, so the later account without a uid can still get "5002". Likewise the refused
  // invitations use up no id: the first accepted one is "1001" and the next "1002". The limit
  // 4294967295 is the largest unsigned 32-bit number, and 4294967296 is the first refused above
  // it.
  const struct {
    // The raw strings need the delimiter j because some answers contain a closing parenthesis
    // followed by a quote, as in "(ids are texts)", which would end a plain raw string.
    const char* command;
    // Compared as exact text, so spacing and member order count: the answers have no blanks
    // between members and list them alphabetically, "error" before "ok" and "ok" before "uid".
    const char* answer;
  } exchanges[] = {
      {R"j({"op": "add_account", "email": "a@example.test", "uid": "5001"})j", R"j({"ok":true,"uid":"5001"})j"},
      {R"j({"op": "add_account", "email": "b@example.test", "uid": 5002})j",
       R"j({"error":"\"uid\" must be a text of decimal digits (ids are texts)","ok":false})j"},
      {R"j({"op": "add_account", "email": "c@example.test", "uid": "5001"})j",
       R"j({"error":"account 5001 exists already","ok":false})j"},
      {R"j({"op": "add_account", "uid": "5003"})j", R"j({"error":"\"email\" must be a non-empty text","ok":false})j"},
      {R"j({"op": "add_node", "uid": 5001})j",
       R"j({"error":"\"uid\" must be a text of decimal digits (ids are texts)","ok":false})j"},
      {R"j({"op": "add_node"})j", R"j({"error":"\"uid\" is missing","ok":false})j"},
      {R"j({"op": "add_node", "uid": "05001"})j",
       R"j({"error":"\"uid\" must be a text of decimal digits from 1 to 4294967295","ok":false})j"},
      {R"j({"op": "add_node", "uid": "5999"})j", R"j({"error":"no account 5999","ok":false})j"},
      {R"j({"op": "add_node", "uid": "5001", "nid": 100001})j",
       R"j({"error":"\"nid\" must be a text of decimal digits (ids are texts)","ok":false})j"},
      {R"j({"op": "add_node", "uid": "5001", "nid": "4294967296"})j",
       R"j({"error":"\"nid\" must be a text of decimal digits from 1 to 4294967295","ok":false})j"},
      {R"j({"op": "add_node", "uid": "5001", "nid": "100007"})j", R"j({"nid":"100007","ok":true})j"},
      {R"j({"op": "add_node", "uid": "5001", "nid": "100007"})j",
       R"j({"error":"node 100007 exists already","ok":false})j"},
      {R"j({"op": "add_node", "uid": "5001", "nid": "100001"})j", R"j({"nid":"100001","ok":true})j"},
      // New ids pass over those given explicitly.
      {R"j({"op": "add_node", "uid": "5001"})j", R"j({"nid":"100002","ok":true})j"},
      {R"j({"op": "add_account", "email": "d@example.test"})j", R"j({"ok":true,"uid":"5002"})j"},
      {R"j({"op": "goodbye", "nid": 100001})j",
       R"j({"error":"\"nid\" must be a text of decimal digits (ids are texts)","ok":false})j"},
      {R"j({"op": "state", "nids": ["100001"]})j", R"j({"ok":true,"online":{"100001":false}})j"},
      {R"j({"op": "invite", "nid": "100001", "devid": "USB/1", "touid": 5002})j",
       R"j({"error":"\"touid\" must be a text of decimal digits (ids are texts)","ok":false})j"},
      {R"j({"op": "invite", "nid": "100009", "devid": "USB/1", "touid": "5002"})j",
       R"j({"error":"no node 100009","ok":false})j"},
      {R"j({"op": "invite", "nid": "100001", "devid": "USB/1", "touid": "5999"})j",
       R"j({"error":"no account 5999","ok":false})j"},
      {R"j({"op": "invite", "nid": "100001", "touid": "5002"})j",
       R"j({"error":"\"devid\" must be a non-empty text","ok":false})j"},
      {R"j({"op": "invite", "nid": "100001", "devid": "USB/1", "touid": "5002", "st": "sent"})j",
       R"j({"error":"\"st\" must be \"created\", \"accepted\" or \"deleted\"","ok":false})j"},
      {R"j({"op": "invite", "nid": "100001", "devid": "USB/1", "touid": "5002"})j", R"j({"invid":"1001","ok":true})j"},
      {R"j({"op": "invite", "nid": "100001", "devid": "USB/2", "touid": "5002", "st": "accepted"})j",
       R"j({"invid":"1002","ok":true})j"},
      {R"j({"op": "nothing"})j", R"j({"error":"unknown op","ok":false})j"},
      {R"j([1, 2])j", R"j({"error":"not a JSON object","ok":false})j"},
  };
  // A mismatch does not stop the loop. Since later rows build on earlier ones, the first failure
  // reported is the one to look at.
  for (const auto& exchange : exchanges) EXPECT_EQ(admin.Ask(exchange.command), exchange.answer) << exchange.command;
  ASSERT_TRUE(master.Signal(SIGTERM));
  ASSERT_TRUE(master.WaitEnd(kLimit));
  EXPECT_EQ(master.ExitStatus(), 0) << master.Transcript();
  // The server has to remove its socket when it ends cleanly. This is checked while the scratch
  // folder still exists, since its destructor would remove the socket anyway.
  EXPECT_FALSE(std::filesystem::exists(socketPath));
}

// "endpoints" sets where the broker has a node dialled, "hold_reconnections"
// holds the brokering of "reconnect_dev" and "connection" reads a brokered
// connection's record: only a server started with --broker takes them, and
// only with members of the right types.
TEST(ProgramRunTest, MasterEndpointsNeedTheBroker) {
  // Each pass gets its own folder and server, so nothing set with the broker can affect the pass
  // without it.
  for (const bool brokering : {false, true}) {
    Scratch scratch;
    ASSERT_TRUE(scratch.Made());
    const std::string socketPath = scratch.Path("admin");
    ChildProcess master;
    std::vector<std::string> args = {"--admin", socketPath};
    if (brokering) args.push_back("--broker");
    ASSERT_TRUE(master.Start(kMaster.path, args));
    ASSERT_TRUE(master.WaitForOutput("ports ", kLimit)) << master.Transcript();
    AdminClient admin(socketPath);
    ASSERT_TRUE(admin.Connected());
    // Sent in both passes, so the same command is refused without a broker and accepted with one.
    // No add_node comes before it.
    const std::string set = R"j({"op": "endpoints", "nid": "100001", "endpoints": ["127.0.0.1:4100"]})j";
    if (!brokering) {
      // The elements of the braced list must all have one type, hence the explicit std::string
      // beside set. The missing broker is reported before the command is carried out: "connection"
      // does not get as far as "no connection 1001", its answer in the other pass.
      for (const std::string& command : {set, std::string(R"j({"op": "hold_reconnections", "hold": true})j"),
                                         std::string(R"j({"op": "connection", "cid": "1001"})j")}) {
        EXPECT_EQ(admin.Ask(command), R"j({"error":"no broker (start with --broker)","ok":false})j") << command;
      }
    } else {
      // A missing "hold" and one of the wrong type get the same answer, while "cid" has a separate
      // answer for each. The number 1 is not taken as true. The second command releases the hold
      // set by the first.
      const struct {
        const char* command;
        const char* answer;
      } exchanges[] = {
          {R"j({"op": "hold_reconnections", "hold": true})j", R"j({"ok":true})j"},
          {R"j({"op": "hold_reconnections", "hold": false})j", R"j({"ok":true})j"},
          {R"j({"op": "hold_reconnections", "hold": 1})j", R"j({"error":"\"hold\" must be true or false","ok":false})j"},
          {R"j({"op": "hold_reconnections"})j", R"j({"error":"\"hold\" must be true or false","ok":false})j"},
          {R"j({"op": "connection", "cid": "1001"})j", R"j({"error":"no connection 1001","ok":false})j"},
          {R"j({"op": "connection", "cid": 1001})j",
           R"j({"error":"\"cid\" must be a text of decimal digits (ids are texts)","ok":false})j"},
          {R"j({"op": "connection"})j", R"j({"error":"\"cid\" is missing","ok":false})j"},
      };
      for (const auto& exchange : exchanges) EXPECT_EQ(admin.Ask(exchange.command), exchange.answer) << exchange.command;
      EXPECT_EQ(admin.Ask(set), R"j({"ok":true})j");
      // The array itself is accepted as a type, so this checks its elements: a number among them
      // is refused.
      EXPECT_EQ(admin.Ask(R"j({"op": "endpoints", "nid": "100001", "endpoints": [4100]})j"),
                R"j({"error":"\"endpoints\" must be an array of texts","ok":false})j");
      // Here the numeric "nid" is what gets reported, not the empty list.
      EXPECT_EQ(admin.Ask(R"j({"op": "endpoints", "nid": 100001, "endpoints": []})j"),
                R"j({"error":"\"nid\" must be a text of decimal digits (ids are texts)","ok":false})j");
    }
    ASSERT_TRUE(master.Signal(SIGTERM));
    ASSERT_TRUE(master.WaitEnd(kLimit));
    EXPECT_EQ(master.ExitStatus(), 0) << master.Transcript();
  }
}

// A program run with an input reads it, then the end, from a pipe (not a
// terminal); without one it reads /dev/null. An input longer than a pipe
// holds is refused before anything starts.
TEST(ProcessesTest, RunProgramGivesTheInputThenItsEnd) {
  // The first read fills the variable even when the input ends without a line break, so "pw" still
  // appears between the marks. The second read tells more input from the end; if the pipe's write
  // end stayed open, it would wait until the time limit. The final test prints only when standard
  // input is a terminal. When it is not, the if statement ends with status 0, which becomes the
  // status of the script.
  const std::vector<std::string> script = {
      "-c", "read -r line; echo \"line <$line>\"; if read -r more; then echo more; else echo end; fi; "
            "if [ -t 0 ]; then echo terminal; fi"};
  const struct {
    const char* name;
    // nullopt calls RunProgram without an input, while an empty text passes an input of length
    // zero. The two take different paths but must look the same to the script.
    std::optional<std::string> input;
    const char* out;
  } cases[] = {
      {"one line", "pw-1 2\n", "line <pw-1 2>\nend\n"},
      {"no line break", "pw", "line <pw>\nend\n"},
      {"two lines", "a\nb\n", "line <a>\nmore\n"},
      {"empty", "", "line <>\nend\n"},
      {"none", std::nullopt, "line <>\nend\n"},
  };
  for (const auto& c : cases) {
    // The qualified name picks the helper of namespace testbed. The bare RunProgram used in the
    // tests above is the one brought in from Testing.
    const testbed::ProgramRun run = c.input ? testbed::RunProgram("/bin/sh", script, {}, kLimit, *c.input)
                                            : testbed::RunProgram("/bin/sh", script, {}, kLimit);
    EXPECT_TRUE(run.ended) << c.name;
    EXPECT_EQ(run.status, 0) << c.name << "\n" << run.err;
    EXPECT_EQ(run.out, c.out) << c.name;
  }
  // One byte above the limit is the shortest input that must be refused. Nothing is started, so
  // ended stays false and there is no output, although the script would print something for any
  // input.
  const testbed::ProgramRun tooLong =
      testbed::RunProgram("/bin/sh", script, {}, kLimit, std::string(testbed::kMaxInput + 1, 'x'));
  EXPECT_FALSE(tooLong.ended);
  EXPECT_EQ(tooLong.out, "");
}

// Ports handed out for children's endpoints are never handed out twice, so
// two children of one test never race for one port, and each can be bound.
TEST(ProcessesTest, FreeLoopbackPortsAreDistinctAndBindable) {
  std::vector<int> ports;
  for (int i = 0; i < 200; ++i) ports.push_back(testbed::FreeLoopbackPort());
  // No entry may be 0, which is not a port a child could be told to use.
  EXPECT_EQ(std::count(ports.begin(), ports.end(), 0), 0);
  // Sorting brings equal ports side by side, where adjacent_find sees them: 4001, 4000, 4001
  // becomes 4000, 4001, 4001. It works on a copy, so that ports.back() below is still the port
  // handed out last.
  std::vector<int> sorted = ports;
  std::sort(sorted.begin(), sorted.end());
  EXPECT_EQ(std::adjacent_find(sorted.begin(), sorted.end()), sorted.end());
  const int fd = socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
  ASSERT_GE(fd, 0);
  sockaddr_in address {};
  address.sin_family = AF_INET;
  address.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
  // Tries the port handed out last, after 199 others. The bind succeeds only if the helper no
  // longer holds a socket on it.
  address.sin_port = htons(static_cast<uint16_t>(ports.back()));
  EXPECT_EQ(bind(fd, reinterpret_cast<sockaddr*>(&address), sizeof(address)), 0) << std::strerror(errno);
  close(fd);
}

// A process is found listening only on the ports its own sockets listen on,
// over IPv4 and IPv6, and not on a port it merely bound.
TEST(ProcessesTest, ListensOnSeesOnlyTheProcesssOwnListeners) {
  // Returns the open socket with its port, and the caller has to close it. The port in the zeroed
  // address is 0, so the kernel picks one. ADD_FAILURE is used because the ASSERT macros return
  // without a value, which a function with a result does not allow.
  const auto open = [](int family, bool listening) {
    const int fd = socket(family, SOCK_STREAM | SOCK_CLOEXEC, 0);
    // Large enough for either address family; length tells the kernel which of the two structs it
    // really holds.
    sockaddr_storage address {};
    socklen_t length = family == AF_INET ? sizeof(sockaddr_in) : sizeof(sockaddr_in6);
    address.ss_family = static_cast<sa_family_t>(family);
    if (family == AF_INET) {
      reinterpret_cast<sockaddr_in*>(&address)->sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    } else {
      reinterpret_cast<sockaddr_in6*>(&address)->sin6_addr = in6addr_loopback;
    }
    if (fd < 0 || bind(fd, reinterpret_cast<sockaddr*>(&address), length) != 0 || (listening && listen(fd, 1) != 0) ||
        getsockname(fd, reinterpret_cast<sockaddr*>(&address), &length) != 0) {
      ADD_FAILURE() << "cannot open a socket: " << std::strerror(errno);
    }
    // The port is read through the struct of its own family and is still in network byte order
    // until ntohs below.
    const in_port_t port = family == AF_INET ? reinterpret_cast<sockaddr_in*>(&address)->sin_port
                                             : reinterpret_cast<sockaddr_in6*>(&address)->sin6_port;
    return std::pair{fd, static_cast<int>(ntohs(port))};
  };
  const auto [v4, v4Port] = open(AF_INET, true);
  const auto [bound, boundPort] = open(AF_INET, false);
  EXPECT_TRUE(testbed::ListensOn(getpid(), v4Port));
  // This socket belongs to the same process and differs from the first only in the missing listen
  // call, so owning a port is not enough.
  EXPECT_FALSE(testbed::ListensOn(getpid(), boundPort));
  // The port does have a listener at this moment, but the parent does not own it, so the answer
  // has to depend on the process and not just on the port.
  EXPECT_FALSE(testbed::ListensOn(getppid(), v4Port));  // not this process's socket
  // Finds out whether the host offers IPv6 sockets at all. Where it does not, the IPv6 part is
  // skipped instead of failing.
  const int v6Probe = socket(AF_INET6, SOCK_STREAM | SOCK_CLOEXEC, 0);
  if (v6Probe >= 0) {
    close(v6Probe);
    const auto [v6, v6Port] = open(AF_INET6, true);
    EXPECT_TRUE(testbed::ListensOn(getpid(), v6Port));
    close(v6);
  }
  close(v4);
  close(bound);
  // Asked again after the socket is closed: the answer has to follow the present state and not
  // repeat the earlier one.
  EXPECT_FALSE(testbed::ListensOn(getpid(), v4Port));
}

}  // namespace
}  // namespace nexalis::testbed
