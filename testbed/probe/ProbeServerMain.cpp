// nx-probe-server: the external-address probe server as a program, for the
// demo (kUsage). Runs until interrupted; exit status 1 when it cannot bind,
// 2 for a bad argument.
#include <csignal>
#include <cstdio>
#include <string>

#include "testbed/probe/ProbeServer.h"
#include "testbed/programs/ProgramArgs.h"

namespace {

constexpr const char* kUsage =
    "usage: nx-probe-server [ADDRESS [PORT]]\n"
    "  ADDRESS  IPv4 address to answer probes on (default 127.0.0.1)\n"
    "  PORT     UDP port, 0 for one of the system's choice (default 5002)\n"
    "Prints \"probe server on <address>:<port>\" once it listens; runs until SIGINT or SIGTERM.\n"
    "Exit status: 1 when it cannot bind, 2 for a bad argument.\n";
constexpr int kStartFailure = 1;

}  // namespace

int main(int argc, char** argv) {
  using nexalis::testbed::ProgramArgs;
  namespace args = nexalis::testbed::args;
  nexalis::Testbed::ProbeServer::Options options;
  // Options itself starts with port 0, so this value is what makes 5002 the default when PORT is
  // left out.
  int port = nexalis::Testbed::ProbeServer::kDefaultPort;
  ProgramArgs parser("nx-probe-server", kUsage);
  parser.Positional("ADDRESS", args::IPv4(options.address), false);
  parser.Positional("PORT", args::Port(port), false);
  const int status = parser.Parse(argc, argv);
  // A negative status means carry on; zero or above ends the program with that exit status.
  if (status >= 0) return status;
  options.port = static_cast<unsigned short>(port);
  sigset_t signals;
  sigemptyset(&signals);
  sigaddset(&signals, SIGINT);
  sigaddset(&signals, SIGTERM);
  // sigwait needs the signals blocked, and new threads inherit the mask; otherwise a signal taken
  // by the server's thread would end the process by its default action.
  sigprocmask(SIG_BLOCK, &signals, nullptr);  // before the server's thread starts
  std::string error;
  auto server = nexalis::Testbed::ProbeServer::Start(options, &error);
  if (!server) {
    std::fprintf(stderr, "nx-probe-server: %s\n", error.c_str());
    return kStartFailure;
  }
  std::printf("probe server on %s:%u\n", server->Address().c_str(), server->Port());
  // stdout is fully buffered when it is not a terminal, and main now waits, so without the flush a
  // reader on a pipe would not see the line.
  std::fflush(stdout);
  int received = 0;
  sigwait(&signals, &received);
  // Leaving main destroys server, which stops and joins its thread.
  return 0;
}
