// What the link benchmarks share: both ends of a link, and the certificate
// contexts of the two nodes at its ends, issued by one test authority that
// is made once per program.
#pragma once

#include <cstdint>
#include <string>

#include "common/io/Transport.h"
#include "common/ssl/SSL.h"
#include "tests/support/TestPKI.h"

namespace bench {

// Both ends of one link.
struct Link {
  nexalis::IO::Transport::Ptr server;
  nexalis::IO::Transport::Ptr client;
};

// The program's test authority, made on first use; by then the TLS library
// is initialised and trusts it.
inline const nexalis::Testing::TestCA& TestAuthority() {
  static const nexalis::Testing::TestCA* const ca = [] {
    nexalis::SSL::Initialize();
    auto* made = new nexalis::Testing::TestCA();
    nexalis::SSL::SetRootCA(made->pem);
    return made;
  }();
  return *ca;
}

// A context that presents a certificate of the test authority for this node.
inline nexalis::SSL::Context NodeContext(int64_t serial, const std::string& commonName) {
  nexalis::Testing::CertSpec spec;
  spec.commonName = commonName;
  spec.serial = serial;
  return nexalis::SSL::CreateContext(TestAuthority().Identity(spec), "", true);
}

}  // namespace bench
