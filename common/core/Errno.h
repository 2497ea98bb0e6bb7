// Error numbers that travel between components and peers are the macOS errno
// values on every platform (EPIPE 32, EAGAIN 35, ENOTSOCK 38, ECONNABORTED 53,
// ECONNRESET 54, ETIMEDOUT 60, ENOSYS 78, ...). Native errno values are
// translated at the socket and system-call boundary with ToWire and back with
// FromWire before any text lookup.
#pragma once

namespace nexalis::Compat {

// Well-known wire values, named so the logic never carries bare numbers.
enum WireErrno : int {
  kEPERM = 1,
  kENOENT = 2,
  kEINTR = 4,
  kEIO = 5,
  kEBADF = 9,
  kEDEADLK = 11,  // Linux uses 11 for EAGAIN and 35 for EDEADLK
  kENOMEM = 12,
  kEACCES = 13,
  kEBUSY = 16,
  kEEXIST = 17,
  kEINVAL = 22,
  kEPIPE = 32,
  kEAGAIN = 35,
  kEINPROGRESS = 36,
  kEALREADY = 37,
  kENOTSOCK = 38,
  kEMSGSIZE = 40,
  kENOTSUP = 45,
  kEADDRINUSE = 48,
  kEADDRNOTAVAIL = 49,
  kENETDOWN = 50,
  kENETUNREACH = 51,
  kECONNABORTED = 53,
  kECONNRESET = 54,
  kENOBUFS = 55,
  kEISCONN = 56,
  kENOTCONN = 57,
  kESHUTDOWN = 58,
  kETIMEDOUT = 60,
  kECONNREFUSED = 61,
  kEHOSTDOWN = 64,
  kEHOSTUNREACH = 65,
  kENOSYS = 78,
  kECANCELED = 89,
  kEOPNOTSUPP = 102,
};

// Native (this platform's) errno -> wire value. Values without a macOS
// counterpart are returned unchanged. Linux has one value for ENOTSUP and
// EOPNOTSUPP; it goes out as EOPNOTSUPP (102), and both come back as it.
int ToWire(int native_errno);

// Wire value -> native errno, for text lookups and system calls.
int FromWire(int wire_errno);

}  // namespace nexalis::Compat
