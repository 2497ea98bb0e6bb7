// The machine facts' override file: any bytes are written as the file of a
// system root of this process (removed at exit) and every fact read. A fact
// the file gives as a string is that string (none for an empty one); a fact
// it does not give as a string, and every fact of a file that is not a JSON
// object, is what the machine tells without the file. The same bytes as a
// machine id give nothing or an uppercase "8-4-4-4-12" UUID text that reads
// back to itself.
#include <json/value.h>

#include <sys/stat.h>
#include <unistd.h>

#include <cctype>
#include <cstdint>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <optional>
#include <string>

#include "common/jsontext/TextReader.h"
#include "fuzz/OwnFolder.h"
#include "platform/facts/Facts.h"

namespace {

using nxplatform::Facts;

constexpr const char* kMembers[] = {"hardware_uuid", "console_user", "system_version", "host_name"};
constexpr size_t kFacts = sizeof(kMembers) / sizeof(kMembers[0]);
constexpr size_t kUuidChars = 36;
constexpr size_t kMaxFactsFileBytes = 65536;  // bytes the reader reads of the file

struct Read {
  std::optional<std::string> facts[kFacts];
  int hostError = -1;
};

Read ReadFacts() {
  Read read;
  read.facts[0] = Facts::HardwareUuid();
  read.facts[1] = Facts::ConsoleUser();
  read.facts[2] = Facts::SystemVersion();
  read.facts[3] = Facts::HostName(&read.hostError);
  return read;
}

// A system root of this process, removed at exit, and the facts of the
// machine without an override file.
class Root {
 public:
  Root() {
    std::filesystem::create_directories(folder_.Path() / "etc");
    path_ = (folder_.Path() / "etc" / "tarvelon-facts.json").string();
    if (setenv("TARVELON_ROOT", folder_.Path().c_str(), 1) != 0) std::abort();
    machine_ = ReadFacts();
  }
  ~Root() { unsetenv("TARVELON_ROOT"); }
  Root(const Root&) = delete;
  Root& operator=(const Root&) = delete;

  const std::string& Path() const { return path_; }
  const Read& Machine() const { return machine_; }

 private:
  const nexalis::fuzzing::OwnFolder folder_{"nxfacts-fuzz"};
  std::string path_;
  Read machine_;
};

void CheckMachineId(const std::string& text) {
  const std::optional<std::string> uuid = Facts::FormatMachineId(text);
  if (!uuid) return;
  if (uuid->size() != kUuidChars) std::abort();
  std::string digits;
  for (size_t i = 0; i < uuid->size(); ++i) {
    const char c = (*uuid)[i];
    if (i == 8 || i == 13 || i == 18 || i == 23) {
      if (c != '-') std::abort();
      continue;
    }
    if (std::isxdigit(static_cast<unsigned char>(c)) == 0 || std::islower(static_cast<unsigned char>(c)) != 0) {
      std::abort();
    }
    digits += c;
  }
  if (Facts::FormatMachineId(digits) != uuid) std::abort();
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  static Root root;
  if (size > kMaxFactsFileBytes) return 0;
  const std::string bytes(reinterpret_cast<const char*>(data), size);
  CheckMachineId(bytes);
  {
    std::ofstream file(root.Path(), std::ios::binary | std::ios::trunc);
    file << bytes;
    if (!file.flush()) std::abort();
  }
  if (chmod(root.Path().c_str(), S_IRUSR | S_IWUSR | S_IRGRP | S_IROTH) != 0) std::abort();

  Json::Value given;
  const bool object = nexalis::JSON::ParseText(bytes, given, nexalis::JSON::TextSyntax()) && given.isObject();
  const Read read = ReadFacts();
  const Read& machine = root.Machine();
  bool hostGiven = false;
  for (size_t i = 0; i < kFacts; ++i) {
    const std::string member = kMembers[i];
    const bool stated = object && given.isMember(member) && given[member].isString();
    if (stated) {
      const std::string text = given[member].asString();
      const std::optional<std::string> expected = text.empty() ? std::nullopt : std::optional<std::string>(text);
      if (read.facts[i] != expected) std::abort();
      hostGiven = hostGiven || i == kFacts - 1;
    } else if (read.facts[i] != machine.facts[i]) {
      std::abort();
    }
  }
  if (hostGiven ? read.hostError != 0 : read.hostError != machine.hostError) std::abort();
  return 0;
}
