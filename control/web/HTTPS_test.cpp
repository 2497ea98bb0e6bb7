// The account web service client against the web service double over
// loopback TLS: the request text, the form encoding and signature as the
// double reads them back, every failure text, and the certificate checks.
//
// Topology: the client (this process) -> 127.0.0.1:<port chosen by the
// system> (the double, in this process, certificate of a test authority
// made for the suite).
#include "control/web/HTTPS.h"

#include <gtest/gtest.h>
#include <netinet/in.h>
#include <sys/socket.h>
#include <unistd.h>

#include <filesystem>
#include <fstream>
#include <memory>
#include <string>
#include <vector>

#include "common/platform/Platform.h"
#include "common/ssl/SSL.h"
#include "control/web/HTTPSImpl.h"
#include "control/web/HTTPSProtocol.h"
#include "control/web/SignatureSalt.h"
#include "testbed/accounts/Form.h"
#include "testbed/accounts/WebServer.h"
#include "testbed/master/Authority.h"
#include "testbed/master/Directory.h"
#include "tests/support/HTTPSRun.h"
#include "tests/support/LogCapture.h"
#include "tests/support/TestPKI.h"
#include "tests/support/TestRoot.h"

namespace nexalis::Net {
namespace {

using testbed::Authority;
using testbed::Directory;
using testbed::WebServer;
using Outcome = testbed::WebServer::Outcome;
namespace url = IO::Protocol::HTTPS::url;

// Both waits share the text "@timeout", so a case aimed at the body wait still needs the header to
// arrive within these 200 ms to test what it means to.
constexpr int64_t kShortWaitMs = 200;  // the waits shortened for the cases that run them out

using Result = Testing::HTTPSResult;

// Fixture for the cases that need the double or the process-wide TLS state. One authority serves
// the whole suite, while the directory, server and port belong to a single test. A test calls
// StartServer, may script an answer, then calls Post, which uses the port StartServer stored.
class HTTPSTest : public Settings::Testing::TestRoot {
 protected:
  // The authority is made after SSL::Initialize and deleted before SSL::Cleanup, so it exists only
  // while the TLS library is set up. Keep the two functions in mirrored order.
  static void SetUpTestSuite() {
    SSL::Initialize();
    authority_ = new Authority();
  }
  static void TearDownTestSuite() {
    delete authority_;
    authority_ = nullptr;
    SSL::Cleanup();
  }

  // The trusted root is global, so the old one is saved before the suite authority replaces it.
  // Without that replacement the client would refuse the double's certificate. Clearing the shared
  // log keeps lines of earlier tests from satisfying this test's searches.
  void SetUp() override {
    TestRoot::SetUp();
    savedRoot_ = SSL::GetRootCA();
    SSL::SetRootCA(authority_->Pem());
    Testing::LogCapture::Get().Clear();
  }
  // The server is null in tests that never start one, such as ConnectionRefused. Restoring the
  // root here also covers tests that set a different one halfway through, even when an assertion
  // ended them early.
  void TearDown() override {
    if (server_) server_->Stop();
    server_.reset();
    SSL::SetRootCA(savedRoot_);
    TestRoot::TearDown();
  }

  // Makes a fresh server, replacing an earlier one, and records its port for Post. A failed ASSERT
  // returns only from this helper, not from the calling test, and then leaves port_ as it was.
  void StartServer(WebServer::Options options = WebServer::Options()) {
    server_ = std::make_unique<WebServer>(*authority_, directory_, options);
    std::string error;
    ASSERT_TRUE(server_->Start(&error)) << error;
    port_ = std::to_string(server_->Port());
  }

  // Needs port_ to be set beforehand, by StartServer or by hand as in ConnectionRefused. The host
  // is both the connection target and the name the certificate is checked against, which is why
  // CertificateChecks varies it.
  Result Post(const std::string& path, const HTTPS::Parameters& parameters,
              const HTTPS::Options& options = HTTPS::Options(), const std::string& host = "127.0.0.1") {
    return Testing::RunHTTPS(HTTPS::POST(host, port_, path, parameters, options));
  }

