// The interpreter over streams that are short, malformed or hostile, and the
// commands that change the window, caches and settings.
#include <gtest/gtest.h>
#include <unistd.h>

#include <cstdio>
#include <cstring>
#include <string>

#include "engine/core/cvar.h"
#include "engine/core/janitor.h"
#include "engine/core/log.h"
#include "engine/core/metadata.h"
#include "engine/core/msgbuf.h"
#include "engine/render/render_context.h"
#include "engine/render/render_interpret.h"
#include "engine/render/render_ops.h"
#include "engine/render/image.h"
#include "engine/render/screenshot_save.h"
#include "engine/render/texcache.h"
#include "engine/services/ffi_register.h"
#include "tests/support/log_capture.h"
#include "tests/support/render_env.h"
#include "tests/support/render_stream.h"
#include "tests/support/temp_vfs.h"

namespace {

int urls_opened = 0;
int count_url(const char*) { return ++urls_opened, 0; }

class RenderInterpret : public ::testing::Test {
 protected:
  void SetUp() override {
    ASSERT_TRUE(log_preinit());
    ASSERT_TRUE(msgbuf_pool_init());
    ASSERT_EQ(cvar_init(), 1);
    ASSERT_TRUE(metadata_define_cvars());
    ctx = render_env_create();
    ASSERT_NE(ctx, nullptr) << SDL_GetError();
    render_env_resize(ctx, 1280, 720);
    render_open_url = count_url;
    urls_opened = 0;
  }
  void TearDown() override {
    render_open_url = SDL_OpenURL;
    render_env_destroy(ctx);
    cvar_shutdown();
    msgbuf_pool_destroy();
    log_shutdown();
  }
  void run(RenderStreamWriter& w, int skip_draw = 0, int replay = 0) {
    w.buf->read_pos = 0;
    render_interpret(ctx, w.buf, skip_draw, replay);
  }
  TextureCacheEntry* entry(const char* name) { return texcache_find_or_insert(ctx, name); }
  RenderContext* ctx = nullptr;
};

TEST_F(RenderInterpret, ARecordThatRunsPastTheEndIsNotActedOn) {
  RenderStreamWriter w;
  w.word(RENDER_OP_SET_GRID);
  w.real(640.0f);  // origin_y and y_direction missing
  run(w);
  EXPECT_EQ(ctx->grid_set, 0);
  EXPECT_EQ(w.buf->error, 1);
}

TEST_F(RenderInterpret, AStringMustEndWithItsNulInsideTheBuffer) {
  RenderStreamWriter w;
  w.op(RENDER_OP_SET_WINDOW_TITLE, {{"title", std::string("abc")}});
  // Overwrite the NUL after "abc" and cut the fill: the text has no end.
  w.buf->data[w.buf->length - 1] = 'd';
  run(w);
  EXPECT_STRNE(SDL_GetWindowTitle(ctx->window), "abcd");
  EXPECT_EQ(w.buf->error, 1);
}

TEST_F(RenderInterpret, AnInvalidTopLevelCodeEndsTheBufferWithoutBars) {
  game_metadata.hd = 1;
  game_metadata.hd_letterbox = 1;
  render_env_resize(ctx, 1000, 1000);
  for (int32_t stray : {int32_t{RENDER_PRIM_BORDER}, 29, -1}) {
    SDL_SetRenderDrawColor(ctx->renderer, 0, 0, 255, 255);
    SDL_RenderClear(ctx->renderer);
    RenderStreamWriter w;
    w.word(stray);
    w.grid(640, 360);
    run(w);
    EXPECT_EQ(ctx->grid_set, 0) << stray;
    EXPECT_EQ(render_env_pixel(ctx, 0, 0), 0x0000FFFFu) << stray;  // no bar drawn
  }
  RenderStreamWriter w;
  w.grid(640, 360);
  run(w);
  EXPECT_EQ(ctx->grid_set, 1);
  EXPECT_EQ(render_env_pixel(ctx, 0, 0), 0x000000FFu);  // the top bar
  game_metadata.hd = 0;
  game_metadata.hd_letterbox = 0;
}

TEST_F(RenderInterpret, PassesStopAtTheEndOfTheBufferAndSkipStrayWords) {
  RenderStreamWriter w;
  w.grid(0, 720);
  w.passes(1000000000);  // far more passes than the buffer holds
  w.pass({{"clear_r", 255}, {"clear_a", 255}, {"width", 1280}, {"height", 720}});
  w.word(RENDER_OP_SET_GRID);  // not a primitive: skipped one word at a time
  w.prim(RENDER_PRIM_SOLID, {{"w", 10.0}, {"h", 10.0}, {"g", 255}, {"a", 255}, {"blend", 0}});
  // No END_PASS: the pass and the buffer end here.
  run(w);
  EXPECT_EQ(render_env_pixel(ctx, 0, 719), 0x00FF00FFu);
  EXPECT_EQ(render_env_pixel(ctx, 20, 700), 0xFF0000FFu);
  EXPECT_EQ(w.buf->read_pos, w.buf->length);
}

TEST_F(RenderInterpret, UploadsAreCheckedBeforeAnyTextureIsMade) {
  struct Case {
    const char* name;
    int32_t w, h;
    std::string blob;
  } cases[] = {
      {"huge with an empty blob", 32768, 32768, ""},
      {"wrapping product", 65536, 65536, ""},
      {"negative", -2, -2, std::string(16, 'x')},
      {"blob one byte short", 2, 2, std::string(15, 'x')},
  };
  for (const Case& c : cases) {
    RenderStreamWriter w;
    w.op(RENDER_OP_UPLOAD_PIXEL_ARRAY, {{"name", std::string("pa")}, {"w", c.w}, {"h", c.h}, {"pixels", c.blob}});
    run(w);
    EXPECT_EQ(entry("pa")->texture, nullptr) << c.name;
  }
  RenderStreamWriter w;
  w.op(RENDER_OP_UPLOAD_PIXEL_ARRAY, {{"name", std::string("pa")}, {"w", 2}, {"h", 2}, {"pixels", std::string(16, 'x')}});
  run(w);
  EXPECT_NE(entry("pa")->texture, nullptr);
  EXPECT_EQ(entry("pa")->width, 2);
}

TEST_F(RenderInterpret, ATargetThatCannotBeMadeIsSkippedNotDrawnOnTheScreen) {
  RenderStreamWriter w;
  w.grid(0, 720);
  w.passes(2);
  w.pass({{"clear_a", 255}, {"width", 1280}, {"height", 720}});
  w.end_pass();
  w.pass({{"target", std::string("big")}, {"width", 1000000}, {"height", 1000000}, {"clear", 1}});
  w.prim(RENDER_PRIM_SOLID, {{"w", 1280.0}, {"h", 720.0}, {"r", 255}, {"a", 255}, {"blend", 0}});
  w.end_pass();
  run(w);
  EXPECT_EQ(entry("big")->texture, nullptr);
  EXPECT_EQ(render_env_pixel(ctx, 640, 360), 0x000000FFu);
  EXPECT_EQ(SDL_GetRenderTarget(ctx->renderer), nullptr);
}

TEST_F(RenderInterpret, WindowScaleSnapsAndRefusesEmptyAspects) {
  struct Case {
    double scale;
    int32_t aw, ah;
    int w, h;
  } cases[] = {
      {1.0, 16, 9, 1280, 720}, {1.6, 16, 9, 1920, 1080}, {0.2, 16, 9, 128, 72}, {10.0, 16, 9, 5120, 2880},
      {1.0, 21, 9, 1280, 540}, {1.0, 0, 9, 1280, 540},  {1.0, 16, 0, 1280, 540}, {1.0, 1, 100000, 1280, 540},
  };
  for (const Case& c : cases) {
    RenderStreamWriter w;
    w.op(RENDER_OP_SET_WINDOW_SCALE, {{"scale", c.scale}, {"aspect_w", c.aw}, {"aspect_h", c.ah}});
    run(w);
    int ww = 0, wh = 0;
    SDL_GetWindowSize(ctx->window, &ww, &wh);
    EXPECT_EQ(ww, c.w) << c.scale << " " << c.aw << ":" << c.ah;
    EXPECT_EQ(wh, c.h) << c.scale << " " << c.aw << ":" << c.ah;
  }
}

TEST_F(RenderInterpret, ReplayRunsOnlyGridPassesTitleAndAccessibility) {
  RenderStreamWriter w;
  w.op(RENDER_OP_UPLOAD_PIXEL_ARRAY, {{"name", std::string("pa")}, {"w", 1}, {"h", 1}, {"pixels", std::string(4, 'x')}});
  w.op(RENDER_OP_OPENURL, {{"url", std::string("http://127.0.0.1/")}});
  w.op(RENDER_OP_SET_WINDOW_TITLE, {{"title", std::string("Replayed")}});
  w.op(RENDER_OP_DRAW_A11YS, {{"n", 1}});
  w.fields(RENDER_A11Y_NODE_LAYOUT, RENDER_A11Y_NODE_NAMES, {{"a11y_id", std::string("id")}});
  w.grid(10, 20);
  run(w);
  EXPECT_EQ(urls_opened, 1);
  ASSERT_NE(entry("pa")->texture, nullptr);
  SDL_DestroyTexture(entry("pa")->texture);
  texcache_set(ctx, entry("pa"), nullptr, 0, 0);
  SDL_SetWindowTitle(ctx->window, "changed");
  ctx->grid_x = 0;
  run(w, 0, 1);
  EXPECT_EQ(urls_opened, 1);
  EXPECT_EQ(entry("pa")->texture, nullptr);
  EXPECT_STREQ(SDL_GetWindowTitle(ctx->window), "Replayed");
  EXPECT_EQ(ctx->grid_x, 10);
  EXPECT_EQ(w.buf->read_pos, w.buf->length);
}

TEST_F(RenderInterpret, SettingsCommandsChangeTheLockedMetadata) {
  RenderStreamWriter w;
  w.op(RENDER_OP_SET_SCALE_QUALITY, {{"quality", 2}});
  w.op(RENDER_OP_SET_HD_MAX_SCALE, {{"class", 125}});
  w.op(RENDER_OP_TOGGLE_HD_LETTERBOX);
  w.op(RENDER_OP_TOGGLE_ORIENTATION_NO_RESIZE);
  const int32_t letterbox = game_metadata.hd_letterbox;
  run(w);
  EXPECT_EQ(game_metadata.scale_quality, 2);
  EXPECT_STREQ(SDL_GetHint(SDL_HINT_RENDER_SCALE_QUALITY), "2");
  EXPECT_EQ(game_metadata.hd_max_scale, 125);
  EXPECT_NE(game_metadata.hd_letterbox, letterbox);
  EXPECT_STREQ(game_metadata.orientation_current, "portrait");
  EXPECT_EQ(ctx->orientation_w, 720);
  EXPECT_EQ(cvar_is_locked("game_metadata.hd_max_scale"), 1);
  EXPECT_EQ(cvar_is_locked("game_metadata.orientation_current"), 1);
}

TEST_F(RenderInterpret, UnknownMouseGrabIsLoggedAndChangesNothing) {
  log_drain();
  RenderStreamWriter w;
  w.op(RENDER_OP_SET_MOUSE_GRAB, {{"mode", 0}});
  w.op(RENDER_OP_SET_MOUSE_GRAB, {{"mode", 3}});
  run(w);
  std::vector<CapturedLine> lines = log_drain();
  EXPECT_TRUE(log_has_message(lines, "App tried to set an invalid mouse grab value of 3, ignoring"));
  EXPECT_EQ(lines.size(), 1u);
}

TEST_F(RenderInterpret, ScreenshotsAreClippedToTheCaptureAndRecoloured) {
  TempVfs vfs;
  ASSERT_TRUE(vfs.ok) << vfs.error;
  char* dir = SDL_strdup(vfs.dir.path.c_str());
  ffi_registry.game_dir = dir;
  RenderStreamWriter w;
  w.grid(0, 720);
  w.passes(1, 1);
  w.pass({{"clear_r", 10}, {"clear_g", 20}, {"clear_b", 30}, {"clear_a", 255}, {"width", 1280}, {"height", 720}});
  w.prim(RENDER_PRIM_SOLID, {{"w", 4.0}, {"h", 4.0}, {"r", 255}, {"a", 255}, {"blend", 0}});
  w.end_pass();
  auto shot = [&](const char* path, double x, double y, double sw, double sh, int a) {
    w.op(RENDER_OP_DRAW_SCREENSHOT, {{"path", std::string(path)}, {"x", x}, {"y", y}, {"w", sw}, {"h", sh},
                                     {"tolerance", 0}, {"r", 10}, {"g", 20}, {"b", 30}, {"a", a}});
  };
  shot("whole.png", 0, 0, 1280, 720, 255);
  shot("corner.png", -6, -6, 10, 10, 0);     // reaches past the bottom-left corner
  shot("outside.png", 2000, 2000, 10, 10, 255);  // nothing of it on the capture
  run(w);
  ASSERT_NE(ctx->capture_texture, nullptr);
  int cw = 0, ch = 0;
  uint8_t* whole = image_load_rgba("whole.png", &cw, &ch);
  ASSERT_NE(whole, nullptr);
  EXPECT_EQ(cw, 1280);
  EXPECT_EQ(ch, 720);
  image_free_pixels(whole);
  uint8_t* corner = image_load_rgba("corner.png", &cw, &ch);
  ASSERT_NE(corner, nullptr);
  EXPECT_EQ(cw, 4);  // the 4x4 on the capture: x 0..3, y 716..719
  EXPECT_EQ(ch, 4);
  const uint8_t red[4] = {255, 0, 0, 255};
  EXPECT_EQ(std::memcmp(corner, red, 4), 0);
  image_free_pixels(corner);
  EXPECT_FALSE(vfs.dir.exists("outside.png"));
  // The clear colour is made transparent when a is not 255.
  RenderStreamWriter w2;
  w2.grid(0, 720);
  w2.op(RENDER_OP_DRAW_SCREENSHOT, {{"path", std::string("keyed.png")}, {"x", 0.0}, {"y", 0.0}, {"w", 8.0},
                                    {"h", 8.0}, {"tolerance", 0}, {"r", 10}, {"g", 20}, {"b", 30}, {"a", 0}});
  run(w2);
  uint8_t* keyed = image_load_rgba("keyed.png", &cw, &ch);
  ASSERT_NE(keyed, nullptr);
  // Rows from the top: the red 4x4 is the bottom-left quarter.
  EXPECT_EQ(keyed[(7 * 8 + 0) * 4 + 3], 255);  // red stays opaque
  EXPECT_EQ(keyed[3], 0);                       // the clear colour becomes transparent
  EXPECT_EQ(keyed[(7 * 8 + 7) * 4 + 3], 0);
  image_free_pixels(keyed);
  ffi_registry.game_dir = nullptr;
  SDL_free(dir);
}

// Screenshots are encoded and written by a janitor worker, not in the frame;
// while the worker is busy at most the bound of them wait, and each one asked
// for beyond it is dropped with a log line naming its path. The waiting ones
// are saved when the janitor shuts down.
TEST_F(RenderInterpret, ScreenshotsAreSavedByAWorkerAndTheExcessIsDroppedByName) {
  TempVfs vfs;
  ASSERT_TRUE(vfs.ok) << vfs.error;
  char* dir = SDL_strdup(vfs.dir.path.c_str());
  ffi_registry.game_dir = dir;
  const uint64_t shot_bytes = 4 * 4 * 4;
  struct Case {
    const char* what;
    int max_jobs;
    uint64_t max_bytes;
    int saved;  // of 10 asked for
  } cases[] = {
      {"the count bound", 8, uint64_t{64} << 20, 8},
      {"the byte bound", 8, 3 * shot_bytes, 3},
      {"one fits whatever its size", 8, 1, 1},
  };
  for (const Case& c : cases) {
    ASSERT_TRUE(janitor_init_for_cpus(1));  // one worker
    SDL_sem* hold = SDL_CreateSemaphore(0);
    ASSERT_TRUE(janitor_submit([](void* s) { return SDL_SemWait(static_cast<SDL_sem*>(s)); }, hold, 1, false));
    screenshot_set_limits(c.max_jobs, c.max_bytes);
    RenderStreamWriter w;
    w.grid(0, 720);
    w.passes(1, 1);
    w.pass({{"clear_a", 255}, {"width", 1280}, {"height", 720}});
    w.end_pass();
    for (int i = 0; i < 10; ++i)
      w.op(RENDER_OP_DRAW_SCREENSHOT, {{"path", "shot" + std::to_string(i) + ".png"}, {"x", 0.0}, {"y", 0.0},
                                       {"w", 4.0}, {"h", 4.0}, {"tolerance", 0}, {"a", 255}});
    log_drain();
    run(w);
    // Nothing is written while the worker is busy.
    for (int i = 0; i < 10; ++i) EXPECT_FALSE(vfs.dir.exists("shot" + std::to_string(i) + ".png")) << c.what << i;
    EXPECT_EQ(screenshot_in_flight(), c.saved) << c.what;
    const std::vector<CapturedLine> lines = log_drain();
    for (int i = 0; i < 10; ++i) {
      const std::string name = "shot" + std::to_string(i) + ".png";
      const std::string dropped =
          "Screenshot '" + name + "' dropped: " + std::to_string(c.saved) + " screenshots are still being saved";
      EXPECT_EQ(log_has_message(lines, dropped), i >= c.saved) << c.what << i;
    }
    SDL_SemPost(hold);
    janitor_shutdown();
    SDL_DestroySemaphore(hold);
    for (int i = 0; i < 10; ++i) {
      const std::string name = "shot" + std::to_string(i) + ".png";
      EXPECT_EQ(vfs.dir.exists(name), i < c.saved) << c.what << i;
      std::remove(vfs.dir.file(name).c_str());
    }
    EXPECT_EQ(screenshot_in_flight(), 0) << c.what;
  }
  screenshot_set_limits(8, uint64_t{64} << 20);
  ffi_registry.game_dir = nullptr;
  SDL_free(dir);
}

// Two screenshots of one path, a whole-window one and then a 64x64 one, asked
// for in one buffer or in consecutive ones, under one spelling of the path or
// two: the file ends as the 64x64 one, even when the whole-window one is
// encoded last. The hook holds the whole-window one back on its worker until
// the 64x64 one has been encoded. With a 32x32 screenshot of another path
// asked for between them (and encoded once the 64x64 one is), the whole-window
// one is held until that one is written too: the 64x64 one is not its next.
SDL_sem* small_encoded = nullptr;
SDL_sem* other_may_encode = nullptr;
bool hold_timed_out = false;
bool hold_for_other = false;
std::string same_file;  // the file both are saved as
void hold_whole_window(int32_t w, int32_t) {
  if (w == 64) {
    SDL_SemPost(small_encoded);
    SDL_SemPost(other_may_encode);
  } else if (w == 32 && SDL_SemWaitTimeout(other_may_encode, 60000) != 0) {
    hold_timed_out = true;
  } else if (w == 1280) {
    if (SDL_SemWaitTimeout(small_encoded, 60000) != 0) hold_timed_out = true;
    // A 64x64 one not made to wait for this one is written now (waited for
    // briefly: it must not happen).
    const Uint64 written = SDL_GetTicks64() + 300;
    while (access(same_file.c_str(), F_OK) != 0 && SDL_GetTicks64() < written) SDL_Delay(1);
    if (!hold_for_other) return;
    // The 32x32 one is done once only the other two are in flight; a writer
    // that took the 64x64 one after it as its next ends that one shortly
    // after, which leaves only this one (waited for briefly: it must not happen).
    const Uint64 until = SDL_GetTicks64() + 60000;
    while (screenshot_in_flight() > 2 && SDL_GetTicks64() < until) SDL_Delay(1);
    if (screenshot_in_flight() > 2) hold_timed_out = true;
    const Uint64 brief = SDL_GetTicks64() + 300;
    while (screenshot_in_flight() > 1 && SDL_GetTicks64() < brief) SDL_Delay(1);
  }
}

TEST_F(RenderInterpret, ScreenshotsOfOnePathLandInTheOrderAskedFor) {
  TempVfs vfs;
  ASSERT_TRUE(vfs.ok) << vfs.error;
  char* dir = SDL_strdup(vfs.dir.path.c_str());
  ffi_registry.game_dir = dir;
  auto frame = [](RenderStreamWriter& w) {
    w.grid(0, 720);
    w.passes(1, 1);
    w.pass({{"clear_g", 255}, {"clear_a", 255}, {"width", 1280}, {"height", 720}});
    w.end_pass();
  };
  auto shot = [](RenderStreamWriter& w, const char* path, double size) {
    w.op(RENDER_OP_DRAW_SCREENSHOT, {{"path", std::string(path)}, {"x", 0.0}, {"y", 0.0}, {"w", size},
                                     {"h", size}, {"tolerance", 0}, {"a", 255}});
  };
  struct Case {
    const char* first;   // the whole-window one's path
    const char* second;  // the 64x64 one's path, the same file
    bool one_buffer;
    bool other_between;  // a 32x32 one of another path asked for between them
  } cases[] = {
      {"shots/same.png", "shots/same.png", true, false},
      {"shots/same.png", "shots/same.png", false, false},
      {"shots//same.png", "./shots/same.png", true, false},
      {"shots/./same.png", "shots/same.png", false, false},
      {"./shots/same.png", "shots//./same.png", true, false},
      {"shots/same.png", "shots/same.png", true, true},
      {"shots/same.png", "shots/./same.png", false, true},
  };
  for (const Case& c : cases) {
    const std::string what = std::string(c.first) + " then " + c.second + (c.one_buffer ? ", one buffer" : "") +
                             (c.other_between ? ", another path between" : "");
    ASSERT_TRUE(janitor_init_for_cpus(7));  // four workers
    ASSERT_GE(janitor_thread_count(), 3);
    small_encoded = SDL_CreateSemaphore(0);
    other_may_encode = SDL_CreateSemaphore(0);
    hold_timed_out = false;
    hold_for_other = c.other_between;
    same_file = vfs.dir.file("shots/same.png");
    screenshot_encoded_hook = hold_whole_window;
    RenderStreamWriter first, second;
    frame(first);
    shot(first, c.first, 1280);
    if (c.other_between) shot(first, "shots/other.png", 32);
    if (c.one_buffer) {
      shot(first, c.second, 64);
      run(first);
    } else {
      frame(second);
      shot(second, c.second, 64);
      run(first);
      run(second);
    }
    // The workers write every screenshot (a shutdown now would end the idle
    // workers first and leave a queued one for the end, while the held ones wait for it).
    const Uint64 written = SDL_GetTicks64() + 60000;
    while (screenshot_in_flight() > 0 && SDL_GetTicks64() < written) SDL_Delay(1);
    janitor_shutdown();  // every screenshot handed over is written by now
    screenshot_encoded_hook = nullptr;
    SDL_DestroySemaphore(small_encoded);
    SDL_DestroySemaphore(other_may_encode);
    EXPECT_FALSE(hold_timed_out) << what;
    EXPECT_EQ(screenshot_in_flight(), 0) << what;
    int w = 0, h = 0;
    uint8_t* png = image_load_rgba("shots/same.png", &w, &h);
    ASSERT_NE(png, nullptr) << what;
    EXPECT_EQ(w, 64) << what;
    EXPECT_EQ(h, 64) << what;
    image_free_pixels(png);
    std::remove(vfs.dir.file("shots/same.png").c_str());
    if (c.other_between) {
      png = image_load_rgba("shots/other.png", &w, &h);
      ASSERT_NE(png, nullptr) << what;
      EXPECT_EQ(w, 32) << what;
      image_free_pixels(png);
      std::remove(vfs.dir.file("shots/other.png").c_str());
    }
  }
  ffi_registry.game_dir = nullptr;
  SDL_free(dir);
}

// A screenshot replaces only PNG files; any other name must be a new file,
// and names the file natives refuse (NUL bytes, "..", absolute) write nothing.
TEST_F(RenderInterpret, ScreenshotsNeverOverwriteTheGamesFilesOrCutTheirNames) {
  TempVfs vfs;
  ASSERT_TRUE(vfs.ok) << vfs.error;
  char* dir = SDL_strdup(vfs.dir.path.c_str());
  ffi_registry.game_dir = dir;
  vfs.dir.write("app/main.rb", "def tick args; end\n");
  vfs.dir.write("shots/old.PNG", "old");
  struct Case {
    std::string path;
    const char* file;  // what to look at afterwards
    bool written;      // holds a PNG afterwards
  } cases[] = {
      {"app/main.rb", "app/main.rb", false},
      {"shots/old.PNG", "shots/old.PNG", true},
      {"shots/new.bin", "shots/new.bin", true},
      {std::string("cut.png\0rest", 12), "cut.png", false},
      {"../escape.png", "escape.png", false},
  };
  RenderStreamWriter w;
  w.grid(0, 720);
  w.passes(1, 1);
  w.pass({{"clear_a", 255}, {"width", 1280}, {"height", 720}});
  w.end_pass();
  for (const Case& c : cases)
    w.op(RENDER_OP_DRAW_SCREENSHOT, {{"path", c.path}, {"x", 0.0}, {"y", 0.0}, {"w", 4.0}, {"h", 4.0},
                                     {"tolerance", 0}, {"a", 255}});
  run(w);
  for (const Case& c : cases) {
    const bool exists = vfs.dir.exists(c.file);
    const bool png = exists && vfs.dir.read(c.file).rfind("\x89PNG", 0) == 0;
    EXPECT_EQ(png, c.written) << c.file;
  }
  EXPECT_EQ(vfs.dir.read("app/main.rb"), "def tick args; end\n");
  EXPECT_FALSE(vfs.dir.exists("cut.png"));
  ffi_registry.game_dir = nullptr;
  SDL_free(dir);
}

// A render target whose name holds a NUL byte is not drawn into the target
// named by its first part.
TEST_F(RenderInterpret, ARenderTargetNameWithANulDrawsNothing) {
  RenderStreamWriter w;
  w.grid(0, 720);
  w.passes(2);
  w.pass({{"clear_r", 255}, {"clear_a", 255}, {"target", std::string("rt")}, {"width", 8}, {"height", 8}, {"clear", 1}});
  w.end_pass();
  w.pass({{"clear_g", 255}, {"clear_a", 255}, {"target", std::string("rt\0other", 8)}, {"width", 8}, {"height", 8},
          {"clear", 1}});
  w.end_pass();
  run(w);
  TextureRef ref = texcache_get(ctx, "rt");
  ASSERT_NE(ref.texture, nullptr);
  SDL_SetRenderTarget(ctx->renderer, ref.texture);
  uint8_t px[4] = {0, 0, 0, 0};
  SDL_Rect one{0, 0, 1, 1};
  ASSERT_EQ(SDL_RenderReadPixels(ctx->renderer, &one, SDL_PIXELFORMAT_ABGR8888, px, 4), 0) << SDL_GetError();
  SDL_SetRenderTarget(ctx->renderer, nullptr);
  EXPECT_EQ(px[0], 255);  // still the first pass's red
  EXPECT_EQ(px[1], 0);
}

TEST_F(RenderInterpret, TheCaptureFollowsTheCanvasSize) {
  auto capture = [&] {
    RenderStreamWriter w;
    w.grid(0, 720);
    w.passes(1, 1);
    w.pass({{"clear_a", 255}, {"width", 1280}, {"height", 720}});
    w.end_pass();
    run(w);
  };
  capture();
  EXPECT_EQ(ctx->capture_w, 1280);
  game_metadata.hd = 1;  // the canvas becomes the output size
  render_env_resize(ctx, 1000, 1000);
  capture();
  EXPECT_EQ(ctx->capture_w, 1000);
  EXPECT_EQ(ctx->capture_h, 1000);
  int w = 0, h = 0;
  SDL_QueryTexture(ctx->capture_texture, nullptr, nullptr, &w, &h);
  EXPECT_EQ(w, 1000);
  game_metadata.hd = 0;
}

}  // namespace
