// A running engine (real frames, real ticks, the framework, janitor workers)
// and a game that mixes screenshots with its own file operations on the same
// file: each lands in the order the game asked for them. A worker is held
// back while its screenshot is encoded (or while it is being written), so the
// game's later operation always meets a screenshot that is not saved yet.
#include <gtest/gtest.h>
#include <lodepng.h>
#include <sys/stat.h>
#include <unistd.h>

#include <SDL.h>

#include <atomic>
#include <filesystem>
#include <functional>
#include <cstdlib>
#include <string>

#include "engine/app/sim_tick.h"
#include "engine/core/shot_order.h"
#include "engine/render/render_context.h"
#include "engine/render/render_frame.h"
#include "engine/render/render_ops.h"
#include "engine/render/screenshot_save.h"
#include "engine/services/ffi_register.h"
#include "tests/support/input_engine.h"
#include "tests/support/log_capture.h"
#include "tests/support/render_stream.h"

namespace {

// Each tick takes the next list of steps from $plan: a screenshot asked for
// (16x16, the red solid), or a file operation whose result (or error) goes
// to $results.
const char* kGame = R"RUBY(
$plan = []
$results = []
def tick args
  args.outputs.background_color = [0, 0, 0]
  args.outputs.solids << { x: 0, y: 0, w: 16, h: 16, r: 255, g: 0, b: 0 }
  ($plan.shift || []).each do |kind, path, data|
    begin
      case kind
      when :shot then args.outputs.screenshots << { x: 0, y: 0, w: 16, h: 16, path: path }
      when :write then $results << $qbk.write_file(path, data)
      when :append then $results << $qbk.append_file(path, data)
      when :save then $results << $qbk.save_state(path, { slot: 2 })
      when :write_root then $results << $qbk.write_file_root(path, data)
      when :delete then $results << $qbk.delete_file(path)
      end
    rescue => e
      $results << "#{e.class}: #{e.message}"
    end
  end
end
)RUBY";

// The gate the hooks wait at (within a deadline), and what they wait for.
std::atomic<bool> gate_open{true};
std::atomic<int> at_write{0};  // screenshots that reached the write hook
bool wait_for(const std::function<bool()>& done) {
  const Uint64 until = SDL_GetTicks64() + 30000;
  while (!done() && SDL_GetTicks64() < until) SDL_Delay(1);
  return done();
}
// Holds an encoded screenshot until the test opens the gate.
void hold_encoded(int32_t, int32_t) { wait_for([] { return gate_open.load(); }); }
// Holds a screenshot being written until a game's operation waits for it.
void hold_until_waited_for(int32_t, int32_t) {
  ++at_write;
  wait_for([] { return shot_order_waiters() > 0; });
}

class ScreenshotOrder : public ::testing::Test {
 protected:
  void SetUp() override {
    ASSERT_EQ(engine.error, "");
    ASSERT_EQ(engine.install_game(kGame), "nil");
    engine.step();  // the game boots
  }
  void TearDown() override {
    screenshot_encoded_hook = nullptr;
    screenshot_write_hook = nullptr;
    gate_open = true;
    shot_order_set_append_wait(2000);
  }
  // Runs `plan` (a Ruby Array: one list of steps per tick) with the workers
  // held while it runs when `hold` is set, then lets every screenshot finish.
  void run(const std::string& plan, bool hold) {
    ASSERT_EQ(engine.eval("$plan = " + plan + "; $results = []; nil"), "nil");
    gate_open = !hold;
    screenshot_encoded_hook = hold_encoded;
    const int ticks = std::atoi(engine.eval("$plan.length").c_str());
    for (int i = 0; i < ticks + 1; ++i) engine.step();  // one more: the last tick's buffer is run
    gate_open = true;
    settle();
  }
  // Every screenshot asked for is written or dropped.
  void settle() {
    EXPECT_TRUE(wait_for([] { return screenshot_in_flight() == 0 && shot_order_pending() == 0; }));
  }
  std::string results() { return engine.eval("$results"); }
  std::string file(const std::string& name) { return engine.vfs.dir.read(name); }
  bool exists(const std::string& name) {
    struct stat st;
    return stat(engine.vfs.dir.file(name).c_str(), &st) == 0;
  }
  static bool is_png(const std::string& bytes, unsigned side) {
    unsigned char* px = nullptr;
    unsigned w = 0, h = 0;
    const unsigned err = lodepng_decode32(&px, &w, &h, reinterpret_cast<const unsigned char*>(bytes.data()),
                                          bytes.size());
    free(px);
    return err == 0 && w == side && h == side;
  }
  InputEngine engine;
};

