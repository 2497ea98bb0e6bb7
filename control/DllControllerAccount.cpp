// The controller's account operations: requests to the account web service
// (reset of the account's computers, the service's version, the login's
// steps) and what their answers become.
#include <ctime>
#include <utility>

#include "common/core/Logging.h"
#include "common/jsontext/TextReader.h"
#include "common/settings/Global.h"
#include "control/DllController.h"
#include "control/LoginFsm.h"
#include "control/RefusalReason.h"
#include "control/web/HTTPSProtocol.h"

namespace nexalis::control {

namespace {

// Logging here and in the daemon commands uses channel 0, the channel the command tests capture.
constexpr int kLogChannel = 0;

namespace https = IO::Protocol::HTTPS;
namespace field = IO::Protocol::JSON::field;
namespace error = IO::Protocol::JSON::error;

// Names of the pending operations and their parameter members.
constexpr const char* kLoginComputer = "LoginComputer";
constexpr const char* kLoginComputerByToken = "LoginComputerByToken";
constexpr const char* kResetAllComputers = "ResetAllComputers";
constexpr const char* kResetAllComputersByToken = "ResetAllComputersByToken";
constexpr const char* kGetServerVersion = "GetServerVersion";
constexpr const char* kEmailMember = "email";
constexpr const char* kKeyMember = "key";
constexpr const char* kLangMember = "lang";

// The plain space is the one character the email and password checks look for; a tab passes them.
constexpr char kSpace = ' ';

// Reason given by the two logins. The reset and version requests go over HTTPS and do not ask for
// a pipe.
constexpr const char* kNoLocalService = "error: no connection to local service";

// Logs the refusal's line and keeps it as the reason; 0.
int Refused(const char* line) {
  // Returning 0 lets a caller write "return Refused(...)": 0 is what an operation returns when
  // nothing was started, and the reason kept here tells why.
  NX_LOGGER(kLogChannel);
  logger.Info("%s", line);
  SetRefusalReason(line);
  return 0;
}

// Builds what the pending operation remembers: one named value, and "lang" only when it is not
// empty. The callers pass the email or the key here, never the password, so the record holds
// {"email": ..., "lang": ...} at most for a login by email.
Json::Value OperationParameters(const char* member, const std::string& value, const std::string& lang) {
  Json::Value parameters(Json::objectValue);
  parameters[member] = value;
  if (!lang.empty()) parameters[kLangMember] = lang;
  return parameters;
}

}  // namespace

void CDllController::SetAccountOptions(const AccountOptions& options) {
  // Options are replaced as a whole under the lock and read back as a copy, so a reader never sees
  // half of a change and needs no lock while it uses them.
  std::lock_guard<std::mutex> lock(account_mutex_);
  account_options_ = options;
}

CDllController::AccountOptions CDllController::GetAccountOptions() {
  std::lock_guard<std::mutex> lock(account_mutex_);
  return account_options_;
}

int64_t CDllController::AccountNowSeconds() {
  // The clock is copied out under the lock and called after it is released. A clock that itself
  // asked for the account options would otherwise block on account_mutex_, which is not recursive.
  // An empty clock means the system time.
  std::function<int64_t()> clock;
  {
    std::lock_guard<std::mutex> lock(account_mutex_);
    clock = account_options_.clock;
  }
  return clock ? clock() : static_cast<int64_t>(time(nullptr));
}

bool CDllController::CheckEmailPasswd(const std::string& email, const std::string& password) {
  NX_LOGGER(kLogChannel);
  if (email.empty() || email.front() == kSpace || email.back() == kSpace) {
    logger.Info("invalid email: `%s`", email.c_str());
    SetRefusalReason("error: invalid email");
    return false;
  }
  if (password.empty() || password.find(kSpace) != std::string::npos) {
    // The email is written to the log when refused, the password is not.
    logger.Info("invalid passwd");
    SetRefusalReason("error: invalid password");
    return false;
  }
  return true;
}

// ---- login ------------------------------------------------------------------------

int CDllController::LoginComputerAsync(const std::string& email, const std::string& password,
                                       const std::string& name, const std::string& lang, int timeout) {
  // Checked before the pipe, so a malformed email is reported as such even when the local service
  // is away.
  if (!CheckEmailPasswd(email, password)) return 0;
  if (!GetPipe() || !GetCommandManager() || !GetModel()) return Refused(kNoLocalService);
  const uint32_t id = CreateAsyncCommand(kLoginComputer, timeout, OperationParameters(kEmailMember, email, lang));
  // The login's steps run in login_fsm_ under the id just recorded. The record is made first so
  // that a result arriving early finds its operation; a start that fails is reported to
  // ConfirmAsyncCommandStarted, whose value goes back to the caller.
  const bool started = login_fsm_->StartLoginProcess(email, password, name, lang, timeout, id);
  return static_cast<int>(ConfirmAsyncCommandStarted(id, started));
}

int CDllController::LoginComputerByTokenAsync(const std::string& key, const std::string& name,
                                              const std::string& lang, int timeout) {
  if (!GetPipe() || !GetCommandManager() || !GetModel()) return Refused(kNoLocalService);
  const uint32_t id = CreateAsyncCommand(kLoginComputerByToken, timeout, OperationParameters(kKeyMember, key, lang));
  // Same course as the login by email, with the key in place of email and password, and recorded
  // under "key".
  const bool started = login_fsm_->StartLoginByTokenProcess(key, name, lang, timeout, id);
  return static_cast<int>(ConfirmAsyncCommandStarted(id, started));
}

// ---- reset and version ------------------------------------------------------------

int CDllController::ResetAllNodesAsync(const std::string& email, const std::string& password,
                                       const std::string& lang, int timeout) {
  if (!CheckEmailPasswd(email, password)) return 0;
  Net::HTTPS::Parameters request;
  request.emplace_back(https::param::ver, https::v4);
  request.emplace_back(https::param::email, email);
  request.emplace_back(https::param::password, password);
  if (!lang.empty()) request.emplace_back(https::param::lang, lang);
  request.emplace_back(https::param::timestamp, Net::HTTPS::GetTimestamp());
  // Signed last: AddSignature gets the list with the timestamp and the optional language already
  // in it. A parameter appended after this call would not have been there when the signature was
  // made.
  Net::HTTPS::AddSignature(request);
  // The password travels in the request alone; the pending operation gets the email and the
  // language.
  return StartAccountRequest(kResetAllComputers, timeout, OperationParameters(kEmailMember, email, lang),
                             https::url::delete_all_nodes, std::move(request));
}

int CDllController::ResetAllNodesByTokenAsync(const std::string& key, const std::string& lang, int timeout) {
  Net::HTTPS::Parameters request;
  request.emplace_back(https::param::ver, https::v4);
  request.emplace_back(https::param::key, key);
  if (!lang.empty()) request.emplace_back(https::param::lang, lang);
  request.emplace_back(https::param::timestamp, Net::HTTPS::GetTimestamp());
  Net::HTTPS::AddSignature(request);
  // Same request as by email, but with the key as the credential and its own path on the service.
  return StartAccountRequest(kResetAllComputersByToken, timeout, OperationParameters(kKeyMember, key, lang),
                             https::url::delete_all_nodes_by_key, std::move(request));
}

int CDllController::GetServerVersionAsync(int timeout) {
  // A model is required although none is used below; no pipe is needed, so the version can be
  // asked for while the local service is away.
  if (!GetModel()) return Refused("error: the library is not started");
  Net::HTTPS::Parameters request;
  request.emplace_back(https::param::ver, https::v1);
  request.emplace_back(https::param::timestamp, Net::HTTPS::GetTimestamp());
  Net::HTTPS::AddSignature(request);
  return StartAccountRequest(kGetServerVersion, timeout, Json::Value(Json::objectValue), https::url::version_info,
                             std::move(request));
}

int CDllController::StartAccountRequest(const char* name, int timeout, const Json::Value& parameters,
                                        const char* path, Net::HTTPS::Parameters request) {
  // Shared end of the reset and version operations: record the operation, launch the request under
  // its id, then confirm or withdraw the start. The outcome comes back later through SetCmdResult
  // with the same id.
  const uint32_t id = CreateAsyncCommand(name, timeout, parameters);
  // A weak pointer, so a request under way does not keep the controller alive; an outcome that
  // comes after its end is dropped.
  std::weak_ptr<CDllController> weak = weak_from_this();
  const bool launched = PerformHTTPSRequest(path, request, id, [weak](uint32_t done, const Json::Value& outcome) {
    if (Ptr self = weak.lock()) self->SetCmdResult(done, outcome);
  });
  if (!launched) SetRefusalReason("error: request to the account service could not be made");
  return static_cast<int>(ConfirmAsyncCommandStarted(id, launched));
}

// ---- the request path ---------------------------------------------------------------

bool CDllController::PerformHTTPSRequest(const std::string& path, const Net::HTTPS::Parameters& parameters,
                                         uint32_t id, FSetCmdResult callback) {
  using Settings::Global;
  // Host and port are read from the settings at each request, so a changed setting applies from
  // the next request on.
  const std::string host = Global::Get(kServerHostSetting, kDefaultServerHost, true);
  const std::string port = Global::Get(kHttpsPortSetting, kDefaultHttpsPort, true);
  Net::HTTPS::Ptr request = Net::HTTPS::POST(host, port, path, parameters, GetAccountOptions().https);
  // The callbacks reach the controller only while it lives; the request
  // holds itself until its worker returns.
  std::weak_ptr<CDllController> weak = weak_from_this();
  return request->Launch(
      [weak, path, id, callback](uint32_t status, const std::string& body) {
        // Path, id and callback are captured by value because the answer arrives after
        // PerformHTTPSRequest has returned.
        if (Ptr self = weak.lock()) self->OnHTTPSResponse(path, id, callback, status, body);
      },
      [weak, path, id, callback](const std::string& reason) {
        if (Ptr self = weak.lock()) self->OnHTTPSError(path, id, callback, reason);
      });
}

void CDllController::OnHTTPSResponse(const std::string& path, uint32_t id, const FSetCmdResult& callback,
                                     uint32_t status, const std::string& body) {
  NX_LOGGER(kLogChannel);
  // The level is tested first so that the body is prepared for the log only when the line will be
  // written.
  if (logger.IsEnabled(Core::Logging::kDebug)) {
    logger.Debug("cmd#%u '%s' status: %u, response: %s", id, path.c_str(), status, AccountBodyForLog(body).c_str());
  }
  Json::Value outcome(Json::objectValue);
  // Set before the answer's members are copied in, so a member of the same name in the answer
  // replaces it.
  outcome[field::http_status_code] = status;
  if (status == https::http_status_code::OK) {
    Json::Value answer;
    // Only an object is an answer of the service: any other JSON value is
    // taken as a body that is not one.
    if (JSON::ParseText(body, answer) && answer.isObject()) {
      // The answer's members are laid flat into the outcome. An "error" of the service's own is
      // kept as it is; otherwise its status member is moved to "error", and with neither the
      // outcome says ok. An empty object therefore counts as success.
      for (const std::string& name : answer.getMemberNames()) outcome[name] = answer[name];
      if (!outcome.isMember(field::error)) {
        if (outcome.isMember(https::json::status)) {
          outcome[field::error] = outcome[https::json::status];
          outcome.removeMember(https::json::status);
        } else {
          outcome[field::error] = error::ok;
        }
      }
    } else {
      // The raw body is kept so that the caller can see what came instead of JSON.
      outcome[field::error] = error::http_nojson_response;
      outcome[field::http_response] = body;
    }
  } else {
    // A status other than OK is an error whatever the body holds: the body is passed on as text
    // and not parsed.
    outcome[field::error] = error::http_status_error;
    outcome[field::http_response] = body;
  }
  DeliverHTTPSOutcome(id, callback, outcome);
}

void CDllController::OnHTTPSError(const std::string& path, uint32_t id, const FSetCmdResult& callback,
                                  const std::string& reason) {
  NX_LOGGER(kLogChannel);
  logger.Debug("cmd#%u '%s' error: %s", id, path.c_str(), reason.c_str());
  Json::Value outcome(Json::objectValue);
  // No status was received here, so the outcome carries no status code, just the error word and
  // the reason.
  outcome[field::error] = error::http_connection_error;
  outcome[field::http_error] = reason;
  DeliverHTTPSOutcome(id, callback, outcome);
}

void CDllController::DeliverHTTPSOutcome(uint32_t id, const FSetCmdResult& callback, const Json::Value& outcome) {
  // Without a callback or a scheduler the outcome is dropped.
  if (!callback || !scheduler_) return;
  // The callback runs from the scheduler after delivery_ms, not on the thread that brought the
  // answer. The task holds its own copies and does not touch the controller.
  scheduler_->Schedule(GetAccountOptions().delivery_ms, [callback, id, outcome] { callback(id, outcome); });
}

}  // namespace nexalis::control
