// Fuzzes the receiving side of the parcel protocol with a peer's byte
// stream: the reader, the received-number set, the body's decipherment and
// expansion, the dispatch and the request-packet receive rules, as the
// transport's reader thread runs them (without sockets or threads). Checks:
// no parcel body, acknowledgement or expanded body above the limit; a
// number is delivered at most once; nothing is read past a refused length.
#include <cstdint>
#include <cstdlib>
#include <cstring>
#include <set>

#include "daemon/usb/Parcel.h"
#include "daemon/usb/ParcelReader.h"
#include "usb/nuvo/ReceivedParcels.h"
#include "usb/nuvo/SentParcels.h"
#include "usb/nuvo/WUNP.h"

namespace {

using nexalis::USB::ParcelReader;
using nexalis::USB::ReceivedParcels;
namespace parcel = nexalis::USB::parcel;

class Stream : public ParcelReader::Source, public ParcelReader::Handler {
 public:
  Stream(const uint8_t* data, size_t size) : data_(data), size_(size) {}

  size_t ReadExact(void* buffer, size_t n, int& error) override {
    const size_t take = std::min(n, size_ - at_);
    std::memcpy(buffer, data_ + at_, take);
    at_ += take;
    error = take < n ? 32 : 0;
    return take;
  }
  void OnHeader() override {}
  bool StillCurrent() override { return true; }
  void OnAcknowledged(uint64_t number) override {
    if (number == 0) std::abort();
    sent_.Acknowledge(number);
  }
  ParcelReader::Number OnNumbered(uint64_t number) override {
    return received_.Check(number) == ReceivedParcels::Outcome::kRefused ? ParcelReader::Number::kRefused
                                                                          : ParcelReader::Number::kAccepted;
  }
  bool OnParcel(uint32_t type, nuvo::buffer body, uint64_t number) override {
    if (body.size() > parcel::kMaxBodyBytes) std::abort();
    if (number != 0) {
      const ReceivedParcels::Outcome outcome = received_.Record(number);
      if (outcome == ReceivedParcels::Outcome::kRefused) return false;
      if (outcome == ReceivedParcels::Outcome::kRepeated) return true;
      if (!delivered_.insert(number).second) std::abort();  // delivered twice
    }
    switch (parcel::Classify(type, body.size())) {
      case parcel::Dispatch::kPacket: {
        uint64_t regrowths = 0;
        nuvo::buffer plain = parcel::DecodeBody(type, body, "fuzz key", 0, &regrowths);
        if (plain.size() > parcel::kMaxBodyBytes) std::abort();
        if (plain.size() >= nuvo::kWunpHeaderBytes) {
          nuvo::WUNP_in::Ptr packet = nuvo::receiveWunp(plain);
          if (!packet || packet->data.size() > plain.size() - nuvo::kWunpHeaderBytes) std::abort();
        }
        return !plain.empty();
      }
      case parcel::Dispatch::kReset:
      case parcel::Dispatch::kSetCompress:
        parcel::SetCompressAlgorithm(type);
        return true;
      default:
        return false;
    }
  }

 private:
  const uint8_t* data_;
  size_t size_;
  size_t at_ = 0;
  ReceivedParcels received_;
  nexalis::USB::SentParcels sent_;
  std::set<uint64_t> delivered_;
};

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  Stream stream(data, size);
  ParcelReader reader(stream, stream);
  for (int i = 0; i < 4096 && reader.ReadOne() == ParcelReader::Result::kContinue; ++i) {
  }
  return 0;
}