// A screenshot asked for and a write of its file in the same tick or up to two
// ticks later, under any spelling: the game's content stays (the screenshot is
// not written); save_state likewise.
TEST_F(ScreenshotOrder, AWriteAfterAScreenshotKeepsTheGamesContent) {
  struct Row {
    int ticks_after;
    const char* spelling;
    const char* op;  // write or save
  } rows[] = {
      {0, "pic/img.png", "write"},  {1, "pic/img.png", "write"},   {2, "pic/img.png", "write"},
      {1, "pic//img.png", "write"}, {1, "./pic/img.png", "write"}, {0, "./pic//img.png", "write"},
      {0, "pic/img.png", "save"},   {1, "pic/./img.png", "save"},  {2, "pic/img.png", "save"},
  };
  for (const Row& r : rows) {
    const std::string what = std::string(r.op) + " " + r.spelling + " " + std::to_string(r.ticks_after) + " ticks after";
    std::string plan = "[[[:shot, 'pic/img.png']";
    for (int i = 0; i < r.ticks_after; ++i) plan += "], [";
    plan += std::string(r.ticks_after ? "" : ", ") + "[:" + r.op + ", '" + r.spelling + "', 'GAME']]]";
    run(plan, true);
    EXPECT_EQ(results(), "[true]") << what;
    EXPECT_EQ(file("pic/img.png"), std::string(r.op) == "save" ? "{slot: 2}\n" : "GAME") << what;
  }
}

// A save-slot game takes a thumbnail with its autosave and deletes the slot
// (its files, then its folder) in the same tick or up to two ticks later: the
// folder stays deleted, and no delete raises, also when the thumbnail was not
// on the disk yet (only the screenshot was about to make it). A slot whose
// other files are gone already goes by deleting the folder alone.
TEST_F(ScreenshotOrder, ASlotDeletedAfterItsThumbnailStaysDeleted) {
  const std::string autosave = "[:save, 'slots/slot2/state.txt'], [:shot, 'slots/slot2/thumb.png']";
  const std::string delete_slot =
      "[:delete, 'slots/slot2/thumb.png'], [:delete, 'slots/slot2/state.txt'], [:delete, 'slots/slot2']";
  struct Row {
    const char* what;
    bool thumb_on_disk;  // an older autosave left a thumbnail
    std::string plan;
    const char* results;
  } rows[] = {
      {"same tick", false, "[[" + autosave + ", " + delete_slot + "]]", "[true, nil, nil, nil]"},
      {"1 tick after", false, "[[" + autosave + "], [" + delete_slot + "]]", "[true, nil, nil, nil]"},
      {"2 ticks after", false, "[[" + autosave + "], [], [" + delete_slot + "]]", "[true, nil, nil, nil]"},
      {"same tick, an older thumbnail", true, "[[" + autosave + ", " + delete_slot + "]]", "[true, nil, nil, nil]"},
      {"1 tick after, an older thumbnail", true, "[[" + autosave + "], [" + delete_slot + "]]",
       "[true, nil, nil, nil]"},
      {"2 ticks after, an older thumbnail", true, "[[" + autosave + "], [], [" + delete_slot + "]]",
       "[true, nil, nil, nil]"},
      {"the folder alone", false,
       "[[" + autosave + ", [:delete, 'slots/slot2/state.txt']], [[:delete, 'slots/slot2']]]", "[true, nil, nil]"},
  };
  for (const Row& r : rows) {
    if (r.thumb_on_disk) engine.vfs.dir.write("slots/slot2/thumb.png", "older");
    run(r.plan, true);
    EXPECT_EQ(results(), r.results) << r.what;
    EXPECT_FALSE(exists("slots/slot2")) << r.what;
    std::system(("rm -rf '" + engine.vfs.dir.file("slots") + "'").c_str());
  }
}

