// The account web service double: HTTPS on a loopback address with a server
// certificate of the test authority, the service's form-encoded POST paths
// ("/nodes/add", "/nodes/addbykey", "/nodes/delete", "/nodes/deletebykey",
// "/nodes/deleteall", "/nodes/deleteallbykey", "/version/info"), the
// signature checked with the salt the library of this build uses, node
// certificates issued by signing the posted "csr" with the authority the
// test master server trusts (so a daemon can log in to it), and the nodes
// written into the master's directory.
//
// Tests script it per path with a queue of canned outcomes (an answer word,
// an HTTP status, raw bytes, a silent or closed connection, a certificate
// with another validity, a clock drift in "timestamp") and read the record
// of every request, raw text included. One request per connection.
//
// Double's choices where the service is not described: an unknown e-mail is
// "NOT_REGISTERED", a wrong password "WRONG_PASSWORD", a wrong "ver"
// "WRONG_VERSION"; a bad signature, a malformed form or a missing parameter
// is HTTP 400 with {"status": "bad_token"} or {"status": "bad_request"}; a
// delete of a computer the account does not have is "OK"; "/version/info"
// answers {"status": "OK", "version": kVersion}.
#pragma once

#include <condition_variable>
#include <cstdint>
#include <deque>
#include <map>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <thread>
#include <vector>

#include <json/value.h>

#include "testbed/accounts/Form.h"
#include "testbed/master/Authority.h"
#include "testbed/master/Directory.h"

namespace nexalis::testbed {

class WebServer {
 public:
  static constexpr const char* kVersion = "testbed-1";
  static constexpr int64_t kReadTimeout = 10000;  // ms, reading one request
  static constexpr int64_t kTrailerWait = 2000;   // ms, the CR LF a client sends after the body
  static constexpr size_t kMaxHeaderBytes = 65536;
  static constexpr size_t kMaxBodyBytes = 1 << 20;

  struct Options {
    std::string address = "127.0.0.1";
    int port = 0;  // 0: chosen by the system
    // Name in the server certificate's subjectAltName (with IP 127.0.0.1
    // and ::1); used when serverIdentity is empty.
    std::string dnsName = "localhost";
    // PEM certificate chain and key to present instead (another authority,
    // other names).
    std::string serverIdentity;
    int64_t readTimeoutMs = kReadTimeout;
    // The salt the signature is checked with (the build's by default).
    std::string salt;
  };

  // A canned outcome for the next request on a path.
  struct Outcome {
    enum class Kind {
      kAnswer,  // the service's own handling, with the profile and drift below
      kWord,    // 200 {"status": word, members...}
      kHttp,    // the status with the body as it is
      kRaw,     // these bytes as the whole answer
      kClose,   // close without answering
      kSilent,  // keep the connection open and never answer
    };
    Kind kind = Kind::kAnswer;
    std::string word;
    Json::Value members{Json::objectValue};
    int status = 200;
    std::string body;
    std::string raw;
    bool keepOpen = false;  // after raw bytes: keep the connection until the client closes it
    NodeProfile profile;    // validity of an issued certificate
    long clockDrift = 0;    // s added to "timestamp"

    static Outcome Answer(const NodeProfile& profile = NodeProfile(), long clockDrift = 0);
    static Outcome Word(const std::string& word, const Json::Value& members = Json::Value(Json::objectValue));
    static Outcome Http(int status, const std::string& body);
    static Outcome Raw(const std::string& bytes, bool keepOpen = false);
    static Outcome Close();
    static Outcome Silent();
  };

  // What the double read of one request and how it answered.
  struct Request {
    std::string raw;     // every byte read: header, body and what followed
    std::string method;  // "POST"
    std::string path;
    std::string body;
    FormPairs form;
    bool formOk = false;
    bool tokenValid = false;
    int answered = 0;  // HTTP status sent; 0: none
  };

  WebServer(const Authority& authority, Directory& directory);
  WebServer(const Authority& authority, Directory& directory, Options options);
  ~WebServer();
  WebServer(const WebServer&) = delete;
  WebServer& operator=(const WebServer&) = delete;

  // Listens; false with the reason.
  bool Start(std::string* error = nullptr);
  // Closes the listener and every connection, and waits for their threads.
  void Stop();
  int Port() const { return port_; }

  // Accounts: an e-mail with its password (the account is made in the
  // directory when new); access keys of an account, with the word the
  // service answers for them ("" when usable, "KEY_REVOKED", ...), and
  // whether one use turns them into "KEY_USED".
  std::string AddAccount(const std::string& email, const std::string& password, int level = 1);
  void AddKey(const std::string& key, const std::string& email, const std::string& word = std::string(),
              bool oneTime = false);

  void Script(const std::string& path, Outcome outcome);
  // Requests so far, in arrival order.
  std::vector<Request> Requests();
  // Waits until at least count requests were answered (or closed); false
  // when the time ran out.
  bool WaitForRequests(size_t count, int64_t timeoutMs);
  // The node id a hardware id is registered under in an account ("" when none).
  std::string NodeOf(const std::string& email, const std::string& hid);

 private:
  struct Account {
    std::string uid;
    std::string email;
    std::string password;
    int level = 1;
    std::map<std::string, std::string> nodes;  // hid -> nid
  };
  struct Key {
    std::string email;
    std::string word;
    bool oneTime = false;
  };
  struct Connection;
  struct Answer;

  void AcceptLoop();
  void Serve(const std::shared_ptr<Connection>& connection);
  Answer Handle(Request& request, const std::optional<Outcome>& scripted);
  Answer AddNode(const Request& request, bool byKey, const Outcome& outcome);
  Answer DeleteNodes(const Request& request, bool byKey, bool all);
  // The account a request names by e-mail and password or by key; an
  // answer when it names none.
  Account* FindAccountLocked(const FormPairs& form, bool byKey, std::optional<Answer>& refusal);

  const Authority& authority_;
  Directory& directory_;
  const Options options_;
  std::string salt_;
  void* context_ = nullptr;  // SSL_CTX
  int listener_ = -1;
  int wake_[2] = {-1, -1};  // a pipe whose write end ends the accept loop
  int port_ = 0;
  std::thread acceptor_;

  std::mutex mutex_;
  std::condition_variable changed_;
  bool stopping_ = false;
  std::vector<std::shared_ptr<Connection>> connections_;
  std::map<std::string, Account> accounts_;  // by lower-case e-mail
  std::map<std::string, Key> keys_;
  std::map<std::string, std::deque<Outcome>> scripts_;
  std::vector<Request> requests_;
  size_t finished_ = 0;
};

}  // namespace nexalis::testbed
