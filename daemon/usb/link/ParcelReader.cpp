/*
 * Turns a byte stream into parcels for a handler. Each ReadOne call reads an eight-byte header and
 * branches on its type: an acknowledgement is passed on number by number, a numbered prefix is
 * remembered while the loop reads the parcel embedded in it, and anything else is read as a body
 * and handed over. Bytes come in through Read, which also asks the handler whether this reader
 * still owns the stream. A failed Read leaves its reason in replaced_ or error_, so callers check
 * replaced_ right away to choose between a quiet stop and a failure.
 */
#include "daemon/usb/link/ParcelReader.h"

#include <algorithm>
#include <cstdio>
#include <cstring>

#include "daemon/usb/link/Parcel.h"
#include "usb/nuvo/LittleEndian.h"
#include "usb/nuvo/WUNP.h"

namespace nexalis::USB {

namespace le = nuvo::le;

namespace {

// Both values are widened to long long, so a length of 0x80000010 prints as 2147483664 and not as
// a negative number. A format that uses one value ignores the other.
std::string Format(const char* format, long long a, long long b) {
  char text[160];
  std::snprintf(text, sizeof text, format, a, b);
  return text;
}

}  // namespace

bool ParcelReader::Handler::OnPacket(uint32_t type, const uint8_t* header, nuvo::buffer data, uint64_t number) {
  nuvo::buffer body = nuvo::buffer::create(nuvo::kWunpHeaderBytes + data.size());
  std::memcpy(body.data(), header, nuvo::kWunpHeaderBytes);
  // A packet may be a header alone, and then there is nothing to append.
  if (!data.empty()) std::memcpy(body.data() + nuvo::kWunpHeaderBytes, data.data(), data.size());
  return OnParcel(type, std::move(body), number);
}

bool ParcelReader::ReadGrowing(nuvo::buffer& into, size_t before, size_t length) {
  // The body grows as its bytes come (doubling from kFirstBodyPieceBytes):
  // a peer that announces a large body and sends less makes the reader hold
  // no more than the first piece or twice what it sent.
  for (size_t have = before; have < length;) {
    // Offsets count from the start of the whole body, so a 600 KiB body is read up to 256, 512 and
    // then 600 KiB.
    const size_t next = std::min<size_t>(length, std::max(2 * have, kFirstBodyPieceBytes));
    // Not zeroed: every byte of a piece is read before anyone looks at it.
    if (have == before) {
      into = nuvo::buffer::createForOverwrite(next - before);
    } else {
      into->resize(next - before);
    }
    // The first piece began with the bytes before `into`.
    if (!Read(into.data() + (have - before), next - have, have == before ? before : 0)) return false;
    have = next;
  }
  return true;
}

bool ParcelReader::Read(void* buffer, size_t n, size_t counted) {
  replaced_ = false;
  int error = 0;
  const size_t got = source_.ReadExact(buffer, n, error);
  // Asked before the read's outcome is examined, so an error on a replaced stream ends quietly and
  // leaves error_ untouched.
  if (!handler_.StillCurrent()) {
    replaced_ = true;
    return false;
  }
  if (got < n || error != 0) {
    error_ = Format("socket error %lld or no data (%lld)", error, static_cast<long long>(counted + got));
    return false;
  }
  return true;
}

ParcelReader::Result ParcelReader::Fail(Result result, std::string text) {
  error_ = std::move(text);
  return result;
}

ParcelReader::Result ParcelReader::ReadOne() {
  uint64_t numbered = 0;
  for (;;) {
    uint8_t header[parcel::kHeaderBytes];
    if (!Read(header, sizeof header)) return replaced_ ? Result::kQuiet : Result::kFailure;
    handler_.OnHeader();
    const uint32_t type = le::load32(header);
    const uint32_t length = le::load32(header + 4);

    if (type == parcel::kTypeAck) {
      if (length < parcel::kNumberBytes || length % parcel::kNumberBytes != 0) {
        return Fail(Result::kFailure, "wrong size for numbered ack");
      }
      if (length > parcel::kMaxBodyBytes) {
        return Fail(Result::kProtocolError,
                    Format("acknowledgement of %lld bytes is over the limit of %lld", length,
                           static_cast<long long>(parcel::kMaxBodyBytes)));
      }
      // Read in small pieces: no allocation for any length.
      uint8_t numbers[64 * parcel::kNumberBytes];
      // At most 64 numbers are read per turn; 100 numbers take one piece of 512 bytes and one of
      // 288.
      for (size_t left = length; left > 0;) {
        const size_t piece = std::min(left, sizeof numbers);
        if (!Read(numbers, piece)) return replaced_ ? Result::kQuiet : Result::kFailure;
        for (size_t at = 0; at < piece; at += parcel::kNumberBytes) {
          const uint64_t number = le::load64(numbers + at);
          // Numbers ahead of a zero have already reached the handler by now.
          if (number == 0) return Fail(Result::kProtocolError, "we don't expect number 0");
          handler_.OnAcknowledged(number);
        }
        left -= piece;
      }
      return Result::kContinue;
    }

    if (type == parcel::kTypeNumbered) {
      uint8_t number[parcel::kNumberBytes];
      if (!Read(number, sizeof number)) return replaced_ ? Result::kQuiet : Result::kFailure;
      const uint64_t value = le::load64(number);
      if (value == 0) return Fail(Result::kProtocolError, "we don't expect number 0");
      if (handler_.OnNumbered(value) == Number::kRefused) {
        return Fail(Result::kProtocolError, Format("parcel number %llu is too far ahead of the first missing one",
                                                   static_cast<long long>(value), 0));
      }
      // Handed on with the embedded parcel; zero stands for no prefix, which is why a prefix may
      // not carry it.
      numbered = value;
      continue;  // the embedded parcel's header follows
    }

    if (length > parcel::kMaxBodyBytes) {
      return Fail(Result::kProtocolError,
                  Format("parcel body of %lld bytes is over the limit of %lld", length,
                         static_cast<long long>(parcel::kMaxBodyBytes)));
    }
    // The minimum length also keeps the header read inside this parcel and the data size from
    // wrapping below zero.
    if (parcel::Classify(type, length) == parcel::Dispatch::kPacket &&
        (type & (parcel::kFlagEnciphered | parcel::kFlagCompressed)) == 0 && length >= nuvo::kWunpHeaderBytes) {
      // The packet's header apart, its data straight into a buffer of its own.
      uint8_t header[nuvo::kWunpHeaderBytes];
      if (!Read(header, sizeof header)) return replaced_ ? Result::kQuiet : Result::kFailure;
      nuvo::buffer data = nuvo::buffer::create();
      if (!ReadGrowing(data, sizeof header, length)) return replaced_ ? Result::kQuiet : Result::kFailure;
      // The header lives on this stack frame, so a handler must copy what it wants to keep.
      return handler_.OnPacket(type, header, std::move(data), numbered) ? Result::kContinue : Result::kQuiet;
    }
    nuvo::buffer body = nuvo::buffer::create();
    if (!ReadGrowing(body, 0, length)) return replaced_ ? Result::kQuiet : Result::kFailure;
    return handler_.OnParcel(type, std::move(body), numbered) ? Result::kContinue : Result::kQuiet;
  }
}

}  // namespace nexalis::USB
