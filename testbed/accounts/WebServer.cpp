/*
 * Runs a small HTTPS server that plays the account web service for tests. Start binds the socket
 * and launches AcceptLoop, which gives a connection its own thread in Serve; Serve reads one
 * request, records it, takes the next scripted outcome for its path, lets Handle choose the answer
 * and sends it. Normal handling goes on to AddNode or DeleteNodes, which work on the accounts, the
 * keys and the directory. One mutex guards accounts, keys, scripts, the request log and the
 * connection list. Stop wakes and joins the threads before it frees what they use.
 */
#include "testbed/accounts/WebServer.h"

#include <arpa/inet.h>
#include <fcntl.h>
#include <netinet/in.h>
#include <openssl/err.h>
#include <openssl/pem.h>
#include <openssl/ssl.h>
#include <poll.h>
#include <pthread.h>
#include <signal.h>
#include <sys/socket.h>
#include <unistd.h>

#include <cerrno>
#include <chrono>
#include <cstring>
#include <ctime>

#include <json/json.h>

#include "control/web/SignatureSalt.h"

namespace nexalis::testbed {

namespace {

constexpr const char* kHeaderEnd = "\r\n\r\n";
constexpr size_t kTrailerBytes = 2;  // the CR LF after the body
constexpr int kListenBacklog = 64;
constexpr size_t kReadChunk = 16384;

// Paths, parameters and words of the service, spelt out here rather than
// taken from the library, so that tests compare two readings of them.
constexpr const char* kAddNode = "/nodes/add";
constexpr const char* kAddNodeByKey = "/nodes/addbykey";
constexpr const char* kDeleteNode = "/nodes/delete";
constexpr const char* kDeleteNodeByKey = "/nodes/deletebykey";
constexpr const char* kDeleteAll = "/nodes/deleteall";
constexpr const char* kDeleteAllByKey = "/nodes/deleteallbykey";
constexpr const char* kVersionInfo = "/version/info";

SSL_CTX* Ctx(void* context) { return static_cast<SSL_CTX*>(context); }

std::string Lower(std::string text) {
  for (char& c : text) {
    if (c >= 'A' && c <= 'Z') c = static_cast<char>(c - 'A' + 'a');
  }
  return text;
}

std::string Compact(const Json::Value& value) {
  Json::StreamWriterBuilder builder;
  builder["indentation"] = "";
  return Json::writeString(builder, value);
}

const char* ReasonPhrase(int status) {
  switch (status) {
    case 200: return "OK";
    case 400: return "Bad Request";
    case 403: return "Forbidden";
    case 404: return "Not Found";
    case 405: return "Method Not Allowed";
    case 500: return "Internal Server Error";
    default: return "Status";
  }
}

// Splits milliseconds into the two timeval fields: 1500 becomes 1 s and 500000 us. A value of 0
// turns the socket's timeouts off.
void SetTimeouts(int fd, int64_t ms) {
  timeval tv {};
  tv.tv_sec = static_cast<time_t>(ms / 1000);
  tv.tv_usec = static_cast<suseconds_t>((ms % 1000) * 1000);
  setsockopt(fd, SOL_SOCKET, SO_RCVTIMEO, &tv, sizeof(tv));
  setsockopt(fd, SOL_SOCKET, SO_SNDTIMEO, &tv, sizeof(tv));
}

// A context presenting the chain and key of a PEM identity; null when it
// does not load.
SSL_CTX* ServerContext(const std::string& identity) {
  SSL_CTX* ctx = SSL_CTX_new(TLS_server_method());
  BIO* in = ctx ? BIO_new_mem_buf(identity.data(), static_cast<int>(identity.size())) : nullptr;
  bool ok = in != nullptr;
  X509* leaf = ok ? PEM_read_bio_X509(in, nullptr, nullptr, nullptr) : nullptr;
  ok = ok && leaf != nullptr && SSL_CTX_use_certificate(ctx, leaf) == 1;
  X509_free(leaf);
  while (ok) {
    X509* extra = PEM_read_bio_X509(in, nullptr, nullptr, nullptr);
    if (extra == nullptr) break;
    if (SSL_CTX_add_extra_chain_cert(ctx, extra) != 1) {
      X509_free(extra);
      ok = false;
    }
  }
  BIO_free(in);
  // The read that found no further certificate leaves an error in this thread's queue; left there,
  // it could confuse a later SSL_get_error.
  ERR_clear_error();
  in = ok ? BIO_new_mem_buf(identity.data(), static_cast<int>(identity.size())) : nullptr;
  // The key is read through a second BIO that starts at the front again, since the certificate
  // loop has consumed the first; the key may thus stand before or after the certificates.
  EVP_PKEY* key = in ? PEM_read_bio_PrivateKey(in, nullptr, nullptr, nullptr) : nullptr;
  BIO_free(in);
  ok = ok && key != nullptr && SSL_CTX_use_PrivateKey(ctx, key) == 1 && SSL_CTX_check_private_key(ctx) == 1;
  EVP_PKEY_free(key);
  ERR_clear_error();
  if (!ok) {
    SSL_CTX_free(ctx);
    return nullptr;
  }
  return ctx;
}

// Writes all bytes; false when the link failed.
bool WriteAll(SSL* ssl, const std::string& bytes) {
  size_t done = 0;
  while (done < bytes.size()) {
    const int put = SSL_write(ssl, bytes.data() + done, static_cast<int>(bytes.size() - done));
    if (put <= 0) return false;
    done += static_cast<size_t>(put);
  }
  return true;
}

}  // namespace

// One accepted client, shared by the connection list and its thread, so it lives until both let
// go. Stop joins the thread through the list.
struct WebServer::Connection {
  int fd = -1;  // -1 once closed; guarded by the server's mutex
  std::thread thread;
};

// What Serve does to the client: send bytes, close at once, or say nothing and hold the socket.
// keepOpen holds it after sending; status goes into the request log when bytes are sent.
struct WebServer::Answer {
  enum class Action { kSend, kClose, kSilent };
  Action action = Action::kSend;
  std::string bytes;
  bool keepOpen = false;
  int status = 0;

