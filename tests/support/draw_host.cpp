/*
 * A test host that starts logging, the message-buffer pool and a test render environment, then
 * boots the Ruby runtime on it. Tests run Ruby that fills a frame's outputs. The output walk
 * writes draw commands into a fresh buffer, which is either decoded into records or interpreted by
 * the renderer into pixels. The globals render_context_active, current_command_buffer and
 * drawcmd_state.pass_open are set around each write and cleared after it. The destructor closes
 * the interpreter, then shuts down the services started in the constructor.
 */
#include "tests/support/draw_host.h"

#include "engine/app/rt_host.h"
#include "engine/core/cvar.h"
#include "engine/core/engine_state.h"
#include "engine/core/log.h"
#include "engine/core/msgbuf.h"
#include "engine/render/drawcmd.h"
#include "engine/render/render_context.h"
#include "engine/render/render_interpret.h"
#include "tests/support/host_eval.h"
#include "tests/support/render_env.h"

// If render_env_create fails, ok stays false and booted() reports it; global_tick_count is set
// only after rt_boot.
DrawHost::DrawHost() {
  log_preinit();
  msgbuf_pool_init();
  ctx = render_env_create();
  if (!ctx) return;
  render_context_active = ctx;
  ok = rt_boot(ctx, "/opt/quillbrook", "/opt/quillbrook mygame ", "mygame", "/opt");
  ctx->global_tick_count = 5;
}

// The cvar listener is cleared and the interpreter closed before cvar_shutdown and the render
// environment are torn down.
DrawHost::~DrawHost() {
  cvar_set_listener(nullptr, nullptr);
  if (rt_bridge.interpreter) {
    mrb_close(rt_bridge.interpreter);
    rt_bridge.interpreter = nullptr;
  }
  drawcmd_hd_clear();
  cvar_shutdown();
  render_context_active = nullptr;
  render_env_destroy(ctx);
  msgbuf_pool_destroy();
  log_shutdown();
}

std::string DrawHost::eval(const std::string& code) { return host_eval(code.c_str()); }

DecodedStream DrawHost::capture(const std::function<void()>& write, bool pass_open) {
  MessageBuffer* buf = msgbuf_acquire();
  // This is the same two-word start that pixels() writes, so decode_stream sees one layout.
  msgbuf_write_i32(buf, 0);
  msgbuf_write_i32(buf, 1);
  current_command_buffer = buf;
  if (pass_open) {
    // One screen pass around what is written, so primitives decode.
    const int32_t head[] = {8, 1, 0, 0, 0, 0, 0, -1, 1280, 720, 0, 1};
    for (int32_t w : head) msgbuf_write_i32(buf, w);
  }
  // The flag, not the buffer, decides whether primitive natives may write. It is reset right after
  // write() so later writers outside a pass do not see it.
  drawcmd_state.pass_open = pass_open ? 1 : 0;
  write();
  drawcmd_state.pass_open = 0;
  // This closing word is written only when the head opened a pass.
  if (pass_open) msgbuf_write_i32(buf, 9);
  // Clearing the current buffer before release keeps anything from writing into a returned buffer.
  current_command_buffer = nullptr;
  DecodedStream out = decode_stream(buf->data, buf->length);
  msgbuf_release(buf);
  return out;
}

// The snippet ends with :ready, so a result of ":ready" distinguishes success from "<raised>".
// Outputs are queued as the last pass and every pass is ticked, as at the end of a simulation
// step.
static std::string frame_setup(const std::string& code) {
  return "args = $qbk.args; $qbk.clear_draw_passes; Kernel.tick_count = 1; Kernel.global_tick_count = 1\n" +
         code + "\nargs.passes << args.outputs; args.passes.each(&:tick); :ready";
}

RenderEnvImage DrawHost::pixels(const std::string& code) {
  render_env_resize(ctx, 1280, 720);
  if (eval(frame_setup(code)) != ":ready") return {};
  MessageBuffer* buf = msgbuf_acquire();
  msgbuf_write_i32(buf, 0);
  msgbuf_write_i32(buf, 1);
  current_command_buffer = buf;
  // set_grid runs while the buffer is current, so its commands precede the walked outputs in the
  // same stream.
  eval("$qbk.ffi_draw.set_grid(0.0, 720.0, -1)");
  drawcmd_walk_outputs();
  current_command_buffer = nullptr;
  render_interpret(ctx, buf, 0, 0);
  msgbuf_release(buf);
  return render_env_read(ctx);
}

DecodedStream DrawHost::frame(const std::string& code) {
  std::string r = eval(frame_setup(code));
  if (r != ":ready") {
    DecodedStream bad;
    bad.error = "setup raised: " + code;
    return bad;
  }
  return capture([] { drawcmd_walk_outputs(); }, false);
}

// The pointers point into s.records and stay valid only while s lives and its records are
// unchanged.
std::vector<const StreamRecord*> primitives_of(const DecodedStream& s) {
  std::vector<const StreamRecord*> out;
  for (const StreamRecord& r : s.records)
    if (r.name != "PASS" && r.name != "END_PASS" && r.name != "RENDER_PASSES") out.push_back(&r);
  return out;
}
