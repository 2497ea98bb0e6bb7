/*
 * Drives the preference store through its public calls and then checks the file, its folder and
 * standard error directly, so that what the cache reports and what is on disk are judged apart.
 * The fixture points the environment at a fresh temporary root for each test, and StorePath
 * derives the store's place from that. Most tests go the same way: plant a file or set a value,
 * call Synchronize, then compare CopyValue with the file's contents, modes or neighbours. Where a
 * second process or a process-wide limit is involved, the work runs in a forked child whose exit
 * status carries the verdict. The salvage test needs no files and calls SalvageObject on text
 * alone.
 */
#include "platform/prefs/Preferences.h"

#include <gmock/gmock.h>
#include <gtest/gtest.h>
#include <json/reader.h>

#include <fcntl.h>
#include <sys/resource.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <regex>
#include <sstream>

namespace {

using nxplatform::Preferences;
using Scope = Preferences::Scope;
namespace fs = std::filesystem;

constexpr const char* kDomain = "us.velmaric.tarvelon";

class PreferencesTest : public ::testing::Test {
 protected:
  // The environment must be set before a test asks for a store path, because StorePath builds on
  // TARVELON_ROOT and, for the current user, on HOME.
  void SetUp() override {
    // Held in a std::string because mkdtemp replaces the XXXXXX in place; root_ is taken from the
    // buffer only after that.
    std::string pattern = (fs::temp_directory_path() / "prefs.XXXXXX").string();
    ASSERT_NE(mkdtemp(pattern.data()), nullptr);
    root_ = pattern;
    fs::create_directories(root_ / "home");
    setenv("TARVELON_ROOT", root_.c_str(), 1);
    setenv("HOME", (root_ / "home").c_str(), 1);
  }
  void TearDown() override {
    unsetenv("TARVELON_ROOT");
    std::error_code ignored;
    // The error_code overload reports a failed removal through its argument instead of throwing,
    // so cleanup cannot fail a test.
    fs::remove_all(root_, ignored);
  }

  std::string StoreFile() const { return Preferences::StorePath(kDomain, Scope::kAnyUser); }

  // Replaces the any-user store file behind the cache's back; a test sees the new text only after
  // the next Synchronize. The mode is set by chmod after writing because a newly created file is
  // subject to the umask: under 022 a requested 0666 would end up as 0644 and no longer be
  // writable by others.
  void WriteStoreFile(const std::string& text, mode_t mode = 0600) {
    fs::create_directories(fs::path(StoreFile()).parent_path());
    chmod(fs::path(StoreFile()).parent_path().c_str(), 0700);  // whatever the umask
    std::ofstream(StoreFile()) << text;
    chmod(StoreFile().c_str(), mode);
  }

  // Parses the file itself, past the cache, so a test can tell what was really written. Text that
  // does not parse makes jsoncpp's stream operator throw, so call it only when a valid store is
  // expected.
  Json::Value ReadStoreFile() const {
    std::ifstream in(StoreFile());
    Json::Value value;
    in >> value;
    return value;
  }

  // Synchronizes first, so the answer reflects the file and not just an earlier cache. It expects
  // that to succeed; tests of refused stores therefore call CopyValue directly.
  static std::optional<Json::Value> Read(const std::string& key, Scope scope = Scope::kAnyUser) {
    EXPECT_TRUE(Preferences::Synchronize(kDomain, scope));
    return Preferences::CopyValue(key, kDomain, scope);
  }

  // Runs body in a child process and waits for it; true when it exited 0.
  template <typename Body>
  static pid_t Spawn(Body body) {
    // The parent gets the pid back at once and can start another child before waiting. A failed
    // fork gives -1, which Succeeded rejects.
    pid_t pid = fork();
    // _exit skips the exit handlers and stdio flushing that the child inherited from the test
    // process, so buffered test output is not written twice.
    if (pid == 0) _exit(body() ? 0 : 1);
    return pid;
  }
  // The order of the conditions matters: status means something only once waitpid has returned
  // this pid. It also reaps the child, so call it once for each pid.
  static bool Succeeded(pid_t pid) {
    int status = 0;
    return pid > 0 && waitpid(pid, &status, 0) == pid && WIFEXITED(status) && WEXITSTATUS(status) == 0;
  }

