// The master server's commands: one table, built during static
// initialisation and shared by all sessions, from command word to handler.
// A handler runs on the session work loop and returns the reply word, or
// null when the dispatch sends no reply (the handler replied itself, replies
// later, or the command wants none). Unknown words are answered
// "not_supported".
#pragma once

#include <array>
#include <cstdint>
#include <map>
#include <set>
#include <string>
#include <vector>

#include <json/value.h>

#include "common/protocol/Validate.h"

namespace nexalis {

class SessionImpl;

using MasterCommandHandler = const char* (*)(SessionImpl& session, const Json::Value& command);
using MasterCommandTable = std::map<std::string, MasterCommandHandler>;

const MasterCommandTable& GetMasterCommandTable();

const char* OnMaster_hello(SessionImpl& session, const Json::Value& command);
const char* OnMaster_goodbye(SessionImpl& session, const Json::Value& command);
const char* OnMaster_ping(SessionImpl& session, const Json::Value& command);
const char* OnMaster_banner(SessionImpl& session, const Json::Value& command);
const char* OnMaster_multiconn(SessionImpl& session, const Json::Value& command);
const char* OnMaster_team(SessionImpl& session, const Json::Value& command);
const char* OnMaster_inf_acc(SessionImpl& session, const Json::Value& command);

// Connection commands; `dial` is true for "conn_tcp".
const char* do_connect(SessionImpl& session, const Json::Value& command, bool dial);
const char* OnMaster_conn_accept(SessionImpl& session, const Json::Value& command);
const char* OnMaster_conn_tcp(SessionImpl& session, const Json::Value& command);
const char* OnMaster_conn_udp(SessionImpl& session, const Json::Value& command);
const char* OnMaster_conn_share(SessionImpl& session, const Json::Value& command);
const char* OnMaster_conn_add_remote(SessionImpl& session, const Json::Value& command);
const char* OnMaster_conn_stop(SessionImpl& session, const Json::Value& command);

// Channel commands; `dial` is true for "chan_tcp".
const char* do_connect_channel(SessionImpl& session, const Json::Value& command, bool dial);
const char* OnMaster_chan_accept(SessionImpl& session, const Json::Value& command);
const char* OnMaster_chan_tcp(SessionImpl& session, const Json::Value& command);
const char* OnMaster_chan_udp_start(SessionImpl& session, const Json::Value& command);
const char* OnMaster_chan_udp(SessionImpl& session, const Json::Value& command);
const char* OnMaster_chan_rdp(SessionImpl& session, const Json::Value& command);
const char* OnMaster_chan_stop(SessionImpl& session, const Json::Value& command);
const char* OnMaster_chan_use(SessionImpl& session, const Json::Value& command);

// The findings of checking a command against its schema, one text each.
std::vector<std::string> has_errors(const nxp_v::Cmd& schema, const Json::Value& command);

// The protocol version a "hello" offers: `version` becomes the highest
// supported version of an integer or array "proto" (unchanged when none
// is); true when the login that follows must be refused (no supported
// version, a malformed "proto", or a version below the minimum).
bool ChooseProtocolVersion(const Json::Value& proto, const std::set<int>& supported, int minimum, int& version);

// A "udp_addr" text: a dotted IPv4 address (bare or in square brackets), ":"
// and a decimal port; false when it is anything else.
bool ParseUdpAddress(const std::string& text, std::array<uint8_t, 4>& address, uint16_t& port);

// The reply word of a USB side's start-up result ("conn_share",
// "conn_add_remote").
const char* LaunchResultWord(int status);

// One-line JSON text of a value, for log lines.
std::string CompactJson(const Json::Value& value);

}  // namespace nexalis
