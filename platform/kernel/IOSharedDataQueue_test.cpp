// The kernel's shared data queue: sizes, its memory as a task maps it, the
// data-available message, and a shared header the other side changed.
#include "platform/kernel/IOSharedDataQueue.h"

#include <gtest/gtest.h>

#include <cstring>
#include <vector>

namespace nxkernel {
namespace {

template <class T>
OSPtr<T> Adopt(T* object) {
  return OSPtr<T>::adopt(object);
}

TEST(IOSharedDataQueue, SizesAndMemory) {
  auto queue = Adopt(IOSharedDataQueue::withEntries(8, 0x20000));
  ASSERT_TRUE(queue);
  EXPECT_EQ(queue->getQueueSize(), 8u * (0x20000 + 4));
  EXPECT_EQ(queue->getMemory()->queueSize, 8u * (0x20000 + 4));

  auto memory = Adopt(queue->getMemoryDescriptor());
  ASSERT_TRUE(memory);
  EXPECT_EQ(memory->getLength(), DATA_QUEUE_MEMORY_HEADER_SIZE + 8u * (0x20000 + 4) + DATA_QUEUE_MEMORY_APPENDIX_SIZE);
  auto mapping = Adopt(memory->createMappingInTask(UserTask(77, 501), 0, kIOMapAnywhere));
  ASSERT_TRUE(mapping);
  EXPECT_EQ(reinterpret_cast<IODataQueueMemory*>(mapping->getAddress()), queue->getMemory());

  // A payload as large as a bulk request gets.
  std::vector<uint8_t> large(1024000, 0xa5);
  ASSERT_TRUE(queue->enqueue(large.data(), static_cast<uint32_t>(large.size())));
  IODataQueueEntry* entry = queue->peek();
  ASSERT_NE(entry, nullptr);
  EXPECT_EQ(entry->size, large.size());
  std::vector<uint8_t> out(large.size());
  uint32_t size = static_cast<uint32_t>(out.size());
  ASSERT_TRUE(queue->dequeue(out.data(), &size));
  EXPECT_EQ(out, large);
  EXPECT_EQ(queue->peek(), nullptr);
  EXPECT_FALSE(queue->dequeue(out.data(), &size));

  EXPECT_EQ(IOSharedDataQueue::withEntries(0x10000, 0x10000), nullptr);  // more than 32 bits of space
  EXPECT_EQ(IOSharedDataQueue::withEntries(0, 16), nullptr);
  EXPECT_EQ(IOSharedDataQueue::withCapacity(0), nullptr);
  auto small = Adopt(IOSharedDataQueue::withCapacity(16));
  ASSERT_TRUE(small);
  EXPECT_FALSE(small->enqueue(large.data(), 13));  // larger than the whole space
  EXPECT_TRUE(small->enqueue(large.data(), 12));
  EXPECT_FALSE(small->enqueue(large.data(), 0));  // full
}

TEST(IOSharedDataQueue, ANewQueueIsEmptyAndAllZeroWhateverCameBefore) {
  const uint32_t queueSize = 8u * (0x20000 + 4);
  const size_t bytes = DataQueue::MemoryBytes(queueSize);
  for (int round = 0; round < 3; ++round) {
    SCOPED_TRACE(round);
    auto queue = Adopt(IOSharedDataQueue::withEntries(8, 0x20000));
    ASSERT_TRUE(queue);
    auto* memory = queue->getMemory();
    EXPECT_EQ(memory->queueSize, queueSize);
    EXPECT_EQ(memory->head, 0u);
    EXPECT_EQ(memory->tail, 0u);
    EXPECT_EQ(DataQueue::Appendix(memory)->version, kDataQueueAppendixVersion);
    EXPECT_EQ(DataQueue::Appendix(memory)->port, 0u);
    const std::vector<uint8_t> zeros(queueSize, 0);
    EXPECT_EQ(std::memcmp(memory->queue, zeros.data(), queueSize), 0);
    EXPECT_EQ(queue->peek(), nullptr);
    // Left written all over for the next round's queue.
    std::memset(memory, 0x5A, bytes);
  }
}

TEST(IOSharedDataQueue, DataAvailableMessageOnlyWhenTheReaderHadReadEverything) {
  auto queue = Adopt(IOSharedDataQueue::withEntries(4, 16));
  ASSERT_TRUE(queue);
  auto port = nxplatform::usbdev::AsyncPort::Create();
  queue->setNotificationPort(port);
  const auto* appendix = reinterpret_cast<const IODataQueueAppendix*>(
      reinterpret_cast<const uint8_t*>(queue->getMemory()) + DATA_QUEUE_MEMORY_HEADER_SIZE + queue->getQueueSize());
  EXPECT_EQ(appendix->port, port->Name());

  const uint32_t word = 7;
  ASSERT_TRUE(queue->enqueue(&word, 4));
  ASSERT_EQ(port->Pending(), 1u);
  uint8_t message[64];
  ASSERT_EQ(port->Receive(message, sizeof(message), false), kIOReturnSuccess);
  int32_t id = -1;
  std::memcpy(&id, message + 20, 4);
  EXPECT_EQ(id, kDataQueueDataAvailableMessageId);

  ASSERT_TRUE(queue->enqueue(&word, 4));  // the reader has not read yet
  EXPECT_EQ(port->Pending(), 0u);
  uint32_t size = 0;
  ASSERT_TRUE(queue->dequeue(nullptr, &size));
  ASSERT_TRUE(queue->dequeue(nullptr, &size));
  ASSERT_TRUE(queue->enqueue(&word, 4));
  EXPECT_EQ(port->Pending(), 1u);

  // Without a port nothing is sent, and nothing breaks.
  queue->setNotificationPort(nullptr);
  EXPECT_EQ(appendix->port, 0u);
  ASSERT_TRUE(queue->dequeue(nullptr, &size));
  ASSERT_TRUE(queue->enqueue(&word, 4));
  EXPECT_EQ(port->Pending(), 1u);

  // A port set while entries wait hears of them at once; on an empty queue
  // it hears nothing until an entry comes.
  auto late = nxplatform::usbdev::AsyncPort::Create();
  queue->setNotificationPort(late);
  EXPECT_EQ(late->Pending(), 1u);
  ASSERT_TRUE(queue->dequeue(nullptr, &size));
  auto idle = nxplatform::usbdev::AsyncPort::Create();
  queue->setNotificationPort(idle);
  EXPECT_EQ(idle->Pending(), 0u);
}

TEST(IOSharedDataQueue, AChangedSharedHeaderDoesNotLeadOutsideTheQueue) {
  auto queue = Adopt(IOSharedDataQueue::withCapacity(64));
  ASSERT_TRUE(queue);
  queue->getMemory()->queueSize = 0x7FFFFFF0;  // what a broken task might write
  std::vector<uint8_t> bytes(100, 1);
  EXPECT_FALSE(queue->enqueue(bytes.data(), static_cast<uint32_t>(bytes.size())));  // still 64 bytes of space
  EXPECT_TRUE(queue->enqueue(bytes.data(), 60));
  EXPECT_FALSE(queue->enqueue(bytes.data(), 1));

  // A head pointing outside: the queue reads as empty and takes nothing.
  queue->getMemory()->head = 0x1000;
  EXPECT_EQ(queue->peek(), nullptr);
  EXPECT_FALSE(queue->enqueue(bytes.data(), 1));
}

}  // namespace
}  // namespace nxkernel
