// The order between screenshots and the game's file operations, on the
// module alone: which operations make a screenshot needless, hold it, wait for
// it, and how entries meet their command buffers and end with them.
#include <gtest/gtest.h>

#include <SDL.h>

#include <atomic>
#include <cstring>
#include <mutex>
#include <string>
#include <thread>
#include <vector>

#include "engine/core/log.h"
#include "engine/core/shot_order.h"
#include "tests/support/log_capture.h"

namespace {

class ShotOrder : public ::testing::Test {
 protected:
  void SetUp() override { ASSERT_TRUE(log_preinit()); }
  void TearDown() override {
    shot_order_forget_unclaimed();
    EXPECT_EQ(shot_order_pending(), 0);
    shot_order_set_append_wait(2000);
    log_shutdown();
  }
  // A screenshot of kGame/name asked for in buffer `buffer` and claimed by the interpreter.
  uint64_t claimed(const std::string& name, uint64_t buffer) {
    shot_order_ask(kGame, name.data(), name.size());
    shot_order_seal(buffer);
    const ShotClaim c = shot_order_claim(buffer, kGame, name.data(), name.size());
    EXPECT_NE(c.ticket, 0u) << name;
    EXPECT_FALSE(c.cancelled) << name;
    return c.ticket;
  }
  static constexpr const char* kGame = "/base/game";
};

// Waits (within a deadline) until `n` threads wait in the module.
bool waiters_reach(int n) {
  const Uint64 until = SDL_GetTicks64() + 30000;
  while (shot_order_waiters() < n && SDL_GetTicks64() < until) SDL_Delay(1);
  return shot_order_waiters() >= n;
}

TEST_F(ShotOrder, PathsAreComparedAsTheFileSystemResolvesThem) {
  const std::pair<std::string, std::string> rows[] = {
      {"shots/a.png", "shots/a.png"},   {"shots//a.png", "shots/a.png"}, {"./shots/a.png", "shots/a.png"},
      {"shots/./a.png", "shots/a.png"}, {"shots/a.png/", "shots/a.png"}, {"/g//shots/./a.png", "/g/shots/a.png"},
      {"/", "/"},                       {"//", "/"},                     {".", ""},
      {"a/../b", "a/../b"},
  };
  for (const auto& [given, resolved] : rows) {
    std::string text = given;
    text.resize(shot_order_resolve_path(text.data(), text.size()));
    EXPECT_EQ(text, resolved) << given;
  }
}

// A game's write or delete while a screenshot waits for its worker: the
// screenshot is held during the operation and cancelled when the operation
// did what it was asked; a failed operation or another file leaves it to be
// written.
TEST_F(ShotOrder, AWriteOrDeleteOfTheFileMakesAnEarlierScreenshotNeedless) {
  struct Row {
    const char* shot;
    ShotFileOp kind;
    const char* directory;
    const char* path;
    bool done;     // the operation succeeded
    int held;      // screenshots it held
    bool written;  // the screenshot is written afterwards
  } rows[] = {
      {"pic/img.png", ShotFileOp::replace, kGame, "pic/img.png", true, 1, false},
      {"pic/img.png", ShotFileOp::replace, kGame, "pic//img.png", true, 1, false},
      {"pic/img.png", ShotFileOp::replace, kGame, "./pic/img.png", true, 1, false},
      {"./pic//img.png", ShotFileOp::replace, kGame, "pic/img.png", true, 1, false},
      {"pic/img.png", ShotFileOp::replace, "/base", "game/pic/img.png", true, 1, false},  // write_file_root
      {"pic/img.png", ShotFileOp::replace, kGame, "pic/img.png", false, 1, true},
      {"pic/img.png", ShotFileOp::replace, kGame, "pic/other.png", true, 0, true},
      {"pic/img.png", ShotFileOp::replace, kGame, "pic", true, 0, true},
      {"pic/img.png", ShotFileOp::remove, kGame, "pic/img.png", true, 1, false},
      {"pic/img.png", ShotFileOp::remove, kGame, "pic", true, 1, false},
      {"pic/img.png", ShotFileOp::remove, kGame, "./pic/", true, 1, false},
      {"pic/img.png", ShotFileOp::remove, kGame, "", true, 1, false},
      {"pic/img.png", ShotFileOp::remove, kGame, "pic", false, 1, true},
      {"pic/img.png", ShotFileOp::remove, kGame, "pi", true, 0, true},
      {"pic/img.png", ShotFileOp::remove, kGame, "pic/img.png/x", true, 0, true},
      {"pic/img.png", ShotFileOp::remove, "/other", "pic/img.png", true, 0, true},
  };
  uint64_t buffer = 1;
  for (const Row& r : rows) {
    const std::string what = std::string(r.shot) + " then " + r.directory + " " + r.path;
    const uint64_t ticket = claimed(r.shot, buffer++);
    const ShotOrderOp op = shot_order_op_begin(r.kind, r.directory, r.path, std::strlen(r.path));
    EXPECT_EQ(op.held, r.held) << what;
    shot_order_op_end(op, r.done);
    EXPECT_EQ(shot_order_cancelled(ticket), !r.written) << what;
    EXPECT_EQ(shot_order_begin_write(ticket), r.written) << what;
    shot_order_finish(ticket);
    EXPECT_EQ(shot_order_pending(), 0) << what;
  }
}

// A screenshot that the game makes needless before its buffer is run is not
// taken at all: the interpreter's claim says so.
TEST_F(ShotOrder, AScreenshotCancelledBeforeItsBufferRunsIsNotTaken) {
  const std::string name = "slots/slot2/thumb.png";
  shot_order_ask(kGame, name.data(), name.size());  // asked for in this tick
  const ShotOrderOp op = shot_order_op_begin(ShotFileOp::remove, kGame, "slots/slot2", 11);
  EXPECT_EQ(op.held, 1);
  shot_order_op_end(op, true);
  shot_order_seal(1);
  const ShotClaim c = shot_order_claim(1, kGame, name.data(), name.size());
  EXPECT_NE(c.ticket, 0u);
  EXPECT_TRUE(c.cancelled);
  shot_order_finish(c.ticket);
}

// A write of a file whose screenshot is being written at that moment waits
// for it, so the game's content is the one that stays.
TEST_F(ShotOrder, AWriteWaitsForTheScreenshotBeingWritten) {
  const uint64_t ticket = claimed("pic/img.png", 1);
  ASSERT_TRUE(shot_order_begin_write(ticket));
  std::mutex m;
  std::vector<std::string> order;
  std::thread game([&] {
    const ShotOrderOp op = shot_order_op_begin(ShotFileOp::replace, kGame, "pic/img.png", 11);
    {
      std::lock_guard<std::mutex> g(m);
      order.push_back("game writes");
    }
    EXPECT_EQ(op.held, 0);  // nothing left to hold: the screenshot is written
    shot_order_op_end(op, true);
  });
  EXPECT_TRUE(waiters_reach(1));
  {
    std::lock_guard<std::mutex> g(m);
    order.push_back("screenshot written");
  }
  shot_order_finish(ticket);
  game.join();
  EXPECT_EQ(order, (std::vector<std::string>{"screenshot written", "game writes"}));
}

// A worker that reaches a screenshot held by a game's operation waits for
// the operation's outcome: written when it failed, not when it succeeded.
TEST_F(ShotOrder, AWorkerWaitsForTheOperationHoldingItsScreenshot) {
  for (bool done : {true, false}) {
    const uint64_t ticket = claimed("pic/img.png", done ? 1 : 2);
    const ShotOrderOp op = shot_order_op_begin(ShotFileOp::replace, kGame, "pic/img.png", 11);
    ASSERT_EQ(op.held, 1);
    std::atomic<int> wrote{-1};
    std::thread worker([&] { wrote = shot_order_begin_write(ticket) ? 1 : 0; });
    EXPECT_TRUE(waiters_reach(1)) << done;
    EXPECT_EQ(wrote.load(), -1) << done;
    shot_order_op_end(op, done);
    worker.join();
    EXPECT_EQ(wrote.load(), done ? 0 : 1) << done;
    shot_order_finish(ticket);
  }
}

// An append lands after the screenshots of its file: it waits for them to be
// written. Past the bound the ones still waiting are dropped with a warning;
// one asked for in the same tick (its frame is drawn after the tick) is
// dropped at once with a warning.
TEST_F(ShotOrder, AnAppendWaitsForTheScreenshotsOfItsFile) {
  const uint64_t ticket = claimed("log/shot.png", 1);
  std::mutex m;
  std::vector<std::string> order;
  std::thread game([&] {
    const ShotOrderOp op = shot_order_op_begin(ShotFileOp::append, kGame, "log//shot.png", 13);
    std::lock_guard<std::mutex> g(m);
    order.push_back("game appends");
    EXPECT_EQ(op.id, 0u);
  });
  EXPECT_TRUE(waiters_reach(1));
  EXPECT_TRUE(shot_order_begin_write(ticket));
  {
    std::lock_guard<std::mutex> g(m);
    order.push_back("screenshot written");
  }
  shot_order_finish(ticket);
  game.join();
  EXPECT_EQ(order, (std::vector<std::string>{"screenshot written", "game appends"}));

  struct Row {
    const char* what;
    bool sealed;  // its buffer is queued (else still being filled)
    const char* warning;
  } rows[] = {
      {"not saved in time", true,
       "Screenshot 'log/shot.png' dropped: it was not saved within 30 ms, and the game appends to its file now"},
      {"same tick", false,
       "Screenshot 'log/shot.png' dropped: the game appended to its file in the tick that asked for it, before the "
       "frame it shows was drawn"},
  };
  shot_order_set_append_wait(30);
  for (const Row& r : rows) {
    log_drain();
    shot_order_ask(kGame, "log/shot.png", 12);
    if (r.sealed) shot_order_seal(2);
    shot_order_op_begin(ShotFileOp::append, kGame, "log/shot.png", 12);
    EXPECT_TRUE(log_has_message(log_drain(), r.warning)) << r.what;
    shot_order_seal(2);
    const ShotClaim c = shot_order_claim(2, kGame, "log/shot.png", 12);
    EXPECT_TRUE(c.cancelled) << r.what;
    shot_order_finish(c.ticket);
  }
}

// Entries meet their records by buffer and path, in the order asked for; the
// ones a buffer did not claim end once the frame is done with it, the ones of
// a buffer dropped before it was queued end at once, and claimed ones end only
// when finished.
TEST_F(ShotOrder, EntriesEndWithTheBuffersThatCarryThem) {
  shot_order_ask(kGame, "a.png", 5);
  shot_order_ask(kGame, "a.png", 5);
  shot_order_seal(1);
  shot_order_ask(kGame, "b.png", 5);
  shot_order_seal(2);
  shot_order_ask(kGame, "c.png", 5);  // its buffer is being filled
  EXPECT_EQ(shot_order_pending(), 4);
  EXPECT_EQ(shot_order_claim(2, kGame, "a.png", 5).ticket, 0u);  // not in that buffer
  EXPECT_EQ(shot_order_claim(0, kGame, "c.png", 5).ticket, 0u);  // not queued yet
  const ShotClaim first = shot_order_claim(1, kGame, "./a.png", 7);
  const ShotClaim second = shot_order_claim(1, kGame, "a.png", 5);
  EXPECT_NE(first.ticket, 0u);
  EXPECT_LT(first.ticket, second.ticket);
  EXPECT_EQ(shot_order_claim(1, kGame, "a.png", 5).ticket, 0u);  // both taken
  shot_order_buffers_done(2);  // b.png was never reached
  EXPECT_EQ(shot_order_pending(), 3);
  shot_order_drop_unsent();  // c.png's buffer is dropped
  EXPECT_EQ(shot_order_pending(), 2);
  shot_order_finish(first.ticket);
  shot_order_finish(second.ticket);
  EXPECT_EQ(shot_order_pending(), 0);
  // Without a game directory nothing is kept.
  shot_order_ask(nullptr, "a.png", 5);
  EXPECT_EQ(shot_order_pending(), 0);
}

}  // namespace
