// The receive loop of the gateway doubles' UDP responders (NAT-PMP, SSDP):
// each datagram that arrives on the responder's socket goes to a handler
// with its sender, on the responder's own thread, until the owner signals
// the loop's eventfd to stop it.
#pragma once

#include <netinet/in.h>
#include <sys/socket.h>

#include <cstddef>
#include <cstdint>
#include <functional>

namespace nexalis::Testbed {

// One datagram and where it came from (answer with sendto to sender).
using DatagramHandler =
    std::function<void(const uint8_t* data, size_t length, const sockaddr_in& sender, socklen_t senderLength)>;

// Hands every datagram read on `socket` (at most maxBytes of each) to
// `handle`, until `wake` is readable or waiting fails.
void ServeDatagrams(int socket, int wake, size_t maxBytes, const DatagramHandler& handle);

}  // namespace nexalis::Testbed
