// The daemon's settings values as the settings store holds them: the input's
// lines are the texts of "proxy_settings", "proxy_auth", "connect_link" and
// "logout_reasons" (a missing line stores an empty text), stored in a
// settings store under a system root made for this process (removed at
// exit). The daemon's readers read them, and what a client is shown is sent
// back the way a client would send it unchanged.
//
// What a client is shown never holds a password other than the mask; the
// preferred paths are known path words, no more than were stored. Sent back
// unchanged, the settings are either stored and then shown exactly as
// before, within their bounds (ports 1..65535, host, type and user within
// their lengths, at most 16 path words of at most 32 bytes), or refused with
// every stored text left as it was. A logout reason taken is gone from the
// store, the other reasons stay, and a reason given back is taken again.
// No log line holds the stored password. Nothing throws.
#include <json/json.h>
#include <unistd.h>

#include <cstdarg>
#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <filesystem>
#include <mutex>
#include <string>
#include <vector>

#include "common/core/Logging.h"
#include "common/net/ProxySettings.h"
#include "common/settings/Global.h"
#include "common/settings/JsonText.h"
#include "common/settings/UserDb.h"
#include "daemon/process/DaemonSettings.h"

namespace {

namespace fs = std::filesystem;
namespace Daemon = nexalis::Settings::Daemon;
using nexalis::Settings::Global;
using nexalis::Settings::UserDb;
namespace JsonText = nexalis::Settings::JsonText;

constexpr bool kAnyUser = true;
constexpr const char* kKeys[] = {"proxy_settings", "proxy_auth", "connect_link", UserDb::kLogoutReasonsKey};
constexpr size_t kMaxInput = 16384;
// A password this long holding a digit cannot be found in a log line by
// chance: the lines' own words hold no digits.
constexpr size_t kMinSecretBytes = 6;
constexpr int kMaxPort = 65535;
constexpr size_t kMaxHostBytes = 253;
constexpr size_t kMaxTypeBytes = 16;
constexpr size_t kMaxUserBytes = 256;
constexpr size_t kMaxLinkWords = 16;
constexpr size_t kMaxLinkWordBytes = 32;
constexpr const char* kPathWords[] = {"direct", "direct1", "direct2", "rdp", "udp", "redirector"};

void Fail(const char* what) {
  std::fprintf(stderr, "%s\n", what);
  std::abort();
}

// Every line logged on the daemon's channel.
class Capture : public nexalis::Core::Logging::Writer {
 public:
  void VLog(int, const char*, const char* format, va_list args) override {
    char buffer[nexalis::Core::Logging::kLineBufferBytes];
    std::vsnprintf(buffer, sizeof(buffer), format, args);
    std::lock_guard<std::mutex> lock(mutex_);
    lines_.emplace_back(buffer);
  }
  std::vector<std::string> Take() {
    std::lock_guard<std::mutex> lock(mutex_);
    std::vector<std::string> lines;
    lines.swap(lines_);
    return lines;
  }

