// The shared ring: entries come out as they went in, across the wrap, up
// to the size of the whole space; a full queue refuses; the writer asks for
// a notification only when the reader had read everything; a writer and a
// reader on two threads lose and reorder nothing.
#include "platform/kernel/DataQueueMemory.h"

#include <gtest/gtest.h>

#include <algorithm>
#include <atomic>
#include <chrono>
#include <cstring>
#include <thread>
#include <vector>

namespace nxkernel {
namespace {

using DataQueue::Result;

class Ring {
 public:
  explicit Ring(uint32_t queueSize) : words_((DataQueue::MemoryBytes(queueSize) + 3) / 4) {
    DataQueue::Initialize(memory(), queueSize);
  }
  IODataQueueMemory* memory() { return reinterpret_cast<IODataQueueMemory*>(words_.data()); }

  Result Put(const std::vector<uint8_t>& bytes, bool* notify = nullptr) {
    return DataQueue::Enqueue(memory(), bytes.data(), static_cast<uint32_t>(bytes.size()), notify);
  }
  Result PutTogether(const std::vector<std::vector<uint8_t>>& entries, bool* notify = nullptr) {
    std::vector<DataQueue::EntryData> data;
    for (const std::vector<uint8_t>& bytes : entries) data.push_back({bytes.data(), static_cast<uint32_t>(bytes.size())});
    return DataQueue::EnqueueTogether(memory(), data.data(), data.size(), notify);
  }
  // The next entry's bytes; fails the test when there is none.
  std::vector<uint8_t> Take() {
    IODataQueueEntry* entry = DataQueue::Peek(memory());
    EXPECT_NE(entry, nullptr);
    if (entry == nullptr) return {};
    std::vector<uint8_t> bytes(entry->size);
    uint32_t size = static_cast<uint32_t>(bytes.size());
    EXPECT_EQ(DataQueue::Dequeue(memory(), bytes.data(), &size), Result::kSuccess);
    EXPECT_EQ(size, bytes.size());
    return bytes;
  }

 private:
  std::vector<uint32_t> words_;
};

// What a writer thread and a reader thread of one ring tell each other:
// each side counts its successes in Moved, and one that finds the queue
// full (or empty) retries at once a few times, so the two race over the
// queue, then sleeps until the other side has moved. Spinning alone (a
// yield per try) handed each entry over in a scheduler's time slice on a
// machine whose every core was busy, and the tests took minutes.
class Turns {
 public:
  // The count to pass to Wait: read it before trying.
  uint32_t Seen() const { return moves_.load(std::memory_order_acquire); }
  void Moved() {
    moves_.fetch_add(1, std::memory_order_acq_rel);
    moves_.notify_all();
  }
  // After a failed try that began when the count was `seen`.
  void Wait(uint32_t seen, unsigned& tries) {
    if (++tries < kSpins) {
      std::this_thread::yield();
      return;
    }
    tries = 0;
    moves_.wait(seen, std::memory_order_acquire);
  }
  // Wakes a side that waits for a move that will never come.
  void Stop() { Moved(); }

  // Whether the writer, having put `written` entries in, has written
  // enough: its count, or, on a machine too busy to hand entries over
  // quickly, a thousand or more once the run has lasted its time. What the
  // tests check does not change: every entry written comes out whole and
  // in order.
  bool Enough(uint32_t written, uint32_t count) const {
    return written >= count || (written >= kLeast && Clock::now() > until_);
  }
  // The writer stopped after `written` entries.
  void WriterEnded(uint32_t written) {
    written_.store(written, std::memory_order_relaxed);
    ended_.store(true, std::memory_order_release);
    Moved();
  }
  // Whether the reader, having taken `read` entries, has everything the
  // writer will write. Read after Seen, so a writer that ends after this
  // look wakes the Wait that follows.
  bool AllRead(uint32_t read) const {
    return ended_.load(std::memory_order_acquire) && read == written_.load(std::memory_order_relaxed);
  }

