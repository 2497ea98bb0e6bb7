/*
 * Sends one HTTP request over a verified TLS connection and reports the outcome through a response
 * or an error callback. Launch stores the callbacks and starts the connector, whose completion
 * runs Worker with a connected descriptor; Worker sets up the TLS transport and passes it to
 * Exchange. Exchange sends the composed request, then reads the header up to its blank line and
 * the body by its declared length, each through Wait, which turns an asynchronous receive into a
 * blocking one with a timeout. The free-standing helpers encode form parameters and sign them, and
 * the signature has to be added before the request is built, because the request keeps its own
 * parameters.
 */
#include "control/web/HTTPS.h"

#include <openssl/evp.h>
#include <unistd.h>

#include <cerrno>
#include <cinttypes>
#include <cstdio>
#include <ctime>
#include <mutex>

#include "common/core/Logging.h"
#include "common/core/Semaphore.h"
#include "common/core/Tools.h"
#include "common/platform/Platform.h"
#include "common/ssl/SSL.h"
#include "common/ssl/SSLSocket.h"
#include "control/web/HTTPSImpl.h"
#include "control/web/SignatureSalt.h"

namespace nexalis::Net {

namespace {

constexpr int kLogChannel = 0;
constexpr const char* kLineEnd = "\r\n";
constexpr const char* kHeaderEnd = "\r\n\r\n";
constexpr const char* kHttpVersionPrefix = "HTTP/";
constexpr size_t kHttpVersionPrefixChars = 5;
constexpr const char* kContentLengthHeader = "content-length:";  // compared without regard to case
constexpr const char* kFormContentType = "application/x-www-form-urlencoded;charset=utf-8";
// The carriage return counts as a blank, so lines split at the line feed lose their trailing one
// when they are cut into tokens.
constexpr const char* kBlanks = " \t\r";
// Code of a receive that could not even be queued: the transport is dead.
constexpr int kBrokenPipe = 32;
constexpr size_t kMd5Bytes = 16;

// Reasons handed to OnError.
constexpr const char* kFailedToConnect = "Failed to connect to: ";
constexpr const char* kNoTransport = "Failed to create SSL Transport";
constexpr const char* kTimeout = "@timeout";
constexpr const char* kError = "error";
constexpr const char* kEmptyResponse = "Empty response";
constexpr const char* kBadVersion = "Bad HTTP version: ";
constexpr const char* kNoContentLength = "Returned response doesn't have Content-Length";
constexpr const char* kNoData = "No data after header";

// Characters that go into a form body unchanged. The tilde is not among them, so URLEncode writes
// it as %7E.
bool IsUnreserved(unsigned char c) {
  return (c >= 'A' && c <= 'Z') || (c >= 'a' && c <= 'z') || (c >= '0' && c <= '9') || c == '_' || c == '.' ||
         c == '-';
}

// Only text is folded, and only for ASCII letters, so lower must already be in lower case. Both
// strings have to end together: a mere prefix does not match.
bool EqualsIgnoringCase(const std::string& text, const char* lower) {
  size_t i = 0;
  for (; i < text.size() && lower[i] != '\0'; ++i) {
    const char c = text[i] >= 'A' && text[i] <= 'Z' ? static_cast<char>(text[i] - 'A' + 'a') : text[i];
    if (c != lower[i]) return false;
  }
  return i == text.size() && lower[i] == '\0';
}

// The blank-separated tokens of a line, at most `count`.
std::vector<std::string> Tokens(const std::string& line, size_t count) {
  std::vector<std::string> tokens;
  size_t at = line.find_first_not_of(kBlanks);
  // With a count of 2, "HTTP/1.1 200 OK" gives "HTTP/1.1" and "200"; the rest of the line is never
  // looked at.
  while (at != std::string::npos && tokens.size() < count) {
    const size_t end = line.find_first_of(kBlanks, at);
    tokens.push_back(line.substr(at, end == std::string::npos ? std::string::npos : end - at));
    at = end == std::string::npos ? end : line.find_first_not_of(kBlanks, end);
  }
  return tokens;
}

// A plain decimal number (digits only) that fits `max`.
bool ParseDecimal(const std::string& text, uint64_t max, uint64_t& value) {
  if (text.empty()) return false;
  uint64_t result = 0;
  for (const char c : text) {
    if (c < '0' || c > '9') return false;
    const uint64_t digit = static_cast<uint64_t>(c - '0');
    // Checks before multiplying, so the result cannot wrap. With a max of 4294967295 and 429496729
    // read so far, a next digit of 5 passes, since (max - 5) / 10 is 429496729, while a 6 gives
    // 429496728 and is refused. The subtraction is unsigned, so max must be at least 9.
    if (result > (max - digit) / 10) return false;
    result = result * 10 + digit;
  }
  value = result;
  return true;
}

}  // namespace

// State shared by a waiting worker and the completion of its receive. Both hold it through a
// shared pointer, so a completion that arrives after the worker has left still finds a live
// object. The code starts as a timeout and keeps that value unless a completion overwrites it.
struct HTTPSImpl::Receive {
  std::mutex mutex;
  bool abandoned = false;  // the worker stopped waiting
  int code = kTimedOut;
  std::string text;
  Core::Semaphore done;
};

HTTPS::Ptr HTTPS::POST(const std::string& host, const std::string& port, const std::string& path,
                       const Parameters& parameters) {
  return POST(host, port, path, parameters, Options());
}

// Only builds the request; nothing is connected or sent until Launch.
HTTPS::Ptr HTTPS::POST(const std::string& host, const std::string& port, const std::string& path,
                       const Parameters& parameters, const Options& options) {
  return std::make_shared<HTTPSImpl>(HTTPSImpl::POST, host, port, path, parameters, options);
}

// Appends a "token" parameter: the MD5 of all parameter values in list order followed by the salt,
// as 32 lower-case hex digits. Names are not hashed, but the order of the values matters, so call
// this once, after the last other parameter has been added. If the digest fails, the list stays as
// it was.
void HTTPS::AddSignature(Parameters& parameters) {
  NX_LOGGER(kLogChannel);
  unsigned char digest[EVP_MAX_MD_SIZE];
  unsigned int length = 0;
  EVP_MD_CTX* context = EVP_MD_CTX_new();
  // Each later step is chained on ok, so a null context or a failed step skips the remaining
  // digest calls. The free below accepts null.
  bool ok = context != nullptr && EVP_DigestInit_ex(context, EVP_md5(), nullptr) == 1;
  for (const auto& [name, value] : parameters) {
    ok = ok && EVP_DigestUpdate(context, value.data(), value.size()) == 1;
  }
  ok = ok && EVP_DigestUpdate(context, kSignatureSalt, kSignatureSaltChars) == 1;
  ok = ok && EVP_DigestFinal_ex(context, digest, &length) == 1 && length == kMd5Bytes;
  EVP_MD_CTX_free(context);
  if (!ok) {
    logger.Error("Unable to compute the request signature");
    return;
  }
  static constexpr char kHex[] = "0123456789abcdef";
  std::string token;
  for (unsigned int i = 0; i < length; ++i) {
    token += kHex[digest[i] >> 4];
    token += kHex[digest[i] & 0x0f];
  }
  parameters.emplace_back("token", token);
}

// Seconds since the Unix epoch, in decimal.
std::string HTTPS::GetTimestamp() {
  char text[32];
  std::snprintf(text, sizeof(text), "%ld", static_cast<long>(std::time(nullptr)));
  return text;
}

// Form encoding, byte by byte: "a b&c" becomes "a+b%26c". Bytes of a multi-byte character are
// escaped one at a time.
std::string URLEncode(const std::string& text) {
  static constexpr char kHex[] = "0123456789ABCDEF";
  std::string encoded;
  // Three characters per byte is the worst case, so the string does not grow again in the loop.
  encoded.reserve(text.size() * 3);
  for (const char byte : text) {
    // The unsigned copy keeps the shift below from producing a negative index for bytes above 127.
    const auto c = static_cast<unsigned char>(byte);
    if (IsUnreserved(c)) {
      encoded += byte;
    } else if (c == ' ') {
      encoded += '+';
    } else {
      encoded += '%';
      encoded += kHex[c >> 4];
      encoded += kHex[c & 0x0f];
    }
  }
  return encoded;
}

HTTPSImpl::HTTPSImpl(RequestType type, std::string host, std::string port, std::string path, Parameters parameters,
                     Options options)
    : type_(type),
      host_(std::move(host)),
      port_(std::move(port)),
      path_(std::move(path)),
      parameters_(std::move(parameters)),
      options_(std::move(options)) {}

HTTPSImpl::~HTTPSImpl() {
  NX_LOGGER(kLogChannel);
  logger.Debug(": destroy.");
}

// Returns false when no worker will run, and then neither callback is called. The callbacks are
// stored before connecting because the worker may finish before Connect returns. The request must
// be owned by a shared pointer, as shared_from_this needs one.
bool HTTPSImpl::Launch(OnResponse onResponse, OnError onError) {
  NX_LOGGER(kLogChannel);
  onResponse_ = std::move(onResponse);
  onError_ = std::move(onError);
  TCPConnector::Ptr connector =
      options_.makeConnector ? options_.makeConnector() : TCPConnector::Create(TCPConnector::ProxyIfEnabled);
  if (!connector) {
    logger.Error("Unable to create TCPConnector");
    return false;
  }
  // The completion holds the request until its worker has returned; the
  // connector's thread holds the connector.
  auto self = shared_from_this();
  if (!connector->Connect(host_, port_, [self](int descriptor, const std::string& peer) {
        self->Worker(descriptor, peer);
      })) {
    // No worker will run, so no callback would ever come.
    logger.Error("Unable to start connecting to '[%s]:%s'", host_.c_str(), port_.c_str());
    return false;
  }
  return true;
}

// Parameters a=1 and b="x y" give "a=1&b=x+y". Names and values are encoded separately, so a
// separator inside a value cannot split it.
std::string HTTPSImpl::ComposeBody(const Parameters& parameters) {
  std::string body;
  for (const auto& [name, value] : parameters) {
    if (!body.empty()) body += '&';
    body += URLEncode(name) + "=" + URLEncode(value);
  }
  return body;
}

std::string HTTPSImpl::ComposeRequest() const {
  std::string text = (type_ == POST ? "POST " : "GET ") + path_ + " HTTP/1.1" + kLineEnd;
  text += "Host: " + host_ + kLineEnd;
  text += std::string("Accept: */*") + kLineEnd;
  text += "User-Agent: " + Platform::GetUserAgent() + kLineEnd;
  std::string body;
  if (type_ == POST) {
    // The body is composed ahead of its headers because Content-Length needs the encoded size.
    body = ComposeBody(parameters_);
    text += std::string("Content-Type: ") + kFormContentType + kLineEnd;
    text += "Content-Length: " + std::to_string(body.size()) + kLineEnd;
  }
  text += std::string("Connection: close") + kLineEnd;
  text += kLineEnd;
  if (type_ == POST) text += body + kLineEnd;
  return text;
}

// Never fails outright: a bad status line leaves versionOk false, and a missing or malformed
// length ends as a value that Exchange refuses. If the length header is repeated, the last one
// counts.
HTTPSImpl::Header HTTPSImpl::ParseHeader(const std::string& text) {
  Header header;
  size_t lineEnd = text.find('\n');
  const std::string statusLine = text.substr(0, lineEnd);
  const std::vector<std::string> first = Tokens(statusLine, 2);
  if (!first.empty()) header.version = first[0];
  uint64_t status = 0;
  header.versionOk = first.size() == 2 && ParseDecimal(first[1], UINT32_MAX, status) &&
                     header.version.compare(0, kHttpVersionPrefixChars, kHttpVersionPrefix) == 0;
  header.status = static_cast<uint32_t>(status);
  while (lineEnd != std::string::npos) {
    const size_t start = lineEnd + 1;
    lineEnd = text.find('\n', start);
    const std::string line = text.substr(start, lineEnd == std::string::npos ? std::string::npos : lineEnd - start);
    if (line == "\r" || line.empty()) break;
    const std::vector<std::string> tokens = Tokens(line, 2);
    if (tokens.empty() || !EqualsIgnoringCase(tokens[0], kContentLengthHeader)) continue;
    uint64_t length = 0;
    // A value such as "12x" or one beyond 64 bits becomes 0, which Exchange treats like a missing
    // length.
    header.contentLength = tokens.size() == 2 && ParseDecimal(tokens[1], UINT64_MAX, length) ? length : 0;
  }
  return header;
}

// Runs as the connector's completion. A descriptor that is not positive means the connection
// failed, and peer then completes the error text.
void HTTPSImpl::Worker(int descriptor, const std::string& peer) {
  NX_LOGGER(kLogChannel);
  Core::Tools::SetThreadName(("https:[" + host_ + "]:" + port_).c_str());
  if (descriptor <= 0) {
    ReportError(kFailedToConnect + peer);
    return;
  }
  logger.Debug("Connected to: %s", peer.c_str());
  // Verified against the built-in root and "cacert.pem", and the name (or
  // address) checked against the service's certificate.
  const SSL::Context context = SSL::CreateContext(std::string(), host_, true);
  IO::Transport::Ptr transport;
  // A failed context leaves the transport null, so both failures share the error path below, where
  // the descriptor is still this function's to close.
  if (context) {
    transport = IO::CreateSSLTransport(peer, descriptor, context, false, nullptr, options_.handshakeTimeoutMs);
  }
  if (!transport) {
    ReportError(kNoTransport);
    close(descriptor);
    return;
  }
  // The callback runs inside Exchange, so the transport is shut down only after the callback has
  // returned.
  Exchange(transport);
  transport->Shutdown();
}

void HTTPSImpl::Exchange(const IO::Transport::Ptr& transport) {
  NX_LOGGER(kLogChannel);
  const std::string request = ComposeRequest();
  int sendError = 0;
  const int sent = transport->Send(request.data(), request.size(), sendError);
  std::string header;
  // A partial send counts as a failure. The header then stays empty, and the caller is told of an
  // empty response, while the send error goes only to the log.
  if (sent > 0 && static_cast<size_t>(sent) == request.size()) {
    const int code = Wait(transport, true, 0, options_.headerTimeoutMs, header);
    if (code != 0) {
      logger.Error("Transport failure: %d", code);
      ReportError(code == kTimedOut ? kTimeout : kError);
      return;
    }
  } else {
    logger.Error("Failed to send the request to '%s': %d", transport->GetDescription().c_str(), sendError);
  }
  if (header.empty()) {
    ReportError(kEmptyResponse);
    return;
  }
  const Header parsed = ParseHeader(header);
  if (!parsed.versionOk) {
    ReportError(kBadVersion + parsed.version);
    return;
  }
  if (parsed.contentLength == 0) {
    ReportError(kNoContentLength);
    return;
  }
  // Checked before the length is narrowed to size_t and used to request the body, so the peer
  // cannot make the receive larger than the limit.
  if (parsed.contentLength > kMaxBodyBytes) {
    logger.Error("Content-Length %" PRIu64 " is over the limit of %" PRIu64 " bytes", parsed.contentLength,
                 kMaxBodyBytes);
    ReportError(kError);
    return;
  }
  std::string body;
  const int code = Wait(transport, false, static_cast<size_t>(parsed.contentLength), options_.bodyTimeoutMs, body);
  if (code != 0) {
    logger.Error("Transport failure: %d", code);
    ReportError(code == kTimedOut ? kTimeout : kError);
    return;
  }
  if (body.empty()) {
    ReportError(kNoData);
    return;
  }
  // Any status code is delivered as a response, including 404 or 500; judging it is left to the
  // callback.
  ReportResponse(parsed.status, body);
}

// Blocks until the receive completes or timeoutMs passes. Returns 0 with the text, the transport's
// error code, or kTimedOut; length is used only when header is false.
int HTTPSImpl::Wait(const IO::Transport::Ptr& transport, bool header, size_t length, int64_t timeoutMs,
                    std::string& text) {
  auto receive = std::make_shared<Receive>();
  IO::Transport::OnRecv completion = [receive](const char* data, size_t count, int error) {
    std::lock_guard<std::mutex> lock(receive->mutex);
    if (receive->abandoned) return;  // the worker gave up: drop it
    receive->code = error;
    if (error == 0) receive->text.assign(data, count);
    receive->done.Signal();
  };
  const bool queued =
      header ? transport->RecvUntilChars(kHeaderEnd, std::move(completion)) : transport->RecvExact(length, std::move(completion));
  if (!queued) return kBrokenPipe;
  receive->done.Wait(static_cast<long long>(timeoutMs));
  std::lock_guard<std::mutex> lock(receive->mutex);
  // Set under the same lock the completion takes. A completion that gets in between the timeout
  // and this lock still has its result returned; a later one is dropped.
  receive->abandoned = true;
  text = std::move(receive->text);
  return receive->code;
}

// The callback is moved to a local before the call, and the other one is cleared, so whatever they
// captured is released. A callback holding this request's own pointer would otherwise keep it
// alive for good.
void HTTPSImpl::ReportError(const std::string& reason) {
  OnError callback = std::move(onError_);
  onResponse_ = nullptr;
  if (callback) callback(reason);
}

void HTTPSImpl::ReportResponse(uint32_t status, const std::string& body) {
  OnResponse callback = std::move(onResponse_);
  onError_ = nullptr;
  if (callback) callback(status, body);
}

}  // namespace nexalis::Net
