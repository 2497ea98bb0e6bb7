// The banners the master server wants shown to the user: banner key to
// banner object ({"valid", "severity", "text", "url"}), replaced whole or
// changed by a difference, read as a copy by the control pushes.
#pragma once

#include <mutex>

#include <json/value.h>

namespace nexalis {

class BannersInfo {
 public:
  // Applies {"diff", "banners"}: a full copy replaces the store ("banners"
  // when it is an object, else an empty store); a difference whose
  // "banners" is an object adds or replaces whole each banner whose "valid"
  // is true and removes every other key it names. A message that is no
  // object changes nothing.
  void Update(const Json::Value& message);
  Json::Value Get();

 private:
  std::mutex mutex_;
  Json::Value banners_{Json::objectValue};
};

}  // namespace nexalis