// An append after a screenshot of its file: the file is the PNG followed by
// the appended bytes (the append waits for the screenshot, held until it
// does). In the same tick the frame is not drawn yet: the screenshot is
// dropped with a warning and the file holds the appended bytes alone.
TEST_F(ScreenshotOrder, AnAppendAfterAScreenshotFollowsThePicture) {
  shot_order_set_append_wait(60000);  // a busy machine must not reach the bound
  screenshot_encoded_hook = hold_until_waited_for;
  ASSERT_EQ(engine.eval("$plan = [[[:shot, 'log/shot.png']], [[:append, 'log//shot.png', 'TAIL']]]; nil"), "nil");
  for (int i = 0; i < 3; ++i) engine.step();
  screenshot_encoded_hook = nullptr;
  settle();
  EXPECT_EQ(results(), "[true]");
  const std::string bytes = file("log/shot.png");
  ASSERT_GT(bytes.size(), 4u);
  EXPECT_EQ(bytes.substr(bytes.size() - 4), "TAIL");
  EXPECT_TRUE(is_png(bytes.substr(0, bytes.size() - 4), 16)) << bytes.size();

  LogSinkCapture log;
  run("[[[:shot, 'log/same.png'], [:append, 'log/same.png', 'TAIL']]]", false);
  EXPECT_EQ(results(), "[true]");
  EXPECT_EQ(file("log/same.png"), "TAIL");
  const std::string warning =
      "Screenshot 'log/same.png' dropped: the game appended to its file in the tick that asked for it, before the "
      "frame it shows was drawn";
  EXPECT_TRUE(log.wait_for([&](const auto& lines) { return log_has_message(lines, warning); },
                           std::chrono::seconds(30)));
}

// A write of a file whose screenshot a worker is writing at that moment
// waits for it: the game's content is the one that stays.
TEST_F(ScreenshotOrder, AWriteWaitsForTheScreenshotBeingWritten) {
  screenshot_write_hook = hold_until_waited_for;
  at_write = 0;
  ASSERT_EQ(engine.eval("$plan = [[[:shot, 'pic/img.png']], [[:write, 'pic/img.png', 'GAME']]]; nil"), "nil");
  engine.step();  // the screenshot is asked for
  render_frame(engine.ctx);  // and taken: a worker encodes and begins to write it
  ASSERT_TRUE(wait_for([] { return at_write.load() > 0; }));
  sim_tick();  // the game writes
  screenshot_write_hook = nullptr;
  settle();
  EXPECT_EQ(results(), "[true]");
  EXPECT_EQ(file("pic/img.png"), "GAME");
}

// Order the other way: a screenshot asked for after a write or a delete of
// its file (in the same tick or later) is written.
TEST_F(ScreenshotOrder, AScreenshotAskedForAfterAWriteLands) {
  const char* plans[] = {
      "[[[:write, 'pic/img.png', 'GAME'], [:shot, 'pic/img.png']]]",
      "[[[:write, 'pic/img.png', 'GAME']], [[:shot, './pic/img.png']]]",
      "[[[:shot, 'pic/img.png']], [[:write, 'pic/img.png', 'GAME'], [:shot, 'pic/img.png']]]",
      "[[[:shot, 'pic/img.png'], [:write, 'pic/img.png', 'GAME'], [:shot, 'pic/img.png']]]",
      "[[[:write, 'pic/img.png', 'GAME']], [[:delete, 'pic/img.png'], [:delete, 'pic'], [:shot, 'pic/img.png']]]",
      "[[[:write, 'pic/img.png', 'GAME'], [:append, 'pic/img.png', 'MORE'], [:shot, 'pic/img.png']]]",
  };
  for (const char* plan : plans) {
    run(plan, true);
    EXPECT_EQ(results().find("Error"), std::string::npos) << plan << results();
    EXPECT_TRUE(is_png(file("pic/img.png"), 16)) << plan;
    std::system(("rm -rf '" + engine.vfs.dir.file("pic") + "'").c_str());
  }
}

