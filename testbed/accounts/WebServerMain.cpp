// The account web service double as a program, for the demo: computers log
// in through it and then to the test master server, whose authority it
// shares (--ca-cert/--ca-key: read, or made and written there when the
// certificate file is absent). It prints "port <n>" once it listens and runs
// until SIGINT or SIGTERM. Exit status 1 when it cannot start, 2 for a bad
// argument.
#include <signal.h>
#include <sys/signalfd.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <cstdio>
#include <memory>
#include <string>
#include <vector>

#include "testbed/accounts/WebServer.h"
#include "testbed/master/Authority.h"
#include "testbed/master/Directory.h"
#include "testbed/programs/ProgramArgs.h"

namespace {

using nexalis::testbed::Authority;
using nexalis::testbed::Directory;
using nexalis::testbed::ErrorText;
using nexalis::testbed::ProgramArgs;
using nexalis::testbed::WebServer;
namespace args = nexalis::testbed::args;

constexpr const char* kUsage =
    "usage: nx-web-server [--listen ADDRESS] [--port N] [--host NAME] [--ca-cert FILE --ca-key FILE]\n"
    "                     [--account EMAIL:PASSWORD]... [--key KEY:EMAIL]...\n"
    "  --listen ADDRESS  IPv4 address to listen on (default 127.0.0.1)\n"
    "  --port N          port, 0 for one of the system's choice (default 0)\n"
    "  --host NAME       the host name clients use, which the server certificate names\n"
    "                    besides 127.0.0.1 and ::1 (default localhost)\n"
    "  --ca-cert FILE    the test authority's certificate and key (PEM); both made and\n"
    "  --ca-key FILE     written there when the certificate file is absent\n"
    "  --account E:P     an account's e-mail address and password (repeatable)\n"
    "  --key K:E         an access key of the account with that e-mail (repeatable)\n"
    "Prints \"port <n>\" once it listens; runs until SIGINT or SIGTERM.\n"
    "Exit status: 1 when it cannot start, 2 for a bad argument.\n";
constexpr int kStartFailure = 1;

bool ReadFile(const std::string& path, std::string& text, std::string& error) {
  FILE* file = std::fopen(path.c_str(), "rb");
  if (file == nullptr) {
    error = ErrorText(errno);
    return false;
  }
  text.clear();
  char buffer[65536];
  size_t got = 0;
  while ((got = std::fread(buffer, 1, sizeof(buffer), file)) > 0) text.append(buffer, got);
  const bool ok = std::ferror(file) == 0;
  if (!ok) error = "read error";
  std::fclose(file);
  return ok;
}

bool WriteFile(const std::string& path, const std::string& text, mode_t mode, std::string& error) {
  const mode_t old = umask(static_cast<mode_t>(0777 & ~mode));
  FILE* file = std::fopen(path.c_str(), "wb");
  umask(old);
  if (file == nullptr) {
    error = ErrorText(errno);
    return false;
  }
  const bool ok = std::fwrite(text.data(), 1, text.size(), file) == text.size();
  if (std::fclose(file) != 0 || !ok) {
    error = ErrorText(errno);
    return false;
  }
  return true;
}

// "A:B" with both parts non-empty, split at the first colon.
ProgramArgs::Reader Pair(std::vector<std::pair<std::string, std::string>>& pairs, const char* what) {
  return [&pairs, what](const std::string& value) -> std::string {
    const size_t colon = value.find(':');
    if (colon == std::string::npos || colon == 0 || colon + 1 == value.size()) {
      return std::string("not ") + what;
    }
    pairs.emplace_back(value.substr(0, colon), value.substr(colon + 1));
    return std::string();
  };
}

}  // namespace

int main(int argc, char** argv) {
  WebServer::Options options;
  std::string caCert, caKey;
  std::vector<std::pair<std::string, std::string>> accounts, keys;
  ProgramArgs parser("nx-web-server", kUsage);
  parser.Option("--listen", args::IPv4(options.address));
  parser.Option("--port", args::Port(options.port));
  parser.Option("--host", args::Text(options.dnsName));
  parser.Option("--ca-cert", args::Text(caCert));
  parser.Option("--ca-key", args::Text(caKey));
  parser.Option("--account", Pair(accounts, "EMAIL:PASSWORD"));
  parser.Option("--key", Pair(keys, "KEY:EMAIL"));
  const int status = parser.Parse(argc, argv);
  if (status >= 0) return status;
  if (caCert.empty() != caKey.empty()) return parser.Refuse("--ca-cert and --ca-key go together");

  std::string error;
  std::unique_ptr<Authority> authority;
  if (!caCert.empty() && access(caCert.c_str(), F_OK) == 0) {
    std::string certificate, key;
    if (!ReadFile(caCert, certificate, error)) return parser.Refuse("cannot read " + caCert + ": " + error);
    if (!ReadFile(caKey, key, error)) return parser.Refuse("cannot read " + caKey + ": " + error);
    authority = std::make_unique<Authority>(certificate, key);
    if (!authority->Valid()) return parser.Refuse(caCert + " and " + caKey + " do not hold a certificate and its key");
  } else {
    authority = std::make_unique<Authority>();
    if (!caCert.empty()) {
      if (!WriteFile(caCert, authority->Pem(), 0644, error)) {
        std::fprintf(stderr, "nx-web-server: cannot write the authority's certificate to %s: %s\n", caCert.c_str(),
                     error.c_str());
        return kStartFailure;
      }
      if (!WriteFile(caKey, authority->KeyPem(), 0600, error)) {
        std::fprintf(stderr, "nx-web-server: cannot write the authority's key to %s: %s\n", caKey.c_str(),
                     error.c_str());
        unlink(caCert.c_str());
        return kStartFailure;
      }
    }
  }

  sigset_t stops;
  sigemptyset(&stops);
  sigaddset(&stops, SIGINT);
  sigaddset(&stops, SIGTERM);
  sigprocmask(SIG_BLOCK, &stops, nullptr);
  signal(SIGPIPE, SIG_IGN);
  const int stopped = signalfd(-1, &stops, SFD_CLOEXEC);

  Directory directory;
  WebServer server(*authority, directory, options);
  for (const auto& [email, password] : accounts) server.AddAccount(email, password);
  for (const auto& [key, email] : keys) server.AddKey(key, email);
  if (stopped < 0 || !server.Start(&error)) {
    std::fprintf(stderr, "nx-web-server: %s\n", stopped < 0 ? ErrorText(errno).c_str() : error.c_str());
    return kStartFailure;
  }
  std::printf("port %d\n", server.Port());
  std::fflush(stdout);
  signalfd_siginfo info {};
  while (read(stopped, &info, sizeof(info)) < 0 && errno == EINTR) {
  }
  server.Stop();
  close(stopped);
  return 0;
}
