/*
 * Returns zero for every name, the empty one included.
 */
#include "control/VComName.h"

namespace nexalis {

int IsVComNameValid(const std::string&) { return 0; }

}  // namespace nexalis
