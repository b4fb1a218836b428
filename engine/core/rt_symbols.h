// Symbols that native code uses to call the runtime and read the game's
// primitives, interned once per boot into one process-wide table.
// Each list below is the single place a name is written: the struct fields
// and the interning are both generated from it.
#pragma once
#include <mruby.h>

// Runtime callbacks the tick, the input dispatch, the script loader and shutdown call.
#define RT_CALLBACK_SYMBOLS(X)                                   \
  X(global_tick_count, "__global_tick_count__")                  \
  X(tick_count, "__tick_count__")                                \
  X(controller_key_down, "controller_key_down")                  \
  X(controller_key_held, "controller_key_held")                  \
  X(controller_key_up, "controller_key_up")                      \
  X(current_fps, "current_fps")                                  \
  X(finger_down, "finger_down")                                  \
  X(finger_move, "finger_move")                                  \
  X(finger_up, "finger_up")                                      \
  X(get_ruby_reload_list, "get_ruby_reload_list")                \
  X(headset_position, "headset_position")                        \
  X(key_down_raw, "key_down_raw")                                \
  X(key_up_raw, "key_up_raw")                                    \
  X(left_analog_x_player_1, "left_analog_x_player_1")            \
  X(left_analog_x_player_2, "left_analog_x_player_2")            \
  X(left_analog_x_player_3, "left_analog_x_player_3")            \
  X(left_analog_x_player_4, "left_analog_x_player_4")            \
  X(left_analog_y_player_1, "left_analog_y_player_1")            \
  X(left_analog_y_player_2, "left_analog_y_player_2")            \
  X(left_analog_y_player_3, "left_analog_y_player_3")            \
  X(left_analog_y_player_4, "left_analog_y_player_4")            \
  X(left_controller_position, "left_controller_position")        \
  X(mouse_button_pressed, "mouse_button_pressed")                \
  X(mouse_button_up, "mouse_button_up")                          \
  X(mouse_move_relative, "mouse_move_relative")                  \
  X(mouse_wheel, "mouse_wheel")                                  \
  X(new_http_request, "new_http_request")                        \
  X(new_log_entry, "new_log_entry")                              \
  X(quit_bang, "quit!")                                          \
  X(quit_requested_p, "quit_requested?")                         \
  X(rawjoystick_axis, "rawjoystick_axis")                        \
  X(rawjoystick_button, "rawjoystick_button")                    \
  X(rawjoystick_connected, "rawjoystick_connected")              \
  X(rawjoystick_disconnected, "rawjoystick_disconnected")        \
  X(rawjoystick_hat, "rawjoystick_hat")                          \
  X(reboot_requested, "reboot_requested")                        \
  X(reload_complete, "reload_complete")                          \
  X(right_analog_x_player_1, "right_analog_x_player_1")          \
  X(right_analog_x_player_2, "right_analog_x_player_2")          \
  X(right_analog_x_player_3, "right_analog_x_player_3")          \
  X(right_analog_x_player_4, "right_analog_x_player_4")          \
  X(right_analog_y_player_1, "right_analog_y_player_1")          \
  X(right_analog_y_player_2, "right_analog_y_player_2")          \
  X(right_analog_y_player_3, "right_analog_y_player_3")          \
  X(right_analog_y_player_4, "right_analog_y_player_4")          \
  X(right_controller_position, "right_controller_position")      \
  X(scancode_down_raw, "scancode_down_raw")                      \
  X(scancode_up_raw, "scancode_up_raw")                          \
  X(textinput, "textinput")                                      \
  X(window_keyboard_focus_changed, "window_keyboard_focus_changed") \
  X(window_mouse_focus_changed, "window_mouse_focus_changed")

