// The control library's settings file: any bytes are written as the file
// (in a folder of this process, removed at exit) and the default connection
// parameters read from it. Reading never writes the file; the answer is a
// JSON object with "compress" and "reconnect"; a file that holds a JSON
// object whose texts are UTF-8 comes back with every member as stored and
// only the missing defaults added, any other file gives exactly the defaults
// and a log line. Storing nothing new writes a file that reads back to the same
// parameters; storing one parameter changes only that one.
#include <json/value.h>

#include <unistd.h>

#include <cstdint>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <iterator>
#include <string>

#include "common/core/Logging.h"
#include "control/DllModel.h"
#include "control/JsonValueText.h"
#include "fuzz/CountingWriter.h"
#include "fuzz/OwnFolder.h"
#include "fuzz/Utf8Text.h"

namespace {

using nexalis::control::CDllModel;
using nexalis::fuzzing::CountingWriter;

// The folder of this process's settings file, removed at exit.
class Folder {
 public:
  Folder() {
    path_ = (folder_.Path() / "nexalis.cfg").string();
    CDllModel::SetDllSettingsPathForTest(path_);
    nexalis::Core::Logging::SetLevel(nexalis::Core::Logging::kWarning, 0);
    nexalis::Core::Logging::AddWriter(writer_, 0);
  }
  Folder(const Folder&) = delete;
  Folder& operator=(const Folder&) = delete;

  const std::string& Path() const { return path_; }
  const CountingWriter& Writer() const { return *writer_; }

 private:
  const nexalis::fuzzing::OwnFolder folder_{"nxcfg-fuzz"};
  std::string path_;
  // The registry keeps the writer to the end of the process.
  CountingWriter* writer_ = new CountingWriter;
};

Folder& TheFolder() {
  static Folder folder;
  return folder;
}

void Write(const std::string& path, const std::string& text) {
  std::ofstream file(path, std::ios::binary | std::ios::trunc);
  file << text;
  if (!file.flush()) std::abort();
}

std::string Read(const std::string& path) {
  std::ifstream file(path, std::ios::binary);
  return std::string((std::istreambuf_iterator<char>(file)), std::istreambuf_iterator<char>());
}

Json::Value Parsed(const std::string& text) {
  Json::Value value;
  if (!nexalis::JSON::StringToValue(text, value) || !value.isObject()) std::abort();
  return value;
}

bool IsScalar(const Json::Value& value) { return value.isString() || value.isBool() || value.isNumeric(); }

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  Folder& folder = TheFolder();
  const std::string text(reinterpret_cast<const char*>(data), size);
  Write(folder.Path(), text);

  const Json::Value defaults = Parsed(CDllModel::DefaultDefaultConnectParameters());
  const int lines_before = folder.Writer().lines;
  const Json::Value read = Parsed(CDllModel::GetDefaultConnectParameters());
  if (Read(folder.Path()) != text) std::abort();  // reading does not write

  Json::Value stored;
  const bool is_object = nexalis::JSON::StringToValue(text, stored) && stored.isObject();
  if (is_object && nexalis::fuzzing::IsUnicode(stored)) {
    for (const std::string& key : stored.getMemberNames()) {
      if (!read.isMember(key) || read[key] != stored[key]) std::abort();
    }
    for (const std::string& key : read.getMemberNames()) {
      if (!stored.isMember(key) && (!defaults.isMember(key) || read[key] != defaults[key])) std::abort();
    }
  } else if (!is_object) {
    if (read != defaults) std::abort();
    if (!text.empty() && folder.Writer().lines == lines_before) std::abort();  // a damaged file is logged
  }
  for (const std::string& key : defaults.getMemberNames()) {
    if (!read.isMember(key)) std::abort();
  }
  // The two parameters read as text: a text as it is, other scalars not empty.
  for (const char* key : {"compress", "reconnect"}) {
    const std::string value =
        std::string(key) == "compress" ? CDllModel::GetDefaultCompress() : CDllModel::GetDefaultReconnect();
    if (read[key].isString() ? value != read[key].asString() : IsScalar(read[key]) == value.empty()) std::abort();
  }

  // Written back as it was read, the file reads the same.
  if (!CDllModel::SetDefaultConnectParameters("{}")) std::abort();
  if (Parsed(CDllModel::GetDefaultConnectParameters()) != read) std::abort();

  // One parameter stored changes that one only.
  if (!CDllModel::SetDefaultConnectParameters(R"({"reconnect": "false"})")) std::abort();
  Json::Value expected = read;
  expected["reconnect"] = "false";
  if (Parsed(CDllModel::GetDefaultConnectParameters()) != expected) std::abort();
  if (CDllModel::GetDefaultReconnect() != "false") std::abort();
  return 0;
}
