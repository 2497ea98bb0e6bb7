#include "control/query/Queries.h"

#include "common/platform/Platform.h"
#include "control/DllController.h"
#include "control/DllModel.h"
#include "control/FlatText.h"

namespace nexalis::control {

namespace {

constexpr const char* kLocalWord = "local";
constexpr int kNoCount = -1;

// A strdup() copy in *out; false when out is null or the copy failed.
bool HandOut(const std::string& text, char** out) {
  const char* copy = nullptr;
  if (out == nullptr || !copy_result(text, &copy)) return false;
  *out = const_cast<char*>(copy);
  return true;
}

// A text query's result: 1 with the text handed out, 0 for no text (or a
// copy that could not be made).
int TextResult(int admitted, const std::string& text, char** out) {
  if (admitted != 1 || text.empty()) return 0;
  if (out == nullptr) return 1;
  return HandOut(text, out) ? 1 : 0;
}

// A count query's result: the count with the list, or -1 with "" when there
// is no list; out is set whenever it is not null.
int CountResult(int count, const std::string& list, char** out) {
  if (count < 0 || list.empty()) {
    HandOut("", out);
    return kNoCount;
  }
  if (out != nullptr && !HandOut(list, out)) return kNoCount;
  return count;
}

}  // namespace

namespace query {

bool IsLocalComputer(CDllController& controller, const std::string& computer) {
  if (computer == kLocalWord) return true;
  std::shared_ptr<CDllModel> model = controller.GetModel();
  if (!model) return false;
  // A one-shot client may ask before this computer's node information has
  // arrived; deciding then would send this computer's id down the remote
  // path, which does not know it.
  model->LocalNodeInfoEvent().WaitFor(model->GetQueryWaits().data_ms);
  return model->IsLocalNodeId(computer);
}

int IsLoggedIn(const Controller& controller) {
  if (!controller) return 0;
  std::shared_ptr<CDllModel> model = controller->GetModel();
  return model && model->IsLoggedIn() ? 1 : 0;
}

int GetStatus(const Controller& controller, char** out) {
  if (!controller) return 0;
  std::shared_ptr<CDllModel> model = controller->GetModel();
  if (!model) return 0;
  return TextResult(1, model->GetDaemonStatusAsJson(), out);
}

int LimitPipeSetUpWait(const Controller& controller, int ms) {
  if (!controller) return 0;
  std::shared_ptr<CDllModel> model = controller->GetModel();
  if (!model) return 0;
  CDllModel::QueryWaits waits = model->GetQueryWaits();
  waits.setup_ms = ms < 0 ? -1 : ms;
  model->SetQueryWaits(waits);
  return 1;
}

int GetComputers(const Controller& controller, const std::string& filter, char** out) {
  if (!controller) return CountResult(kNoCount, "", out);
  std::string list;
  const int count = controller->GetNodes(filter, list);
  return CountResult(count, list, out);
}

int GetComputerInfo(const Controller& controller, const std::string& computer, char** out) {
  if (!controller) return 0;
  std::string text;
  const int admitted = IsLocalComputer(*controller, computer) ? controller->GetLocalNodeInfo(text)
                                                              : controller->GetNodeInfo(computer, text);
  return TextResult(admitted, text, out);
}

int GetComputerDevices(const Controller& controller, const std::string& computer, char** out) {
  if (!controller) return CountResult(kNoCount, "", out);
  std::string list;
  const int count = IsLocalComputer(*controller, computer) ? controller->GetLocalDeviceIds(list)
                                                           : controller->GetNodeDeviceIds(computer, list);
  return CountResult(count, list, out);
}

int GetDeviceInfo(const Controller& controller, const std::string& computer, const std::string& device,
                  char** out) {
  if (!controller) return 0;
  std::string text;
  const int admitted = IsLocalComputer(*controller, computer)
                           ? controller->GetLocalDeviceInfo(device, text)
                           : controller->GetNodeDeviceInfo(computer, device, text);
  return TextResult(admitted, text, out);
}

int GetInviteInfo(const Controller& controller, const std::string& invite, char** out) {
  if (!controller) return 0;
  std::string text;
  const int admitted = controller->GetInviteInfo(invite, text);
  return TextResult(admitted, text, out);
}

int GetEmail(const Controller& controller, char** out) {
  if (!controller) return 0;
  return TextResult(1, controller->GetAccountEmail(), out);
}

int GetVersion(char** out) { return TextResult(1, GetLibraryVersion(), out); }

}  // namespace query

const std::string& GetLibraryVersion() {
  static const std::string version = Platform::GetProductVersion();
  return version;
}

}  // namespace nexalis::control