  static Answer Http(int status, const std::string& body) {
    Answer answer;
    answer.status = status;
    // The connection is announced as closing, since Serve handles one request per connection. A
    // status that ReasonPhrase does not list gets a filler word, as in "418 Status".
    answer.bytes = "HTTP/1.1 " + std::to_string(status) + " " + ReasonPhrase(status) +
                   "\r\nContent-Type: application/json\r\nContent-Length: " + std::to_string(body.size()) +
                   "\r\nConnection: close\r\n\r\n" + body;
    return answer;
  }
  static Answer Json(int status, const Json::Value& value) { return Http(status, Compact(value)); }
  static Answer Word(const std::string& word, const Json::Value& members = Json::Value(Json::objectValue)) {
    Json::Value value = members.isObject() ? members : Json::Value(Json::objectValue);
    value["status"] = word;
    return Json(200, value);
  }
};

WebServer::Outcome WebServer::Outcome::Answer(const NodeProfile& profile, long clockDrift) {
  Outcome outcome;
  outcome.profile = profile;
  outcome.clockDrift = clockDrift;
  return outcome;
}

WebServer::Outcome WebServer::Outcome::Word(const std::string& word, const Json::Value& members) {
  Outcome outcome;
  outcome.kind = Kind::kWord;
  outcome.word = word;
  outcome.members = members;
  return outcome;
}

WebServer::Outcome WebServer::Outcome::Http(int status, const std::string& body) {
  Outcome outcome;
  outcome.kind = Kind::kHttp;
  outcome.status = status;
  outcome.body = body;
  return outcome;
}

WebServer::Outcome WebServer::Outcome::Raw(const std::string& bytes, bool keepOpen) {
  Outcome outcome;
  outcome.kind = Kind::kRaw;
  outcome.raw = bytes;
  outcome.keepOpen = keepOpen;
  return outcome;
}

WebServer::Outcome WebServer::Outcome::Close() {
  Outcome outcome;
  outcome.kind = Kind::kClose;
  return outcome;
}

WebServer::Outcome WebServer::Outcome::Silent() {
  Outcome outcome;
  outcome.kind = Kind::kSilent;
  return outcome;
}

WebServer::WebServer(const Authority& authority, Directory& directory)
    : WebServer(authority, directory, Options()) {}

WebServer::WebServer(const Authority& authority, Directory& directory, Options options)
    : authority_(authority), directory_(directory), options_(std::move(options)) {
  salt_ = options_.salt.empty() ? std::string(Net::kSignatureSalt) : options_.salt;
}

WebServer::~WebServer() { Stop(); }

bool WebServer::Start(std::string* error) {
  auto fail = [error](const std::string& reason) {
    if (error != nullptr) *error = reason;
    return false;
  };
  const std::string identity =
      options_.serverIdentity.empty() ? authority_.IssueServer(options_.dnsName).identity : options_.serverIdentity;
  context_ = ServerContext(identity);
  if (context_ == nullptr) return fail("the server identity does not load");
  sockaddr_in address {};
  address.sin_family = AF_INET;
  address.sin_port = htons(static_cast<uint16_t>(options_.port));
  if (options_.port < 0 || options_.port > 65535 || inet_pton(AF_INET, options_.address.c_str(), &address.sin_addr) != 1) {
    return fail("bad address or port");
  }
  listener_ = socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
  const int one = 1;
  if (listener_ < 0 || setsockopt(listener_, SOL_SOCKET, SO_REUSEADDR, &one, sizeof(one)) != 0 ||
      bind(listener_, reinterpret_cast<sockaddr*>(&address), sizeof(address)) != 0 ||
      listen(listener_, kListenBacklog) != 0 || pipe2(wake_, O_CLOEXEC) != 0) {
    const std::string reason = "cannot listen on " + options_.address + ":" + std::to_string(options_.port) + ": " +
                               std::strerror(errno);
    // Releases whatever was opened before the failure. The reason is built first, because the
    // calls in Stop may change errno.
    Stop();
    return fail(reason);
  }
  socklen_t length = sizeof(address);
  // With port 0 the kernel picks a free port; asking the socket gives the real number for port_.
  getsockname(listener_, reinterpret_cast<sockaddr*>(&address), &length);
  port_ = ntohs(address.sin_port);
  acceptor_ = std::thread([this] { AcceptLoop(); });
  return true;
}

// May be called again, as the destructor does: joined threads are skipped and closed descriptors
// are set to -1. The order matters: flag and socket shutdown first, then the acceptor, then the
// connection threads, and last the descriptors and the TLS context that those threads used.
void WebServer::Stop() {
  std::vector<std::shared_ptr<Connection>> connections;
  {
    std::lock_guard<std::mutex> lock(mutex_);
    stopping_ = true;
    for (const auto& connection : connections_) {
      // shutdown makes a blocked poll or read return but leaves the descriptor open; finish in
      // Serve closes it.
      if (connection->fd >= 0) shutdown(connection->fd, SHUT_RDWR);
    }
  }
  if (wake_[1] >= 0) {
    const char byte = 0;
    (void)!write(wake_[1], &byte, 1);
  }
  if (acceptor_.joinable()) acceptor_.join();
  {
    std::lock_guard<std::mutex> lock(mutex_);
    // The list is taken out under the lock but joined without it, because the threads need the
    // mutex in finish; joining while holding it would deadlock.
    connections.swap(connections_);
  }
  for (const auto& connection : connections) {
    if (connection->thread.joinable()) connection->thread.join();
  }
  auto closeOnce = [](int& fd) {
    if (fd >= 0) close(fd);
    fd = -1;
  };
  closeOnce(listener_);
  closeOnce(wake_[0]);
  closeOnce(wake_[1]);
  if (context_ != nullptr) SSL_CTX_free(Ctx(context_));
  context_ = nullptr;
}

void WebServer::AcceptLoop() {
  for (;;) {
    pollfd fds[2] = {{listener_, POLLIN, 0}, {wake_[0], POLLIN, 0}};
    if (poll(fds, 2, -1) < 0) {
      if (errno == EINTR) continue;
      return;
    }
    if (fds[1].revents != 0) return;
    const int fd = accept4(listener_, nullptr, nullptr, SOCK_CLOEXEC);
    if (fd < 0) continue;
    auto connection = std::make_shared<Connection>();
    connection->fd = fd;
    std::lock_guard<std::mutex> lock(mutex_);
    // Checked under the mutex that Stop holds to set the flag. A client accepted after Stop went
    // through the list is closed here; a thread started for it would have a socket that Stop never
    // shut down.
    if (stopping_) {
      close(fd);
      return;
    }
    connections_.push_back(connection);
    connection->thread = std::thread([this, connection] { Serve(connection); });
  }
}

void WebServer::Serve(const std::shared_ptr<Connection>& connection) {
  // A write to a client that went away fails with EPIPE instead of raising
  // SIGPIPE in the process (a test program).
  sigset_t pipe;
  sigemptyset(&pipe);
  sigaddset(&pipe, SIGPIPE);
  pthread_sigmask(SIG_BLOCK, &pipe, nullptr);
  const int fd = connection->fd;
  SetTimeouts(fd, options_.readTimeoutMs);
  SSL* ssl = SSL_new(Ctx(context_));
  bool recorded = false;
  size_t index = 0;
  // The common exit. Closing and setting fd to -1 happen under one lock, so Stop cannot shut down
  // a number the system has since given to another socket. Only recorded requests count as
  // finished: a failed handshake or a cut-off header wakes no waiter.
  auto finish = [&] {
    if (ssl != nullptr) {
      SSL_shutdown(ssl);
      SSL_free(ssl);
    }
    ERR_clear_error();
    std::lock_guard<std::mutex> lock(mutex_);
    close(fd);
    connection->fd = -1;
    if (recorded) {
      ++finished_;
      changed_.notify_all();
    }
  };
  if (ssl == nullptr || SSL_set_fd(ssl, fd) != 1 || SSL_accept(ssl) != 1) {
    finish();
    return;
  }

  // The header, then Content-Length bytes of body, then the CR LF that
  // follows it (waited for only briefly).
  std::string raw;
  char chunk[kReadChunk];
  size_t headerEnd = std::string::npos;
  // The limit is tested before a read, so raw can end up to one chunk above kMaxHeaderBytes. Body
  // bytes that arrive with the header stay in raw and count towards the body below.
  while ((headerEnd = raw.find(kHeaderEnd)) == std::string::npos && raw.size() < kMaxHeaderBytes) {
    const int got = SSL_read(ssl, chunk, sizeof(chunk));
    if (got <= 0) break;
    raw.append(chunk, static_cast<size_t>(got));
  }
  if (headerEnd == std::string::npos) {
    finish();
    return;
  }
  headerEnd += std::strlen(kHeaderEnd);
  Request request;
  {
    const std::string firstLine = raw.substr(0, raw.find("\r\n"));
    const size_t space = firstLine.find(' ');
    const size_t second = space == std::string::npos ? space : firstLine.find(' ', space + 1);
    request.method = firstLine.substr(0, space);
    // For "POST /nodes/add HTTP/1.1" space is 4 and second is 15, so the path is the 10 characters
    // from 5. Without a second space the count is huge and substr takes the rest of the line.
    if (space != std::string::npos) request.path = firstLine.substr(space + 1, second - space - 1);
  }
  size_t contentLength = 0;
  bool lengthOk = true;
  // headerEnd - 2 is where the empty closing line starts. With "GET / HTTP/1.1" and no header
  // lines, at is 16 and headerEnd is 18, so the loop does not run.
  for (size_t at = raw.find("\r\n") + 2; at < headerEnd - 2;) {
    const size_t end = raw.find("\r\n", at);
    const std::string line = raw.substr(at, end - at);
    at = end + 2;
    const size_t colon = line.find(':');
    if (colon == std::string::npos || Lower(line.substr(0, colon)) != "content-length") continue;
    const std::string value = line.substr(line.find_first_not_of(' ', colon + 1) == std::string::npos
                                              ? line.size()
                                              : line.find_first_not_of(' ', colon + 1));
    // At most nine digits keep stoul from overflowing; a sign, a trailing blank or an empty value
    // makes the length bad, and the request then gets 400.
    lengthOk = !value.empty() && value.size() <= 9 && value.find_first_not_of("0123456789") == std::string::npos;
    contentLength = lengthOk ? std::stoul(value) : 0;
  }
  lengthOk = lengthOk && contentLength <= kMaxBodyBytes;
  const size_t wanted = headerEnd + (lengthOk ? contentLength : 0);
  while (raw.size() < wanted) {
    const int got = SSL_read(ssl, chunk, sizeof(chunk));
    if (got <= 0) break;
    raw.append(chunk, static_cast<size_t>(got));
  }
  if (raw.size() >= wanted && raw.size() < wanted + kTrailerBytes) {
    SetTimeouts(fd, kTrailerWait);
    while (raw.size() < wanted + kTrailerBytes) {
      // Asks for just the missing bytes, at most 2. A client that sends no CR LF costs one short
      // timeout, and its request is still complete.
      const int got = SSL_read(ssl, chunk, wanted + kTrailerBytes - raw.size());
      if (got <= 0) break;
      raw.append(chunk, static_cast<size_t>(got));
    }
    SetTimeouts(fd, options_.readTimeoutMs);
  }
  request.raw = raw;
  const bool complete = lengthOk && raw.size() >= wanted;
  request.body = complete ? raw.substr(headerEnd, contentLength) : std::string();
  request.formOk = complete && ParseForm(request.body, request.form);
  request.tokenValid = request.formOk && TokenValid(request.form, salt_);

  std::optional<Outcome> scripted;
  {
    std::lock_guard<std::mutex> lock(mutex_);
    // A request uses up the script entry of its path even when its body is incomplete, in which
    // case it gets 400 without Handle being asked.
    auto found = scripts_.find(request.path);
    if (found != scripts_.end() && !found->second.empty()) {
      scripted = std::move(found->second.front());
      found->second.pop_front();
    }
    // An index and not a reference, as other threads may append to requests_ and move its
    // elements.
    index = requests_.size();
    requests_.push_back(request);
    recorded = true;
  }
  const Answer answer = complete ? Handle(request, scripted) : Answer::Json(400, [] {
    Json::Value value;
    value["status"] = "bad_request";
    return value;
  }());
  if (answer.action == Answer::Action::kSend) {
    const int status = answer.status;
    {
      std::lock_guard<std::mutex> lock(mutex_);
      // Recorded before sending, so that a test whose client has its answer already finds the
      // status in Requests.
      requests_[index].answered = status;
    }
    WriteAll(ssl, answer.bytes);
  }
  if (answer.action == Answer::Action::kSilent || answer.keepOpen) {
    // Until the client closes or the server stops (Stop shuts the socket).
    for (;;) {
      {
        std::lock_guard<std::mutex> lock(mutex_);
        if (stopping_) break;
      }
      // This wait has no timeout: the shutdown in Stop makes the socket readable and the read then
      // fails. Bytes the client still sends are read and dropped; a read that merely timed out
      // (WANT_READ) goes on holding.
      pollfd p {fd, POLLIN, 0};
      if (poll(&p, 1, -1) < 0 && errno != EINTR) break;
      const int got = SSL_read(ssl, chunk, sizeof(chunk));
      if (got <= 0 && SSL_get_error(ssl, got) != SSL_ERROR_WANT_READ) break;
    }
  }
  finish();
}

// Scripted kinds other than kAnswer are returned before the checks, so they apply to malformed or
// unsigned requests too. kAnswer goes on to the method, form and token checks in that order, and
// its profile and clockDrift take effect in AddNode.
WebServer::Answer WebServer::Handle(Request& request, const std::optional<Outcome>& scripted) {
  const Outcome outcome = scripted ? *scripted : Outcome::Answer();
  switch (outcome.kind) {
    case Outcome::Kind::kClose: {
      Answer answer;
      answer.action = Answer::Action::kClose;
      return answer;
    }
    case Outcome::Kind::kSilent: {
      Answer answer;
      answer.action = Answer::Action::kSilent;
      return answer;
    }
    case Outcome::Kind::kRaw: {
      Answer answer;
      answer.bytes = outcome.raw;
      answer.keepOpen = outcome.keepOpen;
      answer.status = -1;  // not an HTTP answer of the double's own
      return answer;
    }
    case Outcome::Kind::kHttp:
      return Answer::Http(outcome.status, outcome.body);
    case Outcome::Kind::kWord:
      return Answer::Word(outcome.word, outcome.members);
    case Outcome::Kind::kAnswer:
      break;
  }
  auto refuse = [](int status, const char* word) {
    Json::Value value;
    value["status"] = word;
    return Answer::Json(status, value);
  };
  if (request.method != "POST") return refuse(405, "bad_request");
  if (!request.formOk) return refuse(400, "bad_request");
  if (!request.tokenValid) return refuse(400, "bad_token");
  const std::string& path = request.path;
  if (path == kAddNode) return AddNode(request, false, outcome);
  if (path == kAddNodeByKey) return AddNode(request, true, outcome);
  if (path == kDeleteNode) return DeleteNodes(request, false, false);
  if (path == kDeleteNodeByKey) return DeleteNodes(request, true, false);
  if (path == kDeleteAll) return DeleteNodes(request, false, true);
  if (path == kDeleteAllByKey) return DeleteNodes(request, true, true);
  if (path == kVersionInfo) {
    if (FormValue(request.form, "ver") != "1") return Answer::Word("WRONG_VERSION");
    Json::Value members;
    members["version"] = kVersion;
    return Answer::Word("OK", members);
  }
  return refuse(404, "not_found");
}

// The caller must hold mutex_ and use the pointer only while it does. A null result comes with
// refusal set, which the callers dereference unchecked. By key, the account follows from the key's
// email and no password is asked; a key that carries a word is refused with that word.
WebServer::Account* WebServer::FindAccountLocked(const FormPairs& form, bool byKey, std::optional<Answer>& refusal) {
  std::string email;
  if (byKey) {
    auto key = keys_.find(FormValue(form, "key"));
    if (key == keys_.end()) {
      refusal = Answer::Word("KEY_UNKNOWN");
      return nullptr;
    }
    if (!key->second.word.empty()) {
      refusal = Answer::Word(key->second.word);
      return nullptr;
    }
    email = key->second.email;
  } else {
    email = FormValue(form, "email");
  }
  auto account = accounts_.find(Lower(email));
  if (account == accounts_.end()) {
    refusal = Answer::Word("NOT_REGISTERED");
    return nullptr;
  }
  if (!byKey && account->second.password != FormValue(form, "password")) {
    refusal = Answer::Word("WRONG_PASSWORD");
    return nullptr;
  }
  return &account->second;
}

WebServer::Answer WebServer::AddNode(const Request& request, bool byKey, const Outcome& outcome) {
  const FormPairs& form = request.form;
  if (FormValue(form, "ver") != "4") return Answer::Word("WRONG_VERSION");
  const std::string hid = FormValue(form, "hid");
  const std::string csr = FormValue(form, "csr");
  std::string description, email;
  int bits = 0;
  if (hid.empty() || !Authority::ReadRequestSubject(csr, description, email, bits)) {
    Json::Value value;
    value["status"] = "bad_request";
    return Answer::Json(400, value);
  }
  // From here to the end the lock is held, so two requests with the same hid cannot both pass the
  // NODE_EXISTS test.
  std::lock_guard<std::mutex> lock(mutex_);
  std::optional<Answer> refusal;
  Account* account = FindAccountLocked(form, byKey, refusal);
  if (account == nullptr) return *refusal;
  if (account->nodes.count(hid) != 0) return Answer::Word("NODE_EXISTS");
  // The directory entry comes first because signing needs its nid. If signing fails, the entry is
  // marked "del" and account->nodes stays without the hid, so a retry with the same hid is
  // possible.
  const std::string nid = directory_.AddNode(account->uid, FormValue(form, "name"));
  const Authority::Issued issued = authority_.SignRequest(csr, nid, outcome.profile);
  if (issued.chain.empty()) {
    directory_.SetNodeStatus(nid, "del");
    return Answer::Word("bad_csr");
  }
  directory_.SetNodeSerial(nid, issued.serialHex);
  account->nodes[hid] = nid;
  if (byKey) {
    Key& key = keys_[FormValue(form, "key")];
    // Only a completed add spends a one-time key; from then on FindAccountLocked answers KEY_USED,
    // for deletes by that key as well.
    if (key.oneTime) key.word = "KEY_USED";
  }
  Json::Value members;
  members["certificate"] = issued.chain;
  // Seconds since the epoch, as a string; a clockDrift of -3600 reports a clock one hour slow.
  members["timestamp"] = std::to_string(static_cast<long long>(std::time(nullptr)) + outcome.clockDrift);
  members["user_email"] = account->email;
  members["level"] = account->level;
  return Answer::Word("OK", members);
}

// Serves four paths: one node by hid or all nodes, by password or by key. A hid the account does
// not have still gets OK, with nothing changed.
WebServer::Answer WebServer::DeleteNodes(const Request& request, bool byKey, bool all) {
  const FormPairs& form = request.form;
  if (FormValue(form, "ver") != (all ? "4" : "1")) return Answer::Word("WRONG_VERSION");
  const std::string hid = FormValue(form, "hid");
  if (!all && hid.empty()) {
    Json::Value value;
    value["status"] = "bad_request";
    return Answer::Json(400, value);
  }
  std::lock_guard<std::mutex> lock(mutex_);
  std::optional<Answer> refusal;
  Account* account = FindAccountLocked(form, byKey, refusal);
  if (account == nullptr) return *refusal;
  for (auto node = account->nodes.begin(); node != account->nodes.end();) {
    if (!all && node->first != hid) {
      ++node;
      continue;
    }
    // Revoking needs the serial number, so it is done only when the directory knows the node. The
    // erase below then frees the hid for a new AddNode.
    if (auto known = directory_.GetNode(node->second)) directory_.Revoke(known->serialHex);
    directory_.SetNodeStatus(node->second, "del");
    node = account->nodes.erase(node);
  }
  return Answer::Word("OK");
}

std::string WebServer::AddAccount(const std::string& email, const std::string& password, int level) {
  std::lock_guard<std::mutex> lock(mutex_);
  // Adding the same email again, in whatever case, updates password and level but keeps uid and
  // nodes. If the directory already has the account, its uid is taken over.
  Account& account = accounts_[Lower(email)];
  if (account.uid.empty()) {
    auto known = directory_.FindAccountByEmail(email);
    account.uid = known ? known->uid : directory_.AddAccount(email, std::string(), level);
  }
  account.email = email;
  account.password = password;
  account.level = level;
  return account.uid;
}

void WebServer::AddKey(const std::string& key, const std::string& email, const std::string& word, bool oneTime) {
  std::lock_guard<std::mutex> lock(mutex_);
  keys_[key] = Key{email, word, oneTime};
}

void WebServer::Script(const std::string& path, Outcome outcome) {
  std::lock_guard<std::mutex> lock(mutex_);
  // Outcomes of one path queue up and are used one per request, oldest first; when none is left,
  // normal handling returns.
  scripts_[path].push_back(std::move(outcome));
}

std::vector<WebServer::Request> WebServer::Requests() {
  std::lock_guard<std::mutex> lock(mutex_);
  return requests_;
}

bool WebServer::WaitForRequests(size_t count, int64_t timeoutMs) {
  std::unique_lock<std::mutex> lock(mutex_);
  // finished_ rises when a connection is closed, so true means that many requests were dealt with
  // to the end, not just received. A kSilent one counts only after the client leaves or Stop runs.
  // False means the time ran out.
  return changed_.wait_for(lock, std::chrono::milliseconds(timeoutMs), [&] { return finished_ >= count; });
}

std::string WebServer::NodeOf(const std::string& email, const std::string& hid) {
  std::lock_guard<std::mutex> lock(mutex_);
  auto account = accounts_.find(Lower(email));
  if (account == accounts_.end()) return std::string();
  auto node = account->second.nodes.find(hid);
  return node == account->second.nodes.end() ? std::string() : node->second;
}

}  // namespace nexalis::testbed
