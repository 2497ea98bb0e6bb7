// The device, connection and invite commands of nxcli: the option-parsing
// handlers of connect-device, default-connect-parameters and
// change-existing-connection-params, and the operations every device
// command runs (readiness, ID_DEVICE resolution, the command's own checks,
// then the library command and its result).
#include <json/writer.h>

#include <cctype>
#include <chrono>
#include <functional>

#include "cli/CommandLineDevKit.h"
#include "cli/Commands.h"
#include "cli/Executor.h"
#include "cli/Library.h"
#include "cli/Listings.h"
#include "cli/Output.h"
#include "cli/ReplyMembers.h"

namespace nexalis::cli {

// Commands.h declares this table without a bound, so the entry with the null name marks its end
// and must stay last. The flag is true for the option whose value ReadConnectOptions uses.
const OptionRecord kConnectOptions[] = {
    {"--compression", true},
    {"--auto-reconnect", false},
    {"--no-auto-reconnect", false},
    {nullptr, false},
};

// No reconnect options here: this command sends only the compression word.
const OptionRecord kChangeConnectionOptions[] = {
    {"--compression", true},
    {nullptr, false},
};

namespace {

// Milliseconds CheckReady allows for the service to become ready before the command gives up.
constexpr int kReadyWaitMs = 500;
// The command's own default time-out inside the library.
constexpr int kDefaultTimeout = -1;

// The connect options in command-line order; the last reconnect option
// decides.
// The connect options in order, the last of each meaning winning; false,
// after the message, when the compression word is not one of the three.
bool ReadConnectOptions(const CCommandLineBase::OptionTable& options, std::string* compression,
                        ReconnectChoice* reconnect) {
  // With "--auto-reconnect --no-auto-reconnect" the second assignment overwrites the first and the
  // choice ends as kOff. Without either option the caller's kUnset stays.
  for (const auto& [name, value] : options.Parsed()) {
    if (name == "--compression") {
      *compression = value;
    } else if (name == "--auto-reconnect") {
      *reconnect = ReconnectChoice::kOn;
    } else if (name == "--no-auto-reconnect") {
      *reconnect = ReconnectChoice::kOff;
    }
  }
  // Only the word left after the loop is checked, so a wrong word followed by a valid one passes.
  // The empty word passes too and stands for no choice.
  if (CCommandLineDevKit::ParseCompression(*compression)) return true;
  Print("ERROR: wrong compression value.\n");
  return false;
}

// FastWriter puts the value on one line but ends it with a line feed unless told otherwise; the
// library is to get the JSON text alone.
std::string CompactJson(const Json::Value& value) {
  Json::FastWriter writer;
  writer.omitEndingLineFeed();
  return writer.write(value);
}

// {"compress": word} when a word was given, {"reconnect": "true"|"false"}
// when a reconnect option was.
std::string ConnectParameters(const std::string& compression, ReconnectChoice reconnect) {
  // Created as an object so that a call with no choices gives "{}" and not "null". The word
  // "bestsize" with kOff gives {"compress":"bestsize","reconnect":"false"}.
  Json::Value parameters(Json::objectValue);
  if (!compression.empty()) parameters["compress"] = compression;
  if (reconnect != ReconnectChoice::kUnset) {
    // Written as a text and not as a JSON boolean, the same form in which
    // ShowDefaultConnectParameters reads it back.
    parameters["reconnect"] = reconnect == ReconnectChoice::kOn ? "true" : "false";
  }
  return CompactJson(parameters);
}

// Prints the service's state itself on failure, so callers just return 1 without adding a message.
bool CheckReady() {
  const int ready = WaitServiceReady(kReadyWaitMs);
  if (ready == kReady) return true;
  PrintServiceState(ready);
  return false;
}

// Readiness and the ID_DEVICE; false after printing why.
bool PrepareDeviceCommand(const std::string& id_device, std::string* node, std::string* device) {
  // Readiness has to come first, because resolving the alias asks the library for the computer's
  // device list. The short circuit also leaves the user with one error instead of two.
  return CheckReady() && ResolveDeviceAlias(id_device, node, device);
}

// Each asynchronous command in this file calls this before it starts the library's work, and stops
// with status 1 when it fails.
bool EnableEvents() {
  if (EnableDevKitEvents()) return true;
  Print("ERROR: internal engine error.\n");
  return false;
}

// Read at each use instead of being kept in a constant, so a timing installed by a test takes
// effect.
std::chrono::milliseconds CommandWait() { return CurrentTiming().command_wait; }

// RunCommand for a command whose library time-out is the given one.
int RunDeviceCommand(const std::function<int()>& start, std::chrono::milliseconds library_timeout) {
  // Two limits meet here: this tool's own wait, and the class of time-out the library applies by
  // itself, since the start functions pass kDefaultTimeout. Disconnecting, forgetting and the
  // invite commands name kLong; the description, lock and parameter commands name kDefault.
  return RunCommand(start, CommandWait(), library_timeout);
}

}  // namespace

// The empty word is valid because it stands for an option that was not given. The comparison is
// exact, so "BestSize" is refused.
bool CCommandLineDevKit::ParseCompression(const std::string& text) {
  return text.empty() || text == "bestspeed" || text == "bestsize" || text == "no";
}

// The whole command line is checked before ExecuteConnectDevice runs, so a typing mistake shows
// the help at once instead of first waiting for the service.
int CCommandLineDevKit::OnConnectDevice(Arguments& arguments) {
  static const char* const kCommand = "connect-device";
  OptionTable options(kConnectOptions);
  if (!options.ParseOptions(arguments)) {
    ShowHelpFor(kCommand);
    return 1;
  }
  if (options.Positional().size() != 1) {
    Print("ERROR: expected 1 mandatory argument.\n");
    ShowHelpFor(kCommand);
    return 1;
  }
  std::string compression;
  ReconnectChoice reconnect = ReconnectChoice::kUnset;
  if (!ReadConnectOptions(options, &compression, &reconnect)) {
    ShowHelpFor(kCommand);
    return 1;
  }
  return ExecuteConnectDevice(options.Positional().front(), compression, reconnect);
}

int CCommandLineDevKit::OnDefaultConnectParameters(Arguments& arguments) {
  static const char* const kCommand = "default-connect-parameters";
  // Without arguments the command shows the current defaults; with any argument it is a change and
  // goes through the option checks.
  if (arguments.empty()) return ShowDefaultConnectParameters();
  OptionTable options(kConnectOptions);
  if (!options.ParseOptions(arguments)) {
    ShowHelpFor(kCommand);
    return 1;
  }
  if (!options.Positional().empty()) {
    Print("ERROR: extra arguments detected.\n");
    ShowHelpFor(kCommand);
    return 1;
  }
  std::string compression;
  ReconnectChoice reconnect = ReconnectChoice::kUnset;
  if (!ReadConnectOptions(options, &compression, &reconnect)) {
    ShowHelpFor(kCommand);
    return 1;
  }
  // Only what was given is sent: "--auto-reconnect" alone becomes {"reconnect":"true"} with no
  // "compress" member.
  return ChangeDefaultConnectParameters(compression, reconnect);
}

int CCommandLineDevKit::OnChangeExistingConnectionParams(Arguments& arguments) {
  static const char* const kCommand = "change-existing-connection-params";
  OptionTable options(kChangeConnectionOptions);
  if (!options.ParseOptions(arguments)) {
    ShowHelpFor(kCommand);
    return 1;
  }
  if (options.Positional().size() != 1) {
    Print("ERROR: expected at least 1 mandatory argument.\n");
    ShowHelpFor(kCommand);
    return 1;
  }
  std::string compression;
  for (const auto& [name, value] : options.Parsed()) {
    if (name == "--compression") compression = value;
  }
  if (!ParseCompression(compression)) {
    Print("ERROR: wrong compression value.\n");
    ShowHelpFor(kCommand);
    return 1;
  }
  Json::Value parameters(Json::objectValue);
  // Set even when no compression was given, so the library then gets {"compress":""}.
  // ConnectParameters differs in that it leaves the member out.
  parameters["compress"] = compression;
  return ExecuteChangeConnectionParams(options.Positional().front(), parameters);
}

// Does not go through RunDeviceCommand like the other operations, because it uses its own
// longer-named wait, connect_wait, and has to look at the result's error word to explain a missing
// driver.
int ExecuteConnectDevice(const std::string& id_device, const std::string& compression, ReconnectChoice reconnect) {
  std::string node;
  std::string device;
  if (!PrepareDeviceCommand(id_device, &node, &device) || !EnableEvents()) return 1;
  // Also false when the device's information cannot be read; the attempt then goes on and the
  // library decides.
  if (IsDeviceConnectedById(node, device)) {
    Print("ERROR: device is already connected.\n");
    return 1;
  }
  const std::string parameters = ConnectParameters(compression, reconnect);

  // Has to happen before the command starts: clearing afterwards could drop a result that was
  // delivered in the meantime.
  ClearResultSlot();
  const int id = Lib().ConnectDeviceAsync(node, device, parameters, kDefaultTimeout);
  // An id of 0 means the library did not start the command, so there is no result to wait for.
  if (id == 0) {
    PrintRefusal();
    return 1;
  }
  Json::Value result;
  if (WaitCommandResult(id, CurrentTiming().connect_wait, &result, LibraryTimeout::kConnect)) return 1;
  // An absent word, or one of another type, is reported as an empty word.
  std::string error;
  if (!ReadText(result, "error", &error)) error.clear();
  if (error == "OK") {
    Print("Success\n");
    return 0;
  }
  Print("ERROR: command finished with error: %s\n", error.c_str());
  // The word does not say which side lacks the driver. If the local one is fine, it must be the
  // remote computer's; otherwise the local one is named.
  if (error == "no_driver") {
    Print(IsUsbDriverOk() ? "Remote computer does not have virtual USB/COM "
                            "drivers installed.\n"
                          : "Local computer does not have virtual USB/COM "
                            "drivers installed.\n");
  }
  return 1;
}

// A logged-in library counts as proof of the driver, and the status is then not read. Otherwise
// the status must hold "usb_driver" with exactly "OK"; a status that cannot be read or parsed
// counts as no driver.
bool IsUsbDriverOk() {
  if (Lib().IsLoggedIn()) return true;
  std::string text;
  Json::Value status;
  std::string usb_driver;
  return Lib().GetStatus(&text) && ParseJsonText(text.c_str(), &status) &&
         ReadText(status, "usb_driver", &usb_driver) && usb_driver == "OK";
}

// Both members must be present as texts, and they are checked before anything is printed, so a bad
// reply never shows half of the settings. An empty text is valid and means that no default is set.
int ShowDefaultConnectParameters() {
  std::string text;
  if (!Lib().GetDefaultConnectParameters(&text)) {
    Print("ERROR: Can't read default compression.\n");
    return 1;
  }
  Json::Value parameters;
  std::string compress;
  std::string reconnect;
  if (!ParseJsonText(text.c_str(), &parameters) || !parameters.isObject() ||
      !ReadText(parameters, "compress", &compress) || !ReadText(parameters, "reconnect", &reconnect)) {
    Print("ERROR: Can't parse default compression.\n");
    return 1;
  }
  if (compress.empty()) {
    Print("compression: no default compression set.\n");
  } else {
    Print("compression: %s\n", compress.c_str());
  }
  if (reconnect.empty()) {
    Print("auto reconnect: no default reconnect option set.\n");
  } else {
    Print("auto reconnect: %s\n", reconnect.c_str());
  }
  return 0;
}

// The library answers this call directly, so no events are enabled and no result is awaited. The
// reason for a refusal is printed after the general message.
int ChangeDefaultConnectParameters(const std::string& compression, ReconnectChoice reconnect) {
  if (!Lib().SetDefaultConnectParameters(ConnectParameters(compression, reconnect))) {
    Print("ERROR: can't set default connect parameters.\n");
    PrintRefusalReason();
    return 1;
  }
  Print("default connect parameters have been changed.\n");
  return 0;
}

// Whether the device is connected is not checked here; the library's result decides.
int ExecuteDisconnectDevice(const std::string& id_device) {
  std::string node;
  std::string device;
  if (!PrepareDeviceCommand(id_device, &node, &device) || !EnableEvents()) return 1;
  // The function object refers to the local node and device, so it has to be called before this
  // function returns and must not be kept. The same holds for the other operations below.
  return RunDeviceCommand([&] { return Lib().DisconnectDeviceAsync(node, device, kDefaultTimeout); },
                          LibraryTimeout::kLong);
}

// The description goes on as typed, with no check of its length or content here.
int ExecuteSetDeviceDescription(const std::string& id_device, const std::string& description) {
  std::string node;
  std::string device;
  if (!PrepareDeviceCommand(id_device, &node, &device) || !EnableEvents()) return 1;
  return RunDeviceCommand([&] { return Lib().SetDeviceDescriptionAsync(node, device, description, kDefaultTimeout); },
                          LibraryTimeout::kDefault);
}

// Serves both directions: true locks the device and false unlocks it, with the same steps and
// time-out.
int ExecuteLockDevice(const std::string& id_device, bool lock) {
  std::string node;
  std::string device;
  if (!PrepareDeviceCommand(id_device, &node, &device) || !EnableEvents()) return 1;
  return RunDeviceCommand([&] { return Lib().LockDeviceAsync(node, device, lock, kDefaultTimeout); },
                          LibraryTimeout::kDefault);
}

int ExecuteChangeConnectionParams(const std::string& id_device, const Json::Value& parameters) {
  std::string node;
  std::string device;
  if (!PrepareDeviceCommand(id_device, &node, &device)) return 1;
  // The reverse of the check in ExecuteConnectDevice. Since a failed read also gives false, a
  // device whose information is unavailable is reported as not connected and the command stops.
  if (!IsDeviceConnectedById(node, device)) {
    Print("ERROR: device is not connected.\n");
    return 1;
  }
  const std::string text = CompactJson(parameters);
  if (!EnableEvents()) return 1;
  return RunDeviceCommand(
      [&] { return Lib().ChangeExistingConnectionParametersAsync(node, device, text, kDefaultTimeout); },
      LibraryTimeout::kDefault);
}

int ExecuteForgetConnection(const std::string& id_device) {
  std::string node;
  std::string device;
  if (!PrepareDeviceCommand(id_device, &node, &device) || !EnableEvents()) return 1;
  return RunDeviceCommand([&] { return Lib().ForgetConnectionAsync(node, device, kDefaultTimeout); },
                          LibraryTimeout::kLong);
}

// The checks run from the device to the account: the device must exist, be in the right state, and
// the address must not be the user's own. Each failure returns before the invite is made.
int ExecuteSendInvite(const std::string& id_device, const std::string& email) {
  std::string node;
  std::string device;
  if (!PrepareDeviceCommand(id_device, &node, &device) || !EnableEvents()) return 1;

  std::string text;
  if (!Lib().GetDeviceInfo(node, device, &text)) {
    Print("ERROR: device not found\n");
    return 1;
  }
  Json::Value info;
  std::string status;
  if (!ParseJsonText(text.c_str(), &info) || !info.isObject() || !ReadText(info, "status", &status)) {
    Print("ERROR: failed to parse info about device\n");
    return 1;
  }
  // Only the status "onl" lets the invite go on; any other word ends with this one message.
  if (status != "onl") {
    Print("ERROR: device is locked\n");
    return 1;
  }

  std::string own_email;
  if (!Lib().GetEmail(&own_email)) {
    Print("ERROR: Unable to get email from library\n");
    return 1;
  }
  // Compared without case, so the user's own address typed in other letter cases is still
  // recognised.
  if (EqualsIgnoreCase(email, own_email)) {
    Print("ERROR: Unable to send invite to yourself\n");
    return 1;
  }
  return RunDeviceCommand([&] { return Lib().MakeInviteAsync(node, device, email, kDefaultTimeout); },
                          LibraryTimeout::kLong);
}

int ExecuteAcceptInvite(const std::string& invite) {
  // An invite is named directly and not by an ID_DEVICE, so readiness is all that has to be
  // prepared.
  if (!CheckReady()) return 1;
  std::string own_email;
  if (!Lib().GetEmail(&own_email)) {
    Print("ERROR: Unable to get email from library\n");
    return 1;
  }
  std::string text;
  if (!Lib().GetInviteInfo(invite, &text)) {
    Print("ERROR: invite not found\n");
    return 1;
  }
  Json::Value info;
  std::string from;
  if (!ParseJsonText(text.c_str(), &info) || !info.isObject() || !ReadText(info, "from", &from)) {
    Print("ERROR: failed to parse info about device\n");
    return 1;
  }
  if (from == own_email) {
    Print("ERROR: can't accept invite sent to other account\n");
    return 1;
  }
  // Enabled only after the lookups have passed, so a missing invite is reported without touching
  // the events.
  if (!EnableEvents()) return 1;
  return RunDeviceCommand([&] { return Lib().AcceptInviteAsync(invite, kDefaultTimeout); }, LibraryTimeout::kLong);
}

int ExecuteDeleteInvite(const std::string& invite) {
  if (!CheckReady()) return 1;
  std::string text;
  // Only the success of the lookup matters here: the text is neither parsed nor used, so an invite
  // with unexpected content can still be deleted.
  if (!Lib().GetInviteInfo(invite, &text)) {
    Print("ERROR: invite not found\n");
    return 1;
  }
  if (!EnableEvents()) return 1;
  return RunDeviceCommand([&] { return Lib().DeleteInviteAsync(invite, kDefaultTimeout); }, LibraryTimeout::kLong);
}

bool EqualsIgnoreCase(const std::string& a, const std::string& b) {
  // Equal sizes let one index serve both texts in the loop; two empty texts are equal.
  if (a.size() != b.size()) return false;
  for (size_t i = 0; i < a.size(); ++i) {
    // The casts are required: std::tolower is undefined for negative values other than EOF, which
    // a plain char holds for bytes above 127 where it is signed. The comparison goes byte by byte,
    // so a letter of several bytes is not folded as a whole.
    if (std::tolower(static_cast<unsigned char>(a[i])) != std::tolower(static_cast<unsigned char>(b[i]))) return false;
  }
  return true;
}

}  // namespace nexalis::cli
