/*
 * Builds the protocol's message schemas as constant objects. Small builder functions describe the
 * nested JSON objects from the inside out, and a larger one takes the smaller ones by copy, so the
 * node description serves both x_node and the nodes map of an account. The command schemas at the
 * end join these parts with the checks for "cmd", "tag" and, in the hello and login replies,
 * "err". In WithMember and WithParam the first text names the part in report lines and the second
 * is the key looked up in the JSON.
 */
#include "common/protocol/Schemas.h"

#include <set>
#include <string>
#include <vector>

namespace nexalis::protocolv3::validate {

namespace {

// Vocabulary of the schemas below.
constexpr const char* kOK = "OK";
// Serves as both the lowest and the highest accepted number, so only the value 3 passes: 2 breaks
// the minimum and 4 the maximum.
constexpr int64_t kProtocolVersion = 3;
// The limit itself still passes: 255 is accepted in "cls" and 256 is reported.
constexpr int64_t kMaxClassCode = 255;

// The sets of the "err" checks, built before the schemas (same unit, earlier
// definition) and copied into each.
const std::set<std::string> kOnlyOK{kOK};
// An empty set switches its half of the "err" check off; it does not mean that no word is allowed.
const std::set<std::string> kNoWords;

// Enumeration lists and object schemas are built at their first use.
const std::vector<const char*>& OsWords() {
  // Words are matched byte for byte, so "osx" is reported. StringEnum copies the list but keeps
  // the pointers, so entries must be texts that live as long as the schemas, as literals do.
  static const std::vector<const char*> words{"Windows", "Linux", "OSX"};
  return words;
}

const std::vector<int32_t>& BitWidths() {
  static const std::vector<int32_t> values{32, 64};
  return values;
}

const std::vector<const char*>& NodeStatusWords() {
  static const std::vector<const char*> words{"onl", "off", "del"};
  return words;
}

const std::vector<const char*>& DeviceStatusWords() {
  static const std::vector<const char*> words{"onl", "off", "del"};
  return words;
}

const std::vector<const char*>& DeviceKinds() {
  static const std::vector<const char*> words{"usb", "ser"};
  return words;
}

const Object& OsObject() {
  // WithMember returns a reference to the temporary Object. Declaring os as a value copies the
  // result before that temporary ends; a reference in its place would dangle.
  static const Object os = Object("os")
                               .WithMember("name", "name", StringEnum(OsWords()), false)
                               .WithMember("version", "ver", String(false), false)
                               .WithMember("bits", "bits", IntEnum(BitWidths()), false);
  return os;
}

const Object& UsbInfoObject() {
  // Each member is optional, yet {} is reported, as Object needs at least one member. When "cls"
  // is given it needs exactly three numbers.
  static const Object usb_info =
      Object("usb_info")
          .WithMember("port", "loc", String(false), true)
          .WithMember("cls", "cls", Array<Int>(Int(true, 0, true, kMaxClassCode), false, 3), true)
          .WithMember("vid", "vid", Int(), true)
          .WithMember("pid", "pid", Int(), true)
          .WithMember("rev", "rev", Int(), true);
  return usb_info;
}

const Object& DevInfoObject() {
  // No rule ties usb_info to kind, so a "usb" device without it passes.
  static const Object dev_info = Object("dev_info")
                                     .WithMember("name", "name", String(false), false)
                                     .WithMember("nick", "nick", String(true), true)
                                     .WithMember("timeout", "timeout", Int(), true)
                                     .WithMember("kind", "kind", StringEnum(DeviceKinds()), false)
                                     .WithMember("usb_info", "usb", UsbInfoObject(), true);
  return dev_info;
}

const Object& DeviceObject() {
  static const Object device = Object("device")
                                   .WithMember("status", "st", StringEnum(DeviceStatusWords()), false)
                                   .WithMember("dev_info", "info", DevInfoObject(), true);
  return device;
}

const Object& NodeObject() {
  // The address map must be present but may be empty, which makes {"addr": {}} the smallest node
  // that passes.
  static const Object node = Object("node")
                                 .WithMember("status", "st", StringEnum(NodeStatusWords()), true)
                                 .WithMember("name", "name", String(false), true)
                                 .WithMember("devices", "devs", Map<Object>(DeviceObject(), true), true)
                                 .WithMember("net_addr", "addr", Map<Bool>(Bool(), true), false)
                                 .WithMember("udp", "udp", Bool(), true)
                                 .WithMember("eip", "eip", Bool(), true)
                                 .WithMember("ssl_crt_no", "ssl_crt_no", String(false), true)
                                 .WithMember("direct", "direct", Map<Bool>(Bool(), true), true);
  return node;
}

const Object& XNodeObject() {
  // Both members are optional, but an object without any member is still reported.
  static const Object x_node = Object("x_node")
                                   .WithMember("diff", "diff", Bool(), true)
                                   .WithMember("node", "node", NodeObject(), true);
  return x_node;
}

const Object& InviteObject() {
  // With no named members, all that is checked is that the value is an object with at least one
  // member, whatever its key.
  static const Object invite("invite");
  return invite;
}

const Object& XBannersObject() {
  static const Object x_banners("x_banners");
  return x_banners;
}

const Object& AccountObject() {
  // An account needs at least one node, since this map may not be empty, while invites may be
  // absent or an empty list.
  static const Object account =
      Object("account")
          .WithMember("rev", "rev", Int(), false)
          .WithMember("email", "email", String(false), false)
          .WithMember("api_level", "lvl", Int(), false)
          .WithMember("nodes", "nodes", Map<Object>(NodeObject(), false), false)
          .WithMember("invites", "invites", Array<Object>(InviteObject(), true, kAnySize), true);
  return account;
}

const Object& XAccsObject() {
  // Leaving accounts out is fine, but an empty map is reported.
  static const Object x_accs = Object("x_accs")
                                   .WithMember("user_id", "uid", String(false), false)
                                   .WithMember("diff", "diff", Bool(), true)
                                   .WithMember("accounts", "accs", Map<Object>(AccountObject(), false), true);
  return x_accs;
}

}  // namespace

const Cmd hello_ok_schema = Cmd("hello", "hello").WithError(kOnlyOK, kNoWords);

// The valid set is empty and so skipped, and any non-empty word except "OK" passes.
const Cmd hello_failed_schema = Cmd("hello", "hello").WithError(kNoWords, kOnlyOK);

// Parameters are checked in the order given here. Once a line is written, later ones are tested
// for presence alone, so a bad os hides a bad proto value.
const Cmd login_request_schema =
    Cmd("login", "login")
        .WithParam("email", "email", String(false), false)
        .WithParam("hid", "hid", String(false), false)
        .WithParam("app_ver", "app_ver", String(false), false)
        .WithParam("os", "os", OsObject(), false)
        .WithParam("protocol", "proto", Int(true, kProtocolVersion, true, kProtocolVersion), false)
        .WithParam("x_node", "x_node", XNodeObject(), false)
        .WithParam("supported", "supported", Array<String>(String(false), true, kAnySize), true);

const Cmd login_ok_schema = Cmd("login", "login")
                                .WithError(kOnlyOK, kNoWords)
                                .WithParam("node_id", "nid", String(false), false)
                                .WithParam("server", "server", String(false), false)
                                .WithParam("time", "time", Int(), false)
                                .WithParam("x_accs", "x_accs", XAccsObject(), false)
                                .WithParam("x_banners", "x_banners", XBannersObject(), true);

// Members that the schema does not name are ignored, so a failure reply that also carries "nid"
// passes.
const Cmd login_failed_schema = Cmd("login", "login")
                                    .WithError(kNoWords, kOnlyOK)
                                    .WithParam("server", "server", String(false), false)
                                    .WithParam("time", "time", Int(), false);

const Cmd goodbye_schema = Cmd("goodbye", "goodbye").WithParam("reason", "reason", String(false), false);

// The first text starts the report path, "/account info"; the second is the word that "cmd" must
// hold.
const Cmd account_info_schema = Cmd("account info", "inf_acc").WithParam("x_accs", "x_accs", XAccsObject(), false);

const Cmd node_info_schema = Cmd("node info", "inf_nod").WithParam("x_node", "x_node", XNodeObject(), false);

}  // namespace nexalis::protocolv3::validate
