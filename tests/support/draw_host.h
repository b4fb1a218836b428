// A booted Ruby host with a render context for serializer tests: runs Ruby
// that fills the outputs, then the output walk (or any writer) into a fresh
// command buffer, and decodes what was written.
#pragma once
#include <functional>
#include <string>

#include "tests/support/render_env.h"
#include "tests/support/stream_decoder.h"

struct RenderContext;

struct DrawHost {
  DrawHost();
  ~DrawHost();
  bool booted() const { return ok; }

  // Evaluates Ruby in the host; "<raised>" when it raised.
  std::string eval(const std::string& code);
  // Starts a simulation step's outputs (passes and dynamic collections
  // cleared, tick count 1), runs `code` (with `args` bound), closes the
  // step the way the framework does, runs the output walk into a new buffer
  // and decodes it.
  DecodedStream frame(const std::string& code);
  // Runs `write` with a new current command buffer and decodes the result;
  // With `pass_open`, what is written sits inside one screen pass (so
  // primitive natives may write); primitives_of() leaves the pass out.
  DecodedStream capture(const std::function<void()>& write, bool pass_open = true);
  // As frame(), then the software renderer draws the stream on a 1280x720
  // window (grid origin bottom-left, y upwards) and the pixels are read
  // back; an empty image when `code` raised.
  RenderEnvImage pixels(const std::string& code);

  RenderContext* ctx = nullptr;
  bool ok = false;
};

// The primitive records of a decoded frame (PASS/END_PASS/RENDER_PASSES left out).
std::vector<const StreamRecord*> primitives_of(const DecodedStream& s);
