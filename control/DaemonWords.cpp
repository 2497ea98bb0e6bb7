/*
 * Settles the default compression word: lz4.
 */
#include "control/DaemonWords.h"

namespace nexalis::protocolv3::daemon {

// Each call returns its own copy.
std::string GetDefaultCompressionAsStr() { return kLz4; }

}  // namespace nexalis::protocolv3::daemon
