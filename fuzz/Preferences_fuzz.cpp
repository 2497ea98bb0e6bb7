// A preference store file as read from disk: the input's bytes are a
// domain's store file under a system root made for this process (removed at
// exit). The store is read, then written through twice (each write sets one
// marker key), and the file each write leaves is read back.
//
// What was read survives the writes: every key read before the first write
// is in the written file with the same value, and the file the second write
// leaves holds exactly what the first one did (the marker aside); each value
// read is a string, number or boolean. A store reported damaged is kept
// beside it, byte for byte. Nothing throws.
#include <json/json.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cmath>
#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <iterator>
#include <memory>
#include <optional>
#include <string>
#include <vector>

#include "platform/prefs/Preferences.h"

namespace {

using nxplatform::Preferences;
namespace fs = std::filesystem;

constexpr const char* kDomain = "fuzz.preferences";
constexpr Preferences::Scope kScope = Preferences::Scope::kAnyUser;
constexpr const char* kMarker = "fuzz.marker";
constexpr size_t kMaxInput = 65536;

void Fail(const char* what) {
  std::fprintf(stderr, "%s\n", what);
  std::abort();
}

// The system root of this process, on a memory file system when there is
// one (every write is flushed to disk), removed when the process ends.
const fs::path& Root() {
  static const fs::path root = [] {
    std::error_code error;
    const fs::path base = fs::is_directory("/dev/shm", error) ? fs::path("/dev/shm") : fs::temp_directory_path();
    std::string pattern = (base / "prefs-fuzz.XXXXXX").string();
    if (mkdtemp(pattern.data()) == nullptr) Fail("no temporary root");
    fs::create_directories(fs::path(pattern) / "home");
    setenv("TARVELON_ROOT", pattern.c_str(), 1);
    setenv("HOME", (fs::path(pattern) / "home").c_str(), 1);
    static const std::string* made = new std::string(pattern);  // still there when the process ends
    std::atexit([] {
      std::error_code ignored;
      fs::remove_all(*made, ignored);
    });
    return fs::path(pattern);
  }();
  return root;
}

std::string ReadFile(const fs::path& path) {
  std::ifstream in(path, std::ios::binary);
  return std::string(std::istreambuf_iterator<char>(in), std::istreambuf_iterator<char>());
}

// A value's compact JSON text: a number read as signed or unsigned, or
// parsed by one reader or another, compares by what it says.
std::string Text(const Json::Value& value) {
  Json::StreamWriterBuilder builder;
  builder["indentation"] = "";
  builder["emitUTF8"] = true;
  return Json::writeString(builder, value);
}

// The store file as the writer left it: always one JSON object.
Json::Value WrittenStore(const std::string& path) {
  const std::string text = ReadFile(path);
  Json::CharReaderBuilder builder;
  Json::Value value;
  std::string errors;
  std::unique_ptr<Json::CharReader> reader(builder.newCharReader());
  if (!reader->parse(text.data(), text.data() + text.size(), &value, &errors) || !value.isObject()) {
    Fail("the written store is no JSON object");
  }
  return value;
}

// A strict JSON object whose numbers are integers of at most 18 digits or
// plain decimals (so that any two readers agree on them).
bool ParsePlain(const std::string& text, Json::Value& value) {
  Json::CharReaderBuilder builder;
  Json::CharReaderBuilder::strictMode(&builder.settings_);
  builder["stackLimit"] = 64;
  std::string errors;
  std::unique_ptr<Json::CharReader> reader(builder.newCharReader());
  try {
    if (!reader->parse(text.data(), text.data() + text.size(), &value, &errors) || !value.isObject()) return false;
  } catch (const Json::Exception&) {
    return false;  // the reader's own nesting limit
  }
  for (const std::string& key : value.getMemberNames()) {
    const Json::Value& member = value[key];
    if (member.isNumeric() && !member.isInt64() && std::abs(member.asDouble()) > 1e15) return false;
  }
  return true;
}

bool IsScalar(const Json::Value& value) { return value.isString() || value.isNumeric() || value.isBool(); }

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  static const fs::path& root = Root();
  (void)root;
  if (size > kMaxInput) return 0;
  const std::string input(reinterpret_cast<const char*>(data), size);
  const std::string path = Preferences::StorePath(kDomain, kScope);
  const fs::path dir = fs::path(path).parent_path();

