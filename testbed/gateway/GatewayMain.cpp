// nx-gateway: the NAT gateway doubles as a program, for the demo:
//   nx-gateway <router address> [external address]
// runs a NAT-PMP responder on <router address>:5351 and a UPnP IGD (SSDP on
// the interface of <router address>, HTTP on a port of the system's choice)
// until interrupted.
#include <arpa/inet.h>

#include <csignal>
#include <cstdio>
#include <string>

#include "testbed/gateway/NatPmpGateway.h"
#include "testbed/gateway/UpnpGateway.h"

int main(int argc, char** argv) {
  if (argc < 2) {
    std::fprintf(stderr, "usage: %s <router address> [external address]\n", argv[0]);
    return 2;
  }
  const std::string router = argv[1];
  const std::string external = argc > 2 ? argv[2] : "198.51.100.7";
  in_addr publicAddress{};
  if (inet_pton(AF_INET, external.c_str(), &publicAddress) != 1) {
    std::fprintf(stderr, "bad external address %s\n", external.c_str());
    return 2;
  }
  sigset_t signals;
  sigemptyset(&signals);
  sigaddset(&signals, SIGINT);
  sigaddset(&signals, SIGTERM);
  sigprocmask(SIG_BLOCK, &signals, nullptr);  // before the doubles' threads start
  auto natpmp = nexalis::Testbed::NatPmpGateway::Start(router, publicAddress.s_addr);
  nexalis::Testbed::UpnpGateway::Options options;
  options.address = router;
  options.ssdp_interface = router;
  options.external_ip = external;
  auto upnp = nexalis::Testbed::UpnpGateway::Start(options);
  if (!natpmp || !upnp) {
    std::fprintf(stderr, "cannot start the gateway doubles on %s\n", router.c_str());
    return 1;
  }
  std::printf("NAT-PMP on %s:%u, UPnP description at %s\n", router.c_str(), nexalis::Testbed::NatPmpGateway::kPort,
              upnp->DescriptionUrl().c_str());
  std::fflush(stdout);
  int received = 0;
  sigwait(&signals, &received);
  return 0;
}
