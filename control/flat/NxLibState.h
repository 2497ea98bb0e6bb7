// The flat interface's process-wide state: the library's model and
// controller, made by InitNexalisLib and released by DeinitNexalisLib, and
// the helpers every flat function shares.
#pragma once

#include <memory>
#include <string>

#include "control/DllController.h"
#include "control/DllModel.h"
#include "control/FlatText.h"

namespace nexalis::control {

// Copies of the current pointers (empty before InitNexalisLib and after
// DeinitNexalisLib); a call keeps its copy alive while it runs.
std::shared_ptr<CDllModel> GetFlatModel();
std::shared_ptr<CDllController> GetFlatController();

// The start rule: false without a controller; otherwise starts it when it
// is not started and gives true.
bool EnsureWorking();
// 0 for a negative result, the result otherwise.
int report_cmd_result(int result);

}  // namespace nexalis::control