// A delete that fails (the folder holds another file) leaves the screenshots
// it would have made needless to land, in the same tick or later.
TEST_F(ScreenshotOrder, AFailedDeleteLeavesTheScreenshotToLand) {
  const char* plans[] = {
      "[[[:shot, 'pic/img.png'], [:delete, 'pic']]]",
      "[[[:shot, 'pic/img.png']], [[:delete, './pic']]]",
  };
  for (const char* plan : plans) {
    engine.vfs.dir.write("pic/other.txt", "other");
    run(plan, true);
    EXPECT_EQ(results(), "[\"RuntimeError: Error occurred in delete_file: PHYSFS_ERR_DIR_NOT_EMPTY\"]") << plan;
    EXPECT_TRUE(is_png(file("pic/img.png"), 16)) << plan;
    std::system(("rm -rf '" + engine.vfs.dir.file("pic") + "'").c_str());
  }
}

// The game and base directories as start-up spelled them, for one test
// (the texts the registration keeps are put back after).
struct SpelledDirs {
  SpelledDirs(const std::string& game, const std::string& base) : game_text(game), base_text(base) {
    ffi_registry.game_dir = game_text.data();
    ffi_registry.base_dir = base_text.data();
  }
  ~SpelledDirs() {
    ffi_registry.game_dir = kept_game;
    ffi_registry.base_dir = kept_base;
  }
  std::string game_text, base_text;
  char* kept_game = ffi_registry.game_dir;
  char* kept_base = ffi_registry.base_dir;
};

// The working directory for one test.
struct InFolder {
  explicit InFolder(const std::string& folder) : kept(getcwd(nullptr, 0)) { ok = chdir(folder.c_str()) == 0; }
  ~InFolder() {
    if (kept && chdir(kept) != 0) std::abort();
    free(kept);
  }
  char* kept;
  bool ok = false;
};

// A game started with its folder spelled relative to the working folder,
// reached through a symbolic link, or spelled with "..": a screenshot of
// c/a<k>.png, then write_file_root("game/c/a<k>.png") (the same file from
// the base directory) in the same tick or the next: the game's content stays.
TEST_F(ScreenshotOrder, AWriteFromTheBaseDirectoryMeetsTheScreenshotOfItsFile) {
  const std::string base = engine.vfs.dir.path;
  engine.vfs.dir.write("game/keep.txt", "");
  engine.vfs.dir.write("sub/keep.txt", "");
  ASSERT_EQ(symlink((base + "/game").c_str(), (base + "/glink").c_str()), 0);
  InFolder in_base(base);
  ASSERT_TRUE(in_base.ok);
  const std::string spellings[] = {"game", "./game/", base + "/glink", base + "/sub/../game", "sub/../glink"};
  int k = 0;
  for (const std::string& game : spellings) {
    SpelledDirs dirs(game, base + "/");
    for (bool same_tick : {false, true}) {
      const std::string name = "c/a" + std::to_string(++k) + ".png";
      const std::string plan = same_tick ? "[[[:shot, '" + name + "'], [:write_root, 'game/" + name + "', 'GAME']]]"
                                         : "[[[:shot, '" + name + "']], [[:write_root, 'game/" + name + "', 'GAME']]]";
      run(plan, true);
      EXPECT_EQ(results(), "[true]") << game << " " << plan;
      EXPECT_EQ(file("game/" + name), "GAME") << game << " " << plan;
    }
  }
}

