// Process-wide logging: one registry of channels, each with a level and a set
// of writers. A function makes a Logger on its stack from its pretty name and
// a channel and logs printf-style; the level test uses the level read when the
// logger was made, so a disabled line costs one comparison. NX_LOGGER keeps
// the shortened name in a static call site, shortened once, and the levels of
// the low channels are mirrored in atomics, so making a logger takes no lock
// and allocates nothing.
//
// Line: "<time> <tag> <thread, 38 cols> <iteration|--> <name, 50 cols> <msg>\n"
// with time "%04d%02d%02d.%02d%02d%02d.%03ld" (local time, milliseconds).
#pragma once

#include <atomic>
#include <cstdarg>
#include <cstdio>
#include <filesystem>
#include <map>
#include <memory>
#include <set>
#include <shared_mutex>
#include <string>
#include <string_view>

namespace nexalis::Core::Logging {

enum Level : int { kError = 1, kWarning = 2, kInfo = 3, kDebug = 4, kVerbose = 5 };

constexpr size_t kLineBufferBytes = 32768;  // one formatted line, on the stack
constexpr size_t kMaxShortNameChars = 127;
constexpr unsigned kPrivateLogMode = 0600;  // log files of a root process
constexpr unsigned kUserLogMode = 0666;     // others', less the umask

class Writer {
 public:
  virtual ~Writer() = default;
  // Writes one message. Called under the registry's shared lock: a writer
  // must not call SetLevel or AddWriter.
  virtual void VLog(int level, const char* name, const char* format, va_list args) = 0;
};

// The registry. Writers are not owned: once added they must live until the
// process ends.
struct Data {
  std::shared_mutex lock;
  std::map<int, int> levels;
  std::map<int, std::set<Writer*>> writers;
};

Data& GetData();

// Channels below this number have their level in a lock-free mirror; others
// are looked up in the registry under its lock.
constexpr int kMirroredChannels = 64;

namespace detail {
// Written under the registry's exclusive lock together with the map.
extern std::atomic<int> mirrored_levels[kMirroredChannels];
int GetUnmirroredLevel(int channel);
}  // namespace detail

inline int GetLevel(int channel) {
  if (channel >= 0 && channel < kMirroredChannels) {
    return detail::mirrored_levels[channel].load(std::memory_order_relaxed);
  }
  return detail::GetUnmirroredLevel(channel);
}
void SetLevel(int level, int channel);
void AddWriter(Writer* writer, int channel);
// Hands one message to every writer of the channel, whatever the channel's
// level: for a bridge that applied a level of its own. Loggers test their
// level first.
void WriteToChannel(int channel, int level, const char* name, const char* format, va_list args);
// True when any channel has a level or a writer (a host set logging up).
bool Initialized();

// Texts from outside (a client's tag or command word, a peer's name) are
// shown in log lines through Excerpt: at most this many bytes of them.
constexpr size_t kExcerptChars = 64;
// A request's tag is shown through Excerpt with this bound: the tags the
// daemon makes ("gui-" or "master-", a host name of up to 255 bytes, "-",
// the seconds, "-", a counter) stay whole, so that a reply can be matched
// to its request.
constexpr size_t kTagExcerptChars = 320;
// The text as a log line shows it: the escape character and control
// characters escaped ("\\", "\n", "\xHH"), so that a literal "\n" of the
// text is told from a newline, and cut after max_chars bytes of the text (at
// a character's start), with "..." where it was cut.
std::string Excerpt(std::string_view text, size_t max_chars = kExcerptChars);

// Shortens a compiler pretty name to "Class::Method" (see Logger).
std::string ShortenName(const char* pretty_name);

// The shortened name of one logging call site, made once (see NX_LOGGER).
// The name is never freed and the object has no destructor, so threads that
// still log while the process exits never meet a destroyed name.
class CallSite {
 public:
  explicit CallSite(const char* pretty_name) : name_(new std::string(ShortenName(pretty_name))) {}
  const std::string& GetName() const { return *name_; }

 private:
  const std::string* const name_;
};

class Logger {
 public:
  using Ptr = std::shared_ptr<Logger>;

  Logger(const char* pretty_name, int channel);
  // Borrows the call site's name, which outlives the logger.
  Logger(const CallSite& site, int channel)
      : name_(&site.GetName()), channel_(channel), level_(Logging::GetLevel(channel)) {}
  Logger(const Logger& other);
  Logger& operator=(const Logger& other);

