/*
 * Turns any id text into a shared object, trying the USB form first, then "COM/", and otherwise
 * keeping the text whole as kOther.
 */
#include "common/devid/UniFQID.h"

#include <utility>

#include "common/devid/DevId.h"

namespace nexalis {

UniFQID::UniFQID(Token, int kind, std::string full_id, std::string short_id, std::string serial,
                 std::string extra)
    : kind_(kind),
      full_id_(std::move(full_id)),
      short_id_(std::move(short_id)),
      serial_(std::move(serial)),
      extra_(std::move(extra)) {}

UniFQID::Ptr UniFQID::Create(const std::string& id) {
  DevId parsed;
  if (DevId::Parse(id, parsed)) {
    // Rebuilt from the numbers, so it is lower-case and has neither serial nor extra, whatever the
    // case of the digits in `id`.
    std::string short_id = DevId(parsed.vid, parsed.pid, parsed.rev).ToString();
    return std::make_shared<UniFQID>(Token{}, kUsb, id, std::move(short_id), std::move(parsed.serial),
                                     std::move(parsed.extra));
  }
  // A bare "COM/" has no port name and therefore counts as kOther.
  int kind = DevId::MakeComId(id).empty() ? kOther : kCom;
  return std::make_shared<UniFQID>(Token{}, kind, id, id, std::string(), std::string());
}

UniFQID::Ptr UniFQID::WithExtra(const std::string& extra) {
  // shared_from_this() needs an object already held by a shared_ptr, which Create ensures through
  // make_shared.
  if (kind_ != kUsb || extra_ == extra) return shared_from_this();
  return std::make_shared<UniFQID>(Token{}, kind_, full_id_, short_id_, serial_, extra);
}

}  // namespace nexalis
