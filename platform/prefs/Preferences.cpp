#include "platform/prefs/Preferences.h"

#include "common/jsontext/TextReader.h"
#include "platform/paths/SystemRoot.h"

#include <json/writer.h>

#include <fcntl.h>
#include <sys/file.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cctype>
#include <cerrno>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <atomic>
#include <ctime>
#include <deque>
#include <filesystem>
#include <map>
#include <memory>
#include <mutex>
#include <set>
#include <sstream>
#include <utility>

namespace nxplatform {

namespace {

constexpr mode_t kStoreDirMode = 0700;
constexpr mode_t kStoreFileMode = 0600;
constexpr size_t kReadChunkBytes = 65536;
// The last cut points of a text cut short that salvaging tries, from the
// end: enough for any member that can be cut, bounded for a huge text.
constexpr size_t kMaxSalvageTries = 256;
// Cut points nested deeper are not tried: no stored document nests so deep
// (and closing them would cost as much as the depth, at every cut).
constexpr size_t kMaxSalvageDepth = 32;
constexpr const char* kDamagedInfix = ".damaged-";
constexpr const char* kDamagedStamp = "%Y%m%d-%H%M%S";  // local time
constexpr int kMaxKeptNameTries = 100;

// The process's cache of one store file.
struct Store {
  Json::Value values{Json::objectValue};
  std::map<std::string, Json::Value> pending;  // null: removal
  bool loaded = false;
};

std::mutex& StoresMutex() {
  static std::mutex mutex;
  return mutex;
}

std::map<std::string, Store>& Stores() {
  static std::map<std::string, Store> stores;
  return stores;
}

bool IsScalar(const Json::Value& value) {
  return value.isString() || value.isNumeric() || value.isBool();
}

bool IsPlainFileName(const std::string& name) {
  return !name.empty() && name[0] != '.' && name.find('/') == std::string::npos;
}

std::string StoreDirectory(Preferences::Scope scope) {
  if (scope == Preferences::Scope::kAnyUser) return SystemPath("/Library/Preferences/ByHost");
  std::string home = HomeDirectory();
  return SystemPath(home + "/Library/Preferences/ByHost");
}

class Fd {
 public:
  explicit Fd(int fd) : fd_(fd) {}
  ~Fd() {
    if (fd_ >= 0) close(fd_);
  }
  Fd(const Fd&) = delete;
  Fd& operator=(const Fd&) = delete;
  int get() const { return fd_; }
  int release() {
    int fd = fd_;
    fd_ = -1;
    return fd;
  }