  fs::path root_;
};

TEST_F(PreferencesTest, StorePathsLieUnderTheRoot) {
  EXPECT_EQ(Preferences::StorePath(kDomain, Scope::kAnyUser),
            root_.string() + "/Library/Preferences/ByHost/us.velmaric.tarvelon.json");
  // The root appears twice because HOME itself lies under the root here: the store path is the
  // root followed by the whole of HOME.
  EXPECT_EQ(Preferences::StorePath(kDomain, Scope::kCurrentUser),
            root_.string() + root_.string() + "/home/Library/Preferences/ByHost/us.velmaric.tarvelon.json");
  for (const char* bad : {"", "../etc", "a/b", ".hidden"}) {
    EXPECT_EQ(Preferences::StorePath(bad, Scope::kAnyUser), "") << bad;
    EXPECT_FALSE(Preferences::Synchronize(bad, Scope::kAnyUser)) << bad;
  }
}

TEST_F(PreferencesTest, ValuesKeepTheirTypesInTheFile) {
  ASSERT_TRUE(Preferences::SetValue("port", Json::Value("11239"), kDomain, Scope::kAnyUser));
  ASSERT_TRUE(Preferences::SetValue("level", Json::Value(3), kDomain, Scope::kAnyUser));
  ASSERT_TRUE(Preferences::SetValue("trace", Json::Value(true), kDomain, Scope::kAnyUser));
  // Arrays and objects are turned down at SetValue and never become pending, which is why "list"
  // must be missing from the file below.
  EXPECT_FALSE(Preferences::SetValue("list", Json::Value(Json::arrayValue), kDomain, Scope::kAnyUser));
  EXPECT_FALSE(Preferences::SetValue("object", Json::Value(Json::objectValue), kDomain, Scope::kAnyUser));
  // Pending values are visible in the process before they are written.
  EXPECT_EQ(Preferences::CopyValue("level", kDomain, Scope::kAnyUser), Json::Value(3));
  ASSERT_TRUE(Preferences::Synchronize(kDomain, Scope::kAnyUser));

  Json::Value stored = ReadStoreFile();
  EXPECT_TRUE(stored["port"].isString());
  EXPECT_TRUE(stored["level"].isInt());
  EXPECT_TRUE(stored["trace"].isBool());
  EXPECT_FALSE(stored.isMember("list"));

  // Removal, and the scopes are separate stores.
  ASSERT_TRUE(Preferences::SetValue("trace", Json::Value(), kDomain, Scope::kAnyUser));
  // The same key gets another value in the other scope; "11239" must survive in the any-user store
  // while the user's store reads "1".
  ASSERT_TRUE(Preferences::SetValue("port", Json::Value("1"), kDomain, Scope::kCurrentUser));
  ASSERT_TRUE(Preferences::Synchronize(kDomain, Scope::kAnyUser));
  ASSERT_TRUE(Preferences::Synchronize(kDomain, Scope::kCurrentUser));
  EXPECT_FALSE(Read("trace").has_value());
  EXPECT_EQ(Read("port"), Json::Value("11239"));
  EXPECT_EQ(Read("port", Scope::kCurrentUser), Json::Value("1"));
}

TEST_F(PreferencesTest, SynchronizeSeesWritesOfAnotherProcess) {
  // Loads the parent's cache while the key is still absent, so the later read can succeed only by
  // taking up the changed file.
  EXPECT_FALSE(Read("server_host").has_value());
  // The child changes its own copy of the cache; the file is the only way the value can reach the
  // parent.
  pid_t child = Spawn([] {
    return Preferences::SetValue("server_host", Json::Value("master.test"), kDomain, Scope::kAnyUser) &&
           Preferences::Synchronize(kDomain, Scope::kAnyUser);
  });
  ASSERT_TRUE(Succeeded(child));
  EXPECT_EQ(Read("server_host"), Json::Value("master.test"));
}

// Each child synchronizes after every key, giving 80 interleaved writes in all. If a writer
// replaced the file from its own older view instead of re-reading under the lock, keys of the
// other child would disappear.
TEST_F(PreferencesTest, ConcurrentWritersOfTwoProcessesLoseNothing) {
  constexpr int kKeysPerProcess = 40;
  auto writer = [](const char* prefix) {
    return [prefix] {
      for (int i = 0; i < kKeysPerProcess; ++i) {
        std::string key = std::string(prefix) + std::to_string(i);
        if (!Preferences::SetValue(key, Json::Value(i), kDomain, Scope::kAnyUser)) return false;
        if (!Preferences::Synchronize(kDomain, Scope::kAnyUser)) return false;
      }
      return true;
    };
  };
  // Both children are started before either is waited for; waiting in between would run them one
  // after the other and test nothing concurrent.
  pid_t a = Spawn(writer("a"));
  pid_t b = Spawn(writer("b"));
  ASSERT_TRUE(Succeeded(a));
  ASSERT_TRUE(Succeeded(b));
  ASSERT_TRUE(Preferences::Synchronize(kDomain, Scope::kAnyUser));
  for (int i = 0; i < kKeysPerProcess; ++i) {
    EXPECT_EQ(Preferences::CopyValue("a" + std::to_string(i), kDomain, Scope::kAnyUser), Json::Value(i));
    EXPECT_EQ(Preferences::CopyValue("b" + std::to_string(i), kDomain, Scope::kAnyUser), Json::Value(i));
  }
}

TEST_F(PreferencesTest, StoreIsPrivateAndLeavesNoTemporaryFiles) {
  // With this mask a plain create with 0666 gives 0644 and a directory made with 0777 gives 0755,
  // so the exact modes below must come from the store.
  umask(022);
  ASSERT_TRUE(Preferences::SetValue("proxy_auth", Json::Value("{\"passwd\":\"x\"}"), kDomain, Scope::kAnyUser));
  ASSERT_TRUE(Preferences::Synchronize(kDomain, Scope::kAnyUser));
  struct stat file, dir;
  ASSERT_EQ(stat(StoreFile().c_str(), &file), 0);
  ASSERT_EQ(stat(fs::path(StoreFile()).parent_path().c_str(), &dir), 0);
  EXPECT_EQ(file.st_mode & 07777, 0600u);
  EXPECT_EQ(dir.st_mode & 07777, 0700u);
  std::vector<std::string> names;
  for (const auto& entry : fs::directory_iterator(fs::path(StoreFile()).parent_path())) {
    names.push_back(entry.path().filename().string());
    struct stat st;
    ASSERT_EQ(stat(entry.path().c_str(), &st), 0);
    EXPECT_EQ(st.st_mode & 077, 0u) << entry.path();
  }
  // An exact list: the lock file stays beside the store, while a leftover temporary file would
  // fail the test.
  EXPECT_THAT(names, ::testing::UnorderedElementsAre("us.velmaric.tarvelon.json", ".us.velmaric.tarvelon.lock"));
}

TEST_F(PreferencesTest, StoreWritableByOthersIsRefusedAndKept) {
  // Group and other write bits together, then each alone, so a check that looks at only one of
  // them fails.
  for (mode_t mode : {0666, 0620, 0602}) {
    std::string text = "{\"users\": \"planted\"}";
    WriteStoreFile(text, mode);
    ::testing::internal::CaptureStderr();
    EXPECT_FALSE(Preferences::Synchronize(kDomain, Scope::kAnyUser));
    // From the second pass on, the cache held "{}" from the pass before, so this also shows that a
    // refusal drops values read earlier.
    EXPECT_FALSE(Preferences::CopyValue("users", kDomain, Scope::kAnyUser).has_value());
    // A write is refused too: the file is neither trusted nor replaced.
    ASSERT_TRUE(Preferences::SetValue("users", Json::Value("{}"), kDomain, Scope::kAnyUser));
    EXPECT_FALSE(Preferences::Synchronize(kDomain, Scope::kAnyUser));
    std::string log = ::testing::internal::GetCapturedStderr();
    EXPECT_THAT(log, ::testing::HasSubstr("refusing " + StoreFile() + ": writable by other users")) << std::oct << mode;
    std::ifstream in(StoreFile());
    std::stringstream kept;
    kept << in.rdbuf();
    EXPECT_EQ(kept.str(), text);

    // Once the mode is mended the pending write goes through.
    chmod(StoreFile().c_str(), 0600);
    // This success also ends the problem, which is said only once while it lasts; without it the
    // next pass would find no message to capture.
    EXPECT_TRUE(Preferences::Synchronize(kDomain, Scope::kAnyUser));
    EXPECT_EQ(Read("users"), Json::Value("{}"));
  }
}

// Mended: an existing store folder was trusted whatever its mode and owner,
// so another user could replace the store file in it.
TEST_F(PreferencesTest, StoreFolderThatOthersCanChangeIsRefused) {
  const std::string folder = fs::path(StoreFile()).parent_path().string();
  // 0730 gives the group write and search but no read permission, and 0700 has a harmless mode
  // with a foreign owner, so mode and owner are tested separately.
  const struct {
    mode_t mode;
    uid_t owner;  // 0: this process's user
    const char* reason;
  } cases[] = {
      {0777, 0, "writable by other users"},
      {0730, 0, "writable by other users"},
      {0700, 65534, "owned by another user"},
  };
  for (const auto& c : cases) {
    const std::string text = "{\"users\": \"planted\"}";
    // The file is private and belongs to this user, and the call also puts the folder back to
    // 0700, so only the change made below can cause the refusal.
    WriteStoreFile(text);
    const uid_t owner = c.owner != 0 ? c.owner : geteuid();
    // A group of -1 leaves the group as it is. Giving a folder to another user takes privilege, so
    // without it that case is recorded as a failure and skipped.
    if (chown(folder.c_str(), owner, static_cast<gid_t>(-1)) != 0) {
      ADD_FAILURE() << "cannot give the folder to " << owner << " (not root?)";
      continue;
    }
    chmod(folder.c_str(), c.mode);
    ::testing::internal::CaptureStderr();
    EXPECT_FALSE(Preferences::Synchronize(kDomain, Scope::kAnyUser)) << c.reason;
    EXPECT_FALSE(Preferences::CopyValue("users", kDomain, Scope::kAnyUser).has_value()) << c.reason;
    ASSERT_TRUE(Preferences::SetValue("users", Json::Value("{}"), kDomain, Scope::kAnyUser));
    EXPECT_FALSE(Preferences::Synchronize(kDomain, Scope::kAnyUser)) << c.reason;
    const std::string log = ::testing::internal::GetCapturedStderr();
    EXPECT_THAT(log, ::testing::HasSubstr("prefs: refusing " + folder + ": " + c.reason)) << log;
    std::ifstream in(StoreFile());
    std::stringstream kept;
    kept << in.rdbuf();
    EXPECT_EQ(kept.str(), text) << c.reason;
    // The folder must be refused before the lock file is created; nothing may be written into it.
    EXPECT_FALSE(fs::exists(folder + "/.us.velmaric.tarvelon.lock")) << c.reason;

    // Once the folder is mended the pending write goes through.
    ASSERT_EQ(chown(folder.c_str(), geteuid(), static_cast<gid_t>(-1)), 0);
    chmod(folder.c_str(), 0700);
    EXPECT_TRUE(Preferences::Synchronize(kDomain, Scope::kAnyUser)) << c.reason;
    EXPECT_EQ(Read("users"), Json::Value("{}")) << c.reason;
    // The successful write created the lock file; left in place, it would make the next case's
    // check for its absence fail.
    fs::remove(folder + "/.us.velmaric.tarvelon.lock");
  }
}

TEST_F(PreferencesTest, SymbolicLinkStoreIsRefused) {
  fs::path target = root_ / "elsewhere.json";
  std::ofstream(target) << "{\"users\": \"planted\"}";
  // The target is private, so its mode gives no ground for refusal and the link itself is what
  // counts.
  chmod(target.c_str(), 0600);
  fs::create_directories(fs::path(StoreFile()).parent_path());
  fs::create_symlink(target, StoreFile());
  ::testing::internal::CaptureStderr();
  EXPECT_FALSE(Preferences::Synchronize(kDomain, Scope::kAnyUser));
  EXPECT_THAT(::testing::internal::GetCapturedStderr(), ::testing::HasSubstr("refusing"));
  EXPECT_FALSE(Preferences::CopyValue("users", kDomain, Scope::kAnyUser).has_value());
}

// A store nested deeper than the JSON library's stack limit used to make it
// throw out of the store (and end the process).
TEST_F(PreferencesTest, MalformedStoreReadsEmptyAndIsReplacedByTheNextWrite) {
  // In the fourth text "a" is complete but other text follows the closing brace: that is not a
  // store cut short, so "a" is not salvaged. The 1001 brackets go just past jsoncpp's default
  // nesting limit of 1000.
  const std::string cases[] = {"{not json", "[1, 2]", "\"text\"", "{\"a\": 1} trailing",
                               "{\"a\": " + std::string(1001, '['), std::string(100000, '{')};
  for (const std::string& text : cases) {
    WriteStoreFile(text);
    ::testing::internal::CaptureStderr();
    EXPECT_FALSE(Read("a").has_value()) << text.substr(0, 20);
    EXPECT_THAT(::testing::internal::GetCapturedStderr(), ::testing::HasSubstr("malformed")) << text.substr(0, 20);
    ASSERT_TRUE(Preferences::SetValue("b", Json::Value("1"), kDomain, Scope::kAnyUser));
    ASSERT_TRUE(Preferences::Synchronize(kDomain, Scope::kAnyUser));
    Json::Value expected;
    expected["b"] = "1";
    // Compares the whole document, so anything carried over from the malformed text would show up
    // beside "b".
    EXPECT_EQ(ReadStoreFile(), expected) << text.substr(0, 20);
  }
}

// Mended: a damaged store read as empty and the next write replaced it, so
// everything in it (the user store with the computer's identity) was gone
// for good. The damaged file is kept beside the store under a dated name,
// once however often it is read, and reported once; of a store cut short the
// members that stand whole are read and written back with the change.
TEST_F(PreferencesTest, DamagedStoreIsKeptBesideAndWhatStandsWholeIsRead) {
  const std::string whole = R"({"a": "1", "users": "{\"k\":{}}", "z": "last"})";
  const struct Case {
    const char* name;
    std::string text;
    std::vector<std::string> read;  // the members read
  } cases[] = {
      {"cut inside the last member", whole.substr(0, whole.size() - 5), {"a", "users"}},
      {"cut after a whole member", whole.substr(0, whole.size() - 1), {"a", "users", "z"}},
      {"cut after a comma", whole.substr(0, whole.find(", \"z\"") + 1), {"a", "users"}},
      {"empty", "", {}},
      {"not an object", "[\"a\"]", {}},
      {"garbage", "{\"a\": \"1\" \"users\": }", {}},
  };
  const std::regex dated("us\\.velmaric\\.tarvelon\\.json\\.damaged-\\d{8}-\\d{6}(-\\d+)?");
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    // Removes the copies kept for the case before, so that the count of one below belongs to this
    // case alone; the reports are drained for the same reason.
    fs::remove_all(fs::path(StoreFile()).parent_path());
    Preferences::TakeDamageReports();
    WriteStoreFile(c.text);
    ::testing::internal::CaptureStderr();
    // Repeated reads of the same damaged file must succeed without adding another copy or another
    // report.
    for (int i = 0; i < 3; ++i) ASSERT_TRUE(Preferences::Synchronize(kDomain, Scope::kAnyUser));
    std::vector<std::string> read;
    // The keys are asked for in the order used in the case table, because the two vectors are
    // compared element by element.
    for (const char* key : {"a", "users", "z"}) {
      if (Preferences::CopyValue(key, kDomain, Scope::kAnyUser)) read.push_back(key);
    }
    EXPECT_EQ(read, c.read);
    // Kept once, whole; reported once.
    std::vector<fs::path> kept;
    for (const auto& entry : fs::directory_iterator(fs::path(StoreFile()).parent_path())) {
      if (std::regex_match(entry.path().filename().string(), dated)) kept.push_back(entry.path());
    }
    ASSERT_EQ(kept.size(), 1u);
    std::ifstream in(kept.front());
    std::stringstream text;
    text << in.rdbuf();
    EXPECT_EQ(text.str(), c.text);
    struct stat st;
    ASSERT_EQ(stat(kept.front().c_str(), &st), 0);
    EXPECT_EQ(st.st_mode & 07777, 0600u);
    const std::vector<std::string> reports = Preferences::TakeDamageReports();
    ASSERT_EQ(reports.size(), 1u);
    EXPECT_THAT(reports.front(), ::testing::HasSubstr("is kept as " + kept.front().string()));
    EXPECT_THAT(::testing::internal::GetCapturedStderr(), ::testing::HasSubstr("malformed"));

