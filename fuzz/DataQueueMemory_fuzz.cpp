// Shared data queue memory as the other side of the process boundary may
// leave it: the first 8 bytes are the head and tail words, the rest fills
// the entry space of a 256-byte queue. Reading and writing (one entry, or
// two together) never reach outside the memory, a read entry lies inside
// the space, and the reader never finds more than the space can hold.
#include <cstdint>
#include <cstdlib>
#include <cstring>
#include <vector>

#include "platform/kernel/DataQueueMemory.h"

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  using namespace nxkernel;
  constexpr uint32_t kQueueSize = 256;
  // Exactly the queue's memory, so a stray access is caught.
  std::vector<uint32_t> words(DataQueue::MemoryBytes(kQueueSize) / 4);
  auto* memory = reinterpret_cast<IODataQueueMemory*>(words.data());
  DataQueue::Initialize(memory, kQueueSize);
  if (size >= 8) {
    std::memcpy(&memory->head, data, 4);
    std::memcpy(&memory->tail, data + 4, 4);
    std::memcpy(memory->queue, data + 8, std::min<size_t>(size - 8, kQueueSize));
  }
  const auto* space = reinterpret_cast<const uint8_t*>(memory) + DATA_QUEUE_MEMORY_HEADER_SIZE;

  uint8_t buffer[kQueueSize];
  size_t read = 0;
  for (int round = 0; round < 2; ++round) {
    while (IODataQueueEntry* entry = DataQueue::Peek(memory)) {
      const auto* at = reinterpret_cast<const uint8_t*>(entry);
      if (at < space || at + DATA_QUEUE_ENTRY_HEADER_SIZE + entry->size > space + kQueueSize) std::abort();
      uint32_t bytes = sizeof(buffer);
      if (DataQueue::Dequeue(memory, buffer, &bytes) != DataQueue::Result::kSuccess) break;
      read += DataQueue::EntrySpace(bytes);
      if (read > 2 * kQueueSize) std::abort();  // more than was ever written
    }
    // The writer goes on from whatever state the reader left: one entry,
    // then a header and its data together.
    const uint32_t length = size > 0 ? data[0] % 64 : 0;
    DataQueue::Enqueue(memory, data, std::min<uint32_t>(length, static_cast<uint32_t>(size)));
    const uint32_t second = size > 1 ? data[1] % 128 : 0;
    const DataQueue::EntryData pair[] = {{data, std::min<uint32_t>(4, static_cast<uint32_t>(size))},
                                         {data, std::min<uint32_t>(second, static_cast<uint32_t>(size))}};
    DataQueue::EnqueueTogether(memory, pair, 2);
  }
  return 0;
}
