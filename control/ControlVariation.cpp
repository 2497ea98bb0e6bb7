#include "control/ControlVariation.h"

namespace nexalis::control {

namespace {

// This build's tool may read everything the library knows.
class CNoControlVariation : public IControlVariation {
 public:
  bool RefuseQuery(const std::string&, const std::vector<std::string>&) override { return false; }
};

}  // namespace

IControlVariation::Ptr IControlVariation::CreateDefault() { return std::make_shared<CNoControlVariation>(); }

}  // namespace nexalis::control
