// Login: the master server's "hello" (ping period and protocol versions),
// the "login" request with its reply, and "goodbye".
#include "common/core/Logging.h"
#include "common/json/Helpers.h"
#include "common/platform/Platform.h"
#include "common/protocol/Schemas.h"
#include "daemon/session/MasterCommands.h"
#include "daemon/session/MasterWords.h"
#include "daemon/session/SessionHost.h"
#include "daemon/session/SessionImpl.h"

namespace nexalis {

namespace {

constexpr int kLogChannel = 0;
constexpr const char* kTransportIsDead = "transport is dead";
// Whether the accepted login reply names this node: "nid" a non-empty text.
bool NamesTheNode(const Json::Value& reply) {
  if (!reply.isObject()) return false;
  const Json::Value& nid = reply[master::kNid];
  return nid.isString() && !nid.asString().empty();
}

// A protocol version as the master writes it: an integer, not a real number
// that happens to be whole ("proto" 5.0 is no version). Integers beyond the
// 64-bit signed range are refused too.
bool IsVersionNumber(const Json::Value& value) {
  return (value.type() == Json::intValue || value.type() == Json::uintValue) && value.isInt64();
}

}  // namespace

// Returns true when the offer must be refused, not when it succeeds. A lone integer has to be
// supported; from an array the highest supported one wins, so [4, 5, 9] with 4 and 5 supported
// sets version to 5. Without a match version keeps the caller's value.
bool ChooseProtocolVersion(const Json::Value& proto, const std::set<int>& supported, int minimum, int& version) {
  NX_LOGGER(kLogChannel);
  bool chosen = false;
  bool malformed = false;
  if (IsVersionNumber(proto)) {
    const Json::Int64 offered = proto.asInt64();
    // The cast wraps, so the second test is needed: 4294967301 becomes 5 as an int but no longer
    // equals the offer.
    if (supported.count(static_cast<int>(offered)) != 0 && offered == static_cast<int>(offered)) {
      version = static_cast<int>(offered);
      chosen = true;
    }
  } else if (proto.isArray()) {
    int best = 0;
    for (const Json::Value& element : proto) {
      if (!IsVersionNumber(element)) {
        logger.Error("unknown protocol array value: %s", CompactJson(element).c_str());
        // One malformed element ends the scan and forces a refusal, even though a version found
        // before it is still stored.
        malformed = true;
        break;
      }
      const Json::Int64 offered = element.asInt64();
      if (offered == static_cast<int>(offered) && supported.count(static_cast<int>(offered)) != 0) {
        best = std::max(best, static_cast<int>(offered));
        chosen = true;
      }
    }
    if (chosen) version = best;
  } else {
    logger.Error("unknown protocol value: %s", CompactJson(proto).c_str());
  }
  // A supported version below the minimum is refused too: an offer of 4 with a minimum of 5 sets
  // version to 4 and still returns true.
  return !chosen || malformed || version < minimum;
}

// Handles hello by setting the ping period, settling the version and then logging in. A refusal
// still goes through login; without a "proto" member the session's current version stands.
const char* OnMaster_hello(SessionImpl& session, const Json::Value& command) {
  NX_LOGGER(kLogChannel);
  const Json::Value& ping = command[master::kPing];
  JSON::Connection::Ptr master = session.GetMasterConnection();
  if (ping.isInt64() && master) master->Ping(ping.asInt64(), true);

  if (command.isMember(master::kProto)) {
    const Json::Value& proto = command[master::kProto];
    logger.Debug("supported protocols: %s", CompactJson(proto).c_str());
    // Starts from the current version, so storing the result changes nothing when no offer
    // matches.
    int version = session.GetProtocolVersion();
    const bool refuse = ChooseProtocolVersion(proto, session.GetSupportedVersions(),
                                              SessionImpl::kMinimumProtocolVersion, version);
    session.SetProtocolVersion(version);
    if (refuse) {
      // Queued now, so it runs after the login below has been sent.
      std::shared_ptr<SessionImpl> self = session.shared_from_this();
      session.GetWorkLoop()->Perform([self] {
        self->RequireSoftwareUpgrade();
        self->NotifyLogout(master::kUnsupportedProtocol);
      });
    }
  }
  // Must follow SetProtocolVersion, because the login request carries the chosen version.
  session.LoginNode();
  return nullptr;
}

// Builds and sends the login request; a reply either activates the session or leads to a
// reconnect, while an error other than a dead transport leads to a logout.
void SessionImpl::LoginNode() {
  NX_LOGGER(kLogChannel);
  const std::string identity = user_->GetIdent();
  std::string hid;
  // An identity without a description entry, or with an empty one, falls back to the platform's
  // hardware id.
  if (!SSL::GetSubjectEntry(identity, "description", hid) || hid.empty()) hid = Platform::GetHardwareId();

  JSON::Connection::Ptr master = GetMasterConnection();
  if (!master) return;
  resendDevices_ = resendInterfaces_ = resendMappings_ = false;

  Json::Value request;
  request[master::kCmd] = master::kLogin;
  request[master::kEmail] = user_->GetEmail();
  request[master::kHid] = hid;
  request[master::kAppVer] = Platform::GetProductVersion();
  Json::Value& os = request[master::kOs];
  os[master::kName] = Platform::GetSystemType();
  os[master::kVer] = Platform::GetSystemVersion();
  os[master::kBits] = Platform::Is64BitSystem() ? 64 : 32;
  request[master::kProto] = GetProtocolVersion();
  Json::Value& supported = request[master::kSupported];
  for (const char* word : {master::kChandev, master::kKeepdev, master::kMulticonn, master::kBwlist, master::kSubacc}) {
    supported.append(word);
  }
  request[master::kXNode] = MakeNodeInfo();
  const std::string kind = user_->GetKind();
  if (!kind.empty()) request[master::kKind] = kind;

  // The reply handlers hold a weak reference, so a pending login does not keep the session alive;
  // a reply after its end is dropped.
  std::weak_ptr<SessionImpl> weak = Self();
  master->Request(
      request,
      [weak](const Json::Value& reply) {
        std::shared_ptr<SessionImpl> session = weak.lock();
        if (!session) return;
        if (NamesTheNode(reply)) {
          session->Activate(reply);
          return;
        }
        // Taken as a failed login: the stored node id stays, and the link is
        // made again as when the login goes unanswered.
        NX_LOGGER(kLogChannel);
        const bool present = reply.isObject() && reply.isMember(master::kNid);
        logger.Error("Failed to login: the reply's \"nid\" is not a node id: %s",
                     present ? CompactJson(reply[master::kNid]).c_str() : "missing");
        // Deactivate comes first because ConnectToMasterAsync declines while the session is
        // active.
        session->PostTask([](SessionImpl& s) {
          s.Deactivate();
          s.ConnectToMasterAsync(SessionImpl::kReconnectDelay);
        });
      },
      [weak](const std::string& error, const Json::Value&) {
        NX_LOGGER(kLogChannel);
        std::shared_ptr<SessionImpl> session = weak.lock();
        logger.Error("Failed to login: %s", error.c_str());
        // A dead transport is no verdict on the login, so it causes no logout here; reconnecting
        // is left to the link's failure handling.
        if (!session || error == kTransportIsDead) return;
        const bool upgrade = error == master::kUnsupportedProtocol;
        session->PostTask([error, upgrade](SessionImpl& s) {
          // The upgrade notice goes out before the logout, as in the hello handler.
          if (upgrade) s.RequireSoftwareUpgrade();
          s.NotifyLogout(error);
        });
      });
}

void SessionImpl::RequireSoftwareUpgrade() {
  Session::Host::Get()->SetUpgradeRequired(true);
  control_->SendRequiredSoftwareUpgradeToAll();
}

const char* OnMaster_goodbye(SessionImpl& session, const Json::Value& command) {
  NX_LOGGER(kLogChannel);
  // Schema findings are only logged; the logout follows even for a malformed goodbye, with an
  // empty reason if none is given.
  for (const std::string& finding : has_errors(nxp_v::goodbye_schema, command)) {
    logger.Error("***: %s", finding.c_str());
  }
  const std::string reason = JSON::MaybeGetStringFromJson(command, master::kReason, "");
  std::shared_ptr<SessionImpl> self = session.shared_from_this();
  // Queued rather than called here; the strong reference keeps the session alive until the task
  // has run.
  session.GetWorkLoop()->Perform([self, reason] { self->NotifyLogout(reason); });
  return nullptr;
}

}  // namespace nexalis
