// A running engine in this process for input tests: SDL with its dummy video
// driver, events and game controllers (HIDAPI off, so only virtual devices
// appear), the message-buffer pool, the janitor, a render context and a
// booted Ruby host over a temporary game directory. A small game records what
// it sees; step() runs one real frame (SDL's queue polled into an event batch)
// and one real tick, whose simulation step always runs.
#pragma once
#include <SDL.h>

#include <string>

#include "tests/support/temp_vfs.h"

struct RenderContext;

struct InputEngine {
  InputEngine();
  ~InputEngine();
  InputEngine(const InputEngine&) = delete;
  InputEngine& operator=(const InputEngine&) = delete;

  // "" when everything came up, else what failed.
  std::string error;
  // Evaluates Ruby in the host; inspect of the result or "<raised>".
  std::string eval(const std::string& code);
  // Installs `game` (Ruby source defining `tick`) and makes every tick run a step.
  std::string install_game(const std::string& game);
  // One frame and one tick; returns the tick's result.
  int step();
  // SDL_PushEvent of a zeroed event of `type` after `fill` changed it.
  template <class F>
  void push(Uint32 type, F fill) {
    SDL_Event e;
    SDL_zero(e);
    e.type = type;
    fill(e);
    SDL_PushEvent(&e);
  }

  TempVfs vfs;
  RenderContext* ctx = nullptr;
};