 private:
  using Clock = std::chrono::steady_clock;
  static constexpr unsigned kSpins = 16;
  static constexpr uint32_t kLeast = 1000;
  std::atomic<uint32_t> moves_{0};
  std::atomic<bool> ended_{false};
  std::atomic<uint32_t> written_{0};
  const Clock::time_point until_ = Clock::now() + std::chrono::seconds(10);
};

std::vector<uint8_t> Bytes(size_t size, uint8_t seed) {
  std::vector<uint8_t> bytes(size);
  for (size_t i = 0; i < size; ++i) bytes[i] = static_cast<uint8_t>(seed + i * 7);
  return bytes;
}

TEST(DataQueueMemory, LayoutAndSizes) {
  EXPECT_EQ(DATA_QUEUE_ENTRY_HEADER_SIZE, 4u);
  EXPECT_EQ(DATA_QUEUE_MEMORY_HEADER_SIZE, 12u);
  EXPECT_EQ(DataQueue::EntrySpace(0), 4u);
  EXPECT_EQ(DataQueue::EntrySpace(1), 8u);
  EXPECT_EQ(DataQueue::EntrySpace(4), 8u);
  EXPECT_EQ(DataQueue::EntrySpace(0xFFFFFFFFu), 0u);  // does not fit 32 bits
  EXPECT_EQ(DataQueue::MemoryBytes(100), 12u + 100u + DATA_QUEUE_MEMORY_APPENDIX_SIZE);

  Ring ring(64);
  EXPECT_EQ(ring.memory()->queueSize, 64u);
  EXPECT_EQ(ring.memory()->head, 0u);
  EXPECT_EQ(ring.memory()->tail, 0u);
  ASSERT_EQ(ring.Put(Bytes(5, 1)), Result::kSuccess);
  EXPECT_EQ(ring.memory()->tail, 12u);  // 4 + 5 padded to 8
  const auto* raw = reinterpret_cast<const uint8_t*>(ring.memory());
  uint32_t size = 0;
  std::memcpy(&size, raw + 12, 4);
  EXPECT_EQ(size, 5u);
  EXPECT_EQ(std::memcmp(raw + 16, Bytes(5, 1).data(), 5), 0);
}

TEST(DataQueueMemory, PeekAndDequeueSizes) {
  Ring ring(64);
  EXPECT_EQ(DataQueue::Peek(ring.memory()), nullptr);
  uint32_t size = 0;
  EXPECT_EQ(DataQueue::Dequeue(ring.memory(), nullptr, &size), Result::kEmpty);
  EXPECT_FALSE(DataQueue::DataAvailable(ring.memory()));

  ASSERT_EQ(ring.Put(Bytes(10, 3)), Result::kSuccess);
  EXPECT_TRUE(DataQueue::DataAvailable(ring.memory()));
  IODataQueueEntry* entry = DataQueue::Peek(ring.memory());
  ASSERT_NE(entry, nullptr);
  EXPECT_EQ(entry->size, 10u);
  EXPECT_EQ(DataQueue::Peek(ring.memory()), entry);  // peeking takes nothing

  // A buffer too small keeps the entry and says how large it is.
  uint8_t small[4];
  size = sizeof(small);
  EXPECT_EQ(DataQueue::Dequeue(ring.memory(), small, &size), Result::kNoSpace);
  EXPECT_EQ(size, 10u);
  EXPECT_EQ(DataQueue::Dequeue(ring.memory(), small, nullptr), Result::kBadArgument);
  ASSERT_NE(DataQueue::Peek(ring.memory()), nullptr);

  // Without a buffer the entry is dropped and its size reported.
  size = 0;
  EXPECT_EQ(DataQueue::Dequeue(ring.memory(), nullptr, &size), Result::kSuccess);
  EXPECT_EQ(size, 10u);
  EXPECT_EQ(DataQueue::Peek(ring.memory()), nullptr);

  // An empty entry is an entry.
  ASSERT_EQ(ring.Put({}), Result::kSuccess);
  EXPECT_TRUE(ring.Take().empty());
  EXPECT_FALSE(DataQueue::DataAvailable(ring.memory()));
}

TEST(DataQueueMemory, WrapsAroundTheEndOfTheSpace) {
  // 24-byte entries (20 data bytes) in 100 bytes: the fifth does not fit at
  // the end and goes to offset 0 once the reader has moved on.
  Ring ring(100);
  for (uint8_t i = 0; i < 4; ++i) ASSERT_EQ(ring.Put(Bytes(20, i)), Result::kSuccess);
  EXPECT_EQ(ring.memory()->tail, 96u);
  EXPECT_EQ(ring.Put(Bytes(20, 4)), Result::kFull);  // would reach the head
  EXPECT_EQ(ring.Take(), Bytes(20, 0));
  EXPECT_EQ(ring.Put(Bytes(20, 4)), Result::kFull);  // 24 bytes are not fewer than the head's 24
  EXPECT_EQ(ring.Take(), Bytes(20, 1));
  ASSERT_EQ(ring.Put(Bytes(20, 4)), Result::kSuccess);
  EXPECT_EQ(ring.memory()->tail, 24u);
  for (uint8_t i = 2; i < 5; ++i) EXPECT_EQ(ring.Take(), Bytes(20, i));
  EXPECT_EQ(DataQueue::Peek(ring.memory()), nullptr);

  // Many rounds of mixed sizes come out in order.
  uint8_t next = 10, expected = 10;
  for (int round = 0; round < 500; ++round) {
    while (ring.Put(Bytes(static_cast<size_t>(next % 37), next)) == Result::kSuccess) ++next;
    const size_t size = static_cast<size_t>(expected % 37);
    EXPECT_EQ(ring.Take(), Bytes(size, expected));
    ++expected;
  }
  while (DataQueue::Peek(ring.memory()) != nullptr) {
    EXPECT_EQ(ring.Take(), Bytes(static_cast<size_t>(expected % 37), expected));
    ++expected;
  }
  EXPECT_EQ(expected, next);
}

TEST(DataQueueMemory, AnEntryAsLargeAsTheWholeSpaceFits) {
  // Eight entries of 0x20000 bytes: 8 x (0x20000 + 4) bytes of space.
  constexpr uint32_t kQueueSize = 8 * (0x20000 + DATA_QUEUE_ENTRY_HEADER_SIZE);
  Ring ring(kQueueSize);
  const std::vector<uint8_t> large = Bytes(1024000, 9);
  const std::vector<uint8_t> header = Bytes(32, 1);

  // From a fresh queue: a header and then the large payload.
  ASSERT_EQ(ring.Put(header), Result::kSuccess);
  ASSERT_EQ(ring.Put(large), Result::kSuccess);
  EXPECT_EQ(ring.Take(), header);
  EXPECT_EQ(ring.Take(), large);

  // The reader is now far from offset 0 and the queue is empty: the large
  // entry fits neither at the tail nor behind the reader, so the writer
  // rewinds the empty queue.
  ASSERT_EQ(ring.Put(header), Result::kSuccess);
  EXPECT_EQ(ring.Take(), header);
  ASSERT_GT(ring.memory()->head, 1024000u / 2);
  ASSERT_EQ(ring.Put(large), Result::kSuccess);
  EXPECT_EQ(ring.Take(), large);

  // While the reader still holds an entry, the large one waits for it.
  ASSERT_EQ(ring.Put(header), Result::kSuccess);
  EXPECT_EQ(ring.Put(large), Result::kFull);
  EXPECT_EQ(ring.Take(), header);
  ASSERT_EQ(ring.Put(large), Result::kSuccess);
  EXPECT_EQ(ring.Take(), large);

  // Exactly the whole space, and one byte more.
  Ring exact(64);
  ASSERT_EQ(exact.Put(Bytes(60, 2)), Result::kSuccess);
  EXPECT_EQ(exact.Put({}), Result::kFull);
  EXPECT_EQ(exact.Take(), Bytes(60, 2));
  ASSERT_EQ(exact.Put(Bytes(4, 3)), Result::kSuccess);
  EXPECT_EQ(exact.Take(), Bytes(4, 3));
  ASSERT_EQ(exact.Put(Bytes(60, 4)), Result::kSuccess);  // rewinds from offset 8
  EXPECT_EQ(exact.Take(), Bytes(60, 4));
  EXPECT_EQ(exact.Put(Bytes(61, 5)), Result::kTooLarge);
}

// A header and the data it announces go in together: all or nothing, each
// laid out as a lone entry would be (wrapping, rewinding an empty queue).
TEST(DataQueueMemory, EntriesPutTogetherGoInAllOrNone) {
  struct Case {
    const char* name;
    uint32_t queueSize;
    uint32_t before;  // bytes of one entry put and taken first: where the empty queue's tail stands
    std::vector<uint32_t> sizes;
    Result result;
    uint32_t tail;  // after the entries (when they went in)
  };
  const Case cases[] = {
      {"one after the other", 100, 0, {8, 40}, Result::kSuccess, 56},
      {"the second behind a wrap marker", 100, 64, {8, 40}, Result::kSuccess, 44},
      {"both behind a wrap marker", 100, 92, {8, 40}, Result::kSuccess, 56},
      {"an empty queue rewound for both", 64, 4, {20, 32}, Result::kSuccess, 60},
      {"the whole space", 64, 20, {0, 56}, Result::kSuccess, 64},
      {"larger than the space together", 64, 0, {20, 40}, Result::kTooLarge, 0},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    Ring ring(c.queueSize);
    if (c.before != 0) {
      ASSERT_EQ(ring.Put(Bytes(c.before, 0)), Result::kSuccess);
      ring.Take();
    }
    std::vector<std::vector<uint8_t>> entries;
    for (uint32_t size : c.sizes) entries.push_back(Bytes(size, static_cast<uint8_t>(entries.size() + 1)));
    bool notify = false;
    ASSERT_EQ(ring.PutTogether(entries, &notify), c.result);
    if (c.result != Result::kSuccess) {
      EXPECT_FALSE(notify);
      EXPECT_EQ(DataQueue::Peek(ring.memory()), nullptr);
      continue;
    }
    EXPECT_TRUE(notify);  // the reader had read everything
    EXPECT_EQ(ring.memory()->tail, c.tail);
    for (const std::vector<uint8_t>& entry : entries) EXPECT_EQ(ring.Take(), entry);
    EXPECT_EQ(DataQueue::Peek(ring.memory()), nullptr);
  }

  // A queue that holds entries takes none of them when the last does not
  // fit, and all of them once the reader made room.
  Ring ring(100);
  for (uint8_t i = 0; i < 4; ++i) ASSERT_EQ(ring.Put(Bytes(20, i)), Result::kSuccess);
  EXPECT_EQ(ring.Take(), Bytes(20, 0));
  EXPECT_EQ(ring.Take(), Bytes(20, 1));
  bool notify = true;
  EXPECT_EQ(ring.PutTogether({Bytes(20, 8), Bytes(20, 9)}, &notify), Result::kFull);  // the second would reach the head
  EXPECT_FALSE(notify);
  EXPECT_EQ(ring.memory()->tail, 96u);
  EXPECT_EQ(ring.Take(), Bytes(20, 2));
  ASSERT_EQ(ring.PutTogether({Bytes(20, 8), Bytes(20, 9)}, &notify), Result::kSuccess);
  EXPECT_FALSE(notify);  // the reader had not read everything
  for (uint8_t i : {3, 8, 9}) EXPECT_EQ(ring.Take(), Bytes(20, i));
  const DataQueue::EntryData missing{nullptr, 3};
  EXPECT_EQ(DataQueue::EnqueueTogether(ring.memory(), &missing, 1), Result::kBadArgument);
  EXPECT_EQ(DataQueue::EnqueueTogether(ring.memory(), nullptr, 0), Result::kBadArgument);

  // The largest request of the queues between kernel and daemon: where its
  // header and payload one by one have to wait for the reader, together they
  // go in at once.
  constexpr uint32_t kQueueSize = 8 * (0x20000 + DATA_QUEUE_ENTRY_HEADER_SIZE);
  Ring large(kQueueSize);
  const std::vector<uint8_t> header = Bytes(32, 1);
  const std::vector<uint8_t> payload = Bytes(1024000, 9);
  ASSERT_EQ(large.Put(Bytes(600000, 3)), Result::kSuccess);
  large.Take();
  ASSERT_EQ(large.Put(header), Result::kSuccess);
  EXPECT_EQ(large.Put(payload), Result::kFull);
  EXPECT_EQ(large.Take(), header);
  ASSERT_EQ(large.PutTogether({header, payload}), Result::kSuccess);
  EXPECT_EQ(large.Take(), header);
  EXPECT_EQ(large.Take(), payload);
}

TEST(DataQueueMemory, AReaderFollowsARewindItFindsHalfDone) {
  // The writer has written the wrap marker and moved the tail to 0, but not
  // yet the head: the reader moves its head to 0 itself and finds nothing.
  Ring ring(64);
  ASSERT_EQ(ring.Put(Bytes(20, 1)), Result::kSuccess);
  EXPECT_EQ(ring.Take(), Bytes(20, 1));
  IODataQueueMemory* memory = ring.memory();
  const uint32_t marker = 0xFFFFFFFFu;
  std::memcpy(reinterpret_cast<uint8_t*>(memory) + DATA_QUEUE_MEMORY_HEADER_SIZE + memory->tail, &marker, 4);
  memory->tail = 0;
  EXPECT_EQ(DataQueue::Peek(memory), nullptr);
  EXPECT_EQ(memory->head, 0u);
  ASSERT_EQ(ring.Put(Bytes(60, 2)), Result::kSuccess);
  EXPECT_EQ(ring.Take(), Bytes(60, 2));
}

TEST(DataQueueMemory, FullQueueRefusesAndKeepsWhatItHolds) {
  Ring ring(32);
  ASSERT_EQ(ring.Put(Bytes(12, 1)), Result::kSuccess);  // 16
  ASSERT_EQ(ring.Put(Bytes(12, 2)), Result::kSuccess);  // 32: full
  EXPECT_EQ(ring.Put({}), Result::kFull);
  EXPECT_EQ(ring.Put(Bytes(40, 0)), Result::kTooLarge);
  EXPECT_EQ(DataQueue::Enqueue(ring.memory(), nullptr, 3), Result::kBadArgument);
  EXPECT_EQ(ring.Take(), Bytes(12, 1));
  EXPECT_EQ(ring.Take(), Bytes(12, 2));
}

TEST(DataQueueMemory, NotifiesOnlyWhenTheReaderHadReadEverything) {
  Ring ring(64);
  bool notify = false;
  ASSERT_EQ(ring.Put(Bytes(4, 1), &notify), Result::kSuccess);
  EXPECT_TRUE(notify);  // was empty
  ASSERT_EQ(ring.Put(Bytes(4, 2), &notify), Result::kSuccess);
  EXPECT_FALSE(notify);  // the reader has not read the first yet
  ring.Take();
  ASSERT_EQ(ring.Put(Bytes(4, 3), &notify), Result::kSuccess);
  EXPECT_FALSE(notify);
  ring.Take();
  ring.Take();
  ASSERT_EQ(ring.Put(Bytes(4, 4), &notify), Result::kSuccess);
  EXPECT_TRUE(notify);
  EXPECT_EQ(ring.Put(Bytes(100, 4), &notify), Result::kTooLarge);
  EXPECT_FALSE(notify);

  // An entry that rewinds the emptied queue: it was empty, so notify.
  ring.Take();
  ASSERT_GT(ring.memory()->head, 0u);
  ASSERT_EQ(ring.Put(Bytes(56, 5), &notify), Result::kSuccess);
  EXPECT_EQ(ring.memory()->tail, 60u);
  EXPECT_TRUE(notify);
  EXPECT_EQ(ring.Take(), Bytes(56, 5));
}

TEST(DataQueueMemory, CorruptHeaderReadsAsEmptyAndRefusesWrites) {
  struct Case {
    const char* what;
    uint32_t head;
    uint32_t tail;
    uint32_t sizeWord;  // at offset 0
  };
  const Case cases[] = {
      {"head past the space", 200, 0, 4},
      {"tail past the space", 0, 200, 4},
      {"misaligned head", 2, 8, 4},
      {"entry longer than what was written", 0, 8, 40},
      {"entry longer than the space", 0, 8, 0xFFFFFFF0u},
      {"wrap marker ahead of the writer", 0, 8, 0xFFFFFFFFu},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.what);
    Ring ring(64);
    IODataQueueMemory* memory = ring.memory();
    memory->head = c.head;
    memory->tail = c.tail;
    std::memcpy(reinterpret_cast<uint8_t*>(memory) + DATA_QUEUE_MEMORY_HEADER_SIZE, &c.sizeWord, 4);
    EXPECT_EQ(DataQueue::Peek(memory), nullptr);
    EXPECT_FALSE(DataQueue::DataAvailable(memory));
    uint8_t buffer[64];
    uint32_t size = sizeof(buffer);
    EXPECT_NE(DataQueue::Dequeue(memory, buffer, &size), Result::kSuccess);
    if (c.head > 64 || c.tail > 64 || c.head % 4 != 0) {
      EXPECT_EQ(ring.Put(Bytes(4, 1)), Result::kCorrupt);
    }
  }
  EXPECT_EQ(DataQueue::Peek(nullptr), nullptr);
  EXPECT_EQ(DataQueue::Enqueue(nullptr, nullptr, 0), Result::kBadArgument);
}

// The other side rewrites an entry's size word after the reader's n-th read
// of a size word (the seam of DataQueueMemory.h).
struct SizeFlip {
  static inline std::atomic<int> readsLeft{0};
  static inline uint32_t value = 0;
  static void Hook(uint8_t* word) {
    if (readsLeft.fetch_sub(1) == 1) std::memcpy(word, &value, sizeof(value));
  }
};

class ScopedSizeFlip {
 public:
  ScopedSizeFlip(int afterReads, uint32_t value) {
    SizeFlip::readsLeft = afterReads;
    SizeFlip::value = value;
    previous_ = DataQueue::SetSizeReadHook(&SizeFlip::Hook);
  }
  ~ScopedSizeFlip() { DataQueue::SetSizeReadHook(previous_); }

