// Control clients that misbehave against the real daemon program: one that
// stops reading with replies piling up, one whose replies pile up until it is
// dropped, and one that floods requests without reading. None may hold up
// another client's reply or the daemon's end on SIGTERM.
//
//   hostile client --TCP 127.0.0.1 (tiny receive buffer), TLS--> daemon a
//   raw control client --TCP 127.0.0.1, TLS--> daemon a --TLS--> test master
//
// The daemon's bound for a client that stops reading stays its default (no
// progress for 30 s), so a reply that must come within kPrompt shows that
// nothing waited for the stalled client.
#include <arpa/inet.h>
#include <netinet/in.h>
#include <signal.h>
#include <sys/socket.h>
#include <unistd.h>

#include <gtest/gtest.h>

#include <algorithm>
#include <atomic>
#include <chrono>
#include <filesystem>
#include <fstream>
#include <memory>
#include <set>
#include <sstream>
#include <string>
#include <thread>
#include <vector>

#include "common/cbor/Converter.h"
#include "common/core/Logging.h"
#include "common/io/Transport.h"
#include "common/ssl/SSL.h"
#include "common/ssl/SSLSocket.h"
#include "testbed/control/RawControlClient.h"
#include "testbed/daemons/Daemons.h"

namespace nexalis::testbed {
namespace {

constexpr auto kBound = std::chrono::seconds(30);
// Half the daemon's 30 s stall bound: only a reply or an end that waited
// for the stalled client reaches it, however loaded the machine (a busy
// machine's daemon took 5.6 s to end on SIGTERM).
constexpr auto kPrompt = std::chrono::seconds(15);
// How long a client whose replies pile up may take to be dropped: the
// daemon's stall bound (30 s) with room for a busy machine.
constexpr auto kDropBound = std::chrono::seconds(90);
// How long another client's request may wait while clients come and go as
// fast as they can: the session's loop serves their requests and hand-overs
// too (at most one user's bounded number of clients ahead of it), which on a
// loaded machine, sanitizers on, took up to about 10 s; clients piling up
// without a bound would take far longer.
constexpr auto kAmidChurn = std::chrono::seconds(30);
// How long SIGTERM may take while clients come and go: the stop also ends
// the clients in their handshakes and hand-overs (at most one user's bound
// of them), which on a loaded machine, sanitizers on, took up to about 6 s;
// with hand-overs queued ahead of the stop it took about a minute.
constexpr auto kStopAmidChurn = std::chrono::seconds(15);
// The session's line for a control client whose link failed.
constexpr const char* kClientFailed = "Control connection failed with error";
constexpr int kTinyReceiveBuffer = 4096;    // bytes
constexpr size_t kHostBytes = 253;  // the longest proxy host the daemon stores
constexpr size_t kUserBytes = 256;  // the longest proxy user
constexpr const char* kDaemonLog = "Library/Logs/Tarvelon/daemon.log";  // in the computer's root

// A client that writes requests and never reads a byte: its receive buffer
// fills and the daemon's replies stay with the daemon.
class DeafClient {
 public:
  static std::unique_ptr<DeafClient> Connect(int port) {
    const int fd = socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
    if (fd < 0) return nullptr;
    setsockopt(fd, SOL_SOCKET, SO_RCVBUF, &kTinyReceiveBuffer, sizeof(kTinyReceiveBuffer));
    sockaddr_in address{};
    address.sin_family = AF_INET;
    address.sin_port = htons(static_cast<uint16_t>(port));
    inet_pton(AF_INET, "127.0.0.1", &address.sin_addr);
    if (connect(fd, reinterpret_cast<const sockaddr*>(&address), sizeof(address)) != 0) {
      close(fd);
      return nullptr;
    }
    static const SSL::Context* context = new SSL::Context(SSL::CreateContextDH(-1));
    IO::Transport::Ptr transport = IO::CreateSSLTransport("deaf-client", fd, *context, false);
    if (!transport) {
      close(fd);
      return nullptr;
    }
    return std::unique_ptr<DeafClient>(new DeafClient(std::move(transport)));
  }
  ~DeafClient() { Close(); }
  // Ends the link; a Send in progress returns.
  void Close() { transport_->Shutdown(); }

