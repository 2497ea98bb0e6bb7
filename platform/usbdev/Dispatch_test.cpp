// Ports, receive sources and queues: a completion message is received in
// two steps and runs its completion once, on the queue of the source; what a
// cancelled source leaves on the port runs when the port goes.
#include "platform/usbdev/Dispatch.h"

#include <gtest/gtest.h>

#include <atomic>
#include <cstring>
#include <future>
#include <thread>

namespace nxplatform::usbdev {
namespace {

TEST(AsyncPort, AMessageIsReceivedInTwoStepsAndRunsItsCompletionOnce) {
  AsyncPort::Ptr port = AsyncPort::Create();
  uint8_t header[AsyncPort::kHeaderBytes] = {};
  EXPECT_EQ(port->Receive(header, sizeof(header), true), kReceiveTimedOut);

  int runs = 0;
  port->SendCallout([&] { ++runs; });
  ASSERT_EQ(port->Receive(header, sizeof(header), true), kReceiveTooLarge);  // stays queued
  uint32_t size = 0;
  std::memcpy(&size, header + 4, sizeof(size));
  ASSERT_EQ(size, AsyncPort::kCalloutMessageBytes);
  EXPECT_EQ(port->Pending(), 1u);
  std::vector<uint8_t> message(size);
  ASSERT_EQ(port->Receive(message.data(), size, false), kIOReturnSuccess);
  EXPECT_EQ(port->Pending(), 0u);
  EXPECT_TRUE(AsyncPort::DispatchCallout(message.data(), size));
  EXPECT_FALSE(AsyncPort::DispatchCallout(message.data(), size));  // once only
  EXPECT_EQ(runs, 1);

  // A receive too small for the message, without leave to keep it: the
  // message is gone, and its completion runs at once.
  port->SendCallout([&] { ++runs; });
  EXPECT_EQ(port->Receive(header, sizeof(header), false), kReceiveTooLarge);
  EXPECT_EQ(runs, 2);

  // A port dropped with messages runs their completions.
  port->SendCallout([&] { ++runs; });
  port.reset();
  EXPECT_EQ(runs, 3);
}

TEST(DispatchSource, HandlersRunOnTheQueueOncePerMessageUntilCancelled) {
  auto queue = DispatchQueue::Create("test.source");
  AsyncPort::Ptr port = AsyncPort::Create();
  std::atomic<int> handled{0};
  std::atomic<bool> onQueue{true};
  port->SendCallout([] {});  // waiting before the source starts
  auto source = DispatchSource::CreateMachReceive(port, queue, [&] {
    onQueue = onQueue && queue->IsCurrent();
    std::vector<uint8_t> message(AsyncPort::kCalloutMessageBytes);
    if (port->Receive(message.data(), static_cast<uint32_t>(message.size()), false) == kIOReturnSuccess) {
      AsyncPort::DispatchCallout(message.data(), static_cast<uint32_t>(message.size()));
    }
    ++handled;
  });
  ASSERT_TRUE(source);
  source->Resume();
  port->SendCallout([] {});
  port->SendCallout([] {});
  queue->Drain();
  EXPECT_EQ(handled.load(), 3);
  EXPECT_TRUE(onQueue.load());

  std::promise<bool> cancelled;
  source->Cancel([&] { cancelled.set_value(queue->IsCurrent()); });
  port->SendCallout([] {});
  EXPECT_TRUE(cancelled.get_future().get());
  queue->Drain();
  EXPECT_EQ(handled.load(), 3);  // nothing after the cancel
  EXPECT_EQ(port->Pending(), 1u);
  EXPECT_FALSE(DispatchSource::CreateMachReceive(port, nullptr, [] {}));
}

TEST(AsyncPort, PlainMessagesKeepToTheLimitAndWaitingReceivesWake) {
  AsyncPort::Ptr port = AsyncPort::Create();
  port->SetQueueLimit(1);
  const uint32_t body = 0x01020304;
  EXPECT_TRUE(port->SendMessage(7, &body, sizeof(body)));
  EXPECT_FALSE(port->SendMessage(8));  // the one waiting says enough
  EXPECT_EQ(port->Pending(), 1u);
  uint8_t message[64] = {};
  ASSERT_EQ(port->ReceiveWait(message, sizeof(message), std::chrono::milliseconds(0)), kIOReturnSuccess);
  uint32_t size = 0, local = 0, copied = 0;
  int32_t id = 0;
  std::memcpy(&size, message + 4, 4);
  std::memcpy(&local, message + 12, 4);
  std::memcpy(&id, message + 20, 4);
  std::memcpy(&copied, message + AsyncPort::kHeaderBytes, 4);
  EXPECT_EQ(size, AsyncPort::kHeaderBytes + 4);
  EXPECT_EQ(local, port->Name());
  EXPECT_EQ(id, 7);
  EXPECT_EQ(copied, body);
  EXPECT_EQ(port->ReceiveWait(message, sizeof(message), std::chrono::milliseconds(1)), kReceiveTimedOut);

  // A receiver waiting without a bound wakes for a message, and for the
  // port's end.
  std::promise<IOReturn> first;
  std::thread receiver([&] { first.set_value(port->ReceiveWait(message, sizeof(message), std::chrono::milliseconds(-1))); });
  EXPECT_TRUE(port->SendMessage(9));
  EXPECT_EQ(first.get_future().get(), kIOReturnSuccess);
  receiver.join();

  std::promise<void> waiting;
  std::promise<IOReturn> second;
  std::thread waiter([&] {
    waiting.set_value();
    second.set_value(port->ReceiveWait(message, sizeof(message), std::chrono::milliseconds(-1)));
  });
  waiting.get_future().wait();
  port->Destroy();
  EXPECT_EQ(second.get_future().get(), kReceivePortDied);
  waiter.join();
  EXPECT_TRUE(port->IsDestroyed());
  EXPECT_FALSE(port->SendMessage(1));
  EXPECT_EQ(port->ReceiveWait(message, sizeof(message), std::chrono::milliseconds(-1)), kReceivePortDied);

  // A completion sent to a destroyed port still runs, once.
  int runs = 0;
  port->SendCallout([&] { ++runs; });
  EXPECT_EQ(runs, 1);
}

TEST(DispatchSource, AHandlerThatLeavesTheMessageStillRunsForEverySend) {
  // A port that keeps one message, and a handler that never receives it:
  // later sends are dropped but still run the handler.
  auto queue = DispatchQueue::Create("test.limited");
  AsyncPort::Ptr port = AsyncPort::Create();
  port->SetQueueLimit(1);
  std::atomic<int> handled{0};
  auto source = DispatchSource::CreateMachReceive(port, queue, [&] { ++handled; });
  source->Resume();
  EXPECT_TRUE(port->SendMessage(1));
  EXPECT_FALSE(port->SendMessage(2));
  EXPECT_FALSE(port->SendMessage(3));
  queue->Drain();
  EXPECT_EQ(handled.load(), 3);
  EXPECT_EQ(port->Pending(), 1u);
  source->Cancel();
  queue->Drain();
}

TEST(AsyncPort, DestroyRunsTheCompletionsItDrops) {
  AsyncPort::Ptr port = AsyncPort::Create();
  int runs = 0;
  port->SendCallout([&] { ++runs; });
  port->SendMessage(3);
  port->Destroy();
  EXPECT_EQ(runs, 1);
  EXPECT_EQ(port->Pending(), 0u);
  port->Destroy();  // once is enough
  EXPECT_EQ(runs, 1);
}

}  // namespace
}  // namespace nxplatform::usbdev
