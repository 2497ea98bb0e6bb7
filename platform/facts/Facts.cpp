/*
 * Answers four questions about the machine: hardware UUID, console user, system version and host
 * name. Each getter asks Override first, which reads and parses the facts file anew on every call,
 * so a changed file takes effect at once and nothing is cached. Two kinds of absence are kept
 * apart: no usable override sends the getter on to its Linux source or default, while an empty
 * string ends the search with nullopt through Known.
 */
#include "platform/facts/Facts.h"

#include "common/jsontext/TextReader.h"
#include "platform/paths/SystemRoot.h"

#include <json/value.h>

#include <fcntl.h>
#include <pwd.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cctype>
#include <cerrno>
#include <cstdio>
#include <fstream>
#include <memory>
#include <sstream>

namespace nxplatform {

namespace {

constexpr size_t kMachineIdDigits = 32;
constexpr size_t kMaxHostNameBytes = 256;
constexpr size_t kMaxFactsFileBytes = 65536;
constexpr size_t kPasswordEntryBytes = 4096;  // getpwuid_r scratch buffer
constexpr const char* kMachineIdPaths[] = {"/etc/machine-id", "/var/lib/dbus/machine-id"};
constexpr const char* kSeatPath = "/run/systemd/seats/seat0";

// Reads at most max_bytes, and a shorter file is no failure: the text is cut to the bytes that
// arrived. False means only that the file could not be opened.
bool ReadFile(const std::string& path, std::string& text, size_t max_bytes) {
  std::ifstream in(path, std::ios::binary);
  if (!in) return false;
  text.assign(max_bytes, '\0');
  in.read(text.data(), static_cast<std::streamsize>(max_bytes));
  text.resize(static_cast<size_t>(in.gcount()));
  return true;
}

// The override of one fact from the root's facts file, when it gives a
// string for it (an empty string stands for a fact the machine cannot tell).
// The override file names the console user, whom the daemon trusts to
// identify local clients: a file that another user can write is ignored.
bool ReadOverrideFile(const std::string& path, std::string& text) {
  // The file is opened first and then examined through its descriptor, so the file that is checked
  // is the one that is read, even if the path is replaced in between.
  int fd = open(path.c_str(), O_RDONLY | O_CLOEXEC);
  if (fd < 0) return false;
  struct stat st;
  bool ok = fstat(fd, &st) == 0 && S_ISREG(st.st_mode);
  // Mode 0644 passes and 0664 or 0666 does not. The owner must be the effective user or root,
  // since an owner can write whatever the group and other bits say.
  if (ok && ((st.st_mode & (S_IWGRP | S_IWOTH)) != 0 || (st.st_uid != geteuid() && st.st_uid != 0))) {
    fprintf(stderr, "platform: ignoring %s: writable by other users\n", path.c_str());
    ok = false;
  }
  if (ok) {
    text.assign(kMaxFactsFileBytes, '\0');
    ssize_t n = read(fd, text.data(), text.size());
    ok = n >= 0;
    text.resize(ok ? static_cast<size_t>(n) : 0);
  }
  close(fd);
  return ok;
}

std::optional<std::string> Override(const char* member) {
  std::string path = SystemPath(Facts::kOverridePath);
  std::string text;
  if (!ReadOverrideFile(path, text)) return std::nullopt;
  Json::Value facts;
  std::string error;
  if (!nexalis::JSON::ParseText(text, facts, nexalis::JSON::TextSyntax(), &error)) {
    fprintf(stderr, "platform: ignoring malformed %s: %s\n", path.c_str(), error.c_str());
    return std::nullopt;
  }
  // Needed before the lookup below, because JsonCpp's operator[] with a member name fails on a
  // value that is neither an object nor null.
  if (!facts.isObject()) {
    fprintf(stderr, "platform: ignoring malformed %s: not a JSON object\n", path.c_str());
    return std::nullopt;
  }
  const Json::Value& value = facts[member];
  if (value.isNull()) return std::nullopt;
  if (!value.isString()) {
    fprintf(stderr, "platform: ignoring \"%s\" in %s: not a string\n", member, path.c_str());
    return std::nullopt;
  }
  return value.asString();
}

// An override of a fact: empty means "unknown".
std::optional<std::string> Known(const std::string& value) {
  if (value.empty()) return std::nullopt;
  return value;
}

std::optional<std::string> UserName(uid_t uid) {
  struct passwd pwd;
  struct passwd* result = nullptr;
  char buffer[kPasswordEntryBytes];
  // getpwuid_r returns 0 with a null result when the user does not exist, so both are tested. The
  // name points into the local buffer and is copied before the function returns.
  if (getpwuid_r(uid, &pwd, buffer, sizeof(buffer), &result) != 0 || result == nullptr ||
      result->pw_name == nullptr || result->pw_name[0] == '\0') {
    return std::nullopt;
  }
  return std::string(result->pw_name);
}

}  // namespace

std::optional<std::string> Facts::FormatMachineId(const std::string& text) {
  size_t begin = text.find_first_not_of(" \t\r\n");
  size_t end = text.find_last_not_of(" \t\r\n");
  // end is the index of the last non-blank character, hence the + 1: 32 digits and a newline give
  // begin 0, end 31 and length 32. Text of blanks alone has no begin and is refused first.
  if (begin == std::string::npos || end + 1 - begin != kMachineIdDigits) return std::nullopt;
  std::string digits;
  for (size_t i = begin; i <= end; ++i) {
    unsigned char c = static_cast<unsigned char>(text[i]);
    if (!std::isxdigit(c)) return std::nullopt;
    digits += static_cast<char>(std::toupper(c));
  }
  return digits.substr(0, 8) + "-" + digits.substr(8, 4) + "-" + digits.substr(12, 4) + "-" +
         digits.substr(16, 4) + "-" + digits.substr(20);
}

std::optional<std::string> Facts::HardwareUuid() {
  if (auto value = Override("hardware_uuid")) return Known(*value);
  for (const char* path : kMachineIdPaths) {
    std::string text;
    // The 8 bytes beyond the digits leave room for surrounding blanks and let an overlong id be
    // seen as such, not cut to 32 digits and accepted.
    if (!ReadFile(path, text, kMachineIdDigits + 8)) continue;
    if (auto uuid = FormatMachineId(text)) return uuid;
  }
  return std::nullopt;
}

std::optional<std::string> Facts::ConsoleUser() {
  if (auto value = Override("console_user")) return Known(*value);
  // logind's state of the first seat: "ACTIVE_UID=1000" names the user whose
  // session is in the foreground.
  std::ifstream seat(kSeatPath);
  std::string line;
  while (std::getline(seat, line)) {
    static constexpr std::string_view kKey = "ACTIVE_UID=";
    if (line.compare(0, kKey.size(), kKey) != 0) continue;
    char* end = nullptr;
    errno = 0;
    unsigned long uid = strtoul(line.c_str() + kKey.size(), &end, 10);
    // strtoul reports overflow through errno, which is why it is cleared beforehand. An empty
    // number or trailing characters also give nullopt, so "ACTIVE_UID=1000" passes and
    // "ACTIVE_UID=10x" does not.
    if (errno != 0 || end == line.c_str() + kKey.size() || *end != '\0') return std::nullopt;
    return UserName(static_cast<uid_t>(uid));
  }
  return std::nullopt;
}

std::optional<std::string> Facts::SystemVersion() {
  if (auto value = Override("system_version")) return Known(*value);
  return std::string(kDefaultSystemVersion);
}

std::optional<std::string> Facts::HostName(int* error) {
  if (error != nullptr) *error = 0;
  if (auto value = Override("host_name")) return Known(*value);
  char buffer[kMaxHostNameBytes + 1] = {};
  // The buffer is zeroed and one byte longer than the size passed, so it stays terminated even if
  // the name is cut short.
  if (gethostname(buffer, kMaxHostNameBytes) != 0) {
    if (error != nullptr) *error = errno;
    return std::nullopt;
  }
  std::string host(buffer);
  host = host.substr(0, host.find('.'));
  if (host.empty()) return std::nullopt;
  return host;
}

}  // namespace nxplatform
