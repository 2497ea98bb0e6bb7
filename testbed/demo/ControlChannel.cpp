/*
 * Frames lists of strings as newline-ended, tab-separated lines on a stream socket: Send writes a
 * whole line, and Receive gathers bytes in pending_ until a line is complete, then splits it.
 */
#include "testbed/demo/ControlChannel.h"

#include <poll.h>
#include <sys/socket.h>
#include <unistd.h>

#include <cerrno>

namespace nexalis::Demo {

ControlChannel::ControlChannel(int fd) : fd_(fd) {}

ControlChannel::~ControlChannel() {
  if (fd_ >= 0) ::close(fd_);
}

bool ControlChannel::Send(const std::vector<std::string>& fields) {
  std::string line;
  for (size_t i = 0; i < fields.size(); ++i) {
    if (i > 0) line += '\t';
    // A separator inside a field becomes a space, so it cannot split the field or end the line
    // early.
    for (char c : fields[i]) line += (c == '\t' || c == '\n') ? ' ' : c;
  }
  line += '\n';
  size_t done = 0;
  while (done < line.size()) {
    // send may take only part of the line, hence the loop; MSG_NOSIGNAL turns a closed peer into
    // an error return instead of SIGPIPE.
    const ssize_t n = ::send(fd_, line.data() + done, line.size() - done, MSG_NOSIGNAL);
    if (n < 0 && errno == EINTR) continue;
    if (n <= 0) return false;
    done += static_cast<size_t>(n);
  }
  return true;
}

bool ControlChannel::Receive(std::vector<std::string>& fields, std::chrono::milliseconds bound) {
  const auto deadline = std::chrono::steady_clock::now() + bound;
  for (;;) {
    // Buffered lines go first, so one already here is returned even with a zero bound.
    const size_t end = pending_.find('\n');
    if (end != std::string::npos) {
      const std::string line = pending_.substr(0, end);
      pending_.erase(0, end + 1);
      fields.clear();
      size_t start = 0;
      for (;;) {
        // Empty fields are kept: "a\t\tb" gives three fields, an empty line one.
        const size_t tab = line.find('\t', start);
        fields.push_back(line.substr(start, tab == std::string::npos ? std::string::npos : tab - start));
        if (tab == std::string::npos) break;
        start = tab + 1;
      }
      return true;
    }
    if (pending_.size() > kMaxLineBytes) return false;
    // Recomputed each round, so bytes trickling in cannot stretch the bound.
    const auto left = std::chrono::duration_cast<std::chrono::milliseconds>(deadline - std::chrono::steady_clock::now());
    if (left.count() <= 0) return false;
    pollfd p{fd_, POLLIN, 0};
    const int ready = ::poll(&p, 1, static_cast<int>(left.count()));
    if (ready < 0 && errno == EINTR) continue;
    if (ready <= 0) return false;
    char buffer[1024];
    const ssize_t n = ::recv(fd_, buffer, sizeof buffer, 0);
    if (n < 0 && errno == EINTR) continue;
    if (n <= 0) return false;
    pending_.append(buffer, static_cast<size_t>(n));
  }
}

}  // namespace nexalis::Demo