 private:
  int fd_;
};

enum class ReadResult { kOk, kRefused, kFailed, kMissing };

// Problems met with the stores, each said once: a store that is refused, or
// a value that is ignored, is met again at every re-read.
struct ProblemState {
  std::mutex mutex;
  // Per file or folder, the problems said and not yet gone (a clean read
  // of the store forgets its own, so that one that comes back is said again).
  std::map<std::string, std::set<std::string>> said;
  std::vector<Preferences::Problem> reports;
  std::atomic<uint64_t> met{0};  // problems met, said or not
};

ProblemState& Problems() {
  static ProblemState* state = new ProblemState;  // used until the process ends
  return *state;
}

// A problem with the file or folder `path`: on standard error and kept for
// the program's log, unless it was said already.
void SayProblem(const std::string& path, bool error, const std::string& text) {
  constexpr size_t kMaxKept = 256;  // problems kept for the log at once
  ProblemState& problems = Problems();
  ++problems.met;
  std::lock_guard<std::mutex> guard(problems.mutex);
  if (!problems.said[path].insert(text).second) return;
  fprintf(stderr, "prefs: %s\n", text.c_str());
  if (problems.reports.size() < kMaxKept) problems.reports.push_back({error, text});
}

// The store at `path` (in `dir`) was read without a problem: what was said
// of them is forgotten.
void ForgetProblems(const std::string& path, const std::string& dir) {
  ProblemState& problems = Problems();
  std::lock_guard<std::mutex> guard(problems.mutex);
  problems.said.erase(path);
  problems.said.erase(dir);
}

std::string Octal(unsigned value) {
  char text[16];
  snprintf(text, sizeof(text), "%04o", value);
  return text;
}

// Why a store file or folder cannot be trusted (another user could change
// it), or nullptr when it can.
const char* Distrust(const struct stat& st) {
  if ((st.st_mode & (S_IWGRP | S_IWOTH)) != 0) return "writable by other users";
  if (st.st_uid != geteuid() && st.st_uid != 0) return "owned by another user";
  return nullptr;
}

// Refuses a file or folder that another user could change, with one line
// that says which.
bool Trusted(const std::string& path, const struct stat& st) {
  const char* reason = Distrust(st);
  if (reason == nullptr) return true;
  SayProblem(path, true,
          "refusing " + path + ": " + reason + " (mode " + Octal(static_cast<unsigned>(st.st_mode & 07777)) +
              ", owner " + std::to_string(st.st_uid) + "); its settings are not read");
  return false;
}

// The store folder: kMissing, kOk when it is a folder that only this user
// (or root) can change, kRefused when someone else could, kFailed when it
// cannot be looked at or is no folder.
ReadResult CheckDirectory(const std::string& dir) {
  struct stat st;
  if (stat(dir.c_str(), &st) != 0) {
    if (errno == ENOENT) return ReadResult::kMissing;
    SayProblem(dir, true, "cannot stat " + dir + ": " + strerror(errno));
    return ReadResult::kFailed;
  }
  if (!S_ISDIR(st.st_mode)) {
    SayProblem(dir, true, "refusing " + dir + ": not a directory; its settings are not read");
    return ReadResult::kFailed;
  }
  return Trusted(dir, st) ? ReadResult::kOk : ReadResult::kRefused;
}

// What is known of damaged store files in this process.
struct DamageState {
  std::mutex mutex;
  // Per store path, the damaged file last handled (device, inode, size and
  // modification time), so that re-reading it keeps and reports nothing new.
  std::map<std::string, std::string> handled;
  std::vector<std::string> reports;
};

DamageState& Damage() {
  static DamageState* state = new DamageState;  // used until the process ends
  return *state;
}

std::string FileIdentity(const struct stat& st) {
  std::ostringstream id;
  id << st.st_dev << ':' << st.st_ino << ':' << st.st_size << ':' << st.st_mtim.tv_sec << '.' << st.st_mtim.tv_nsec;
  return id.str();
}

// What is left to read of fd, into text; false (errno set) on a failed read.
bool ReadRest(int fd, std::string& text) {
  text.clear();
  char chunk[kReadChunkBytes];
  for (;;) {
    ssize_t n = read(fd, chunk, sizeof(chunk));
    if (n < 0 && errno == EINTR) continue;
    if (n < 0) return false;
    if (n == 0) return true;
    text.append(chunk, static_cast<size_t>(n));
  }
}

// The whole content of a file that is no symbolic link; false when it
// cannot be read.
bool ReadWhole(const std::string& path, std::string& text) {
  Fd fd(open(path.c_str(), O_RDONLY | O_CLOEXEC | O_NOFOLLOW));
  return fd.get() >= 0 && ReadRest(fd.get(), text);
}

bool WriteAll(int fd, const std::string& text);

// Keeps text (the content of the store file at path) beside it under a
// dated name, a private file made anew; an identical copy kept before is
// reused. The kept path, empty when it cannot be written.
std::string KeepText(const std::string& path, const std::string& text) {
  const std::filesystem::path store(path);
  const std::string prefix = store.filename().string() + kDamagedInfix;
  std::error_code error;
  for (std::filesystem::directory_iterator it(store.parent_path(), error), end; !error && it != end;
       it.increment(error)) {
    const std::string name = it->path().filename().string();
    if (name.rfind(prefix, 0) != 0) continue;
    struct stat st;
    if (lstat(it->path().c_str(), &st) != 0 || !S_ISREG(st.st_mode) ||
        static_cast<size_t>(st.st_size) != text.size()) {
      continue;
    }
    std::string kept;
    if (ReadWhole(it->path().string(), kept) && kept == text) return it->path().string();
  }

  char stamp[32];
  const time_t now = time(nullptr);
  struct tm local {};
  localtime_r(&now, &local);
  strftime(stamp, sizeof(stamp), kDamagedStamp, &local);
  const std::string base = path + kDamagedInfix + stamp;
  for (int n = 1; n <= kMaxKeptNameTries; ++n) {
    const std::string kept = n == 1 ? base : base + "-" + std::to_string(n);
    Fd fd(open(kept.c_str(), O_WRONLY | O_CREAT | O_EXCL | O_CLOEXEC | O_NOFOLLOW, kStoreFileMode));
    if (fd.get() < 0 && errno == EEXIST) continue;
    if (fd.get() < 0) {
      fprintf(stderr, "prefs: cannot keep %s as %s: %s\n", path.c_str(), kept.c_str(), strerror(errno));
      return {};
    }
    if (fchmod(fd.get(), kStoreFileMode) != 0 || !WriteAll(fd.get(), text) || fsync(fd.get()) != 0) {
      fprintf(stderr, "prefs: cannot keep %s as %s: %s\n", path.c_str(), kept.c_str(), strerror(errno));
      unlink(kept.c_str());
      return {};
    }
    return kept;
  }
  fprintf(stderr, "prefs: cannot keep %s: too many kept copies named %s\n", path.c_str(), base.c_str());
  return {};
}

// A damaged store file (text, stat st): kept beside it and reported, once
// per file.
void NoteDamage(const std::string& path, const struct stat& st, const std::string& text, const std::string& cause,
                size_t membersRead) {
  DamageState& damage = Damage();
  std::lock_guard<std::mutex> guard(damage.mutex);
  const std::string identity = FileIdentity(st);
  auto handled = damage.handled.find(path);
  if (handled != damage.handled.end() && handled->second == identity) return;
  damage.handled[path] = identity;
  const std::string kept = KeepText(path, text);
  fprintf(stderr, "prefs: malformed store %s: %s; %zu settings read; %s%s\n", path.c_str(), cause.c_str(),
          membersRead, kept.empty() ? "the damaged file could not be kept" : "the damaged file is kept as ",
          kept.c_str());
  damage.reports.push_back("Settings store " + path + " is damaged (" + cause + "): " + std::to_string(membersRead) +
                           " settings could be read; " +
                           (kept.empty() ? std::string("the damaged file could not be kept")
                                         : "the damaged file is kept as " + kept));
}

// Reads a store file into values (an object of typed values). A missing file
// is an empty store; of a damaged one the members that stand whole are read
// (the file is kept beside it before the next write replaces it); a file that others can write, or that lies in a folder that
// others can write, is refused.
ReadResult ReadStoreOnce(const std::string& path, Json::Value& values);

ReadResult ReadStore(const std::string& path, Json::Value& values) {
  const uint64_t met = Problems().met;
  const ReadResult result = ReadStoreOnce(path, values);
  if (result == ReadResult::kOk && Problems().met == met) {
    ForgetProblems(path, std::filesystem::path(path).parent_path().string());
  }
  return result;
}

ReadResult ReadStoreOnce(const std::string& path, Json::Value& values) {
  values = Json::Value(Json::objectValue);
  const ReadResult dir = CheckDirectory(std::filesystem::path(path).parent_path().string());
  if (dir == ReadResult::kMissing) return ReadResult::kOk;
  if (dir != ReadResult::kOk) return dir;
  Fd fd(open(path.c_str(), O_RDONLY | O_CLOEXEC | O_NOFOLLOW));
  if (fd.get() < 0) {
    if (errno == ENOENT) return ReadResult::kOk;
    if (errno == ELOOP) {
      SayProblem(path, true, "refusing " + path + ": it is a symbolic link; its settings are not read");
      return ReadResult::kRefused;
    }
    SayProblem(path, true, "cannot open " + path + ": " + strerror(errno));
    return ReadResult::kFailed;
  }
  struct stat st;
  if (fstat(fd.get(), &st) != 0) {
    SayProblem(path, true, "cannot stat " + path + ": " + strerror(errno));
    return ReadResult::kFailed;
  }
  if (!S_ISREG(st.st_mode)) {
    SayProblem(path, true, "refusing " + path + ": not a regular file; its settings are not read");
    return ReadResult::kRefused;
  }
  if (!Trusted(path, st)) return ReadResult::kRefused;

  std::string text;
  if (!ReadRest(fd.get(), text)) {
    SayProblem(path, true, "cannot read " + path + ": " + strerror(errno));
    return ReadResult::kFailed;
  }

  nexalis::JSON::TextSyntax syntax;
  syntax.extra_text = false;
  Json::Value parsed;
  std::string error;
  if (!nexalis::JSON::ParseText(text, parsed, syntax, &error)) {
    // Of a store cut short, the members that stand whole are read.
    if (!Preferences::SalvageObject(text, false, parsed)) parsed = Json::Value(Json::objectValue);
    NoteDamage(path, st, text, error.empty() ? "it does not parse" : error, parsed.size());
  } else if (!parsed.isObject()) {
    parsed = Json::Value(Json::objectValue);
    NoteDamage(path, st, text, "not a JSON object", 0);
  }
  for (const auto& name : parsed.getMemberNames()) {
    const Json::Value& value = parsed[name];
    if (IsScalar(value)) {
      values[name] = value;
    } else {
      SayProblem(path, false,
              "ignoring \"" + name + "\" in " + path + ": not a string, number or boolean (the default is used)");
    }
  }
  return ReadResult::kOk;
}

// Creates the store directory (0700) and its missing parents; an existing
// one is checked like a store file.
ReadResult EnsureDirectory(const std::string& dir) {
  const ReadResult state = CheckDirectory(dir);
  if (state != ReadResult::kMissing) return state;
  std::error_code error;
  std::filesystem::create_directories(std::filesystem::path(dir).parent_path(), error);
  if (error) {
    SayProblem(dir, true, "cannot create " + dir + ": " + error.message());
    return ReadResult::kFailed;
  }
  if (mkdir(dir.c_str(), kStoreDirMode) != 0 && errno != EEXIST) {
    SayProblem(dir, true, "cannot create " + dir + ": " + strerror(errno));
    return ReadResult::kFailed;
  }
  // Made by someone else meanwhile, it is checked all the same.
  const ReadResult made = CheckDirectory(dir);
  return made == ReadResult::kMissing ? ReadResult::kFailed : made;
}

bool WriteAll(int fd, const std::string& text) {
  size_t done = 0;
  while (done < text.size()) {
    ssize_t n = write(fd, text.data() + done, text.size() - done);
    if (n < 0 && errno == EINTR) continue;
    if (n <= 0) return false;
    done += static_cast<size_t>(n);
  }
  return true;
}

// Replaces the store file with values: a 0600 temporary file in the same
// directory, flushed, then renamed over the store.
bool WriteStore(const std::string& dir, const std::string& path, const Json::Value& values) {
  Json::StreamWriterBuilder builder;
  builder["indentation"] = "  ";
  builder["emitUTF8"] = true;
  std::string text = Json::writeString(builder, values) + "\n";

  std::string temp = path + ".XXXXXX";
  Fd fd(mkstemp(temp.data()));
  if (fd.get() < 0) {
    SayProblem(path, true, "cannot create a file in " + dir + ": " + strerror(errno));
    return false;
  }
  bool ok = fchmod(fd.get(), kStoreFileMode) == 0 && WriteAll(fd.get(), text) && fsync(fd.get()) == 0;
  int error = errno;
  ok = close(fd.release()) == 0 && ok;
  if (ok && rename(temp.c_str(), path.c_str()) != 0) {
    error = errno;
    ok = false;
  }
  if (!ok) {
    SayProblem(path, true, "cannot write " + path + ": " + strerror(error));
    unlink(temp.c_str());
    return false;
  }
  Fd dirfd(open(dir.c_str(), O_RDONLY | O_DIRECTORY | O_CLOEXEC));
  if (dirfd.get() >= 0) fsync(dirfd.get());
  return true;
}

// Writes the pending keys of a store under its exclusive file lock.
bool FlushLocked(const std::string& domain, Preferences::Scope scope, const std::string& path,
                 Store& store) {
  std::string dir = StoreDirectory(scope);
  const ReadResult dir_state = EnsureDirectory(dir);
  if (dir_state != ReadResult::kOk) {
    if (dir_state == ReadResult::kRefused) store.values = Json::Value(Json::objectValue);
    return false;
  }
  std::string lock_path = dir + "/." + domain + ".lock";
  Fd lock(open(lock_path.c_str(), O_RDWR | O_CREAT | O_CLOEXEC | O_NOFOLLOW, kStoreFileMode));
  if (lock.get() < 0) {
    SayProblem(path, true, "cannot open " + lock_path + ": " + strerror(errno));
    return false;
  }
  while (flock(lock.get(), LOCK_EX) != 0) {
    if (errno != EINTR) {
      SayProblem(path, true, "cannot lock " + lock_path + ": " + strerror(errno));
      return false;
    }
  }
  Json::Value values;
  ReadResult read = ReadStore(path, values);
  if (read != ReadResult::kOk) {
    if (read == ReadResult::kRefused) store.values = Json::Value(Json::objectValue);
    return false;
  }
  for (const auto& [key, value] : store.pending) {
    if (value.isNull()) {
      values.removeMember(key, nullptr);  // the whole key: it may hold a zero byte
    } else {
      values[key] = value;
    }
  }
  if (!WriteStore(dir, path, values)) return false;
  store.values = values;
  store.pending.clear();
  store.loaded = true;
  return true;
}

}  // namespace

std::string Preferences::StorePath(const std::string& domain, Scope scope) {
  if (!IsPlainFileName(domain)) return {};
  return StoreDirectory(scope) + "/" + domain + ".json";
}

std::optional<Json::Value> Preferences::CopyValue(const std::string& key, const std::string& domain,
                                                  Scope scope) {
  std::string path = StorePath(domain, scope);
  if (path.empty()) return std::nullopt;
  std::lock_guard<std::mutex> guard(StoresMutex());
  Store& store = Stores()[path];
  if (!store.loaded) {
    ReadStore(path, store.values);
    store.loaded = true;
  }
  auto pending = store.pending.find(key);
  if (pending != store.pending.end()) {
    if (pending->second.isNull()) return std::nullopt;
    return pending->second;
  }
  if (!store.values.isMember(key)) return std::nullopt;
  return store.values[key];
}

bool Preferences::SetValue(const std::string& key, const Json::Value& value, const std::string& domain,
                           Scope scope) {
  if (!value.isNull() && !IsScalar(value)) return false;
  std::string path = StorePath(domain, scope);
  if (path.empty()) return false;
  std::lock_guard<std::mutex> guard(StoresMutex());
  Stores()[path].pending[key] = value;
  return true;
}

bool Preferences::Synchronize(const std::string& domain, Scope scope) {
  std::string path = StorePath(domain, scope);
  if (path.empty()) {
    SayProblem("", true, "invalid domain \"" + domain + "\"");
    return false;
  }
  std::lock_guard<std::mutex> guard(StoresMutex());
  Store& store = Stores()[path];
  if (!store.pending.empty()) return FlushLocked(domain, scope, path, store);
  // A store that could not be read (out of descriptors, an I/O error) keeps
  // the values read before: taken as empty, a setting holding a whole
  // document ("users") would be rewritten from nothing by the next save.
  Json::Value values;
  ReadResult read = ReadStore(path, values);
  if (read != ReadResult::kFailed) store.values = std::move(values);
  store.loaded = true;
  return read == ReadResult::kOk;
}

std::string Preferences::KeepCopy(const std::string& domain, Scope scope) {
  const std::string path = StorePath(domain, scope);
  if (path.empty()) return {};
  std::string text;
  if (!ReadWhole(path, text)) {
    if (errno != ENOENT) fprintf(stderr, "prefs: cannot keep %s: %s\n", path.c_str(), strerror(errno));
    return {};
  }
  std::lock_guard<std::mutex> guard(Damage().mutex);
  return KeepText(path, text);
}

std::vector<Preferences::Problem> Preferences::TakeProblemReports() {
  ProblemState& problems = Problems();
  std::lock_guard<std::mutex> guard(problems.mutex);
  std::vector<Problem> reports;
  reports.swap(problems.reports);
  return reports;
}

std::vector<std::string> Preferences::TakeDamageReports() {
  DamageState& damage = Damage();
  std::lock_guard<std::mutex> guard(damage.mutex);
  std::vector<std::string> reports;
  reports.swap(damage.reports);
  return reports;
}

bool Preferences::SalvageObject(const std::string& text, bool deep, Json::Value& object) {
  // Cut points, each a prefix length and the closers that complete it: after
  // the last whole member before a comma, and the whole text.
  struct Cut {
    size_t length;
    std::string closers;
  };
  std::deque<Cut> cuts;  // the last kMaxSalvageTries only
  std::string open;  // the open objects and arrays, outermost first
  bool inString = false;
  bool escaped = false;
  size_t i = 0;
  while (i < text.size() && std::isspace(static_cast<unsigned char>(text[i]))) ++i;
  if (i == text.size() || text[i] != '{') return false;
  auto cutAt = [&](size_t length) {
    if (open.size() > kMaxSalvageDepth) return;
    std::string closers;
    for (auto it = open.rbegin(); it != open.rend(); ++it) closers += *it == '{' ? '}' : ']';
    cuts.push_back({length, std::move(closers)});
    if (cuts.size() > kMaxSalvageTries) cuts.pop_front();
  };
  for (; i < text.size(); ++i) {
    const char c = text[i];
    if (inString) {
      if (escaped) {
        escaped = false;
      } else if (c == '\\') {
        escaped = true;
      } else if (c == '"') {
        inString = false;
      }
      continue;
    }
    if (c == '"') {
      inString = true;
    } else if (c == '{' || c == '[') {
      open.push_back(c);
    } else if (c == '}' || c == ']') {
      if (open.empty()) break;
      open.pop_back();
      if (open.empty()) break;  // the object closed: what follows is not cut short
    } else if (c == ',' && (deep || open.size() == 1)) {
      cutAt(i);
    }
  }
  if (!inString && !open.empty() && (deep || open.size() == 1)) cutAt(text.size());

  nexalis::JSON::TextSyntax syntax;
  syntax.comments = false;
  syntax.extra_text = false;
  for (auto cut = cuts.rbegin(); cut != cuts.rend(); ++cut) {
    Json::Value value;
    if (nexalis::JSON::ParseText(text.substr(0, cut->length) + cut->closers, value, syntax) && value.isObject()) {
      object = std::move(value);
      return true;
    }
  }
  return false;
}

}  // namespace nxplatform