// The runtime's output attributes and collections, render-target attributes,
// dispatch and drawing callbacks used by the output walk.
#define RT_OUTPUT_SYMBOLS(X)                       \
  X(as_hash, "as_hash")                            \
  X(background_color, "background_color")          \
  X(borders, "borders")                            \
  X(clear_before_render, "clear_before_render")    \
  X(debug, "debug")                                \
  X(draw_border, "draw_border")                    \
  X(draw_label, "draw_label")                      \
  X(draw_line, "draw_line")                        \
  X(draw_override, "draw_override")                \
  X(draw_primitive, "draw_primitive")              \
  X(draw_screenshots, "draw_screenshots")          \
  X(draw_solid, "draw_solid")                      \
  X(draw_sprite, "draw_sprite")                    \
  X(label, "label")                                \
  X(labels, "labels")                              \
  X(line, "line")                                  \
  X(lines, "lines")                                \
  X(passes, "passes")                              \
  X(pixel_arrays, "pixel_arrays")                  \
  X(primitive_marker, "primitive_marker")          \
  X(primitives, "primitives")                      \
  X(render_height, "render_height")                \
  X(render_transient, "render_transient")          \
  X(render_width, "render_width")                  \
  X(reserved, "reserved")                          \
  X(solids, "solids")                              \
  X(sprite, "sprite")                              \
  X(sprites, "sprites")                            \
  X(static_borders, "static_borders")              \
  X(static_debug, "static_debug")                  \
  X(static_labels, "static_labels")                \
  X(static_lines, "static_lines")                  \
  X(static_primitives, "static_primitives")        \
  X(static_reserved, "static_reserved")            \
  X(static_solids, "static_solids")                \
  X(static_sprites, "static_sprites")              \
  X(take_screenshot, "take_screenshot")            \
  X(target, "target")

// Primitive attributes read by calling methods on primitive objects.
#define RT_ATTRIBUTE_SYMBOLS(X)                                                     \
  X(a, "a") X(a2, "a2") X(a3, "a3") X(alignment_enum, "alignment_enum")             \
  X(anchor_x, "anchor_x") X(anchor_y, "anchor_y") X(angle, "angle")                 \
  X(angle_anchor_x, "angle_anchor_x") X(angle_anchor_y, "angle_anchor_y")           \
  X(b, "b") X(b2, "b2") X(b3, "b3") X(blendmode_enum, "blendmode_enum")             \
  X(flip_horizontally, "flip_horizontally") X(flip_vertically, "flip_vertically")   \
  X(font, "font") X(g, "g") X(g2, "g2") X(g3, "g3") X(h, "h") X(path, "path")       \
  X(r, "r") X(r2, "r2") X(r3, "r3") X(scale_quality_enum, "scale_quality_enum")     \
  X(size_enum, "size_enum") X(size_px, "size_px") X(source_h, "source_h")           \
  X(source_w, "source_w") X(source_x, "source_x") X(source_x2, "source_x2")         \
  X(source_x3, "source_x3") X(source_y, "source_y") X(source_y2, "source_y2")       \
  X(source_y3, "source_y3") X(text, "text") X(tile_h, "tile_h") X(tile_w, "tile_w") \
  X(tile_x, "tile_x") X(tile_y, "tile_y")                                           \
  X(vertical_alignment_enum, "vertical_alignment_enum") X(w, "w") X(x, "x")         \
  X(x2, "x2") X(x3, "x3") X(y, "y") X(y2, "y2") X(y3, "y3") X(z, "z")

// Instance variables read directly from sprite objects.
#define RT_IVAR_SYMBOLS(X)                                                              \
  X(iv_a, "@a") X(iv_a2, "@a2") X(iv_a3, "@a3") X(iv_anchor_x, "@anchor_x")             \
  X(iv_anchor_y, "@anchor_y") X(iv_angle, "@angle") X(iv_angle_anchor_x, "@angle_anchor_x") \
  X(iv_angle_anchor_y, "@angle_anchor_y") X(iv_b, "@b") X(iv_b2, "@b2") X(iv_b3, "@b3") \
  X(iv_blendmode_enum, "@blendmode_enum") X(iv_flip_horizontally, "@flip_horizontally") \
  X(iv_flip_vertically, "@flip_vertically") X(iv_g, "@g") X(iv_g2, "@g2") X(iv_g3, "@g3") \
  X(iv_h, "@h") X(iv_hash, "@hash") X(iv_path, "@path") X(iv_r, "@r") X(iv_r2, "@r2")  \
  X(iv_r3, "@r3") X(iv_scale_quality_enum, "@scale_quality_enum")                       \
  X(iv_source_h, "@source_h") X(iv_source_w, "@source_w") X(iv_source_x, "@source_x")   \
  X(iv_source_x2, "@source_x2") X(iv_source_x3, "@source_x3") X(iv_source_y, "@source_y") \
  X(iv_source_y2, "@source_y2") X(iv_source_y3, "@source_y3") X(iv_tile_h, "@tile_h")   \
  X(iv_tile_w, "@tile_w") X(iv_tile_x, "@tile_x") X(iv_tile_y, "@tile_y") X(iv_w, "@w") \
  X(iv_x, "@x") X(iv_x2, "@x2") X(iv_x3, "@x3") X(iv_y, "@y") X(iv_y2, "@y2") X(iv_y3, "@y3")

