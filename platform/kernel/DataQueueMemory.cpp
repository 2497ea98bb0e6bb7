#include "platform/kernel/DataQueueMemory.h"

#include <atomic>
#include <cstring>
#include <limits>
#include <optional>

namespace nxkernel::DataQueue {

namespace {

// A size word that no entry can have: it tells the reader that the next
// entry is at offset 0.
constexpr uint32_t kWrapMarker = 0xFFFFFFFFu;
// A reader's snapshot of head and tail is retried while the writer moves
// the tail under it; a queue that never holds still reads as empty.
constexpr int kSnapshotAttempts = 64;

std::atomic<SizeReadHook> sizeReadHook{nullptr};

std::atomic_ref<uint32_t> Head(IODataQueueMemory* memory) { return std::atomic_ref<uint32_t>(memory->head); }
std::atomic_ref<uint32_t> Tail(IODataQueueMemory* memory) { return std::atomic_ref<uint32_t>(memory->tail); }

uint8_t* Space(IODataQueueMemory* memory) {
  return reinterpret_cast<uint8_t*>(memory) + DATA_QUEUE_MEMORY_HEADER_SIZE;
}

// Every size word the reader takes from shared memory is read here, once:
// callers keep the value and never read the word again.
uint32_t ReadSize(uint8_t* at) {
  uint32_t size = 0;
  std::memcpy(&size, at, sizeof(size));
  if (SizeReadHook hook = sizeReadHook.load(std::memory_order_relaxed)) hook(at);
  return size;
}

void WriteSize(uint8_t* at, uint32_t size) { std::memcpy(at, &size, sizeof(size)); }

bool ValidOffset(uint32_t offset, uint32_t queueSize) { return offset <= queueSize && offset % 4 == 0; }

// Writes a wrap marker at `offset` when the size word fits there.
void MarkWrap(IODataQueueMemory* memory, uint32_t queueSize, uint32_t offset) {
  if (queueSize - offset >= DATA_QUEUE_ENTRY_HEADER_SIZE) WriteSize(Space(memory) + offset, kWrapMarker);
}

struct Found {
  IODataQueueEntry* entry = nullptr;
  uint32_t head = 0;    // the head the entry was found at
  uint32_t offset = 0;  // where the entry is (the head, or 0 after a wrap)
  uint32_t space = 0;   // bytes it takes
  uint32_t size = 0;    // its data bytes, as read once and checked
  Result result = Result::kEmpty;
};

Found Find(IODataQueueMemory* memory, uint32_t knownQueueSize) {
  Found found;
  if (memory == nullptr) {
    found.result = Result::kBadArgument;
    return found;
  }
  const uint32_t queueSize = knownQueueSize != 0 ? knownQueueSize : memory->queueSize;
  for (int attempt = 0; attempt < kSnapshotAttempts; ++attempt) {
    const uint32_t tailBefore = Tail(memory).load();
    const uint32_t head = Head(memory).load();
    const uint32_t tail = Tail(memory).load();
    if (tail != tailBefore) continue;
    if (!ValidOffset(head, queueSize) || !ValidOffset(tail, queueSize)) {
      found.result = Result::kCorrupt;
      return found;
    }
    if (head == tail) return found;  // empty
    if (tail == 0) {
      // Only a rewind leaves the tail at 0 behind a reader: a wrap marker
      // with nothing behind it. The head follows to 0 and the queue is
      // empty again. The marker is not read: the writer may already be
      // writing over it.
      uint32_t expected = head;
      Head(memory).compare_exchange_strong(expected, 0);
      continue;
    }
    // The reader goes on at offset 0 when too little room is left at the
    // head for a size word, or when the size word there does not fit the
    // rest (a wrap marker). Each size word is read once; the value read is
    // the one checked and handed on.
    uint32_t offset = head;
    uint32_t size = 0;
    uint32_t space = 0;
    bool wraps = queueSize - head < DATA_QUEUE_ENTRY_HEADER_SIZE;
    if (!wraps) {
      size = ReadSize(Space(memory) + head);
      space = EntrySpace(size);
      wraps = space == 0 || space > queueSize - head;
    }
    if (wraps) {
      // Entries continue at 0 only behind a reader that is ahead of the
      // writer; anything else would have the reader go round for ever.
      if (tail > head) {
        found.result = Result::kCorrupt;
        return found;
      }
      offset = 0;
      size = ReadSize(Space(memory));
      space = EntrySpace(size);
    }
    const uint32_t limit = offset < tail ? tail : queueSize;  // end of the written run
    if (limit - offset < DATA_QUEUE_ENTRY_HEADER_SIZE || space == 0 || space > limit - offset) {
      found.result = Result::kCorrupt;
      return found;
    }
    found.entry = reinterpret_cast<IODataQueueEntry*>(Space(memory) + offset);
    found.head = head;
    found.offset = offset;
    found.space = space;
    found.size = size;
    found.result = Result::kSuccess;
    return found;
  }
  return found;
}

}  // namespace

uint32_t EntrySpace(uint32_t dataSize) {
  const uint64_t space = ((static_cast<uint64_t>(dataSize) + 3) & ~uint64_t{3}) + DATA_QUEUE_ENTRY_HEADER_SIZE;
  return space > std::numeric_limits<uint32_t>::max() ? 0 : static_cast<uint32_t>(space);
}

size_t MemoryBytes(uint32_t queueSize) {
  const uint64_t bytes = uint64_t{DATA_QUEUE_MEMORY_HEADER_SIZE} + queueSize + DATA_QUEUE_MEMORY_APPENDIX_SIZE;
  return bytes > std::numeric_limits<uint32_t>::max() ? 0 : static_cast<size_t>(bytes);
}

void Initialize(IODataQueueMemory* memory, uint32_t queueSize) {
  std::memset(memory, 0, MemoryBytes(queueSize));
  InitializeZeroed(memory, queueSize);
}

void InitializeZeroed(IODataQueueMemory* memory, uint32_t queueSize) {
  memory->queueSize = queueSize;
  Appendix(memory)->version = kDataQueueAppendixVersion;
}

IODataQueueAppendix* Appendix(IODataQueueMemory* memory) {
  return reinterpret_cast<IODataQueueAppendix*>(Space(memory) + memory->queueSize);
}

Result Enqueue(IODataQueueMemory* memory, const void* data, uint32_t dataSize, bool* notify,
               uint32_t knownQueueSize) {
  if (notify != nullptr) *notify = false;
  if (memory == nullptr || (data == nullptr && dataSize != 0)) return Result::kBadArgument;
  const uint32_t queueSize = knownQueueSize != 0 ? knownQueueSize : memory->queueSize;
  const uint32_t space = EntrySpace(dataSize);
  if (space == 0 || space > queueSize) return Result::kTooLarge;

  uint32_t tail = Tail(memory).load();
  uint32_t head = Head(memory).load();
  if (!ValidOffset(head, queueSize) || !ValidOffset(tail, queueSize)) return Result::kCorrupt;

  uint32_t offset = 0;
  if (tail >= head) {
    if (space <= queueSize - tail) {
      offset = tail;
    } else if (space < head) {
      // Behind a wrap marker at offset 0; the tail stays below the head.
      MarkWrap(memory, queueSize, tail);
      offset = 0;
    } else if (head == tail) {
      // Empty, but the entry fits only from offset 0: rewind the queue.
      MarkWrap(memory, queueSize, tail);
      Tail(memory).store(0);
      uint32_t expected = head;
      if (!Head(memory).compare_exchange_strong(expected, 0) && expected != 0) return Result::kCorrupt;
      head = tail = offset = 0;
    } else {
      return Result::kFull;
    }
  } else if (space < head - tail) {
    offset = tail;
  } else {
    return Result::kFull;
  }

  uint8_t* at = Space(memory) + offset;
  WriteSize(at, dataSize);
  if (dataSize != 0) std::memcpy(at + DATA_QUEUE_ENTRY_HEADER_SIZE, data, dataSize);
  Tail(memory).store(offset + space);
  // The reader has read everything before this entry: it is waiting, or
  // about to wait, for a message.
  if (notify != nullptr) *notify = Head(memory).load() == tail;
  return Result::kSuccess;
}

Result EnqueueTogether(IODataQueueMemory* memory, const EntryData* entries, size_t count, bool* notify,
                       uint32_t knownQueueSize) {
  if (notify != nullptr) *notify = false;
  if (memory == nullptr || entries == nullptr || count == 0) return Result::kBadArgument;
  const uint32_t queueSize = knownQueueSize != 0 ? knownQueueSize : memory->queueSize;
  uint64_t total = 0;
  for (size_t i = 0; i < count; ++i) {
    if (entries[i].data == nullptr && entries[i].size != 0) return Result::kBadArgument;
    const uint32_t space = EntrySpace(entries[i].size);
    if (space == 0) return Result::kTooLarge;
    total += space;
  }
  if (total > queueSize) return Result::kTooLarge;

  uint32_t tail = Tail(memory).load();
  uint32_t head = Head(memory).load();
  if (!ValidOffset(head, queueSize) || !ValidOffset(tail, queueSize)) return Result::kCorrupt;

  // Lays the entries out from `from` by the rules of Enqueue: answers the
  // end of the last, or nothing when one of them does not fit now. Writes
  // them (and the wrap marker before an entry that goes to offset 0) only
  // when `write` is set.
  auto layOut = [&](uint32_t from, bool write) -> std::optional<uint32_t> {
    uint32_t end = from;
    bool behind = from < head;  // the writer is behind the reader: room up to the head only
    for (size_t i = 0; i < count; ++i) {
      const uint32_t space = EntrySpace(entries[i].size);
      uint32_t offset = end;
      if (behind) {
        if (space >= head - end) return std::nullopt;
      } else if (space > queueSize - end) {
        if (space >= head) return std::nullopt;
        if (write) MarkWrap(memory, queueSize, end);
        offset = 0;
        behind = true;
      }
      if (write) {
        uint8_t* at = Space(memory) + offset;
        WriteSize(at, entries[i].size);
        if (entries[i].size != 0) std::memcpy(at + DATA_QUEUE_ENTRY_HEADER_SIZE, entries[i].data, entries[i].size);
      }
      end = offset + space;
    }
    return end;
  };
  if (!layOut(tail, false)) {
    if (head != tail || tail == 0) return Result::kFull;
    // Empty, but the entries fit only from offset 0: rewind the queue.
    MarkWrap(memory, queueSize, tail);
    Tail(memory).store(0);
    uint32_t expected = head;
    if (!Head(memory).compare_exchange_strong(expected, 0) && expected != 0) return Result::kCorrupt;
    head = tail = 0;
  }
  const std::optional<uint32_t> end = layOut(tail, true);
  if (!end) return Result::kFull;
  Tail(memory).store(*end);
  if (notify != nullptr) *notify = Head(memory).load() == tail;
  return Result::kSuccess;
}

SizeReadHook SetSizeReadHook(SizeReadHook hook) { return sizeReadHook.exchange(hook); }

IODataQueueEntry* Peek(IODataQueueMemory* memory, uint32_t queueSize, uint32_t* dataSize) {
  const Found found = Find(memory, queueSize);
  if (dataSize != nullptr) *dataSize = found.size;
  return found.entry;
}

Result Dequeue(IODataQueueMemory* memory, void* data, uint32_t* dataSize, uint32_t queueSize) {
  const Found found = Find(memory, queueSize);
  if (found.entry == nullptr) return found.result;
  const uint32_t size = found.size;
  if (data != nullptr) {
    if (dataSize == nullptr) return Result::kBadArgument;
    if (*dataSize < size) {
      *dataSize = size;
      return Result::kNoSpace;
    }
    std::memcpy(data, reinterpret_cast<const uint8_t*>(found.entry) + DATA_QUEUE_ENTRY_HEADER_SIZE, size);
  }
  if (dataSize != nullptr) *dataSize = size;
  uint32_t expected = found.head;
  if (!Head(memory).compare_exchange_strong(expected, found.offset + found.space)) return Result::kCorrupt;
  return Result::kSuccess;
}

bool DataAvailable(IODataQueueMemory* memory, uint32_t queueSize) { return Peek(memory, queueSize) != nullptr; }

}  // namespace nxkernel::DataQueue
