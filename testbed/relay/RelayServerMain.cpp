// nx-relay-server: the relay server as a program, for the demo (kUsage).
// Runs until interrupted; exit status 1 when it cannot listen, 2 for a bad
// argument.
#include <csignal>
#include <cstdio>
#include <string>

#include "testbed/programs/ProgramArgs.h"
#include "testbed/relay/RelayServer.h"

namespace {

constexpr const char* kUsage =
    "usage: nx-relay-server [ADDRESS [PORT]]\n"
    "  ADDRESS  IPv4 address to listen on (default 127.0.0.1)\n"
    "  PORT     TCP port, 0 for one of the system's choice (default 0)\n"
    "Prints \"relay server on <address>:<port>\" once it listens; runs until SIGINT or SIGTERM.\n"
    "Exit status: 1 when it cannot listen, 2 for a bad argument.\n";
constexpr int kStartFailure = 1;

}  // namespace

int main(int argc, char** argv) {
  using nexalis::testbed::ProgramArgs;
  namespace args = nexalis::testbed::args;
  nexalis::testbed::RelayServer::Options options;
  ProgramArgs parser("nx-relay-server", kUsage);
  parser.Positional("ADDRESS", args::IPv4(options.address), false);
  parser.Positional("PORT", args::Port(options.port), false);
  const int status = parser.Parse(argc, argv);
  // A status of zero or more ends the program at once as its exit status; only a negative one lets
  // it go on.
  if (status >= 0) return status;
  sigset_t signals;
  sigemptyset(&signals);
  sigaddset(&signals, SIGINT);
  sigaddset(&signals, SIGTERM);
  // Threads inherit the signal mask of the thread that starts them, so SIGINT and SIGTERM stay
  // pending for sigwait below instead of ending the process by their default action.
  sigprocmask(SIG_BLOCK, &signals, nullptr);  // before the server's threads start
  std::string error;
  auto server = nexalis::testbed::RelayServer::Start(options, &error);
  if (!server) {
    std::fprintf(stderr, "nx-relay-server: %s\n", error.c_str());
    return kStartFailure;
  }
  std::printf("relay server on %s\n", server->Endpoint().c_str());
  // stdout is fully buffered when it goes to a pipe or file; without the flush a reader waiting
  // for this line would not get it while sigwait blocks.
  std::fflush(stdout);
  int received = 0;
  sigwait(&signals, &received);
  return 0;
}
