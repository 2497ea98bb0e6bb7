// Stand-in for the system preferences (any-user or current-user scope, always
// for the current host). One JSON object per domain and scope is kept in a
// file under the system root; values stay typed (strings, numbers, booleans).
//
// Like the system's API, the process keeps a cache per store: CopyValue reads
// the cache (loading it on first use), SetValue changes it and marks the key
// pending, and Synchronize writes the pending keys and re-reads the file so
// that values written meanwhile by another process are seen. A write takes an
// exclusive file lock, re-reads the file, applies the pending keys on top and
// replaces the file atomically (temporary file and rename), so two processes
// writing different keys lose nothing.
//
// The store may hold secrets (private keys, proxy passwords): its directory is
// created 0700 and its files 0600, and a store file or store directory that
// another user can change (group or other write bits, or owned by someone
// other than this user or root) is refused: the store reads as empty and is
// never written.
//
// A store file that does not parse, or is no JSON object, is damaged (an
// interrupted write, a full disk, a hand edit): before anything can write
// over it, the damaged file is kept beside it under a dated name
// ("<domain>.json.damaged-YYYYMMDD-HHMMSS"), and of a store cut short the
// members that stand whole are read; the rest lives only in the kept copy.
// Each damaged file is reported once per process (TakeDamageReports), and
// every other problem once while it lasts (TakeProblemReports), for the
// program to log once its logging is set up.
#pragma once

#include <json/value.h>

#include <optional>
#include <string>
#include <vector>

namespace nxplatform {

class Preferences {
 public:
  enum class Scope { kAnyUser, kCurrentUser };

  // The store file of a domain and scope:
  //   any user:     <root>/Library/Preferences/ByHost/<domain>.json
  //   current user: <root><home>/Library/Preferences/ByHost/<domain>.json
  // Empty for a domain that is not a plain file name.
  static std::string StorePath(const std::string& domain, Scope scope);

  // The cached value of the key, with pending changes applied; nullopt when
  // there is none.
  static std::optional<Json::Value> CopyValue(const std::string& key, const std::string& domain,
                                              Scope scope);

  // Sets (or with a null value removes) the key in the cache and marks it
  // pending until the next successful Synchronize. False for a value that is
  // not a string, number or boolean.
  static bool SetValue(const std::string& key, const Json::Value& value, const std::string& domain,
                       Scope scope);

  // Writes the pending keys (when there are any) and re-reads the store.
  // False when the store could not be read or written; pending keys then stay
  // pending.
  static bool Synchronize(const std::string& domain, Scope scope);

  // Keeps the store file as it stands beside it under a dated name (a hard
  // link, else a private copy), unless an identical copy is kept there
  // already. The path of the kept copy; empty when there is no store file or
  // it cannot be kept (the reason on standard error).
  static std::string KeepCopy(const std::string& domain, Scope scope);

  // The damaged store files met since the last call, one line each: the
  // file, what is wrong with it, how many members were read and where the
  // damaged file is kept.
  static std::vector<std::string> TakeDamageReports();

  // Every other problem met with a store: a store file or folder refused
  // (its settings are not read), a value that is no string, number or
  // boolean (ignored), a file that cannot be read or written. Each is said
  // on standard error once, and kept once for the program's log, until the
  // store reads without it (then it is said again when it comes back).
  struct Problem {
    bool error;        // false: a warning (a value ignored)
    std::string text;  // names the file and the problem
  };
  // The problems said since the last call.
  static std::vector<Problem> TakeProblemReports();

  // The members of a JSON object text cut short: the object up to its last
  // complete top-level member (deep false) or, closing every open object
  // and array, up to the last complete member at any depth (deep true); an
  // object or array opened after it is left out, not kept empty.
  // False when no such prefix parses (nothing stands whole).
  static bool SalvageObject(const std::string& text, bool deep, Json::Value& object);
};

}  // namespace nxplatform
