// The command lines of the testbed programs (nx-master-server,
// nx-probe-server, nx-relay-server, nx-gateway, nx-demo, nx-control,
// nx-provision): options
// ("--name VALUE", "--name=VALUE" or a flag), positional arguments and
// "--help", each value read by a reader that checks it. "--help" prints the
// usage and ends with status 0; a bad argument prints a line naming it, then
// the usage, and ends with status 2.
#pragma once

#include <cstdint>
#include <cstdio>
#include <functional>
#include <string>
#include <vector>

namespace nexalis::testbed {

class ProgramArgs {
 public:
  static constexpr int kHelpStatus = 0;
  static constexpr int kUsageStatus = 2;  // a bad argument

  // Takes one value into its target; an error text when the value is
  // refused ("not a port number (0-65535)"), empty when taken.
  using Reader = std::function<std::string(const std::string& value)>;

  // What parsing decided: go on (run), or end now with status after
  // printing out (to standard output) and err (to standard error).
  struct Outcome {
    bool run = false;
    int status = 0;
    std::string out;
    std::string err;
  };

  // usage: the whole usage text, ending with a line feed.
  ProgramArgs(std::string program, std::string usage);

  // "--name VALUE" or "--name=VALUE".
  void Option(const std::string& name, Reader reader);
  // "--name" alone.
  void Flag(const std::string& name, bool& set);
  // The next positional argument (described as `name` in messages);
  // optional ones follow the required ones.
  void Positional(const std::string& name, Reader reader, bool required = true);

  // Reads the arguments (without the program's own name).
  Outcome Parse(const std::vector<std::string>& args) const;
  // Reads argv[1..]; when the outcome is to end, prints it and returns its
  // status, else returns -1.
  int Parse(int argc, const char* const* argv) const;
  // A refusal found after parsing (options that go together, a file that
  // cannot be read): the message and the usage on standard error; returns
  // kUsageStatus.
  int Refuse(const std::string& message) const;
  Outcome Refusal(const std::string& message) const;

  const std::string& Program() const { return program_; }

 private:
  struct Named {
    std::string name;
    Reader reader;
    bool* flag = nullptr;
    bool required = true;
  };

  std::string program_;
  std::string usage_;
  std::vector<Named> options_;
  std::vector<Named> positionals_;
};

// Readers of the usual values.
namespace args {

// A TCP or UDP port: decimal digits only, 0 to 65535 (0: chosen by the
// system).
ProgramArgs::Reader Port(int& port);
// An IPv4 address in dotted decimal ("127.0.0.1").
ProgramArgs::Reader IPv4(std::string& address);
// A whole number from min to max, decimal digits only.
ProgramArgs::Reader Number(int64_t& value, int64_t min, int64_t max);
// Any text but the empty one (a host name, a file path).
ProgramArgs::Reader Text(std::string& value);

}  // namespace args

// The error text of errno value `error` ("Address already in use").
std::string ErrorText(int error);

}  // namespace nexalis::testbed
