// The account web service's vocabulary: request paths, form parameter names,
// feature words, protocol versions, answer keys and answer words
// (nexalis::IO::Protocol::HTTPS), and the outcome keys and words the library
// puts into command results (nexalis::IO::Protocol::JSON). Request builders
// and answer handlers use these names, never literals.
#pragma once

namespace nexalis::IO::Protocol::HTTPS {

// Request paths, written into the request line unchanged.
namespace url {
inline constexpr const char* add_node = "/nodes/add";
inline constexpr const char* add_node_by_key = "/nodes/addbykey";
inline constexpr const char* delete_node = "/nodes/delete";
inline constexpr const char* del_node_by_key = "/nodes/deletebykey";
inline constexpr const char* delete_all_nodes = "/nodes/deleteall";
inline constexpr const char* delete_all_nodes_by_key = "/nodes/deleteallbykey";
inline constexpr const char* version_info = "/version/info";
}  // namespace url

// Form parameter names.
namespace param {
inline constexpr const char* email = "email";
inline constexpr const char* password = "password";
inline constexpr const char* platform = "platform";
inline constexpr const char* name = "name";
inline constexpr const char* hid = "hid";
inline constexpr const char* kind = "kind";
inline constexpr const char* csr = "csr";
inline constexpr const char* supported = "supported";  // once per feature
inline constexpr const char* key = "key";
inline constexpr const char* lang = "lang";
inline constexpr const char* ver = "ver";
inline constexpr const char* timestamp = "timestamp";
inline constexpr const char* token = "token";  // the signature, always last
}  // namespace param

// Values of "supported": the features this client handles.
namespace feature {
inline constexpr const char* kind = "kind";
inline constexpr const char* bwlist = "bwlist";
inline constexpr const char* multiconn = "multiconn";
inline constexpr const char* subacc = "subacc";
inline constexpr const char* token1t = "token1t";
}  // namespace feature

// Values of "ver".
inline constexpr const char* v1 = "1";
inline constexpr const char* v4 = "4";

// Keys of the service's JSON answers.
namespace json {
inline constexpr const char* status = "status";
inline constexpr const char* certificate = "certificate";
inline constexpr const char* timestamp = "timestamp";
inline constexpr const char* user_email = "user_email";
inline constexpr const char* api_level = "level";
}  // namespace json

// Answer words of "status". The library acts on OK and NODE_EXISTS and
// passes every other word to its caller.
namespace astatus {
inline constexpr const char* OK = "OK";
inline constexpr const char* NODE_EXISTS = "NODE_EXISTS";
inline constexpr const char* KEY_UNKNOWN = "KEY_UNKNOWN";
inline constexpr const char* KEY_REVOKED = "KEY_REVOKED";
inline constexpr const char* KEY_DISABLED = "KEY_DISABLED";
inline constexpr const char* KEY_USED = "KEY_USED";
inline constexpr const char* wrong_platform = "wrong_platform";
inline constexpr const char* only_token_allowed = "only_token_allowed";
inline constexpr const char* disabled = "disabled";
inline constexpr const char* master_cant_login = "master_cant_login";
inline constexpr const char* node_blocked = "node_blocked";
}  // namespace astatus

namespace http_status_code {
inline constexpr unsigned OK = 200;
}  // namespace http_status_code

}  // namespace nexalis::IO::Protocol::HTTPS

namespace nexalis::IO::Protocol::JSON {

// Keys of the outcome objects of account operations.
namespace field {
inline constexpr const char* command = "command";
inline constexpr const char* tag = "tag";
inline constexpr const char* error = "error";
inline constexpr const char* http_status_code = "http_status_code";
inline constexpr const char* http_response = "http_response";
inline constexpr const char* http_error = "http_error";
}  // namespace field

// Outcome words of "error".
namespace error {
inline constexpr const char* ok = "OK";
inline constexpr const char* error = "ERROR";
inline constexpr const char* WRONG_VERSION = "WRONG_VERSION";
inline constexpr const char* unsupported_protocol = "unsupported_protocol";
inline constexpr const char* bad_certificate = "bad_certificate";
inline constexpr const char* http_status_error = "http_status_error";
inline constexpr const char* http_nojson_response = "http_nojson_response";
inline constexpr const char* http_connection_error = "http_connection_error";
inline constexpr const char* internal_error = "internal_error";
inline constexpr const char* wrong_local_time = "wrong_local_time";
inline constexpr const char* try_again = "try_again";
inline constexpr const char* pipe_error = "pipe_error";
}  // namespace error

}  // namespace nexalis::IO::Protocol::JSON
