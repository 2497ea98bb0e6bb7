// The function table filled from the control library itself (libnx.so).
// Only the application and the tests that talk to a real daemon link it
// (library nx_gui_bridge_real).
#pragma once

#include "gui/bridge/NxApi.h"

namespace nexalis::gui {

const NxApi& RealNxApi();

}  // namespace nexalis::gui
