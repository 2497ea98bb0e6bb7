/*
 * Tests the errno translation from three sides: pairs that map both ways, the literal numbers
 * behind the wire constants, and values with no partner of their own. Native values come from
 * <cerrno> and follow the platform, while the wire numbers stay fixed.
 */
#include "common/core/Errno.h"

#include <gtest/gtest.h>

#include <cerrno>
#include <map>

namespace nexalis::Compat {
namespace {

// Every row must hold in both directions, so ENOTSUP is absent: where it shares EOPNOTSUPP's
// native value, ToWire gives 102 and never 45.
TEST(Errno, WireAndNativeValuesMapBothWays) {
  struct Case {
    int wire;
    int native;
  } cases[] = {
      {kEPIPE, EPIPE},
      {kEAGAIN, EAGAIN},
      {kENOTSOCK, ENOTSOCK},
      {kECONNABORTED, ECONNABORTED},
      {kECONNRESET, ECONNRESET},
      {kETIMEDOUT, ETIMEDOUT},
      {kENOSYS, ENOSYS},
      {kEDEADLK, EDEADLK},  // 11 on the wire, EAGAIN's number here
      {kEPERM, EPERM},
      {kENOENT, ENOENT},
      {kEINTR, EINTR},
      {kEINVAL, EINVAL},
      {kEINPROGRESS, EINPROGRESS},
      {kEALREADY, EALREADY},
      {kEMSGSIZE, EMSGSIZE},
      {kEADDRINUSE, EADDRINUSE},
      {kEADDRNOTAVAIL, EADDRNOTAVAIL},
      {kENETDOWN, ENETDOWN},
      {kENETUNREACH, ENETUNREACH},
      {kENOBUFS, ENOBUFS},
      {kEISCONN, EISCONN},
      {kENOTCONN, ENOTCONN},
      {kESHUTDOWN, ESHUTDOWN},
      {kECONNREFUSED, ECONNREFUSED},
      {kEHOSTDOWN, EHOSTDOWN},
      {kEHOSTUNREACH, EHOSTUNREACH},
      {kECANCELED, ECANCELED},
      {kEOPNOTSUPP, EOPNOTSUPP},
      {62, ELOOP},
      {63, ENAMETOOLONG},
      {66, ENOTEMPTY},
      {100, EPROTO},
  };
  for (const auto& c : cases) {
    EXPECT_EQ(ToWire(c.native), c.wire) << "native " << c.native;
    EXPECT_EQ(FromWire(c.wire), c.native) << "wire " << c.wire;
  }
}

TEST(Errno, WireNumbersAreTheMacOSOnes) {
  // Written as literals because peers exchange the bare numbers; renumbering a constant would
  // break them.
  const std::map<int, int> expected = {{kEPIPE, 32},      {kEAGAIN, 35},     {kENOTSOCK, 38},
                                       {kECONNABORTED, 53}, {kECONNRESET, 54}, {kETIMEDOUT, 60},
                                       {kENOSYS, 78},     {kEDEADLK, 11},    {kENOTSUP, 45},
                                       {kEOPNOTSUPP, 102}};
  for (const auto& [constant, value] : expected) EXPECT_EQ(constant, value);
}

TEST(Errno, SharedNativeValuesAndUnknownValues) {
  EXPECT_EQ(ToWire(EWOULDBLOCK), kEAGAIN);
  EXPECT_EQ(FromWire(kENOTSUP), ENOTSUP);  // one native value for both
  // Values without a counterpart pass unchanged.
  EXPECT_EQ(ToWire(0), 0);
  EXPECT_EQ(FromWire(0), 0);
  // Negative values fall outside the 0 to 34 shortcut and match no row, so the lookup falls
  // through to its input.
  EXPECT_EQ(FromWire(-1), -1);
  EXPECT_EQ(FromWire(5000), 5000);
  EXPECT_EQ(ToWire(5000), 5000);
}

TEST(Errno, ValuesTheSystemSendsSurviveARoundTrip) {
  for (int wire : {11, 32, 35, 36, 37, 38, 45, 48, 49, 50, 51, 53, 54, 57, 60, 61, 64, 65, 78, 89, 102}) {
    // Zero would read as success.
    EXPECT_NE(FromWire(wire), 0) << wire;
    // On Linux 45 becomes ENOTSUP, whose number ToWire finds first in the 102 row. 11 survives
    // because it travels as EDEADLK, natively 35.
    EXPECT_EQ(ToWire(FromWire(wire)), wire == 45 ? 102 : wire) << wire;
  }
}

}  // namespace
}  // namespace nexalis::Compat