  void Error(const char* format, ...) __attribute__((format(printf, 2, 3)));
  void Warning(const char* format, ...) __attribute__((format(printf, 2, 3)));
  void Info(const char* format, ...) __attribute__((format(printf, 2, 3)));
  void Debug(const char* format, ...) __attribute__((format(printf, 2, 3)));
  void Verbose(const char* format, ...) __attribute__((format(printf, 2, 3)));
  // Logs at a level the caller chooses when the logger's level admits it,
  // as the calls above do.
  void Log(int level, const char* format, ...) __attribute__((format(printf, 3, 4)));
  void LogV(int level, const char* format, va_list args);
  // Hands one message to every writer of the channel when the logger's
  // level admits it; the function field is the caller's choice.
  void VLog(int level, const char* name, const char* format, va_list args);

  bool IsEnabled(int level) const { return level_ >= level; }
  int GetLevel() const { return level_; }
  int GetChannel() const { return channel_; }
  const std::string& GetName() const { return *name_; }

 private:
  std::string own_name_;     // the name when no call site lends one
  const std::string* name_;  // own_name_ or the call site's name
  int channel_;
  int level_;
};

// Writes lines to a descriptor: standard error's or a log file's, opened
// for appending. The control characters of a message (a newline among them)
// are written escaped, so that one call is one line whatever the message
// holds, and each line reaches the file in one write: lines of several
// writers (threads or processes) appending to one file never interleave.
class FileWriter : public Writer {
 public:
  FileWriter() = default;
  // Writes to the stream's descriptor, which stays the caller's.
  explicit FileWriter(FILE* stream) : fd_(stream != nullptr ? fileno(stream) : -1) {}
  ~FileWriter() override;
  FileWriter(const FileWriter&) = delete;
  FileWriter& operator=(const FileWriter&) = delete;

  // Closes the current file and opens this one, taking the writer's lock
  // exclusive so no line is written to a file being replaced.
  void SetFilename(const std::filesystem::path& path);
  // Opens the file for appending (created 0600 when the process is root,
  // whatever the umask, and an existing one of root's made 0600; else 0666
  // less the umask), closing any file held before; returns its size, 0
  // when it cannot be opened (the writer then drops lines). A symbolic link
  // or anything but a regular file is refused. Callers hold the writer's
  // lock exclusive or own the writer alone.
  int OpenFileAndGetItsSize(const std::filesystem::path& path);
  void VLog(int level, const char* name, const char* format, va_list args) override;

  int GetSize() const { return size_; }
  // Whether the writer holds a file; when not, why the last open failed
  // (ELOOP: the file is a symbolic link; EINVAL: it is no regular file).
  bool IsOpen() {
    std::shared_lock<std::shared_mutex> lock(lock_);
    return fd_ >= 0;
  }
  int GetOpenError() const { return open_error_; }

 protected:
  void CloseLocked();
  void SetFilenameLocked(const std::filesystem::path& path);
  // Writes the line with one write (more only when the system takes part of
  // it); false when it failed. Callers hold the writer's lock, shared or
  // exclusive, and have a descriptor.
  bool WriteLocked(const char* line, size_t length);

  std::shared_mutex lock_;
  int fd_ = -1;
  bool owned_ = false;  // the descriptor was opened here and is closed here
  std::atomic<int> size_{0};
  std::atomic<int> open_error_{0};
};

// A size-limited file with numbered backups: stem.ext, stem.1.ext (newest
// backup) ... stem.N.ext (oldest).
class RotatingFileWriter : public FileWriter {
 public:
  RotatingFileWriter(std::filesystem::path directory, std::filesystem::path stem,
                     std::filesystem::path extension, int max_bytes, int backups);
  ~RotatingFileWriter() override = default;

  std::filesystem::path GetFullPath() const;
  std::filesystem::path GetBackupPath(int n) const;
  // Moves the live file to backup 1 (and each backup one further), then
  // opens an empty live file.
  void Rotate();
  static void TruncateFile(const std::filesystem::path& path);
  void VLog(int level, const char* name, const char* format, va_list args) override;

 private:
  void RotateLocked();
  // Rotates when the size is still above the maximum under the exclusive
  // lock, so two writers that both saw it above rotate once.
  void RotateIfAboveMaximum();

  std::filesystem::path directory_;
  std::filesystem::path stem_;
  std::filesystem::path extension_;
  int max_bytes_;
  int backups_;
};

// Both forms return a writer owned by the caller.
RotatingFileWriter* CreateRotatingFileWriter(const std::filesystem::path& file, int max_bytes, int backups);
RotatingFileWriter* CreateRotatingFileWriter(const std::filesystem::path& directory, const char* stem,
                                             const char* extension, int max_bytes, int backups);

// The process's writer on standard error (made on first use).
FileWriter* GetStderrWriter();

}  // namespace nexalis::Core::Logging

// Declares `logger` for the enclosing function on the given channel. The
// name is shortened once per call site; the level is read at each call.
#define NX_LOGGER(channel)                                                            \
  static const ::nexalis::Core::Logging::CallSite nx_log_call_site(__PRETTY_FUNCTION__); \
  ::nexalis::Core::Logging::Logger logger(nx_log_call_site, (channel))