  // Writes the requests as one stream; false when the link broke.
  bool Send(const std::vector<Json::Value>& requests) {
    std::string bytes;
    std::vector<unsigned char> frame;
    for (const Json::Value& request : requests) {
      if (!JSON::EncodeFrame(request, frame)) return false;
      bytes.append(frame.begin(), frame.end());
    }
    int error = 0;
    return transport_->Send(bytes.data(), bytes.size(), error) == static_cast<int>(bytes.size()) && error == 0;
  }

 private:
  explicit DeafClient(IO::Transport::Ptr transport) : transport_(std::move(transport)) {}
  IO::Transport::Ptr transport_;
};

// What a process holds now: its threads and open descriptors (-1: unknown).
struct Holdings {
  long threads = -1;
  long descriptors = -1;
};

Holdings HoldingsOf(pid_t pid) {
  Holdings held;
  const std::string proc = "/proc/" + std::to_string(pid);
  std::ifstream status(proc + "/status");
  std::string line;
  while (std::getline(status, line)) {
    if (line.rfind("Threads:", 0) == 0) held.threads = std::stol(line.substr(8));
  }
  std::error_code error;
  long count = 0;
  for (std::filesystem::directory_iterator it(proc + "/fd", error), end; !error && it != end; it.increment(error)) {
    ++count;
  }
  if (!error) held.descriptors = count;
  return held;
}

std::vector<Json::Value> Requests(const std::string& cmd, const std::string& prefix, int count);

// Clients that each connect, finish the handshake, send one request and
// close, one after another on each of `threads` threads until stopped.
// The daemon closes the ones beyond its bound before their handshake, whose
// first write then meets a closed socket: SIGPIPE is ignored meanwhile.
class Churn {
 public:
  Churn(int port, int threads) {
    struct sigaction ignore {};
    ignore.sa_handler = SIG_IGN;
    sigemptyset(&ignore.sa_mask);
    sigaction(SIGPIPE, &ignore, &previous_);
    for (int i = 0; i < threads; ++i) {
      threads_.emplace_back([this, port, i] {
        const std::vector<Json::Value> request = Requests("get_local_list_dev", "churn" + std::to_string(i) + "-", 1);
        while (!stop_) {
          std::unique_ptr<DeafClient> client = DeafClient::Connect(port);
          if (!client) continue;  // refused, or the daemon is gone
          client->Send(request);
          client->Close();
          ++clients_;
        }
      });
    }
  }
  ~Churn() {
    Stop();
    sigaction(SIGPIPE, &previous_, nullptr);
  }
  void Stop() {
    stop_ = true;
    for (std::thread& thread : threads_) {
      if (thread.joinable()) thread.join();
    }
  }
  size_t Clients() const { return clients_; }

 private:
  struct sigaction previous_ {};
  std::atomic<bool> stop_{false};
  std::atomic<size_t> clients_{0};
  std::vector<std::thread> threads_;
};

std::vector<Json::Value> Requests(const std::string& cmd, const std::string& prefix, int count) {
  std::vector<Json::Value> requests;
  for (int i = 0; i < count; ++i) {
    Json::Value request(Json::objectValue);
    request["cmd"] = cmd;
    request["tag"] = prefix + std::to_string(i);
    requests.push_back(request);
  }
  return requests;
}

class HostileControlClientsTest : public ::testing::Test {
 protected:
  void SetUp() override {
    if (!Daemons::DaemonBuilt()) GTEST_SKIP() << "the daemon program is not built in this tree";
    if (geteuid() != 0) GTEST_SKIP() << "the daemon runs only as root";
    Daemons::Options options;
    options.computers = 1;
    std::string error;
    daemons_ = Daemons::Start(options, &error);
    ASSERT_NE(daemons_, nullptr) << error;
    good_ = Client();
    ASSERT_NE(good_, nullptr);
    // Adopted: the session brought it up to date.
    ASSERT_TRUE(good_->WaitPush([](const Json::Value& m) { return m["cmd"] == "node_info"; }, kBound).isObject());
  }

  void TearDown() override {
    good_.reset();
    if (daemons_) {
      std::string error;
      EXPECT_TRUE(daemons_->Stop(&error)) << error;
    }
  }

