// The application's own files: the first byte picks the reader, the rest is
// the file, written in a system root of this process (removed at exit).
//   0  the daemon's login marker: read back as written; a "yes" logs
//      nothing, a "no" logs one line unless the marker says false;
//   1  the defaults file and the defaults resource: the resource is an
//      object or nothing, the file's stored values are its members (none
//      without it); one value set writes a file that reads back to the same
//      values (texts that are UTF-8) with that one added;
//   2  the events file of the development replay: a refused file stores
//      nothing and a refused file with bytes logs an error.
// No exception escapes.
#include <json/value.h>

#include <unistd.h>

#include <cstdint>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <memory>
#include <optional>
#include <string>

#include "common/core/Logging.h"
#include "fuzz/CountingWriter.h"
#include "fuzz/OwnFolder.h"
#include "fuzz/Utf8Text.h"
#include "gui/app/AppLogTesting.h"
#include "gui/app/DefaultsSignals.h"
#include "gui/app/PageChoice.h"
#include "gui/bridge/NexalisDll.h"

namespace {

using nexalis::gui::FileDefaults;
using nexalis::fuzzing::CountingWriter;

constexpr const char* kSetKey = "fuzz.set";
constexpr int kSetValue = 7;
constexpr int kBridgeLogChannel = 0;  // the bridge logs on the core channel

// A system root of this process, removed at exit.
class Root {
 public:
  Root() {
    if (setenv("TARVELON_ROOT", folder_.Path().c_str(), 1) != 0) std::abort();
    std::filesystem::create_directories(std::filesystem::path(nexalis::gui::DaemonLoginMarkerPath()).parent_path());
    defaults_ = (folder_.Path() / "defaults" / "defaults.json").string();
    std::filesystem::create_directories(folder_.Path() / "defaults");
    events_ = (folder_.Path() / "events.json").string();
    nexalis::Core::Logging::SetLevel(nexalis::Core::Logging::kError, kBridgeLogChannel);
    nexalis::Core::Logging::AddWriter(writer_, kBridgeLogChannel);
  }
  ~Root() { unsetenv("TARVELON_ROOT"); }
  Root(const Root&) = delete;
  Root& operator=(const Root&) = delete;

  const std::string& Defaults() const { return defaults_; }
  const std::string& Events() const { return events_; }
  int BridgeLines() const { return writer_->lines; }

 private:
  const nexalis::fuzzing::OwnFolder folder_{"nxapp-fuzz"};
  std::string defaults_;
  std::string events_;
  // The registry keeps the writer to the end of the process.
  CountingWriter* writer_ = new CountingWriter;
};

void Write(const std::string& path, const std::string& text) {
  std::ofstream file(path, std::ios::binary | std::ios::trunc);
  file << text;
  if (!file.flush()) std::abort();
}

void LoginMarker(const std::string& text) {
  Write(nexalis::gui::DaemonLoginMarkerPath(), text);
  const std::optional<std::string> read = nexalis::gui::ReadDaemonLoginMarker();
  if (read != text) std::abort();
  auto sink = std::make_shared<nexalis::gui::Testing::RecordingSink>();
  bool loggedIn = false;
  {
    nexalis::gui::ScopedAppLogSink scoped(sink);
    loggedIn = nexalis::gui::WasDaemonLoggedIn(read);
  }
  // A "yes" needs the boolean true and logs nothing; a "no" logs one line
  // unless the marker holds the boolean false.
  const size_t lines = sink->lines().size();
  if (lines > 1) std::abort();
  if (loggedIn && (lines != 0 || text.find("true") == std::string::npos)) std::abort();
  if (!loggedIn && lines == 0 && text.find("false") == std::string::npos) std::abort();
}

void DefaultsFile(const Root& root, const std::string& text) {
  Write(root.Defaults(), text);
  const std::optional<Json::Value> resource = nexalis::gui::LoadDefaultsResource(root.Defaults());
  if (resource && !resource->isObject()) std::abort();
  const Json::Value stored = resource.value_or(Json::Value(Json::objectValue));

  FileDefaults defaults(root.Defaults());
  for (const std::string& key : stored.getMemberNames()) {
    if (defaults.objectForKey(key) != stored[key]) std::abort();
  }
  if (!stored.isMember(kSetKey) && defaults.hasValue(kSetKey)) std::abort();
  if (defaults.reload()) std::abort();  // the same file again changes nothing

  defaults.setInteger(kSetKey, kSetValue);
  Json::Value expected = stored;
  expected[kSetKey] = kSetValue;
  const std::optional<Json::Value> written = nexalis::gui::LoadDefaultsResource(root.Defaults());
  if (!written) std::abort();
  if (nexalis::fuzzing::IsUnicode(stored) && *written != expected) std::abort();
  FileDefaults again(root.Defaults());
  if (again.integerForKey(kSetKey) != kSetValue) std::abort();
  for (const std::string& key : written->getMemberNames()) {
    if (again.objectForKey(key) != (*written)[key]) std::abort();
  }
}

void EventsFile(const Root& root, const std::string& text) {
  using nexalis::gui::NexalisDll;
  Write(root.Events(), text);
  NexalisDll::endMocking();
  const int lines = root.BridgeLines();
  if (NexalisDll::mockEventsFromFile(root.Events())) {
    if (!NexalisDll::isMocking()) std::abort();
    NexalisDll::endMocking();
    return;
  }
  if (NexalisDll::isMocking()) std::abort();
  if (!text.empty() && root.BridgeLines() == lines) std::abort();
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  static Root root;
  if (size == 0) return 0;
  const std::string text(reinterpret_cast<const char*>(data) + 1, size - 1);
  switch (data[0] % 3) {
    case 0:
      LoginMarker(text);
      break;
    case 1:
      DefaultsFile(root, text);
      break;
    default:
      EventsFile(root, text);
      break;
  }
  return 0;
}
