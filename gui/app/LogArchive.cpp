/*
 * Collects the log files of two folders into one zip file. saveTo lists the regular files, links
 * them under their entry names in a staging folder, runs zip there and takes the archive from its
 * output. It then reads the archive's own directory to learn which files are absent, and puts the
 * bytes in place through a temporary file and a rename. Failures end the run early with a reason
 * in the result; some unreadable files do not, as long as one log made it into the archive.
 */
#include "gui/app/LogArchive.h"

#include <dirent.h>
#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <cstdint>
#include <cstring>
#include <ctime>
#include <filesystem>
#include <memory>
#include <system_error>
#include <utility>

#include "common/core/Logging.h"
#include "common/settings/Paths.h"
#include "platform/paths/SystemRoot.h"

namespace nexalis::gui {
namespace {

constexpr int kLogChannel = 0;

// write may take fewer bytes than asked, so the loop goes on from where it stopped, and a call
// interrupted by a signal is repeated. On failure errno is left for the caller's message.
bool writeAll(int fd, const std::string& bytes) {
  size_t done = 0;
  while (done < bytes.size()) {
    const ssize_t written = ::write(fd, bytes.data() + done, bytes.size() - done);
    if (written < 0) {
      if (errno == EINTR) continue;
      return false;
    }
    done += static_cast<size_t>(written);
  }
  return true;
}

// The little-endian number at the offset; the caller checks the bounds.
uint16_t le16(const std::string& bytes, size_t at) {
  // The bytes go through uint8_t first, since a signed char of 0x80 or more would spread its sign
  // over the high bits. The bytes 34 12 (hex) give 0x1234.
  return static_cast<uint16_t>(static_cast<uint8_t>(bytes[at]) | static_cast<uint8_t>(bytes[at + 1]) << 8);
}
uint32_t le32(const std::string& bytes, size_t at) {
  return uint32_t{le16(bytes, at)} | uint32_t{le16(bytes, at + 2)} << 16;
}

std::string baseName(const std::string& path) {
  const size_t slash = path.rfind('/');
  return slash == std::string::npos ? path : path.substr(slash + 1);
}

bool canOpen(const std::string& path) {
  // O_NOFOLLOW refuses a link put in the file's place, and O_NONBLOCK keeps the call from waiting
  // on a pipe.
  const int fd = ::open(path.c_str(), O_RDONLY | O_NOFOLLOW | O_NONBLOCK | O_CLOEXEC);
  if (fd < 0) return false;
  ::close(fd);
  return true;
}

// One log file and its name in the archive ("system/cli.log").
struct LogEntry {
  std::string file;
  std::string name;
};

// The folder zip runs in: a folder of this process's own (mode 0700) in the
// temporary folder, holding one link per log file under its entry name.
// Removed with everything in it when it goes; links are removed as links,
// never followed.
class StagingFolder {
 public:
  explicit StagingFolder(std::string parent) {
    NX_LOGGER(kLogChannel);
    if (parent.empty()) {
      std::error_code error;
      parent = std::filesystem::temp_directory_path(error).string();
      if (error) parent = "/tmp";
    }
    std::string pattern = parent + "/tarvelon-logs.XXXXXX";
    // mkdtemp writes the final name over the X's in pattern. On failure path_ stays empty, which
    // is what made() and the destructor go by.
    if (::mkdtemp(pattern.data()) == nullptr) {
      logger.Error("Cannot make a folder for the log archive in '%s': %s", parent.c_str(), std::strerror(errno));
      return;
    }
    path_ = pattern;
  }
  ~StagingFolder() {
    if (path_.empty()) return;
    std::error_code ignored;
    std::filesystem::remove_all(path_, ignored);
  }
  // Two objects with the same path would both remove the folder, the first while the other still
  // needs it.
  StagingFolder(const StagingFolder&) = delete;
  StagingFolder& operator=(const StagingFolder&) = delete;

