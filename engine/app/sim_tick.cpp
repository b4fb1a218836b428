/*
 * Runs one simulation tick on the simulation thread. A pause returns at once; otherwise the tick
 * takes a message buffer as the current command buffer, reports the frame rates, handles a reboot
 * request, and hands key states, queued input batches, sticks, positions, HTTP requests and window
 * size to the mruby runtime before its tick runs. The buffer is then stamped and pushed to the
 * render queue, or released if it recorded an error. Log entries go to the runtime's console
 * through show_log_entry, and the tick counters are read back into the render context. The GC
 * arena is saved once and restored after each group of calls, so temporary values do not pile up.
 */
#include <mruby.h>
#include <mruby/array.h>
#include <mruby/string.h>

#include <SDL.h>

#include <cstring>

#include "engine/app/engine.h"
#include "engine/app/rt_host.h"
#include "engine/app/sim_tick.h"
#include "engine/core/gc_pace.h"
#include "engine/core/log.h"
#include "engine/core/msgbuf.h"
#include "engine/core/msgqueue.h"
#include "engine/core/rt_call.h"
#include "engine/core/rt_symbols.h"
#include "engine/core/shot_order.h"
#include "engine/core/signals.h"
#include "engine/core/util.h"
#include "engine/core/vfs_disk.h"
#include "engine/input_audio/audio_sync.h"
#include "engine/input_audio/controller.h"
#include "engine/input_audio/input_events.h"
#include "engine/input_audio/input_joystick.h"
#include "engine/render/drawcmd.h"
#include "engine/render/render_context.h"
#include "engine/render/render_frame.h"
#include "engine/services/ffi_http.h"
#include "engine/services/http_client.h"

