/*
 * Drives a login as a chain of asynchronous steps, with one step in flight at a time. A start
 * stores the credentials and sends the add. From then on, SetCmdResult picks the handler by
 * sub-state, and that handler sends the next step or ends the login through EndLogin. The
 * sub-state also remembers whether the login runs by password or by key, so retries and deletes
 * stay on the same path. Methods take the mutex in short blocks and release it before they call
 * one another or the controller, because it is not recursive.
 */
#include "control/LoginFsm.h"

#include <cstdlib>
#include <limits>
#include <utility>

#include "common/core/Logging.h"
#include "common/platform/Platform.h"
#include "common/ssl/SSL.h"
#include "control/CommandManager.h"
#include "control/DllController.h"
#include "control/RefusalReason.h"
#include "control/web/HTTPSProtocol.h"

namespace nexalis::control {

namespace {

constexpr int kLogChannel = 0;
constexpr int kNoHttpStatus = -1;  // an outcome without "http_status_code"

namespace https = IO::Protocol::HTTPS;
namespace field = IO::Protocol::JSON::field;
namespace error = IO::Protocol::JSON::error;
// The computer's name in the account, added to a successful result.
constexpr const char* kCompName = "comp_name";
constexpr const char* kNotSent = "error: login request could not be sent";

// A missing or non-text member gives "", which matches none of the words the handlers compare
// with. The object test comes first because jsoncpp refuses a lookup by name on arrays and
// scalars.
std::string TextMember(const Json::Value& object, const char* name) {
  if (!object.isObject()) return std::string();
  const Json::Value& member = object[name];
  return member.isString() ? member.asString() : std::string();
}

// A missing status becomes -1, which differs from 200, so OnAddNodeResult treats such an outcome
// as a failure.
int StatusMember(const Json::Value& object) {
  if (!object.isObject()) return kNoHttpStatus;
  const Json::Value& member = object[field::http_status_code];
  return member.isInt() ? member.asInt() : kNoHttpStatus;
}

// A copy of the answer without the named members (a non-object as {}).
Json::Value Without(const Json::Value& answer, std::initializer_list<const char*> names) {
  // The swap to {} is needed because jsoncpp's removeMember raises an error on arrays and scalars.
  // Removing a name that is not there does nothing.
  Json::Value copy = answer.isObject() ? answer : Json::Value(Json::objectValue);
  for (const char* name : names) copy.removeMember(name);
  return copy;
}

// The leading decimal number of the service's "timestamp" (text, or a
// number as the service may send it); 0 when there is none.
int64_t LeadingSeconds(const Json::Value& value) {
  // A number above the signed 64-bit range is held at the maximum rather than wrapped, so it still
  // counts as far from the local clock. A fractional number is neither integral nor text and gives
  // 0.
  if (value.isIntegral()) return value.isInt64() ? value.asInt64() : std::numeric_limits<int64_t>::max();
  if (!value.isString()) return 0;
  const std::string text = value.asString();
  // Parsing stops at the first character that is not a digit: "1800007200s" gives 1800007200, and
  // text without a leading number gives 0.
  const long long seconds = std::strtoll(text.c_str(), nullptr, 10);  // saturates on overflow
  return static_cast<int64_t>(seconds);
}

// |a - b| > limit without overflowing for any two clocks.
bool DiffersByMoreThan(int64_t a, int64_t b, int64_t limit) {
  // The subtraction is done in 128 bits because the service chooses one operand: the lowest 64-bit
  // value minus 1800000000 would overflow in 64 bits. The limit itself is still accepted: with
  // 3600, a difference of 3600 is false and 3601 is true.
  const __int128 difference = static_cast<__int128>(a) - static_cast<__int128>(b);
  return difference > limit || difference < -limit;
}

}  // namespace

CLoginFsm::Ptr CLoginFsm::Create(CDllController* controller) {
  // The constructor is private, so make_shared cannot reach it. The callbacks are set here and not
  // in the constructor, since a weak pointer needs the shared owner to exist first.
  Ptr fsm(new CLoginFsm(controller));
  // The callbacks reach the machine only while it lives: an outcome queued
  // on the loop may outlast it.
  std::weak_ptr<CLoginFsm> weak = fsm;
  fsm->result_callback_ = [weak](uint32_t id, const Json::Value& value) {
    // The locked pointer keeps the machine alive until the handler returns, even if the controller
    // drops its own reference meanwhile.
    if (Ptr self = weak.lock()) self->SetCmdResult(id, value);
  };
  fsm->timeout_callback_ = [weak](uint32_t id, bool pipe_lost) {
    if (Ptr self = weak.lock()) self->SetCmdTimeout(id, pipe_lost);
  };
  return fsm;
}

CLoginFsm::CLoginFsm(CDllController* controller) : controller_(controller) {}

// ---- the daemon's request -----------------------------------------------------

bool CLoginFsm::OnLoginRequest(const std::string& name, const std::string& platform, const std::string& hid,
                               const std::string& csr) {
  // The four values are replaced under one lock, so a reader cannot mix two requests. This may
  // happen in the middle of a login: the next add then carries the new values, while hid_sent_
  // still names the computer of the previous add.
  std::lock_guard<std::mutex> lock(mutex_);
  comp_name_ = name;
  platform_ = platform;
  hid_ = hid;
  csr_ = csr;
  return IsRequestValidLocked();
}

bool CLoginFsm::IsRequestValid() {
  std::lock_guard<std::mutex> lock(mutex_);
  return IsRequestValidLocked();
}

// The caller holds mutex_. An empty platform is accepted here because RunAddNode fills in the
// system's own type.
bool CLoginFsm::IsRequestValidLocked() const { return Request{comp_name_, platform_, hid_, csr_}.IsValid(); }

std::string CLoginFsm::GetDefaultCompName() {
  std::lock_guard<std::mutex> lock(mutex_);
  return comp_name_;
}

// Returns copies taken under one lock, so name, hardware id and certificate request belong
// together even if a new request arrives right after.
CLoginFsm::Request CLoginFsm::GetRequest() {
  std::lock_guard<std::mutex> lock(mutex_);
  return Request{comp_name_, platform_, hid_, csr_};
}

int CLoginFsm::GetSubState() {
  std::lock_guard<std::mutex> lock(mutex_);
  return sub_state_;
}

uint32_t CLoginFsm::GetMetaCmdId() {
  std::lock_guard<std::mutex> lock(mutex_);
  return meta_cmd_id_;
}

uint32_t CLoginFsm::GetInternalCmdId() {
  std::lock_guard<std::mutex> lock(mutex_);
  return internal_cmd_id_;
}

int64_t CLoginFsm::LocalTime() const { return controller_->AccountNowSeconds(); }

// ---- starts ---------------------------------------------------------------------

bool CLoginFsm::CanStartLocked() const {
  // A non-zero meta id is the mark of a running login, so a start must pass a meta id other than
  // 0. The caller holds mutex_ from this test until it stores the new id; otherwise two starts
  // could both get through.
  if (meta_cmd_id_ != 0) {
    SetRefusalReason("error: a login is already under way");
    return false;
  }
  if (!IsRequestValidLocked()) {
    SetRefusalReason("error: the local service has not asked for a login");
    return false;
  }
  return true;
}

bool CLoginFsm::StartLoginProcess(const std::string& email, const std::string& password, const std::string& name,
                                  const std::string& lang, int timeout, uint32_t meta_id) {
  {
    std::lock_guard<std::mutex> lock(mutex_);
    if (!CanStartLocked()) return false;
    email_ = email;
    password_ = password;
    // A key left in place would be a second credential next to the e-mail and password; the token
    // start clears those two in the same way.
    key_.clear();
    lang_ = lang;
    name_ = name;
    meta_cmd_id_ = meta_id;
    timeout_ = timeout;
    // Both counters are reset at the start because ClearSavedDataAndPopMetaCmdId leaves them
    // alone. Without this, a login would begin with the attempts its predecessor had used up.
    connection_retries_ = 0;
    node_exists_rounds_ = 0;
    saved_answer_ = Json::Value();
  }
  // Runs after the block above has released the mutex, since building the request locks it again.
  if (RunAddNodeByPasswdAsync()) return true;
  // The popped id is dropped on purpose: the caller learns of the failure from the false return,
  // so no result is reported for the operation.
  ClearSavedDataAndPopMetaCmdId();
  SetRefusalReason(kNotSent);
  return false;
}

bool CLoginFsm::StartLoginByTokenProcess(const std::string& key, const std::string& name, const std::string& lang,
                                         int timeout, uint32_t meta_id) {
  {
    std::lock_guard<std::mutex> lock(mutex_);
    if (!CanStartLocked()) return false;
    email_.clear();
    password_.clear();
    key_ = key;
    lang_ = lang;
    name_ = name;
    meta_cmd_id_ = meta_id;
    timeout_ = timeout;
    connection_retries_ = 0;
    node_exists_rounds_ = 0;
    saved_answer_ = Json::Value();
  }
  // Sending by key puts the machine in ESS_add_by_key, and from that state later retries and
  // deletes also choose the key requests.
  if (RunAddNodeByKeyAsync()) return true;
  ClearSavedDataAndPopMetaCmdId();
  SetRefusalReason(kNotSent);
  return false;
}

// ---- sending steps ----------------------------------------------------------------

void CLoginFsm::AppendSupportedFeatures(Net::HTTPS::Parameters& list, bool by_key) {
  // The same parameter name is added once per feature, so the list must keep duplicates and their
  // order. A login by key announces five features, one by password four.
  list.emplace_back(https::param::supported, https::feature::kind);
  list.emplace_back(https::param::supported, https::feature::bwlist);
  list.emplace_back(https::param::supported, https::feature::multiconn);
  list.emplace_back(https::param::supported, https::feature::subacc);
  if (by_key) list.emplace_back(https::param::supported, https::feature::token1t);
}

bool CLoginFsm::RunAddNodeByPasswdAsync() { return RunAddNode(false); }

bool CLoginFsm::RunAddNodeByKeyAsync() { return RunAddNode(true); }

// The add request: the account's e-mail and password, or its access key.
bool CLoginFsm::RunAddNode(bool by_key) {
  // The request is read anew for each add, so a retry, or the add after a delete, follows the
  // daemon's latest "request_login". GetRequest locks the mutex itself and must be called before
  // the block below.
  const Request request = GetRequest();
  if (!request.IsValid()) return false;
  Net::HTTPS::Parameters list;
  {
    std::lock_guard<std::mutex> lock(mutex_);
    list.emplace_back(https::param::ver, https::v4);
    if (by_key) {
      list.emplace_back(https::param::key, key_);
    } else {
      list.emplace_back(https::param::email, email_);
      list.emplace_back(https::param::password, password_);
    }
    list.emplace_back(https::param::platform,
                      request.platform.empty() ? Platform::GetSystemType() : request.platform);
    // A name given at the start wins over the daemon's; SaveAddNodeAnswer makes the same choice
    // for the result.
    list.emplace_back(https::param::name, name_.empty() ? request.name : name_);
    list.emplace_back(https::param::hid, request.hid);
    list.emplace_back(https::param::csr, request.csr);
    AppendSupportedFeatures(list, by_key);
    list.emplace_back(https::param::kind, kind_);
    if (!lang_.empty()) list.emplace_back(https::param::lang, lang_);
  }
  list.emplace_back(https::param::timestamp, Net::HTTPS::GetTimestamp());
  // Signing comes last, once the list is complete. A re-sent add passes through here again and
  // gets a fresh timestamp and signature.
  Net::HTTPS::AddSignature(list);
  return by_key ? SendWebStep(ESS_add_by_key, https::url::add_node_by_key, list, request.hid)
                : SendWebStep(ESS_add_by_passwd, https::url::add_node, list, request.hid);
}

bool CLoginFsm::RunAddNodeAsyncUni() {
  // The last step's sub-state must still be in place when this runs: a finished delete by key (5)
  // leads to an add by key (4). Idle or ESS_set_certificate gives false and sends nothing.
  const int sub_state = GetSubState();
  if (sub_state == ESS_add_by_key || sub_state == ESS_delete_by_key) return RunAddNodeByKeyAsync();
  if (sub_state == ESS_add_by_passwd || sub_state == ESS_delete_by_passwd) return RunAddNodeByPasswdAsync();
  return false;
}

bool CLoginFsm::RunDeleteNodeAsync() {
  Net::HTTPS::Parameters list;
  {
    std::lock_guard<std::mutex> lock(mutex_);
    if (hid_sent_.empty()) return false;  // never a delete that names no computer
    list.emplace_back(https::param::ver, https::v1);
    list.emplace_back(https::param::email, email_);
    list.emplace_back(https::param::password, password_);
    list.emplace_back(https::param::hid, hid_sent_);
  }
  list.emplace_back(https::param::timestamp, Net::HTTPS::GetTimestamp());
  Net::HTTPS::AddSignature(list);
  // The empty last argument does not wipe hid_sent_, because SendWebStep stores it just for the
  // two add states.
  return SendWebStep(ESS_delete_by_passwd, https::url::delete_node, list, std::string());
}

bool CLoginFsm::RunDeleteNodeByKeyAsync() {
  Net::HTTPS::Parameters list;
  {
    std::lock_guard<std::mutex> lock(mutex_);
    if (hid_sent_.empty()) return false;  // never a delete that names no computer
    list.emplace_back(https::param::ver, https::v1);
    list.emplace_back(https::param::key, key_);
    list.emplace_back(https::param::hid, hid_sent_);
  }
  list.emplace_back(https::param::timestamp, Net::HTTPS::GetTimestamp());
  Net::HTTPS::AddSignature(list);
  return SendWebStep(ESS_delete_by_key, https::url::del_node_by_key, list, std::string());
}

bool CLoginFsm::RunDeleteNodeAsyncUni() {
  // Mirrors RunAddNodeAsyncUni: a refused add by password (1) leads to a delete by password (2),
  // and one by key (4) to a delete by key (5).
  const int sub_state = GetSubState();
  if (sub_state == ESS_add_by_key || sub_state == ESS_delete_by_key) return RunDeleteNodeByKeyAsync();
  if (sub_state == ESS_add_by_passwd || sub_state == ESS_delete_by_passwd) return RunDeleteNodeAsync();
  return false;
}

bool CLoginFsm::SendWebStep(ESubState sub_state, const char* path, const Net::HTTPS::Parameters& parameters,
                            const std::string& hid_sent) {
  const uint32_t id = controller_->GetNextCmdId();
  {
    std::lock_guard<std::mutex> lock(mutex_);
    // State and id are recorded before the launch because the outcome arrives on another thread,
    // possibly before PerformHTTPSRequest returns. SetCmdResult would otherwise find an id that
    // does not match.
    sub_state_ = sub_state;
    internal_cmd_id_ = id;
    if (sub_state == ESS_add_by_passwd || sub_state == ESS_add_by_key) hid_sent_ = hid_sent;
  }
  if (controller_->PerformHTTPSRequest(path, parameters, id, result_callback_)) return true;
  std::lock_guard<std::mutex> lock(mutex_);
  // The rollback applies just while this step is still the current one, so it cannot erase a step
  // recorded since.
  if (internal_cmd_id_ == id) {
    sub_state_ = ESS_idle;
    internal_cmd_id_ = 0;
  }
  return false;
}

bool CLoginFsm::RunSetCertificateAsync(const std::string& certificate, const std::string& email) {
  JSON::Connection::Ptr pipe = controller_->GetPipe();
  CCommandManager::Ptr manager = controller_->GetCommandManager();
  // Tested before any state changes; the false return makes OnAddNodeAccepted end the login with
  // pipe_error.
  if (!pipe || !manager) return false;
  const uint32_t id = controller_->GetNextCmdId();
  int timeout;
  {
    std::lock_guard<std::mutex> lock(mutex_);
    sub_state_ = ESS_set_certificate;
    internal_cmd_id_ = id;
    // Copied out under the lock so that the command can be sent without holding it.
    timeout = timeout_;
  }
  // Unlike the web steps, this one also passes the time-out callback, so the login can end through
  // SetCmdTimeout as well as through SetCmdResult.
  if (manager->SendCommand_SetCertificate(pipe, email, certificate, kind_, timeout, id, result_callback_,
                                          timeout_callback_)) {
    return true;
  }
  std::lock_guard<std::mutex> lock(mutex_);
  if (internal_cmd_id_ == id) {
    sub_state_ = ESS_idle;
    internal_cmd_id_ = 0;
  }
  return false;
}

// ---- outcomes -----------------------------------------------------------------------

void CLoginFsm::SetCmdResult(uint32_t id, const Json::Value& value) {
  NX_LOGGER(kLogChannel);
  uint32_t internal_id;
  int sub_state;
  {
    // Id and sub-state are copied together, then the lock is released because the handlers below
    // take it again.
    std::lock_guard<std::mutex> lock(mutex_);
    internal_id = internal_cmd_id_;
    sub_state = sub_state_;
  }
  if (id != internal_id) {
    logger.Error("internal cmd_id mismatch on cmd result (%u != %u).", id, internal_id);
    ReportAddNodeError(Json::Value(Json::objectValue), error::internal_error);
    return;
  }
  switch (sub_state) {
    case ESS_add_by_passwd:
    case ESS_add_by_key:
      OnAddNodeResult(value);
      return;
    case ESS_delete_by_passwd:
    case ESS_delete_by_key:
      OnDeleteNodeResult(value);
      return;
    case ESS_set_certificate:
      OnSetCertificateResult(value);
      return;
    default:
      logger.Error("login process failed with internal error: unexpected sub state %d.", sub_state);
      OnInternalError();
      return;
  }
}

void CLoginFsm::SetCmdTimeout(uint32_t id, bool pipe_lost) {
  NX_LOGGER(kLogChannel);
  uint32_t internal_id;
  int sub_state;
  {
    std::lock_guard<std::mutex> lock(mutex_);
    internal_id = internal_cmd_id_;
    sub_state = sub_state_;
  }
  logger.Info("login process (sub state %d) timeout.", sub_state);
  if (id != internal_id) {
    logger.Error("internal cmd_id mismatch on timeout (%u != %u).", id, internal_id);
    ReportAddNodeError(Json::Value(Json::objectValue), error::internal_error);
    return;
  }
  // The login's data is cleared before the controller is told, so the machine is already idle when
  // the host hears of the time-out. A meta id of 0 means no login is running and nothing is
  // reported.
  const uint32_t meta_id = ClearSavedDataAndPopMetaCmdId();
  if (meta_id == 0) return;
  if (pipe_lost) {
    controller_->SetCmdServiceGone(meta_id);
  } else {
    controller_->SetCmdTimeout(meta_id);
  }
}

void CLoginFsm::OnAddNodeResult(const Json::Value& outcome) {
  NX_LOGGER(kLogChannel);
  const std::string word = TextMember(outcome, field::error);
  const int status = StatusMember(outcome);
  logger.Info("answer on add node sub command: %s (http status %d)", word.c_str(), status);

  // Must come before the status test below: a lost connection has no status, reads as -1 and would
  // end the login there instead of being retried.
  if (word == error::http_connection_error || word == error::try_again) {
    int before;
    {
      std::lock_guard<std::mutex> lock(mutex_);
      // The old count is what gets compared: 0, 1 and 2 lead to a re-send and 3 gives up, so a
      // login makes up to four adds that lose the connection. The count is not reset after a
      // NODE_EXISTS round.
      before = connection_retries_++;
    }
    if (before >= kMaxConnectionRetries) {
      logger.Info("connection error after %d attempts.", kMaxConnectionRetries);
      EndLogin(outcome);
    } else if (!RunAddNodeAsyncUni()) {
      logger.Error("failed to re-send add node command.");
      EndLogin(outcome);
    }
    return;
  }
  if (word == error::http_status_error || word == error::http_nojson_response ||
      status != static_cast<int>(https::http_status_code::OK)) {
    // With a status other than 200, a body that says "OK" must not reach the host as a success, so
    // its word is replaced by the general error.
    ReportAddNodeError(outcome, word == https::astatus::OK ? error::error : word);
    return;
  }
  if (word == https::astatus::NODE_EXISTS) {
    int rounds;
    std::string hid;
    {
      std::lock_guard<std::mutex> lock(mutex_);
      // Here the new count is compared: rounds 1, 2 and 3 each send a delete, and the fourth
      // NODE_EXISTS is handed to the host. That makes four adds and three deletes at most from
      // this answer alone.
      rounds = ++node_exists_rounds_;
      hid = hid_sent_;
    }
    logger.Info("`add node` response: node exists (%d): hid: %s", rounds, hid.c_str());
    if (rounds > kMaxNodeExistsRounds) {
      logger.Info("failed to delete node after %d attempts.", kMaxNodeExistsRounds);
      ReportAddNodeAnswerAndMaybeSetApiLevel(outcome);
    } else if (!RunDeleteNodeAsyncUni()) {
      logger.Error("failed to send delete node command.");
      ReportAddNodeAnswerAndMaybeSetApiLevel(outcome);
    }
    return;
  }
  if (word == https::astatus::OK) {
    OnAddNodeAccepted(outcome);
    return;
  }
  ReportAddNodeAnswerAndMaybeSetApiLevel(outcome);
}

void CLoginFsm::OnAddNodeAccepted(const Json::Value& outcome) {
  NX_LOGGER(kLogChannel);
  const std::string certificate = TextMember(outcome, https::json::certificate);
  if (certificate.empty()) {
    logger.Error("https: `add node` response ok without a certificate");
    ReportAddNodeError(outcome, error::bad_certificate);
    return;
  }
  // Just the certificate is checked, without a private key, because the key stays with the daemon.
  if (SSL::ValidateIdentity(certificate, false)) {
    // Saved before the command goes out, because OnSetCertificateResult builds the login's result
    // from it.
    SaveAddNodeAnswer(outcome);
    std::string email = TextMember(outcome, https::json::user_email);
    // The service's own address is preferred. In a login by key email_ is empty, so without
    // "user_email" the daemon receives an empty address.
    if (email.empty()) {
      std::lock_guard<std::mutex> lock(mutex_);
      email = email_;
    }
    if (!RunSetCertificateAsync(certificate, email)) {
      logger.Error("failed to set certificate in service.");
      ReportAddNodeError(outcome, error::pipe_error);
    }
    return;
  }
  logger.Error("https: `add node` response ok but VerifyCert failed");
  const int64_t service_time =
      outcome.isObject() ? LeadingSeconds(outcome[https::json::timestamp]) : 0;
  // The clocks are compared just to explain a failed check; a valid certificate passes whatever
  // the timestamp says. 0 stands for no timestamp and must be excluded, or it would look like a
  // huge drift. With a local time of 1800000000, a service time of 1800003600 gives
  // bad_certificate and 1800003601 gives wrong_local_time.
  if (service_time != 0 && DiffersByMoreThan(service_time, LocalTime(), kMaxClockDriftS)) {
    ReportAddNodeError(outcome, error::wrong_local_time);
  } else {
    ReportAddNodeError(outcome, error::bad_certificate);
  }
}

void CLoginFsm::OnDeleteNodeResult(const Json::Value& outcome) {
  NX_LOGGER(kLogChannel);
  const std::string word = TextMember(outcome, field::error);
  logger.Info("answer on delete node sub command: %s (http status %d)", word.c_str(), StatusMember(outcome));
  // Any word but OK ends the login with the delete's own answer. That includes a lost connection,
  // since re-sending is reserved for adds.
  if (word != https::astatus::OK) {
    EndLogin(outcome);
    return;
  }
  if (!RunAddNodeAsyncUni()) {
    logger.Error("failed to send add node command after delete node.");
    // A new object is built because the delete's outcome says OK and would read as a successful
    // login.
    Json::Value result(Json::objectValue);
    result[field::error] = error::error;
    EndLogin(result);
  }
}

void CLoginFsm::OnSetCertificateResult(const Json::Value& answer) {
  NX_LOGGER(kLogChannel);
  const std::string word = TextMember(answer, field::error);
  logger.Info("answer on set certificate sub command: %s", word.c_str());
  if (word != error::ok) {
    EndLogin(answer);
    return;
  }
  Json::Value result;
  {
    std::lock_guard<std::mutex> lock(mutex_);
    // The host gets the service's answer to the add, not the daemon's short reply. saved_answer_
    // is null until an add has been accepted, and then the daemon's answer is used instead.
    result = saved_answer_.isObject() ? saved_answer_ : answer;
  }
  if (!result.isObject()) result = Json::Value(Json::objectValue);
  // Reached after the daemon has accepted the certificate, so a result without a word of its own
  // is marked as a success.
  if (!result.isMember(field::error)) result[field::error] = error::ok;
  EndLogin(result);
}

void CLoginFsm::OnInternalError() {
  Json::Value result(Json::objectValue);
  result[field::error] = error::internal_error;
  EndLogin(result);
}

// ---- endings ------------------------------------------------------------------------

void CLoginFsm::ReportAddNodeError(const Json::Value& answer, const std::string& word) {
  // Removes the certificate and the service's internal members before the host sees the result;
  // the other members, such as the HTTP status, stay. The caller's word replaces the one in the
  // answer.
  Json::Value result = Without(answer, {field::error, https::json::certificate, https::json::timestamp,
                                        https::json::api_level});
  result[field::error] = word;
  EndLogin(result);
}

// Ends the login with the service's own error word, where ReportAddNodeError would put in another.
// The one change to the answer is that api_level is removed.
void CLoginFsm::ReportAddNodeAnswerAndMaybeSetApiLevel(const Json::Value& answer) {
  EndLogin(Without(answer, {https::json::api_level}));
}

void CLoginFsm::SaveAddNodeAnswer(const Json::Value& answer) {
  Json::Value saved = Without(answer, {https::json::certificate, https::json::timestamp, https::json::api_level});
  std::lock_guard<std::mutex> lock(mutex_);
  // A "comp_name" sent by the service is kept. Otherwise the name given at the start is used, or
  // the daemon's if that was empty.
  if (!saved.isMember(kCompName)) saved[kCompName] = name_.empty() ? comp_name_ : name_;
  saved_answer_ = std::move(saved);
}

void CLoginFsm::EndLogin(const Json::Value& result) {
  // Popping the id first lets a login report one result at most: a later ending finds 0 and stays
  // silent. It also means the controller is called without the mutex and with the machine already
  // idle.
  const uint32_t meta_id = ClearSavedDataAndPopMetaCmdId();
  if (meta_id != 0) controller_->SetCmdResult(meta_id, result);
}

uint32_t CLoginFsm::ClearSavedDataAndPopMetaCmdId() {
  std::lock_guard<std::mutex> lock(mutex_);
  // Read before the fields are cleared, since it is the caller's one way to reach the pending
  // operation. The daemon's request is deliberately not among the cleared fields, so a failed
  // login can be started again without a new "request_login".
  const uint32_t meta_id = meta_cmd_id_;
  email_.clear();
  password_.clear();
  lang_.clear();
  key_.clear();
  name_.clear();
  hid_sent_.clear();
  sub_state_ = ESS_idle;
  internal_cmd_id_ = 0;
  meta_cmd_id_ = 0;
  saved_answer_ = Json::Value();
  return meta_id;
}

}  // namespace nexalis::control
