// Message queues: order, counts, reference counting and hand-over between threads.
#include <gtest/gtest.h>

#include "engine/core/msgbuf.h"
#include "engine/core/msgqueue.h"

#include <SDL.h>

#include <chrono>
#include <thread>
#include <vector>

namespace {

struct MsgqueueTest : ::testing::Test {
  // Each test starts from a freshly initialised buffer pool and destroys it afterwards, so buffers
  // acquired in one test are never handed out in another.
  void SetUp() override { ASSERT_TRUE(msgbuf_pool_init()); }
  void TearDown() override { msgbuf_pool_destroy(); }
};

TEST_F(MsgqueueTest, FirstInFirstOut) {
  MessageQueue* q = msgqueue_create();
  ASSERT_NE(q, nullptr);
  EXPECT_EQ(msgqueue_pop(q), nullptr);
  EXPECT_EQ(msgqueue_count(q), 0);

  MessageBuffer* b[3];
  for (MessageBuffer*& x : b) {
    x = msgbuf_acquire();
    msgqueue_push(q, x);
  }
  EXPECT_EQ(msgqueue_count(q), 3);
  msgqueue_push(q, nullptr);  // ignored
  EXPECT_EQ(msgqueue_count(q), 3);
  for (MessageBuffer* x : b) {
    MessageBuffer* got = msgqueue_pop(q);
    EXPECT_EQ(got, x);
    // Popping unlinks the buffer: its next pointer is cleared even for the first two, which had a
    // successor while they were queued.
    EXPECT_EQ(got->next, nullptr);
  }
  // After the last pop, head and tail are both null again, so the queue is back in its empty
  // state.
  EXPECT_EQ(q->head, nullptr);
  EXPECT_EQ(q->tail, nullptr);
  EXPECT_EQ(msgqueue_count(q), 0);
  EXPECT_EQ(msgqueue_pop(q), nullptr);
  // Popped buffers belong to the caller again, so the test returns them itself before dropping the
  // single reference that create gave it.
  for (MessageBuffer* x : b) msgbuf_release(x);
  msgqueue_release(q);
}

TEST_F(MsgqueueTest, NullQueueIsIgnored) {
  MessageBuffer* b = msgbuf_acquire();
  msgqueue_push(nullptr, b);  // the buffer stays with the caller
  EXPECT_EQ(b->next, nullptr);
  EXPECT_EQ(msgqueue_pop(nullptr), nullptr);
  EXPECT_EQ(msgqueue_count(nullptr), 0);
  msgqueue_retain(nullptr);
  msgqueue_release(nullptr);
  msgbuf_release(b);
}

TEST_F(MsgqueueTest, LastReleaseReturnsQueuedBuffersToThePool) {
  MessageQueue* q = msgqueue_create();
  // The queue now holds two references: the one from create and this one.
  msgqueue_retain(q);
  MessageBuffer* a = msgbuf_acquire();
  MessageBuffer* b = msgbuf_acquire();
  msgbuf_write_i32(a, 1);
  // Both buffers are made dirty, a with written data and b with a nonzero error, so the checks
  // below can show that the last release resets them.
  b->error = 1;
  msgqueue_push(q, a);
  msgqueue_push(q, b);

  msgqueue_release(q);  // one reference left: intact
  EXPECT_EQ(msgqueue_count(q), 2);
  EXPECT_EQ(msgqueue_pop(q), a);
  // a goes back in behind b, so both buffers are queued when the last reference drops.
  msgqueue_push(q, a);

  msgqueue_release(q);  // the last: both buffers go back to the pool, reset
  MessageBuffer* x = msgbuf_acquire();
  MessageBuffer* y = msgbuf_acquire();
  // The pool may hand the two buffers back in either order, so only the pair is checked.
  EXPECT_TRUE((x == a && y == b) || (x == b && y == a));
  for (MessageBuffer* m : {x, y}) {
    EXPECT_EQ(m->length, 0u);
    EXPECT_EQ(m->error, 0);
    EXPECT_EQ(m->next, nullptr);
  }
  msgbuf_release(x);
  msgbuf_release(y);
}

// Several producers, each with its own reference, push numbered buffers while
// the main thread consumes; every buffer arrives once, each producer's in order.
TEST_F(MsgqueueTest, ProducersOnOtherThreadsHandOverInOrder) {
  constexpr int kProducers = 3;
  constexpr int kPerProducer = 500;
  MessageQueue* q = msgqueue_create();
  ASSERT_NE(q, nullptr);

  std::vector<std::thread> producers;
  for (int p = 0; p < kProducers; ++p) {
    // Taking the reference on the main thread means each producer's release at the end of its loop
    // has a matching retain, however late the thread runs.
    msgqueue_retain(q);  // the producer's own reference, taken before it starts
    producers.emplace_back([q, p] {
      for (int i = 0; i < kPerProducer; ++i) {
        MessageBuffer* b = msgbuf_acquire();
        // If the pool is empty, that number is skipped; received would then fall short, and the
        // final count check fails.
        if (!b) continue;
        msgbuf_write_i32(b, p);
        msgbuf_write_i32(b, i);
        msgqueue_push(q, b);
        // Yielding at i = 0, 64, 128 and so on lets the producers interleave.
        if (i % 64 == 0) std::this_thread::yield();
      }
      msgqueue_release(q);
    });
  }

  // next[p] is the number expected next from producer p; for example, after 0, 1 and 2 from
  // producer 1, next[1] is 3.
  std::vector<int> next(kProducers, 0);
  int received = 0;
  bool in_order = true;
  const auto deadline = std::chrono::steady_clock::now() + std::chrono::seconds(10);
  while (received < kProducers * kPerProducer && std::chrono::steady_clock::now() < deadline) {
    // Only as many pops as the count reported are made, so each of them must return a buffer;
    // pushes that land in the meantime are picked up in the next round.
    const int waiting = msgqueue_count(q);
    ASSERT_GE(waiting, 0);
    // The count never promises more than pops deliver.
    for (int k = 0; k < waiting; ++k) {
      MessageBuffer* b = msgqueue_pop(q);
      ASSERT_NE(b, nullptr) << "count said " << waiting;
      const int p = msgbuf_read_i32(b);
      const int i = msgbuf_read_i32(b);
      ASSERT_TRUE(p >= 0 && p < kProducers);
      // in_order stays false once any producer's number skips or repeats.
      in_order = in_order && i == next[p];
      next[p] = i + 1;
      ++received;
      msgbuf_release(b);
    }
    // The thread sleeps only when nothing was waiting, so a busy queue is drained without pausing.
    if (waiting == 0) std::this_thread::sleep_for(std::chrono::microseconds(100));
  }
  for (std::thread& t : producers) t.join();
  EXPECT_EQ(received, kProducers * kPerProducer);
  EXPECT_TRUE(in_order);
  // The 10-second deadline bounds the loop if buffers go missing; after the joins, nothing may be
  // left queued.
  EXPECT_EQ(msgqueue_count(q), 0);
  msgqueue_release(q);
}

}  // namespace
