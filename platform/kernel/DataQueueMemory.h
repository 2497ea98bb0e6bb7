// The memory of a shared data queue and the ring algorithm over it. The
// kernel's IOSharedDataQueue and the user-space IODataQueue functions of
// platform/iokit both work on this memory through these functions, so the
// two sides of the process boundary agree on every byte.
//
// Layout, little-endian:
//   +0  u32 queue size: bytes of entry space that follow the header
//   +4  u32 head: offset of the next entry to read (the reader's)
//   +8  u32 tail: offset where the next entry is written (the writer's)
//   +12 entry space, queue-size bytes: entries {u32 data size, data padded
//       to 4 bytes}
//   after the entry space: the notification appendix {u32 version, u32 port}
//
// One writer and one reader. The writer owns the tail, the reader the head;
// both are read and written with sequentially consistent atomics, so a
// writer that publishes its tail and then reads the head, and a reader that
// publishes its head and then reads the tail, never both miss the other
// (no lost data-available notification).
//
// An entry that does not fit between the tail and the end of the space is
// written at offset 0 behind a wrap marker at the tail (a size word too
// large for the rest of the space; no marker when fewer than 4 bytes are
// left). An entry may be as large as the whole space: when the queue is
// empty and the entry fits neither at the tail nor at 0 behind the reader,
// the writer rewinds the empty queue to offset 0 first (wrap marker at the
// tail, tail 0, then head 0 by compare-and-swap); a reader that finds the
// tail at 0 behind its head (only a rewind leaves it so) moves its head to
// 0 the same way. The
// memory is shared with the other side and is not trusted: offsets and
// sizes are checked before use and a corrupt queue reads as empty.
#pragma once

#include <cstddef>
#include <cstdint>

namespace nxkernel {

struct IODataQueueEntry {
  uint32_t size;    // +0 data bytes (without padding)
  uint8_t data[4];  // +4 data, padded to 4 bytes
};

struct IODataQueueMemory {
  uint32_t queueSize;         // +0
  uint32_t head;              // +4
  uint32_t tail;              // +8
  IODataQueueEntry queue[1];  // +12
};

struct IODataQueueAppendix {
  uint32_t version;  // +0 kDataQueueAppendixVersion
  uint32_t port;     // +4 name of the notification port, 0 when none
};

static_assert(offsetof(IODataQueueMemory, head) == 4);
static_assert(offsetof(IODataQueueMemory, tail) == 8);
static_assert(offsetof(IODataQueueMemory, queue) == 12);
static_assert(offsetof(IODataQueueEntry, data) == 4);
static_assert(sizeof(IODataQueueAppendix) == 8);

constexpr uint32_t DATA_QUEUE_ENTRY_HEADER_SIZE = 4;   // bytes
constexpr uint32_t DATA_QUEUE_MEMORY_HEADER_SIZE = 12;  // bytes
constexpr uint32_t DATA_QUEUE_MEMORY_APPENDIX_SIZE = sizeof(IODataQueueAppendix);
constexpr uint32_t kDataQueueAppendixVersion = 0;
// Id of the data-available message a queue sends to its notification port.
constexpr int32_t kDataQueueDataAvailableMessageId = 0;

namespace DataQueue {

enum class Result {
  kSuccess,
  kFull,       // no room now; the reader has to catch up
  kTooLarge,   // larger than the whole entry space: never fits
  kEmpty,      // nothing to read
  kNoSpace,    // the caller's buffer is smaller than the entry
  kCorrupt,    // the shared header does not describe a valid queue
  kBadArgument
};

// Space an entry of `dataSize` bytes takes (header and padding); 0 when
// that does not fit in 32 bits.
uint32_t EntrySpace(uint32_t dataSize);
// Bytes of memory a queue with `queueSize` bytes of entry space needs
// (header, entry space, appendix); 0 when that does not fit in 32 bits.
size_t MemoryBytes(uint32_t queueSize);
// Prepares `memory` (MemoryBytes(queueSize) bytes, 4-byte aligned) as an
// empty queue.
void Initialize(IODataQueueMemory* memory, uint32_t queueSize);
// The same for memory known to be all zero (a fresh zero-filled buffer):
// writes only the fields that are not zero, so the entry space's pages
// stay untouched until entries are written.
void InitializeZeroed(IODataQueueMemory* memory, uint32_t queueSize);
IODataQueueAppendix* Appendix(IODataQueueMemory* memory);

// `queueSize` in the calls below: the size of the entry space as the side
// that made the queue knows it, so memory the other side changed cannot
// make this side reach outside the queue; 0 takes the header's word.

// Writer side. `*notify` (when given) is set when the queue was empty before
// this entry: the reader is, or is about to be, waiting for a message.
Result Enqueue(IODataQueueMemory* memory, const void* data, uint32_t dataSize, bool* notify = nullptr,
               uint32_t queueSize = 0);

// The data of one entry of EnqueueTogether.
struct EntryData {
  const void* data;
  uint32_t size;
};
// Writer side: entries that the reader takes one after the other and should
// find together (a header and the data it announces). Either all of them go
// in, in order, or none does (kFull); the tail moves once, after the last,
// so the reader never sees the first without the rest. Each entry is laid
// out as Enqueue would lay it out; an empty queue in which they fit only
// from offset 0 is rewound first, as for one entry. kTooLarge: together
// they are larger than the whole space.
Result EnqueueTogether(IODataQueueMemory* memory, const EntryData* entries, size_t count, bool* notify = nullptr,
                       uint32_t queueSize = 0);

// Reader side. Peek gives the entry at the head (null when there is none or
// the queue is corrupt) and its data size in `*dataSize` (when given; 0
// without an entry). The other side may rewrite the entry's size word at any
// time: that size, read once and checked against the queue, is the one to
// use, never the entry's `size` field read again. Dequeue copies it into `data` (when given; then
// `*dataSize` holds the buffer's size and must be large enough, else
// kNoSpace and the entry stays) and removes it. `*dataSize` is set to the
// entry's size.
IODataQueueEntry* Peek(IODataQueueMemory* memory, uint32_t queueSize = 0, uint32_t* dataSize = nullptr);
Result Dequeue(IODataQueueMemory* memory, void* data, uint32_t* dataSize, uint32_t queueSize = 0);
bool DataAvailable(IODataQueueMemory* memory, uint32_t queueSize = 0);

// Test seam: called after each read of an entry's size word from shared
// memory, with the word's address, so a test can rewrite the word there as
// the other side may at any time. Answers the hook it replaces; null: none.
using SizeReadHook = void (*)(uint8_t* word);
SizeReadHook SetSizeReadHook(SizeReadHook hook);

}  // namespace DataQueue
}  // namespace nxkernel
