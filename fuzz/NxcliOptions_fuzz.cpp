// nxcli's option parser: the first byte picks one of the tool's option
// tables, the rest is an argument vector split on NUL bytes. Every option
// parsed is one the table names (a flag without a value), nothing is printed
// on success, and the options parsed written back as "--name=value" or
// "--name", followed by the positional arguments, parse to the same result.
// A refusal prints one error line naming an argument of the input or the
// option an argument of the input abbreviates.
#include <cstdint>
#include <cstdlib>
#include <cstring>
#include <string>
#include <utility>
#include <vector>

#include "cli/CommandLineBase.h"
#include "cli/Commands.h"
#include "cli/Output.h"

namespace {

using nexalis::cli::Arguments;
using nexalis::cli::OptionRecord;
using OptionTable = nexalis::cli::CCommandLineBase::OptionTable;

const OptionRecord* const kTables[] = {nexalis::cli::kConnectOptions, nexalis::cli::kChangeConnectionOptions,
                                       nexalis::cli::kProxyOptions};

const OptionRecord* Named(const OptionRecord* table, const std::string& name) {
  for (; table->name != nullptr; ++table) {
    if (name == table->name) return table;
  }
  return nullptr;
}

bool StartsWith(const std::string& text, const std::string& prefix) { return text.compare(0, prefix.size(), prefix) == 0; }

// The error line names an option word of the input, or a table option that
// an option word of the input (before any "=") abbreviates.
bool NamesTheInput(const std::string& error, const OptionRecord* table, const Arguments& arguments) {
  for (const std::string& argument : arguments) {
    if (!StartsWith(argument, "--")) continue;
    if (error.find(argument) != std::string::npos) return true;
    const std::string word = argument.substr(0, argument.find('='));
    for (const OptionRecord* record = table; record->name != nullptr; ++record) {
      if (StartsWith(record->name, word) && error.find(record->name) != std::string::npos) return true;
    }
  }
  return false;
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  if (size == 0) return 0;
  const OptionRecord* table = kTables[data[0] % (sizeof(kTables) / sizeof(kTables[0]))];
  Arguments arguments;
  if (size > 1) {
    const char* text = reinterpret_cast<const char*>(data + 1);
    const char* end = text + size - 1;
    for (;;) {
      const char* nul = static_cast<const char*>(std::memchr(text, 0, static_cast<size_t>(end - text)));
      arguments.emplace_back(text, nul == nullptr ? end : nul);
      if (nul == nullptr) break;
      text = nul + 1;
    }
  }

  nexalis::cli::CapturedOutput output;
  OptionTable options(table);
  if (!options.ParseOptions(arguments)) {
    const std::string error = output.Text();
    if (!StartsWith(error, "ERROR: ") || error.back() != '\n') std::abort();
    if (error.find('\n') != error.size() - 1) {
      // Only an argument with a line break of its own makes a second line.
      bool broken = false;
      for (const std::string& argument : arguments) broken = broken || argument.find('\n') != std::string::npos;
      if (!broken) std::abort();
    }
    if (!NamesTheInput(error, table, arguments)) std::abort();
    return 0;
  }
  if (!output.Text().empty()) std::abort();

  Arguments written;
  for (const auto& [name, value] : options.Parsed()) {
    const OptionRecord* record = Named(table, name);
    if (record == nullptr) std::abort();
    if (!record->takes_value && !value.empty()) std::abort();
    written.push_back(record->takes_value ? name + "=" + value : name);
  }
  for (const std::string& positional : options.Positional()) {
    if (StartsWith(positional, "--")) std::abort();
    written.push_back(positional);
  }
  OptionTable again(table);
  if (!again.ParseOptions(written)) std::abort();
  if (again.Parsed() != options.Parsed() || again.Positional() != options.Positional()) std::abort();
  if (!output.Text().empty()) std::abort();
  return 0;
}