namespace {

FpsCounter sim_fps;
// The deadline moves by exactly 1000 ms rather than being set from `now`, so after a stall of
// several seconds the rates are logged on each tick until it catches up.
uint32_t next_rate_log_ms = 1000;
// The SDL tick count when the first buffer was stamped; every stamp is measured from it, so the
// first pushed buffer carries 0.
uint32_t stream_epoch_ms = 0;
bool stream_epoch_set = false;

mrb_value int_value(mrb_state* mrb, int64_t v) { return mrb_int_value(mrb, static_cast<mrb_int>(v)); }

// Calls a runtime method by symbol under protection.
mrb_value call_runtime(mrb_sym mid, mrb_int argc, const mrb_value* argv, bool* ok = nullptr) {
  return rt_call(rt_bridge.interpreter, rt_bridge.runtime, mid, argc, argv, ok);
}

// Controllers report their key slots: 1 went down, 2 held, 3 went up.
void report_controller_key_states(mrb_state* mrb) {
  // Four players with 30 slots each. Down (1) becomes held (2) and up (3) becomes 0 after one
  // report, while held is reported on every tick until something else changes it.
  for (int player = 0; player < 4; ++player) {
    for (int slot = 0; slot < 30; ++slot) {
      int32_t& state = rt_bridge.player_key_states[player][slot];
      mrb_sym mid;
      int32_t next;
      switch (state) {
        case 1: mid = rt_symbols.controller_key_down; next = 2; break;
        case 2: mid = rt_symbols.controller_key_held; next = 2; break;
        case 3: mid = rt_symbols.controller_key_up; next = 0; break;
        // State 0 and any other value are neither reported nor changed.
        default: continue;
      }
      mrb_value args[2] = {int_value(mrb, player + 1), int_value(mrb, slot)};
      call_runtime(mid, 2, args);
      state = next;
    }
  }
}

// Every queued event batch, oldest first, record by record.
void drain_event_batches(RenderContext* ctx) {
  while (MessageBuffer* batch = msgqueue_pop(ctx->event_queue)) input_dispatch_batch(ctx, batch);
}

void report_sticks(mrb_state* mrb) {
  const mrb_sym names[4][4] = {
      {rt_symbols.left_analog_x_player_1, rt_symbols.left_analog_y_player_1, rt_symbols.right_analog_x_player_1,
       rt_symbols.right_analog_y_player_1},
      {rt_symbols.left_analog_x_player_2, rt_symbols.left_analog_y_player_2, rt_symbols.right_analog_x_player_2,
       rt_symbols.right_analog_y_player_2},
      {rt_symbols.left_analog_x_player_3, rt_symbols.left_analog_y_player_3, rt_symbols.right_analog_x_player_3,
       rt_symbols.right_analog_y_player_3},
      {rt_symbols.left_analog_x_player_4, rt_symbols.left_analog_y_player_4, rt_symbols.right_analog_x_player_4,
       rt_symbols.right_analog_y_player_4},
  };
  for (int player = 0; player < 4; ++player) {
    for (int axis = 0; axis < 4; ++axis) {
      mrb_value v = int_value(mrb, rt_bridge.player_analogs[player][axis]);
      call_runtime(names[player][axis], 1, &v);
    }
  }
}

void report_positions(mrb_state* mrb) {
  const mrb_sym names[3] = {rt_symbols.left_controller_position, rt_symbols.right_controller_position,
                            rt_symbols.headset_position};
  for (mrb_sym mid : names) {
    mrb_value zeros[6];
    // Each of the three positions is always reported as six zero floats.
    for (mrb_value& z : zeros) z = mrb_float_value(mrb, 0.0);
    call_runtime(mid, 6, zeros);
  }
}

// `args` must hold ten values, in the order the runtime's windowevent_size_changed takes them.
void fill_size_report(mrb_state* mrb, RenderContext* ctx, mrb_value* args) {
  args[0] = int_value(mrb, ctx->orientation_w);
  args[1] = int_value(mrb, ctx->orientation_h);
  args[2] = int_value(mrb, ctx->window_width);
  args[3] = int_value(mrb, ctx->window_height);
  args[4] = int_value(mrb, ctx->allscreen_width_px);
  args[5] = int_value(mrb, ctx->allscreen_height_px);
  args[6] = int_value(mrb, ctx->allscreen_offset_x_px);
  args[7] = int_value(mrb, ctx->allscreen_offset_y_px);
  args[8] = mrb_float_value(mrb, ctx->texture_scale);
  args[9] = int_value(mrb, ctx->texture_scale_enum);
}

void report_window_size(mrb_state* mrb, RenderContext* ctx) {
  mrb_value args[10];
  fill_size_report(mrb, ctx, args);
  call_runtime(mrb_intern_lit(mrb, "windowevent_size_changed"), 10, args);
}

// Log delivery to the runtime's console (new_log_entry). When it raises, the
// rest of the batch is not offered to it, and the failure is written on its
// own channel, which is never delivered back (a failing console would
// otherwise feed on its own error lines), at most once a second with the
// number of failures since the last line.
constexpr const char* kLogDeliveryChannel = "LogDelivery";
constexpr uint32_t kLogDeliveryReportMs = 1000;

// Made anew for each publish, so a failure only stops the rest of that tick's batch; `failed` is
// set by the first raise.
struct LogDelivery {
  mrb_state* mrb;
  bool failed;
};

// 0 means no failure line has been written yet, so the first failure always reports.
uint32_t next_delivery_report_ms = 0;
uint64_t delivery_failures = 0;

struct ShowEntryCall {
  const LogEntry* entry;
};

mrb_value show_entry_body(mrb_state* mrb, void* user) {
  const LogEntry* entry = static_cast<ShowEntryCall*>(user)->entry;
  mrb_value args[4] = {
      int_value(mrb, entry->level),
      int_value(mrb, entry->ms),
      mrb_str_new_cstr(mrb, entry->channel ? entry->channel : ""),
      mrb_str_new_cstr(mrb, entry->message ? entry->message : ""),
  };
  return mrb_funcall_argv(mrb, rt_bridge.runtime, rt_symbols.new_log_entry, 4, args);
}

void show_log_entry(void* user, const LogEntry* entry) {
  auto* d = static_cast<LogDelivery*>(user);
  // Lines on the delivery channel never go back to the console, and after one raise nothing more
  // of this batch is offered.
  if (d->failed || (entry->channel && std::strcmp(entry->channel, kLogDeliveryChannel) == 0)) return;
  ShowEntryCall call{entry};
  mrb_value exc;
  rt_protect_capture(d->mrb, show_entry_body, &call, &exc);
  if (mrb_nil_p(exc)) return;
  d->failed = true;
  ++delivery_failures;
  uint32_t now = SDL_GetTicks();
  // The signed difference survives SDL_GetTicks wrapping. A failure before the deadline is only
  // counted and joins the next line's total.
  if (next_delivery_report_ms != 0 && static_cast<int32_t>(now - next_delivery_report_ms) < 0) return;
  next_delivery_report_ms = now + kLogDeliveryReportMs;
  // A deadline that wraps to exactly 0 would read as never reported, so it is moved to 1.
  if (next_delivery_report_ms == 0) next_delivery_report_ms = 1;
  char text[512];
  rt_exception_text(d->mrb, exc, text, sizeof text);
  log_errorf(kLogDeliveryChannel, "Log lines could not reach the runtime's console (%llu failures): %s",
             static_cast<unsigned long long>(delivery_failures), text);
  // The count restarts after each line, so it gives the failures since the previous line, this one
  // included.
  delivery_failures = 0;
}

// A result that is not an integer, such as nil from a call that raised, keeps the previous value.
int32_t integer_or(mrb_value v, int32_t fallback) {
  return mrb_integer_p(v) ? static_cast<int32_t>(mrb_integer(v)) : fallback;
}

}  // namespace

