#include "common/core/Logging.h"

#include <fcntl.h>
#include <sys/file.h>
#include <sys/stat.h>
#include <sys/time.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <cstring>
#include <ctime>
#include <mutex>
#include <string_view>

#include "common/core/Tools.h"
#include "common/core/WorkLoop.h"

namespace nexalis::Core::Logging {

namespace {

bool SameFile(const struct stat& a, const struct stat& b) { return a.st_dev == b.st_dev && a.st_ino == b.st_ino; }

const char* LevelTag(int level) {
  switch (level) {
    case kError: return "ERR";
    case kWarning: return "WAR";
    case kInfo: return "INF";
    case kDebug: return "DBG";
    case kVerbose: return "VRB";
    default: return "???";
  }
}

// Drops `prefix` from the front of `text` when at least two characters follow.
void DropPrefix(std::string& text, std::string_view prefix) {
  if (text.size() >= prefix.size() + 2 && std::string_view(text).substr(0, prefix.size()) == prefix) {
    text.erase(0, prefix.size());
  }
}

// Bytes a character takes once escaped: control characters become "\n",
// "\r", "\t" or "\xHH".
size_t EscapedWidth(unsigned char c) {
  if (c >= 0x20 && c != 0x7f) return 1;
  return c == '\n' || c == '\r' || c == '\t' ? 2 : 4;
}

// Writes the escape of `c` (EscapedWidth(c) bytes) at `out`.
void WriteEscaped(unsigned char c, char* out) {
  static constexpr char kHex[] = "0123456789ABCDEF";
  switch (EscapedWidth(c)) {
    case 1:
      out[0] = static_cast<char>(c);
      return;
    case 2:
      out[0] = '\\';
      out[1] = c == '\n' ? 'n' : c == '\r' ? 'r' : 't';
      return;
    default:
      out[0] = '\\';
      out[1] = 'x';
      out[2] = kHex[c >> 4];
      out[3] = kHex[c & 15];
  }
}

// Escapes the control characters of text[0, length) in place, within
// `capacity` bytes (what no longer fits is cut); the new length.
size_t EscapeInPlace(char* text, size_t length, size_t capacity) {
  size_t kept = 0;
  size_t escaped = 0;
  for (; kept < length; ++kept) {
    const size_t width = EscapedWidth(static_cast<unsigned char>(text[kept]));
    if (escaped + width > capacity) break;
    escaped += width;
  }
  if (escaped == kept) return kept;  // nothing to escape
  size_t out = escaped;
  for (size_t i = kept; i-- > 0;) {
    const unsigned char c = static_cast<unsigned char>(text[i]);
    out -= EscapedWidth(c);
    WriteEscaped(c, text + out);
  }
  return escaped;
}

// The line of one call (stamp, level, thread, name, message, "\n") into
// `line`; its length, 0 when there is nothing to write.
size_t FormatLine(char (&line)[kLineBufferBytes], int level, const char* name, const char* format, va_list args) {
  struct timeval tv {};
  gettimeofday(&tv, nullptr);
  struct tm local {};
  const time_t seconds = tv.tv_sec;
  localtime_r(&seconds, &local);
  char stamp[64];
  std::snprintf(stamp, sizeof(stamp), "%04d%02d%02d.%02d%02d%02d.%03ld", local.tm_year + 1900, local.tm_mon + 1,
                local.tm_mday, local.tm_hour, local.tm_min, local.tm_sec, static_cast<long>(tv.tv_usec / 1000));

  const char* thread = Tools::GetThreadName();
  const int thread_len = static_cast<int>(strnlen(thread, Tools::kThreadNameBytes));
  const uint8_t iteration = WorkLoop::GetCurrentWorkLoopIteration();
  int header;
  if (iteration != 0) {
    header = std::snprintf(line, sizeof(line), "%s %s %38.*s %.2hhX %-50s ", stamp, LevelTag(level), thread_len,
                           thread, iteration, name ? name : "");
  } else {
    header = std::snprintf(line, sizeof(line), "%s %s %38.*s -- %-50s ", stamp, LevelTag(level), thread_len, thread,
                           name ? name : "");
  }
  constexpr int kRoom = static_cast<int>(kLineBufferBytes) - 2;  // keeps room for "\n" and the zero
  if (header <= 0 || header >= kRoom) return 0;

  const size_t room = static_cast<size_t>(kRoom - header);
  int message = std::vsnprintf(line + header, room, format, args);
  if (message < 0) {
    if (std::strlen(format) < static_cast<size_t>(32734 - header)) {
      message = std::snprintf(line + header, room, "<buffer overflow error>: %s", format);
    } else {
      message = std::snprintf(line + header, room, "<buffer overflow error ...>");
    }
    if (message < 0) {
      message = 0;
      line[header] = '\0';
    }
  }
  // A message holding a zero byte ends there: no zero byte reaches the file.
  size_t text = strnlen(line + header, std::min(static_cast<size_t>(message), room - 1));
  // Whatever a message holds (a text from outside among it), one call
  // writes one line: control characters, a newline among them, are escaped.
  text = EscapeInPlace(line + header, text, room - 1);
  size_t length = static_cast<size_t>(header) + text;
  line[length++] = '\n';
  line[length] = '\0';
  return length;
}

}  // namespace

std::string Excerpt(std::string_view text, size_t max_chars) {
  const bool cut = text.size() > max_chars;
  if (cut) {
    text = text.substr(0, max_chars);
    // Not in the middle of a UTF-8 sequence: a last one that is not whole
    // goes.
    size_t start = text.size();
    while (start > 0 && (static_cast<unsigned char>(text[start - 1]) & 0xC0) == 0x80) --start;
    if (start > 0) {
      const unsigned char lead = static_cast<unsigned char>(text[start - 1]);
      const size_t length = lead >= 0xF0 ? 4 : lead >= 0xE0 ? 3 : lead >= 0xC0 ? 2 : 1;
      if (start - 1 + length > text.size()) text = text.substr(0, start - 1);
    }
  }
  std::string shown;
  shown.reserve(text.size() + 3);
  char escape[4];
  for (const char c : text) {
    if (c == '\\') {
      shown += "\\\\";
      continue;
    }
    const size_t width = EscapedWidth(static_cast<unsigned char>(c));
    WriteEscaped(static_cast<unsigned char>(c), escape);
    shown.append(escape, width);
  }
  if (cut) shown += "...";
  return shown;
}

Data& GetData() {
  static Data* data = new Data();  // never destroyed: loggers may run at exit
  return *data;
}

namespace detail {

std::atomic<int> mirrored_levels[kMirroredChannels];

int GetUnmirroredLevel(int channel) {
  Data& data = GetData();
  std::shared_lock<std::shared_mutex> lock(data.lock);
  auto it = data.levels.find(channel);
  return it == data.levels.end() ? 0 : it->second;
}

}  // namespace detail

void SetLevel(int level, int channel) {
  Data& data = GetData();
  std::unique_lock<std::shared_mutex> lock(data.lock);
  data.levels[channel] = level;
  if (channel >= 0 && channel < kMirroredChannels) {
    detail::mirrored_levels[channel].store(level, std::memory_order_relaxed);
  }
}

void AddWriter(Writer* writer, int channel) {
  if (writer == nullptr) return;
  Data& data = GetData();
  std::unique_lock<std::shared_mutex> lock(data.lock);
  data.writers[channel].insert(writer);
}

bool Initialized() {
  Data& data = GetData();
  std::shared_lock<std::shared_mutex> lock(data.lock);
  if (!data.levels.empty()) return true;
  for (const auto& [channel, set] : data.writers) {
    if (!set.empty()) return true;
  }
  return false;
}

std::string ShortenName(const char* pretty_name) {
  if (pretty_name == nullptr || *pretty_name == '\0') return {};
  std::string text(pretty_name);
  const size_t blank = text.find(' ');
  const size_t paren = text.find('(');
  const bool had_paren = paren != std::string::npos;
  if (blank == std::string::npos || !had_paren || paren > blank) {
    DropPrefix(text, "static ");
    DropPrefix(text, "virtual ");
    DropPrefix(text, "const ");
    const size_t first_blank = text.find(' ');
    if (first_blank != std::string::npos && text.size() >= first_blank + 1 + 2) {
      text.erase(0, first_blank + 1);
    }
    DropPrefix(text, "*");
    DropPrefix(text, "&");
  }
  if (had_paren) {
    const size_t open = text.find('(');
    if (open != std::string::npos) text.resize(std::min(open, kMaxShortNameChars));
  }
  DropPrefix(text, "class ");
  DropPrefix(text, "struct ");
  DropPrefix(text, "nexalis::");
  return text;
}

Logger::Logger(const char* pretty_name, int channel)
    : own_name_(ShortenName(pretty_name)), name_(&own_name_), channel_(channel), level_(Logging::GetLevel(channel)) {}

Logger::Logger(const Logger& other)
    : own_name_(other.own_name_),
      name_(other.name_ == &other.own_name_ ? &own_name_ : other.name_),
      channel_(other.channel_),
      level_(other.level_) {}

Logger& Logger::operator=(const Logger& other) {
  if (this == &other) return *this;
  own_name_ = other.own_name_;
  name_ = other.name_ == &other.own_name_ ? &own_name_ : other.name_;
  channel_ = other.channel_;
  level_ = other.level_;
  return *this;
}

#define NX_LOG_AT(lvl)                       \
  do {                                       \
    if (level_ < (lvl)) return;              \
    va_list args;                            \
    va_start(args, format);                  \
    VLog((lvl), name_->c_str(), format, args); \
    va_end(args);                            \
  } while (0)

void Logger::Error(const char* format, ...) { NX_LOG_AT(kError); }
void Logger::Warning(const char* format, ...) { NX_LOG_AT(kWarning); }
void Logger::Info(const char* format, ...) { NX_LOG_AT(kInfo); }
void Logger::Debug(const char* format, ...) { NX_LOG_AT(kDebug); }
void Logger::Verbose(const char* format, ...) { NX_LOG_AT(kVerbose); }

#undef NX_LOG_AT

void Logger::Log(int level, const char* format, ...) {
  if (level_ < level) return;
  va_list args;
  va_start(args, format);
  VLog(level, name_->c_str(), format, args);
  va_end(args);
}

void Logger::LogV(int level, const char* format, va_list args) { VLog(level, name_->c_str(), format, args); }

void Logger::VLog(int level, const char* name, const char* format, va_list args) {
  if (level_ < level) return;
  WriteToChannel(channel_, level, name, format, args);
}

void WriteToChannel(int channel, int level, const char* name, const char* format, va_list args) {
  Data& data = GetData();
  std::shared_lock<std::shared_mutex> lock(data.lock);
  auto it = data.writers.find(channel);
  if (it == data.writers.end()) return;
  for (Writer* writer : it->second) {
    va_list copy;
    va_copy(copy, args);
    writer->VLog(level, name, format, copy);
    va_end(copy);
  }
}

FileWriter::~FileWriter() { CloseLocked(); }

void FileWriter::CloseLocked() {
  if (fd_ >= 0 && owned_) ::close(fd_);
  fd_ = -1;
  owned_ = false;
}

bool FileWriter::WriteLocked(const char* line, size_t length) {
  while (length > 0) {
    const ssize_t written = ::write(fd_, line, length);
    if (written < 0) {
      if (errno == EINTR) continue;
      return false;
    }
    if (written == 0) return false;
    line += written;
    length -= static_cast<size_t>(written);
  }
  return true;
}

int FileWriter::OpenFileAndGetItsSize(const std::filesystem::path& path) {
  CloseLocked();
  open_error_ = 0;
  // A root process keeps its logs private: they name users, devices and peers.
  // Others create it as fopen("a") would. A symbolic link is never followed
  // (a root process would write wherever it points) and anything but a
  // regular file is refused (opening a FIFO would block).
  const bool root = geteuid() == 0;
  const int fd = ::open(path.c_str(), O_RDWR | O_APPEND | O_CREAT | O_CLOEXEC | O_NOFOLLOW | O_NONBLOCK,
                        root ? kPrivateLogMode : kUserLogMode);
  if (fd < 0) {
    open_error_ = errno;
    return 0;
  }
  struct stat st {};
  const bool examined = ::fstat(fd, &st) == 0;
  if (!examined || !S_ISREG(st.st_mode)) {
    open_error_ = examined ? EINVAL : errno;
    ::close(fd);
    return 0;
  }
  // A log left readable by others (made under another umask) is made private.
  if (root && st.st_uid == 0 && (st.st_mode & 077) != 0) ::fchmod(fd, kPrivateLogMode);
  ::fcntl(fd, F_SETFL, ::fcntl(fd, F_GETFL) & ~O_NONBLOCK);
  fd_ = fd;
  owned_ = true;
  return static_cast<int>(static_cast<uint32_t>(st.st_size));
}

void FileWriter::SetFilename(const std::filesystem::path& path) {
  std::unique_lock<std::shared_mutex> lock(lock_);
  SetFilenameLocked(path);
}

void FileWriter::SetFilenameLocked(const std::filesystem::path& path) {
  CloseLocked();
  size_ = OpenFileAndGetItsSize(path);
}

void FileWriter::VLog(int level, const char* name, const char* format, va_list args) {
  {
    // The descriptor changes under the exclusive lock during rotation.
    std::shared_lock<std::shared_mutex> lock(lock_);
    if (fd_ < 0) return;
  }
  char line[kLineBufferBytes];
  const size_t length = FormatLine(line, level, name, format, args);
  if (length == 0) return;
  std::shared_lock<std::shared_mutex> lock(lock_);
  if (fd_ < 0) return;
  if (WriteLocked(line, length)) size_ += static_cast<int>(length);
}

RotatingFileWriter::RotatingFileWriter(std::filesystem::path directory, std::filesystem::path stem,
                                       std::filesystem::path extension, int max_bytes, int backups)
    : directory_(std::move(directory)),
      stem_(std::move(stem)),
      extension_(std::move(extension)),
      max_bytes_(max_bytes),
      backups_(backups) {
  std::unique_lock<std::shared_mutex> lock(lock_);
  SetFilenameLocked(GetFullPath());
  if (size_ >= max_bytes_) RotateLocked();
}

std::filesystem::path RotatingFileWriter::GetFullPath() const {
  std::filesystem::path path = directory_ / stem_;
  path += extension_;
  return path;
}

std::filesystem::path RotatingFileWriter::GetBackupPath(int n) const {
  if (n == 0) return GetFullPath();
  std::filesystem::path path = directory_ / stem_;
  path += "." + std::to_string(n);
  path += extension_;
  return path;
}

void RotatingFileWriter::TruncateFile(const std::filesystem::path& path) {
  // As fopen("wb"), but never through a symbolic link.
  const int fd = ::open(path.c_str(), O_WRONLY | O_CREAT | O_TRUNC | O_CLOEXEC | O_NOFOLLOW | O_NONBLOCK,
                        geteuid() == 0 ? kPrivateLogMode : kUserLogMode);
  if (fd >= 0) ::close(fd);
}

void RotatingFileWriter::Rotate() {
  std::unique_lock<std::shared_mutex> lock(lock_);
  RotateLocked();
}

void RotatingFileWriter::RotateIfAboveMaximum() {
  std::unique_lock<std::shared_mutex> lock(lock_);
  // Another thread may have rotated between our size test and this lock.
  if (size_ <= max_bytes_) return;
  RotateLocked();
}

// Several processes may write one file, each with a writer of its own (every
// nxcli run writes cli.log). A rotation is made under an exclusive lock on
// the live file, and only of the file this writer writes: when another
// writer rotated first, this one moves to the live file that writer made and
// rotates it only when that one is full too. So each fill is rotated once
// however many writers saw it full, and no backup is made of a file just
// begun. The lock is only tried: a writer that finds it taken writes on
// (into the file being rotated, which is kept as backup 1) and looks again
// at its next line, so no writer ever waits for another.
void RotatingFileWriter::RotateLocked() {
  const std::filesystem::path live = GetFullPath();
  const int lock_fd = ::open(live.c_str(), O_RDONLY | O_CLOEXEC | O_NOFOLLOW | O_NONBLOCK);
  if (lock_fd < 0) {
    // No live file (between another writer's rename and its open), or one
    // that is refused: the open decides.
    SetFilenameLocked(live);
    return;
  }
  struct stat locked {};
  struct stat named {};
  if (::flock(lock_fd, LOCK_EX | LOCK_NB) != 0 || ::fstat(lock_fd, &locked) != 0) {
    ::close(lock_fd);
    return;
  }
  if (!S_ISREG(locked.st_mode) || ::stat(live.c_str(), &named) != 0 || !SameFile(named, locked)) {
    // Rotated by another writer between the open and the lock, or no log
    // file at all: the open decides.
    ::close(lock_fd);
    SetFilenameLocked(live);
    return;
  }
  struct stat held {};
  if (fd_ < 0 || ::fstat(fd_, &held) != 0 || !SameFile(held, locked)) {
    // Another writer rotated: this one writes to the live file it made.
    SetFilenameLocked(live);
    if (size_ <= max_bytes_) {
      ::close(lock_fd);
      return;
    }
  }
  CloseLocked();
  std::error_code ec;
  for (int n = backups_; n >= 1; --n) {
    const auto older = GetBackupPath(n);
    const auto newer = GetBackupPath(n - 1);
    if (std::filesystem::exists(older, ec)) std::filesystem::remove(older, ec);
    if (std::filesystem::exists(newer, ec)) std::filesystem::rename(newer, older, ec);
  }
  // Without backups (or when the rename failed) the live file is emptied; a
  // live file another writer has just made is left as it is.
  if (::stat(live.c_str(), &named) == 0 && SameFile(named, locked)) TruncateFile(live);
  SetFilenameLocked(live);
  ::close(lock_fd);
}

void RotatingFileWriter::VLog(int level, const char* name, const char* format, va_list args) {
  {
    std::shared_lock<std::shared_mutex> lock(lock_);
    if (fd_ < 0) return;
  }
  char line[kLineBufferBytes];
  const size_t length = FormatLine(line, level, name, format, args);
  if (length == 0) return;
  // Writes the line under the writer's lock (shared or exclusive) and takes
  // the size from the file, which other processes may write too: the
  // append leaves the offset at the file's end.
  auto write = [this, &line, length] {
    if (!WriteLocked(line, length)) return;
    const off_t end = ::lseek(fd_, 0, SEEK_CUR);
    size_ = end >= 0 ? static_cast<int>(static_cast<uint32_t>(end)) : size_ + static_cast<int>(length);
  };
  {
    std::shared_lock<std::shared_mutex> lock(lock_);
    if (fd_ < 0) return;
    write();
  }
  if (size_ <= max_bytes_) return;
  {
    // A file another writer removed (its oldest backup, after rotations this
    // writer had not seen yet) was a full one, so it is seen here: the line
    // that went to it goes again, into the live file.
    std::unique_lock<std::shared_mutex> lock(lock_);
    struct stat st {};
    if (fd_ >= 0 && ::fstat(fd_, &st) == 0 && st.st_nlink == 0) {
      SetFilenameLocked(GetFullPath());
      if (fd_ >= 0) write();
    }
  }
  if (size_ > max_bytes_) RotateIfAboveMaximum();
}

RotatingFileWriter* CreateRotatingFileWriter(const std::filesystem::path& file, int max_bytes, int backups) {
  const std::string name = file.filename().string();
  std::string stem = name;
  std::string extension;
  const size_t dot = name.rfind('.');
  if (name != "." && name != ".." && dot != std::string::npos) {
    stem = name.substr(0, dot);
    extension = name.substr(dot);
  }
  return new RotatingFileWriter(file.parent_path(), stem, extension, max_bytes, backups);
}

RotatingFileWriter* CreateRotatingFileWriter(const std::filesystem::path& directory, const char* stem,
                                             const char* extension, int max_bytes, int backups) {
  return new RotatingFileWriter(directory, stem ? stem : "", extension ? extension : "", max_bytes, backups);
}

FileWriter* GetStderrWriter() {
  static FileWriter* writer = new FileWriter(stderr);
  return writer;
}

}  // namespace nexalis::Core::Logging
