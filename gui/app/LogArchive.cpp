#include "gui/app/LogArchive.h"

#include <dirent.h>
#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <cstring>
#include <ctime>
#include <memory>

#include "common/core/Logging.h"
#include "common/settings/Paths.h"
#include "platform/paths/SystemRoot.h"

namespace nexalis::gui {
namespace {

constexpr int kLogChannel = 0;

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

}  // namespace

LogFolders LogFolders::current() {
  using Settings::Paths;
  return LogFolders{nxplatform::SystemPath(Paths::kLogDirectory), Paths::GetHome() + Paths::kLogDirectory};
}

std::vector<std::string> regularFilesIn(const std::string& folder) {
  std::vector<std::string> files;
  std::unique_ptr<DIR, int (*)(DIR*)> dir(::opendir(folder.c_str()), ::closedir);
  if (!dir) return files;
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
  std::sort(files.begin(), files.end());
  return files;
}

std::vector<std::string> zipArguments(const std::vector<std::string>& files) {
  std::vector<std::string> arguments{"-o", "-", "-j", "--"};
  arguments.insert(arguments.end(), files.begin(), files.end());
  return arguments;
}

bool writeFileAtomically(const std::string& path, const std::string& bytes) {
  NX_LOGGER(kLogChannel);
  const size_t slash = path.rfind('/');
  const std::string folder = slash == std::string::npos ? "." : (slash == 0 ? "/" : path.substr(0, slash));
  const std::string name = slash == std::string::npos ? path : path.substr(slash + 1);
  if (name.empty()) {
    logger.Error("Cannot write '%s': not a file name", path.c_str());
    return false;
  }
  std::string temp = folder + "/." + name + ".XXXXXX";
  const int fd = ::mkstemp(temp.data());
  if (fd < 0) {
    logger.Error("Cannot write '%s': %s", path.c_str(), std::strerror(errno));
    return false;
  }
  const mode_t mask = ::umask(0);
  ::umask(mask);
  const bool written = ::fchmod(fd, 0666 & ~mask) == 0 && writeAll(fd, bytes) && ::fsync(fd) == 0;
  const int writeError = errno;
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
  std::strftime(stamp, sizeof stamp, "%Y-%m-%d %H-%M-%S", &local);
  return std::string("Tarvelon logs at ") + stamp + ".zip";
}

bool LogArchive::saveTo(const std::string& path) const {
  NX_LOGGER(kLogChannel);
  std::vector<std::string> files = regularFilesIn(folders_.daemon);
  std::vector<std::string> own = regularFilesIn(folders_.application);
  files.insert(files.end(), own.begin(), own.end());
  if (files.empty()) {
    logger.Info("No log files to save");
    return false;
  }
  const std::optional<std::string> archive = runTool_(kZipPath, zipArguments(files));
  if (!archive || archive->empty()) {
    logger.Warning("zip made no archive of %zu log files", files.size());
    return false;
  }
  return writeFileAtomically(path, *archive);
}

}  // namespace nexalis::gui