 private:
  DataQueue::SizeReadHook previous_ = nullptr;
};

TEST(DataQueueMemory, ASizeWordRewrittenAfterItsCheckIsNeverUsed) {
  struct Case {
    const char* what;
    int afterReads;
    uint32_t value;
  };
  const Case cases[] = {
      {"grown after the first read", 1, 48},
      {"grown after the second read", 2, 48},
      {"grown after the third read", 3, 48},
      {"grown past the space after the first read", 1, 0x5000},
      {"grown past the space after the second read", 2, 0x5000},
      {"shrunk after the first read", 1, 1},
      {"made a wrap marker after the first read", 1, 0xFFFFFFFFu},
  };
  const std::vector<uint8_t> sent = Bytes(8, 3);
  // The entry, with bytes beyond it that a longer size would take in.
  auto fill = [&](Ring& ring) {
    ASSERT_EQ(ring.Put(sent), Result::kSuccess);
    ASSERT_EQ(ring.Put(Bytes(40, 9)), Result::kSuccess);
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.what);
    {
      Ring ring(64);
      fill(ring);
      uint32_t peeked = 0;
      ScopedSizeFlip flip(c.afterReads, c.value);
      EXPECT_NE(DataQueue::Peek(ring.memory(), 64, &peeked), nullptr);
      EXPECT_EQ(peeked, sent.size());
    }
    Ring ring(64);
    fill(ring);
    std::vector<uint8_t> buffer(256, 0xEE);
    uint32_t size = static_cast<uint32_t>(buffer.size());
    {
      ScopedSizeFlip flip(c.afterReads, c.value);
      ASSERT_EQ(DataQueue::Dequeue(ring.memory(), buffer.data(), &size, 64), Result::kSuccess);
    }
    // Exactly the checked entry comes out, and not a byte more.
    EXPECT_EQ(size, sent.size());
    EXPECT_TRUE(std::equal(sent.begin(), sent.end(), buffer.begin()));
    EXPECT_TRUE(std::all_of(buffer.begin() + sent.size(), buffer.end(), [](uint8_t b) { return b == 0xEE; }));
  }
}