// Audio synchronisation.
#define RT_AUDIO_SYMBOLS(X) X(audio, "audio") X(volume, "volume") X(call, "call")

// Hash keys of primitives given as Hashes: boxed Symbol values, each named
// `key_<name>` and standing for the attribute symbol of the same name.
#define RT_KEY_SYMBOLS(X)                                                         \
  X(a) X(a2) X(a3) X(alignment_enum) X(anchor_x) X(anchor_y) X(b) X(b2) X(b3)     \
  X(blendmode_enum) X(font) X(g) X(g2) X(g3) X(h) X(path) X(r) X(r2) X(r3)        \
  X(size_enum) X(size_px) X(source_x) X(source_x2) X(source_x3) X(source_y)       \
  X(source_y2) X(source_y3) X(text) X(vertical_alignment_enum) X(w) X(x) X(x2)    \
  X(x3) X(y) X(y2) X(y3) X(z)

// Holds every symbol native code needs in one table, so a method, attribute or instance-variable
// name is interned once per interpreter instead of at each call. The fields are expanded from the
// lists above. Each callback, output, attribute, ivar and audio entry becomes an mrb_sym named by
// its first argument, and each key entry becomes an mrb_value named key_ plus its name. All lists
// share one struct, so a field name may appear in only one list, and repeating it fails to
// compile. The same Ruby name string may still appear under two fields. To add a name, add one X
// entry to a list; its field and its interning follow from it.
struct RuntimeSymbols {
// Keeps only the field name and drops the Ruby string, so X(quit_bang, "quit!") declares mrb_sym
// quit_bang. The string is used only by the interning macro, which passes the literal's length
// without its terminator: sizeof("quit!") - 1 = 5.
#define RT_SYM_FIELD(field, name) mrb_sym field;
  // Each field is set by name, so the order of the lists has no meaning. The key fields must still
  // come from earlier lists. Each key_<name> is boxed from the attribute field of the same name,
  // so X(a) in the key list needs X(a, "a") in an earlier list, or rt_intern_symbols does not
  // compile. rt_intern_symbols also boxes the keys only after interning, because boxing reads the
  // already-interned symbol field.
  RT_CALLBACK_SYMBOLS(RT_SYM_FIELD)
  RT_OUTPUT_SYMBOLS(RT_SYM_FIELD)
  RT_ATTRIBUTE_SYMBOLS(RT_SYM_FIELD)
  RT_IVAR_SYMBOLS(RT_SYM_FIELD)
  RT_AUDIO_SYMBOLS(RT_SYM_FIELD)
#undef RT_SYM_FIELD
#define RT_KEY_FIELD(field) mrb_value key_##field;
  RT_KEY_SYMBOLS(RT_KEY_FIELD)
#undef RT_KEY_FIELD
};

// Symbols belong to the interpreter that interned them, so this table is valid only for the
// interpreter last passed to rt_intern_symbols. After a boot opens a new interpreter, the table
// must be interned again before any tick, dispatch or output walk reads it, or the values will
// name the wrong symbols. The boxed key values hold symbols, which mruby keeps as immediate values
// rather than heap objects, so holding them across calls needs no GC protection.
extern RuntimeSymbols rt_symbols;

// Interns every name into `rt_symbols` for this interpreter; returns 1.
int rt_intern_symbols(mrb_state* mrb);
