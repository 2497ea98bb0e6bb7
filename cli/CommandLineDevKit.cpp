/*
 * Holds the static help table and turns it into working commands: the constructor registers a
 * handler under each table name, and the base class later finds the entry and calls it with the
 * remaining arguments. The handlers here check their arguments first and return 1 after printing
 * the reason, then pass on to functions that do the work. The registered entries also feed the
 * usage list, the full help and a reStructuredText document, so table and registrations must use
 * the same names.
 */
#include "cli/CommandLineDevKit.h"

#include <string>

#include <json/value.h>

#include "cli/Commands.h"
#include "cli/Output.h"

namespace nexalis::cli {

// Help texts use three marks: ``literal``, "::" ending a line that
// introduces an indented literal, and "<LF>" opening a paragraph.
const CCommandLineBase::CommandRecord kDevKitCommands[kDevKitCommandCount] = {
    {"help", "", "Display help information",
     "help [COMMAND | --all | --id-device]",
     "If a command is given, display help information on that command; otherwise,\n"
     "list all available commands.\n"
     "<LF>Instead of the command name, one of these options can be used:\n"
     "<LF>``--all``\n"
     "      show help on all commands;\n"
     "``--id-device``\n"
     "      show help on the ID_DEVICE parameter accepted by some commands."},
    {"status", "st", "Show the computer status",
     "status",
     "Show whether the current computer is logged in or requires a login,\n"
     "whether its drivers are okay, or whether there are problems connecting\n"
     "to the Nexalis service."},
    {"login", "", "Log in the computer to an account",
     "login EMAIL",
     "Log in with the specified email (the password will be prompted)."},
    {"show-local", "shl", "Show the local computer",
     "show-local [--no-devices] [--verbose] [--no-invites]",
     "Get information about the local computer and attached devices.\n"
     "<LF>Options:\n"
     "<LF>``--no-devices``\n"
     "      disable output for the devices;\n"
     "``--verbose``\n"
     "      enable verbose output for devices info;\n"
     "``--no-invites``\n"
     "      disable output for the connection invites."},
    {"show-remote", "shr", "Show the remote computers of the current account",
     "show-remote [--online] [--offline] [--no-devices] [--verbose] [--no-invites]",
     "Get information about the remote computers of the current account and their\n"
     "devices. (By default, both online and offline computers are shown.)\n"
     "<LF>Options:\n"
     "<LF>``--online``\n"
     "      show only the computers that are online;\n"
     "``--offline``\n"
     "      show only the computers that are offline;\n"
     "``--no-devices``\n"
     "      disable output for the devices on the listed computers;\n"
     "``--verbose``\n"
     "      enable verbose output for devices info;\n"
     "``--no-invites``\n"
     "      disable output for the connection invites."},
    {"show-invite", "shi", "Show the connection invites from other accounts",
     "show-invite [--online] [--offline] [--no-devices] [--verbose]",
     "Show information about the computers and devices in other accounts\n"
     "available to the current account via connection invites.\n"
     "<LF>By default, all available invites are shown, both online and offline\n"
     "computers and/or devices.\n"
     "<LF>Options:\n"
     "<LF>``--online``\n"
     "      show only the computers and devices that are online;\n"
     "``--offline``\n"
     "      show only the computers and devices that are offline;\n"
     "``--no-devices``\n"
     "      disable output for the devices on the listed computers;\n"
     "``--verbose``\n"
     "      enable verbose output for devices info."},
    {"set-comp-name", "scn", "Rename a computer",
     "set-comp-name ID_COMP NAME",
     "Assign the specified name to the computer with a given ID.\n"
     "<LF>The value of ``ID_COMP`` can be retrieved by running ``show-local`` or ``show-remote``;\n"
     "for the local computer, the value of \"local\" is also accepted as ID.\n"
     "<LF>``NAME`` should be double-quoted if it contains spaces."},
    {"logout", "", "Log out a computer from the account",
     "logout ID_COMP",
     "Log out the specified computer (local or remote) from the account.\n"
     "<LF>The value of ``ID_COMP`` can be retrieved by running ``show-local`` or ``show-remote``;\n"
     "for the local computer, the value of \"local\" is also accepted as ID."},
    {"connect-device", "cond", "Connect a remote device",
     "connect-device ID_DEVICE [--compression=VALUE] [--auto-reconnect|--no-auto-reconnect]",
     "Connect to a remote device, either hosted on a remote computer\n"
     "in the current account, or available to the current account\n"
     "via an accepted connection invite.\n"
     "<LF>The value of ``ID_DEVICE`` can be retrieved by running ``show-remote`` or\n"
     "``show-invite``.\n"
     "<LF>The ``--compression`` option takes the following values:\n"
     "    ``bestspeed``, ``bestsize``, ``no``\n"
     "<LF>If ``--compression`` is omitted, the default value is used\n"
     "(see ``default-connect-parameters``)."},
    {"disconnect-device", "disd", "Disconnect a device",
     "disconnect-device ID_DEVICE",
     "Disconnect a connected device (local or remote).\n"
     "<LF>The value of ``ID_DEVICE`` can be retrieved by running ``show-local``\n"
     "for local devices and ``show-remote`` or ``show-invite`` for remote devices."},
    {"default-connect-parameters", "dcp", "Show or set the default connection parameters",
     "default-connect-parameters [--compression=VALUE] [--auto-reconnect|--no-auto-reconnect]",
     "Without options, show the current connection parameters.\n"
     "Otherwise, set the parameters specified.\n"
     "<LF>The ``--compression`` option takes the following values:\n"
     "    ``bestspeed``, ``bestsize``, ``no``"},
    {"set-device-description", "sdd", "Set a description for a local device",
     "set-device-description ID_DEVICE DESCRIPTION",
     "Set a user-defined description for the local device with a given ID.\n"
     "<LF>The value of ``ID_DEVICE`` can be retrieved by running ``show-local``.\n"
     "<LF>``DESCRIPTION`` should be double-quoted if it contains spaces."},
    {"clear-device-description", "cdd", "Clear the description for a local device",
     "clear-device-description ID_DEVICE",
     "Clear the user-defined description for the local device with a given ID.\n"
     "<LF>The value of ``ID_DEVICE`` can be retrieved by running ``show-local``."},
    {"lock-device", "ld", "Lock a local device",
     "lock-device ID_DEVICE",
     "Lock the local device with a given ID.\n"
     "<LF>The value of ``ID_DEVICE`` can be retrieved by running ``show-local``."},
    {"unlock-device", "ud", "Unlock a local device",
     "unlock-device ID_DEVICE",
     "Unlock the local device with a given ID.\n"
     "<LF>The value of ``ID_DEVICE`` can be retrieved by running ``show-local``."},
    {"get-proxy-settings", "gpx", "Get the current proxy settings",
     "get-proxy-settings",
     ""},
    {"set-proxy-settings", "spx", "Set the new proxy settings",
     "set-proxy-settings [--enable|--disable] [--host=HOST] [--port=PORT] [--type=TYPE] [--auth|--no-auth] "
     "[--user=USER] [--passwd=PASSWORD]",
     ""},
    {"change-existing-connection-params", "ccp", "Change the existing connection parameters",
     "change-existing-connection-params ID_DEVICE --compression=VALUE",
     "Change the connection parameters for an established connection.\n"
     "<LF>The value of ``ID_DEVICE`` can be retrieved by running ``show-remote``,\n"
     "``show-invite`` or ``show-local``.\n"
     "<LF>The ``--compression`` option takes the following values:\n"
     "    ``bestspeed``, ``bestsize``, ``no``"},
    {"forget-connection", "fc", "Forget a connection",
     "forget-connection ID_DEVICE",
     "Forget about an offline device and no longer try to reconnect to it.\n"
     "<LF>``ID_DEVICE`` can be retrieved by running ``show-remote`` or ``show-invite``."},
    {"send-invite", "sendi", "Send a connection invite",
     "send-invite ID_DEVICE EMAIL",
     "Allow the computers of the account associated with ``EMAIL`` to connect to\n"
     "the specified device.\n"
     "<LF>The value of ``ID_DEVICE`` can be retrieved by running ``show-local``\n"
     "or ``show-remote``."},
    {"accept-invite", "acci", "Accept a connection invite",
     "accept-invite ID_INVITE",
     "Accept an invite from another account.\n"
     "<LF>The value of ``ID_INVITE`` can be retrieved by running ``show-invite``."},
    {"delete-invite", "deli", "Delete a connection invite",
     "delete-invite ID_INIVTE",
     "Delete a connection invite, accepted or not.\n"
     "<LF>The value of ``ID_INVITE`` can be retrieved by running ``show-invite``,\n"
     "``show-local`` or ``show-remote``."},
    {"whoami", "", "Show the current account ID",
     "whoami",
     ""},
    {"version", "", "Show the version of the DevKit library",
     "version",
     ""},
};

namespace {

// The ID_DEVICE section, up to the example command's program name.
constexpr const char* kIdDeviceHelp =
    "ID_DEVICE\n"
    "---------\n"
    "All commands that perform actions on devices require ``ID_DEVICE`` - a two-part\n"
    "argument of the form {ID_COMP}-{IDx} that uniquely identifies the device\n"
    "and the computer that hosts it. Here:\n"
    "\n"
    "* ``ID_COMP`` is the ID of the computer;\n"
    "* ``IDx`` is the real ID of the device or the hash thereof.\n"
    "\n"
    "``ID_DEVICE`` can be determined by running the ``show-local``, ``show-remote``\n"
    "or ``show-invite`` commands and checking the value in their output's leftmost\n"
    "column. For instance, for ``show-local`` you may get:\n"
    "\n"
    "  41      Local computer: 'my-computer' (3 devices)\n"
    "          Devices:\n"
    "  41-59       USB-PS/2 Optical Mouse - LOCKED\n"
    "  41-66       USB Multimedia Keyboard - LOCKED\n"
    "  41-ad       USB to Serial\n"
    "\n"
    "Here:\n"
    "\n"
    "* ``41`` - is the ID of the local computer named \"my-computer\";\n"
    "* ``41-59`` - is ID_DEVICE of the mouse attached to the computer,\n"
    "  by which you can refer to this device in other commands.\n"
    "\n"
    "For instance, you could unlock the above device by running::\n"
    "\n"
    "    ";

// reStructuredText wants a title's underline at least as long as the title. The one in
// PrintDocHeader has 35 characters, so a longer title may need a longer line here.
constexpr const char* kDocUnderline = "====================================";  // 36, under the title
constexpr const char* kAllHelpRule = "==================================================";  // 50

}  // namespace

// The parser accepts a unique start of a name: "--po" means "--port", while "--p" fits "--passwd"
// as well and is refused. A new option can therefore make a short form in use ambiguous. The null
// name has to stay last, as it ends the table.
const OptionRecord kProxyOptions[] = {
    {"--enable", false}, {"--disable", false}, {"--host", true},    {"--port", true},   {"--type", true},
    {"--auth", false},   {"--no-auth", false}, {"--user", true},    {"--passwd", true}, {nullptr, false},
};

// The base constructor stores the table before InitCommands runs, which registration needs to look
// up the texts. During construction the virtual call reaches this class's InitCommands, not an
// override in a derived class. The count must equal the number of rows, as surplus records would
// have null texts.
CCommandLineDevKit::CCommandLineDevKit() : CCommandLineBase(kDevKitCommands, kDevKitCommandCount) { InitCommands(); }

CCommandLineDevKit::~CCommandLineDevKit() = default;

// The order of the calls is the order in which usage and help list the commands. The names must
// match the table letter for letter, since an unmatched one adds no command.
void CCommandLineDevKit::InitCommands() {
  // Wraps an operation that takes an exact number of arguments. The check runs before it, so the
  // lambdas below may read arguments[0] and arguments[1] without testing the size. The last
  // parameter is auto because every lambda has a type of its own.
  auto fixed = [this](const char* command, size_t count, const char* message, auto operation) {
    // The handler outlives this method, so it copies the pointers and the operation instead of
    // referring to the locals. The command and message pointers stay valid because they come from
    // string literals. The captured object pointer ties the handler to this instance.
    RegisterCommand(command, [this, command, count, message, operation](Arguments& arguments) {
      if (WithArguments(command, arguments, count, message) != 0) return 1;
      return operation(arguments);
    });
  };
  constexpr const char* kNoArguments = "ERROR: No arguments expected.";
  constexpr const char* kOneArgument = "ERROR: 1 argument expected";
  constexpr const char* kTwoArguments = "ERROR: 2 arguments expected";

  RegisterCommand("help", [this](Arguments& arguments) { return OnHelp(arguments); });
  fixed("status", 0, kNoArguments, [](Arguments&) { return ShowStatus(); });
  RegisterCommand("login", [this](Arguments& arguments) { return OnLogin(arguments); });
  // The three listing commands share one method and differ in the word passed; invites from other
  // accounts go under "other".
  RegisterCommand("show-local", [this](Arguments& arguments) { return ShowComputers("local", arguments); });
  RegisterCommand("show-remote", [this](Arguments& arguments) { return ShowComputers("remote", arguments); });
  RegisterCommand("show-invite", [this](Arguments& arguments) { return ShowComputers("other", arguments); });
  fixed("set-comp-name", 2, kTwoArguments,
        [](Arguments& arguments) { return ExecuteSetComputerName(arguments[0], arguments[1]); });
  fixed("logout", 1, "ERROR: expected computer ID", [](Arguments& arguments) { return ExecuteLogout(arguments[0]); });
  // Options make the number of arguments vary, so no fixed count is checked here; the same holds
  // for the other commands with options below.
  RegisterCommand("connect-device", [this](Arguments& arguments) { return OnConnectDevice(arguments); });
  fixed("disconnect-device", 1, kOneArgument,
        [](Arguments& arguments) { return ExecuteDisconnectDevice(arguments[0]); });
  RegisterCommand("default-connect-parameters",
                  [this](Arguments& arguments) { return OnDefaultConnectParameters(arguments); });
  fixed("set-device-description", 2, kTwoArguments,
        [](Arguments& arguments) { return ExecuteSetDeviceDescription(arguments[0], arguments[1]); });
  fixed("clear-device-description", 1, kOneArgument,
        [](Arguments& arguments) { return ExecuteSetDeviceDescription(arguments[0], ""); });
  fixed("lock-device", 1, kOneArgument, [](Arguments& arguments) { return ExecuteLockDevice(arguments[0], true); });
  fixed("unlock-device", 1, kOneArgument,
        [](Arguments& arguments) { return ExecuteLockDevice(arguments[0], false); });
  fixed("get-proxy-settings", 0, kNoArguments, [](Arguments&) { return ShowProxySettings(); });
  RegisterCommand("set-proxy-settings", [this](Arguments& arguments) { return OnSetProxySettings(arguments); });
  RegisterCommand("change-existing-connection-params",
                  [this](Arguments& arguments) { return OnChangeExistingConnectionParams(arguments); });
  fixed("forget-connection", 1, kOneArgument,
        [](Arguments& arguments) { return ExecuteForgetConnection(arguments[0]); });
  fixed("send-invite", 2, kTwoArguments,
        [](Arguments& arguments) { return ExecuteSendInvite(arguments[0], arguments[1]); });
  fixed("accept-invite", 1, kOneArgument, [](Arguments& arguments) { return ExecuteAcceptInvite(arguments[0]); });
  fixed("delete-invite", 1, kOneArgument, [](Arguments& arguments) { return ExecuteDeleteInvite(arguments[0]); });
  fixed("whoami", 0, kNoArguments, [](Arguments&) { return ShowWhoami(); });
  fixed("version", 0, kNoArguments, [](Arguments&) { return ShowVersion(); });
}

int CCommandLineDevKit::PrintUsage() {
  Print("Frontend for %s\n", kLibraryFileName);
  Print("Usage:\n");
  Print("    %s [COMMAND] [OPTIONS...]\n", kProgramName);
  Print("\n");
  // The qualified call reaches the base version, which prints the list; without the qualifier this
  // method would call itself without end.
  CCommandLineBase::PrintUsage();
  Print("\n");
  Print("Run command 'help COMMAND' to get detailed help on specific command.\n");
  return 0;
}

// Prints the help block of a command named by the code, after a usage error. The callers here
// ignore the result and return 1 themselves; 2 marks a name that no registered command has, which
// means code and table disagree, not that the input was wrong.
int CCommandLineDevKit::ShowHelpFor(const std::string& name) {
  const CommandEntry* entry = FindCommand(name);
  if (entry == nullptr) {
    Print("Internal error: help for command `%s` not found\n", name.c_str());
    return 2;
  }
  return FormatCommandHelp(*entry);
}

void CCommandLineDevKit::PrintAllHelp() {
  PrintUsage();
  Print("\n");
  Print("%s\n\n", kAllHelpRule);
  PrintIdDeviceHelp(false);
  Print("\n");
  Print("%s\n", kAllHelpRule);
  // Walks the registered entries, not the table. The empty line goes before each block, so the
  // first is parted from the rule and no empty line is added after the last.
  for (const CommandEntry& entry : Commands()) {
    Print("\n");
    FormatCommandHelp(entry);
  }
}

void CCommandLineDevKit::PrintIdDeviceHelp(bool doc) {
  // The constant text ends with an empty line and four spaces after "::", so the program name and
  // the example command land on an indented line. The ID 41-59 is the mouse of the sample listing
  // and must change with it.
  const std::string text = std::string(kIdDeviceHelp) + kProgramName + " unlock-device 41-59";
  // Plain output shows "running:" and bare names, while the document keeps "::" and the
  // backquotes. The converted string is a temporary that lives until Print returns, which keeps
  // its c_str() pointer valid.
  Print("%s\n", (doc ? ToDocText(text) : ToPlainText(text)).c_str());
}

// Prints the command reference as reStructuredText. Line breaks and indents are syntax here: a
// blank line must follow "::", and the literal text below it must be indented.
void CCommandLineDevKit::PrintDocHeader() {
  Print("Frontend for Nexalis DevKit Library\n%s\nUsage::\n\n    %s [COMMAND] [OPTIONS...]\n\n"
        "Available commands\n------------------\n\n",
        kDocUnderline, kProgramName);
  for (const CommandEntry& entry : Commands()) {
    // Links to the label that the second loop prints: for "login" the target is cli-login, and the
    // label there is written _cli-login. Both must be changed together or the links break.
    Print(":ref:`%s <cli-%s>`\n", entry.name.c_str(), entry.name.c_str());
    Print("    %s\n\n", entry.summary.c_str());
  }
  Print("\n");
  PrintIdDeviceHelp(true);
  Print("\nCommands\n--------\n");
  for (const CommandEntry& entry : Commands()) {
    Print("\n.. _cli-%s:\n\n", entry.name.c_str());
    Print("%s\n", entry.name.c_str());
    // The underline is made as long as the name, 5 stars for "login"; size() counts bytes, which
    // fits ASCII names.
    Print("%s\n", std::string(entry.name.size(), '*').c_str());
    // The period is added here, so summaries in the table must not end with one.
    Print("%s.\n", entry.summary.c_str());
    Print("\nUsage::\n\n    %s %s\n\n", kProgramName, entry.synopsis.c_str());
    // Not indented, unlike the terminal help block, because an indented paragraph would become a
    // block quote.
    Print("%s\n", ToDocText(entry.description).c_str());
    if (!entry.alias.empty()) Print("\nAlias: ``%s``\n", entry.alias.c_str());
    Print("\n");
  }
}

// Compares the options exactly instead of using OptionTable, so a short form such as "--al" is not
// recognized: it falls through to the command lookup and ends as an unknown command with result 1.
int CCommandLineDevKit::OnHelp(Arguments& arguments) {
  // Must come before front(), which is undefined on an empty deque.
  if (arguments.empty()) return PrintUsage();
  if (arguments.size() > 1) {
    Print("ERROR: Expected only one argument or option.\n");
    ShowHelpFor("help");
    return 1;
  }
  const std::string& word = arguments.front();
  if (word == "--all") {
    PrintAllHelp();
    return 0;
  }
  if (word == "--doc") {
    PrintDocHeader();
    return 0;
  }
  if (word == "--id-device") {
    PrintIdDeviceHelp(false);
    return 0;
  }
  const CommandEntry* entry = FindCommand(word);
  if (entry == nullptr) {
    Print("ERROR: Unknown command %s\n", word.c_str());
    return 1;
  }
  return FormatCommandHelp(*entry);
}

// Returns 0 when the number of arguments is exactly right; on 1 the message and help are already
// printed and the caller must stop. Nothing but the number is tested, so the content of an
// argument is left to the operation.
int CCommandLineDevKit::WithArguments(const char* command, Arguments& arguments, size_t count, const char* message) {
  if (arguments.size() == count) return 0;
  Print("%s\n", message);
  ShowHelpFor(command);
  return 1;
}

// Goes through the arguments once and stops at the first that does not fit, so their order decides
// the message: "login a b --x" reports extra arguments at "b", while "login a --x b" reports the
// unknown option.
int CCommandLineDevKit::OnLogin(Arguments& arguments) {
  bool have_email = false;
  std::string email;
  for (const std::string& argument : arguments) {
    // compare() cuts the range to the string's length, so an empty argument or a lone "-" is
    // simply unequal and needs no length test. With a single dash, "-x" counts as the argument.
    if (argument.compare(0, 2, "--") == 0) {
      Print("ERROR: unknown option %s\n", argument.c_str());
      ShowHelpFor("login");
      return 1;
    }
    // A flag, not a test of the text, so that an empty first argument still counts and a second
    // one is reported as extra.
    if (have_email) {
      Print("ERROR: extra arguments detected.\n");
      ShowHelpFor("login");
      return 1;
    }
    email = argument;
    have_email = true;
  }
  // Covers both no argument at all and a single empty one.
  if (email.empty()) {
    Print("ERROR: expected at least 1 argument.\n");
    ShowHelpFor("login");
    return 1;
  }
  return RunLogin(email);
}

// Builds complete settings from this command line alone; the current ones are not read here. What
// is omitted goes out as off or empty: with just "--host=h", the proxy is sent as disabled. An
// error in parsing or in the checks ends the method before anything is sent.
int CCommandLineDevKit::OnSetProxySettings(Arguments& arguments) {
  OptionTable options(kProxyOptions);
  // ParseOptions has already printed the reason, so just the help is added. Positional arguments
  // are accepted by the parser, which is why the next check prints a message of its own.
  if (!options.ParseOptions(arguments)) {
    ShowHelpFor("set-proxy-settings");
    return 1;
  }
  if (!options.Positional().empty()) {
    Print("ERROR: extra arguments detected.\n");
    ShowHelpFor("set-proxy-settings");
    return 1;
  }

  bool enabled = false;
  bool authentication = false;
  // Kept apart from the text so that "--passwd=" counts as an empty password given, and no prompt
  // follows.
  bool password_given = false;
  std::string type, host, port, user, password;
  // The names arrive in full even when typed short, so exact comparison is enough. The pairs come
  // in the order of their last occurrence: "--enable --disable --enable" yields "--disable", then
  // "--enable", and the proxy ends up enabled.
  for (const auto& [name, value] : options.Parsed()) {
    if (name == "--enable") {
      enabled = true;
    } else if (name == "--disable") {
      enabled = false;
    } else if (name == "--auth") {
      authentication = true;
    } else if (name == "--no-auth") {
      authentication = false;
    } else if (name == "--host") {
      host = value;
    } else if (name == "--port") {
      port = value;
    } else if (name == "--type") {
      type = value;
    } else if (name == "--user") {
      user = value;
    } else if (name == "--passwd") {
      password = value;
      password_given = true;
    }
  }

  // The first failing check sets the message. Type, host and port are checked just for an enabled
  // proxy, so "--disable" works alone; "--auth" needs a user name even when the proxy is disabled.
  // The checks precede the prompt, so a refused command does not ask for a password.
  const char* error = nullptr;
  if (enabled && type != "http" && type != "socks4" && type != "socks5") {
    error = "ERROR: wrong proxy type.";
  } else if (enabled && (host.empty() || port.empty())) {
    error = "ERROR: wrong proxy server address.";
  } else if (authentication && user.empty()) {
    error = "ERROR: expected user name to authenticate on proxy server.";
  }
  if (error != nullptr) {
    Print("%s\n", error);
    ShowHelpFor("set-proxy-settings");
    return 1;
  }

  // A password on the command line is visible to every user of the
  // machine: without "--passwd" it is asked for, unechoed.
  if (authentication && !password_given) password = ReadPassword("Password: ");

  // operator[] on a Json object creates a missing member, so the two nested objects come into
  // being with their first assignment.
  Json::Value settings(Json::objectValue);
  settings["proxy_settings"]["enabled"] = enabled;
  settings["proxy_settings"]["proxy_type"] = type;
  settings["proxy_settings"]["proxy_host"] = host;
  settings["proxy_settings"]["proxy_port"] = port;
  settings["proxy_auth"]["enabled"] = authentication;
  settings["proxy_auth"]["proxy_user"] = user;
  settings["proxy_auth"]["proxy_passwd"] = password;
  return ExecuteSetProxySettings(settings);
}

}  // namespace nexalis::cli