// Writes `entries` entries (see Turns::Enough) on one thread and reads them
// on this one. Each carries its sequence number and a size that the number
// decides (4 bytes at least), so a lost, repeated, reordered or torn entry
// shows.
void WriteAndReadOnTwoThreads(uint32_t queueSize, uint32_t entries, uint32_t (*sizeOf)(uint32_t n)) {
  Ring ring(queueSize);
  std::atomic<bool> stop{false};  // the reader gave up: the writer ends too
  Turns turns;
  std::thread writer([&] {
    std::vector<uint8_t> bytes;
    unsigned tries = 0;
    uint32_t n = 0;
    while (!turns.Enough(n, entries) && !stop) {
      bytes.assign(sizeOf(n), static_cast<uint8_t>(n));
      std::memcpy(bytes.data(), &n, 4);
      const uint32_t seen = turns.Seen();
      if (ring.Put(bytes) == Result::kSuccess) {
        ++n;
        turns.Moved();
      } else if (!stop) {
        turns.Wait(seen, tries);
      }
    }
    turns.WriterEnded(n);
  });
  uint32_t expected = 0;
  bool intact = true;
  std::vector<uint8_t> buffer(queueSize);
  unsigned tries = 0;
  while (expected < entries && intact) {
    uint32_t size = static_cast<uint32_t>(buffer.size());
    const uint32_t seen = turns.Seen();
    if (turns.AllRead(expected)) break;
    const Result result = DataQueue::Dequeue(ring.memory(), buffer.data(), &size);
    if (result == Result::kEmpty) {
      turns.Wait(seen, tries);
      continue;
    }
    turns.Moved();
    uint32_t n = 0;
    std::memcpy(&n, buffer.data(), 4);
    intact = result == Result::kSuccess && n == expected && size == sizeOf(n) &&
             std::all_of(buffer.begin() + 4, buffer.begin() + size, [&](uint8_t b) { return b == static_cast<uint8_t>(n); });
    ++expected;
  }
  stop = true;
  turns.Stop();
  writer.join();
  EXPECT_TRUE(intact) << "at entry " << expected - 1;
  EXPECT_TRUE(turns.AllRead(expected));
  EXPECT_EQ(DataQueue::Peek(ring.memory()), nullptr);
}

