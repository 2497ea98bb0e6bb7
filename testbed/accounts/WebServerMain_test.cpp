// nx-web-server as a process: its refusals, a port in use, and a run that
// writes its authority, serves an account's computer through the library's
// client and ends on SIGTERM.
//
//   library HTTPS client --TLS 127.0.0.1:<port printed>--> nx-web-server
#include <gtest/gtest.h>
#include <netinet/in.h>
#include <signal.h>
#include <sys/socket.h>
#include <unistd.h>

#include <chrono>
#include <filesystem>
#include <fstream>
#include <sstream>
#include <string>
#include <vector>

#include <json/json.h>

#include "common/ssl/SSL.h"
#include "control/web/HTTPS.h"
#include "testbed/programs/JsonLineClient.h"
#include "tests/support/ChildProcess.h"
#include "tests/support/HTTPSRun.h"

namespace nexalis::testbed {
namespace {

using Testing::ChildProcess;
using Testing::ProgramRun;
using Testing::RunProgram;

// Bounds each single wait for a child process or an admin answer, not a whole test.
constexpr auto kLimit = std::chrono::seconds(20);

// Runs the program once per row and compares the first line of its error output, so that whatever
// follows the message does not matter. The pair rows cover a missing colon, an empty second part
// and an empty first part. The --ca-key row is refused for lacking its partner, before the
// nonexistent path could count.
TEST(WebServerMainTest, BadArgumentsEndWithStatusTwo) {
  struct Row {
    std::vector<std::string> args;
    std::string message;
  };
  const std::vector<Row> rows = {
      {{"--port", "abc"}, "--port \"abc\": not a port number (0 to 65535)"},
      {{"--listen", "localhost"}, "--listen \"localhost\": not an IPv4 address (a.b.c.d)"},
      {{"--account", "alice"}, "--account \"alice\": not EMAIL:PASSWORD"},
      {{"--account", "alice:"}, "--account \"alice:\": not EMAIL:PASSWORD"},
      {{"--key", ":a@b.c"}, "--key \":a@b.c\": not KEY:EMAIL"},
      {{"--ca-key", "/nonexistent/ca.key"}, "--ca-cert and --ca-key go together"},
      {{"extra"}, "unexpected argument \"extra\""},
  };
  for (const Row& row : rows) {
    SCOPED_TRACE(row.message);
    const ProgramRun run = RunProgram(NX_WEB_SERVER, row.args, kLimit);
    ASSERT_TRUE(run.ended) << run.out << run.err;
    EXPECT_EQ(run.status, 2) << run.err;
    // No port line may appear for a run that was refused.
    EXPECT_EQ(run.out, "");
    EXPECT_EQ(run.err.substr(0, run.err.find('\n')), "nx-web-server: " + row.message);
  }
}

// Holds a loopback port itself while the program is told to use the same one, which makes the
// failure certain without relying on a fixed port number.
TEST(WebServerMainTest, APortInUseEndsWithStatusOne) {
  const int held = socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
  sockaddr_in address {};
  address.sin_family = AF_INET;
  address.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
  // The port in the zeroed address is 0, so the system picks a free one; getsockname below reads
  // which.
  ASSERT_EQ(bind(held, reinterpret_cast<sockaddr*>(&address), sizeof(address)), 0);
  ASSERT_EQ(listen(held, 1), 0);
  socklen_t length = sizeof(address);
  getsockname(held, reinterpret_cast<sockaddr*>(&address), &length);
  const std::string port = std::to_string(ntohs(address.sin_port));
  const ProgramRun run = RunProgram(NX_WEB_SERVER, {"--port", port}, kLimit);
  // Closed only after the program has ended, as the port has to stay taken during its attempt to
  // listen.
  close(held);
  ASSERT_TRUE(run.ended);
  EXPECT_EQ(run.status, 1);
  // Compares the entire error output, so a usage text after the message would fail the test: a
  // start failure is not an argument error.
  EXPECT_EQ(run.err, "nx-web-server: cannot listen on 127.0.0.1:" + port + ": Address already in use\n");
}

// The authority the program writes signs the certificate it issues to a
// computer of an account given on the command line; the admin socket
// scripts an answer and reads the record of requests.
TEST(WebServerMainTest, ServesAnAccountUntilSigterm) {
  // mkdtemp replaces the X characters in place, so the string holds the real folder name
  // afterwards.
  std::string folder = (std::filesystem::temp_directory_path() / "nxweb.XXXXXX").string();
  ASSERT_NE(mkdtemp(folder.data()), nullptr);
  // The folder, the TLS library and the root CA are given back however the
  // test ends.
  SSL::Initialize();
  // The current root CA is read when this object is made, after SSL::Initialize and before the
  // test sets its own. Being declared before the child process, it is destroyed after it, so the
  // folder is removed once the server object is gone.
  struct Restore {
    std::string folder;
    std::string root = SSL::GetRootCA();
    ~Restore() {
      SSL::SetRootCA(root);
      SSL::Cleanup();
      std::filesystem::remove_all(folder);
    }
  } restore{folder};
  const std::string caCert = folder + "/ca.pem";
  ChildProcess server;
  // The folder is new, so ca.pem is absent and the program has to make the authority. The account
  // has a colon in its password, "pw:4", which checks the split at the first colon through a real
  // request.
  ASSERT_TRUE(server.Start(NX_WEB_SERVER, {"--port", "0", "--ca-cert", caCert, "--ca-key", folder + "/ca.key",
                                           "--account", "dora@example.test:pw:4", "--admin", folder + "/admin"}));
  // Waits for a whole line, so the port number cannot be read half written.
  ASSERT_TRUE(server.WaitForOutput("\n", kLimit)) << server.Transcript();
  std::istringstream line(server.Out());
  std::string word, port;
  line >> word >> port;
  ASSERT_EQ(word, "port") << server.Transcript();

  // The file can be read by now, because the program obtains its authority before it prints the
  // port. Trusting it as the root lets the client accept the server's certificate.
  std::ifstream file(caCert);
  SSL::SetRootCA(std::string(std::istreambuf_iterator<char>(file), std::istreambuf_iterator<char>()));
  std::string csr, key;
  SSL::GenerateCSR(2048, "hid-d", "_", csr, key);
  Net::HTTPS::Parameters parameters = {{"ver", "4"},        {"email", "dora@example.test"}, {"password", "pw:4"},
                                       {"platform", "OSX"}, {"name", "mac-d"},              {"hid", "hid-d"},
                                       {"csr", csr},        {"kind", "tarvelon"},           {"timestamp", "1"}};
  // Signed once the list is complete; both requests below post this same signed list.
  Net::HTTPS::AddSignature(parameters);

  auto admin = [&](const std::string& text) {
    Json::Value command;
    Json::Reader().parse(text, command);
    std::string error;
    const Json::Value answer =
        JsonLineClient::AskOnce(folder + "/admin", command, std::chrono::milliseconds(kLimit), &error);
    EXPECT_TRUE(answer.isObject()) << error;
    return answer;
  };
  // Queues one canned answer, which the first POST uses up; the second then gets the service's own
  // handling.
  EXPECT_EQ(admin(R"({"op": "script", "path": "/nodes/add", "outcome": {"kind": "word", "word": "NODE_EXISTS"}})")["ok"],
            true);
  // A refused script must queue nothing, or the second POST would receive it instead of a
  // certificate.
  EXPECT_EQ(admin(R"({"op": "script", "path": "/nodes/add", "outcome": {"kind": "http", "status": 42}})")["error"],
            "\"status\" must be an HTTP status (100 to 999)");
  EXPECT_EQ(admin(R"({"op": "reboot"})")["error"], "unknown \"op\"");
  Testing::HTTPSResult result = Testing::RunHTTPS(Net::HTTPS::POST("localhost", port, "/nodes/add", parameters));
  EXPECT_EQ(result.body, R"({"status":"NODE_EXISTS"})");
  result = Testing::RunHTTPS(Net::HTTPS::POST("localhost", port, "/nodes/add", parameters));
  ASSERT_TRUE(result.response) << result.error;
  const Json::Value requests = admin(R"({"op": "requests"})")["requests"];
  // Just the two POSTs are counted; admin commands travel over another socket and leave no record.
  ASSERT_EQ(requests.size(), 2u);
  EXPECT_EQ(requests[0]["path"], "/nodes/add");
  // The signature is checked and recorded even for the request that got a canned answer.
  EXPECT_EQ(requests[0]["token_valid"], true);
  EXPECT_EQ(requests[1]["answered"], 200);
  // rfind with position 0 can match only at the start, so this is a prefix test on the raw
  // request.
  EXPECT_EQ(requests[1]["raw"].asString().rfind("POST /nodes/add HTTP/1.1\r\nHost: localhost\r\n", 0), 0u);
  Json::Value answer;
  ASSERT_TRUE(Json::Reader().parse(result.body, answer));
  EXPECT_EQ(answer["status"], "OK");
  // The issued certificate joined with the key made alongside the CSR must form a valid identity
  // under the root set above, which ties the certificate to both the posted CSR and the written
  // authority.
  EXPECT_TRUE(SSL::ValidateIdentity(answer["certificate"].asString() + key, true));

  ASSERT_TRUE(server.Signal(SIGTERM));
  ASSERT_TRUE(server.WaitEnd(kLimit));
  // Status 0 shows that SIGTERM led through the program's own cleanup; the signal's default action
  // would have killed it.
  EXPECT_EQ(server.ExitStatus(), 0) << server.Transcript();
}

}  // namespace
}  // namespace nexalis::testbed
