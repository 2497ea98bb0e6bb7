// A data queue whose memory the kernel shares with a task: the kernel
// writes entries that the task reads through the mapped memory (or the
// other way round), with the ring of DataQueueMemory.h. When an entry goes
// into a queue whose reader had read everything, a data-available message
// goes to the notification port the task registered.
#pragma once

#include <cstdint>

#include "platform/kernel/DataQueueMemory.h"
#include "platform/kernel/IOMemoryDescriptor.h"
#include "platform/kernel/MachPort.h"
#include "platform/kernel/OSObject.h"

namespace nxkernel {

class IOSharedDataQueue : public OSObject {
  NX_KERNEL_CLASS(IOSharedDataQueue, OSObject)
 public:
  // `size` bytes of entry space; null when the memory cannot be had.
  static IOSharedDataQueue* withCapacity(uint32_t size);
  // Room for `numEntries` entries of up to `entrySize` data bytes:
  // numEntries x (entrySize + 4) bytes of space; null when that overflows.
  static IOSharedDataQueue* withEntries(uint32_t numEntries, uint32_t entrySize);
  virtual bool initWithCapacity(uint32_t size);

  // False when the queue is full now or the entry is larger than its whole
  // space (see DataQueueMemory.h for entries that need the reader to move).
  virtual bool enqueue(const void* data, uint32_t dataSize);
  // Several entries that the reader should find together (DataQueueMemory.h,
  // EnqueueTogether): all of them or none; one data-available message. False
  // when they do not fit now or never fit together.
  virtual bool enqueueTogether(const DataQueue::EntryData* entries, size_t count);
  // The entry at the head, or null; its data size, read once from the
  // shared memory and checked, in `*dataSize` when given (DataQueue::Peek).
  virtual IODataQueueEntry* peek(uint32_t* dataSize = nullptr);
  // Copies the head entry into `data` (when given; `*dataSize` is the
  // buffer's size) and removes it; `*dataSize` becomes the entry's size.
  // False when empty or the buffer is too small (the entry stays).
  virtual bool dequeue(void* data, uint32_t* dataSize);
  // The port that hears of data; null: none.
  virtual void setNotificationPort(mach_port_t port);
  // A descriptor over the queue's memory (header, entry space and
  // notification appendix); creating reference.
  virtual IOMemoryDescriptor* getMemoryDescriptor();

  uint32_t getQueueSize() const { return queueSize_; }
  IODataQueueMemory* getMemory() const { return memory_; }

 protected:
  void free() override;
  // Sends the data-available message (dropped when one is still waiting).
  virtual void sendDataAvailableNotification();

 private:
  IOBufferMemoryDescriptor* buffer_ = nullptr;
  IODataQueueMemory* memory_ = nullptr;
  uint32_t queueSize_ = 0;  // as made: the shared header's word is not trusted
  std::mutex portMutex_;
  mach_port_t port_;
};

}  // namespace nxkernel