  std::unique_ptr<RawControlClient> Client() {
    RawControlClient::Options options;
    options.port = std::to_string(daemons_->At(0).guiPort);
    options.bound = kBound;
    std::string error;
    std::unique_ptr<RawControlClient> client = RawControlClient::Connect(options, &error);
    EXPECT_NE(client, nullptr) << error;
    return client;
  }

  // Stores the longest proxy host and user the daemon takes, of text that
  // does not compress, and returns how many "get_proxy_settings" requests
  // have replies of at least `bytes` in all.
  int RequestsForRepliesOf(size_t bytes) {
    uint32_t seed = 12345;
    auto text = [&seed](size_t length) {
      std::string made;
      for (size_t i = 0; i < length; ++i) {
        seed = seed * 1103515245u + 12345u;
        made += static_cast<char>('!' + (seed >> 16) % 90);
      }
      return made;
    };
    Json::Value command(Json::objectValue);
    command["cmd"] = "set_proxy_settings";
    command["settings"]["enabled"] = false;
    command["settings"]["host"] = text(kHostBytes);
    command["auth"]["enabled"] = false;
    command["auth"]["user"] = text(kUserBytes);
    std::string error;
    Json::Value reply = good_->Ask(command, &error);
    EXPECT_EQ(reply["err"].asString(), "OK") << error;
    Json::Value ask(Json::objectValue);
    ask["cmd"] = "get_proxy_settings";
    reply = good_->Ask(ask, &error);
    EXPECT_EQ(reply["err"].asString(), "OK") << error;
    std::vector<unsigned char> frame;
    EXPECT_TRUE(JSON::EncodeFrame(reply, frame));
    EXPECT_GT(frame.size(), kHostBytes + kUserBytes);
    return static_cast<int>(bytes / std::max<size_t>(frame.size(), 1) + 1);
  }

  // Another client's request, answered within `bound`.
  void ExpectPromptReply(const char* what, std::chrono::seconds bound = kPrompt) {
    SCOPED_TRACE(what);
    Json::Value request(Json::objectValue);
    request["cmd"] = "get_local_list_dev";
    const auto start = std::chrono::steady_clock::now();
    std::string error;
    const Json::Value reply = good_->Ask(request, &error);
    EXPECT_EQ(reply["err"].asString(), "OK") << error;
    EXPECT_LT(std::chrono::steady_clock::now() - start, bound);
  }

  // Two replies to another client, each within `replyBound`, and the end on
  // SIGTERM within `stopBound`.
  void ExpectPromptRepliesAndStop(const char* what, std::chrono::seconds replyBound = kPrompt,
                                  std::chrono::seconds stopBound = kPrompt) {
    ExpectPromptReply(what, replyBound);
    ExpectPromptReply("again", replyBound);
    const auto start = std::chrono::steady_clock::now();
    std::string error;
    EXPECT_TRUE(daemons_->Stop(&error)) << error << ErrorsAndWarnings();
    EXPECT_LT(std::chrono::steady_clock::now() - start, stopBound);
    daemons_.reset();
  }

  // Whether the daemon's log has a line with the fragment, waited for.
  bool WaitLog(const std::string& fragment) {
    const auto deadline = std::chrono::steady_clock::now() + kBound;
    while (std::chrono::steady_clock::now() < deadline) {
      std::ifstream in(daemons_->At(0).root / kDaemonLog);
      std::stringstream text;
      text << in.rdbuf();
      if (text.str().find(fragment) != std::string::npos) return true;
      std::this_thread::sleep_for(std::chrono::milliseconds(20));
    }
    return false;
  }

  // How many lines of the daemon's log hold the fragment.
  size_t LogCount(const std::string& fragment) {
    std::ifstream in(daemons_->At(0).root / kDaemonLog);
    std::string line;
    size_t count = 0;
    while (std::getline(in, line)) count += line.find(fragment) != std::string::npos ? 1 : 0;
    return count;
  }