int sim_tick() {
  RenderContext* ctx = render_context_active;
  mrb_state* mrb = rt_bridge.interpreter;
  // A paused game keeps the thread alive (1) but takes no buffer and calls nothing in the runtime.
  if (SDL_AtomicGet(&engine_signals.background_paused)) return 1;
  if (!ctx || !mrb) return 0;
  vfs_disk_tick();  // the tick's writes share one bound of waits on a full disk

  MessageBuffer* buf = msgbuf_acquire();
  // Without a free buffer the simulation stops.
  if (!buf) return 0;
  current_command_buffer = buf;
  // The first word is overwritten with the tick's stamp just before the push.
  msgbuf_write_i32(buf, 0);
  msgbuf_write_i32(buf, 1);

  int sim_rate = util_fps_update(&sim_fps);
  int render_rate = SDL_AtomicGet(&ctx->render_fps);

  uint32_t now = SDL_GetTicks();
  if (static_cast<int32_t>(now - next_rate_log_ms) >= 0) {
    next_rate_log_ms += 1000;
    log_spamf("Engine", "Simulation fps: %u", static_cast<unsigned>(sim_rate));
    log_spamf("Render", "Render fps: %u", static_cast<unsigned>(render_rate));
  }

  // Every runtime call below makes temporary values; restoring to this index lets them be
  // collected.
  int ai = mrb_gc_arena_save(mrb);
  {
    mrb_value rates[2] = {int_value(mrb, sim_rate), int_value(mrb, render_rate)};
    call_runtime(rt_symbols.current_fps, 2, rates);
  }

  mrb_value reboot = call_runtime(rt_symbols.reboot_requested, 0, nullptr);
  if (mrb_test(reboot)) {
    // Values made in the old interpreter are dropped before booting. The tick's buffer is then
    // released unpushed with its screenshot orders, and a failed boot returns 0, which stops the
    // simulation.
    mrb_gc_arena_restore(mrb, ai);
    bool booted = rt_boot(ctx, engine_argv0, engine_joined_argv, engine_game_dir, engine_root_dir);
    // rt_boot may replace the interpreter, so the local pointer is read again before any further
    // call.
    mrb = rt_bridge.interpreter;
    if (booted) {
      report_window_size(mrb, ctx);
      const LastMouseMotion& m = last_mouse_motion;
      mrb_value motion[4] = {int_value(mrb, m.x), int_value(mrb, m.y), int_value(mrb, m.xrel), int_value(mrb, m.yrel)};
      // The new runtime gets the current window size, last mouse motion and connected controllers,
      // so it starts from the input as it stands.
      call_runtime(mrb_intern_lit(mrb, "__reboot__"), 4, motion);
      controller_announce_players();
      input_rawjoy_announce_all();
    } else {
      log_errorf("Engine", "Reboot failed: %s", rt_boot_error());
    }
    gc_pace_reset(&gc_pace);
    msgbuf_release(buf);
    shot_order_drop_unsent();
    current_command_buffer = nullptr;
    return booted ? 1 : 0;
  }

  // All input is handed over before rt_call_sdl_tick, so the game's tick sees it in this same
  // tick.
  report_controller_key_states(mrb);
  drain_event_batches(ctx);
  controller_poll_all();
  report_sticks(mrb);
  report_positions(mrb);
  httpd_hand_requests(mrb);
  // SDL_AtomicSet returns the old value, so this clears size_changed and reports only if it was
  // set. Until a grid is set, the flag is not touched and the change waits.
  if (render_grid_set_since_boot(ctx) && SDL_AtomicSet(&ctx->size_changed, 0) != 0) report_window_size(mrb, ctx);

  rt_call_sdl_tick(&rt_bridge);
  mrb_incremental_gc(mrb);
  audio_sync_step();
  drawcmd_walk_outputs();

  // A buffer that recorded an error is never rendered.
  if (buf->error) {
    msgbuf_release(buf);
    shot_order_drop_unsent();  // the screenshots it asked for are not taken
  } else {
    uint32_t stamp_now = SDL_GetTicks();
    if (!stream_epoch_set) {
      stream_epoch_ms = stamp_now;
      stream_epoch_set = true;
    }
    // Unsigned subtraction stays right across the wrap of SDL_GetTicks.
    uint32_t stamp = stamp_now - stream_epoch_ms;
    std::memcpy(buf->data, &stamp, sizeof stamp);
    render_queue_push(ctx, buf);
  }
  // The render queue owns the buffer now; clearing the pointer keeps later calls from writing into
  // it.
  current_command_buffer = nullptr;

  http_client_dispatch();

  mrb_value quit = call_runtime(rt_symbols.quit_requested_p, 0, nullptr);
  // Both are read before log publishing, and either one ends the simulation: a true
  // quit_requested? or a nonzero quit slot of player 1.
  int32_t quit_slot = rt_bridge.player_key_states[0][SIM_QUIT_SLOT];

  LogDelivery delivery{mrb, false};
  log_publish(show_log_entry, &delivery);
  mrb_gc_arena_restore(mrb, ai);

  bool ok = false;
  mrb_value tc = call_runtime(rt_symbols.tick_count, 0, nullptr, &ok);
  ctx->tick_count = integer_or(tc, ctx->tick_count);
  mrb_value gtc = call_runtime(rt_symbols.global_tick_count, 0, nullptr, &ok);
  ctx->global_tick_count = integer_or(gtc, ctx->global_tick_count);
  // Other threads read the last finished tick from this signal.
  SDL_AtomicSet(&engine_signals.last_published_tick, ctx->global_tick_count);
  mrb_gc_arena_restore(mrb, ai);
  // The tick's own allocations are done: finish the collection they started.
  gc_pace_after_tick(mrb, &gc_pace);

  return (!mrb_test(quit) && quit_slot == 0) ? 1 : 0;
}
