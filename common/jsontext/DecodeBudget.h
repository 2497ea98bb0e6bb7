// Limits on what decoding one JSON document from outside may build: every
// JSON text of a file, a setting or a peer, and every CBOR frame body, is
// decoded under the same nesting depth, item count and memory bound, so no
// input can exhaust the stack or the heap.
//
// Memory is estimated per item with the sizes the JSON library allocates
// (jsoncpp 1.9, 64-bit glibc, measured): a value in its parent costs a map
// node, an array or object also its own map, a text or member name its bytes
// plus an allocation header. The bound grows with the input, so a document's
// values may cost at most kMemoryPerInputByte times its encoded size (plus
// kMemoryFloorBytes, which small documents never reach). Ordinary messages
// cost 9 to 13 times their size; a document of one-byte items, 50 to 160.
//
// A compressed document is also bounded by the bytes actually received: its
// items' own costs (everything but the bytes of its texts and names, which
// never exceed the inflated length) may reach at most kMemoryPerReceivedByte
// times the compressed length, plus kReceivedMemoryFloorBytes. A few
// kilobytes that inflate to megabytes of empty arrays then cost megabytes,
// not hundreds of them. An account snapshot of a few hundred computers costs
// about 75 bytes per compressed byte; a list of identical small objects
// 230 to 300, which the floor covers up to about a megabyte inflated.
#pragma once

#include <cstddef>
#include <cstdint>

namespace nexalis::JSON {

// Arrays and objects nest at most this deep (levels).
constexpr int kMaxNestingDepth = 1000;
// A document holds at most this many items (values and member names).
constexpr uint64_t kMaxItems = 1 << 20;
// The item cap in force: kMaxItems unless a test lowered it.
uint64_t MaxItems();

// Lowers the item cap while it lives, so that a test reaches it with a small
// document; restores the cap it found.
class ScopedMaxItemsForTesting {
 public:
  explicit ScopedMaxItemsForTesting(uint64_t items);
  ~ScopedMaxItemsForTesting();
  ScopedMaxItemsForTesting(const ScopedMaxItemsForTesting&) = delete;
  ScopedMaxItemsForTesting& operator=(const ScopedMaxItemsForTesting&) = delete;

 private:
  const uint64_t previous_;
};
// Estimated memory of a document's values, per byte of its encoding.
constexpr uint64_t kMemoryPerInputByte = 32;  // bytes per byte
constexpr uint64_t kMemoryFloorBytes = 1 << 20;
// Estimated memory of a compressed document's items, beyond their text
// bytes, per byte received.
constexpr uint64_t kMemoryPerReceivedByte = 256;  // bytes per byte
constexpr uint64_t kReceivedMemoryFloorBytes = 4 << 20;

// Estimated allocation of each kind of item (bytes).
constexpr uint64_t kValueCostBytes = 96;      // a value: its node in the parent's map
constexpr uint64_t kContainerCostBytes = 64;  // the map of an array or an object
constexpr uint64_t kTextCostBytes = 32;       // a text or member name, beyond its bytes

// Counts the items of one document as a decoder builds them; each Add
// returns false once a limit is passed, and the decoder then gives up.
class DecodeBudget {
 public:
  // For a document encoded in input_bytes.
  explicit DecodeBudget(size_t input_bytes);
  // For a document encoded in input_bytes once inflated from received_bytes
  // of compressed input.
  DecodeBudget(size_t input_bytes, size_t received_bytes);

  // The memory bound for a document encoded in input_bytes.
  static uint64_t MemoryLimit(size_t input_bytes);
  // The bound of the items' own costs for a document received compressed
  // in received_bytes.
  static uint64_t ReceivedLimit(size_t received_bytes);

  // A value (of any type; add its text or container as well).
  bool AddValue();
  // A member name of that many bytes (an item without a value node).
  bool AddName(uint64_t bytes);
  // The bytes of a text value.
  bool AddText(uint64_t bytes);
  // The map of an array or an object.
  bool AddContainer();

  uint64_t items() const { return items_; }
  // The item cap this document is decoded under (MaxItems() when it began).
  uint64_t max_items() const { return max_items_; }
  uint64_t memory() const { return memory_; }
  uint64_t memory_limit() const { return memory_limit_; }
  // The part of memory() that is not text bytes, and its bound.
  uint64_t item_memory() const { return item_memory_; }
  uint64_t item_memory_limit() const { return item_memory_limit_; }
  // Whether the items or the memory passed their bound.
  bool over_items() const { return items_ > max_items_; }
  bool over_memory() const { return memory_ > memory_limit_ || item_memory_ > item_memory_limit_; }

 private:
  // An item's own cost and the bytes of its text.
  bool Charge(uint64_t item_bytes, uint64_t text_bytes = 0);

  const uint64_t max_items_ = MaxItems();
  const uint64_t memory_limit_;
  const uint64_t item_memory_limit_;
  uint64_t items_ = 0;
  uint64_t memory_ = 0;
  uint64_t item_memory_ = 0;
};

}  // namespace nexalis::JSON
