// nx-probe-server: the external-address probe server as a program, for the
// demo: nx-probe-server [address [port]] (default 127.0.0.1 5002). Runs
// until interrupted.
#include <csignal>
#include <cstdio>
#include <cstdlib>
#include <string>

#include <unistd.h>

#include "testbed/probe/ProbeServer.h"

int main(int argc, char** argv) {
  nexalis::Testbed::ProbeServer::Options options;
  options.port = nexalis::Testbed::ProbeServer::kDefaultPort;
  if (argc > 1) options.address = argv[1];
  if (argc > 2) options.port = static_cast<unsigned short>(std::atoi(argv[2]));
  sigset_t signals;
  sigemptyset(&signals);
  sigaddset(&signals, SIGINT);
  sigaddset(&signals, SIGTERM);
  sigprocmask(SIG_BLOCK, &signals, nullptr);  // before the server's thread starts
  auto server = nexalis::Testbed::ProbeServer::Start(options);
  if (!server) {
    std::fprintf(stderr, "cannot bind %s:%u\n", options.address.c_str(), options.port);
    return 1;
  }
  std::printf("probe server on %s:%u\n", server->Address().c_str(), server->Port());
  std::fflush(stdout);
  int received = 0;
  sigwait(&signals, &received);
  return 0;
}
