// The login of this computer at the user's account. The daemon asks for one
// with "request_login" (computer name, platform, hardware id and a
// certificate request made from a key the daemon keeps); the host then
// starts it with the account's e-mail address and password or with an
// access key. The machine adds the computer at the account web service,
// deletes and adds it again while the service answers "NODE_EXISTS" (at most
// three rounds, always for the hardware id the refused add carried), re-sends
// an add after a lost connection (three times), checks the issued
// certificate against the built-in root and the local clock, hands it to the
// daemon with "set_certificate" and completes the pending "LoginComputer" /
// "LoginComputerByToken" operation with one result.
//
// Sub-states (the step in flight):
//
//   0 ESS_idle                no login runs
//   1 ESS_add_by_passwd       "/nodes/add"
//   2 ESS_delete_by_passwd    "/nodes/delete"
//   3 ESS_set_certificate     "set_certificate" sent to the daemon
//   4 ESS_add_by_key          "/nodes/addbykey"
//   5 ESS_delete_by_key       "/nodes/deletebykey"
//
// One per controller, living as long as it. The starts run on the host's
// thread; every outcome, time-out, retry and ending on the library's loop.
// The mutex guards the daemon's request and the login's data; it is never
// held while the machine calls out (web requests, the daemon, the
// controller's pending operations).
#pragma once

#include <cstdint>
#include <functional>
#include <memory>
#include <mutex>
#include <string>

#include <json/value.h>

#include "control/AccountRequests.h"
#include "control/web/HTTPS.h"

namespace nexalis::control {

class CDllController;

class CLoginFsm : public std::enable_shared_from_this<CLoginFsm> {
 public:
  using Ptr = std::shared_ptr<CLoginFsm>;

  enum ESubState : int {
    ESS_idle = 0,
    ESS_add_by_passwd = 1,
    ESS_delete_by_passwd = 2,
    ESS_set_certificate = 3,
    ESS_add_by_key = 4,
    ESS_delete_by_key = 5,
  };

  // The product kind this library reports to the service and the daemon.
  static constexpr const char* kKind = "tarvelon";
  static constexpr int kMaxConnectionRetries = 3;  // re-sends of an add after lost connections, per login
  static constexpr int kMaxNodeExistsRounds = 3;   // delete-and-add rounds, per login
  static constexpr int64_t kMaxClockDriftS = 3600;  // s between the service's clock and ours still accepted

  // The controller is not owned and outlives the machine.
  static Ptr Create(CDllController* controller);
  CLoginFsm(const CLoginFsm&) = delete;
  CLoginFsm& operator=(const CLoginFsm&) = delete;

  // Keeps the daemon's request (replacing the last one); true when it is
  // valid, i.e. the controller raises "login_required".
  bool OnLoginRequest(const std::string& name, const std::string& platform, const std::string& hid,
                      const std::string& csr);
  // Name, hardware id and certificate request all present.
  bool IsRequestValid();
  // The computer name of the last request; "" before one.
  std::string GetDefaultCompName();

  // Start a login for the pending operation meta_id. False (nothing sent,
  // nothing kept) while a login runs, without a valid request, or when the
  // first add cannot be launched. name: replaces the daemon's computer name
  // when not empty; timeout: of "set_certificate" (ms, negative: default).
  bool StartLoginProcess(const std::string& email, const std::string& password, const std::string& name,
                         const std::string& lang, int timeout, uint32_t meta_id);
  bool StartLoginByTokenProcess(const std::string& key, const std::string& name, const std::string& lang,
                                int timeout, uint32_t meta_id);

  // The outcome of the step with that id (a web outcome object, or the
  // daemon's answer to "set_certificate").
  void SetCmdResult(uint32_t id, const Json::Value& value);
  // "set_certificate" with that id was not answered in time, or (pipe_lost)
  // its pipe dropped: the login ends as timed out, saying so.
  void SetCmdTimeout(uint32_t id, bool pipe_lost = false);

  // For tests and diagnostics.
  int GetSubState();
  uint32_t GetMetaCmdId();
  // The id of the step in flight (0 when none).
  uint32_t GetInternalCmdId();

 private:
  explicit CLoginFsm(CDllController* controller);

  // The daemon's request as one login step reads it.
  struct Request {
    std::string name;
    std::string platform;
    std::string hid;
    std::string csr;
    // Name, hardware id and certificate request all present.
    bool IsValid() const { return !name.empty() && !hid.empty() && !csr.empty(); }
  };
  Request GetRequest();
  bool IsRequestValidLocked() const;
  // No login runs and the daemon asked for one; false with the refusal's
  // reason otherwise.
  bool CanStartLocked() const;

  // Sending steps; true when the request or command went out. An add is
  // not sent while the daemon's current request is not valid (a newer
  // "request_login" may have replaced it), nor a delete without the
  // hardware id of the refused add.
  bool RunAddNodeByPasswdAsync();
  bool RunAddNodeByKeyAsync();
  bool RunAddNode(bool by_key);
  bool RunAddNodeAsyncUni();
  bool RunDeleteNodeAsync();
  bool RunDeleteNodeByKeyAsync();
  bool RunDeleteNodeAsyncUni();
  bool RunSetCertificateAsync(const std::string& certificate, const std::string& email);
  // Sets the step in flight under a fresh id and launches the web request;
  // hid_sent: the hardware id an add carries (empty for a delete).
  bool SendWebStep(ESubState sub_state, const char* path, const Net::HTTPS::Parameters& parameters,
                   const std::string& hid_sent);
  static void AppendSupportedFeatures(Net::HTTPS::Parameters& list, bool by_key);

  void OnAddNodeResult(const Json::Value& outcome);
  void OnDeleteNodeResult(const Json::Value& outcome);
  void OnSetCertificateResult(const Json::Value& answer);
  void OnInternalError();
  // The "OK" answer of an add: its certificate checked and sent on.
  void OnAddNodeAccepted(const Json::Value& outcome);

  // Endings of the login.
  void ReportAddNodeError(const Json::Value& answer, const std::string& word);
  void ReportAddNodeAnswerAndMaybeSetApiLevel(const Json::Value& answer);
  void EndLogin(const Json::Value& result);
  void SaveAddNodeAnswer(const Json::Value& answer);
  // Under the mutex: the meta id, and every datum of the login cleared.
  uint32_t ClearSavedDataAndPopMetaCmdId();

  // The local clock in seconds since 1970 (the controller's, tests set it).
  int64_t LocalTime() const;

  CDllController* const controller_;

  std::mutex mutex_;
  // The daemon's last request.
  std::string comp_name_;
  std::string platform_;
  std::string hid_;
  std::string csr_;
  const std::string kind_ = kKind;
  // The running login.
  std::string lang_;
  uint32_t meta_cmd_id_ = 0;
  int timeout_ = -1;
  std::string email_;
  std::string password_;
  std::string name_;
  std::string key_;
  Json::Value saved_answer_;
  int sub_state_ = ESS_idle;
  uint32_t internal_cmd_id_ = 0;
  int connection_retries_ = 0;
  int node_exists_rounds_ = 0;
  // The hardware id of the add in flight: a "NODE_EXISTS" answer to it
  // deletes that computer and no other, even when a new request came since.
  std::string hid_sent_;

  FSetCmdResult result_callback_;
  std::function<void(uint32_t, bool)> timeout_callback_;
};

}  // namespace nexalis::control
