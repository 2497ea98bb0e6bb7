/*
 * Writes or removes the desktop file that starts the program at log-in. setEnabled picks write()
 * or remove(), and both work on filePath() inside the folder that was given or looked up by
 * defaultFolder(). Failures come back as false, and a failed write leaves an existing entry as it
 * was.
 */
#include "gui/app/LoginItem.h"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <cstdio>
#include <cstdlib>
#include <system_error>

namespace nexalis::gui {

namespace {

// Quotes an argument of the Exec key: inside double quotes, the characters
// '"', '`', '$' and '\' take a backslash; then, as every string value of the
// file, each backslash is doubled.
std::string QuoteExecArgument(const std::string& argument) {
  std::string quoted = "\"";
  for (char c : argument) {
    if (c == '"' || c == '`' || c == '$' || c == '\\') quoted += '\\';
    quoted += c;
  }
  quoted += '"';
  // The second pass also doubles the backslashes just added: /a$b becomes "/a\$b" and then
  // "/a\\$b", quotes included.
  std::string escaped;
  for (char c : quoted) {
    if (c == '\\') escaped += '\\';
    escaped += c;
  }
  return escaped;
}

bool WriteAll(int fd, const std::string& text) {
  size_t done = 0;
  while (done < text.size()) {
    // write() may take only part of the text, so the loop goes on from what is done. An
    // interrupted call is repeated.
    ssize_t n = ::write(fd, text.data() + done, text.size() - done);
    if (n < 0) {
      if (errno == EINTR) continue;
      return false;
    }
    done += static_cast<size_t>(n);
  }
  return true;
}

}  // namespace

XdgLoginItem::XdgLoginItem(std::filesystem::path program) : XdgLoginItem(std::move(program), defaultFolder()) {}

XdgLoginItem::XdgLoginItem(std::filesystem::path program, std::filesystem::path autostartFolder)
    : program_(std::move(program)), folder_(std::move(autostartFolder)) {}

std::filesystem::path XdgLoginItem::defaultFolder() {
  const char* config = std::getenv("XDG_CONFIG_HOME");
  // An unset, empty or relative value falls through to HOME.
  if (config != nullptr && config[0] == '/') return std::filesystem::path(config) / "autostart";
  const char* home = std::getenv("HOME");
  if (home != nullptr && home[0] == '/') return std::filesystem::path(home) / ".config" / "autostart";
  return {};
}

std::string XdgLoginItem::desktopEntry(const std::filesystem::path& program) {
  return "[Desktop Entry]\n"
         "Type=Application\n"
         "Name=Tarvelon\n"
         "Exec=" +
         QuoteExecArgument(program.string()) +
         "\n"
         "Terminal=false\n"
         "X-GNOME-Autostart-enabled=true\n";
}

bool XdgLoginItem::setEnabled(bool enabled) { return enabled ? write() : remove(); }

bool XdgLoginItem::write() const {
  // A path with a line break would end the Exec line early and start
  // another key.
  const std::string program = program_.string();
  if (folder_.empty() || !program_.is_absolute() || program.find_first_of("\r\n") != std::string::npos) return false;
  std::error_code error;
  // The return value is false for a folder that already exists, so success is judged by the error
  // code.
  std::filesystem::create_directories(folder_, error);
  if (error) return false;
  const std::filesystem::path target = filePath();
  // The temporary file lies in the target's own folder because rename() can't cross file systems.
  // mkstemp puts the chosen name into this string.
  std::string temporary = (folder_ / ".tarvelon.desktop.XXXXXX").string();
  int fd = ::mkstemp(temporary.data());
  if (fd < 0) return false;
  // mkstemp creates the file for its owner only, hence the wider mode. The data is synced before
  // the rename makes it the entry.
  bool ok = ::fchmod(fd, 0644) == 0 && WriteAll(fd, desktopEntry(program_)) && ::fsync(fd) == 0;
  // close() stands first so that it runs even after a failed step.
  ok = (::close(fd) == 0) && ok;
  if (ok) ok = ::rename(temporary.c_str(), target.c_str()) == 0;
  if (!ok) ::unlink(temporary.c_str());
  return ok;
}

bool XdgLoginItem::remove() const {
  if (folder_.empty()) return false;
  if (::unlink(filePath().c_str()) == 0) return true;
  return errno == ENOENT;
}

}  // namespace nexalis::gui