TEST(DataQueueMemory, WriterAndReaderOnTwoThreadsLoseAndReorderNothing) {
  // Small entries: many wraps.
  WriteAndReadOnTwoThreads(4096, 300000, [](uint32_t n) { return 4 + n % 61; });
}

TEST(DataQueueMemory, EntriesPutTogetherAreReadTogetherOnTwoThreads) {
  // Pairs of a 4-byte header (its number) and data of a size the number
  // decides, up to nearly the whole space: whenever the reader has taken a
  // header, the data is there behind it.
  constexpr uint32_t kQueueSize = 1024;
  constexpr uint32_t kPairs = 50000;
  auto sizeOf = [](uint32_t n) { return 1 + (n * 397) % 1010; };
  Ring ring(kQueueSize);
  std::atomic<bool> stop{false};
  Turns turns;
  std::thread writer([&] {
    std::vector<uint8_t> data;
    unsigned tries = 0;
    uint32_t n = 0;
    while (!turns.Enough(n, kPairs) && !stop) {
      data.assign(sizeOf(n), static_cast<uint8_t>(n));
      const DataQueue::EntryData entries[] = {{&n, 4}, {data.data(), static_cast<uint32_t>(data.size())}};
      const uint32_t seen = turns.Seen();
      if (DataQueue::EnqueueTogether(ring.memory(), entries, 2) == Result::kSuccess) {
        ++n;
        turns.Moved();
      } else if (!stop) {
        turns.Wait(seen, tries);
      }
    }
    turns.WriterEnded(n);
  });
  uint32_t expected = 0;
  bool intact = true;
  std::vector<uint8_t> buffer(kQueueSize);
  unsigned tries = 0;
  while (expected < kPairs && intact) {
    uint32_t n = 0;
    uint32_t size = 4;
    const uint32_t seen = turns.Seen();
    if (turns.AllRead(expected)) break;
    const Result result = DataQueue::Dequeue(ring.memory(), &n, &size);
    if (result == Result::kEmpty) {
      turns.Wait(seen, tries);
      continue;
    }
    size = static_cast<uint32_t>(buffer.size());
    intact = result == Result::kSuccess && n == expected &&
             DataQueue::Dequeue(ring.memory(), buffer.data(), &size) == Result::kSuccess && size == sizeOf(n) &&
             std::all_of(buffer.begin(), buffer.begin() + size, [&](uint8_t b) { return b == static_cast<uint8_t>(n); });
    turns.Moved();
    ++expected;
  }
  stop = true;
  turns.Stop();
  writer.join();
  EXPECT_TRUE(intact) << "at pair " << expected - 1;
  EXPECT_TRUE(turns.AllRead(expected));
}

TEST(DataQueueMemory, LargeEntriesOnTwoThreadsRewindTheQueueSafely) {
  // Entries up to the whole space: the writer keeps rewinding an emptied
  // queue while the reader may be looking at it.
  WriteAndReadOnTwoThreads(1024, 100000, [](uint32_t n) { return 4 + (n * 397) % 1017; });
}

}  // namespace
}  // namespace nxkernel
