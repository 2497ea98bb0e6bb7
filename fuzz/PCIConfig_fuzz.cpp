// The virtual EHCI controller's PCI configuration space as a guest driver
// may write it through the bridge: writes of 8, 16 and 32 bits at any
// offset, with any value, read back at any width. The controller (the
// kernel extension's own, never launched) is made once; each input starts
// from its configuration reset.
//
// Input: operations, each a tag byte (tag % 4: 0 write 8 bits, 1 write 16,
// 2 write 32, 3 read at width 8 << (tag >> 2) % 3), an offset byte and, for
// a write, its value (1, 2 or 4 bytes, little-endian).
//
// Checks, against a model of the image:
//   - the reset image holds the controller's identity, class code,
//     subsystem, interrupt pin and EHCI registers, and nothing else;
//   - a write at offset 4 (the command register) keeps only memory space
//     and bus master enable of its low 16 bits (of 8 for a byte) and
//     changes nothing else; a write at another offset stores its bytes,
//     except that a byte covering the command register is taken as the
//     command's and keeps only those two bits, and bytes past the image are
//     dropped;
//   - every read gives the model's bytes, 0xFF past the image;
//   - no write changes the controller's own bytes beside the image (the
//     image is an array inside the controller object, so a write past it
//     lands in the members around it, which reads never show).
#include <algorithm>
#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <mutex>
#include <vector>

#include "fuzz/KextsLoaded.h"
#include "kext/nuproxy/NuvolinkUserClient.h"
#include "kext/nuvhci/NuvolinkEHCIFunction.h"
#include "kext/nuvhci/NuvolinkRoot.h"
#include "kext/nuvhci/NuvolinkVHC.h"

namespace nuvolink {

// Where the controller keeps its configuration image and the lock its
// accessors take.
class NuvolinkVHCTestAccess {
 public:
  static const uint8_t* Image(const NuvolinkVHC& vhc) { return vhc.config_; }
  static const std::mutex* Lock(const NuvolinkVHC& vhc) { return &vhc.lock_; }
};

}  // namespace nuvolink

namespace {

using nuvolink::NuvolinkVHC;
using nuvolink::NuvolinkVHCTestAccess;

constexpr unsigned kImageBytes = nuvolink::kEHCIConfigSize;
constexpr unsigned kCommand = 0x04;
constexpr uint16_t kStoredCommandBits = 0x0006;  // memory space enable, bus master enable
constexpr size_t kMaxOperations = 256;           // per input

[[noreturn]] void Fail(const char* what, unsigned offset, uint32_t value) {
  std::fprintf(stderr, "PCIConfig_fuzz: %s (offset 0x%02X, 0x%08X)\n", what, offset, value);
  std::abort();
}

NuvolinkVHC* Controller() {
  static NuvolinkVHC* made = [] {
    if (const char* failed = nexalis::fuzzing::LoadBothKexts()) Fail(failed, 0, 0);
    auto* vhc = new NuvolinkVHC;
    if (!vhc->init(nuvolink::NuvolinkRoot::kMaxVHCs - 1, 1)) Fail("no controller", 0, 0);
    return vhc;
  }();
  return made;
}

// Reads the input front to back; past its end every read gives zeros.
class Input {
 public:
  Input(const uint8_t* data, size_t size) : data_(data), size_(size) {}
  bool Done() const { return at_ >= size_; }
  uint8_t U8() { return at_ < size_ ? data_[at_++] : 0; }
  uint32_t Bytes(unsigned count) {
    uint32_t value = 0;
    for (unsigned i = 0; i < count; ++i) value |= static_cast<uint32_t>(U8()) << (8 * i);
    return value;
  }

 private:
  const uint8_t* data_;
  size_t size_;
  size_t at_ = 0;
};

struct Model {
  uint8_t image[kImageBytes] = {};

  Model() {
    const auto put = [this](unsigned at, uint32_t value, unsigned bytes) {
      for (unsigned i = 0; i < bytes; ++i) image[at + i] = static_cast<uint8_t>(value >> (8 * i));
    };
    put(0x00, 0x5C268086, 4);  // device id, vendor id
    put(0x08, 0x0C032000, 4);  // class code (serial bus, USB, EHCI), revision 0
    put(0x2C, 0x5C268680, 4);  // subsystem: the vendor id byte-swapped, the device id
    image[0x3D] = 0x04;        // interrupt pin
    image[0x60] = 0x20;        // serial bus release number
    image[0x61] = 0x20;        // frame length adjustment
    image[0x68] = 0x01;        // legacy support capability id
    image[0x6F] = 0xC0;
  }

  uint32_t Read(unsigned offset, unsigned bytes) const {
    uint32_t value = 0;
    for (unsigned i = 0; i < bytes; ++i) {
      const unsigned at = offset + i;
      value |= static_cast<uint32_t>(at < kImageBytes ? image[at] : 0xFF) << (8 * i);
    }
    return value;
  }

