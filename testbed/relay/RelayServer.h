// The relay server of the relay path: joins the TCP links of two daemons for
// one ticket and then copies bytes both ways unchanged, so that the daemons
// run TLS through it.
//
// Greeting, read from each daemon as soon as it connects (32 bytes,
// little-endian; read until all 32 are there):
//   offset 0   u64  always 1
//   offset 8   u64  the sender's node id
//   offset 16  u64  the peer's node id
//   offset 24  u64  the ticket id ("cid" or "chid")
// Answer, written in one write with Nagle's algorithm off (32 bytes):
//   offset 0   u16  status: 0 accepted; 1 malformed greeting, 2 no partner
//                   in time, 3 ticket not announced (strict mode)
//   offset 2   u16  master flag: 1 makes the receiver the TLS client
//   offset 4   28   peer name: the partner's TCP address text, at most 27
//                   bytes, zero-terminated
//
// Two greetings pair when they carry the same ticket id and swapped node
// ids; both are answered once both have arrived. The TLS client is the node
// announced for the ticket (Expect), else the later arrival. Tests script
// refusals, held or split answers and cut pipes, and observe the pairings.
#pragma once

#include <atomic>
#include <chrono>
#include <condition_variable>
#include <cstdint>
#include <map>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <thread>
#include <vector>

#include "common/core/PathCounters.h"

namespace nexalis::testbed {

class RelayServer {
 public:
  static constexpr size_t kGreetingBytes = 32;
  static constexpr size_t kAnswerBytes = 32;
  static constexpr size_t kMaxPeerNameBytes = 27;
  static constexpr uint16_t kAccepted = 0;
  static constexpr uint16_t kMalformed = 1;
  static constexpr uint16_t kNoPartner = 2;
  static constexpr uint16_t kNotAnnounced = 3;
  static constexpr int64_t kPairingTimeout = 20000;  // ms
  static constexpr size_t kPipeChunkBytes = 256 * 1024;  // one recv at most, the buffer of each way

  struct Options {
    std::string address = "127.0.0.1";
    int port = 0;  // 0: chosen by the system
    int64_t pairingTimeoutMs = kPairingTimeout;
    bool strict = false;  // only announced tickets pair
  };

  // A parsed greeting.
  struct Greeting {
    uint64_t version = 0;
    uint64_t node = 0;
    uint64_t peer = 0;
    uint64_t ticket = 0;
  };

  struct Pairing {
    uint64_t ticket = 0;
    uint64_t client = 0;  // node that got the master flag
    uint64_t server = 0;
  };

  // Listens and accepts on a thread of its own; null when it cannot listen.
  // Listens and serves on threads of its own; null when it cannot listen
  // (the reason in `error`, as "cannot listen on 127.0.0.1:5000: Address
  // already in use").
  static std::unique_ptr<RelayServer> Start(const Options& options, std::string* error = nullptr);
  ~RelayServer();
  RelayServer(const RelayServer&) = delete;
  RelayServer& operator=(const RelayServer&) = delete;

  int Port() const { return port_; }
  // "address:port", as the master server sends it in "tcp_addr".
  std::string Endpoint() const;

  // The master server's word for a ticket: which node is the TLS client.
  void Expect(uint64_t ticket, uint64_t tlsClient);

  // ---- Script
  // Every answer from now on carries this status (0: the normal answers).
  void SetRefusal(uint16_t status);
  // Answers are written in two writes, the second after delayMs.
  void SetSplitAnswer(bool split, int64_t delayMs = 50);
  // Pairs are held (not answered) until released.
  void HoldAnswers(bool hold);
  // Closes every piped link now (both ends), as a broken path would.
  void CutPipes();

  // ---- Observe
  std::vector<Pairing> Pairings();
  bool WaitPairings(size_t count, std::chrono::milliseconds limit);
  size_t Greetings() const { return greetings_; }
  // Waits until that many greetings were read.
  bool WaitGreetings(size_t count, std::chrono::milliseconds limit);
  // Bytes piped so far in both directions.
  uint64_t PipedBytes() const { return piped_; }

  // Bytes of a greeting; false when it is malformed (version not 1, a node
  // id 0, both node ids equal).
  static bool ParseGreeting(const uint8_t* data, Greeting& greeting);
  static void BuildAnswer(uint16_t status, uint16_t master, const std::string& peerName, uint8_t out[kAnswerBytes]);

 private:
  struct Waiting;
  explicit RelayServer(const Options& options);
  void AcceptLoop();
  void Serve(int fd, std::string description);
  // Joins the threads of links that have ended.
  void JoinFinished();
  void Answer(int fd, uint16_t status, uint16_t master, const std::string& peerName);
  // Copies both ways until either way ends; fromClient is the link of the
  // node that got the master flag.
  void Pipe(int fromClient, int toClient);
  void Track(int fd);
  void Forget(int fd);

  Options options_;
  int listener_ = -1;
  int wake_ = -1;
  int port_ = 0;
  std::thread acceptThread_;
  std::atomic<bool> stopping_{false};
  std::atomic<size_t> greetings_{0};
  std::atomic<uint64_t> piped_{0};

  std::mutex mutex_;  // everything below
  std::condition_variable changed_;
  std::map<std::pair<uint64_t, std::pair<uint64_t, uint64_t>>, std::shared_ptr<Waiting>> waiting_;
  std::map<uint64_t, uint64_t> expected_;  // ticket -> TLS client node
  std::vector<Pairing> pairings_;
  uint64_t nextThread_ = 0;
  std::map<uint64_t, std::thread> threads_;  // one per served link
  std::vector<uint64_t> finished_;           // threads about to return, joined by the accept loop
  std::vector<int> open_;  // descriptors of served links, for Stop and CutPipes
  std::vector<std::pair<int, int>> pipes_;
  uint16_t refusal_ = 0;
  bool split_ = false;
  int64_t splitDelayMs_ = 50;
  bool hold_ = false;
};

}  // namespace nexalis::testbed
