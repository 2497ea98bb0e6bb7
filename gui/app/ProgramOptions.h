// The application's command line:
//   Tarvelon [--no-setup] [--replay-events FILE]
// with two diagnostics for the process tests:
//   --screenshots DIR   each page shown is saved as DIR/<class name>.png
//   --state-file FILE   the shown page, the shared devices and the computers
//                       are written to FILE (JSON) after every change
//   --test-input DIR    clicks and screenshots asked for by files dropped
//                       into DIR (gui/app/TestInput.h)
// The events file is replayed only when named by its option.
#pragma once

#include <optional>
#include <string>
#include <vector>

namespace nexalis::gui {

struct ProgramOptions {
  bool noSetup = false;
  std::optional<std::string> replayEvents;
  std::optional<std::string> screenshots;
  std::optional<std::string> stateFile;
  std::optional<std::string> testInput;
};

constexpr char kProgramUsage[] =
    "usage: Tarvelon [--no-setup] [--replay-events FILE] [--screenshots DIR] [--state-file FILE] "
    "[--test-input DIR]";

// The options, or nothing with the reason in `error` (an unknown argument, a
// missing or empty value, an option given twice). Arguments Qt took for
// itself are gone by then.
std::optional<ProgramOptions> ParseProgramOptions(const std::vector<std::string>& args, std::string* error);

}  // namespace nexalis::gui
