/*
 * Puts a reference-counted object around the DataQueue ring functions. The factories allocate one
 * buffer and lay out the ring in it; enqueue, peek and dequeue then work on that memory through
 * memory_ and fail while it is null. Each call passes the private queueSize_, so bounds do not
 * depend on the header the other side can write. portMutex_ guards only the port, not the ring.
 */
#include "platform/kernel/IOSharedDataQueue.h"

#include <atomic>
#include <limits>

namespace nxkernel {

IOSharedDataQueue* IOSharedDataQueue::withCapacity(uint32_t size) {
  auto* queue = new IOSharedDataQueue();
  if (!queue->initWithCapacity(size)) {
    queue->release();
    return nullptr;
  }
  return queue;
}

IOSharedDataQueue* IOSharedDataQueue::withEntries(uint32_t numEntries, uint32_t entrySize) {
  // Widening first keeps the product in 64 bits: 0x10000 entries of 0x10000 bytes need
  // 0x100040000, which 32 bits would wrap to 0x40000, a far too small queue.
  const uint64_t size = uint64_t{numEntries} * DataQueue::EntrySpace(entrySize);
  if (size == 0 || size > std::numeric_limits<uint32_t>::max()) return nullptr;
  return withCapacity(static_cast<uint32_t>(size));
}

bool IOSharedDataQueue::initWithCapacity(uint32_t size) {
  if (size == 0 || !super::init()) return false;
  const size_t bytes = DataQueue::MemoryBytes(size);
  if (bytes == 0) return false;
  buffer_ = IOBufferMemoryDescriptor::withCapacity(round_page(bytes), kIODirectionOutIn);
  if (buffer_ == nullptr) return false;
  // The allocation is whole pages, but the descriptor's length must end with the appendix.
  buffer_->setLength(bytes);
  memory_ = static_cast<IODataQueueMemory*>(buffer_->getBytesNoCopy());
  queueSize_ = size;
  DataQueue::InitializeZeroed(memory_, size);  // the buffer comes zero-filled
  return true;
}

bool IOSharedDataQueue::enqueue(const void* data, uint32_t dataSize) {
  if (memory_ == nullptr) return false;
  bool notify = false;
  // With queueSize_ 64, a 60-byte entry plus its 4-byte size just fits, and 100 bytes fail
  // whatever the shared header says.
  if (DataQueue::Enqueue(memory_, data, dataSize, &notify, queueSize_) != DataQueue::Result::kSuccess) return false;
  if (notify) sendDataAvailableNotification();
  return true;
}

bool IOSharedDataQueue::enqueueTogether(const DataQueue::EntryData* entries, size_t count) {
  if (memory_ == nullptr) return false;
  bool notify = false;
  if (DataQueue::EnqueueTogether(memory_, entries, count, &notify, queueSize_) != DataQueue::Result::kSuccess) {
    return false;
  }
  if (notify) sendDataAvailableNotification();
  return true;
}

IODataQueueEntry* IOSharedDataQueue::peek(uint32_t* dataSize) {
  if (memory_ == nullptr) {
    if (dataSize != nullptr) *dataSize = 0;
    return nullptr;
  }
  return DataQueue::Peek(memory_, queueSize_, dataSize);
}

bool IOSharedDataQueue::dequeue(void* data, uint32_t* dataSize) {
  if (memory_ == nullptr) return false;
  return DataQueue::Dequeue(memory_, data, dataSize, queueSize_) == DataQueue::Result::kSuccess;
}

void IOSharedDataQueue::setNotificationPort(mach_port_t port) {
  bool waiting = false;
  {
    // This scope must close before the send below, which locks the same non-recursive mutex.
    std::lock_guard<std::mutex> lock(portMutex_);
    port_ = std::move(port);
    if (memory_ == nullptr) return;
    reinterpret_cast<IODataQueueAppendix*>(reinterpret_cast<uint8_t*>(memory_) + DATA_QUEUE_MEMORY_HEADER_SIZE +
                                           queueSize_)
        ->port = port_ ? port_->Name() : 0;
    waiting = port_ && std::atomic_ref<uint32_t>(memory_->head).load() != std::atomic_ref<uint32_t>(memory_->tail).load();
  }
  // Entries written before there was a port were announced to nobody, and
  // no later entry will be (the queue is not empty): announce them now.
  if (waiting) sendDataAvailableNotification();
}

void IOSharedDataQueue::sendDataAvailableNotification() {
  mach_port_t port;
  {
    // Sending from a copy keeps the lock short; a port replaced meanwhile may still get this
    // message.
    std::lock_guard<std::mutex> lock(portMutex_);
    port = port_;
  }
  // A message already waiting says the same: this one is dropped then.
  if (port) port->SendMessage(kDataQueueDataAvailableMessageId);
}

IOMemoryDescriptor* IOSharedDataQueue::getMemoryDescriptor() {
  if (buffer_ == nullptr) return nullptr;
  // The caller's reference keeps the memory alive even after the queue is freed.
  buffer_->retain();
  return buffer_;
}

void IOSharedDataQueue::free() {
  {
    std::lock_guard<std::mutex> lock(portMutex_);
    port_.reset();
  }
  // memory_ points into buffer_, so it goes first.
  memory_ = nullptr;
  OSSafeReleaseNULL(buffer_);
  super::free();
}

}  // namespace nxkernel