  // The daemon's error lines in its log and the log's backups (a churn's
  // warnings can rotate the log): whole lines, so that lines that came
  // after a look are told from those already there.
  std::set<std::string> ErrorLines() {
    std::set<std::string> lines;
    const std::filesystem::path log = daemons_->At(0).root / kDaemonLog;
    for (int n = 0; n <= 9; ++n) {
      std::filesystem::path path = log;
      if (n > 0) path = log.parent_path() / (log.stem().string() + "." + std::to_string(n) + log.extension().string());
      std::ifstream in(path);
      std::string line;
      while (std::getline(in, line)) {
        if (line.find(" ERR ") != std::string::npos) lines.insert(line);
      }
    }
    return lines;
  }

  // The daemon's error and warning lines, for a failure's message.
  std::string ErrorsAndWarnings() {
    std::ifstream in(daemons_->At(0).root / kDaemonLog);
    std::string line, lines;
    while (std::getline(in, line)) {
      if (line.find("ERR") != std::string::npos || line.find("WAR") != std::string::npos) lines += line + "\n";
    }
    return lines;
  }

  std::unique_ptr<Daemons> daemons_;
  std::unique_ptr<RawControlClient> good_;
};

// Replies to a client that stopped reading (8 MiB of them, far beyond the
// socket buffers) wait for it alone: another client's reply and the end on
// SIGTERM come at once.
TEST_F(HostileControlClientsTest, AClientThatStopsReadingHoldsUpNeitherOthersNorSigterm) {
  const int count = RequestsForRepliesOf(8 << 20);
  std::unique_ptr<DeafClient> deaf = DeafClient::Connect(daemons_->At(0).guiPort);
  ASSERT_NE(deaf, nullptr);
  // Written from a thread of its own: the daemon reads them as it answers.
  std::thread requests([&] { deaf->Send(Requests("get_proxy_settings", "big", count)); });
  ExpectPromptRepliesAndStop("while one client stalls");
  deaf->Close();
  requests.join();
}

// Replies that pile up for a client that never reads drop that client with
// a log line, whichever bound it meets first: its queue passes 16 MiB, no
// byte left for the stall bound (30 s), or a write waited out the socket's
// time-out (20 s; these two first on a busy machine, where 16 MiB of answers
// take longer). The others are served.
TEST_F(HostileControlClientsTest, AClientWhoseRepliesPileUpIsDropped) {
  const int count = RequestsForRepliesOf(40 << 20);
  const size_t failed = LogCount(kClientFailed);
  std::unique_ptr<DeafClient> deaf = DeafClient::Connect(daemons_->At(0).guiPort);
  ASSERT_NE(deaf, nullptr);
  std::thread requests([&] { deaf->Send(Requests("get_proxy_settings", "big", count)); });
  const auto deadline = std::chrono::steady_clock::now() + kDropBound;
  while (LogCount(kClientFailed) == failed && std::chrono::steady_clock::now() < deadline) {
    std::this_thread::sleep_for(std::chrono::milliseconds(50));
  }
  EXPECT_EQ(LogCount(kClientFailed), failed + 1) << ErrorsAndWarnings();
  ExpectPromptReply("after the drop");
  deaf->Close();
  requests.join();
}

// Clients that come and go as fast as four threads can make them: the
// daemon never holds more than a bounded number of them (their threads and
// descriptors are given back as they go, and what they gave back comes
// down to what it held before), another client is answered in its turn
// meanwhile, and SIGTERM in the midst of them ends the daemon at once.
TEST_F(HostileControlClientsTest, ClientsThatComeAndGoAreReleasedAndHoldUpNeitherOthersNorSigterm) {
  constexpr int kThreads = 4;
  constexpr auto kChurnTime = std::chrono::seconds(8);
  // More threads than before at any time: one user's clients (32, with two
  // threads apiece) and its hand-overs (48), with room to spare; far below
  // what clients piling up would hold.
  constexpr long kMoreThreads = 200;
  // Threads and descriptors that may still be on their way out.
  constexpr long kSlack = 8;
  const pid_t pid = daemons_->DaemonPid(0);
  ASSERT_GT(pid, 0);
  const Holdings before = HoldingsOf(pid);
  ASSERT_GT(before.threads, 0);
  ASSERT_GT(before.descriptors, 0);
  const std::set<std::string> errors = ErrorLines();
  {
    Churn churn(daemons_->At(0).guiPort, kThreads);
    long most = 0;
    const auto end = std::chrono::steady_clock::now() + kChurnTime;
    bool asked = false;
    while (std::chrono::steady_clock::now() < end) {
      most = std::max(most, HoldingsOf(pid).threads);
      if (!asked && std::chrono::steady_clock::now() > end - kChurnTime / 2) {
        ExpectPromptReply("while clients come and go", kAmidChurn);
        asked = true;
      }
      std::this_thread::sleep_for(std::chrono::milliseconds(50));
    }
    churn.Stop();
    EXPECT_GT(churn.Clients(), 0u);
    EXPECT_LT(most, before.threads + kMoreThreads) << churn.Clients() << " clients came and went";
  }
  const auto deadline = std::chrono::steady_clock::now() + kBound;
  Holdings after = HoldingsOf(pid);
  while ((after.threads > before.threads + kSlack || after.descriptors > before.descriptors + kSlack) &&
         std::chrono::steady_clock::now() < deadline) {
    std::this_thread::sleep_for(std::chrono::milliseconds(50));
    after = HoldingsOf(pid);
  }
  EXPECT_LE(after.threads, before.threads + kSlack);
  EXPECT_LE(after.descriptors, before.descriptors + kSlack);
  // Clients that leave, pushes to them unanswered, are no fault of the
  // daemon's.
  std::vector<std::string> added;
  for (const std::string& line : ErrorLines()) {
    if (errors.count(line) == 0) added.push_back(line);
  }
  EXPECT_TRUE(added.empty()) << added.size() << " error lines, the first: " << added.front() << "\n"
                             << ErrorsAndWarnings();

  Churn again(daemons_->At(0).guiPort, kThreads);
  const auto churning = std::chrono::steady_clock::now() + kChurnTime;
  while (again.Clients() < 200 && std::chrono::steady_clock::now() < churning) {
    std::this_thread::sleep_for(std::chrono::milliseconds(20));
  }
  ExpectPromptRepliesAndStop("while clients come and go", kAmidChurn, kStopAmidChurn);
  again.Stop();
}

// A client's tag reaches the daemon's log short and escaped: a newline in it
// writes no line of the client's making, and a huge tag does not fill the
// log. (A request forwarded to the master: its tag is shown at info level,
// where a client's routine requests are not.)
TEST_F(HostileControlClientsTest, AClientsWordsWriteNoLineOfTheirOwn) {
  const std::string forged = "20991231.235959.999 ERR FORGED-LINE the daemon was told to delete everything";
  Json::Value request(Json::objectValue);
  request["cmd"] = "send_email";
  request["tag"] = "t\n" + forged + std::string(30000, 'x');
  std::string error;
  EXPECT_EQ(good_->Ask(request, &error)["err"].asString(), "OK") << error;
  ASSERT_TRUE(WaitLog("FORGED-LINE"));
  std::ifstream in(daemons_->At(0).root / kDaemonLog);
  std::string line;
  size_t shown = 0;
  while (std::getline(in, line)) {
    EXPECT_NE(line.rfind("20991231", 0), 0u) << line;
    if (line.find("FORGED-LINE") == std::string::npos) continue;
    ++shown;
    EXPECT_LT(line.size(), Core::Logging::kTagExcerptChars + 300) << line;
  }
  EXPECT_GE(shown, 1u);
}

// A client that floods requests and never reads is read no faster than the
// session handles its requests (the rest stays in its socket); another
// client is served meanwhile and SIGTERM ends the daemon at once.
TEST_F(HostileControlClientsTest, AClientThatFloodsRequestsWithoutReadingIsReadNoFasterThanServed) {
  std::unique_ptr<DeafClient> deaf = DeafClient::Connect(daemons_->At(0).guiPort);
  ASSERT_NE(deaf, nullptr);
  // Written from a thread of its own: the daemon stops reading the flood.
  std::thread flood([&] { deaf->Send(Requests("get_all_settings", "f", 100000)); });
  EXPECT_TRUE(WaitLog("received messages wait to be handled; reading stops until one is"));
  ExpectPromptRepliesAndStop("during the flood");
  deaf->Close();
  flood.join();
}

}  // namespace
}  // namespace nexalis::testbed
