// The log archive of the main menu's "Save Logs": every log file of the
// machine-wide log folder (the daemon's logs, and the command-line tool's
// when it ran as root) and of the user's log folder (the application's, and
// the tool's when the person ran it) packed by the system's zip into one
// archive, written to the file the person chose.
//
// Both folders may hold a file of the same name (the tool's "cli.log"), so
// each file goes into the archive under its folder's role: "system/<name>"
// and "user/<name>". zip takes them through links of those names in a
// temporary folder it runs in, and reads each file itself as this process's
// user; the folder is removed afterwards.
//
// Only regular files are packed: links and folders are left out (a link in a
// log folder must not pull another file into the archive). The names go
// after "--", so a file whose name starts with "-" is never read as an
// option. The archive comes from zip's standard output through a pipe and
// is written to the chosen file through a temporary file beside it, renamed
// over it when complete.
//
// A log file zip cannot read (the daemon's logs are readable by root only)
// does not cost the others: zip leaves it out and ends with status 18, the
// archive of the rest is saved, and the files missing from it are named to
// the caller, who tells the person. When no archive is written, the caller
// learns why and tells the person that too.
#pragma once

#include <chrono>
#include <functional>
#include <optional>
#include <string>
#include <vector>

#include "gui/app/NLHelper.h"

namespace nexalis::gui {

constexpr char kZipPath[] = "/usr/bin/zip";
// zip's exit status when some of the named files could not be read; the
// archive on its output holds the others.
constexpr int kZipSomeFilesUnreadable = 18;

// The log folders the archive takes, in order, and the folder each one's
// files go under in the archive.
constexpr char kSystemLogsEntry[] = "system";
constexpr char kUserLogsEntry[] = "user";
struct LogFolders {
  std::string daemon;       // "<root>/Library/Logs/Tarvelon": entries "system/..."
  std::string application;  // "<root><home>/Library/Logs/Tarvelon": entries "user/..."

  // The folders as this process's paths resolve them.
  static LogFolders current();
};

// The full paths of the regular files directly in the folder, sorted by
// name; nothing for a folder that cannot be listed.
std::vector<std::string> regularFilesIn(const std::string& folder);

// zip's arguments for these entries (paths relative to the folder zip runs
// in): "-o", "-", "--", then the entries.
std::vector<std::string> zipArguments(const std::vector<std::string>& entries);

// Writes the bytes to the path through a temporary file in the same folder,
// synced and renamed over the path; false (and the path untouched) when any
// step fails.
bool writeFileAtomically(const std::string& path, const std::string& bytes);

// The proposed file name: "Tarvelon logs at yyyy-MM-dd HH-mm-ss.zip" in
// local time.
std::string proposedLogArchiveName(std::chrono::system_clock::time_point now);

// The names of the entries of a ZIP archive, read from its central
// directory; nothing when the bytes are not an archive this reader knows
// (no end record, a directory out of bounds, ZIP64).
std::optional<std::vector<std::string>> zipEntryNames(const std::string& archive);

// Why no archive was written.
enum class LogArchiveFailure {
  none,            // the archive was written
  noLogFiles,      // neither folder holds a log file
  noFolder,        // the temporary folder zip runs in could not be made
  zipNotRun,       // zip is not there or could not be started
  zipFailed,       // zip ended with a status other than 0 and 18
  noArchive,       // zip's output is empty or holds no file
  noneReadable,    // zip could read none of the log files
  notWritten,      // the chosen file could not be written
};

// What saving the archive did.
struct LogArchiveResult {
  bool written = false;  // the chosen file holds the archive
  LogArchiveFailure failure = LogArchiveFailure::none;
  int zipStatus = 0;  // zip's exit status, when it ran
  // The log files that are not in the archive because zip could not read
  // them, full paths in the order they were listed.
  std::vector<std::string> unreadable;
};

class LogArchive {
 public:
  // Runs a program with arguments in a working directory and answers its
  // exit status and standard output; nothing when the program could not be
  // run.
  using RunTool = std::function<std::optional<TaskOutcome>(
      const std::string& program, const std::vector<std::string>& arguments, const std::string& workingDirectory)>;

  // The temporary folder zip runs in is made in `temporaryFolder` (empty:
  // the system's, TMPDIR or "/tmp").
  LogArchive(LogFolders folders, RunTool runTool, std::string temporaryFolder = std::string())
      : folders_(std::move(folders)), runTool_(std::move(runTool)), temporaryFolder_(std::move(temporaryFolder)) {}

  // Packs the log files into the file at path. Writes when zip ended with 0,
  // or with kZipSomeFilesUnreadable and an archive holding at least one
  // file; otherwise writes nothing and says why.
  LogArchiveResult saveTo(const std::string& path) const;

 private:
  LogFolders folders_;
  RunTool runTool_;
  std::string temporaryFolder_;
};

}  // namespace nexalis::gui
