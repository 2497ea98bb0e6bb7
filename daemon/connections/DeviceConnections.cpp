// The device-connection table: rows and their queries.
#include "daemon/connections/DeviceConnections.h"

#include <vector>

#include "common/core/Logging.h"
#include "common/core/Tools.h"
#include "common/json/Helpers.h"
#include "common/net/CountedSocket.h"
#include "common/settings/JsonText.h"
#include "daemon/connections/DeviceConnectionsRow.h"
#include "usb/nuvo/proxy/Device.h"

namespace nexalis {

namespace {

constexpr int kLogChannel = 0;

// Members that are absent read as empty text here, so the id comparisons below work on plain
// strings and need no separate check for a missing member.
std::string Text(const Json::Value& object, const char* key) { return JSON::MaybeGetStringFromJson(object, key, ""); }

// Tells a link socket that counts its own hand-offs and copies of transfer
// data which way its writes go: back from the device on the sharing side.
void TellDirection(const IO::Transport::Ptr& transport, bool sharing) {
  // The cast yields null for a socket of another class, which then simply gets no direction. The
  // transport itself is dereferenced unchecked, so callers must have ruled out null first, as Add
  // and SetIoTransport do.
  auto counted = std::dynamic_pointer_cast<Net::CountedSocket>(transport->GetSocket());
  if (counted) counted->SetWriteDirection(sharing ? PathCounters::Direction::kIn : PathCounters::Direction::kOut);
}

// The match is exact and case-sensitive. An empty or unknown name, even "LZ4", means no
// compression rather than an error.
int CompressionCode(const std::string& zip) {
  if (zip == "lz4") return USB::Transport::kCompressionLz4;
  if (zip == "zlib") return USB::Transport::kCompressionZlib;
  return USB::Transport::kCompressionNone;
}

// Copies one member of an expected type. Absent: `optional`; another type:
// logged, `optional`.
bool CopyField(Json::Value& destination, const Json::Value& source, const char* name, Json::ValueType type,
               bool optional) {
  NX_LOGGER(kLogChannel);
  // A missing mandatory member fails without a log line; only a wrong type is logged. The source
  // has to be a JSON object, which SetMasterInfo checks before it copies.
  if (!source.isMember(name)) return optional;
  const Json::Value& value = source[name];
  if (value.type() != type) {
    logger.Error("Type error while copying member %s: expected %d, got %d", name, static_cast<int>(type),
                 static_cast<int>(value.type()));
    return optional;
  }
  destination[name] = value;
  return true;
}

}  // namespace

// ---- Construction ------------------------------------------------------------------

Session::DeviceConnections::DeviceConnections() : DeviceConnections(Options()) {}

// Add passes this one sink to the transport factory as the delegate, so transports call the sink
// and not the table directly. That is what lets the table be destroyed while a transport still
// exists.
Session::DeviceConnections::DeviceConnections(Options options)
    : options_(std::move(options)), sink_(std::make_shared<Sink>(this)) {}

// The order matters: Terminate waits for rows to leave, and they leave on callbacks that arrive
// through the sink, so the sink may be detached only afterwards.
Session::DeviceConnections::~DeviceConnections() {
  Terminate();
  sink_->Detach();
  Sink::RetireIfNeeded(sink_);
}

bool Session::DeviceConnections::Launch(Delegate* delegate) {
  NX_LOGGER(kLogChannel);
  // The atomic exchange lets a single caller win even when two race. The loser returns before
  // touching delegate_, so the first delegate stays in place.
  if (launched_.exchange(true)) {
    logger.Warning("Already launched");
    return false;
  }
  delegate_ = delegate;
  return true;
}

// Durations compare two values of this clock, so a clock given in the options has to be monotonic
// and in milliseconds, like the default.
int64_t Session::DeviceConnections::Now() const {
  return options_.clockMs ? options_.clockMs() : Core::Tools::SteadyTime();
}

bool Session::DeviceConnections::ParseConnectionNumber(const std::string& cid, uint32_t& number) {
  // Ten characters is the length of 4294967295, the largest 32-bit value, and keeps the sum below
  // far from overflowing 64 bits. "0" passes, while "00" and "007" fail, so a number turned back
  // into text gives the same cid.
  if (cid.empty() || cid.size() > 10 || (cid.size() > 1 && cid[0] == '0')) return false;
  uint64_t value = 0;
  for (char c : cid) {
    if (c < '0' || c > '9') return false;
    value = value * 10 + static_cast<uint64_t>(c - '0');
  }
  // Ten digits can still be too large: 4294967295 is accepted, 4294967296 is refused. The output
  // is written only on success.
  if (value > UINT32_MAX) return false;
  number = static_cast<uint32_t>(value);
  return true;
}

// The result is raw bytes held in a string and may contain zero bytes, so its length must be taken
// from size() and not from a C string. On failure the caller's key is left as it was.
bool Session::DeviceConnections::DecodeKey(const std::string& text, std::string& key) {
  std::vector<unsigned char> bytes;
  if (!Core::Tools::Base64::Decode(text, bytes)) return false;
  key.assign(bytes.begin(), bytes.end());
  return true;
}

// The table lock is released on return, but the shared pointer keeps the row alive even if Remove
// erases it meanwhile. Callers must not hold mutex_, which is not recursive.
Session::DeviceConnections::RowPtr Session::DeviceConnections::Find(const ConnectionId& cid) {
  std::lock_guard<std::mutex> lock(mutex_);
  auto found = rows_.find(cid);
  return found == rows_.end() ? nullptr : found->second;
}

// Does nothing unless a callback was configured, the table is launched and the delegate supplies a
// work loop. The callback is handed to that loop instead of being called directly.
void Session::DeviceConnections::EnumerateDevicesLater() {
  if (!options_.enumerateDevices || !launched_) return;
  Delegate* delegate = GetDelegate();
  Core::WorkLoop::Ptr loop = delegate != nullptr ? delegate->GetWorkLoop() : nullptr;
  if (loop) loop->Perform(options_.enumerateDevices);
}

// ---- Rows ----------------------------------------------------------------------------

bool Session::DeviceConnections::Add(const ConnectionId& cid, const Json::Value& parameters,
                                     IO::Transport::Ptr transport) {
  NX_LOGGER(kLogChannel);
  // The lock is held to the end, so the duplicate check and the insertion form one step and two
  // calls with the same cid cannot both succeed.
  std::lock_guard<std::mutex> lock(mutex_);
  if (!launched_) {
    logger.Error("DeviceConnections is dead.");
    return false;
  }
  if (rows_.count(cid) != 0) {
    logger.Error("Device connection #%s already registered", cid.c_str());
    return false;
  }
  uint32_t number = 0;
  if (!ParseConnectionNumber(cid, number)) {
    // The transport names its connection by number: "007" would come back
    // as 7 and find no row.
    logger.Error("Connection id '%s' is not a decimal number of 32 bits; refused", cid.c_str());
    return false;
  }
  // Checked before the members are read, because the JSON lookups below need an object and the
  // link is dereferenced for its type.
  if (!parameters.isObject() || !transport) {
    logger.Error("Connection #%s has no parameters or no link; refused", cid.c_str());
    return false;
  }
  const std::string zip = Text(parameters, "zip");
  const bool keepdev = JSON::MaybeGetBoolFromJson(parameters, "keepdev", false);
  std::string key;
  // An absent key and an empty string both mean "no key". Any other value must be a decodable
  // string, so a null or a number under this name refuses the connection instead of passing as no
  // key.
  if (parameters.isMember("symmetric_key") &&
      !(parameters["symmetric_key"].isString() && parameters["symmetric_key"].asString().empty())) {
    const Json::Value& text = parameters["symmetric_key"];
    // The key itself is never logged.
    if (!text.isString() || !DecodeKey(text.asString(), key)) {
      logger.Error("Unable to base64-decode 'symmetric_key' of connection #%s (%zu characters); refused", cid.c_str(),
                   text.isString() ? text.asString().size() : static_cast<size_t>(0));
      return false;
    }
  }
  // A connection needs TLS on the link or a key of its own. The test looks at the decoded bytes,
  // so a text that decodes to nothing counts as no key.
  if (key.empty() && transport->GetType() != IO::Socket::kTypeTLS) {
    logger.Error("Connection #%s runs over a link without TLS ('%s') and has no 'symmetric_key'; refused", cid.c_str(),
                 transport->GetDescription().c_str());
    return false;
  }
  Delegate* delegate = GetDelegate();
  Core::WorkLoop::Ptr loop = delegate != nullptr ? delegate->GetWorkLoop() : nullptr;
  const std::string myNode = delegate != nullptr ? delegate->GetNodeId() : std::string();

  auto row = std::make_shared<Row>();
  row->id = cid;
  row->number = number;
  row->devid = Text(parameters, "devid");
  // The node named as server shares the device, and the peer is the other end. With this node "A",
  // server "A" and client "B", the row is sharing and its peer is "B"; on node "B" the same
  // parameters give a using row whose peer is "A".
  row->sharing = myNode == Text(parameters, "nid_server");
  row->peerNodeId = row->sharing ? Text(parameters, "nid_client") : Text(parameters, "nid_server");
  TellDirection(transport, row->sharing);
  row->parameters = parameters;
  row->startedMs = Now();
  const int compression = CompressionCode(zip);
  const TransportFactory& make = options_.makeTransport ? options_.makeTransport : DefaultTransportFactory();
  if (make) row->transport = make(number, compression, keepdev, transport, *sink_, loop);
  // The row is not in the table yet, so a failed factory call leaves nothing behind and the cid
  // stays free for another attempt.
  if (!row->transport) {
    logger.Error("Unable to make the USB transport of connection #%s", cid.c_str());
    return false;
  }
  sink_->Created();
  // The key is set before the row becomes visible in the table, so no start can find a transport
  // that still lacks it.
  if (!key.empty()) row->transport->SetEncryptionKey(key);
  rows_[cid] = row;
  logger.Info("Connection #%s was registered", cid.c_str());
  return true;
}

// Common first step of both starts. It sets the error only when it returns null, and the phase and
// command it records stay in the row even if the transport then refuses to launch.
Session::DeviceConnections::RowPtr Session::DeviceConnections::RowForStart(const ConnectionId& cid,
                                                                          const std::string& phase,
                                                                          const Json::Value& command, int& error) {
  NX_LOGGER(kLogChannel);
  if (!launched_) {
    logger.Error("DeviceConnections is dead.");
    error = kTerminated;
    return nullptr;
  }
  RowPtr row = Find(cid);
  if (!row) {
    logger.Warning("Peer connection #%s is not registered", cid.c_str());
    error = kNotRegistered;
    return nullptr;
  }
  // Find has already released the table lock here. Where both locks are needed, the order is table
  // first and then row; taking them the other way round could deadlock with the scans below.
  std::lock_guard<std::mutex> lock(row->mutex);
  row->parameters["phase"] = phase;
  row->startCommand = command;
  return row;
}

int Session::DeviceConnections::StartDeviceServer(const ConnectionId& cid, const std::string& phase,
                                                  BaseDevice::Ptr device, int inactivitySeconds,
                                                  const Json::Value& command) {
  int error = 0;
  RowPtr row = RowForStart(cid, phase, command, error);
  if (!row) return error;
  bool accepted = false;
  // The device's class chooses the kind of server: a USB::Device goes to the USB server, another
  // non-null device to the serial one. A null device launches nothing and ends as kRefused.
  if (std::dynamic_pointer_cast<USB::Device>(device)) {
    Delegate* delegate = GetDelegate();
    // Without a delegate the rule falls back to 0.
    const int multiconn = delegate != nullptr ? delegate->DeviceConnectionFindsMulticonnRule(device) : 0;
    accepted = row->transport->LaunchUSBServer(device, inactivitySeconds, multiconn);
  } else if (device) {
    accepted = row->transport->LaunchCOMServer(device, inactivitySeconds);
  }
  EnumerateDevicesLater();
  return accepted ? kStarted : kRefused;
}

int Session::DeviceConnections::StartDeviceClient(const ConnectionId& cid, const std::string& phase,
                                                  int inactivitySeconds, const Json::Value& command) {
  int error = 0;
  RowPtr row = RowForStart(cid, phase, command, error);
  if (!row) return error;
  std::string nidServer;
  {
    // The row lock covers only this read, so it is not held during the delegate call and the
    // launch that follow.
    std::lock_guard<std::mutex> lock(row->mutex);
    nidServer = Text(row->parameters, "nid_server");
  }
  Delegate* delegate = GetDelegate();
  std::string name;
  // The delegate decides between serial and USB by its answer and fills in the port name. With no
  // delegate, or when it wants no name, the device is used as plain USB.
  if (delegate == nullptr || !delegate->DeviceConnectionWantsComportName(row->devid, nidServer, name)) {
    return row->transport->LaunchUSBClient(inactivitySeconds) ? kStarted : kRefused;
  }
  const std::string myNode = delegate->GetNodeId();
  {
    // Looks for another row in which this node is the client and whose device wants the same port
    // name. If this start wants "COM5" and such a row does too, the result is kBusy (16) and
    // nothing is launched. The delegate is asked with the table lock held, so its answer must not
    // call back into methods that take that lock.
    std::lock_guard<std::mutex> lock(mutex_);
    for (const auto& [id, other] : rows_) {
      // The row being started is in the table as well and would otherwise match its own name.
      if (other == row) continue;
      Json::Value parameters;
      {
        // The parameters are copied so that the other row's lock is free again before the delegate
        // is called.
        std::lock_guard<std::mutex> rowLock(other->mutex);
        parameters = other->parameters;
      }
      std::string otherName;
      if (Text(parameters, "nid_client") == myNode &&
          delegate->DeviceConnectionWantsComportName(other->devid, Text(parameters, "nid_server"), otherName) &&
          otherName == name) {
        return kBusy;
      }
    }
  }
  return row->transport->LaunchCOMClient(name, inactivitySeconds) ? kStarted : kRefused;
}

bool Session::DeviceConnections::SetIoTransport(const ConnectionId& cid, IO::Transport::Ptr transport,
                                                const std::string& key) {
  NX_LOGGER(kLogChannel);
  RowPtr row;
  std::string bytes;
  {
    // The table lock covers only the lookup. The shared pointer carries the row through the key
    // decoding and the transport call, so other queries are not held up by them.
    std::lock_guard<std::mutex> lock(mutex_);
    if (!launched_) {
      logger.Error("DeviceConnections is dead.");
      return false;
    }
    auto found = rows_.find(cid);
    if (found == rows_.end()) {
      logger.Error("Connection #%s not found", cid.c_str());
      return false;
    }
    row = found->second;
  }
  if (!transport) {
    logger.Error("Connection #%s: no transport to take", cid.c_str());
    return false;
  }
  if (!key.empty() && !DecodeKey(key, bytes)) {
    logger.Error("Connection #%s: transport is about to be updated, but we can't decode symmetric key (%zu characters)",
                 cid.c_str(), key.size());
    return false;
  }
  // The same rule as in Add, applied to the replacement link: a key used earlier does not count,
  // so a link without TLS has to come with its key again.
  if (bytes.empty() && transport->GetType() != IO::Socket::kTypeTLS) {
    logger.Error("Connection #%s: the new link has no TLS ('%s') and no symmetric key; refused", cid.c_str(),
                 transport->GetDescription().c_str());
    return false;
  }
  TellDirection(transport, row->sharing);
  const bool taken = row->transport->SetIoTransport(transport, bytes);
  if (Delegate* delegate = GetDelegate()) delegate->DeviceConnectionIsReconnecting(cid);
  return taken;
}

bool Session::DeviceConnections::SetCompression(const ConnectionId& cid, const std::string& zip) {
  NX_LOGGER(kLogChannel);
  if (!launched_) {
    logger.Error("DeviceConnections is dead.");
    return false;
  }
  RowPtr row = Find(cid);
  if (!row) {
    logger.Info("Peer connection #%s is not registered", cid.c_str());
    return false;
  }
  // The name goes through CompressionCode, so an unrecognised one turns compression off and the
  // call still returns true.
  row->transport->SetCompression(CompressionCode(zip));
  logger.Info("Compression of #%s changed to %s", cid.c_str(), zip.c_str());
  return true;
}

bool Session::DeviceConnections::SetComportName(const NodeId& nidServer, const std::string& devid,
                                                const std::string& name) {
  NX_LOGGER(kLogChannel);
  if (!launched_) {
    logger.Error("DeviceConnections is dead.");
    return false;
  }
  ConnectionId cid;
  if (!FindDeviceConnection(nidServer, devid, cid)) return false;
  RowPtr row = Find(cid);
  // The lookup by device and the one by cid take the table lock separately, so the row may have
  // been removed in between.
  if (!row) return false;
  row->transport->SetComportName(name);
  logger.Info("Comport name of #%s changed to %s", cid.c_str(), name.c_str());
  return true;
}

// ---- Queries ---------------------------------------------------------------------------

Session::DeviceConnections::ConnectionIds Session::DeviceConnections::GetConnectionIds() {
  std::lock_guard<std::mutex> lock(mutex_);
  ConnectionIds ids;
  for (const auto& entry : rows_) ids.insert(entry.first);
  return ids;
}

Session::DeviceConnections::ConnectionIds Session::DeviceConnections::GetLiveConnectionIds() {
  std::lock_guard<std::mutex> lock(mutex_);
  ConnectionIds ids;
  for (const auto& entry : rows_) {
    // Closing rows stay in the table until Remove takes them out, so this set can be smaller than
    // that of GetConnectionIds.
    if (!entry.second->closing) ids.insert(entry.first);
  }
  return ids;
}

Session::DeviceConnections::ConnectionIds Session::DeviceConnections::GetDeviceConnectionIds(const NodeId& nidServer,
                                                                                             const std::string& devid) {
  std::lock_guard<std::mutex> lock(mutex_);
  ConnectionIds ids;
  for (const auto& [id, row] : rows_) {
    // Parameters can change while the row is in the table, RowForStart being one writer, so each
    // row is locked for its comparison.
    std::lock_guard<std::mutex> rowLock(row->mutex);
    if (Text(row->parameters, "nid_server") == nidServer && Text(row->parameters, "devid") == devid) ids.insert(id);
  }
  return ids;
}

// Finds a row in which this node is the using side; a connection that shares a device from here to
// another client does not match. Ids are ordered as text, so with several matches "10" is found
// before "9". The cid is left unchanged when nothing matches.
bool Session::DeviceConnections::FindDeviceConnection(const NodeId& nidServer, const std::string& devid,
                                                      ConnectionId& cid) {
  Delegate* delegate = GetDelegate();
  // The node id is fetched before the table lock is taken, which keeps the delegate call outside
  // it.
  const std::string myNode = delegate != nullptr ? delegate->GetNodeId() : std::string();
  std::lock_guard<std::mutex> lock(mutex_);
  for (const auto& [id, row] : rows_) {
    std::lock_guard<std::mutex> rowLock(row->mutex);
    if (Text(row->parameters, "nid_client") == myNode && Text(row->parameters, "nid_server") == nidServer &&
        Text(row->parameters, "devid") == devid) {
      cid = id;
      return true;
    }
  }
  return false;
}

bool Session::DeviceConnections::IsConnectionActive(const ConnectionId& cid) {
  RowPtr row = Find(cid);
  // Active means present and not closing. A row that was added but not yet started counts too.
  return row && !row->closing;
}

bool Session::DeviceConnections::IsWaitingReconnect(const ConnectionId& cid) {
  RowPtr row = Find(cid);
  return row && row->transport->IsReconnecting();
}

// Tells whether the transport has reconnecting enabled, not whether it is reconnecting now;
// IsWaitingReconnect answers that. A missing row gives false for both.
bool Session::DeviceConnections::GetTransportState(const ConnectionId& cid) {
  RowPtr row = Find(cid);
  return row && row->transport->IsReconnectEnabled();
}

Session::DeviceConnections::NodeId Session::DeviceConnections::GetConnectionPeerNode(const ConnectionId& cid) {
  RowPtr row = Find(cid);
  return row ? row->peerNodeId : NodeId();
}

bool Session::DeviceConnections::GetConnectionInfo(const ConnectionId& cid, Json::Value& info) {
  NX_LOGGER(kLogChannel);
  // Null or an object is accepted as the output. Another type is refused and left untouched, so a
  // caller's array is not overwritten by mistake.
  if (!info.isObject() && !info.isNull()) {
    logger.Error("JSON type error");
    return false;
  }
  // Cleared before the lookup, so a missing row leaves an empty object and not the data of an
  // earlier call.
  info = Json::Value(Json::objectValue);
  RowPtr row = Find(cid);
  if (!row) {
    logger.Info("Peer connection #%s is not registered", cid.c_str());
    return false;
  }
  std::lock_guard<std::mutex> lock(row->mutex);
  info = row->parameters;
  return true;
}

bool Session::DeviceConnections::GetDevConnectionsArray(const NodeId& nidServer, const std::string& devid,
                                                        Json::Value& array) {
  NX_LOGGER(kLogChannel);
  if (!array.isArray() && !array.isNull()) {
    logger.Error("Json array expected");
    return false;
  }
  array = Json::Value(Json::arrayValue);
  // The ids are collected first and the table lock is released, because GetConnectionInfo takes it
  // again. A row removed in between is skipped, and the result is false if none remain.
  for (const ConnectionId& cid : GetDeviceConnectionIds(nidServer, devid)) {
    Json::Value info(Json::objectValue);
    if (GetConnectionInfo(cid, info)) array.append(info);
  }
  return !array.empty();
}

bool Session::DeviceConnections::GetConnectionStats(const ConnectionId& cid, Json::Value& stats) {
  NX_LOGGER(kLogChannel);
  if (!stats.isObject() && !stats.isNull()) {
    logger.Error("JSON type error");
    return false;
  }
  // Unlike GetConnectionInfo, this does not clear the output: the figures are merged into the
  // object passed in, and its other members stay.
  RowPtr row = Find(cid);
  if (!row) {
    logger.Info("Peer connection #%s is not registered", cid.c_str());
    return false;
  }
  uint64_t received = 0;
  uint64_t sent = 0;
  row->transport->GetStatistics(received, sent);
  // The byte counts are divided as floating point, so fractions survive: 1536 bytes are reported
  // as 1.5.
  stats["kbytes_in"] = static_cast<double>(received) / 1024.0;
  stats["kbytes_out"] = static_cast<double>(sent) / 1024.0;
  bool traffic = false;
  uint32_t limit = 0;
  row->transport->PollActivity(traffic, limit);
  // Written only when the transport reports it, so a reader has to expect the member to be
  // missing.
  if (traffic) {
    stats["idle_timeout"]["started"] = true;
    stats["idle_timeout"]["seconds"] = static_cast<Json::Int>(limit);
  }
  return true;
}

Json::Value Session::DeviceConnections::GetMasterInfo(const ConnectionId& cid) {
  RowPtr row = Find(cid);
  // A null value stands both for a missing row and for one with no master info stored.
  if (!row) return Json::Value();
  std::lock_guard<std::mutex> lock(row->mutex);
  return row->masterInfo;
}

bool Session::DeviceConnections::SetMasterInfo(const ConnectionId& cid, const Json::Value& info) {
  NX_LOGGER(kLogChannel);
  if (!info.isObject()) {
    logger.Error("JSON type error");
    return false;
  }
  RowPtr row = Find(cid);
  if (!row) {
    logger.Info("Peer connection #%s is not registered", cid.c_str());
    return false;
  }
  // Only the members named below are copied, so extra ones in the input never reach the row. The
  // chain stops at the first mandatory member that is missing or of the wrong type.
  Json::Value filtered(Json::objectValue);
  bool ok = CopyField(filtered, info, "nid_server", Json::stringValue, false) &&
            CopyField(filtered, info, "nid_client", Json::stringValue, false) &&
            CopyField(filtered, info, "devid", Json::stringValue, false) &&
            CopyField(filtered, info, "link", Json::stringValue, false);
  // "redid" is required only for a link of type "redirector". With another link it is neither
  // demanded nor kept.
  if (ok && Text(filtered, "link") == "redirector") ok = CopyField(filtered, info, "redid", Json::stringValue, false);
  // "keepdev" is the one optional member here: absent or of the wrong type, it is left out and the
  // rest is still accepted.
  ok = ok && CopyField(filtered, info, "keepdev", Json::booleanValue, true) &&
       CopyField(filtered, info, "zip", Json::stringValue, false) &&
       CopyField(filtered, info, "st", Json::stringValue, false);
  logger.Debug("master info: %s", Settings::JsonText::Compact(filtered).c_str());
  std::lock_guard<std::mutex> lock(row->mutex);
  if (!ok) {
    logger.Error("master info is incomplete! discard it.");
    logger.Error("input info was: %s", Settings::JsonText::Compact(info).c_str());
    // Incomplete info also wipes what was stored before, so the row does not go on showing
    // outdated values.
    row->masterInfo = Json::Value();
    return false;
  }
  row->masterInfo = filtered;
  return true;
}

void Session::DeviceConnections::SetConnectionAttributes(const ConnectionId& cid, const Json::Value& attributes) {
  RowPtr row = Find(cid);
  if (!row) return;
  std::lock_guard<std::mutex> lock(row->mutex);
  // The stored attributes are replaced as a whole, not merged.
  row->attributes = attributes;
}

void Session::DeviceConnections::SetNodeDeviceAttributes(const NodeId& nidServer,
                                                         const std::map<std::string, Json::Value>& devices) {
  std::lock_guard<std::mutex> lock(mutex_);
  for (const auto& [id, row] : rows_) {
    std::lock_guard<std::mutex> rowLock(row->mutex);
    if (Text(row->parameters, "nid_server") != nidServer) continue;
    auto found = devices.find(row->devid);
    // Devices missing from the map keep the attributes they had, so a partial update does not
    // clear the others.
    if (found != devices.end()) row->attributes = found->second;
  }
}

std::map<std::string, Json::Value> Session::DeviceConnections::GetNodeConnectionsInfo(const NodeId& nidServer) {
  std::map<std::string, Json::Value> result;
  std::lock_guard<std::mutex> lock(mutex_);
  for (const auto& [id, row] : rows_) {
    Json::Value attributes;
    Json::Value connection;
    {
      std::lock_guard<std::mutex> rowLock(row->mutex);
      if (Text(row->parameters, "nid_server") != nidServer) continue;
      // A row without attributes has no device description to report and is left out, whatever its
      // state.
      if (!row->attributes.isObject() || row->attributes.empty()) continue;
      attributes = row->attributes;
      // Both values are copies, so the members added below do not alter the row. Absent master
      // info becomes an empty object that can still take "cid" and "st".
      connection = row->masterInfo.isObject() ? row->masterInfo : Json::Value(Json::objectValue);
    }
    connection["cid"] = id;
    // The transport's own state overrides the "st" received from the master server, which may not
    // know yet that the link broke.
    if (row->transport->IsReconnecting()) connection["st"] = "reconnecting";
    attributes["conns"] = Json::Value(Json::arrayValue);
    attributes["conns"].append(connection);
    result[row->devid] = attributes;
  }
  return result;
}

bool Session::DeviceConnections::Remove(const ConnectionId& cid) {
  // Erasing under the lock paired with the condition variable means a waiter that checks the table
  // under it cannot miss the wake-up.
  std::lock_guard<std::mutex> lock(mutex_);
  // This drops only the table's reference; an operation that still holds the row pointer can
  // finish with it. An unknown cid returns false and is otherwise harmless.
  const bool removed = rows_.erase(cid) != 0;
  removed_.notify_all();
  return removed;
}

}  // namespace nexalis