// A file of the same name beside the executable (the write directory) is
// another file: a delete of the screenshot's name after the screenshot finds
// the screenshot's file (which the screenshot was about to make) and looks
// no further, so the file beside the executable stays, whenever the delete
// comes and whatever the screenshot was doing meanwhile.
TEST_F(ScreenshotOrder, ADeleteAfterAScreenshotNeverReachesTheFileBesideTheExecutable) {
  const std::string base = engine.vfs.dir.path;
  engine.vfs.dir.write("game/keep.txt", "");
  SpelledDirs dirs(base + "/game", base + "/");
  const char* plans[] = {
      "[[[:shot, 'x1.txt']], [[:delete, 'x1.txt']]]",
      "[[[:shot, 'x2.txt'], [:delete, 'x2.txt']]]",
      "[[[:shot, 'x3.txt']], [], [[:delete, './x3.txt']]]",
  };
  for (int i = 0; i < 3; ++i) {
    const std::string name = "x" + std::to_string(i + 1) + ".txt";
    engine.vfs.dir.write(name, "beside");
    run(plans[i], true);
    EXPECT_EQ(results(), "[nil]") << plans[i];
    EXPECT_EQ(file(name), "beside") << plans[i];
    EXPECT_FALSE(exists("game/" + name)) << plans[i];
  }
  // Once the screenshot has landed, the delete removes it, as before.
  engine.vfs.dir.write("x4.txt", "beside");
  run("[[[:shot, 'x4.txt']]]", false);
  ASSERT_TRUE(is_png(file("game/x4.txt"), 16));
  run("[[[:delete, 'x4.txt']]]", false);
  EXPECT_EQ(results(), "[nil]");
  EXPECT_FALSE(exists("game/x4.txt"));
  EXPECT_EQ(file("x4.txt"), "beside");
}

// A slot folder deleted while the screenshot below it is being written: the
// delete waits for it and takes what it made (its file, and the folders its
// write made) with the folder. A folder that holds anything else stays, and
// so does the screenshot.
TEST_F(ScreenshotOrder, AFolderDeletedWhileItsScreenshotIsWrittenGoesWithIt) {
  const struct Row {
    const char* what;
    const char* shot;
    const char* folder;  // deleted
    const char* other;   // another file in it, or null
    const char* there = nullptr;  // a folder on the screenshot's way that was there before
  } rows[] = {
      {"the slot's folder", "slots/slot2/thumb.png", "slots/slot2", nullptr},
      {"folders the write made", "slots/slot3/deep/thumb.png", "slots/slot3", nullptr},
      {"spelled otherwise", "slots/slot4/thumb.png", "./slots//slot4/.", nullptr},
      {"another file stays", "slots/slot5/thumb.png", "slots/slot5", "slots/slot5/keep.txt"},
      {"another file below stays", "slots/slot6/deep/thumb.png", "slots/slot6", "slots/slot6/deep/keep.txt"},
      {"a folder that was there stays", "slots/slot7/deep/thumb.png", "slots/slot7", nullptr, "slots/slot7/deep"},
  };
  for (const Row& r : rows) {
    engine.vfs.dir.write("slots/keep.txt", "");
    if (r.other) engine.vfs.dir.write(r.other, "other");
    if (r.there) std::filesystem::create_directories(engine.vfs.dir.file(r.there));
    if (std::string(r.shot).find("slot2") != std::string::npos) engine.vfs.dir.write("slots/slot2/state.txt", "s");
    screenshot_write_hook = hold_until_waited_for;
    at_write = 0;
    const std::string deletes = std::string(r.shot).find("slot2") != std::string::npos
                                    ? "[:delete, 'slots/slot2/state.txt'], [:delete, '" + std::string(r.folder) + "']"
                                    : "[:delete, '" + std::string(r.folder) + "']";
    ASSERT_EQ(engine.eval("$plan = [[[:shot, '" + std::string(r.shot) + "']], [" + deletes + "]]; $results = []; nil"),
              "nil");
    engine.step();             // the screenshot is asked for
    render_frame(engine.ctx);  // and taken: a worker encodes and begins to write it
    ASSERT_TRUE(wait_for([] { return at_write.load() > 0; })) << r.what;
    sim_tick();  // the game deletes: its delete waits for the screenshot
    screenshot_write_hook = nullptr;
    settle();
    const std::string folder = std::string(r.shot).substr(0, std::string(r.shot).find('/', 6));
    if (r.other || r.there) {
      EXPECT_EQ(results(), "[\"RuntimeError: Error occurred in delete_file: PHYSFS_ERR_DIR_NOT_EMPTY\"]") << r.what;
      EXPECT_TRUE(is_png(file(r.shot), 16)) << r.what;
      if (r.other) { EXPECT_EQ(file(r.other), "other") << r.what; }
    } else {
      EXPECT_EQ(results(), std::string(r.shot).find("slot2") != std::string::npos ? "[nil, nil]" : "[nil]") << r.what;
      EXPECT_FALSE(exists(folder)) << r.what;
    }
    EXPECT_TRUE(exists("slots/keep.txt")) << r.what;
  }
}

