// The log archive of the main menu's "Save Logs": every log file of the
// daemon (the machine-wide log folder) and of the application (the user's
// log folder) packed by the system's zip into one archive, written to the
// file the person chose.
//
// Only regular files are packed: links and folders are left out (a link in a
// log folder must not pull another file into the archive). The names go
// after "--", so a file whose name starts with "-" is never read as an
// option. The archive comes from zip's standard output through a pipe and
// is written to the chosen file through a temporary file beside it, renamed
// over it when complete.
#pragma once

#include <chrono>
#include <functional>
#include <optional>
#include <string>
#include <vector>

namespace nexalis::gui {

constexpr char kZipPath[] = "/usr/bin/zip";

// The log folders the archive takes, in order.
struct LogFolders {
  std::string daemon;       // "<root>/Library/Logs/Tarvelon"
  std::string application;  // "<root><home>/Library/Logs/Tarvelon"

  // The folders as this process's paths resolve them.
  static LogFolders current();
};

// The full paths of the regular files directly in the folder, sorted by
// name; nothing for a folder that cannot be listed.
std::vector<std::string> regularFilesIn(const std::string& folder);

// zip's arguments for these files: "-o", "-", "-j", "--", then the files.
std::vector<std::string> zipArguments(const std::vector<std::string>& files);

// Writes the bytes to the path through a temporary file in the same folder,
// synced and renamed over the path; false (and the path untouched) when any
// step fails.
bool writeFileAtomically(const std::string& path, const std::string& bytes);

// The proposed file name: "Tarvelon logs at yyyy-MM-dd HH-mm-ss.zip" in
// local time.
std::string proposedLogArchiveName(std::chrono::system_clock::time_point now);

class LogArchive {
 public:
  // Runs a program with arguments and answers its standard output; nothing
  // when the program failed.
  using RunTool = std::function<std::optional<std::string>(const std::string& program,
                                                           const std::vector<std::string>& arguments)>;

  LogArchive(LogFolders folders, RunTool runTool) : folders_(std::move(folders)), runTool_(std::move(runTool)) {}

  // Packs the log files into the file at path. Answers whether a file was
  // written: no log file at all, a failed zip or no output writes nothing.
  bool saveTo(const std::string& path) const;

 private:
  LogFolders folders_;
  RunTool runTool_;
};

}  // namespace nexalis::gui
