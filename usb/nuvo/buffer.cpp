#include "usb/nuvo/buffer.h"

#include <boost/lockfree/stack.hpp>
#include <cstring>

namespace nuvo {

namespace {

// Set once the process has started to exit: the cache is then emptied and a
// vector released later is freed at once instead of cached.
constinit std::atomic<bool> g_exiting{false};

struct Cache {
  // A fixed array of kCacheEntries nodes with tagged 16-bit indexes: push and
  // pop are lock-free and never allocate; push fails when the array is full.
  boost::lockfree::stack<void*, boost::lockfree::capacity<buffer::kCacheEntries>> stack;
  std::atomic<int64_t> count{0};
};

struct ExitTrim {
  ~ExitTrim() {
    g_exiting.store(true, std::memory_order_release);
    buffer::trim(0);
  }
};

Cache& cache() {
  // Never destroyed, so a buffer released during exit still finds it.
  static Cache* instance = new Cache();
  static ExitTrim exit_trim;
  return *instance;
}

}  // namespace

buffer::Block* buffer::acquire() {
  Cache& c = cache();
  void* cached = nullptr;
  if (c.stack.pop(cached)) {
    c.count.fetch_sub(1, std::memory_order_relaxed);
    Block* block = static_cast<Block*>(cached);
    block->refs.store(1, std::memory_order_relaxed);
    return block;
  }
  return new Block();
}

void buffer::release(Block* block) {
  if (block->refs.fetch_sub(1, std::memory_order_acq_rel) != 1) return;
  block->bytes.clear();  // storage kept for the next user
  if (!g_exiting.load(std::memory_order_acquire)) {
    Cache& c = cache();
    if (c.stack.push(block)) {
      c.count.fetch_add(1, std::memory_order_relaxed);
      return;
    }
  }
  delete block;
}

buffer::buffer() : block_(acquire()) {}

buffer::buffer(const buffer& other) noexcept : block_(other.block_) {
  block_->refs.fetch_add(1, std::memory_order_relaxed);
}

buffer& buffer::operator=(const buffer& other) noexcept {
  if (block_ != other.block_) {
    other.block_->refs.fetch_add(1, std::memory_order_relaxed);
    release(block_);
    block_ = other.block_;
  }
  return *this;
}

buffer::~buffer() { release(block_); }

buffer buffer::create() { return buffer(acquire()); }

buffer buffer::create(size_t n) {
  buffer result(acquire());
  result.resize(n);
  return result;
}

buffer buffer::createForOverwrite(size_t n) {
  buffer result(acquire());
  result.bytes().resize(n);  // not zeroed: see UninitializedAllocator
  return result;
}

void buffer::resize(size_t n) const {
  vector_type& v = bytes();
  const size_t before = v.size();
  v.resize(n);
  if (n > before) std::memset(v.data() + before, 0, n - before);
}

buffer buffer::fromBytes(const void* bytes, size_t n) {
  buffer result(acquire());
  result.assign(bytes, n);
  return result;
}

void buffer::assign(const void* src, size_t n) {
  // Emptied first, so growing moves no old bytes; then one memset or memmove
  // instead of the vector's per-byte construction under this allocator.
  vector_type& v = bytes();
  v.clear();
  v.resize(n);
  if (n == 0) return;
  if (src == nullptr) {
    std::memset(v.data(), 0, n);
  } else {
    std::memmove(v.data(), src, n);
  }
}

void buffer::zeroFill() {
  vector_type& v = bytes();
  if (!v.empty()) std::memset(v.data(), 0, v.size());
}

void buffer::trim(int64_t limit) {
  Cache& c = cache();
  void* cached = nullptr;
  while (c.stack.pop(cached)) {
    const int64_t after = c.count.fetch_sub(1, std::memory_order_relaxed) - 1;
    delete static_cast<Block*>(cached);
    if (after <= limit) break;
  }
}

int64_t buffer::cachedCount() { return cache().count.load(std::memory_order_relaxed); }

void buffer::clearCache() { trim(0); }

}  // namespace nuvo
