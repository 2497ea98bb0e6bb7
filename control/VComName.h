// The platform's check of a virtual serial port name. Non-zero refuses the
// name; on this platform every name is accepted.
#pragma once

#include <string>

namespace nexalis {

int IsVComNameValid(const std::string& name);

}  // namespace nexalis
