#include "common/ssl/SSL.h"

#include "common/settings/Global.h"

#include "tests/support/LogLines.h"
#include "tests/support/TestPKI.h"

#include <gtest/gtest.h>
#include <openssl/pem.h>
#include <sys/stat.h>

#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <functional>

namespace nexalis::SSL {
namespace {

using Testing::CertSpec;
using Testing::LogCapture;
using Testing::TestCA;

class SSLTest : public ::testing::Test {
 protected:
  static void SetUpTestSuite() {
    Initialize();
    ca_ = new TestCA();
  }
  static void TearDownTestSuite() {
    delete ca_;
    ca_ = nullptr;
    Cleanup();
  }
  void SetUp() override {
    SetRootCA(ca_->pem);
    LogCapture::Get().Clear();
  }
  static CertSpec Node(int64_t serial = 4711) {
    CertSpec spec;
    spec.commonName = std::to_string(serial);
    spec.serial = serial;
    return spec;
  }
  static TestCA* ca_;
};
TestCA* SSLTest::ca_ = nullptr;

// Every outcome of ValidateIdentity, with the texts that name the reason.
TEST_F(SSLTest, ValidateIdentityOutcomes) {
  TestCA foreign("Foreign Root");
  const std::string good = ca_->Identity(Node());

  CertSpec expired = Node();
  expired.notBeforeOffset = -7200;
  expired.notAfterOffset = -60;
  CertSpec early = Node();
  early.notBeforeOffset = 3600;

  // Wrong key: the certificate of one key with another key.
  Testing::KeyPtr other = Testing::MakeKey();
  const std::string certsOnly = good.substr(0, good.find("-----BEGIN PRIVATE KEY-----"));
  const std::string wrongKey = certsOnly + Testing::Pem(other.get());

  // Forged chain: a leaf naming the root as issuer, signed by another key.
  Testing::KeyPtr leafKey = Testing::MakeKey();
  Testing::KeyPtr forger = Testing::MakeRsaKey();
  Testing::CertPtr forged = Testing::MakeCert(Node(), leafKey.get(), ca_->cert.get(), forger.get());
  const std::string forgedIdentity = Testing::Pem(forged.get()) + ca_->pem + Testing::Pem(leafKey.get());

  struct Case {
    const char* name;
    std::string identity;
    bool ok;
    const char* text;
  } cases[] = {
      {"valid", good, true, "Expire date: "},
      {"empty", "", false, "Failing due to: Empty identity"},
      {"expired", ca_->Identity(expired), false, "Failing due to: Certificate is expired"},
      {"not yet valid", ca_->Identity(early), false, "Failing due to: Certificate is expired"},
      {"no key", certsOnly, false, "failed to read private key"},
      {"wrong key", wrongKey, false, "failed to verify private key"},
      {"foreign root", foreign.Identity(Node()), false, "unexpected ca"},
      {"forged chain", forgedIdentity, false, "failed to verify x509_store (certificate signature failure)"},
      {"no certificate", Testing::Pem(other.get()), false, "failed to load x509"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    LogCapture::Get().Clear();
    EXPECT_EQ(ValidateIdentity(c.identity, true), c.ok);
    EXPECT_TRUE(Testing::Logged(c.text));
    if (!c.ok && !c.identity.empty()) {
      EXPECT_TRUE(Testing::Logged("Failing due to error: "));
    }
  }
}

// A leaf issued by a CA of the system's default trust, with our root merely
// appended, must not pass: only our root anchors a chain.
TEST_F(SSLTest, ValidateIdentityTrustsOnlyTheRoot) {
  TestCA other("Other Root");
  Testing::KeyPtr key = Testing::MakeKey();
  Testing::CertPtr leaf = Testing::MakeCert(Node(), key.get(), other.cert.get(), other.key.get());
  const std::string identity = Testing::Pem(leaf.get()) + other.pem + ca_->pem + Testing::Pem(key.get());
  EXPECT_FALSE(ValidateIdentity(identity, true));
  EXPECT_TRUE(Testing::Logged("failed to verify x509_store ("));
}

TEST_F(SSLTest, CreateContextOutcomes) {
  const std::string good = ca_->Identity(Node());
  const std::string certsOnly = good.substr(0, good.find("-----BEGIN PRIVATE KEY-----"));
  Testing::KeyPtr other = Testing::MakeKey();

  EXPECT_FALSE(CreateContext("", "", true));
  EXPECT_TRUE(Testing::Logged("bad arguments"));
  LogCapture::Get().Clear();
  EXPECT_FALSE(CreateContext(good, "example.test", true));
  EXPECT_TRUE(Testing::Logged("bad arguments"));

  LogCapture::Get().Clear();
  EXPECT_FALSE(CreateContext(certsOnly, "", true));
  EXPECT_TRUE(Testing::Logged("Failed to load Identity"));

  LogCapture::Get().Clear();
  EXPECT_TRUE(CreateContext(certsOnly + Testing::Pem(other.get()), "", true));
  EXPECT_TRUE(Testing::Logged("SSL_CTX_use_PrivateKey failed: "));

  LogCapture::Get().Clear();
  Context ctx = CreateContext(good, "", true);
  ASSERT_TRUE(ctx);
  EXPECT_TRUE(LogCapture::Get().Lines().empty());
  EXPECT_EQ(SSL_CTX_get_verify_mode(ctx.get()), SSL_VERIFY_PEER | SSL_VERIFY_FAIL_IF_NO_PEER_CERT);
  EXPECT_EQ(SSL_CTX_get_ex_data(ctx.get(), 0), nullptr);
  EXPECT_EQ(SSL_CTX_get_verify_mode(CreateContext(good, "", false).get()), SSL_VERIFY_NONE);

  Context named = CreateContext(good, "", true, "master.example.test");
  ASSERT_TRUE(named);
  EXPECT_STREQ(static_cast<const char*>(SSL_CTX_get_ex_data(named.get(), 0)), "master.example.test");
  // Mended: a server name without verification would accept any server.
  LogCapture::Get().Clear();
  EXPECT_FALSE(CreateContext(good, "", false, "master.example.test"));
  EXPECT_TRUE(Testing::Logged("bad arguments"));

  SetRootCA("");
  LogCapture::Get().Clear();
  EXPECT_FALSE(CreateContext(good, "", true));
  EXPECT_TRUE(Testing::Logged("Failed to load CA certificate"));
  EXPECT_TRUE(Testing::Logged("Unable to add CA to SSL_CTX"));
}

// "cacert.pem" extends a host-checking context only when root owns it and its
// folder and nobody else may write them.
TEST_F(SSLTest, HostCheckingContextAndCABundle) {
  const auto root = std::filesystem::temp_directory_path() / ("ssl_test_" + std::to_string(getpid()));
  std::filesystem::remove_all(root);
  const auto dir = root / std::string(kDataDirectory).substr(1);
  std::filesystem::create_directories(dir);
  setenv("TARVELON_ROOT", root.c_str(), 1);

  Context ctx = CreateContext("", "accounts.example.test", true);
  ASSERT_TRUE(ctx);
  EXPECT_TRUE(Testing::Logged("Unable to add Mozilla's root CAs to SSL_CTX"));
  EXPECT_STREQ(static_cast<const char*>(SSL_CTX_get_ex_data(ctx.get(), 0)), "accounts.example.test");

  TestCA bundle("Bundle Root");
  const auto file = dir / kCABundleName;
  std::ofstream(file) << bundle.pem;
  chmod(dir.c_str(), 0755);
  chmod(file.c_str(), 0644);
  LogCapture::Get().Clear();
  EXPECT_TRUE(CreateContext("", "accounts.example.test", true));
  EXPECT_FALSE(Testing::Logged("Unable to add Mozilla's root CAs to SSL_CTX"));
  if (geteuid() == 0) {
    chmod(file.c_str(), 0666);
    LogCapture::Get().Clear();
    EXPECT_TRUE(CreateContext("", "accounts.example.test", true));
    EXPECT_TRUE(Testing::Logged("Unable to add Mozilla's root CAs to SSL_CTX"));
    chmod(file.c_str(), 0644);
    chmod(dir.c_str(), 0777);
    LogCapture::Get().Clear();
    EXPECT_TRUE(CreateContext("", "accounts.example.test", true));
    EXPECT_TRUE(Testing::Logged("Unable to add Mozilla's root CAs to SSL_CTX"));
  }
  unsetenv("TARVELON_ROOT");
  std::filesystem::remove_all(root);
}

TEST_F(SSLTest, CreateContextDH) {
  for (int bits : {0, -1}) {
    Context ctx = CreateContextDH(bits);
    ASSERT_TRUE(ctx);
    EXPECT_EQ(SSL_CTX_get_max_proto_version(ctx.get()), TLS1_2_VERSION);
  }
  for (int bits : {1024, 2048}) EXPECT_TRUE(CreateContextDH(bits)) << bits;
  EXPECT_FALSE(CreateContextDH(100000));
  EXPECT_TRUE(Testing::Logged("DH failed"));
}

TEST_F(SSLTest, GenerateCSRParsesBack) {
  std::string csr, key;
  EXPECT_EQ(GenerateCSR(2048, "node of test", "someone@example.test", csr, key), 0);
  ASSERT_FALSE(csr.empty());
  ASSERT_FALSE(key.empty());
  EXPECT_EQ(csr.rfind("-----BEGIN CERTIFICATE REQUEST-----\n", 0), 0u);
  EXPECT_EQ(key.rfind("-----BEGIN PRIVATE KEY-----\n", 0), 0u);

  BIO* in = BIO_new_mem_buf(csr.data(), static_cast<int>(csr.size()));
  X509_REQ* request = PEM_read_bio_X509_REQ(in, nullptr, nullptr, nullptr);
  BIO_free(in);
  ASSERT_NE(request, nullptr);
  PrivateKey parsed(key);
  ASSERT_TRUE(parsed.loaded);
  EXPECT_EQ(EVP_PKEY_get_bits(parsed.key), 2048);
  EXPECT_EQ(EVP_PKEY_get_base_id(parsed.key), EVP_PKEY_RSA);
  EVP_PKEY* pub = X509_REQ_get0_pubkey(request);
  EXPECT_EQ(EVP_PKEY_eq(pub, parsed.key), 1);
  EXPECT_EQ(X509_REQ_verify(request, pub), 1);
  EXPECT_EQ(X509_REQ_get_signature_nid(request), NID_sha256WithRSAEncryption);

  X509_NAME* subject = X509_REQ_get_subject_name(request);
  ASSERT_EQ(X509_NAME_entry_count(subject), 2);
  EXPECT_EQ(OBJ_obj2nid(X509_NAME_ENTRY_get_object(X509_NAME_get_entry(subject, 0))), NID_description);
  EXPECT_EQ(OBJ_obj2nid(X509_NAME_ENTRY_get_object(X509_NAME_get_entry(subject, 1))), NID_pkcs9_emailAddress);
  char text[256] = {};
  X509_NAME_get_text_by_NID(subject, NID_description, text, sizeof(text));
  EXPECT_STREQ(text, "node of test");
  X509_NAME_get_text_by_NID(subject, NID_pkcs9_emailAddress, text, sizeof(text));
  EXPECT_STREQ(text, "someone@example.test");
  STACK_OF(X509_EXTENSION)* extensions = X509_REQ_get_extensions(request);
  EXPECT_EQ(sk_X509_EXTENSION_num(extensions), 0);
  sk_X509_EXTENSION_pop_free(extensions, X509_EXTENSION_free);
  X509_REQ_free(request);

  std::string csr2 = "unchanged", key2 = "unchanged";
  EXPECT_EQ(GenerateCSR(100, "x", "y", csr2, key2), 0);
  EXPECT_EQ(csr2, "unchanged");
  EXPECT_EQ(key2, "unchanged");
  EXPECT_TRUE(Testing::Logged("error: "));
}

TEST_F(SSLTest, CertificateReaders) {
  struct Case {
    int type;
    const char* text;
    time_t expected;
  } cases[] = {
      {V_ASN1_UTCTIME, "491231235959Z", 2524607999},
      {V_ASN1_UTCTIME, "500101000000Z", -631152000},
      {V_ASN1_GENERALIZEDTIME, "20240229120000Z", 1709208000},
  };
  for (const auto& c : cases) {
    ASN1_TIME* t = ASN1_STRING_type_new(c.type);
    ASN1_STRING_set(t, c.text, -1);
    struct tm parts {};
    EXPECT_EQ(DecodeASN1Time(t, &parts), c.expected) << c.text;
    ASN1_STRING_free(t);
  }
  // A truncated text is read as far as it goes, never past its end.
  ASN1_TIME* shortTime = ASN1_STRING_type_new(V_ASN1_UTCTIME);
  ASN1_STRING_set(shortTime, "4912", -1);
  struct tm parts {};
  DecodeASN1Time(shortTime, &parts);
  EXPECT_EQ(parts.tm_year, 2049 - 1900);
  EXPECT_EQ(parts.tm_mon, 11);
  ASN1_STRING_free(shortTime);

  CertSpec spec = Node(99);
  spec.commonName = "node 99";
  const std::string identity = ca_->Identity(spec);
  time_t notBefore = 0, notAfter = 0;
  ASSERT_TRUE(GetCertificateValidity(identity, notBefore, notAfter));
  EXPECT_NEAR(static_cast<double>(notBefore), static_cast<double>(time(nullptr) - 3600), 5);
  EXPECT_EQ(GetCertificateExpiration(identity), notAfter);
  EXPECT_EQ(GetCertificateExpiration("garbage"), 0);
  std::string cn;
  EXPECT_TRUE(GetSubjectEntry(identity, "CN", cn));
  EXPECT_EQ(cn, "node 99");
  EXPECT_TRUE(GetSubjectEntry(identity, "2.5.4.3", cn));
  EXPECT_FALSE(GetSubjectEntry(identity, "description", cn));
  EXPECT_FALSE(GetSubjectEntry(identity, "no-such-field", cn));
}

TEST_F(SSLTest, SerialsThatDoNotFitCountAsNone) {
  Testing::KeyPtr key = Testing::MakeKey();
  struct Case {
    int64_t serial;
    int64_t expected;
  } cases[] = {{1, 1}, {(int64_t(1) << 62) + 5, (int64_t(1) << 62) + 5}, {0, 0}, {-5, 0}};
  for (const auto& c : cases) {
    CertSpec spec = Node();
    spec.serial = c.serial;
    Testing::CertPtr cert = Testing::MakeCert(spec, key.get(), ca_->cert.get(), ca_->key.get());
    EXPECT_EQ(GetSerial(cert.get()), c.expected) << c.serial;
  }
  // 2^64 + 1 does not fit a signed 64-bit number.
  Testing::CertPtr cert = Testing::MakeCert(Node(), key.get(), ca_->cert.get(), ca_->key.get());
  BIGNUM* big = nullptr;
  BN_dec2bn(&big, "18446744073709551617");
  BN_to_ASN1_INTEGER(big, X509_get_serialNumber(cert.get()));
  BN_free(big);
  EXPECT_EQ(GetSerial(cert.get()), 0);
}

// "root_ca_file" names the PEM file whose certificate replaces the built-in
// root; a file without a certificate leaves the root as it was.
TEST_F(SSLTest, RootCAFromSetting) {
  if (geteuid() != 0) GTEST_SKIP() << "the root CA file must belong to root";
  char dir_template[] = "/tmp/nx-rootca-XXXXXX";
  ASSERT_NE(mkdtemp(dir_template), nullptr);
  const std::filesystem::path root(dir_template);
  setenv("TARVELON_ROOT", root.c_str(), 1);
  const std::filesystem::path pem = root / "root.pem";
  const std::filesystem::path junk = root / "junk.pem";
  std::ofstream(pem) << ca_->pem;
  std::ofstream(junk) << "not a certificate";
  chmod(pem.c_str(), 0644);

  SetRootCA("");
  Settings::Global::Set(kRootCAFileSetting, pem.string(), true);
  Initialize();
  EXPECT_EQ(GetRootCA(), ca_->pem);

  Settings::Global::Set(kRootCAFileSetting, junk.string(), true);
  Initialize();
  EXPECT_EQ(GetRootCA(), ca_->pem);
  EXPECT_TRUE(Testing::Logged("No certificate in root CA file"));

  Settings::Global::Set(kRootCAFileSetting, std::string(), true);
  unsetenv("TARVELON_ROOT");
  std::filesystem::remove_all(root);
}

// Mended: the root CA file decides whom every link trusts, so it gets the
// check of "cacert.pem": it and its folder belong to root and nobody else
// may write them. It is opened once, not through a link, and read from the
// checked descriptor.
TEST_F(SSLTest, RootCAFileMustBeTrustworthy) {
  if (geteuid() != 0) GTEST_SKIP() << "ownership is changed with chown";
  TestCA other("Other Root");
  char dir_template[] = "/tmp/nx-rootca-XXXXXX";
  ASSERT_NE(mkdtemp(dir_template), nullptr);
  const std::filesystem::path dir(dir_template);
  const std::filesystem::path file = dir / "root.pem";
  const std::filesystem::path real = dir / "real.pem";
  auto reset = [&] {
    std::filesystem::remove(file);
    std::ofstream(file) << other.pem;
    chmod(file.c_str(), 0644);
    chmod(dir.c_str(), 0755);
  };
  struct Case {
    const char* name;
    std::function<void()> change;
    const char* text;  // nullptr: loaded
  } cases[] = {
      {"owned by root, 0644, folder 0755", [] {}, nullptr},
      {"file writable by others", [&] { chmod(file.c_str(), 0666); }, "others can write it"},
      {"file writable by its group", [&] { chmod(file.c_str(), 0664); }, "others can write it"},
      {"file of another user", [&] { ASSERT_EQ(chown(file.c_str(), 65534, 65534), 0); }, "it is not owned by root"},
      {"folder writable by others", [&] { chmod(dir.c_str(), 0777); }, "others can write its folder"},
      {"folder of another user", [&] { ASSERT_EQ(chown(dir.c_str(), 65534, 65534), 0); },
       "its folder is not owned by root"},
      {"symbolic link",
       [&] {
         std::filesystem::rename(file, real);
         std::filesystem::create_symlink(real, file);
       },
       "it is a symbolic link"},
      {"FIFO", [&] {
         std::filesystem::remove(file);
         ASSERT_EQ(mkfifo(file.c_str(), 0644), 0);
       },
       "it is not a regular file"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    reset();
    ASSERT_EQ(chown(dir.c_str(), 0, 0), 0);
    c.change();
    SetRootCA(ca_->pem);
    LogCapture::Get().Clear();
    EXPECT_EQ(LoadRootCAFile(file.string()), c.text == nullptr);
    EXPECT_EQ(GetRootCA(), c.text ? ca_->pem : other.pem);
    if (c.text) {
      EXPECT_TRUE(Testing::Logged("Refusing root CA file '" + file.string() + "': " + c.text));
    }
    std::filesystem::remove(real);
  }
  std::filesystem::remove_all(dir);
}

// "cacert.pem" is read the same way: a link in its place is not followed.
TEST_F(SSLTest, CABundleIsNotReadThroughALink) {
  if (geteuid() != 0) GTEST_SKIP() << "the bundle must belong to root";
  char dir_template[] = "/tmp/nx-bundle-XXXXXX";
  ASSERT_NE(mkdtemp(dir_template), nullptr);
  const std::filesystem::path root(dir_template);
  const auto dir = root / std::string(kDataDirectory).substr(1);
  std::filesystem::create_directories(dir);
  chmod(dir.c_str(), 0755);
  TestCA bundle("Bundle Root");
  const auto real = dir / "real.pem";
  std::ofstream(real) << bundle.pem;
  chmod(real.c_str(), 0644);
  std::filesystem::create_symlink(real, dir / kCABundleName);
  setenv("TARVELON_ROOT", root.c_str(), 1);
  EXPECT_TRUE(CreateContext("", "accounts.example.test", true));
  EXPECT_TRUE(Testing::Logged("': it is a symbolic link"));
  EXPECT_TRUE(Testing::Logged("Unable to add Mozilla's root CAs to SSL_CTX"));
  unsetenv("TARVELON_ROOT");
  std::filesystem::remove_all(root);
}

}  // namespace
}  // namespace nexalis::SSL