  void Write(unsigned offset, uint32_t value, unsigned bytes) {
    if (offset == kCommand) {
      const uint16_t kept = static_cast<uint16_t>((bytes == 1 ? value & 0xFF : value & 0xFFFF) & kStoredCommandBits);
      image[kCommand] = static_cast<uint8_t>(kept);
      image[kCommand + 1] = static_cast<uint8_t>(kept >> 8);
      return;
    }
    for (unsigned i = 0; i < bytes; ++i) {
      const unsigned at = offset + i;
      if (at >= kImageBytes) continue;
      const auto byte = static_cast<uint8_t>(value >> (8 * i));
      image[at] = at == kCommand || at == kCommand + 1 ? byte & (kStoredCommandBits >> (8 * (at - kCommand))) : byte;
    }
  }
};

void Write(NuvolinkVHC* vhc, unsigned offset, uint32_t value, unsigned bytes) {
  switch (bytes) {
    case 1: vhc->configWrite8(static_cast<uint8_t>(offset), static_cast<uint8_t>(value)); break;
    case 2: vhc->configWrite16(static_cast<uint8_t>(offset), static_cast<uint16_t>(value)); break;
    default: vhc->configWrite32(static_cast<uint8_t>(offset), value); break;
  }
}

uint32_t Read(NuvolinkVHC* vhc, unsigned offset, unsigned bytes) {
  switch (bytes) {
    case 1: return vhc->configRead8(static_cast<uint8_t>(offset));
    case 2: return vhc->configRead16(static_cast<uint8_t>(offset));
    default: return vhc->configRead32(static_cast<uint8_t>(offset));
  }
}

// The controller's bytes on both sides of its image, up to kBeside each
// way within the object; the lock the accessors take is left out (its
// bytes move while it is held).
class Surroundings {
 public:
  static constexpr size_t kBeside = 512;

  explicit Surroundings(const NuvolinkVHC& vhc)
      : image_(NuvolinkVHCTestAccess::Image(vhc)),
        lock_(reinterpret_cast<const uint8_t*>(NuvolinkVHCTestAccess::Lock(vhc))) {
    const auto* object = reinterpret_cast<const uint8_t*>(&vhc);
    const uint8_t* end = object + sizeof(NuvolinkVHC);
    const uint8_t* after = image_ + kImageBytes;
    from_ = image_ - std::min<size_t>(kBeside, static_cast<size_t>(image_ - object));
    to_ = after + std::min<size_t>(kBeside, static_cast<size_t>(end - after));
    kept_.assign(from_, to_);
  }

  // Fails at the first byte outside the image that changed since the
  // snapshot (its offset counted from the image's start).
  void Check() const {
    for (const uint8_t* at = from_; at < to_; ++at) {
      if (at >= image_ && at < image_ + kImageBytes) continue;  // the model checks the image
      if (at >= lock_ && at < lock_ + sizeof(std::mutex)) continue;
      const uint8_t was = kept_[static_cast<size_t>(at - from_)];
      if (*at != was) {
        std::fprintf(stderr, "PCIConfig_fuzz: a write changed the controller beside its image (%+ld: %02X -> %02X)\n",
                     static_cast<long>(at - image_), was, *at);
        std::abort();
      }
    }
  }

 private:
  const uint8_t* image_;
  const uint8_t* lock_;
  const uint8_t* from_ = nullptr;
  const uint8_t* to_ = nullptr;
  std::vector<uint8_t> kept_;
};

void CheckImage(NuvolinkVHC* vhc, const Model& model, const char* what) {
  for (unsigned at = 0; at < kImageBytes; ++at) {
    if (vhc->configRead8(static_cast<uint8_t>(at)) != model.image[at]) Fail(what, at, model.image[at]);
  }
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  NuvolinkVHC* vhc = Controller();
  vhc->configReset();
  Model model;
  CheckImage(vhc, model, "the reset image differs");
  const Surroundings surroundings(*vhc);
  Input in(data, size);
  for (size_t done = 0; done < kMaxOperations && !in.Done(); ++done) {
    const uint8_t tag = in.U8();
    const unsigned offset = in.U8();
    if (tag % 4 == 3) {
      const unsigned bytes = 1u << ((tag >> 2) % 3);
      const uint32_t read = Read(vhc, offset, bytes);
      if (read != model.Read(offset, bytes)) Fail("a read differs from the image", offset, read);
      continue;
    }
    const unsigned bytes = 1u << (tag % 4);
    const uint32_t value = in.Bytes(bytes);
    Write(vhc, offset, value, bytes);
    model.Write(offset, value, bytes);
    CheckImage(vhc, model, "a write left another image");
    surroundings.Check();
  }
  return 0;
}
