// The listings show-local, show-remote and show-invite: one line per
// computer, its devices below it, each device line beginning with the
// device's ID_DEVICE. Everything is read through the library's queries; a
// reply whose members have unexpected types counts as one that does not
// parse.
#include "cli/Listings.h"

#include <vector>

#include "cli/CommandLineDevKit.h"
#include "cli/Executor.h"
#include "cli/Library.h"
#include "cli/Output.h"
#include "cli/ReplyMembers.h"
#include "common/core/NameText.h"

namespace nexalis::cli {

namespace {

// Gives the readiness check six polls, 100 ms apart, before a listing gives up.
constexpr int kReadyWaitMs = 500;

// One computer's reply as ReadComputer fills it. The devices count is printed on the computer's
// line and then checked against the device list, so the two cannot disagree unnoticed.
struct ComputerFacts {
  std::string id;
  std::string name;
  std::string status;
  std::string email;
  int devices = 0;
  bool local = false;
};

struct InviteFacts {
  std::string id;
  std::string email;
  std::string status;
};

// One device's reply. The connection texts are filled only together with connected and are empty
// otherwise, so they are read only after that flag.
struct DeviceFacts {
  std::string name;
  std::string description;
  std::string status;
  bool connected = false;  // some "connect_info" entry is active
  // Of the first active entry.
  std::string connection_id;
  std::string client;
  std::string path;
  std::string compression;
  std::vector<InviteFacts> invites;
};

// A name, description or address as a listing shows it: on one line. Names
// come from peers and from what older versions stored, which may hold
// control characters no new name may.
std::string Shown(const std::string& text) { return Core::NameText::OneLine(text); }

// Valid JSON of another kind, such as an array or a number, is refused here, so the readers below
// can look up members straight away.
bool ParseObject(const std::string& text, Json::Value* value) {
  return ParseJsonText(text.c_str(), value) && value->isObject();
}

// Stops at the first member that does not fit, which can leave *computer partly filled; on false
// the callers print an error and use none of it.
bool ReadComputer(const std::string& text, ComputerFacts* computer) {
  Json::Value info;
  return ParseObject(text, &info) && ReadText(info, "id_comp", &computer->id) &&
         ReadText(info, "comp_name", &computer->name) && ReadText(info, "status", &computer->status) &&
         ReadText(info, "email", &computer->email) && ReadInt(info, "devices", &computer->devices) &&
         ReadBool(info, "local", &computer->local);
}

bool ReadInvite(const Json::Value& invite, InviteFacts* facts) {
  return invite.isObject() && ReadId(invite, "id_invite", &facts->id) && ReadText(invite, "email", &facts->email) &&
         ReadText(invite, "status", &facts->status);
}

// "invites": an array of invites, an object of invites keyed by their ids,
// or one invite object.
bool ReadInvites(const Json::Value& device, std::vector<InviteFacts>* invites) {
  const Json::Value& list = MemberOf(device, "invites");
  // Pointers into device's own JSON, valid only while the caller keeps that value alive and
  // unchanged.
  std::vector<const Json::Value*> elements;
  // No invites is an ordinary case and a success, leaving *invites empty.
  if (list.isNull()) return true;
  // The member "id_invite" tells the two object forms apart. An object that has it is itself the
  // invite; one that lacks it is a map, whose values are taken and whose keys are ignored, since
  // each value carries its own id.
  if (list.isArray() || (list.isObject() && !list.isMember("id_invite"))) {
    for (const Json::Value& element : list) elements.push_back(&element);
  } else if (list.isObject()) {
    elements.push_back(&list);
  } else {
    return false;
  }
  for (const Json::Value* element : elements) {
    InviteFacts invite;
    // One unreadable invite fails the whole device instead of being left out of the listing
    // without a word.
    if (!ReadInvite(*element, &invite)) return false;
    invites->push_back(invite);
  }
  return true;
}

// A value other than these two passes through unchanged, so an unfamiliar compression still shows
// up in the listing.
std::string ShownCompression(const std::string& compress) {
  if (compress == "zlib") return "bestsize";
  if (compress == "lz4") return "bestspeed";
  return compress;
}

// Fills the connection part of *device from one entry. The path is chosen in order: a redirector
// wins over UDP, so an entry with a redirector id and "is_udp" of "true" is shown as a connection
// via redirector.
bool ReadConnection(const Json::Value& entry, DeviceFacts* device) {
  std::string redirector;
  std::string compress;
  if (!ReadId(entry, "id_connection", &device->connection_id) || !ReadText(entry, "id_comp_client", &device->client) ||
      !ReadText(entry, "id_redirector", &redirector) || !ReadText(entry, "compress", &compress)) {
    return false;
  }
  // "is_udp" is the text "true" or "false"; a boolean is taken as well.
  const Json::Value& udp_member = MemberOf(entry, "is_udp");
  bool udp = false;
  if (udp_member.isBool()) {
    udp = udp_member.asBool();
  } else {
    std::string udp_text;
    if (!ReadText(entry, "is_udp", &udp_text)) return false;
    // Text other than exactly "true" counts as not UDP.
    udp = udp_text == "true";
  }
  if (!redirector.empty()) {
    device->path = "connection via redirector";
  } else if (udp) {
    device->path = "udp connection";
  } else {
    device->path = "direct connection";
  }
  device->compression = ShownCompression(compress);
  return true;
}

bool ReadDevice(const std::string& text, DeviceFacts* device) {
  Json::Value info;
  if (!ParseObject(text, &info) || !ReadText(info, "name", &device->name) ||
      !ReadText(info, "description", &device->description) || !ReadText(info, "status", &device->status) ||
      !ReadInvites(info, &device->invites)) {
    return false;
  }
  // These entries belong to info and end with it, so what the listing needs is copied into *device
  // below.
  std::vector<const Json::Value*> entries;
  if (!ConnectionEntries(info, &entries)) return false;
  for (const Json::Value* entry : entries) {
    std::string status;
    // Each entry's status must be readable, also after the active one was found; the other members
    // are checked only for the entry that is shown.
    if (!ReadText(*entry, "status", &status)) return false;
    // The first active entry wins; later active ones do not overwrite its texts.
    if (!device->connected && IsActiveConnectionStatus(status)) {
      device->connected = true;
      if (!ReadConnection(*entry, device)) return false;
    }
  }
  return true;
}

// The device ids of a computer and their short forms, after checking the
// count against the one its computer line showed. 0, or 1 after printing why.
int ReadDeviceList(const std::string& node, int expected, std::vector<std::string>* ids,
                   std::map<std::string, std::string>* shorts) {
  std::string text;
  // A failed query is caught by the same comparison: with -1 the line reads "Wrong number of
  // devices: -1". The list may also have changed since the computer line was read.
  const int count = Lib().GetComputerDevices(node, &text);
  if (count != expected) {
    Print("Wrong number of devices: %d\n", count);
    return 1;
  }
  if (!ParseIdList(text, ids)) {
    Print("ERROR: failed to parse json as list of devices ids\n");
    return 1;
  }
  // The count and the text come from the library separately. A count of 3 with two ids in the text
  // stops here, before a device is printed.
  if (static_cast<int>(ids->size()) != count) {
    Print("ERROR: number of devices mismatch\n");
    return 1;
  }
  *shorts = ShortenDeviceHashes(HashDeviceIds(*ids));
  // The heading is printed only after the checks, and callers rely on it being printed here.
  Print("\tDevices:\n");
  return 0;
}

// Asks for one device and reads the reply. An earlier device's lines are already printed when this
// fails, so the error line follows them.
int ReadDeviceFacts(const std::string& node, const std::string& id, DeviceFacts* device) {
  std::string text;
  if (!Lib().GetDeviceInfo(node, id, &text)) {
    Print("ERROR: failed to read info about device\n");
    return 1;
  }
  if (!ReadDevice(text, device)) {
    Print("ERROR: failed to parse info about device\n");
    return 1;
  }
  return 0;
}

// Call only for a device whose connected flag is set; the texts are empty otherwise.
void PrintConnectionLine(const DeviceFacts& device) {
  Print("\t\tConnected to computer %s (%s; compression=%s; connection id=%s)\n", device.client.c_str(),
        device.path.c_str(), device.compression.c_str(), device.connection_id.c_str());
}

void PrintVerboseHead(const std::string& id, const DeviceFacts& device) {
  // Ends the device line that the caller left open. In the short form the caller ends that line
  // itself.
  Print("\n");
  if (!device.description.empty()) Print("\t\tDescription: %s\n", Shown(device.description).c_str());
  Print("\t\tReal device id: %s\n", id.c_str());
}

// May return a pointer into status, so the argument must live until the text is printed; a
// temporary kept beyond its statement would leave the pointer dangling.
const char* ShownSentInviteStatus(const std::string& status) {
  if (status == "created") return "sent";
  return status.c_str();
}

// The computer's info, or 1 after printing why.
int ReadRemoteComputer(const std::string& node, ComputerFacts* computer) {
  // Shared by the remote and the invite listings, which is why both print the same two errors.
  std::string text;
  if (!Lib().GetComputerInfo(node, &text)) {
    Print("ERROR: can't get info about remote computer %s\n", node.c_str());
    return 1;
  }
  if (!ReadComputer(text, computer)) {
    Print("ERROR: can't parse info about remote computer %s\n", node.c_str());
    return 1;
  }
  return 0;
}

// Words the empty-list message. With both states or neither wanted nothing is added, matching the
// plain filter in ShowComputersOfKind.
const char* StateSuffix(bool online, bool offline) {
  if (online && !offline) return " which are online";
  if (offline && !online) return " which are offline";
  return "";
}

// show-remote ("remote") and show-invite ("other").
int ShowComputersOfKind(const std::string& kind, bool devices, bool verbose, bool invites, bool online, bool offline) {
  // Checked before the first query, so a missing service or login is reported as such and not as a
  // failed list.
  const int ready = WaitServiceReady(kReadyWaitMs);
  if (ready != kReady) {
    PrintServiceState(ready);
    return 1;
  }
  // Both states wanted means the plain kind. For "remote" with only online wanted the filter
  // becomes "online-remote".
  std::string filter = kind;
  if (online && !offline) filter = "online-" + kind;
  if (offline && !online) filter = "offline-" + kind;

  std::string text;
  const int count = Lib().GetComputers(filter, &text);
  // Negative is a failure; 0 is a valid answer that gets its own message and exit value 0 below,
  // before the text is parsed.
  if (count < 0) {
    Print("ERROR: can't get list of remote computers\n");
    return 1;
  }
  const bool remote = kind == "remote";
  if (count == 0) {
    Print("%s%s\n", remote ? "This account has no remote computers" : "There is no invites from other accounts",
          StateSuffix(online, offline));
    return 0;
  }
  std::vector<std::string> nodes;
  if (!ParseIdList(text, &nodes)) {
    Print("ERROR: can't parse list of remote computers\n");
    return 1;
  }
  // The text must hold as many ids as the count says, so that a shortened list is not shown as the
  // whole one.
  if (static_cast<int>(nodes.size()) != count) {
    Print("ERROR: number of remote computers mismatch\n");
    return 1;
  }
  for (const std::string& node : nodes) {
    const int result =
        remote ? PrintRemoteComputer(node, devices, verbose, invites) : PrintInviteComputer(node, devices, verbose);
    // The first computer that fails ends the listing with 1; what was printed before it stays.
    if (result != 0) return 1;
  }
  return 0;
}

// Drops what a kind has no use for: the states for "local", the invites flag for "other".
// ShowComputers refuses the matching options for those kinds, so nothing a user typed is lost
// here.
int ShowComputerList(const std::string& kind, bool devices, bool verbose, bool invites, bool online, bool offline) {
  if (kind == "local") return ShowLocalComputer(devices, verbose, invites);
  if (kind == "remote") return ShowRemoteComputers(devices, verbose, invites, online, offline);
  if (kind == "other") return ShowInviteComputers(devices, verbose, online, offline);
  Print("ERROR: unknown kind of computers %s\n", kind.c_str());
  return 1;
}

}  // namespace

// Reads the options completely before the library is asked anything, so a mistyped option costs no
// wait and prints no partial listing.
int CCommandLineDevKit::ShowComputers(const std::string& kind, Arguments& arguments) {
  bool devices = true;
  bool verbose = false;
  bool invites = true;
  bool online_given = false;
  bool offline_given = false;
  // An option the kind does not take falls through to the unknown-option error, as with "--online"
  // for "local".
  const bool states_accepted = kind != "local";
  const bool invites_accepted = kind != "other";
  for (const std::string& argument : arguments) {
    // No positional arguments are taken. A single "-" also ends here, as it does not begin with
    // two dashes.
    if (argument.compare(0, 2, "--") != 0) {
      Print("ERROR: extra arguments detected.\n");
      return 1;
    }
    if (argument == "--no-devices") {
      devices = false;
    } else if (argument == "--verbose") {
      verbose = true;
    } else if (states_accepted && argument == "--online") {
      online_given = true;
    } else if (states_accepted && argument == "--offline") {
      offline_given = true;
    } else if (invites_accepted && argument == "--no-invites") {
      invites = false;
    } else {
      Print("ERROR: unknown option %s\n", argument.c_str());
      return 1;
    }
  }
  // Turns the options into the states wanted. Neither given yields true and true; only "--online"
  // yields true and false; only "--offline" yields false and true; both given yields true and true
  // again, the same as no option.
  const bool online = !(offline_given && !online_given);
  const bool offline = !(online_given && !offline_given);
  return ShowComputerList(kind, devices, verbose, invites, online, offline);
}

int ShowLocalComputer(bool devices, bool verbose, bool invites) {
  const int ready = WaitServiceReady(kReadyWaitMs);
  if (ready != kReady) {
    PrintServiceState(ready);
    return 1;
  }
  std::string text;
  if (!Lib().GetComputerInfo("local", &text)) {
    Print("ERROR: can't get info about local computer.\n");
    return 1;
  }
  ComputerFacts computer;
  if (!ReadComputer(text, &computer)) {
    Print("ERROR: bad data format with local computer info.\n");
    return 1;
  }
  // The query asked for "local", so a reply that does not call itself local is not shown as this
  // computer.
  if (!computer.local) {
    Print("ERROR: wrong data returned.\n");
    return 1;
  }
  Print("%s\tLocal computer: '%s' (%d devices)\n", computer.id.c_str(), Shown(computer.name).c_str(),
        computer.devices);
  // Goes on with the id from the reply and not with the word "local", because the device lines
  // begin with that id.
  if (devices && computer.devices > 0) return PrintDevices(computer.id, computer.devices, verbose, true, invites);
  return 0;
}

int ShowRemoteComputers(bool devices, bool verbose, bool invites, bool online, bool offline) {
  return ShowComputersOfKind("remote", devices, verbose, invites, online, offline);
}

// The invites flag is passed as false because this kind prints each device's invite on the device
// line itself.
int ShowInviteComputers(bool devices, bool verbose, bool online, bool offline) {
  return ShowComputersOfKind("other", devices, verbose, false, online, offline);
}

int PrintRemoteComputer(const std::string& node, bool devices, bool verbose, bool invites) {
  ComputerFacts computer;
  if (ReadRemoteComputer(node, &computer) != 0) return 1;
  Print("%s\tRemote computer '%s'", node.c_str(), Shown(computer.name).c_str());
  if (computer.status == "offline") {
    Print(" [OFFLINE]");
    // An offline computer without devices ends here with its line alone; the blank line that
    // closes a block with devices is left out.
    if (computer.devices <= 0) {
      Print("\n");
      return 0;
    }
    Print(" (%d devices waiting for auto-reconnect)\n", computer.devices);
  } else {
    Print(" (%d devices)\n", computer.devices);
  }
  if (devices) {
    // On failure the closing blank line is skipped and 1 goes up, which also ends the caller's
    // loop.
    if (computer.devices > 0 && PrintDevices(node, computer.devices, verbose, false, invites) != 0) return 1;
    Print("\n");
  }
  return 0;
}

int PrintInviteComputer(const std::string& node, bool devices, bool verbose) {
  ComputerFacts computer;
  if (ReadRemoteComputer(node, &computer) != 0) return 1;
  // Checked before the line is begun, so no half line stands in front of the error.
  if (computer.email.empty()) {
    Print("ERROR: remote computer %s from other account has no user email.\n", node.c_str());
    return 1;
  }
  Print("%s\tComputer of <%s> '%s'", node.c_str(), Shown(computer.email).c_str(), Shown(computer.name).c_str());
  if (computer.status == "offline") Print(" [OFFLINE]");
  // The devices count is shown as invites: another account's device is listed through its invite,
  // and PrintInviteDevices insists on one for each.
  Print(" (%d invites)\n", computer.devices);
  if (devices) {
    if (computer.devices > 0 && PrintInviteDevices(node, computer.devices, verbose) != 0) return 1;
    Print("\n");
  }
  return 0;
}

// Prints the devices of a local or remote computer after ReadDeviceList has checked their number.
// The local flag decides whether a lock is shown and whether a free device is called available.
int PrintDevices(const std::string& node, int expected, bool verbose, bool local, bool invites) {
  std::vector<std::string> ids;
  std::map<std::string, std::string> shorts;
  if (ReadDeviceList(node, expected, &ids, &shorts) != 0) return 1;
  for (const std::string& id : ids) {
    DeviceFacts device;
    if (ReadDeviceFacts(node, id, &device) != 0) return 1;
    // The lock is looked at only for the local computer; a remote device with the same status is
    // listed without it.
    const bool locked = local && device.status == "lok";
    const bool offline = device.status == "off";
    // Locked comes before connected: a locked device with an active entry is listed as locked
    // only.
    const bool connected = !locked && device.connected;

    // Leaves the line open. The verbose branch ends it through PrintVerboseHead, the short one
    // with its own newline after the description and state.
    Print("%s-%s\t\t%s", node.c_str(), shorts[id].c_str(), Shown(device.name).c_str());
    if (offline) Print(" [OFFLINE]");
    if (verbose) {
      PrintVerboseHead(id, device);
      if (locked) {
        Print("\t\tDevice locked\n");
      } else if (connected) {
        PrintConnectionLine(device);
      } else if (local) {
        Print("\t\tDevice available for connection\n");
      }
    } else {
      if (!device.description.empty()) Print(" {%s}", Shown(device.description).c_str());
      if (locked) Print(" - LOCKED");
      if (connected) Print(" - connected to computer %s", device.client.c_str());
      Print("\n");
    }
    // Each invite begins with its own newline, so the heading has none and one more closes the
    // block after the last invite.
    if (invites && !device.invites.empty()) {
      Print("\t\tInvites: ");
      for (const InviteFacts& invite : device.invites) {
        Print("\n\t\t\tID:%s to <%s> (%s)", invite.id.c_str(), Shown(invite.email).c_str(),
              ShownSentInviteStatus(invite.status));
      }
      Print("\n");
    }
  }
  return 0;
}

int PrintInviteDevices(const std::string& node, int expected, bool verbose) {
  std::vector<std::string> ids;
  std::map<std::string, std::string> shorts;
  if (ReadDeviceList(node, expected, &ids, &shorts) != 0) return 1;
  for (const std::string& id : ids) {
    DeviceFacts device;
    if (ReadDeviceFacts(node, id, &device) != 0) return 1;
    // Each device here must bring an invite, which also makes the front() below valid.
    if (device.invites.empty()) {
      Print("ERROR: no detailed info about invite from other account\n");
      return 1;
    }
    const bool offline = device.status == "off";
    // Refers into device, as invite_status may too, so both hold only for this pass of the loop.
    // Further invites are not shown.
    const InviteFacts& invite = device.invites.front();
    // This is the receiving side: "created" reads as waiting for accept, where the owner's listing
    // shows the same status as sent.
    const char* invite_status = invite.status == "created" ? "waiting for accept" : invite.status.c_str();

    Print("%s-%s\t\t%s", node.c_str(), shorts[id].c_str(), Shown(device.name).c_str());
    Print(" (invite ID:%s - %s)", invite.id.c_str(), invite_status);
    if (offline) Print(" [OFFLINE]");
    if (verbose) {
      PrintVerboseHead(id, device);
      if (device.connected) PrintConnectionLine(device);
    } else {
      if (!device.description.empty()) Print(" {%s}", Shown(device.description).c_str());
      if (device.connected) Print(" - connected to computer %s", device.client.c_str());
      Print("\n");
    }
  }
  return 0;
}

}  // namespace nexalis::cli
