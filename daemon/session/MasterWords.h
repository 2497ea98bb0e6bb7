// The words of the master protocol, one named constant per spelling, and the
// vocabulary array that lists them by use (a word stands in it once per use,
// so some appear more than once). Every message the session builds or reads
// from the master server spells its words through these constants.
#pragma once

#include <cstddef>

namespace nexalis::master {

// The constants are declared in the order kVocabulary first lists them, group by group; 167 of
// them fill its 224 places. They are plain pointers, so == between two of them compares addresses:
// compare the text through std::string or strcmp.
inline constexpr const char* kCmd = "cmd";
// SendMasterReply reads this member from a command and hands it back beside the command word in
// the response.
inline constexpr const char* kTag = "tag";
// A command holding this member is dropped by the dispatch as a late answer. It is not kError,
// which is a result word.
inline constexpr const char* kErr = "err";
// Command and request words run from here to kChatOpen. Of these 33, 20 have a row in the command
// table; the rest, such as kLogin or kConnInfo, would be answered kNotSupported if they came in as
// commands.
inline constexpr const char* kHello = "hello";
// The schema of this command requires kReason; without it has_errors returns one finding.
inline constexpr const char* kGoodbye = "goodbye";
inline constexpr const char* kLogin = "login";
inline constexpr const char* kInfAcc = "inf_acc";
// Has no row in the command table, and a test holds it to that.
inline constexpr const char* kInfNod = "inf_nod";
inline constexpr const char* kBanner = "banner";
inline constexpr const char* kGetNewCertificate = "get_new_certificate";
// Also listed among the members of hello, login and the requests, so the same text can be a
// command word or a key.
inline constexpr const char* kPing = "ping";
// Serves four uses: command word, request member, account member and capability word. Changing the
// spelling for one use changes all four.
inline constexpr const char* kMulticonn = "multiconn";
inline constexpr const char* kTeam = "team";
inline constexpr const char* kInviteAdd = "invite_add";
inline constexpr const char* kInviteAccept = "invite_accept";
inline constexpr const char* kConnectRemoteDev = "connect_remote_dev";
inline constexpr const char* kDisconnectRemoteDev = "disconnect_remote_dev";
// Both a request word and a channel use, beside kChat and kDev.
inline constexpr const char* kReconnectDev = "reconnect_dev";
inline constexpr const char* kConnAccept = "conn_accept";
inline constexpr const char* kConnTcp = "conn_tcp";
inline constexpr const char* kConnInfo = "conn_info";
inline constexpr const char* kConnShare = "conn_share";
inline constexpr const char* kConnAddRemote = "conn_add_remote";
// The table matches whole words, so this and kConnUdpAddr are unrelated to it: "conn_udp" has a
// handler, "conn_udp_addr" has none.
inline constexpr const char* kConnUdp = "conn_udp";
inline constexpr const char* kConnUdpAddr = "conn_udp_addr";
inline constexpr const char* kConnStop = "conn_stop";
inline constexpr const char* kChanAccept = "chan_accept";
inline constexpr const char* kChanTcp = "chan_tcp";
// Three channel words share this beginning: "chan_udp_start" and "chan_udp" have their own
// handlers, "chan_udp_addr" has none.
inline constexpr const char* kChanUdpStart = "chan_udp_start";
inline constexpr const char* kChanUdp = "chan_udp";
inline constexpr const char* kChanUdpAddr = "chan_udp_addr";
inline constexpr const char* kChanInfo = "chan_info";
inline constexpr const char* kChanStop = "chan_stop";
inline constexpr const char* kChanUse = "chan_use";
inline constexpr const char* kChanRdp = "chan_rdp";
inline constexpr const char* kChatOpen = "chat_open";
// Result words start here. This upper-case form is what the ping handler returns; kOk is a
// separate, lower-case word in the group of connection and invitation states, and the two do not
// compare equal.
inline constexpr const char* kOK = "OK";
inline constexpr const char* kACK = "ACK";
inline constexpr const char* kError = "error";
// The dispatch's answer to a word without a row. A refused protocol version has its own word, the
// next one.
inline constexpr const char* kNotSupported = "not_supported";
inline constexpr const char* kUnsupportedProtocol = "unsupported_protocol";
inline constexpr const char* kBadCertificate = "bad_certificate";
// Easily confused with kNodeBad, which is "node_bad": both are result words and both are in use as
// separate texts.
inline constexpr const char* kBadNode = "bad_node";
inline constexpr const char* kAlreadyExists = "already_exists";
inline constexpr const char* kTcpError = "tcp_error";
inline constexpr const char* kNoDeviceId = "no_device_id";
inline constexpr const char* kNoDriver = "no_driver";
// Spelled with one "l"; the text is part of the protocol, so the spelling has to stay.
inline constexpr const char* kCanceled = "canceled";
inline constexpr const char* kDeviceBusy = "device_busy";
inline constexpr const char* kRemoteDeviceBusy = "remote_device_busy";
inline constexpr const char* kNoConnectionId = "no_connection_id";
inline constexpr const char* kAccessDenied = "access_denied";
inline constexpr const char* kCommandInvalid = "command_invalid";
inline constexpr const char* kMaxLimit = "max_limit";
inline constexpr const char* kInternalError = "internal_error";
inline constexpr const char* kDeviceNotFound = "device_not_found";
inline constexpr const char* kConnectionNotFound = "connection_not_found";
inline constexpr const char* kNodeBad = "node_bad";
inline constexpr const char* kNodeCantChat = "node_cant_chat";
inline constexpr const char* kNodeOffline = "node_offline";
// Its value may be an integer or an array of integers. By the version test 5 is accepted, while
// 5.0 and "5" are refused as unknown values.
inline constexpr const char* kProto = "proto";
inline constexpr const char* kReason = "reason";
inline constexpr const char* kEmail = "email";
inline constexpr const char* kHid = "hid";
inline constexpr const char* kAppVer = "app_ver";
inline constexpr const char* kOs = "os";
inline constexpr const char* kSupported = "supported";
inline constexpr const char* kXNode = "x_node";
inline constexpr const char* kUid = "uid";
inline constexpr const char* kNid = "nid";
inline constexpr const char* kDevid = "devid";
inline constexpr const char* kServer = "server";
inline constexpr const char* kTime = "time";
inline constexpr const char* kXBanners = "x_banners";
inline constexpr const char* kXAccs = "x_accs";
// The most repeated word of kVocabulary, with seven places, two of them in the team group.
inline constexpr const char* kName = "name";
inline constexpr const char* kCsr = "csr";
inline constexpr const char* kCertificate = "certificate";
inline constexpr const char* kInvite3 = "invite3";
inline constexpr const char* kInvid = "invid";
inline constexpr const char* kNidServer = "nid_server";
inline constexpr const char* kNidClient = "nid_client";
inline constexpr const char* kZip = "zip";
inline constexpr const char* kRestore = "restore";
inline constexpr const char* kLink = "link";
// SendMasterReply looks for this id first and copies it into the reply.
inline constexpr const char* kCid = "cid";
// Copied into a reply when the command has no kCid.
inline constexpr const char* kChid = "chid";
inline constexpr const char* kPeerNid = "peer_nid";
inline constexpr const char* kPeerCrt = "peer_crt";
inline constexpr const char* kUse = "use";
inline constexpr const char* kParams = "params";
inline constexpr const char* kKeepdev = "keepdev";
inline constexpr const char* kRedid = "redid";
inline constexpr const char* kTcpAddr = "tcp_addr";
inline constexpr const char* kUdpAddr = "udp_addr";
inline constexpr const char* kRdpAddr = "rdp_addr";
inline constexpr const char* kRole = "role";
inline constexpr const char* kSymmetricKey = "symmetric_key";
inline constexpr const char* kSslCrtOther = "ssl_crt_other";
inline constexpr const char* kDuration = "duration";
inline constexpr const char* kPhase = "phase";
// Listed in six groups, from the request members to the team information, so its meaning depends
// on the object that holds it.
inline constexpr const char* kSt = "st";
inline constexpr const char* kKind = "kind";
inline constexpr const char* kVer = "ver";
inline constexpr const char* kBits = "bits";
// Shared by five groups: node differences, account, multi-connection lists, team and banners.
inline constexpr const char* kDiff = "diff";
inline constexpr const char* kNode = "node";
inline constexpr const char* kConns = "conns";
inline constexpr const char* kAccs = "accs";
inline constexpr const char* kRev = "rev";
inline constexpr const char* kLvl = "lvl";
inline constexpr const char* kNodes = "nodes";
inline constexpr const char* kInvites = "invites";
inline constexpr const char* kDevs = "devs";
inline constexpr const char* kAddr = "addr";
// A member of a node entry, a link word and a relay or channel kind, all through this one
// constant.
inline constexpr const char* kRdp = "rdp";
inline constexpr const char* kUdp = "udp";
inline constexpr const char* kSslCrtNo = "ssl_crt_no";
inline constexpr const char* kEip = "eip";
inline constexpr const char* kDirect = "direct";
inline constexpr const char* kInfo = "info";
inline constexpr const char* kNick = "nick";
// Both a member name in a device entry and a device kind, so it can be a key in one place and a
// value in another.
inline constexpr const char* kUsb = "usb";
inline constexpr const char* kTimeout = "timeout";
inline constexpr const char* kMkn = "mkn";
inline constexpr const char* kLoc = "loc";
inline constexpr const char* kCls = "cls";
inline constexpr const char* kVid = "vid";
inline constexpr const char* kPid = "pid";
inline constexpr const char* kUidClient = "uid_client";
inline constexpr const char* kTouid = "touid";
inline constexpr const char* kTo = "to";
inline constexpr const char* kAllow = "allow";
inline constexpr const char* kDeny = "deny";
inline constexpr const char* kFunc = "func";
inline constexpr const char* kM = "m";
inline constexpr const char* kBanners = "banners";
inline constexpr const char* kValid = "valid";
// Three of the five capability words are declared here with kBwlist and kSubacc; the other two,
// kKeepdev and kMulticonn, stand above because they were first listed as members.
inline constexpr const char* kChandev = "chandev";
inline constexpr const char* kBwlist = "bwlist";
inline constexpr const char* kSubacc = "subacc";
// A link word and also a relay kind, listed once for each.
inline constexpr const char* kRedirector = "redirector";
inline constexpr const char* kDirect1 = "direct1";
inline constexpr const char* kDirect2 = "direct2";
inline constexpr const char* kChat = "chat";
inline constexpr const char* kDev = "dev";
// Belongs to the roles and phases; kAccepted below is a state and a different text.
inline constexpr const char* kAccept = "accept";
inline constexpr const char* kConnected = "connected";
inline constexpr const char* kDisconnected = "disconnected";
inline constexpr const char* kAborted = "aborted";
// Differs from kDisconnected by its ending alone, and both are in the same group, so a slip
// between them still compiles.
inline constexpr const char* kDisconnect = "disconnect";
// The system names carry capitals, unlike nearly all other words, and text comparison respects
// case.
inline constexpr const char* kWindows = "Windows";
inline constexpr const char* kOSX = "OSX";
inline constexpr const char* kLinux = "Linux";
inline constexpr const char* kOnl = "onl";
inline constexpr const char* kOff = "off";
// Not short for kDeleted in code: both appear as separate words in the group of connection and
// invitation states.
inline constexpr const char* kDel = "del";
inline constexpr const char* kLok = "lok";
inline constexpr const char* kSer = "ser";
// A compression word, not a false value: as a pointer it is non-null and so true in a condition.
inline constexpr const char* kNo = "no";
inline constexpr const char* kLz4 = "lz4";
inline constexpr const char* kZlib = "zlib";
inline constexpr const char* kShared = "shared";
inline constexpr const char* kReconnecting = "reconnecting";
inline constexpr const char* kDeleted = "deleted";
inline constexpr const char* kAccepted = "accepted";
inline constexpr const char* kOk = "ok";

// A word that gains a use gets a further entry in that use's group, even when it is already listed
// elsewhere. Readers must therefore expect repeats: 57 of the 224 entries name a word listed
// earlier, and a set built from the array has 167 members.
inline constexpr const char* const kVocabulary[] = {
    // Message members
    kCmd, kTag, kErr,
    // Command and request words
    kHello, kGoodbye, kLogin, kInfAcc, kInfNod, kBanner, kGetNewCertificate, kPing, kMulticonn, kTeam,
    kInviteAdd, kInviteAccept, kConnectRemoteDev, kDisconnectRemoteDev, kReconnectDev, kConnAccept, kConnTcp,
    kConnInfo, kConnShare, kConnAddRemote, kConnUdp, kConnUdpAddr, kConnStop, kChanAccept, kChanTcp,
    kChanUdpStart, kChanUdp, kChanUdpAddr, kChanInfo, kChanStop, kChanUse, kChanRdp, kChatOpen,
    // Result words
    kOK, kACK, kError, kNotSupported, kUnsupportedProtocol, kBadCertificate, kBadNode, kAlreadyExists,
    kTcpError, kNoDeviceId, kNoDriver, kCanceled, kDeviceBusy, kRemoteDeviceBusy, kNoConnectionId,
    kAccessDenied, kCommandInvalid, kMaxLimit, kInternalError, kDeviceNotFound, kConnectionNotFound, kNodeBad,
    kNodeCantChat, kNodeOffline,
    // Members of hello, login and the requests
    kProto, kPing, kReason, kEmail, kHid, kAppVer, kOs, kSupported, kXNode, kUid, kNid, kDevid, kServer, kTime,
    kXBanners, kXAccs, kName, kCsr, kCertificate, kInvite3, kInvid, kNidServer, kNidClient, kZip, kRestore,
    kLink, kCid, kChid, kPeerNid, kPeerCrt, kUse, kParams, kKeepdev, kRedid, kTcpAddr, kUdpAddr, kRdpAddr,
    kRole, kSymmetricKey, kSslCrtOther, kDuration, kPhase, kSt, kReason, kMulticonn, kTeam,
    // Members of the login and of its "os" object
    kKind, kName, kVer, kBits,
    // Members of node-information differences
    kDiff, kNode, kConns,
    // Members of the account information
    kUid, kDiff, kAccs, kRev, kEmail, kLvl, kNodes, kConns, kInvites, kMulticonn, kTeam,
    // Members of a node entry
    kSt, kName, kDevs, kAddr, kRdp, kUdp, kSslCrtNo, kEip, kDirect,
    // Members of a device entry
    kSt, kInfo, kName, kNick, kKind, kUsb, kTimeout, kMkn, kLoc, kCls, kVid, kPid, kRev,
    // Members of a connection entry
    kNidServer, kNidClient, kUidClient, kDevid, kLink, kRedid, kZip, kRestore, kKeepdev, kSt, kName,
    // Members of invitation entries
    kDevid, kTouid, kNid, kDevid, kTo,
    // Members of the multi-connection lists
    kDiff, kAllow, kDeny, kVid, kPid, kRev, kFunc, kSt,
    // Members of the account team information
    kDiff, kName, kM, kSt, kNick, kEmail, kName,
    // Members of the banners
    kDiff, kBanners, kValid,
    // Capability words of "supported"
    kChandev, kKeepdev, kMulticonn, kBwlist, kSubacc,
    // Link words
    kDirect, kUdp, kRedirector, kRdp, kDirect1, kDirect2,
    // Channel uses
    kChat, kDev, kReconnectDev,
    // Roles and phases
    kAccept, kConnected, kDisconnected, kAborted, kDisconnect,
    // System names
    kWindows, kOSX, kLinux,
    // Node states, device states, device kinds, relay and channel kinds
    kOnl, kOff, kDel, kOnl, kOff, kDel, kLok, kUsb, kSer, kRedirector, kRdp,
    // Compression words
    kNo, kLz4, kZlib,
    // Connection and invitation states
    kShared, kReconnecting, kDeleted, kAccepted, kDeleted, kDel, kOk, kDel,
};
// Worked out by the compiler as the array's bytes over those of one pointer, so it follows each
// added entry; the number at the end of the line does not and has to be changed by hand.
inline constexpr size_t kVocabularySize = sizeof(kVocabulary) / sizeof(kVocabulary[0]);  // 224

}  // namespace nexalis::master
