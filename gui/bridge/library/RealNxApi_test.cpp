// The real control library (libnx.so, through RealNxApi) as the application
// loads it, asking the account web service double for its version:
//
//   this process: RealNxApi --libnx.so, settings of this program's domain
//      --HTTPS 127.0.0.1--> web service double (testbed/accounts)
//
// The library carries its own information property list, so it knows the
// product version without complaining on standard error, and its requests
// name that version in their User-Agent, as the command-line tool's do.
#include <arpa/inet.h>
#include <netinet/in.h>
#include <sys/socket.h>
#include <unistd.h>

#include <gtest/gtest.h>

#include <cerrno>
#include <string>

#include "gui/bridge/RealNxApi.h"
#include "testbed/accounts/WebServer.h"
#include "testbed/master/Authority.h"
#include "testbed/master/Directory.h"
#include "testbed/provision/Provision.h"
#include "tests/support/TestRoot.h"

namespace nexalis::gui {
namespace {

constexpr int64_t kBoundMs = 30000;  // a wait that fails the test, not a timing

// A loopback port that refuses connections: bound, never listening, kept
// while the test runs (the library's daemon endpoint; no daemon is needed).
class RefusingPort {
 public:
  RefusingPort() {
    fd_ = socket(AF_INET, SOCK_STREAM, 0);
    sockaddr_in address{};
    address.sin_family = AF_INET;
    address.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    socklen_t length = sizeof(address);
    if (fd_ >= 0 && bind(fd_, reinterpret_cast<sockaddr*>(&address), sizeof(address)) == 0 &&
        getsockname(fd_, reinterpret_cast<sockaddr*>(&address), &length) == 0) {
      port_ = ntohs(address.sin_port);
    }
  }
  ~RefusingPort() {
    if (fd_ >= 0) close(fd_);
  }
  RefusingPort(const RefusingPort&) = delete;
  RefusingPort& operator=(const RefusingPort&) = delete;
  int Port() const { return port_; }

 private:
  int fd_ = -1;
  int port_ = 0;
};

class RealLibraryTest : public Settings::Testing::TestRoot {};

TEST_F(RealLibraryTest, TheLibraryKnowsTheProductVersionAndItsRequestsCarryIt) {
  // The library trusts the authority file named in the settings only when
  // root owns it.
  if (geteuid() != 0) GTEST_SKIP() << "the root CA file must be owned by root";
  testbed::Authority authority;
  ASSERT_TRUE(authority.Valid());
  testbed::Directory directory;
  testbed::WebServer server(authority, directory);
  std::string error;
  ASSERT_TRUE(server.Start(&error)) << error;
  RefusingPort daemon;
  ASSERT_GT(daemon.Port(), 0);

  testbed::ClientSpec client;
  client.domain = program_invocation_short_name;  // the library reads the hosting program's settings
  client.guiPort = daemon.Port();
  client.webPort = server.Port();
  client.authorityPem = authority.Pem();
  ASSERT_TRUE(testbed::ProvisionClient(client, &error)) << error;

  const NxApi& library = RealNxApi();
  testing::internal::CaptureStderr();
  library.InitNexalisLib();
  const int id = library.NX_GetServerVersionAsync(-1);
  const bool answered = id > 0 && server.WaitForRequests(1, kBoundMs);
  library.DeinitNexalisLib();
  const std::string standardError = testing::internal::GetCapturedStderr();

  ASSERT_GT(id, 0);
  ASSERT_TRUE(answered);
  const std::vector<testbed::WebServer::Request> requests = server.Requests();
  ASSERT_FALSE(requests.empty());
  EXPECT_EQ(requests.front().path, "/version/info");
  const std::string userAgent = "\r\nUser-Agent: Nexalis/" NX_APP_PRODUCT_VERSION " (Macintosh; Intel Mac OS X)\r\n";
  EXPECT_NE(requests.front().raw.find(userAgent), std::string::npos) << requests.front().raw;
  EXPECT_EQ(standardError.find("Info.plist should"), std::string::npos) << standardError;
  server.Stop();
}

}  // namespace
}  // namespace nexalis::gui
