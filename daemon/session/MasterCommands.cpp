// Dispatch of the master server's commands and the replies to them.
#include "daemon/session/MasterCommands.h"

#include <json/writer.h>

#include "common/core/Logging.h"
#include "common/json/Helpers.h"
#include "daemon/session/MasterWords.h"
#include "daemon/session/SessionImpl.h"

namespace nexalis {

namespace {

constexpr int kLogChannel = 0;

// Const once built, so sessions on different threads can look words up without a lock. A new
// command needs its row here as well as its handler.
const MasterCommandTable kMasterCommands = {
    {master::kHello, OnMaster_hello},   {master::kGoodbye, OnMaster_goodbye},
    {master::kBanner, OnMaster_banner}, {master::kMulticonn, OnMaster_multiconn},
    {master::kTeam, OnMaster_team},     {master::kInfAcc, OnMaster_inf_acc},
    {master::kPing, OnMaster_ping},
    {master::kConnAccept, OnMaster_conn_accept},
    {master::kConnTcp, OnMaster_conn_tcp},
    {master::kConnUdp, OnMaster_conn_udp},
    {master::kConnShare, OnMaster_conn_share},
    {master::kConnAddRemote, OnMaster_conn_add_remote},
    {master::kConnStop, OnMaster_conn_stop},
    {master::kChanAccept, OnMaster_chan_accept},
    {master::kChanTcp, OnMaster_chan_tcp},
    {master::kChanUdpStart, OnMaster_chan_udp_start},
    {master::kChanUdp, OnMaster_chan_udp},
    {master::kChanRdp, OnMaster_chan_rdp},
    {master::kChanStop, OnMaster_chan_stop},
    {master::kChanUse, OnMaster_chan_use},
};

}  // namespace

// Not for use from another file's static initialiser, which may run before the table is built.
const MasterCommandTable& GetMasterCommandTable() { return kMasterCommands; }

std::string CompactJson(const Json::Value& value) {
  Json::StreamWriterBuilder builder;
  // An empty indentation is what stops jsoncpp from breaking the text into lines.
  builder["indentation"] = "";
  return Json::writeString(builder, value);
}

std::vector<std::string> has_errors(const nxp_v::Cmd& schema, const Json::Value& command) {
  nxp_v::Report report;
  nxp_v::CheckObject(schema, command, report);
  return report.lines;
}

const char* OnMaster_ping(SessionImpl&, const Json::Value&) { return master::kOK; }

// The early returns send no reply, so the master hears nothing about a command that comes while
// terminating, is not an object or carries kErr.
void SessionImpl::OnMasterCommand(const std::string& cmd, const std::string& tag, const Json::Value& command) {
  NX_LOGGER(kLogChannel);
  if (terminating_) {
    logger.Info("terminating: ignoring incoming command: %s", cmd.c_str());
    return;
  }
  // Has to precede isMember, which jsoncpp does not accept on a number, text or array.
  if (!command.isObject()) {
    logger.Warning("Incoming cmd <%s> tag <%s> is not an object.", cmd.c_str(), tag.c_str());
    return;
  }
  // Presence alone counts: a null "err" drops the command too.
  if (command.isMember(master::kErr)) {
    logger.Warning(
        "Incoming cmd <%s> tag <%s> with 'error' field.\nMost likely it's an answer to a command issued before "
        "daemon had reconnected to master.",
        cmd.c_str(), tag.c_str());
    return;
  }
  if (logger.IsEnabled(Core::Logging::kDebug)) {
    // Commands carry connection keys and certificates: never log them bare.
    Json::Value masked = command;
    // Masks the copy alone; the handler below still receives the real values.
    JSON::MaskPasswords(masked);
    logger.Debug("Master command '%s': %s", cmd.c_str(), CompactJson(masked).c_str());
  }
  const MasterCommandTable& table = GetMasterCommandTable();
  auto found = table.find(cmd);
  // For "ping" the row's handler gives "OK"; "inf_nod" has no row, so the word becomes
  // "not_supported" and is sent as the reply.
  const char* word = found == table.end() ? master::kNotSupported : found->second(*this, command);
  if (word != nullptr) SendMasterReply(command, word);
}

void SessionImpl::SendMasterReply(const Json::Value& command, const std::string& word) {
  NX_LOGGER(kLogChannel);
  const std::string cmd = JSON::MaybeGetStringFromJson(command, master::kCmd, "");
  const std::string tag = JSON::MaybeGetStringFromJson(command, master::kTag, "");
  Json::Value parameters(Json::objectValue);
  // At most one id goes back, with the type it came in: a command holding both is answered with
  // its cid alone, one holding neither with an empty object.
  if (command.isObject() && command.isMember(master::kCid)) {
    parameters[master::kCid] = command[master::kCid];
  } else if (command.isObject() && command.isMember(master::kChid)) {
    parameters[master::kChid] = command[master::kChid];
  }
  // Fetched once into a local, so the null test and the call below see the same pointer.
  JSON::Connection::Ptr master = GetMasterConnection();
  if (!master) {
    logger.Warning("No connection to Master: reply '%s' to '%s' dropped", word.c_str(), cmd.c_str());
    return;
  }
  master->Response(cmd, tag, word, parameters);
}

// When there is no connection, neither callback is used and false is the sole sign of failure, so
// the caller must handle it. Otherwise the result is that of JSON::SendRequest.
bool SessionImpl::SendMasterRequest(const Json::Value& request, JSON::Connection::OnResponse onResponse,
                                    JSON::Connection::OnError onError) {
  NX_LOGGER(kLogChannel);
  JSON::Connection::Ptr master = GetMasterConnection();
  if (!master) {
    logger.Warning("No connection to Master: '%s' dropped",
                   JSON::MaybeGetStringFromJson(request, master::kCmd, "").c_str());
    return false;
  }
  return JSON::SendRequest("master", master, request, std::move(onResponse), std::move(onError));
}

}  // namespace nexalis