    // The next write keeps what was read; the kept copy stays.
    ASSERT_TRUE(Preferences::SetValue("b", Json::Value("2"), kDomain, Scope::kAnyUser));
    ASSERT_TRUE(Preferences::Synchronize(kDomain, Scope::kAnyUser));
    const Json::Value now = ReadStoreFile();
    for (const std::string& key : c.read) EXPECT_TRUE(now.isMember(key)) << key;
    EXPECT_EQ(now["b"], "2");
    EXPECT_TRUE(fs::exists(kept.front()));
    // Kept again by hand: the identical copy is reused.
    EXPECT_EQ(Preferences::KeepCopy(kDomain, Scope::kAnyUser).empty(), false);
    EXPECT_TRUE(Preferences::TakeDamageReports().empty());
  }
}

TEST(PreferencesSalvage, DeepSalvageClosesWhatIsOpen) {
  Json::Value object;
  // The cut falls inside "node_id", so "ident" is the last complete member. Three objects are open
  // at that point, and closing them gives {"k":{"email":"a","a":{"ident":"X"}}}.
  ASSERT_TRUE(Preferences::SalvageObject(R"({"k":{"email":"a","a":{"ident":"X","node_id":"n)", true, object));
  EXPECT_EQ(object["k"]["a"]["ident"], "X");
  EXPECT_FALSE(object["k"]["a"].isMember("node_id"));
  // Without deep, only complete top-level members count; "k" is still open, so nothing stands
  // whole even though "email" does inside it.
  EXPECT_FALSE(Preferences::SalvageObject(R"({"k":{"email":"a")", false, object));
  EXPECT_FALSE(Preferences::SalvageObject("[1, 2", true, object));
  // Nothing but openings: nothing read, and quickly (no cut deeper than any
  // stored document is closed).
  object = Json::Value();
  // Either outcome is accepted, a refusal or an empty object, as long as no member is made up.
  EXPECT_TRUE(!Preferences::SalvageObject(std::string(100000, '{'), true, object) || object.empty());
  if (Preferences::SalvageObject("{\"a\":" + std::string(100000, '['), true, object)) {
    EXPECT_TRUE(object.isObject());
  }
}

TEST_F(PreferencesTest, StoreThatCannotBeReadKeepsTheValuesReadBefore) {
  // Out of file descriptors, the store cannot be opened: the values read
  // before stay, so a document setting is not taken as empty (and then
  // rewritten from nothing).
  ASSERT_TRUE(Preferences::SetValue("users", Json::Value("{\"alice\":{}}"), kDomain, Scope::kAnyUser));
  ASSERT_TRUE(Preferences::Synchronize(kDomain, Scope::kAnyUser));
  ::testing::internal::CaptureStderr();
  // The descriptor limit applies to the whole process, so it is lowered in a child. The child
  // inherits the redirected standard error, so its message lands in the parent's capture.
  pid_t child = Spawn([] {
    if (!Preferences::Synchronize(kDomain, Scope::kAnyUser)) return false;
    // open returns the lowest free descriptor, so every number below it is in use. The limit is
    // one above the highest number allowed: with 0 to 4 in use, the probe gives 5, and a limit of
    // 5 leaves none for the store.
    int lowest_free = open("/dev/null", O_RDONLY | O_CLOEXEC);
    if (lowest_free < 0) return false;
    close(lowest_free);
    struct rlimit saved;
    if (getrlimit(RLIMIT_NOFILE, &saved) != 0) return false;
    struct rlimit exhausted = saved;
    exhausted.rlim_cur = static_cast<rlim_t>(lowest_free);
    if (setrlimit(RLIMIT_NOFILE, &exhausted) != 0) return false;
    bool synchronized = Preferences::Synchronize(kDomain, Scope::kAnyUser);
    auto value = Preferences::CopyValue("users", kDomain, Scope::kAnyUser);
    setrlimit(RLIMIT_NOFILE, &saved);
    // The failure has to be reported and the earlier value still returned, unlike a refused store,
    // which reads as empty.
    return !synchronized && value == Json::Value("{\"alice\":{}}");
  });
  // Waits for the child before the capture is read, so its message is already there.
  bool kept = Succeeded(child);
  EXPECT_THAT(::testing::internal::GetCapturedStderr(), ::testing::HasSubstr("cannot open"));
  EXPECT_TRUE(kept);
}

TEST_F(PreferencesTest, MembersOfOtherTypesAreIgnored) {
  // Members of unsupported types are skipped one by one: the read still succeeds, and the string,
  // number and boolean beside them keep their types.
  WriteStoreFile(R"({"list": [1], "object": {"a": 1}, "null": null, "text": "x", "n": 2.5, "b": false})");
  ::testing::internal::CaptureStderr();
  EXPECT_FALSE(Read("list").has_value());
  EXPECT_FALSE(Read("object").has_value());
  EXPECT_FALSE(Read("null").has_value());
  EXPECT_EQ(Read("text"), Json::Value("x"));
  EXPECT_EQ(Read("n"), Json::Value(2.5));
  EXPECT_EQ(Read("b"), Json::Value(false));
  EXPECT_THAT(::testing::internal::GetCapturedStderr(), ::testing::HasSubstr("\"list\""));
}

}  // namespace