// A write that fails (a folder is where the file would be) gives back the
// screenshot asked for before it, in the same tick (the framework put it
// back) or a tick before: once the folder is gone, the screenshot lands.
TEST_F(ScreenshotOrder, AFailedWriteLeavesTheScreenshotToLand) {
  const char* plans[] = {
      "[[[:shot, 'pic/img.png'], [:write, 'pic/img.png', 'GAME']]]",
      "[[[:shot, 'pic/img.png']], [[:write, './pic/img.png', 'GAME']]]",
      "[[[:shot, 'pic/img.png'], [:save, 'pic/img.png']]]",
  };
  for (const char* plan : plans) {
    engine.vfs.dir.write("pic/img.png/in.txt", "");
    ASSERT_EQ(engine.eval(std::string("$plan = ") + plan + "; $results = []; nil"), "nil");
    gate_open = false;
    screenshot_encoded_hook = hold_encoded;
    const int ticks = std::atoi(engine.eval("$plan.length").c_str());
    for (int i = 0; i < ticks + 1; ++i) engine.step();
    EXPECT_EQ(results(), "[false]") << plan;
    std::system(("rm -rf '" + engine.vfs.dir.file("pic/img.png") + "'").c_str());
    gate_open = true;
    settle();
    EXPECT_TRUE(is_png(file("pic/img.png"), 16)) << plan;
    std::system(("rm -rf '" + engine.vfs.dir.file("pic") + "'").c_str());
  }
}

// A game that rewrites its screenshot's file every tick makes every
// screenshot needless: they are counted, and the log has one line of them.
TEST_F(ScreenshotOrder, NeedlessScreenshotsAreCountedNotLoggedEachTime) {
  LogSinkCapture log;
  const uint64_t before = shot_order_needless();  // the first one of the process is logged
  screenshot_set_limits(64, uint64_t{64} << 20);  // every screenshot is taken while the workers are held
  std::string plan = "[[[:shot, 'pic/img.png']]";
  for (int i = 0; i < 30; ++i) plan += ", [[:write, 'pic/img.png', 'GAME'], [:shot, 'pic/img.png']]";
  plan += ", [[:write, 'pic/img.png', 'GAME']]]";
  run(plan, true);
  screenshot_set_limits(8, uint64_t{64} << 20);
  EXPECT_EQ(file("pic/img.png"), "GAME");
  EXPECT_EQ(shot_order_needless(), before + 31);
  // Every line logged before the mark is written before it.
  log_infof("Test", "mark");
  EXPECT_TRUE(log.wait_for(
      [&](const auto& lines) {
        engine.step();  // a tick publishes what was logged meanwhile
        return log_has_message(lines, "mark");
      },
      std::chrono::seconds(30)));
  const std::string needless = "the game replaced or deleted its file after asking for it";
  size_t lines = 0;
  for (const CapturedLine& line : log.lines()) lines += line.message.find(needless) != std::string::npos;
  EXPECT_EQ(lines, before == 0 ? 1u : 0u);
}

// A screenshot record that its buffer never reaches (the buffer ends early)
// is let go with the buffer, so no game operation waits for it.
TEST_F(ScreenshotOrder, AScreenshotItsBufferNeverReachesIsLetGo) {
  const char* dir = ffi_registry_game_dir();
  ASSERT_NE(dir, nullptr);
  shot_order_ask(dir, "pic/img.png", 11);
  RenderStreamWriter w;
  w.word(29);  // not a command: the rest of the buffer is ignored
  w.op(RENDER_OP_DRAW_SCREENSHOT, {{"path", std::string("pic/img.png")}, {"w", 16.0}, {"h", 16.0}, {"a", 255}});
  render_queue_push(engine.ctx, w.take());
  EXPECT_EQ(shot_order_pending(), 1);
  render_frame(engine.ctx);
  EXPECT_EQ(shot_order_pending(), 0);
}

}  // namespace
