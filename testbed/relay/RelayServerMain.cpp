// nx-relay-server: the relay server as a program, for the demo:
// nx-relay-server [address [port]] (default 127.0.0.1, a port of the
// system's choice, printed). Runs until interrupted.
#include <csignal>
#include <cstdio>
#include <cstdlib>
#include <string>

#include "testbed/relay/RelayServer.h"

int main(int argc, char** argv) {
  nexalis::testbed::RelayServer::Options options;
  if (argc > 1) options.address = argv[1];
  if (argc > 2) options.port = std::atoi(argv[2]);
  sigset_t signals;
  sigemptyset(&signals);
  sigaddset(&signals, SIGINT);
  sigaddset(&signals, SIGTERM);
  sigprocmask(SIG_BLOCK, &signals, nullptr);  // before the server's threads start
  auto server = nexalis::testbed::RelayServer::Start(options);
  if (!server) {
    std::fprintf(stderr, "cannot listen on %s:%d\n", options.address.c_str(), options.port);
    return 1;
  }
  std::printf("relay server on %s\n", server->Endpoint().c_str());
  std::fflush(stdout);
  int received = 0;
  sigwait(&signals, &received);
  return 0;
}
