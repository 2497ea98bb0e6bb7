#include "usb/nuvo/StreamContext.h"

#include <gtest/gtest.h>

#include <chrono>
#include <cstring>
#include <future>
#include <thread>

#include "tests/support/LogCapture.h"
#include "tests/support/ScopedSettingReader.h"
#include "usb/nuvo/LittleEndian.h"
#include "usb/nuvo/Log.h"

namespace nuvo {
namespace {

StreamContext::Ptr makeStream(NetTranslator* owner = nullptr, uint32_t deviceId = 7, uint8_t pipe = 0x81) {
  return std::make_shared<StreamContext>(owner, deviceId, 0, pipe, 0x81, 3, 64, 100);
}

// Appends a chunk of `n` bytes valued `value` through reserve and commit.
void addChunk(StreamContext& stream, size_t n, uint8_t value) {
  uint8_t* storage = stream.reserve(n);
  std::memset(storage, value, n);
  stream.commit(n);
}

WUNP_in::Ptr packet(uint32_t irp, bool autoIn = false) {
  WUNP_in::Ptr p = WUNP_in::make();
  p->Irp = irp;
  p->autoIn = autoIn;
  return p;
}

TEST(StreamContextTest, ChunksAreReadInOrder) {
  StreamContext::Ptr stream = makeStream();
  EXPECT_EQ(stream->available(), 0u);
  EXPECT_EQ(stream->peek().data(), nullptr);
  addChunk(*stream, 10, 1);
  addChunk(*stream, 20, 2);
  EXPECT_EQ(stream->available(), 10u);

  StreamContext::HeadBytes head = stream->peek();
  ASSERT_EQ(head.size(), 10u);
  EXPECT_EQ(head.data()[0], 1);
  stream->consume(std::move(head), 4);
  EXPECT_EQ(stream->available(), 6u);
  head = stream->peek();
  ASSERT_EQ(head.size(), 6u);
  stream->consume(std::move(head), 6);
  EXPECT_EQ(stream->chunkCount(), 1u);
  EXPECT_EQ(stream->available(), 20u);
  head = stream->peek();
  EXPECT_EQ(head.data()[19], 2);
  stream->consume(std::move(head), 25);  // past the end removes the chunk
  EXPECT_EQ(stream->available(), 0u);
  EXPECT_EQ(stream->chunkCount(), 0u);
}

TEST(StreamContextTest, ReserveAndCommit) {
  StreamContext::Ptr stream = makeStream();
  uint8_t* first = stream->reserve(8);
  EXPECT_EQ(stream->available(), 0u);  // reserved, not data yet
  EXPECT_TRUE(stream->peek().empty());
  // A second reserve before the commit reuses the reserved chunk.
  EXPECT_EQ(stream->reserve(8), first);
  EXPECT_EQ(stream->chunkCount(), 1u);
  std::memset(first, 9, 8);
  stream->commit(8);
  EXPECT_EQ(stream->available(), 8u);

  // A short read keeps only the bytes that arrived.
  stream->reserve(64);
  stream->commit(5);
  StreamContext::HeadBytes head = stream->peek();
  EXPECT_EQ(head.size(), 8u);
  stream->consume(std::move(head), 8);
  EXPECT_EQ(stream->available(), 5u);
  head = stream->peek();
  stream->consume(std::move(head), 5);

  // A completion claiming more than was reserved delivers only the reservation.
  stream->reserve(4);
  stream->commit(10);
  EXPECT_EQ(stream->available(), 4u);
}

// A read that delivered nothing leaves its chunk reserved for the next read
// instead of parking an empty chunk at the head, where it would block all
// data behind it.
TEST(StreamContextTest, EmptyCommitDoesNotBlockTheStream) {
  StreamContext::Ptr stream = makeStream();
  uint8_t* storage = stream->reserve(16);
  stream->commit(0);
  EXPECT_EQ(stream->available(), 0u);
  EXPECT_EQ(stream->reserve(16), storage);
  std::memset(storage, 3, 16);
  stream->commit(16);
  EXPECT_EQ(stream->available(), 16u);
  EXPECT_EQ(stream->chunkCount(), 1u);
}

TEST(StreamContextTest, PostponeQueuesWhileNoDataOrOthersWait) {
  StreamContext::Ptr stream = makeStream();
  EXPECT_TRUE(stream->postpone(packet(1)));  // no data
  addChunk(*stream, 4, 1);
  EXPECT_TRUE(stream->postpone(packet(2)));  // data, but packet 1 waits
  EXPECT_EQ(stream->packetCount(), 2u);

  StreamContext::HeadPacket front = stream->frontPacket();
  ASSERT_TRUE(front);
  EXPECT_EQ(front->Irp, 1u);
  stream->popFront(std::move(front));
  front = stream->frontPacket();
  EXPECT_EQ(front->Irp, 2u);
  stream->popFront(std::move(front));
  EXPECT_FALSE(stream->frontPacket());
  EXPECT_FALSE(stream->postpone(packet(3)));  // data and nobody waiting: answer at once
}

TEST(StreamContextTest, AutoInPacketStaysAtTheHead) {
  StreamContext::Ptr stream = makeStream();
  ASSERT_TRUE(stream->postpone(packet(5, true)));
  for (int chunk = 0; chunk < 3; ++chunk) {
    addChunk(*stream, 8, static_cast<uint8_t>(chunk));
    StreamContext::HeadPacket front = stream->frontPacket();
    ASSERT_TRUE(front);
    EXPECT_EQ(front->Irp, 5u);
    StreamContext::HeadBytes head = stream->peek();
    ASSERT_EQ(head.size(), 8u);
    EXPECT_EQ(head.data()[0], chunk);
    stream->consume(std::move(head), 8);
    stream->popFront(std::move(front));  // kept: it answers every later chunk too
    EXPECT_EQ(stream->packetCount(), 1u);
  }
}

TEST(StreamContextTest, MacStreamQueuesControllerRequests) {
  auto stream = std::make_shared<MacStreamContext>(nullptr, 7, 0, 0x82, 0x82, 2, 0, 9);
  EXPECT_FALSE(stream->pop());
  int called = 0;
  stream->push(buffer::create(3), [&called](buffer) { ++called; });
  stream->push(buffer::create(4), [&called](buffer) { called += 10; });
  EXPECT_EQ(stream->requestCount(), 2u);
  auto first = stream->pop();
  ASSERT_TRUE(first);
  EXPECT_EQ(first->first.size(), 3u);
  first->second(buffer());
  EXPECT_EQ(called, 1);
  const uint8_t pushed[] = {1, 2, 3};
  stream->append(pushed, sizeof(pushed));
  EXPECT_EQ(stream->available(), 3u);
}

TEST(StreamContextTest, TraceLinesWhenTheSwitchIsOn) {
  ScopedSettingReader traceOn([](const char*, int) { return 1; });
  ASSERT_TRUE(streamTraceEnabled());
  nexalis::Testing::LogCapture& log = nexalis::Testing::LogCapture::Get(kLogChannel);
  log.Clear();
  StreamContext::Ptr stream = makeStream();
  stream->postpone(packet(12));
  stream->reserve(10);
  stream->commit(10);
  stream->consume(stream->peek(), 4);
  StreamContext::HeadBytes head = stream->peek();
  const size_t rest = head.size();
  stream->consume(std::move(head), rest);
  EXPECT_TRUE(log.Contains("stream: irp #12 was postponed (1 wunps)"));
  EXPECT_TRUE(log.Contains("stream: advanced buffer by 4 bytes (6 bytes remain)"));
  EXPECT_TRUE(log.Contains("stream: remove buffer 10 bytes (0 buffers in queue)"));
  for (const auto& line : log.Lines()) EXPECT_EQ(line.level, 4) << line.text;
}

// A reader thread commits chunks while the answering side drains them under
// its locks in the server's order (packet lock, then byte lock): no deadlock,
// no byte lost.
TEST(StreamContextTest, ProducerAndConsumerThreads) {
  StreamContext::Ptr stream = makeStream();
  constexpr int kChunks = 2000;
  constexpr size_t kChunkBytes = 37;
  ASSERT_TRUE(stream->postpone(packet(1, true)));  // waits before any data exists
  std::thread reader([&] {
    for (int i = 0; i < kChunks; ++i) addChunk(*stream, kChunkBytes, static_cast<uint8_t>(i));
  });
  size_t total = 0;
  bool kept = true;
  while (total < kChunks * kChunkBytes && kept) {
    StreamContext::HeadPacket front = stream->frontPacket();
    kept = static_cast<bool>(front);  // the auto-in packet never leaves the head
    if (!kept) break;
    StreamContext::HeadBytes head = stream->peek();
    const size_t count = head.size();
    if (count > 0) {
      EXPECT_EQ(head.data()[0], static_cast<uint8_t>(total / kChunkBytes));
      stream->consume(std::move(head), count);
      total += count;
    }
    stream->popFront(std::move(front));
    if (count == 0) std::this_thread::yield();
  }
  reader.join();
  EXPECT_TRUE(kept);
  EXPECT_EQ(total, kChunks * kChunkBytes);
}

// consume() and popFront() after a peek or frontPacket that found nothing
// must leave alone the lock another thread holds. A prober then reads under
// that lock: it must wait for the holder (and see what the holder left), not
// get in while the holder still reads. The prober's head start only bounds a
// broken run; a sound one never lets it in early.
TEST(StreamContextTest, NothingFoundReleasesNoLockAnotherThreadHolds) {
  constexpr auto kHeadStart = std::chrono::milliseconds(200);
  {
    StreamContext::Ptr stream = makeStream();
    StreamContext::HeadBytes nothing = stream->peek();
    ASSERT_TRUE(nothing.empty());
    addChunk(*stream, 10, 1);
    addChunk(*stream, 20, 2);
    std::promise<void> holding, release;
    std::thread holder([&] {
      StreamContext::HeadBytes head = stream->peek();
      holding.set_value();
      release.get_future().wait();
      const size_t count = head.size();
      stream->consume(std::move(head), count);
    });
    holding.get_future().wait();
    stream->consume(std::move(nothing), 0);
    auto probe = std::async(std::launch::async, [&] { return stream->available(); });
    probe.wait_for(kHeadStart);
    release.set_value();
    holder.join();
    EXPECT_EQ(probe.get(), 20u) << "the prober read the head chunk while the holder still held it";
  }
  {
    StreamContext::Ptr stream = makeStream();
    StreamContext::HeadPacket nothing = stream->frontPacket();
    ASSERT_FALSE(nothing);
    ASSERT_TRUE(stream->postpone(packet(1)));
    ASSERT_TRUE(stream->postpone(packet(2)));
    std::promise<void> holding, release;
    std::thread holder([&] {
      StreamContext::HeadPacket head = stream->frontPacket();
      holding.set_value();
      release.get_future().wait();
      stream->popFront(std::move(head));
    });
    holding.get_future().wait();
    stream->popFront(std::move(nothing));
    auto probe = std::async(std::launch::async, [&] { return stream->postpone(packet(3)); });
    probe.wait_for(kHeadStart);
    release.set_value();
    holder.join();
    EXPECT_TRUE(probe.get());
    EXPECT_EQ(stream->packetCount(), 2u) << "popFront released a lock it did not hold";
  }
}

TEST(StreamContextTest, HeadBytesKnowTheirWholeChunk) {
  StreamContext::Ptr stream = makeStream();
  addChunk(*stream, 40, 1);
  StreamContext::HeadBytes head = stream->peek();
  EXPECT_EQ(head.size(), 40u);
  EXPECT_EQ(head.chunkSize(), 40u);
  stream->consume(std::move(head), 30);
  head = stream->peek();
  EXPECT_EQ(head.size(), 10u);
  EXPECT_EQ(head.chunkSize(), 40u);  // a full read, partly taken: no transfer ended here
  stream->consume(std::move(head), 10);
}

TEST(StreamContextTest, TakePacketsEmptiesTheQueueAutoInToo) {
  StreamContext::Ptr stream = makeStream();
  stream->postpone(packet(1, true));
  stream->postpone(packet(2));
  const std::vector<WUNP_in::Ptr> taken = stream->takePackets();
  ASSERT_EQ(taken.size(), 2u);
  EXPECT_EQ(taken[0]->Irp, 1u);
  EXPECT_EQ(stream->packetCount(), 0u);
  EXPECT_FALSE(stream->frontPacket());
}

// A controller's transfer message with its transfer length.
buffer transferMessage(uint64_t context, uint32_t length) {
  buffer message = buffer::create(48);
  le::store64(message.data() + 16, context);
  le::store32(message.data() + 36, length);
  return message;
}

// The completion the client would build: the context, then the bytes.
buffer served(const buffer& message, uint32_t n, const uint8_t* bytes) {
  buffer done = buffer::create(8 + n);
  std::memcpy(done.data(), message.data() + 16, 8);
  if (n > 0) std::memcpy(done.data() + 8, bytes, n);
  return done;
}

struct Answers {
  std::vector<std::pair<uint64_t, std::vector<uint8_t>>> got;
  MacStreamContext::Completion record() {
    return [this](buffer done) {
      got.push_back({le::load64(done.data()), std::vector<uint8_t>(done.data() + 8, done.data() + done.size())});
    };
  }
};

TEST(StreamContextTest, ServeOrQueueAnswersFromWaitingBytesOrQueues) {
  auto stream = std::make_shared<MacStreamContext>(nullptr, 7, 0, 0x83, 0x83, 1, 0, 5);
  Answers answers;
  uint32_t n = 99;
  EXPECT_EQ(MacStreamContext::Outcome::kQueued,
            stream->serveOrQueue(transferMessage(1, 8), answers.record(), served, &n));
  EXPECT_EQ(stream->requestCount(), 1u);
  EXPECT_EQ(n, 99u);

  const uint8_t twelve[12] = {1, 2, 3, 4, 5, 6, 7, 8, 9, 10, 11, 12};
  EXPECT_EQ(stream->deliver(twelve, 12, served), 1u);  // the waiting request takes 8
  EXPECT_EQ(stream->available(), 4u);
  // 4 wait: served at once.
  EXPECT_EQ(MacStreamContext::Outcome::kServed,
            stream->serveOrQueue(transferMessage(2, 8), answers.record(), served, &n));
  EXPECT_EQ(n, 4u);
  ASSERT_EQ(answers.got.size(), 2u);
  EXPECT_EQ(answers.got[0], (std::pair<uint64_t, std::vector<uint8_t>>{1, {1, 2, 3, 4, 5, 6, 7, 8}}));
  EXPECT_EQ(answers.got[1], (std::pair<uint64_t, std::vector<uint8_t>>{2, {9, 10, 11, 12}}));

  // Queued requests keep their order; one of length 0 is answered without data.
  EXPECT_EQ(MacStreamContext::Outcome::kQueued, stream->serveOrQueue(transferMessage(3, 4), answers.record(), served));
  EXPECT_EQ(MacStreamContext::Outcome::kQueued, stream->serveOrQueue(transferMessage(4, 0), answers.record(), served));
  EXPECT_EQ(MacStreamContext::Outcome::kQueued, stream->serveOrQueue(transferMessage(5, 4), answers.record(), served));
  const uint8_t eight[8] = {21, 22, 23, 24, 25, 26, 27, 28};
  EXPECT_EQ(stream->deliver(eight, 8, served), 3u);
  ASSERT_EQ(answers.got.size(), 5u);
  EXPECT_EQ(answers.got[2].second, (std::vector<uint8_t>{21, 22, 23, 24}));
  EXPECT_EQ(answers.got[3], (std::pair<uint64_t, std::vector<uint8_t>>{4, {}}));
  EXPECT_EQ(answers.got[4].second, (std::vector<uint8_t>{25, 26, 27, 28}));
  EXPECT_EQ(stream->requestCount(), 0u);
}

// A completion may hand the stream its next request on the same thread; it
// is answered after those that waited before it.
TEST(StreamContextTest, ACompletionMayQueueTheNextRequest) {
  auto stream = std::make_shared<MacStreamContext>(nullptr, 7, 0, 0x83, 0x83, 1, 0, 5);
  std::vector<uint64_t> order;
  std::function<void(uint64_t)> submit;
  submit = [&](uint64_t context) {
    stream->serveOrQueue(transferMessage(context, 2), [&, context](buffer) {
      order.push_back(context);
      if (context < 4) submit(context + 10);
    }, served);
  };
  submit(1);
  submit(2);
  const uint8_t bytes[8] = {};
  stream->deliver(bytes, 8, served);  // 1 and 2 first, then 11 and 12 from the rest
  EXPECT_EQ(order, (std::vector<uint64_t>{1, 2, 11, 12}));
  EXPECT_EQ(stream->available(), 0u);
}

TEST(StreamRegistryTest, FindRemoveTakeAll) {
  auto* client = reinterpret_cast<NetTranslator*>(0x100);
  auto* server = reinterpret_cast<NetTranslator*>(0x200);
  StreamContext::Ptr a = makeStream(client, 7, 0x81);
  StreamContext::Ptr b = makeStream(server, 7, 0x82);
  StreamContext::Ptr orphan = makeStream(nullptr, 8, 0x81);
  for (const auto& s : {a, b, orphan}) StreamRegistry::registerContext(s);

  EXPECT_EQ(StreamRegistry::find(7, 0, 0x81), a);
  EXPECT_EQ(StreamRegistry::find(7, 0, 0x83), nullptr);
  EXPECT_EQ(StreamRegistry::findByAddress(b.get()), b);
  EXPECT_EQ(StreamContext::makeKey(7, 2, 0x81), 0x0000000700000281u);

  // Removed: no longer findable.
  StreamRegistry::remove(a.get());
  EXPECT_EQ(StreamRegistry::find(7, 0, 0x81), nullptr);
  EXPECT_EQ(StreamRegistry::findByAddress(a.get()), nullptr);

  // A new context under the same key replaces the old one.
  StreamContext::Ptr a2 = makeStream(client, 7, 0x81);
  StreamRegistry::registerContext(a2);
  EXPECT_EQ(StreamRegistry::find(7, 0, 0x81), a2);

  std::vector<StreamContext::Ptr> taken = StreamRegistry::takeAll(client);
  EXPECT_EQ(taken.size(), 2u);  // a2 and the ownerless one
  EXPECT_EQ(StreamRegistry::find(8, 0, 0x81), nullptr);
  EXPECT_EQ(StreamRegistry::find(7, 0, 0x82), b);
  EXPECT_EQ(StreamRegistry::takeAll(server).size(), 1u);
  EXPECT_EQ(StreamRegistry::find(7, 0, 0x82), nullptr);
}

// A context that is removed, or taken with its owner's streams, is not kept
// alive by the registry (its read buffers with it); one that replaced it
// under the same key stays findable.
TEST(StreamRegistryTest, ARemovedContextIsNotKeptAlive) {
  auto* owner = reinterpret_cast<NetTranslator*>(0x300);
  StreamContext::Ptr first = makeStream(owner, 9, 0x81);
  StreamContext::Ptr second = makeStream(owner, 9, 0x82);
  StreamRegistry::registerContext(first);
  StreamRegistry::registerContext(second);
  std::weak_ptr<StreamContext> removed = first;
  std::weak_ptr<StreamContext> taken = second;
  StreamRegistry::remove(first.get());
  first.reset();
  EXPECT_TRUE(removed.expired());

  StreamContext::Ptr old = makeStream(owner, 9, 0x83);
  StreamContext::Ptr replacing = makeStream(owner, 9, 0x83);
  StreamRegistry::registerContext(old);
  StreamRegistry::registerContext(replacing);
  StreamRegistry::remove(old.get());
  EXPECT_EQ(StreamRegistry::find(9, 0, 0x83), replacing);

  EXPECT_EQ(StreamRegistry::takeAll(owner).size(), 2u);  // second and replacing
  second.reset();
  EXPECT_TRUE(taken.expired());
  EXPECT_EQ(StreamRegistry::find(9, 0, 0x83), nullptr);
}

}  // namespace
}  // namespace nuvo
