// nx-gateway: the NAT gateway doubles as a program, for the demo (kUsage):
// a NAT-PMP responder on <router address>:5351 and a UPnP IGD (SSDP on the
// interface of <router address>, HTTP on a port of the system's choice),
// until interrupted. Exit status 1 when it cannot bind (another gateway
// holds the NAT-PMP port), 2 for a bad argument.
#include <arpa/inet.h>

#include <csignal>
#include <cstdio>
#include <string>

#include "testbed/gateway/NatPmpGateway.h"
#include "testbed/gateway/UpnpGateway.h"
#include "testbed/programs/ProgramArgs.h"

namespace {

constexpr const char* kUsage =
    "usage: nx-gateway ROUTER [EXTERNAL]\n"
    "  ROUTER    IPv4 address of the router: NAT-PMP on its port 5351, UPnP on its interface\n"
    "  EXTERNAL  IPv4 address the gateway reports as its external one (default 198.51.100.7)\n"
    "Prints where it answers once it does; runs until SIGINT or SIGTERM.\n"
    "Exit status: 1 when it cannot bind, 2 for a bad argument.\n";
constexpr int kStartFailure = 1;

}  // namespace

int main(int argc, char** argv) {
  using nexalis::testbed::ProgramArgs;
  namespace args = nexalis::testbed::args;
  std::string router;
  std::string external = "198.51.100.7";
  ProgramArgs parser("nx-gateway", kUsage);
  parser.Positional("ROUTER", args::IPv4(router));
  parser.Positional("EXTERNAL", args::IPv4(external), false);
  const int status = parser.Parse(argc, argv);
  if (status >= 0) return status;
  in_addr publicAddress{};
  inet_pton(AF_INET, external.c_str(), &publicAddress);  // checked by the parser
  sigset_t signals;
  sigemptyset(&signals);
  sigaddset(&signals, SIGINT);
  sigaddset(&signals, SIGTERM);
  sigprocmask(SIG_BLOCK, &signals, nullptr);  // before the doubles' threads start
  std::string error;
  auto natpmp = nexalis::Testbed::NatPmpGateway::Start(router, publicAddress.s_addr,
                                                       nexalis::Testbed::NatPmpGateway::kPort, &error);
  if (!natpmp) {
    std::fprintf(stderr, "nx-gateway: NAT-PMP: %s\n", error.c_str());
    return kStartFailure;
  }
  nexalis::Testbed::UpnpGateway::Options options;
  options.address = router;
  options.ssdp_interface = router;
  options.external_ip = external;
  auto upnp = nexalis::Testbed::UpnpGateway::Start(options, &error);
  if (!upnp) {
    std::fprintf(stderr, "nx-gateway: UPnP: %s\n", error.c_str());
    return kStartFailure;
  }
  std::printf("NAT-PMP on %s:%u, UPnP description at %s\n", router.c_str(), nexalis::Testbed::NatPmpGateway::kPort,
              upnp->DescriptionUrl().c_str());
  std::fflush(stdout);
  int received = 0;
  sigwait(&signals, &received);
  return 0;
}
