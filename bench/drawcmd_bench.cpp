// Serializer costs: one Hash sprite written (5 and 20 keys, HD map off and
// on), the whole output walk over 10k and 50k Hash sprites, and `<<` of one
// Hash into an output collection.
#include <mruby.h>
#include <mruby/compile.h>
#include <mruby/variable.h>

#include <SDL.h>
#include <benchmark/benchmark.h>
#include <physfs.h>

#include <cstdio>
#include <cstdlib>

#include "engine/app/rt_host.h"
#include "engine/core/cvar.h"
#include "engine/core/engine_state.h"
#include "engine/core/log.h"
#include "engine/core/msgbuf.h"
#include "engine/core/vfs.h"
#include "engine/render/drawcmd.h"
#include "engine/render/render_context.h"

namespace {

// One shared instance (see host()) serves every benchmark. The SDL hints are set before the video
// subsystem starts, and the PhysFS allocator before PHYSFS_init. The build directory is mounted,
// appended to the search path, so the default font is found. Then come the render context, which
// is made active, the Ruby runtime boot, and one message buffer taken for the serializer.
struct Host {
  Host() {
    log_preinit();
    msgbuf_pool_init();
    // A headless render context: the dummy video driver, the software
    // renderer and the default font from the build directory.
    SDL_SetHint(SDL_HINT_VIDEODRIVER, "dummy");
    SDL_SetHint(SDL_HINT_RENDER_DRIVER, "software");
    SDL_InitSubSystem(SDL_INIT_VIDEO);
    PHYSFS_setAllocator(&vfs_physfs_allocator);
    PHYSFS_init(nullptr);
    PHYSFS_mount(QBK_BINARY_DIR, nullptr, 1);
    ctx = render_context_create(1, 0);
    // Every benchmark here needs the context, so without one the program exits with SDL's error.
    if (!ctx) {
      std::fprintf(stderr, "no render context: %s\n", SDL_GetError());
      std::exit(1);
    }
    render_context_active = ctx;
    rt_boot(ctx, "/opt/quillbrook", "/opt/quillbrook bench ", "bench", "/opt");
    mrb = rt_bridge.interpreter;
    buf = msgbuf_acquire();
  }
  // Clears any exception the snippet raised, so a failing snippet does not leave one pending for
  // later calls.
  mrb_value eval(const char* code) {
    mrb_value v = mrb_load_string(mrb, code);
    mrb->exc = nullptr;
    return v;
  }
  RenderContext* ctx;
  mrb_state* mrb;
  MessageBuffer* buf;
};

// Built on the first call and then reused by all the benchmarks.
Host& host() {
  static Host h;
  return h;
}

// Empties the buffer and writes the two 32-bit values it starts with here, 0 then 1.
void reset(MessageBuffer* buf) {
  buf->length = 0;
  msgbuf_write_i32(buf, 0);
  msgbuf_write_i32(buf, 1);
}

// With `on`, adds 500 keys from sprites/unit_0.png to sprites/unit_499.png, each with all 8
// variants at class 100; the benchmark sprite's path, unit_7.png, is one of them.
void hd_map(bool on) {
  drawcmd_hd_clear();
  if (!on) return;
  // A map of a realistic size, one of whose entries the sprite hits.
  for (int i = 0; i < 500; ++i) {
    char key[64];
    std::snprintf(key, sizeof key, "sprites/unit_%d.png", i);
    HdSpriteVariants v{};
    for (int k = 0; k < 8; ++k) {
      v.path[k] = key;
      v.hd_class[k] = 100;
    }
    drawcmd_hd_add(key, std::strlen(key), &v);
  }
}

// Args: keys (5 or 20) and hd (0 or 1). The hash is kept in $s, a global, so the garbage collector
// keeps it alive. The command buffer and the open pass flag are set only around the loop.
void BM_SpriteHash(benchmark::State& state) {
  Host& h = host();
  bool twenty = state.range(0) == 20;
  hd_map(state.range(1) != 0);
  mrb_value sprite = h.eval(
      twenty ? "$s = { x: 10, y: 20, w: 64, h: 64, path: 'sprites/unit_7.png', angle: 15, a: 200, r: 255, g: 128, "
               "b: 0, tile_x: 0, tile_y: 0, tile_w: 64, tile_h: 64, flip_horizontally: false, flip_vertically: true, "
               "angle_anchor_x: 0.5, angle_anchor_y: 0.5, blendmode_enum: 1, anchor_x: 0 }"
             : "$s = { x: 10, y: 20, w: 64, h: 64, path: 'sprites/unit_7.png' }");
  current_command_buffer = h.buf;
  drawcmd_state.pass_open = 1;
  int n = 0;
  reset(h.buf);
  for (auto _ : state) {
    drawcmd_sprite_hash_plain(h.mrb, sprite);
    // The buffer is reset every 1000 writes so it does not keep growing; the reset counts in the
    // timing.
    if (++n == 1000) {
      reset(h.buf);
      n = 0;
    }
  }
  drawcmd_state.pass_open = 0;
  current_command_buffer = nullptr;
  state.SetItemsProcessed(state.iterations());
  drawcmd_hd_clear();
}
BENCHMARK(BM_SpriteHash)->ArgNames({"keys", "hd"})->Args({5, 0})->Args({5, 1})->Args({20, 0})->Args({20, 1});

// Builds range(0) hash sprites, with positions wrapping at 1280 and 720; %% gives Ruby's % through
// snprintf. The outputs are then queued as a pass and ticked. Each iteration walks them all into a
// freshly reset buffer.
void BM_Walk(benchmark::State& state) {
  Host& h = host();
  char code[512];
  std::snprintf(code, sizeof code,
                "a = $qbk.args; a.outputs.static_sprites.clear; $qbk.clear_draw_passes; Kernel.tick_count = 1\n"
                "%d.times { |i| a.outputs.static_sprites << { x: i %% 1280, y: i %% 720, w: 8, h: 8, "
                "path: 'sprites/sprite8.png' } }\n"
                "a.passes << a.outputs; a.outputs.tick; nil",
                static_cast<int>(state.range(0)));
  h.eval(code);
  for (auto _ : state) {
    reset(h.buf);
    current_command_buffer = h.buf;
    drawcmd_walk_outputs();
    current_command_buffer = nullptr;
  }
  state.SetItemsProcessed(state.iterations() * state.range(0));
  // Empties the collection so the next case starts without these sprites.
  h.eval("$qbk.args.outputs.static_sprites.clear; nil");
}
BENCHMARK(BM_Walk)->Arg(10000)->Arg(50000)->Unit(benchmark::kMillisecond);

// push_1000 clears one SpritesOutputsArray and pushes the same hash 1000 times. Saving and
// restoring the GC arena around each call keeps the objects it creates from piling up in the arena
// across iterations.
void BM_PushHash(benchmark::State& state) {
  Host& h = host();
  h.eval("$c = QBK::SpritesOutputsArray.new; $h = { x: 1, y: 2, w: 8, h: 8, path: 'p' }\n"
         "def push_1000; c = $c; h = $h; c.clear; i = 0; while i < 1000; c << h; i += 1; end; end");
  mrb_sym push = mrb_intern_lit(h.mrb, "push_1000");
  mrb_value self = mrb_top_self(h.mrb);
  for (auto _ : state) {
    int ai = mrb_gc_arena_save(h.mrb);
    mrb_funcall_argv(h.mrb, self, push, 0, nullptr);
    mrb_gc_arena_restore(h.mrb, ai);
  }
  state.SetItemsProcessed(state.iterations() * 1000);
}
BENCHMARK(BM_PushHash);

}  // namespace
