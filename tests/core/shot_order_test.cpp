// The order between screenshots and the game's file operations, on the
// module alone: which operations make a screenshot needless, hold it, wait for
// it, and how entries meet their command buffers and end with them.
#include <gtest/gtest.h>

#include <SDL.h>
#include <unistd.h>

#include <atomic>
#include <cstring>
#include <mutex>
#include <string>
#include <thread>
#include <vector>

#include "engine/core/log.h"
#include "engine/core/shot_order.h"
#include "tests/support/log_capture.h"
#include "tests/support/temp_dir.h"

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

// A screenshot and an operation meet where their files really are: the real
// path of each directory (a relative one, one reached through a symbolic
// link or spelled with "..") and the name as every file call spells it. A
// directory that is not there is compared by its text.
TEST_F(ShotOrder, FilesAreComparedWhereTheyReallyAre) {
  TempDir base;
  base.write("game/c/keep.txt", "");
  base.write("sub/keep.txt", "");
  base.write("elsewhere/keep.txt", "");
  ASSERT_EQ(symlink((base.path + "/game").c_str(), (base.path + "/glink").c_str()), 0);
  const std::string game = base.path + "/game";
  char* cwd = getcwd(nullptr, 0);
  ASSERT_EQ(chdir(base.path.c_str()), 0);
  const struct Row {
    std::string shot_dir;
    const char* shot;
    ShotFileOp kind;
    std::string dir;
    const char* name;
    bool concerned;
  } rows[] = {
      {"game", "c/a1.png", ShotFileOp::replace, base.path + "/", "game/c/a1.png", true},
      {"./game/", "c/a1.png", ShotFileOp::replace, base.path, "game/c/a1.png", true},
      {base.path + "/glink", "c/a1.png", ShotFileOp::replace, base.path, "game/c/a1.png", true},
      {base.path + "/sub/../game", "c/a1.png", ShotFileOp::replace, base.path, "./game//c/a1.png", true},
      {game, "c/a1.png", ShotFileOp::replace, "sub/../glink", "c/./a1.png", true},
      {game, "./c//a1.png/", ShotFileOp::append, base.path + "/glink/", "c/a1.png", true},
      {game, "c/a1.png", ShotFileOp::remove, base.path, "game/c", true},
      {game, "c/a1.png", ShotFileOp::remove, base.path, "game", true},
      {game, "c/a1.png", ShotFileOp::remove, "game", "", true},
      // Other files: beside the executable, in another folder, through a link
      // below the directory (which no write passes), another name.
      {game, "x.txt", ShotFileOp::remove, base.path, "x.txt", false},
      {game, "c/a1.png", ShotFileOp::replace, base.path, "elsewhere/c/a1.png", false},
      {game, "c/a1.png", ShotFileOp::replace, base.path, "glink/c/a1.png", false},
      {game, "c/a1.png", ShotFileOp::replace, base.path, "game/c/a1.pn", false},
      {game, "c/a1.png", ShotFileOp::remove, base.path, "game/c/a1", false},
      {game, "c/a1.png", ShotFileOp::replace, base.path, "game/c", false},
      // Not there: the text, cleaned.
      {"/no/base/game", "pic/img.png", ShotFileOp::replace, "/no/base", "game//pic/./img.png", true},
      {"/no/base/./game", "pic/img.png", ShotFileOp::replace, "/no/base", "./game/pic/img.png", true},
      {"/no/base/game", "pic/img.png", ShotFileOp::replace, "/no/other", "game/pic/img.png", false},
  };
  for (const Row& r : rows) {
    const std::string what = r.shot_dir + " " + r.shot + " / " + r.dir + " " + r.name;
    EXPECT_EQ(shot_order_concerns(r.kind, r.shot_dir.c_str(), r.shot, std::strlen(r.shot), r.dir.c_str(), r.name,
                                  std::strlen(r.name)),
              r.concerned)
        << what;
    // An entry asked for meets the operation the same way.
    shot_order_ask(r.shot_dir.c_str(), r.shot, std::strlen(r.shot));
    const ShotOrderOp op = shot_order_op_begin(r.kind == ShotFileOp::append ? ShotFileOp::replace : r.kind,
                                               r.dir.c_str(), r.name, std::strlen(r.name));
    EXPECT_EQ(op.held, r.concerned ? 1 : 0) << what;
    shot_order_op_end(op, false);
    shot_order_drop_unsent();
  }
  ASSERT_EQ(chdir(cwd), 0);
  free(cwd);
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

// A delete of a folder while a screenshot below it is being written waits
// for it and then takes its entry over: the delete can tell what that
// screenshot made (its file, and the folders its write made, not those that
// were there) until it ends. One whose write failed made nothing.
TEST_F(ShotOrder, ADeleteTakesOverTheScreenshotsItWaitedFor) {
  for (bool landed : {true, false}) {
    const uint64_t ticket = claimed("slots/slot2/deep/thumb.png", landed ? 1 : 2);
    ASSERT_TRUE(shot_order_begin_write(ticket));
    ShotOrderOp op{};
    std::thread game([&] { op = shot_order_op_begin(ShotFileOp::remove, kGame, "./slots", 7); });
    EXPECT_TRUE(waiters_reach(1)) << landed;
    shot_order_written(ticket, landed, 2);  // slots and slot2 were there, deep was made
    shot_order_finish(ticket);
    game.join();
    EXPECT_EQ(op.held, 0) << landed;
    EXPECT_EQ(op.landed, landed ? 1 : 0) << landed;
    EXPECT_EQ(shot_order_pending(), landed ? 1 : 0) << landed;
    const std::pair<const char*, bool> made[] = {
        {"slots/slot2/deep/thumb.png", false}, {"slots//slot2/deep", true}, {"slots/slot2/deep/./thumb.png", false},
    };
    const std::pair<const char*, bool> not_made[] = {
        {"slots/slot2", true}, {"slots", true}, {"slots/slot2/deep/thumb.png", true}, {"slots/slot2/deep", false},
        {"slots/slot2/deep/other.png", false}, {"slots/slot2/dee", true},
    };
    for (const auto& [name, folder] : made) EXPECT_EQ(shot_order_made(op, kGame, name, folder), landed) << name;
    for (const auto& [name, folder] : not_made) EXPECT_FALSE(shot_order_made(op, kGame, name, folder)) << name;
    shot_order_op_end(op, true);
    EXPECT_EQ(shot_order_pending(), 0) << landed;
  }
  // A write (not a delete) that waited takes nothing over.
  const uint64_t ticket = claimed("pic/img.png", 3);
  ASSERT_TRUE(shot_order_begin_write(ticket));
  ShotOrderOp op{};
  std::thread game([&] { op = shot_order_op_begin(ShotFileOp::replace, kGame, "pic/img.png", 11); });
  EXPECT_TRUE(waiters_reach(1));
  shot_order_written(ticket, true, 1);
  shot_order_finish(ticket);
  game.join();
  EXPECT_EQ(op.landed, 0);
  EXPECT_EQ(shot_order_pending(), 0);
}

// Screenshots the game made needless are counted: one line for the first,
// the count at the quit.
TEST_F(ShotOrder, NeedlessScreenshotsAreCountedNotLoggedEachTime) {
  log_drain();
  const uint64_t before = shot_order_needless();
  for (int i = 0; i < 50; ++i) shot_order_note_needless("shots/a.png", i % 2 ? "not taken" : "not written");
  EXPECT_EQ(shot_order_needless(), before + 50);
  size_t lines = 0;
  for (const CapturedLine& line : log_drain()) lines += line.message.find("shots/a.png") != std::string::npos;
  EXPECT_EQ(lines, before == 0 ? 1u : 0u);
  shot_order_log_needless();
  EXPECT_TRUE(log_has_message(log_drain(), std::to_string(before + 50) +
                                               " screenshots were not saved: the game replaced or deleted the file "
                                               "after asking for it"));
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
