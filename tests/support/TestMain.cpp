// The main of every test program: GoogleTest with the process-state keeper,
// so each test starts from the state a fresh process would give it.
#include <gmock/gmock.h>
#include <gtest/gtest.h>
#include <openssl/crypto.h>

#include "tests/support/ProcessState.h"

int main(int argc, char** argv) {
  // As in the daemon: the TLS library's state stays until the process is
  // gone. A detached thread (a connection's hand-over or connector) may still
  // end a handshake while the program exits; with the library's exit clean-up
  // it would use freed state, or find its thread key deleted and leave its
  // error queue (904 bytes) behind for the leak check.
  OPENSSL_init_crypto(OPENSSL_INIT_NO_ATEXIT, nullptr);
  ::testing::InitGoogleMock(&argc, argv);
  nexalis::Testing::InstallProcessStateKeeper();
  return RUN_ALL_TESTS();
}
