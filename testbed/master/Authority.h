// The test certificate authority: made when a test or the demo starts (never
// stored in the source tree), it signs the test master server's own
// certificate and every node certificate, directly and without
// intermediates. Its certificate is the daemons' built-in root, in OpenSSL's
// canonical PEM layout.
#pragma once

#include <cstdint>
#include <memory>
#include <string>

namespace nexalis::testbed {

enum class KeyKind { kEc, kRsa2048 };

// Validity and key of an issued node certificate.
struct NodeProfile {
  long notBeforeOffset = -600;         // s from now
  long notAfterOffset = 86400L * 365;  // s from now
  KeyKind key = KeyKind::kEc;
};

class Authority {
 public:
  using KeyKind = testbed::KeyKind;
  using NodeProfile = testbed::NodeProfile;

  // An identity as a daemon stores it: the certificate, the authority's
  // certificate, then the private key.
  struct Issued {
    std::string certificate;  // the leaf, PEM
    std::string chain;        // the leaf, then the authority's certificate
    std::string key;          // PEM private key (empty for a signed request)
    std::string identity;     // chain + key
    int64_t serial = 0;
    std::string serialHex;    // lower-case hexadecimal, no leading zeros
  };

  // A new authority: RSA 2048-bit key, SHA-256, self-signed, CA:TRUE.
  Authority();
  // An authority from its PEM certificate and key; check Valid().
  Authority(const std::string& certificatePem, const std::string& keyPem);
  ~Authority();
  Authority(const Authority&) = delete;
  Authority& operator=(const Authority&) = delete;

  bool Valid() const;
  const std::string& Pem() const { return pem_; }
  std::string KeyPem() const;

  // The master server's certificate: CN "testbed-master", subjectAltName
  // DNS:dnsName, IP:127.0.0.1, IP:::1, extendedKeyUsage serverAuth.
  Issued IssueServer(const std::string& dnsName) const;
  // A node identity: CN the node id, "description" the hardware id,
  // "emailAddress" "_", usable as TLS client and server.
  Issued IssueNode(const std::string& nodeId, const std::string& hardwareId,
                   const NodeProfile& profile = NodeProfile()) const;
  // Signs a PEM certificate request for a node: CN the node id, the
  // request's "description" and "emailAddress", the request's key. Empty
  // chain when the request does not parse or its signature is wrong.
  Issued SignRequest(const std::string& requestPem, const std::string& nodeId,
                     const NodeProfile& profile = NodeProfile()) const;

  // The subject fields of a PEM certificate request; false when it does not
  // parse.
  static bool ReadRequestSubject(const std::string& requestPem, std::string& description, std::string& email,
                                 int& keyBits);
  // The node id of a certificate's common name ("100001" or
  // "node 100001"), and its "description"; false when it does not parse.
  static bool ReadNodeCertificate(const std::string& certificatePem, std::string& nodeId, std::string& description,
                                  int64_t& serial);

 private:
  struct Data;
  std::unique_ptr<Data> data_;
  std::string pem_;
};

}  // namespace nexalis::testbed
