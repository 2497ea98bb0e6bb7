// Device id texts from outside (master server, user records, control
// clients): parsing never fails hard, and a parsed record written back and
// parsed again gives the same record.
#include <cstdint>
#include <cstdlib>
#include <string>

#include "common/devid/DevId.h"
#include "common/devid/UniFQID.h"

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  const std::string text(reinterpret_cast<const char*>(data), size);

  nexalis::UniFQID::Ptr id = nexalis::UniFQID::Create(text);
  if (id->GetFullId() != text) std::abort();
  id->WithExtra("USBPORT1");
  nexalis::DevId::MakeComId(text);

  nexalis::DevId parsed;
  if (!nexalis::DevId::Parse(text, parsed)) {
    if (id->GetKind() == nexalis::UniFQID::kUsb) std::abort();
    return 0;
  }
  if (id->GetKind() != nexalis::UniFQID::kUsb || id->GetShortId().size() != nexalis::DevId::kFixedChars) std::abort();
  for (int mode = 0; mode <= 2; ++mode) parsed.ToIdString(mode);

  const bool round_trips = parsed.serial.size() <= nexalis::DevId::kMaxSerialChars &&
                           parsed.extra.size() <= nexalis::DevId::kMaxExtraChars &&
                           (parsed.extra.empty() || parsed.extra.rfind("USBPORT", 0) == 0);
  nexalis::DevId again;
  if (!nexalis::DevId::Parse(parsed.ToString(), again)) std::abort();
  if (round_trips && !(again == parsed)) std::abort();
  return 0;
}
