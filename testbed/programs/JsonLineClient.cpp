/*
 * Exchanges JSON lines with a local stream socket, strictly one command and then its answer.
 * Connect makes the only instances, each owning its descriptor, and AskOnce wraps Connect and a
 * single Ask. Ask sends the whole line, then collects bytes in pending_ until a line feed turns
 * up, so what follows that line feed is kept for the next call. A failure in Ask closes the
 * descriptor, and later calls fail at once.
 */
#include "testbed/programs/JsonLineClient.h"

#include <poll.h>
#include <sys/socket.h>
#include <sys/un.h>
#include <unistd.h>

#include <cerrno>
#include <cstring>

#include <json/writer.h>

#include "common/jsontext/TextReader.h"

namespace nexalis::testbed {

std::unique_ptr<JsonLineClient> JsonLineClient::Connect(const std::string& path, std::string* error) {
  sockaddr_un address {};
  // The path must leave room for the terminating zero that the zeroed address supplies: where
  // sun_path has 108 bytes, 107 characters fit and 108 are refused.
  if (path.empty() || path.size() >= sizeof(address.sun_path)) {
    if (error != nullptr) *error = "\"" + path + "\" is not a usable socket path";
    return nullptr;
  }
  address.sun_family = AF_UNIX;
  std::memcpy(address.sun_path, path.c_str(), path.size());
  const int fd = socket(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC, 0);
  if (fd < 0 || connect(fd, reinterpret_cast<const sockaddr*>(&address), sizeof(address)) != 0) {
    // errno is read before close, which could overwrite it.
    if (error != nullptr) *error = path + ": " + std::strerror(errno);
    if (fd >= 0) close(fd);
    return nullptr;
  }
  return std::unique_ptr<JsonLineClient>(new JsonLineClient(fd));
}

JsonLineClient::~JsonLineClient() {
  if (fd_ >= 0) close(fd_);
}

Json::Value JsonLineClient::Ask(const Json::Value& command, std::chrono::milliseconds bound, std::string* error) {
  // Closing on failure keeps a late answer from being taken for the answer to the next command.
  auto fail = [&](const std::string& why) {
    if (error != nullptr) *error = why;
    if (fd_ >= 0) close(fd_);
    fd_ = -1;
    return Json::Value();
  };
  if (fd_ < 0) return fail("the connection failed before");
  Json::StreamWriterBuilder builder;
  builder["indentation"] = "";
  const std::string line = Json::writeString(builder, command) + "\n";
  for (size_t done = 0; done < line.size();) {
    // MSG_NOSIGNAL makes a closed peer show up as an error here instead of a SIGPIPE, which by
    // default ends the process. A partial send goes on from done.
    const ssize_t put = send(fd_, line.data() + done, line.size() - done, MSG_NOSIGNAL);
    if (put < 0 && errno == EINTR) continue;
    if (put <= 0) return fail(std::string("cannot send: ") + std::strerror(errno));
    done += static_cast<size_t>(put);
  }
  const auto deadline = std::chrono::steady_clock::now() + bound;
  size_t end = pending_.find('\n');
  while (end == std::string::npos) {
    const auto left = std::chrono::duration_cast<std::chrono::milliseconds>(deadline - std::chrono::steady_clock::now());
    if (left.count() <= 0) return fail("no answer within " + std::to_string(bound.count()) + " ms");
    pollfd wait {fd_, POLLIN, 0};
    const int ready = poll(&wait, 1, static_cast<int>(left.count()));
    if (ready < 0 && errno == EINTR) continue;
    // A timeout is not reported here: the loop computes the time left again and fails there.
    if (ready <= 0) continue;
    char buffer[4096];
    const ssize_t got = read(fd_, buffer, sizeof(buffer));
    if (got < 0 && errno == EINTR) continue;
    if (got <= 0) return fail(got == 0 ? "the socket closed" : std::string("cannot read: ") + std::strerror(errno));
    const size_t before = pending_.size();
    pending_.append(buffer, static_cast<size_t>(got));
    if (pending_.size() > kMaxAnswerBytes) return fail("an answer longer than " + std::to_string(kMaxAnswerBytes) + " bytes");
    // Bytes before this read are known to hold no line feed, so only the new ones are searched.
    end = pending_.find('\n', before);
  }
  const std::string text = pending_.substr(0, end);
  pending_.erase(0, end + 1);
  Json::Value answer;
  std::string why;
  if (!JSON::ParseText(text, answer, JSON::TextSyntax{false, false, false, false}, &why) || !answer.isObject()) {
    return fail("the answer is not a JSON object");
  }
  return answer;
}

Json::Value JsonLineClient::AskOnce(const std::string& path, const Json::Value& command,
                                    std::chrono::milliseconds bound, std::string* error) {
  std::unique_ptr<JsonLineClient> client = Connect(path, error);
  return client ? client->Ask(command, bound, error) : Json::Value();
}

}  // namespace nexalis::testbed
