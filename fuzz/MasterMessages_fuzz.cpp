// Announcements and greetings as the master server sends them: any JSON
// text is applied to the banner and team stores and offered as a "hello"
// "proto" without throwing, and the stores stay consistent.
#include <json/json.h>

#include <cstdint>
#include <cstdlib>
#include <memory>
#include <set>
#include <string>

#include "daemon/session/BannersInfo.h"
#include "daemon/session/MasterCommands.h"
#include "daemon/session/MemberInfo.h"

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  Json::CharReaderBuilder builder;
  builder["stackLimit"] = 64;
  std::unique_ptr<Json::CharReader> reader(builder.newCharReader());
  const char* text = reinterpret_cast<const char*>(data);
  Json::Value value;
  std::string errors;
  try {
    if (!reader->parse(text, text + size, &value, &errors)) return 0;
  } catch (const Json::Exception&) {
    return 0;  // the reader's own limits (nesting depth)
  }

  nexalis::BannersInfo banners;
  banners.Update(value);
  Json::Value diff = value;
  if (diff.isObject()) diff["diff"] = true;
  banners.Update(diff);
  if (!banners.Get().isObject()) std::abort();

  nexalis::subacc::MemberInfo team;
  team.Update(value);
  team.Update(diff);
  Json::Value json;
  if (team.ToJson(json) && !json["m"].isObject()) std::abort();
  if (value.isObject() && value["m"].isObject()) {
    for (const std::string& key : value["m"].getMemberNames()) {
      const Json::Value& member = value["m"][key];
      if (member.isObject() && member["email"].isString()) team.FindByEmail(member["email"].asString());
    }
  }

  const std::set<int> supported = {3, 4, 5};
  int version = 3;
  const bool refused = nexalis::ChooseProtocolVersion(value, supported, 4, version);
  if (supported.count(version) == 0 || (!refused && version < 4)) std::abort();
  if (value.isObject()) {
    version = 5;
    nexalis::ChooseProtocolVersion(value["proto"], supported, 4, version);
    if (supported.count(version) == 0) std::abort();
  }
  return 0;
}
