// The endpoints of nodes' interface reports ("addr": {"<endpoint>": flag})
// made harmless for fuzz targets: each text is first read by the node
// table's own parser, which must read back what it printed, and every text
// that reads as an endpoint is then replaced by a loopback port of this
// process that is bound and not listening, so that the probe it starts is
// refused at once. A text that does not read is refused before any socket is
// opened, so it stays as it is.
#pragma once

#include <arpa/inet.h>
#include <netinet/in.h>
#include <sys/socket.h>
#include <unistd.h>

#include <json/value.h>

#include <array>
#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <functional>
#include <string>

#include "daemon/account/NodesManager.h"

namespace nexalis::fuzzing {

class LoopbackEndpoints {
 public:
  LoopbackEndpoints() {
    for (std::string& text : v4_) text = "127.0.0.1:" + std::to_string(Bind(AF_INET));
    const int v6 = Bind(AF_INET6);
    v6_ = v6 > 0 ? "[::1]:" + std::to_string(v6) : v4_[0];
  }
  LoopbackEndpoints(const LoopbackEndpoints&) = delete;
  LoopbackEndpoints& operator=(const LoopbackEndpoints&) = delete;

  // Reads the text as the node table does; an endpoint read, printed and
  // read again is the same endpoint.
  static bool Read(const std::string& text, Session::NodesManager::Endpoint& endpoint) {
    if (!Session::NodesManager::ParseEndpoint(text, endpoint)) return false;
    const std::string printed = Session::NodesManager::EndpointText(endpoint);
    Session::NodesManager::Endpoint again;
    if (!Session::NodesManager::ParseEndpoint(printed, again) || again != endpoint) {
      std::fprintf(stderr, "endpoint '%s' printed as '%s' does not read back\n", text.c_str(), printed.c_str());
      std::abort();
    }
    return true;
  }

  // The report's "addr" with every endpoint that reads replaced by one of
  // the loopback ports (by its family and text); a value that is not an
  // object stays as it is.
  Json::Value Localised(const Json::Value& addresses) const {
    if (!addresses.isObject()) return addresses;
    Json::Value local(Json::objectValue);
    for (auto it = addresses.begin(); it != addresses.end(); ++it) {
      const char* end = nullptr;
      const char* start = it.memberName(&end);
      const std::string text(start, end);
      Session::NodesManager::Endpoint endpoint;
      if (!Read(text, endpoint)) {
        local[text] = *it;
      } else if (endpoint.first.is_v6()) {
        local[v6_] = *it;
      } else {
        local[v4_[std::hash<std::string>()(text) % v4_.size()]] = *it;
      }
    }
    return local;
  }

 private:
  // A port bound on the family's loopback address and left so (never
  // closed: the process ends first); 0 when the family has none.
  static int Bind(int family) {
    const int fd = socket(family, SOCK_STREAM | SOCK_CLOEXEC, 0);
    if (fd < 0) return 0;
    sockaddr_storage address{};
    socklen_t length = 0;
    if (family == AF_INET) {
      auto* v4 = reinterpret_cast<sockaddr_in*>(&address);
      v4->sin_family = AF_INET;
      v4->sin_addr.s_addr = htonl(INADDR_LOOPBACK);
      length = sizeof(*v4);
    } else {
      auto* v6 = reinterpret_cast<sockaddr_in6*>(&address);
      v6->sin6_family = AF_INET6;
      v6->sin6_addr = in6addr_loopback;
      length = sizeof(*v6);
    }
    if (bind(fd, reinterpret_cast<sockaddr*>(&address), length) != 0 ||
        getsockname(fd, reinterpret_cast<sockaddr*>(&address), &length) != 0) {
      if (family == AF_INET) {
        std::perror("loopback port");
        std::abort();
      }
      close(fd);
      return 0;
    }
    return ntohs(family == AF_INET ? reinterpret_cast<sockaddr_in*>(&address)->sin_port
                                   : reinterpret_cast<sockaddr_in6*>(&address)->sin6_port);
  }

  std::array<std::string, 4> v4_;
  std::string v6_;
};

}  // namespace nexalis::fuzzing
