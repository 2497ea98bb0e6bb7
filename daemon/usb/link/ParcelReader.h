// Reads parcels from a byte stream, one at a time, and hands what it finds
// to a handler: acknowledged numbers, numbered prefixes, and parcels with
// their (still enciphered or compressed) bodies. It knows nothing of
// sockets: the stream is a Source that reads exactly n bytes, so the
// transport's reader thread and the fuzz target drive the same code.
//
// Every length is checked before anything is read or allocated: a body or
// acknowledgement above parcel::kMaxBodyBytes is a protocol error. A body's
// buffer grows with the bytes that arrive, not with the length announced.
#pragma once

#include <cstddef>
#include <cstdint>
#include <string>

#include "usb/nuvo/buffer.h"

namespace nexalis::USB {

class ParcelReader {
 public:
  // A body is read in pieces from this size on, each as large as what came
  // before it, so its buffer grows with the bytes that arrive. Above the
  // bodies of common transfers, which take one piece.
  static constexpr size_t kFirstBodyPieceBytes = 256 << 10;  // bytes

  class Source {
   public:
    virtual ~Source() = default;
    // Reads exactly n bytes into buffer; returns how many arrived (fewer on
    // an error or the end of the stream, with error set).
    virtual size_t ReadExact(void* buffer, size_t n, int& error) = 0;
  };

  // What the handler makes of a numbered prefix's number.
  enum class Number {
    kAccepted,  // read the embedded parcel
    kRefused,   // too far ahead of the first missing number: protocol error
  };

  class Handler {
   public:
    virtual ~Handler() = default;
    // Each header read (acknowledgements included).
    virtual void OnHeader() = 0;
    // False: a newer reader owns the stream; this one stops quietly.
    virtual bool StillCurrent() = 0;
    // One number of an acknowledgement.
    virtual void OnAcknowledged(uint64_t number) = 0;
    // A numbered prefix, before its embedded parcel is read.
    virtual Number OnNumbered(uint64_t number) = 0;
    // A parcel read whole, with its body as it came (empty when the length
    // is 0) and the number of its prefix (0: not numbered). A numbered
    // parcel counts as received only now, so one cut off in the middle is
    // neither acknowledged nor taken for received. False stops the reader
    // quietly.
    virtual bool OnParcel(uint32_t type, nuvo::buffer body, uint64_t number) = 0;
    // A plain request packet parcel (kind 0 or 1, neither enciphered nor
    // compressed, a body of at least nuvo::kWunpHeaderBytes), read as the
    // packet's header and its data in a buffer of its own, so the data
    // needs no copy out of the body. As OnParcel otherwise; by default the
    // two are joined and given to OnParcel.
    virtual bool OnPacket(uint32_t type, const uint8_t* header, nuvo::buffer data, uint64_t number);
  };

  enum class Result {
    kContinue,       // one parcel handled
    kFailure,        // the stream failed (short read, socket error, bad acknowledgement size)
    kQuiet,          // stopped quietly (replaced stream, handler's choice)
    kProtocolError,  // the peer broke the protocol: end the connection
  };

  ParcelReader(Source& source, Handler& handler) : source_(source), handler_(handler) {}

  // Reads the next parcel (with its numbered prefix, if any).
  Result ReadOne();
  // The log line of the last failure or protocol error.
  const std::string& GetError() const { return error_; }

 private:
  // counted: bytes of the same piece read before, which a failure reports
  // with the bytes that arrived.
  bool Read(void* buffer, size_t n, size_t counted = 0);
  // Reads the body's bytes from `before` to `length` into `into`, which
  // grows as they come, in the pieces of the whole body; false on a failed
  // read.
  bool ReadGrowing(nuvo::buffer& into, size_t before, size_t length);
  Result Fail(Result result, std::string text);

  Source& source_;
  Handler& handler_;
  bool replaced_ = false;  // the last Read stopped because the stream was replaced
  std::string error_;
};

}  // namespace nexalis::USB