  // A fresh folder holding only the input as the store file.
  std::error_code error;
  fs::remove_all(dir, error);
  fs::create_directories(dir);
  chmod(dir.c_str(), 0700);
  {
    std::ofstream out(path, std::ios::binary);
    out << input;
  }
  chmod(path.c_str(), 0600);
  Preferences::TakeDamageReports();

  try {
    if (!Preferences::Synchronize(kDomain, kScope)) Fail("a private store file was not read");
    const std::vector<std::string> reports = Preferences::TakeDamageReports();
    if (!reports.empty()) {
      bool kept = false;
      for (const auto& entry : fs::directory_iterator(dir)) {
        const std::string name = entry.path().filename().string();
        if (name.rfind(std::string(kDomain) + ".json.damaged-", 0) == 0 && ReadFile(entry.path()) == input) {
          kept = true;
        }
      }
      if (!kept) Fail("a damaged store was reported but not kept as it was");
    }

    // A store that is plain JSON is read whole: each of its strings, numbers
    // and booleans, before and after the first write.
    Json::Value plain;
    const bool isPlain = ParsePlain(input, plain);
    for (const std::string& key : isPlain ? plain.getMemberNames() : std::vector<std::string>()) {
      if (!IsScalar(plain[key])) continue;
      const std::optional<Json::Value> value = Preferences::CopyValue(key, kDomain, kScope);
      if (!value || Text(*value) != Text(plain[key])) Fail("a member of a plain JSON store was not read as it is");
    }

    // The first write: every key the store holds now must be read as it was.
    if (!Preferences::SetValue(kMarker, Json::Value("first"), kDomain, kScope)) Fail("marker refused");
    if (!Preferences::Synchronize(kDomain, kScope)) Fail("the store could not be written");
    Json::Value first = WrittenStore(path);
    for (const std::string& key : isPlain ? plain.getMemberNames() : std::vector<std::string>()) {
      if (key != kMarker && IsScalar(plain[key]) && (!first.isMember(key) || Text(first[key]) != Text(plain[key]))) {
        Fail("the first write lost a member that was read");
      }
    }
    if (Text(first[kMarker]) != "\"first\"") Fail("the marker was not written");
    for (const std::string& key : first.getMemberNames()) {
      const std::optional<Json::Value> value = Preferences::CopyValue(key, kDomain, kScope);
      if (!value || !IsScalar(*value)) Fail("a written key reads back missing or not a scalar");
      if (Text(*value) != Text(first[key])) Fail("a written key reads back with another value");
    }

    // The second write changes nothing but the marker.
    if (!Preferences::SetValue(kMarker, Json::Value("second"), kDomain, kScope)) Fail("marker refused");
    if (!Preferences::Synchronize(kDomain, kScope)) Fail("the store could not be written again");
    Json::Value second = WrittenStore(path);
    first[kMarker] = "second";
    if (Text(first) != Text(second)) Fail("a write lost or changed a key that was read");
    if (!Preferences::TakeDamageReports().empty()) Fail("the written store was reported damaged");
  } catch (const std::exception& e) {
    std::fprintf(stderr, "exception: %s\n", e.what());
    Fail("an exception escaped");
  }

  // The next input starts from an empty cache: nothing pending, nothing read.
  Preferences::SetValue(kMarker, Json::Value(), kDomain, kScope);
  fs::remove(path, error);
  Preferences::Synchronize(kDomain, kScope);
  return 0;
}
