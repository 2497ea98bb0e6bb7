// Loads user records from an arbitrary "users" text and runs the record
// operations over what was loaded: stored text from outside must never crash
// or throw, whatever its types.
#include "common/settings/JsonText.h"
#include "common/settings/UserImpl.h"

#include <cstddef>
#include <cstdint>
#include <string>

namespace {

// Caps the top-level keys only; the member names under each key are all run, however many there
// are.
constexpr size_t kMaxKeysPerInput = 8;

// Both loops walk local copies, the names in all and the invites map, so deleting records from
// user on the way does not disturb the iteration.
void Exercise(nexalis::Settings::UserImpl& user) {
  Json::Value all;
  user.PendingConnection_GetAll(all);
  for (const auto& node : all.getMemberNames()) {
    for (const auto& dev : all[node].getMemberNames()) {
      Json::Value record;
      user.PendingConnection_Get(node, dev, record);
      // A field absent from record reads as null here, so the update also runs with missing parts.
      user.PendingConnection_Update(node, dev, record["dev_info"], record["conn_params"]);
      user.PendingConnection_Delete(node, dev);
    }
  }
  auto invites = user.GetInvites();
  for (const auto& [outer, inner] : invites) {
    user.GetDeletedInvites(outer);
    for (const auto& [name, invite] : inner) {
      std::string id;
      // An invite whose invid gives no scalar text is skipped, since the two calls below need an
      // id.
      if (nexalis::Settings::JsonText::ScalarText(nexalis::Settings::JsonText::Member(invite, "invid"), id)) {
        user.MarkInviteDeleted(id);
        user.RemoveInviteById(id);
      }
    }
  }
  user.RemoveInviteById("");
  user.GetMappingsDb();
  user.GetP2pPort();
  user.IsDeviceMulti("USB/VID_0000&PID_0000&REV_0000");
  user.GetComPortName("COM/ttyS0", "n");
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  std::string text(reinterpret_cast<const char*>(data), size);
  Json::Value users = nexalis::Settings::JsonText::ParseObject(text);
  size_t count = 0;
  for (const auto& key : users.getMemberNames()) {
    // The eighth key still runs; the ninth makes count 9 and ends the loop.
    if (++count > kMaxKeysPerInput) break;
    nexalis::Settings::UserImpl current(key, "", users);
    Exercise(current);
    // getMemberNames throws on a value such as 5 or a string, so a key holding a non-object gets
    // an empty list instead.
    for (const auto& email : users[key].isObject() ? users[key].getMemberNames() : std::vector<std::string>()) {
      nexalis::Settings::UserImpl account(key, email, users);
      Exercise(account);
    }
  }
  return 0;
}
