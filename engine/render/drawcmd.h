// Serializers: what a game put into its output collections becomes records of
// the render command stream. Writers (drawcmd_sprite, drawcmd_triangle,
// drawcmd_label, drawcmd_line, drawcmd_solid, drawcmd_a11y) take raw Ruby
// values and derive every field; readers gather those values from a Hash, an
// object's instance variables or its attribute methods; the output walk visits
// every pass and collection once per tick. The HD sprite map picks the image
// file for the screen's scale class.
// Reads: game_metadata.scale_quality, .hd, .hd_letterbox, .sprites_directory.
// Depends on: msgbuf, the Ruby host (rt_bridge, rt_symbols, rt_call), the
// render context.
#pragma once
#include <mruby.h>

#include <cstddef>
#include <cstdint>

struct MessageBuffer;

// One sprite path's image files by HD scale class (100, 125, 150, 175, 200,
// 250, 300, 400): each slot holds the file's path and that file's own class.
struct HdSpriteVariants {
  const char* path[8];
  int32_t hd_class[8];
};

// Simulation-side state of the serializers, reset at every boot.
struct DrawcmdState {
  int32_t pass_open;        // 1 while the walk writes a pass's primitives
  int32_t grid_centred;     // from the last set-grid record written
  int32_t grid_moved_tick;  // GridMovedTick: global tick of the last off-centre set_grid
  uint32_t log_window_ms;   // rate limit of the walk's failure lines
  int32_t log_lines;
  int32_t log_suppressed;
};
extern DrawcmdState drawcmd_state;

// The eight scale classes in slot order.
extern const int32_t drawcmd_hd_classes[8];

// Writers. `variants` may be null; `scale_class` picks a variant.
void drawcmd_sprite(MessageBuffer* buf, const HdSpriteVariants* variants, int32_t scale_class, mrb_state* mrb,
                    mrb_value x, mrb_value y, mrb_value w, mrb_value h, mrb_value path, mrb_value angle,
                    mrb_value a, mrb_value r, mrb_value g, mrb_value b, mrb_value tile_x, mrb_value tile_y,
                    mrb_value tile_w, mrb_value tile_h, bool flip_horizontally, bool flip_vertically,
                    mrb_value angle_anchor_x, mrb_value angle_anchor_y, mrb_value source_x, mrb_value source_y,
                    mrb_value source_w, mrb_value source_h, mrb_value blendmode_enum, mrb_value anchor_x,
                    mrb_value anchor_y, mrb_value scale_quality_enum);
void drawcmd_triangle(MessageBuffer* buf, const HdSpriteVariants* variants, int32_t scale_class, mrb_state* mrb,
                      mrb_value x, mrb_value y, mrb_value x2, mrb_value y2, mrb_value x3, mrb_value y3, mrb_value r,
                      mrb_value g, mrb_value b, mrb_value a, mrb_value path, mrb_value source_x, mrb_value source_y,
                      mrb_value source_x2, mrb_value source_y2, mrb_value source_x3, mrb_value source_y3,
                      mrb_value blendmode_enum, mrb_value r2, mrb_value g2, mrb_value b2, mrb_value a2,
                      mrb_value r3, mrb_value g3, mrb_value b3, mrb_value a3);
// The label's text must already be a String or nil-for-none (see
// drawcmd_label_text); a non-String is written through its to_s, which may raise.
void drawcmd_label(MessageBuffer* buf, mrb_state* mrb, mrb_value x, mrb_value y, mrb_value z, mrb_value text,
                   mrb_value font, mrb_value size_enum, mrb_value alignment_enum, mrb_value r, mrb_value g,
                   mrb_value b, mrb_value a, mrb_value vertical_alignment_enum, mrb_value blendmode_enum,
                   mrb_value size_px, mrb_value anchor_x, mrb_value anchor_y);
void drawcmd_line(MessageBuffer* buf, mrb_state* mrb, mrb_value x, mrb_value y, mrb_value w, mrb_value h,
                  mrb_value x2, mrb_value y2, mrb_value r, mrb_value g, mrb_value b, mrb_value a,
                  mrb_value blendmode_enum);
