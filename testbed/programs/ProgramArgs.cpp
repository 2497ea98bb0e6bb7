/*
 * Parses a command line against the options, flags and positionals registered beforehand, handing
 * each value to its reader, which checks and stores it. The vector form of Parse decides and
 * returns an Outcome without printing; the argc form prints that Outcome and reduces it to a
 * number for main. The functions in args build the readers, which hold references to the caller's
 * variables, so those must outlive the parsing.
 */
#include "testbed/programs/ProgramArgs.h"

#include <arpa/inet.h>

#include <charconv>
#include <cstring>

namespace nexalis::testbed {

namespace {

constexpr int64_t kMaxPort = 65535;

// A value as messages quote it.
std::string Quoted(const std::string& value) { return "\"" + value + "\""; }

// A lone "-" is a positional argument, while "-5" counts as an option.
bool IsOption(const std::string& arg) { return arg.size() > 1 && arg[0] == '-'; }

}  // namespace

ProgramArgs::ProgramArgs(std::string program, std::string usage)
    : program_(std::move(program)), usage_(std::move(usage)) {}

void ProgramArgs::Option(const std::string& name, Reader reader) {
  options_.push_back(Named{name, std::move(reader), nullptr, false});
}

void ProgramArgs::Flag(const std::string& name, bool& set) { options_.push_back(Named{name, nullptr, &set, false}); }

void ProgramArgs::Positional(const std::string& name, Reader reader, bool required) {
  positionals_.push_back(Named{name, std::move(reader), nullptr, required});
}

ProgramArgs::Outcome ProgramArgs::Refusal(const std::string& message) const {
  Outcome outcome;
  outcome.status = kUsageStatus;
  outcome.err = program_ + ": " + message + "\n" + usage_;
  return outcome;
}

// Arguments are handled from left to right and stored at once, so after a refusal the targets of
// earlier ones have already changed.
ProgramArgs::Outcome ProgramArgs::Parse(const std::vector<std::string>& args) const {
  size_t positional = 0;
  for (size_t i = 0; i < args.size(); ++i) {
    const std::string& arg = args[i];
    // Help wins over errors further right, but an earlier bad argument is refused first, and
    // "--help" standing as an option's value is taken as that value.
    if (arg == "--help" || arg == "-h") {
      Outcome help;
      help.status = kHelpStatus;
      help.out = usage_;
      return help;
    }
    if (!IsOption(arg)) {
      if (positional == positionals_.size()) return Refusal("unexpected argument " + Quoted(arg));
      const Named& wanted = positionals_[positional++];
      const std::string error = wanted.reader(arg);
      if (!error.empty()) return Refusal(wanted.name + " " + Quoted(arg) + ": " + error);
      continue;
    }
    // Only the first '=' splits: "--name=a=b" gives the name "--name" and the value "a=b". Without
    // one, substr takes the whole argument as the name.
    const size_t equals = arg.find('=');
    const std::string name = arg.substr(0, equals);
    const Named* option = nullptr;
    for (const Named& candidate : options_) {
      if (candidate.name == name) option = &candidate;
    }
    if (option == nullptr) return Refusal("unknown option " + Quoted(name));
    if (option->flag != nullptr) {
      if (equals != std::string::npos) return Refusal(name + " takes no value");
      *option->flag = true;
      continue;
    }
    std::string value;
    if (equals != std::string::npos) {
      value = arg.substr(equals + 1);
    } else if (i + 1 < args.size()) {
      // The next argument is consumed whatever it looks like, so a value may begin with '-'.
      value = args[++i];
    } else {
      return Refusal(name + " needs a value");
    }
    const std::string error = option->reader(value);
    if (!error.empty()) return Refusal(name + " " + Quoted(value) + ": " + error);
  }
  // Checking the first unfilled positional is enough only because required ones are registered
  // before optional ones.
  if (positional < positionals_.size() && positionals_[positional].required) {
    return Refusal("missing " + positionals_[positional].name);
  }
  Outcome outcome;
  outcome.run = true;
  return outcome;
}

int ProgramArgs::Parse(int argc, const char* const* argv) const {
  std::vector<std::string> args;
  for (int i = 1; i < argc; ++i) args.emplace_back(argv[i]);
  const Outcome outcome = Parse(args);
  std::fputs(outcome.out.c_str(), stdout);
  std::fputs(outcome.err.c_str(), stderr);
  std::fflush(stdout);
  // -1 stands for going on, as it differs from both statuses that end the program, 0 and 2.
  return outcome.run ? -1 : outcome.status;
}

int ProgramArgs::Refuse(const std::string& message) const {
  std::fputs(Refusal(message).err.c_str(), stderr);
  return kUsageStatus;
}

namespace args {

ProgramArgs::Reader Number(int64_t& value, int64_t min, int64_t max) {
  return [&value, min, max](const std::string& text) -> std::string {
    const std::string range = "a whole number from " + std::to_string(min) + " to " + std::to_string(max);
    int64_t read = 0;
    const char* end = text.data() + text.size();
    // Digits only: no sign, blank, base prefix or trailing text.
    if (text.empty() || text.find_first_not_of("0123456789") != std::string::npos) return "not " + range;
    // from_chars reports a number too large for int64_t as an error instead of wrapping it, so
    // twenty nines are refused like any value out of range. The target is written only after every
    // check has passed.
    const auto [stop, error] = std::from_chars(text.data(), end, read);
    if (error != std::errc() || stop != end || read < min || read > max) return "not " + range;
    value = read;
    return std::string();
  };
}

ProgramArgs::Reader Port(int& port) {
  return [&port](const std::string& text) -> std::string {
    int64_t read = 0;
    // The inner reader refers to the local read, which is fine because it is called within this
    // same expression.
    if (!Number(read, 0, kMaxPort)(text).empty()) return "not a port number (0 to 65535)";
    port = static_cast<int>(read);
    return std::string();
  };
}

ProgramArgs::Reader IPv4(std::string& address) {
  return [&address](const std::string& text) -> std::string {
    in_addr parsed{};
    if (inet_pton(AF_INET, text.c_str(), &parsed) != 1) return "not an IPv4 address (a.b.c.d)";
    address = text;
    return std::string();
  };
}

ProgramArgs::Reader Text(std::string& value) {
  return [&value](const std::string& text) -> std::string {
    if (text.empty()) return "must not be empty";
    value = text;
    return std::string();
  };
}

}  // namespace args

std::string ErrorText(int error) {
  char buffer[256];
  // This uses the GNU strerror_r, which returns the text's address; that may be a fixed string,
  // with buffer left unused, so the result is returned and not the buffer.
  return strerror_r(error, buffer, sizeof(buffer));
}

}  // namespace nexalis::testbed
