// Folders of a fuzz target's own process: made once, named after the target,
// removed by their owner.
#pragma once

#include <stdlib.h>

#include <cstdlib>
#include <filesystem>
#include <string>
#include <system_error>

namespace nexalis::fuzzing {

// Where a folder goes: in memory where there is a memory file system (for
// stores that synchronise every change to their file), else the temporary one.
enum class Place { kTemporary, kMemory };

// Makes a new folder whose name starts with the prefix; aborts if it cannot.
inline std::filesystem::path MakeOwnFolder(const char* prefix, Place place = Place::kTemporary) {
  std::filesystem::path parent = std::filesystem::temp_directory_path();
  if (place == Place::kMemory) {
    std::error_code error;
    const std::filesystem::path memory("/dev/shm");
    if (std::filesystem::is_directory(memory, error)) parent = memory;
  }
  std::string pattern = (parent / (std::string(prefix) + ".XXXXXX")).string();
  if (mkdtemp(pattern.data()) == nullptr) std::abort();
  return pattern;
}

// A folder made by MakeOwnFolder, removed with its contents when this ends.
class OwnFolder {
 public:
  explicit OwnFolder(const char* prefix, Place place = Place::kTemporary) : path_(MakeOwnFolder(prefix, place)) {}
  ~OwnFolder() {
    std::error_code ignored;
    std::filesystem::remove_all(path_, ignored);
  }
  OwnFolder(const OwnFolder&) = delete;
  OwnFolder& operator=(const OwnFolder&) = delete;

  const std::filesystem::path& Path() const { return path_; }

 private:
  std::filesystem::path path_;
};

// Makes the system root of this process a folder in memory, removed at exit.
inline void UseOwnSystemRoot() {
  static const OwnFolder root("nxfuzz", Place::kMemory);
  setenv("TARVELON_ROOT", root.Path().c_str(), 1);
}

}  // namespace nexalis::fuzzing
