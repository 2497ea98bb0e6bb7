// Stored port-mapping records as the settings store hands them back: any
// text is read without throwing, and every record restored is written and
// restored again unchanged.
#include <cstdint>
#include <cstdlib>
#include <string>

#include "common/natt/MappingRecords.h"
#include "common/settings/JsonText.h"

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  const std::string text(reinterpret_cast<const char*>(data), size);
  constexpr time_t kNow = 1700000000;
  const auto restored = nexalis::Net::NATT::RestoreMappingRecords(text, 5000, kNow);
  Json::Value array(Json::arrayValue);
  for (const auto& record : restored) array.append(nexalis::Net::NATT::MappingRecordJson(record));
  const auto again = nexalis::Net::NATT::RestoreMappingRecords(nexalis::Settings::JsonText::Compact(array), 5000, kNow);
  if (again.size() != restored.size()) std::abort();
  for (size_t i = 0; i < again.size(); ++i) {
    if (again[i].ext_port != restored[i].ext_port || again[i].expire_at != restored[i].expire_at ||
        again[i].local_ip != restored[i].local_ip || again[i].gw_ip != restored[i].gw_ip) {
      std::abort();
    }
  }
  return 0;
}
