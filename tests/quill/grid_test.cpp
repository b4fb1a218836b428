// QBK::Grid and the renderer's copy of its origin: the grid sends its origin
// (FFI::Draw#set_grid) when it changes, also after a resize, and only then;
// after an orientation change the screen and a screenshot of the same frame
// put the canvas at the same place.
#include <gtest/gtest.h>

#include <memory>
#include <string>

#include "engine/core/cvar.h"
#include "engine/core/engine_state.h"
#include "engine/core/log.h"
#include "engine/core/metadata.h"
#include "engine/core/msgbuf.h"
#include "engine/render/drawcmd.h"
#include "engine/render/render_context.h"
#include "engine/render/render_interpret.h"
#include "tests/support/draw_host.h"
#include "tests/support/render_env.h"

namespace {

// The grid records `code` writes outside a render pass, one per line.
std::string grid_records(DrawHost& host, const std::string& code) {
  std::string result;
  DecodedStream s = host.capture(
      [&] {
        result = host.eval("g = $qbk.args.grid; begin; " + code +
                           "; :done; rescue Exception => e; \"#{e.class}: #{e.message}\"; end");
      },
      false);
  std::string out;
  for (const StreamRecord& r : s.records) out += r.text() + "\n";
  if (result != ":done") out += result.substr(1, result.size() - 2);
  return out;
}

TEST(Grid, TheOriginIsSentWhenItChanges) {
  DrawHost host;
  ASSERT_TRUE(host.booted());
  struct Row {
    const char* ruby;
    const char* expect;
  } rows[] = {
      // A boot has sent nothing yet: the first send goes out whatever the origin.
      {"g.send_origin", "SET_GRID origin_x=0 origin_y=720 y_direction=-1\n"},
      {"g.send_origin", ""},
      {"g.resize(1280, 720)", ""},
      {"g.origin_unsent!; g.send_origin", "SET_GRID origin_x=0 origin_y=720 y_direction=-1\n"},
      {"g.origin_center!", "SET_GRID origin_x=640 origin_y=360 y_direction=-1\n"},
      // Portrait: a centred grid stays centred.
      {"g.resize(720, 1280); [g.origin_x, g.origin_y]",
       "SET_GRID origin_x=360 origin_y=640 y_direction=-1\n"},
      {"g.origin_bottom_left!", "SET_GRID origin_x=0 origin_y=1280 y_direction=-1\n"},
      {"g.resize(1280, 720)", "SET_GRID origin_x=0 origin_y=720 y_direction=-1\n"},
      {"g.origin_x = 12.5", "SET_GRID origin_x=12.5 origin_y=720 y_direction=-1\n"},
      {"g.origin_y = -3", "SET_GRID origin_x=12.5 origin_y=-3 y_direction=-1\n"},
      {"g.origin_y = -3", ""},
      {"g.h = 800", "SET_GRID origin_x=12.5 origin_y=800 y_direction=-1\n"},
      {"g.origin_x = nil", "ArgumentError: grid origin_x must be a finite number, not nil"},
      {"g.origin_y = 1.0 / 0", "ArgumentError: grid origin_y must be a finite number, not Infinity"},
      {"g.resize(:a, 2)", "ArgumentError: grid w must be a finite number, not :a"},
  };
  for (const Row& r : rows) EXPECT_EQ(grid_records(host, r.ruby), r.expect) << r.ruby;
  EXPECT_EQ(host.eval("g = $qbk.args.grid; [g.w, g.h, g.origin_x, g.origin_y]"), "[1280, 800, 12.5, 800]");
  // The first tick call after a boot sends the origin again (and the
  // runtime's mouse grab, which a reboot starts afresh).
  EXPECT_EQ(grid_records(host, "$qbk.__sdl_tick__(0)"),
            "SET_GRID origin_x=12.5 origin_y=800 y_direction=-1\nSET_MOUSE_GRAB mode=0\n");
  EXPECT_EQ(grid_records(host, "$qbk.__sdl_tick__(1)"), "");
}

// One tick of the framework into a new buffer, handed to the interpreter.
void run_tick(DrawHost& host, const std::string& code) {
  MessageBuffer* buf = msgbuf_acquire();
  ASSERT_NE(buf, nullptr);
  msgbuf_write_i32(buf, 0);
  msgbuf_write_i32(buf, 1);
  current_command_buffer = buf;
  std::string ruby = "args = $qbk.args; $qbk.clear_draw_passes; Kernel.tick_count = 1; Kernel.global_tick_count = 1\n" +
                     code + "\nargs.passes << args.outputs; args.passes.each(&:tick); :ready";
  EXPECT_EQ(host.eval(ruby), ":ready") << code;
  drawcmd_walk_outputs();
  current_command_buffer = nullptr;
  render_interpret(host.ctx, buf, 0, 0);
  msgbuf_release(buf);
}

TEST(Grid, ScreenAndScreenshotAgreeAfterAnOrientationChange) {
  ASSERT_TRUE(log_preinit());
  ASSERT_EQ(cvar_init(), 1);
  ASSERT_TRUE(metadata_define_cvars());
  cvar_set_locked_by_name("game_metadata.hd_letterbox", "false");
  auto host = std::make_unique<DrawHost>();
  ASSERT_TRUE(host->booted());
  RenderContext* ctx = host->ctx;
  render_apply_orientation(ctx);
  render_env_resize(ctx, 1280, 720);
  // What the tick reports after a window change, as the engine calls it.
  const std::string report =
      "c = $render_size; $qbk.windowevent_size_changed(c[0], c[1], c[2], c[3], c[2], c[3], 0, 0, 1.0, 100)\n";
  const std::string draw =
      "args.outputs.background_color = [0, 0, 0]\n"
      "args.outputs.solids << { x: 0, y: 0, w: 20, h: 20, r: 255, g: 0, b: 0 }\n"
      "args.outputs.screenshots << { x: 0, y: 0, w: 20, h: 20, path: '' }\n";
  struct Step {
    const char* what;
    bool toggle;
    int win_w, win_h;
  } steps[] = {{"landscape", false, 1280, 720}, {"portrait", true, 720, 1280}, {"landscape again", true, 1280, 720}};
  bool first = true;
  for (const Step& st : steps) {
    if (st.toggle) {
      render_toggle_orientation(ctx);
      render_env_resize(ctx, st.win_w, st.win_h);
    }
    const int32_t ow = ctx->orientation_w, oh = ctx->orientation_h;
    host->eval("$render_size = [" + std::to_string(ow) + ", " + std::to_string(oh) + ", " + std::to_string(st.win_w) +
               ", " + std::to_string(st.win_h) + "]");
    run_tick(*host, (first ? std::string("$qbk.__send_grid_after_boot__\n") : std::string()) + report + draw);
    first = false;
    // The 20x20 solid at the canvas's bottom-left corner, in output pixels.
    const float scale = ctx->scale;
    const int bx = ctx->offset_x + 2, by = ctx->offset_y + static_cast<int>(oh * scale) - 3;
    const int above = by - static_cast<int>(20 * scale) - 2;
    EXPECT_EQ(by, st.win_h - 3) << st.what;
    EXPECT_EQ(ctx->grid_y, oh) << st.what;
    EXPECT_EQ(ctx->origin_y, oh) << st.what << ": the screen pass's origin";
    EXPECT_EQ(render_env_pixel(ctx, bx, by), 0xff0000ffu) << st.what << ": screen, bottom left";
    EXPECT_EQ(render_env_pixel(ctx, bx, above), 0x000000ffu) << st.what << ": screen, above the solid";
    // The capture texture holds what the screenshot saw of the same pass.
    ASSERT_NE(ctx->capture_texture, nullptr);
    SDL_SetRenderTarget(ctx->renderer, ctx->capture_texture);
    RenderEnvImage shot = render_env_read(ctx);
    SDL_SetRenderTarget(ctx->renderer, nullptr);
    ASSERT_GT(shot.h, by) << st.what;
    EXPECT_EQ(shot.at(bx, by), 0xff0000ffu) << st.what << ": capture, bottom left";
    EXPECT_EQ(shot.at(bx, above), 0x000000ffu) << st.what << ": capture, above the solid";
  }
  host.reset();
}

}  // namespace
