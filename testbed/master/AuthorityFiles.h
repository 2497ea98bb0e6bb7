// The certificate authority of a testbed program's --ca-cert/--ca-key
// files (the test master server and the account web service double share
// one), and the whole-file reads and writes behind it.
#pragma once

#include <sys/types.h>

#include <memory>
#include <string>

#include "testbed/master/Authority.h"

namespace nexalis::testbed {

// The whole file, or false with the reason.
bool ReadWholeFile(const std::string& path, std::string& text, std::string& error);
// Writes the whole file (made with `mode` when new), or false with the reason.
bool WriteWholeFile(const std::string& path, const std::string& text, mode_t mode, std::string& error);

// Read from the two files when the certificate file exists; otherwise made
// now and, when caCert is not empty, written there (never a certificate
// without its key). Null with the reason in `refusal` when the files are
// unreadable or hold no certificate and key (a bad argument), or in
// `failure` when the new authority cannot be written.
std::unique_ptr<Authority> LoadOrMakeAuthority(const std::string& caCert, const std::string& caKey,
                                               std::string& refusal, std::string& failure);

}  // namespace nexalis::testbed