  bool made() const { return !path_.empty(); }
  const std::string& path() const { return path_; }

  // Links each entry's name to its file; false (with a line) when one
  // cannot be made.
  bool link(const std::vector<LogEntry>& entries) {
    NX_LOGGER(kLogChannel);
    // The role folders come first, because entry names start with them and symlink makes no parent
    // folders. mkdir fails on an existing folder, so link can succeed only once per object.
    for (const char* role : {kSystemLogsEntry, kUserLogsEntry}) {
      if (::mkdir((path_ + "/" + role).c_str(), 0700) != 0) {
        logger.Error("Cannot make '%s/%s': %s", path_.c_str(), role, std::strerror(errno));
        return false;
      }
    }
    for (const LogEntry& entry : entries) {
      // A relative target would be looked up from the link's own folder, so the log folders have
      // to be absolute paths.
      if (::symlink(entry.file.c_str(), (path_ + "/" + entry.name).c_str()) != 0) {
        logger.Error("Cannot link '%s' for the log archive: %s", entry.file.c_str(), std::strerror(errno));
        return false;
      }
    }
    return true;
  }

 private:
  std::string path_;
};

}  // namespace

LogFolders LogFolders::current() {
  using Settings::Paths;
  // Nothing is put between the home folder and kLogDirectory, so the slash has to come from one of
  // them.
  return LogFolders{nxplatform::SystemPath(Paths::kLogDirectory), Paths::GetHome() + Paths::kLogDirectory};
}

std::vector<std::string> regularFilesIn(const std::string& folder) {
  std::vector<std::string> files;
  // A folder that cannot be opened counts as one without files.
  std::unique_ptr<DIR, int (*)(DIR*)> dir(::opendir(folder.c_str()), ::closedir);
  if (!dir) return files;
  // The descriptor belongs to dir and is closed with it.
  const int dirFd = ::dirfd(dir.get());
  while (const dirent* entry = ::readdir(dir.get())) {
    const std::string name = entry->d_name;
    if (name == "." || name == "..") continue;
    struct stat info {};
    // lstat through the folder: a link is seen as the link, not its target.
    if (::fstatat(dirFd, entry->d_name, &info, AT_SYMLINK_NOFOLLOW) != 0) continue;
    if (!S_ISREG(info.st_mode)) continue;
    files.push_back(folder + "/" + name);
  }
  // readdir promises no order; sorting gives the archive a steady one.
  std::sort(files.begin(), files.end());
  return files;
}

std::vector<std::string> zipArguments(const std::vector<std::string>& entries) {
  // The archive name "-" sends the archive to standard output, and "--" ends the options. There is
  // no -y, so zip stores the files behind the links, not the links.
  std::vector<std::string> arguments{"-o", "-", "--"};
  arguments.insert(arguments.end(), entries.begin(), entries.end());
  return arguments;
}

bool writeFileAtomically(const std::string& path, const std::string& bytes) {
  NX_LOGGER(kLogChannel);
  const size_t slash = path.rfind('/');
  // "logs.zip" gives the folder ".", "/logs.zip" gives "/", and "a/logs.zip" gives "a". A path
  // ending in a slash leaves no name and is refused below.
  const std::string folder = slash == std::string::npos ? "." : (slash == 0 ? "/" : path.substr(0, slash));
  const std::string name = slash == std::string::npos ? path : path.substr(slash + 1);
  if (name.empty()) {
    logger.Error("Cannot write '%s': not a file name", path.c_str());
    return false;
  }
  // The temporary file lies in the target's folder because rename cannot cross file systems. Until
  // the rename, an existing file at the path stays as it was.
  std::string temp = folder + "/." + name + ".XXXXXX";
  const int fd = ::mkstemp(temp.data());
  if (fd < 0) {
    logger.Error("Cannot write '%s': %s", path.c_str(), std::strerror(errno));
    return false;
  }
  // The mask can be read only by setting it, so it is put back at once.
  const mode_t mask = ::umask(0);
  ::umask(mask);
  // mkstemp makes the file with mode 0600; this gives it the mode of an ordinarily created file,
  // such as 0644 with a mask of 022. fsync comes before the rename, so that the new name does not
  // stand for data that never reached the disk.
  const bool written = ::fchmod(fd, 0666 & ~mask) == 0 && writeAll(fd, bytes) && ::fsync(fd) == 0;
  const int writeError = errno;
  // close stands first so that it runs whether or not the writing worked. It may change errno,
  // hence the copy above.
  if (::close(fd) != 0 || !written) {
    logger.Error("Cannot write '%s': %s", path.c_str(), std::strerror(written ? errno : writeError));
    ::unlink(temp.c_str());
    return false;
  }
  if (::rename(temp.c_str(), path.c_str()) != 0) {
    logger.Error("Cannot write '%s': %s", path.c_str(), std::strerror(errno));
    ::unlink(temp.c_str());
    return false;
  }
  return true;
}

std::string proposedLogArchiveName(std::chrono::system_clock::time_point now) {
  const std::time_t seconds = std::chrono::system_clock::to_time_t(now);
  std::tm local {};
  ::localtime_r(&seconds, &local);
  char stamp[32];
  // Hyphens stand in the time where colons would be usual, which keeps the name usable on file
  // systems that forbid colons.
  std::strftime(stamp, sizeof stamp, "%Y-%m-%d %H-%M-%S", &local);
  return std::string("Tarvelon logs at ") + stamp + ".zip";
}

LogArchiveResult LogArchive::saveTo(const std::string& path) const {
  NX_LOGGER(kLogChannel);
  LogArchiveResult result;
  // Keeps what the result already holds, so a late failure still carries zip's status and the
  // unreadable files.
  auto failed = [&result](LogArchiveFailure failure) {
    result.failure = failure;
    return result;
  };
  std::vector<LogEntry> entries;
  for (const auto& [folder, role] : {std::pair<const std::string&, const char*>{folders_.daemon, kSystemLogsEntry},
                                     std::pair<const std::string&, const char*>{folders_.application, kUserLogsEntry}}) {
    for (const std::string& file : regularFilesIn(folder)) {
      entries.push_back(LogEntry{file, std::string(role) + "/" + baseName(file)});
    }
  }
  if (entries.empty()) {
    logger.Info("No log files to save");
    return failed(LogArchiveFailure::noLogFiles);
  }
  // Lives until saveTo returns, so the links are there for as long as zip runs.
  StagingFolder staging(temporaryFolder_);
  if (!staging.made() || !staging.link(entries)) return failed(LogArchiveFailure::noFolder);
  std::vector<std::string> names;
  for (const LogEntry& entry : entries) names.push_back(entry.name);
  const std::optional<TaskOutcome> zip = runTool_(kZipPath, zipArguments(names), staging.path());
  if (!zip) {
    logger.Warning("zip could not be run for %zu log files", entries.size());
    return failed(LogArchiveFailure::zipNotRun);
  }
  result.zipStatus = zip->status;
  // kZipSomeFilesUnreadable is let through: the archive may still hold the other files, and the
  // check below finds which are absent.
  if (zip->status != 0 && zip->status != kZipSomeFilesUnreadable) {
    logger.Warning("zip ended with %d; its output of %zu bytes is dropped", zip->status, zip->output.size());
    return failed(LogArchiveFailure::zipFailed);
  }
  if (zip->output.empty()) {
    logger.Warning("zip made no archive of %zu log files", entries.size());
    return failed(LogArchiveFailure::noArchive);
  }
  // zip takes each file under its entry name: a file whose name is not in
  // the archive could not be read. Without a readable directory, the files
  // this process cannot open are taken for those zip could not read.
  const std::optional<std::vector<std::string>> listed = zipEntryNames(zip->output);
  if (!listed) logger.Warning("zip's archive of %zu bytes cannot be listed", zip->output.size());
  for (const LogEntry& entry : entries) {
    const bool missing =
        listed ? std::find(listed->begin(), listed->end(), entry.name) == listed->end() : !canOpen(entry.file);
    if (missing) result.unreadable.push_back(entry.file);
  }
  for (const std::string& file : result.unreadable) logger.Warning("Log file '%s' could not be read", file.c_str());
  // entries is not empty here, so equal counts mean that not one file was found readable.
  // Otherwise the partial archive is saved and the result names the missing files.
  if (result.unreadable.size() == entries.size()) {
    logger.Warning("None of %zu log files could be read; nothing is saved", entries.size());
    return failed(LogArchiveFailure::noneReadable);
  }
  result.written = writeFileAtomically(path, zip->output);
  if (!result.written) result.failure = LogArchiveFailure::notWritten;
  return result;
}

std::optional<std::vector<std::string>> zipEntryNames(const std::string& archive) {
  // End of central directory record (22 bytes, little-endian, then a comment
  // of up to 65535 bytes): 0 signature 0x06054b50 (4), 4 disk (2), 6 disk of
  // the directory (2), 8 entries on this disk (2), 10 entries (2), 12
  // directory size (4), 16 directory offset (4), 20 comment length (2).
  constexpr uint32_t kEndSignature = 0x06054b50;
  constexpr size_t kEndBytes = 22;
  constexpr size_t kMaxCommentBytes = 0xFFFF;
  // Central directory header (46 bytes, then name, extra, comment): 0
  // signature 0x02014b50 (4), 28 name length (2), 30 extra length (2), 32
  // comment length (2).
  constexpr uint32_t kHeaderSignature = 0x02014b50;
  constexpr size_t kHeaderBytes = 46;
  constexpr uint16_t kZip64Count = 0xFFFF;
  constexpr uint32_t kZip64Offset = 0xFFFFFFFF;

  // Shorter input cannot hold the end record, and the subtraction below would wrap.
  if (archive.size() < kEndBytes) return std::nullopt;
  size_t end = archive.size() - kEndBytes;
  const size_t lowest = end > kMaxCommentBytes ? end - kMaxCommentBytes : 0;
  // Searches backwards from the last place where the record fits. The comment length must reach
  // exactly to the end of the archive, so a stray signature is seldom taken for the record: in 122
  // bytes without a comment, end is 100 and 100 + 22 + 0 = 122.
  while (le32(archive, end) != kEndSignature || end + kEndBytes + le16(archive, end + 20) != archive.size()) {
    if (end == lowest) return std::nullopt;
    --end;
  }
  const uint16_t count = le16(archive, end + 10);
  const uint32_t size = le32(archive, end + 12);
  const uint32_t offset = le32(archive, end + 16);
  // Full-value fields mean that the real numbers are in ZIP64 records, which are not read here.
  // The directory also has to end before the end record.
  if (count == kZip64Count || offset == kZip64Offset || size_t{offset} + size > end) return std::nullopt;
  std::vector<std::string> names;
  size_t at = offset;
  for (uint16_t i = 0; i < count; ++i) {
    // The bounds are checked before the signature is read, so le32 stays inside the directory.
    if (at + kHeaderBytes > size_t{offset} + size || le32(archive, at) != kHeaderSignature) return std::nullopt;
    const size_t nameBytes = le16(archive, at + 28);
    // The name "system/cli.log" (14 bytes) without extra or comment puts the next header 46 + 14 =
    // 60 bytes further on.
    const size_t next = at + kHeaderBytes + nameBytes + le16(archive, at + 30) + le16(archive, at + 32);
    if (next > size_t{offset} + size) return std::nullopt;
    names.push_back(archive.substr(at + kHeaderBytes, nameBytes));
    at = next;
  }
  return names;
}

}  // namespace nexalis::gui
