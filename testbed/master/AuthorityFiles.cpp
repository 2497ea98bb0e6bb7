/*
 * Loads a certificate authority from a certificate file and a key file, or makes a new one and
 * saves it to them, on top of two helpers that read and write whole files. Whether the certificate
 * file exists decides between the two ways. Errors come back as text built from errno, in one
 * string for files that cannot be used and in another for files that cannot be written.
 */
#include "testbed/master/AuthorityFiles.h"

#include <fcntl.h>
#include <unistd.h>

#include <cerrno>
#include <cstring>

namespace nexalis::testbed {

namespace {

// Relies on the GNU form of strerror_r, which returns the text and may leave buffer unused.
std::string Reason(int error) {
  char buffer[256];
  return strerror_r(error, buffer, sizeof(buffer));
}

}  // namespace

bool ReadWholeFile(const std::string& path, std::string& text, std::string& error) {
  const int fd = open(path.c_str(), O_RDONLY | O_CLOEXEC);
  if (fd < 0) {
    error = Reason(errno);
    return false;
  }
  text.clear();
  char buffer[65536];
  ssize_t got = 0;
  while ((got = read(fd, buffer, sizeof(buffer))) > 0) text.append(buffer, static_cast<size_t>(got));
  // close may change errno, so the value from read is kept first.
  const int reason = errno;
  close(fd);
  if (got < 0) error = Reason(reason);
  return got == 0;
}

bool WriteWholeFile(const std::string& path, const std::string& text, mode_t mode, std::string& error) {
  const int fd = open(path.c_str(), O_WRONLY | O_CREAT | O_TRUNC | O_CLOEXEC, mode);
  bool written = fd >= 0;
  // write may take fewer bytes than asked, so each round goes on from done; an empty text skips
  // the loop.
  for (size_t done = 0; written && done < text.size();) {
    const ssize_t put = write(fd, text.data() + done, text.size() - done);
    if (put <= 0) written = false;
    else done += static_cast<size_t>(put);
  }
  if (!written) error = Reason(errno);
  if (fd >= 0 && close(fd) != 0 && written) {
    error = Reason(errno);
    written = false;
  }
  return written;
}

std::unique_ptr<Authority> LoadOrMakeAuthority(const std::string& caCert, const std::string& caKey,
                                               std::string& refusal, std::string& failure) {
  std::string error;
  if (!caCert.empty() && access(caCert.c_str(), F_OK) == 0) {
    std::string certificate, key;
    if (!ReadWholeFile(caCert, certificate, error)) {
      refusal = "cannot read " + caCert + ": " + error;
      return nullptr;
    }
    if (!ReadWholeFile(caKey, key, error)) {
      refusal = "cannot read " + caKey + ": " + error;
      return nullptr;
    }
    auto authority = std::make_unique<Authority>(certificate, key);
    if (!authority->Valid()) {
      refusal = caCert + " and " + caKey + " do not hold a certificate and its key";
      return nullptr;
    }
    return authority;
  }
  auto authority = std::make_unique<Authority>();
  // Without a certificate path the authority stays in memory and caKey is not looked at.
  if (caCert.empty()) return authority;
  if (!WriteWholeFile(caCert, authority->Pem(), 0644, error)) {
    failure = "cannot write the authority's certificate to " + caCert + ": " + error;
    return nullptr;
  }
  if (!WriteWholeFile(caKey, authority->KeyPem(), 0600, error)) {
    failure = "cannot write the authority's key to " + caKey + ": " + error;
    unlink(caCert.c_str());  // never a certificate without its key for the next start
    return nullptr;
  }
  return authority;
}

}  // namespace nexalis::testbed