 private:
  std::mutex mutex_;
  std::vector<std::string> lines_;
};

// The system root of this process (see Preferences_fuzz), removed at exit,
// with the capture of the daemon's log channel in place.
Capture& Setup() {
  static Capture* capture = [] {
    std::error_code error;
    const fs::path base = fs::is_directory("/dev/shm", error) ? fs::path("/dev/shm") : fs::temp_directory_path();
    static std::string* root = new std::string((base / "settings-fuzz.XXXXXX").string());  // kept to the end
    if (mkdtemp(root->data()) == nullptr) Fail("no temporary root");
    fs::create_directories(fs::path(*root) / "home");
    setenv("TARVELON_ROOT", root->c_str(), 1);
    setenv("HOME", (fs::path(*root) / "home").c_str(), 1);
    std::atexit([] {
      std::error_code ignored;
      fs::remove_all(*root, ignored);
    });
    auto* made = new Capture();  // writers live until the process ends
    nexalis::Core::Logging::AddWriter(made, 0);
    nexalis::Core::Logging::SetLevel(nexalis::Core::Logging::kDebug, 0);
    return made;
  }();
  return *capture;
}

std::string Stored(const char* key) { return Global::Get(key, std::string(), kAnyUser); }

std::vector<std::string> StoredAll() {
  std::vector<std::string> texts;
  for (const char* key : kKeys) texts.push_back(Stored(key));
  return texts;
}

Json::Value Parsed(const std::string& text) {
  Json::Value value;
  if (text.empty() || !JsonText::Parse(text, value)) return Json::Value();
  return value;
}

std::string Text(const Json::Value& value) { return JsonText::Compact(value); }

// A shown credentials object: no password but the mask (or an empty one).
void CheckMasked(const Json::Value& auth) {
  if (!auth.isObject() || !auth.isMember("passwd")) return;
  const Json::Value& passwd = auth["passwd"];
  if (!passwd.isString() || (!passwd.asString().empty() && passwd.asString() != Daemon::kMaskedPassword)) {
    Fail("a password was shown");
  }
}

bool WithinLength(const Json::Value& value, size_t maxBytes) {
  return !value.isString() || value.asString().size() <= maxBytes;
}

void CheckProxyBounds() {
  const Json::Value settings = Parsed(Stored("proxy_settings"));
  if (settings.isObject()) {
    const Json::Value& port = settings["port"];
    if (port.isIntegral() && (!port.isInt64() || port.asInt64() < 1 || port.asInt64() > kMaxPort)) {
      Fail("a stored port is out of bounds");
    }
    if (port.isString() && !port.asString().empty()) {
      const std::string digits = port.asString();
      if (digits.size() > 5 || digits.find_first_not_of("0123456789") != std::string::npos ||
          std::stoi(digits) < 1 || std::stoi(digits) > kMaxPort) {
        Fail("a stored port text is out of bounds");
      }
    }
    if (!WithinLength(settings["host"], kMaxHostBytes) || !WithinLength(settings["type"], kMaxTypeBytes)) {
      Fail("a stored host or type is too long");
    }
  }
  const Json::Value auth = Parsed(Stored("proxy_auth"));
  if (auth.isObject() && !WithinLength(auth["user"], kMaxUserBytes)) Fail("a stored user is too long");
}

void CheckLinkBounds() {
  const Json::Value link = Parsed(Stored("connect_link"));
  if (link.isArray()) {
    if (link.size() > kMaxLinkWords) Fail("too many stored path words");
    for (const Json::Value& word : link) {
      if (!WithinLength(word, kMaxLinkWordBytes)) Fail("a stored path word is too long");
    }
  }
}

// The stored texts after a change of them was accepted.
void CheckBounds(bool proxy, bool link) {
  if (proxy) CheckProxyBounds();
  if (link) CheckLinkBounds();
}

void CheckShown() {
  const Json::Value all = Daemon::PrepareSettingsForGui(Daemon::kAllFlags);
  if (!all.isObject()) Fail("the settings shown are no object");
  CheckMasked(JsonText::Member(JsonText::Member(all, "proxy"), "auth"));
  const Json::Value& link = JsonText::Member(JsonText::Member(all, "connect_dev"), "link");
  if (!link.isNull() && (!link.isArray() || link.empty())) Fail("a shown link is no non-empty array");

  const Json::Value proxy = Daemon::ProxySettingsForGui();
  CheckMasked(JsonText::Member(proxy, "auth"));

  const Json::Value paths = Daemon::GetConnectLink();
  if (!paths.isNull()) {
    const Json::Value stored = Parsed(Stored("connect_link"));
    if (!paths.isArray() || !stored.isArray() || paths.size() > stored.size()) Fail("more paths than stored");
    for (const Json::Value& word : paths) {
      bool known = false;
      for (const char* path : kPathWords) known = known || (word.isString() && word.asString() == path);
      if (!known) Fail("an unknown path word was given");
    }
  }
}

// Sends the settings shown back unchanged through "set_all_settings" and
// "set_proxy_settings".
void CheckSentBack() {
  const Json::Value all = Daemon::PrepareSettingsForGui(Daemon::kAllFlags);
  std::vector<std::string> before = StoredAll();
  if (Daemon::ApplySettingsFromGui(all, Daemon::Client::kChecked)) {
    if (Text(Daemon::PrepareSettingsForGui(Daemon::kAllFlags)) != Text(all)) Fail("stored settings show otherwise");
    CheckBounds(all.isMember("proxy"), all.isMember("connect_dev"));
  } else if (StoredAll() != before) {
    Fail("refused settings changed the store");
  }

  const Json::Value proxy = Daemon::ProxySettingsForGui();
  (void)nexalis::ProxySettings(proxy).IsValid();
  before = StoredAll();
  if (Daemon::ApplyProxySettingsFromGui(proxy, Daemon::Client::kChecked)) {
    if (Text(Daemon::ProxySettingsForGui()) != Text(proxy)) Fail("stored proxy settings show otherwise");
    CheckBounds(true, false);
  } else if (StoredAll() != before) {
    Fail("refused proxy settings changed the store");
  }
}

void CheckLogoutReasons() {
  const Json::Value reasons = Parsed(Stored(UserDb::kLogoutReasonsKey));
  std::vector<std::string> keys = {"k"};
  if (reasons.isObject() && !reasons.empty()) keys.push_back(reasons.getMemberNames().front());
  for (const std::string& key : keys) {
    const Json::Value before = JsonText::ParseObject(Stored(UserDb::kLogoutReasonsKey));
    const std::string reason = UserDb::TakeLogoutReason(key);
    Json::Value after = JsonText::ParseObject(Stored(UserDb::kLogoutReasonsKey));
    if (after.isMember(key)) Fail("a logout reason taken is still stored");
    Json::Value expected = before;
    expected.removeMember(key, nullptr);
    if (Text(after) != Text(expected)) Fail("taking a logout reason changed the others");
    UserDb::ReturnLogoutReason(key, reason);
    if (UserDb::TakeLogoutReason(key) != reason) Fail("a logout reason given back was lost");
  }
}

// The password stored, when it is one a log line cannot hold by chance.
std::string Secret() {
  const Json::Value auth = Parsed(Stored("proxy_auth"));
  const Json::Value& passwd = JsonText::Member(auth, "passwd");
  if (!passwd.isString()) return {};
  const std::string text = passwd.asString();
  if (text.size() < kMinSecretBytes || text.find_first_of("0123456789") == std::string::npos) return {};
  return text;
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  Capture& capture = Setup();
  if (size > kMaxInput) return 0;
  const std::string input(reinterpret_cast<const char*>(data), size);
  size_t start = 0;
  for (const char* key : kKeys) {
    const size_t end = std::min(input.find('\n', start), input.size());
    Global::Set(key, start < input.size() ? input.substr(start, end - start) : std::string(), kAnyUser);
    start = end + 1;
  }
  capture.Take();
  const std::string secret = Secret();

  try {
    CheckShown();
    CheckSentBack();
    CheckLogoutReasons();
  } catch (const std::exception& e) {
    std::fprintf(stderr, "exception: %s\n", e.what());
    Fail("an exception escaped");
  }

  for (const std::string& line : capture.Take()) {
    if (!secret.empty() && line.find(secret) != std::string::npos) Fail("a log line holds the stored password");
  }
  return 0;
}
