/*
 * Waits without a timeout on a socket and a stop descriptor together and passes datagrams to a
 * callback one at a time.
 */
#include "testbed/gateway/DatagramLoop.h"

#include <poll.h>

#include <cerrno>
#include <vector>

namespace nexalis::Testbed {

void ServeDatagrams(int socket, int wake, size_t maxBytes, const DatagramHandler& handle) {
  std::vector<uint8_t> buffer(maxBytes);
  for (;;) {
    pollfd fds[2] = {{socket, POLLIN, 0}, {wake, POLLIN, 0}};
    if (poll(fds, 2, -1) < 0 && errno != EINTR) return;
    // Checked before the socket, so a stop wins over waiting datagrams; wake is not read here, so
    // it stays readable for other loops.
    if (fds[1].revents & POLLIN) return;
    if (!(fds[0].revents & POLLIN)) continue;
    sockaddr_in sender{};
    socklen_t senderLength = sizeof(sender);
    const ssize_t got =
        recvfrom(socket, buffer.data(), buffer.size(), 0, reinterpret_cast<sockaddr*>(&sender), &senderLength);
    if (got <= 0) continue;
    handle(buffer.data(), static_cast<size_t>(got), sender, senderLength);
  }
}

}  // namespace nexalis::Testbed
