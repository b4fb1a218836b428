// The render command interpreter: executes one command buffer on the main
// thread with SDL's 2D renderer (render passes into targets, the screen and
// the screenshot capture, primitives, window, cursor, texture and settings
// commands). The stream is read through the bounded reader of render_stream.h.
// Reads: game_metadata.hd_letterbox, game_metadata.scale_quality.
#pragma once
#include <cstdint>

struct RenderContext;
struct MessageBuffer;

// skip_draw: a superseded buffer (its screen pass is read but not drawn).
// replay: the kept buffer again (only grid, passes, title and accessibility act).
// A null buffer draws only the letterbox bars.
void render_interpret(RenderContext* ctx, MessageBuffer* buf, int skip_draw, int replay);

// How URLs are opened (SDL's opener; tests and fuzzing put their own here).
extern int (*render_open_url)(const char* url);
