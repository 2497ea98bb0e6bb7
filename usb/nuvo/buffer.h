// nuvo::buffer: the shared, growable byte vector that every block of the USB
// redirection library travels in (parcels, request packet data, transfer and
// completion messages, descriptors). Copies share one vector; when the last
// copy goes, the vector is emptied (its storage kept) and pushed onto one
// process-wide lock-free cache of at most kCacheEntries vectors, from which
// the next buffer is taken. A steady stream of transfers therefore allocates
// nothing once the cache holds vectors of the sizes in use.
//
// The contents of one buffer are not guarded: one thread fills a buffer before
// it hands it on. Creating and releasing buffers is safe on any thread.
#pragma once

#include <algorithm>
#include <atomic>
#include <cstddef>
#include <cstdint>
#include <memory>
#include <new>
#include <type_traits>
#include <utility>
#include <vector>

namespace nuvo {

// The allocator of a buffer's vector: growing it leaves the new bytes as
// they are (no zero-fill of a block about to be overwritten). The buffer's
// own operations that promise zeros (create(n), resize, assign from null)
// write them.
template <typename T>
struct UninitializedAllocator : std::allocator<T> {
  using std::allocator<T>::allocator;
  template <typename U>
  struct rebind {
    using other = UninitializedAllocator<U>;
  };
  // Default construction of a byte does nothing, not even a placement new:
  // the vector's loop over the new elements is then empty in every build.
  template <typename U>
  void construct(U* p) noexcept(std::is_nothrow_default_constructible_v<U>) {
    if constexpr (!std::is_trivially_default_constructible_v<U>) ::new (static_cast<void*>(p)) U;
  }
  template <typename U, typename... Args>
  void construct(U* p, Args&&... args) {
    ::new (static_cast<void*>(p)) U(std::forward<Args>(args)...);
  }
};

class buffer {
 public:
  using vector_type = std::vector<uint8_t, UninitializedAllocator<uint8_t>>;

  static constexpr size_t kCacheEntries = 512;        // vectors kept for reuse
  static constexpr int64_t kShutdownCacheLimit = 8;   // trim limit when a translator shuts down

  // A buffer of size 0 on a vector from the cache (never null).
  buffer();
  buffer(const buffer& other) noexcept;
  buffer& operator=(const buffer& other) noexcept;
  ~buffer();

  static buffer create();
  // n zero bytes.
  static buffer create(size_t n);
  static buffer fromBytes(const void* bytes, size_t n);
  // n bytes of unspecified contents (a former user's), for a caller that
  // writes every one of them: no fill per transfer.
  static buffer createForOverwrite(size_t n);

  // Replaces the bytes with a copy of (bytes, n); a null pointer gives n zero bytes.
  void assign(const void* bytes, size_t n);
  // Sets every byte to 0, size unchanged.
  void zeroFill();
  // True when the vector has size 0.
  bool operator!() const { return bytes().empty(); }

  vector_type& operator*() const { return bytes(); }
  vector_type* operator->() const { return &bytes(); }
  uint8_t* data() const { return bytes().data(); }
  size_t size() const { return bytes().size(); }
  bool empty() const { return bytes().empty(); }
  // Bytes added are zero.
  void resize(size_t n) const;
  void clear() const { bytes().clear(); }
  uint8_t& operator[](size_t i) const { return bytes()[i]; }
  // True when both handles share one vector.
  bool shares(const buffer& other) const { return block_ == other.block_; }

  // Frees cached vectors: at least one when any is cached, then on until
  // `limit` remain.
  static void trim(int64_t limit);
  // Vectors in the cache now.
  static int64_t cachedCount();
  // Frees every cached vector. Fuzz targets call it after each input, so an
  // input leaves no more allocations than frees behind.
  static void clearCache();

 private:
  struct Block {
    std::atomic<uint32_t> refs{1};
    vector_type bytes;
  };
  explicit buffer(Block* block) : block_(block) {}
  vector_type& bytes() const { return block_->bytes; }
  static Block* acquire();
  static void release(Block* block);

  Block* block_;
};

// A buffer's bytes compare equal to a plain byte vector holding the same.
inline bool operator==(const buffer::vector_type& bytes, const std::vector<uint8_t>& other) {
  return std::equal(bytes.begin(), bytes.end(), other.begin(), other.end());
}

}  // namespace nuvo