void drawcmd_solid_to(MessageBuffer* buf, mrb_value x, mrb_value y, mrb_value w, mrb_value h, mrb_value r,
                      mrb_value g, mrb_value b, mrb_value a, mrb_value blendmode_enum, mrb_value anchor_x,
                      mrb_value anchor_y);
// A solid (RENDER_PRIM_SOLID) or border (RENDER_PRIM_BORDER) record.
void drawcmd_rect_to(MessageBuffer* buf, int32_t op, mrb_value x, mrb_value y, mrb_value w, mrb_value h,
                     mrb_value r, mrb_value g, mrb_value b, mrb_value a, mrb_value blendmode_enum, mrb_value anchor_x,
                     mrb_value anchor_y);
void drawcmd_solid(mrb_value x, mrb_value y, mrb_value w, mrb_value h, mrb_value r, mrb_value g, mrb_value b,
                   mrb_value a, mrb_value blendmode_enum, mrb_value anchor_x, mrb_value anchor_y);
// Node Hashes; may call Ruby (a Hash's default proc): raises through.
void drawcmd_a11y(MessageBuffer* buf, mrb_state* mrb, mrb_value nodes);

// Readers, writing to current_command_buffer. The Hash sprite reader calls no
// Ruby; the others may raise (call them inside a native or under protection).
void drawcmd_sprite_from_hash(mrb_state* mrb, mrb_value hash);
// The Hash reader's Ruby-free path: true when it wrote (or skipped) a sprite,
// false for a triangle Hash, which needs drawcmd_sprite_from_hash.
bool drawcmd_sprite_hash_plain(mrb_state* mrb, mrb_value hash);
void drawcmd_sprite_from_ivars(mrb_state* mrb, mrb_value obj);
void drawcmd_sprite_from_object(mrb_state* mrb, mrb_value obj);
// One attribute of a plain object, as the framework's own reader takes it:
// the method's value, or nil when the object does not respond to the name
// (an object answering through method_missing and respond_to? is asked all
// the same). May raise.
mrb_value drawcmd_attr(mrb_state* mrb, mrb_value obj, mrb_sym mid);
void drawcmd_label_from_hash(mrb_state* mrb, mrb_value hash);
void drawcmd_line_from_hash(mrb_state* mrb, mrb_value hash);

// Per-kind dispatch of one element of a sprite, label or line collection.
// May raise; the walk runs them under protection.
void drawcmd_sprite_primitive(mrb_state* mrb, mrb_value value);
void drawcmd_label_primitive(mrb_state* mrb, mrb_value value);
void drawcmd_line_primitive(mrb_state* mrb, mrb_value value);

// The tick's output walk (top level: never raises, leaves nothing pending).
void drawcmd_walk_outputs();

// HD sprite map. The look-up is by bytes and length (no NUL needed).
const HdSpriteVariants* drawcmd_hd_lookup(const char* path, size_t len);
const HdSpriteVariants* drawcmd_hd_sprite_variants(mrb_value path);
// Empties the map (every boot) and, with game_metadata.hd on, fills it from
// the runtime's texture atlas. Top level: never raises.
void drawcmd_hd_boot(mrb_state* mrb);
void drawcmd_hd_clear();
// Adds one entry (copies every string). False when memory ran out.
bool drawcmd_hd_add(const char* key, size_t key_len, const HdSpriteVariants* variants);

// Builds the readers' symbol tables for this interpreter (after the runtime
// symbols are interned; every boot).
void drawcmd_bind_symbols(mrb_state* mrb);
// Resets the serializers' per-boot state.
void drawcmd_reset_state();
// Records what a set-grid record written now does to the grid's centring.
void drawcmd_note_set_grid(float origin_x, float origin_y, int32_t global_tick);

// The walk's failure lines: at most a few a second.
bool drawcmd_log_allowed();

// QBK::OutputsArray natives.
void drawcmd_register_outputs_array(mrb_state* mrb);
bool drawcmd_is_primitive(mrb_state* mrb, mrb_value value);

// FFI::Draw natives (ffi_draw.cpp).
void ffi_draw_register(mrb_state* mrb);
