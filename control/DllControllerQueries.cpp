// The controller's side of the command-line tool's queries: the call filter
// decides, the model answers.
#include <utility>

#include "control/DllController.h"
#include "control/DllModel.h"

namespace nexalis::control {

namespace {

// Every Get query that fills `out` passes one gate, AdmitQuery, which consults the filter first
// and then hands out the model. Any result but kAdmitted goes straight back to the caller, with
// `out` untouched. Past the gate, the id and node lists return the model's own number, while the
// single-item queries return kAdmitted.
constexpr int kRefused = -2;
constexpr int kNoModel = 0;
constexpr int kAdmitted = 1;

}  // namespace

// A null argument selects the default filter, so this call never leaves variation_ empty. The
// default is made before the lock is taken.
void CDllController::SetControlVariation(IControlVariation::Ptr variation) {
  if (!variation) variation = IControlVariation::CreateDefault();
  std::lock_guard<std::mutex> lock(variation_mutex_);
  variation_ = std::move(variation);
}

// Sets `model` only when the filter lets the query pass. A refusal comes before the model check: a
// refused query gives -2 even when there is no model, which alone would give 0.
int CDllController::AdmitQuery(const char* query, const std::vector<std::string>& arguments,
                               std::shared_ptr<CDllModel>& model) {
  IControlVariation::Ptr variation;
  {
    // Copied under the lock so that RefuseQuery runs outside it: a filter that calls
    // SetControlVariation does not deadlock.
    std::lock_guard<std::mutex> lock(variation_mutex_);
    variation = variation_;
  }
  if (variation && variation->RefuseQuery(query, arguments)) return kRefused;
  // The caller's shared pointer keeps the model alive until its query ends, even if the controller
  // is given another meanwhile.
  model = GetModel();
  return model ? kAdmitted : kNoModel;
}

int CDllController::GetNodes(const std::string& filter, std::string& out) {
  std::shared_ptr<CDllModel> model;
  const int admitted = AdmitQuery("GetNodes", {filter}, model);
  if (admitted != kAdmitted) return admitted;
  return model->GetNodesAsJson(filter, out);
}

int CDllController::GetLocalNodeInfo(std::string& out) {
  std::shared_ptr<CDllModel> model;
  const int admitted = AdmitQuery("GetLocalNodeInfo", {}, model);
  if (admitted != kAdmitted) return admitted;
  out = model->GetLocalNodeInfoAsJson();
  return kAdmitted;
}

int CDllController::GetNodeInfo(const std::string& node_id, std::string& out) {
  std::shared_ptr<CDllModel> model;
  const int admitted = AdmitQuery("GetNodeInfo", {node_id}, model);
  if (admitted != kAdmitted) return admitted;
  // The result does not depend on this text: 1 means that the model was asked, not that the node
  // was found.
  out = model->GetNodeInfoAsJson(node_id);
  return kAdmitted;
}

int CDllController::GetLocalDeviceInfo(const std::string& device_id, std::string& out) {
  std::shared_ptr<CDllModel> model;
  const int admitted = AdmitQuery("GetLocalDeviceInfo", {device_id}, model);
  if (admitted != kAdmitted) return admitted;
  out = model->GetLocalDeviceInfoAsJson(device_id);
  return kAdmitted;
}

int CDllController::GetNodeDeviceInfo(const std::string& node_id, const std::string& device_id, std::string& out) {
  std::shared_ptr<CDllModel> model;
  // The filter sees the node id first, then the device id.
  const int admitted = AdmitQuery("GetNodeDeviceInfo", {node_id, device_id}, model);
  if (admitted != kAdmitted) return admitted;
  out = model->GetNodeDeviceInfoAsJson(node_id, device_id);
  return kAdmitted;
}

int CDllController::GetInviteInfo(const std::string& invite_id, std::string& out) {
  std::shared_ptr<CDllModel> model;
  const int admitted = AdmitQuery("GetInviteInfo", {invite_id}, model);
  if (admitted != kAdmitted) return admitted;
  out = model->GetInviteInfoAsJson(invite_id);
  return kAdmitted;
}

int CDllController::GetLocalDeviceIds(std::string& out) {
  std::shared_ptr<CDllModel> model;
  const int admitted = AdmitQuery("GetLocalDeviceIds", {}, model);
  if (admitted != kAdmitted) return admitted;
  return model->GetLocalDeviceIdsAsJson(out);
}

int CDllController::GetNodeDeviceIds(const std::string& node_id, std::string& out) {
  std::shared_ptr<CDllModel> model;
  const int admitted = AdmitQuery("GetNodeDeviceIds", {node_id}, model);
  if (admitted != kAdmitted) return admitted;
  return model->GetNodeDeviceIdsAsJson(node_id, out);
}

// Bypasses AdmitQuery, so it is neither filtered nor in need of a model. The copy is made under
// misc_mutex_.
std::string CDllController::GetAccountEmail() {
  std::lock_guard<std::mutex> lock(misc_mutex_);
  return account_email_;
}

}  // namespace nexalis::control