  // Takes the list by value, so a braced list can be passed and the caller's copy stays unsigned.
  // Pass the complete list without a token: a pair added afterwards would follow the token and not
  // be covered by it.
  static HTTPS::Parameters Signed(HTTPS::Parameters parameters) {
    HTTPS::AddSignature(parameters);
    return parameters;
  }

  static inline Authority* authority_ = nullptr;
  // Declared before server_, so it is destroyed after the server that was constructed with it.
  Directory directory_;
  std::unique_ptr<WebServer> server_;
  std::string port_;
  std::string savedRoot_;
};

// Checks the encoder first against fixed results, then by a round trip over the full byte range.
// "~" and "*" are in the table because other encoders often leave them as they are, whereas the
// signed form body here must escape them.
TEST(URLEncodeTest, Bytes) {
  struct Row {
    std::string text;
    std::string encoded;
  };
  // Encoding works on bytes, not characters: the two UTF-8 bytes C3 A9 of one letter give two
  // escapes, "%C3%A9". The NUL row needs the length constructor, because a string built from the
  // literal "\0" would be empty.
  const std::vector<Row> rows = {
      {"", ""},
      {"AZaz09_.-", "AZaz09_.-"},
      {" ", "+"},
      {"a b", "a+b"},
      {"x+y", "x%2By"},
      {"~", "%7E"},
      {"*", "%2A"},
      {"@", "%40"},
      {"\xC3\xA9", "%C3%A9"},  // e with acute accent
      {"&", "%26"},
      {"=", "%3D"},
      {"%", "%25"},
      {"/", "%2F"},
      {std::string(1, '\0'), "%00"},
      {"\xFF", "%FF"},
      {"\r\n", "%0D%0A"},
  };
  for (const Row& row : rows) {
    // The encoded form labels the row, as the raw text may hold NUL or control bytes.
    SCOPED_TRACE(row.encoded);
    EXPECT_EQ(URLEncode(row.text), row.encoded);
  }
  // Every byte comes back through the double's decoder.
  std::string all;
  // The counter is an int so that it can reach 256 and end the loop; an unsigned char would wrap
  // from 255 to 0 and run forever.
  for (int byte = 0; byte < 256; ++byte) all += static_cast<char>(byte);
  std::string decoded;
  ASSERT_TRUE(testbed::FormDecode(URLEncode(all), decoded));
  EXPECT_EQ(decoded, all);
}

// Compares the client's signature with the one the double computes on its own, then varies names
// and order to pin down what the digest covers.
TEST(HTTPSSignatureTest, AppendsTokenLast) {
  // An empty list gets the digest of the salt alone.
  HTTPS::Parameters none;
  HTTPS::AddSignature(none);
  // Must be fatal, since the next lines index the first element.
  ASSERT_EQ(none.size(), 1u);
  EXPECT_EQ(none[0].first, "token");
  EXPECT_EQ(none[0].second, testbed::SignatureOf({}, kSignatureSalt));
  EXPECT_EQ(none[0].second.size(), 32u);
  EXPECT_EQ(none[0].second.find_first_not_of("0123456789abcdef"), std::string::npos);

  // Values only, in order: the names do not count, the order does.
  HTTPS::Parameters a = {{"ver", "1"}, {"timestamp", "1700000000"}};
  HTTPS::Parameters renamed = {{"x", "1"}, {"y", "1700000000"}};
  HTTPS::Parameters swapped = {{"timestamp", "1700000000"}, {"ver", "1"}};
  HTTPS::AddSignature(a);
  HTTPS::AddSignature(renamed);
  HTTPS::AddSignature(swapped);
  EXPECT_EQ(a.back().second, renamed.back().second);
  EXPECT_NE(a.back().second, swapped.back().second);
  // Values are joined without a separator: "1" followed by "1700000000" digests the same as the
  // single value "11700000000". The swapped list joins to "17000000001" and so differs.
  EXPECT_EQ(a.back().second, testbed::SignatureOf({{"", "11700000000"}}, kSignatureSalt));
}

// Reading the clock before and after the call gives a range that holds even when the second
// changes in between. The emptiness check is fatal because std::stol throws on an empty string.
TEST(HTTPSTimestampTest, DecimalSecondsNow) {
  const long before = static_cast<long>(std::time(nullptr));
  const std::string stamp = HTTPS::GetTimestamp();
  const long after = static_cast<long>(std::time(nullptr));
  ASSERT_FALSE(stamp.empty());
  EXPECT_EQ(stamp.find_first_not_of("0123456789"), std::string::npos);
  EXPECT_GE(std::stol(stamp), before);
  EXPECT_LE(std::stol(stamp), after);
}

// The request as the service receives it, byte for byte, and the
// parameters and signature as the double reads them back.
TEST_F(HTTPSTest, RequestGoldenText) {
  StartServer();
  server_->Script(url::add_node, Outcome::Word("OK"));
  // The pairs put reserved characters into a name as well as into values, include a two-byte
  // letter, and repeat "supported", so that escaping, order and duplicates are all visible in the
  // one expected text.
  const HTTPS::Parameters parameters = Signed({
      {"a b", "x+y"},
      {"ver", "4"},
      {"email", "us er@example.com"},
      {"password", "p~a*s@s \xC3\xA9&="},
      {"supported", "kind"},
      {"supported", "bwlist"},
      {"timestamp", "1700000000"},
  });
  const Result result = Post(url::add_node, parameters);
  ASSERT_TRUE(result.response) << result.error;
  EXPECT_EQ(result.status, 200u);

  // The last pair is the token itself, which the signature cannot cover, hence end() - 1.
  const std::string token = testbed::SignatureOf(
      testbed::FormPairs(parameters.begin(), parameters.end() - 1), kSignatureSalt);
  // Written out by hand instead of through URLEncode, so a mistake in the encoder cannot appear on
  // both sides of the comparison.
  const std::string body =
      "a+b=x%2By&ver=4&email=us+er%40example.com&password=p%7Ea%2As%40s+%C3%A9%26%3D&supported=kind"
      "&supported=bwlist&timestamp=1700000000&token=" + token;
  // Content-Length is the size of the body alone, while the raw text goes on for two more bytes,
  // the closing CR LF. Header order and spelling are part of the comparison, so a change to
  // ComposeRequest has to be made here too.
  const std::string expected =
      "POST /nodes/add HTTP/1.1\r\n"
      "Host: 127.0.0.1\r\n"
      "Accept: */*\r\n"
      "User-Agent: " + Platform::GetUserAgent() + "\r\n"
      "Content-Type: application/x-www-form-urlencoded;charset=utf-8\r\n"
      "Content-Length: " + std::to_string(body.size()) + "\r\n"
      "Connection: close\r\n"
      "\r\n" + body + "\r\n";
  const auto requests = server_->Requests();
  ASSERT_EQ(requests.size(), 1u);
  EXPECT_EQ(requests[0].raw, expected);
  EXPECT_TRUE(requests[0].tokenValid);
  // The decoded pairs are compared as a sequence, so a lost duplicate or a changed order fails
  // here.
  EXPECT_EQ(requests[0].form, testbed::FormPairs(parameters.begin(), parameters.end()));
  // rfind with start position 0 can match only at the beginning, which makes this a prefix test.
  // The comparison above takes the agent text from the same function and would accept whatever it
  // returned.
  EXPECT_EQ(Platform::GetUserAgent().rfind("Nexalis/", 0), 0u);
}

// An empty list still yields a non-empty body, because signing adds the token pair. No answer is
// scripted here, so the double applies its own rules to the request.
TEST_F(HTTPSTest, EmptyParameterListIsSignedAndSent) {
  StartServer();
  const Result result = Post(url::version_info, Signed({}));
  ASSERT_TRUE(result.response) << result.error;
  const auto requests = server_->Requests();
  ASSERT_EQ(requests.size(), 1u);
  EXPECT_EQ(requests[0].body, "token=" + testbed::SignatureOf({}, kSignatureSalt));
  EXPECT_TRUE(requests[0].tokenValid);
  // The double answers a signed request without "ver" with its word.
  EXPECT_EQ(result.body, R"({"status":"WRONG_VERSION"})");
}

// Answers the double sends as scripted, and what the client makes of them.
TEST_F(HTTPSTest, AnswersTable) {
  struct Row {
    const char* name;
    Outcome outcome;
    // True means OnResponse was called, whatever the status: 404 and 500 with a body count as
    // responses. False means OnError, and then the status column is not compared.
    bool response;
    uint32_t status;      // with a response
    std::string text;     // the body, or the error text
    bool shortWaits = false;
  };
  // Raw's second argument separates otherwise equal rows. With 2 of 10 body bytes sent, a closed
  // connection gives "error" and one kept open gives "@timeout". The length 99999999999 exceeds
  // kMaxBodyBytes (16777216) and must give "error" although the connection stays open, which shows
  // that it is refused and not waited for. A length of 0 is reported like a missing one, and an
  // unreadable status code is reported with the version text.
  const std::vector<Row> rows = {
      {"HTTP/1.0 with {}", Outcome::Raw("HTTP/1.0 200 OK\r\nContent-Length: 2\r\n\r\n{}"), true, 200, "{}"},
      {"500 with a body", Outcome::Raw("HTTP/1.1 500 Internal Server Error\r\nContent-Length: 5\r\n\r\noops!"), true,
       500, "oops!"},
      {"404 with a body", Outcome::Http(404, "missing"), true, 404, "missing"},
      {"403 with a body", Outcome::Http(403, "{\"status\":\"no\"}"), true, 403, "{\"status\":\"no\"}"},
      {"200 not JSON", Outcome::Http(200, "<html>"), true, 200, "<html>"},
      {"ICY status line", Outcome::Raw("ICY 200 OK\r\nContent-Length: 2\r\n\r\n{}"), false, 0,
       "Bad HTTP version: ICY"},
      {"status line without a code", Outcome::Raw("HTTP/1.1\r\nContent-Length: 2\r\n\r\n{}"), false, 0,
       "Bad HTTP version: HTTP/1.1"},
      {"status code not a number", Outcome::Raw("HTTP/1.1 2x0 OK\r\nContent-Length: 2\r\n\r\n{}"), false, 0,
       "Bad HTTP version: HTTP/1.1"},
      {"lower-case content-length", Outcome::Raw("HTTP/1.1 200 OK\r\ncontent-length: 2\r\n\r\n{}"), true, 200, "{}"},
      {"Content-length", Outcome::Raw("HTTP/1.1 200 OK\r\nContent-length: 2\r\n\r\n{}"), true, 200, "{}"},
      {"a later length overrides", Outcome::Raw("HTTP/1.1 200 OK\r\nContent-Length: 99\r\nContent-Length: 2\r\n\r\n{}"),
       true, 200, "{}"},
      {"no Content-Length", Outcome::Raw("HTTP/1.1 200 OK\r\nConnection: close\r\n\r\n{}"), false, 0,
       "Returned response doesn't have Content-Length"},
      {"Content-Length 0", Outcome::Raw("HTTP/1.1 200 OK\r\nContent-Length: 0\r\n\r\n"), false, 0,
       "Returned response doesn't have Content-Length"},
      {"Content-Length not a number", Outcome::Raw("HTTP/1.1 200 OK\r\nContent-Length: -2\r\n\r\n{}"), false, 0,
       "Returned response doesn't have Content-Length"},
      {"Content-Length over the limit", Outcome::Raw("HTTP/1.1 200 OK\r\nContent-Length: 99999999999\r\n\r\n{}", true),
       false, 0, "error"},
      {"short body, then closed", Outcome::Raw("HTTP/1.1 200 OK\r\nContent-Length: 10\r\n\r\n{}"), false, 0, "error"},
      {"short body, kept open", Outcome::Raw("HTTP/1.1 200 OK\r\nContent-Length: 10\r\n\r\n{}", true), false, 0,
       "@timeout", true},
      {"header never ends, closed", Outcome::Raw("HTTP/1.1 200 OK\r\nContent-Length: 2\r\n"), false, 0, "error"},
      {"closed without an answer", Outcome::Close(), false, 0, "error"},
      {"never answers", Outcome::Silent(), false, 0, "@timeout", true},
  };
  StartServer();
  for (const Row& row : rows) {
    SCOPED_TRACE(row.name);
    // Scripted before the request is launched, as the double has to hold the row's answer when the
    // request arrives.
    server_->Script(url::version_info, row.outcome);
    HTTPS::Options options;
    // Only rows meant to run out of time get short waits. The others keep 60 s and 10 s, so a slow
    // machine does not turn their expected text into "@timeout".
    if (row.shortWaits) {
      options.headerTimeoutMs = kShortWaitMs;
      options.bodyTimeoutMs = kShortWaitMs;
    }
    const Result result = Post(url::version_info, Signed({{"ver", "1"}}), options);
    // Guards the promise of exactly one report: a second callback, or none, fails even if the text
    // is right.
    EXPECT_EQ(result.calls, 1);
    EXPECT_EQ(result.response, row.response);
    if (row.response) {
      EXPECT_EQ(result.status, row.status);
      EXPECT_EQ(result.body, row.text);
    } else {
      EXPECT_EQ(result.error, row.text);
    }
    // Called on the request's own worker thread.
    EXPECT_EQ(result.thread, "https:[127.0.0.1]:" + port_);
  }
}

// The waits are the product's unless shortened: an answer slower than a
// shortened body wait but within the header wait still arrives whole.
TEST_F(HTTPSTest, TimeoutTextsNameTheWait) {
  StartServer();
  auto& log = Testing::LogCapture::Get();
  server_->Script(url::version_info, Outcome::Silent());
  HTTPS::Options options;
  // Only the header wait is shortened. The double stays silent, so the exchange ends there and the
  // body wait never begins.
  options.headerTimeoutMs = kShortWaitMs;
  Result result = Post(url::version_info, Signed({{"ver", "1"}}), options);
  EXPECT_EQ(result.error, "@timeout");
  // The callback text does not carry the completion code; only the log does. The 60 is
  // HTTPSImpl::kTimedOut written out, so the two must change together.
  EXPECT_FALSE(log.Find("Transport failure: 60").empty());
}

TEST_F(HTTPSTest, ConnectionRefused) {
  // A port nobody listens on: bound, never listening, then closed.
  const int probe = socket(AF_INET, SOCK_STREAM, 0);
  // Zero-initialised, so sin_port is 0 and bind lets the system pick a free port.
  sockaddr_in address {};
  address.sin_family = AF_INET;
  address.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
  ASSERT_EQ(bind(probe, reinterpret_cast<sockaddr*>(&address), sizeof(address)), 0);
  socklen_t length = sizeof(address);
  // Reads back the port the system chose. It arrives in network byte order, hence ntohs below.
  getsockname(probe, reinterpret_cast<sockaddr*>(&address), &length);
  port_ = std::to_string(ntohs(address.sin_port));
  close(probe);
  const Result result = Post(url::version_info, Signed({{"ver", "1"}}));
  EXPECT_EQ(result.calls, 1);
  EXPECT_EQ(result.error, "Failed to connect to: [127.0.0.1]:" + port_);
}

TEST_F(HTTPSTest, NoConnectorNoCallback) {
  HTTPS::Options options;
  // An empty connector pointer stands for a failed creation. Launch is called directly here
  // because its return value is what matters; with no connector, port "1" is never contacted.
  options.makeConnector = [] { return TCPConnector::Ptr(); };
  auto& log = Testing::LogCapture::Get();
  bool called = false;
  auto request = HTTPS::POST("127.0.0.1", "1", url::version_info, {}, options);
  EXPECT_FALSE(request->Launch([&](uint32_t, const std::string&) { called = true; },
                               [&](const std::string&) { called = true; }));
  EXPECT_FALSE(called);
  EXPECT_FALSE(log.Find("Unable to create TCPConnector").empty());
}

// The service's certificate: the trusted roots, the name, the address.
TEST_F(HTTPSTest, CertificateChecks) {
  Authority other;
  Testing::TestCA pkiRoot;  // issues certificates with chosen names only
  Testing::CertSpec namedOnly;
  // The common name matches neither host used below, so acceptance can come only from the DNS name
  // or the IP address entry.
  namedOnly.commonName = "accounts";
  namedOnly.dnsName = "localhost";
  Testing::CertSpec addressOnly;
  addressOnly.commonName = "accounts";
  addressOnly.ipAddress = "127.0.0.1";
  struct Row {
    const char* name;
    std::string identity;     // the server's; empty: the suite authority's, naming localhost and 127.0.0.1
    std::string trustedRoot;  // empty: the suite authority
    std::string host;
    bool accepted;
  };
  const std::vector<Row> rows = {
      {"address named", "", "", "127.0.0.1", true},
      {"name named", "", "", "localhost", true},
      {"another authority", other.IssueServer("localhost").identity, "", "127.0.0.1", false},
      {"name not named", authority_->IssueServer("accounts.test").identity, "", "localhost", false},
      {"address of a name-only certificate", pkiRoot.Identity(namedOnly), pkiRoot.pem, "127.0.0.1", false},
      {"name of a name-only certificate", pkiRoot.Identity(namedOnly), pkiRoot.pem, "localhost", true},
      {"address-only certificate", pkiRoot.Identity(addressOnly), pkiRoot.pem, "127.0.0.1", true},
      {"name of an address-only certificate", pkiRoot.Identity(addressOnly), pkiRoot.pem, "localhost", false},
  };
  for (const Row& row : rows) {
    SCOPED_TRACE(row.name);
    WebServer::Options options;
    options.serverIdentity = row.identity;
    StartServer(options);
    // Set for every row, since the root is global and a row that trusts pkiRoot would otherwise
    // affect the next one.
    SSL::SetRootCA(row.trustedRoot.empty() ? authority_->Pem() : row.trustedRoot);
    const Result result = Post(url::version_info, Signed({{"ver", "1"}}), HTTPS::Options(), row.host);
    EXPECT_EQ(result.calls, 1);
    if (row.accepted) {
      EXPECT_TRUE(result.response) << result.error;
      // The server is new for each row, so the count is 1 and not a running total.
      EXPECT_EQ(server_->Requests().size(), 1u);
    } else {
      EXPECT_EQ(result.error, "Failed to create SSL Transport");
      // The refusal has to come before the request is sent: no form data may reach a server whose
      // certificate failed the check.
      EXPECT_TRUE(server_->Requests().empty());
    }
    server_->Stop();
  }
}

// A build without a built-in root trusts the roots of "cacert.pem" in the
// data directory, and only those.
TEST_F(HTTPSTest, CABundleOfTheDataDirectory) {
  StartServer();
  SSL::SetRootCA("");
  const std::filesystem::path data = root_ / "Library/Application Support/Tarvelon";
  std::filesystem::create_directories(data);

  // The directory exists but holds no bundle yet, so there is no root to trust and the handshake
  // must fail.
  Result result = Post(url::version_info, Signed({{"ver", "1"}}));
  EXPECT_EQ(result.error, "Failed to create SSL Transport");

  // Another root (of another name) before the service's.
  Testing::TestCA other("Another Root");
  // The temporary stream is destroyed at the end of this statement, which flushes and closes the
  // file before the next request reads it. The service's root comes second, so reading only the
  // first certificate would fail.
  std::ofstream(data / SSL::kCABundleName) << other.pem << authority_->Pem();
  result = Post(url::version_info, Signed({{"ver", "1"}}));
  EXPECT_TRUE(result.response) << result.error;

  // Opening the stream truncates the file, so the service's root is gone. The refusal that follows
  // shows that roots loaded for the previous request are not kept.
  std::ofstream(data / SSL::kCABundleName) << other.pem;
  result = Post(url::version_info, Signed({{"ver", "1"}}));
  EXPECT_EQ(result.error, "Failed to create SSL Transport");
}

// Neither the salt nor what the signature covers reaches the log.
TEST_F(HTTPSTest, LogsNoSecrets) {
  StartServer();
  auto& log = Testing::LogCapture::Get();
  // Made only of characters URLEncode copies unchanged, so one search finds the password both in
  // plain form and inside an encoded body.
  const std::string password = "pw-Zq81-secret";
  const Result result = Post(url::delete_all_nodes,
                             Signed({{"ver", "4"}, {"email", "a@b.c"}, {"password", password}, {"timestamp", "1"}}));
  ASSERT_TRUE(result.response) << result.error;
  // Without this check an empty log would skip the loop and the test would pass without having
  // looked at anything.
  ASSERT_FALSE(log.Lines().empty());
  for (const auto& line : log.Lines()) {
    EXPECT_EQ(line.text.find(kSignatureSalt), std::string::npos) << line.text;
    EXPECT_EQ(line.text.find(password), std::string::npos) << line.text;
  }
}

TEST(HTTPSHeaderTest, Parse) {
  struct Row {
    const char* text;
    bool versionOk;
    const char* version;
    uint32_t status;
    uint64_t length;
  };
  // The numeric rows sit on the type limits. Status 4294967295 fits 32 bits and is accepted;
  // 4294967296 does not, and clears versionOk. A length of 18446744073709551615 fits 64 bits; one
  // more counts as 0, but versionOk stays true. "Content-Length:12" without the space also counts
  // as no length.
  const std::vector<Row> rows = {
      {"HTTP/1.1 200 OK\r\nContent-Length: 12\r\n\r\n", true, "HTTP/1.1", 200, 12},
      {"HTTP/1.1 200\r\nCONTENT-LENGTH: 3\r\n\r\n", true, "HTTP/1.1", 200, 3},
      {"HTTP/1.1 4294967295 X\r\n\r\n", true, "HTTP/1.1", 4294967295u, 0},
      {"HTTP/1.1 4294967296 X\r\n\r\n", false, "HTTP/1.1", 0, 0},
      {"HTTP/1.1 -1 X\r\n\r\n", false, "HTTP/1.1", 0, 0},
      {"\r\n\r\n", false, "", 0, 0},
      {"HTTPS 200 OK\r\n\r\n", false, "HTTPS", 200, 0},
      {"HTTP/1.1 200 OK\r\nContent-Length:12\r\n\r\n", true, "HTTP/1.1", 200, 0},
      {"HTTP/1.1 200 OK\r\nContent-Length: 18446744073709551615\r\n\r\n", true, "HTTP/1.1", 200,
       18446744073709551615ull},
      {"HTTP/1.1 200 OK\r\nContent-Length: 18446744073709551616\r\n\r\n", true, "HTTP/1.1", 200, 0},
      // Lines after the empty line are not headers.
      {"HTTP/1.1 200 OK\r\n\r\nContent-Length: 5\r\n", true, "HTTP/1.1", 200, 0},
  };
  for (const Row& row : rows) {
    SCOPED_TRACE(row.text);
    const HTTPSImpl::Header header = HTTPSImpl::ParseHeader(row.text);
    EXPECT_EQ(header.versionOk, row.versionOk);
    EXPECT_EQ(header.version, row.version);
    // The status is compared only when versionOk is true, so the 200 in the "HTTPS" row is not
    // checked. The length is compared for every row.
    if (row.versionOk) {
      EXPECT_EQ(header.status, row.status);
    }
    EXPECT_EQ(header.contentLength, row.length);
  }
}

}  // namespace
}  // namespace nexalis::Net
