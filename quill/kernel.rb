# The game's tick counters and the object that holds the game's top-level methods.
#
# Kernel.tick_count counts the ticks in which the game's `tick` ran (-1 before
# the first); Kernel.global_tick_count counts every simulation step since the
# game became ready (-1 while booting).
module Kernel
  @tick_count = -1
  @global_tick_count = -1

  class << self
    attr_accessor :tick_count, :global_tick_count
  end

  # Game scripts load other scripts through the runtime, which checks their
  # syntax first and keeps the reload history.
  def require(path)
    $qbk.require(path)
  end

  # Ends the game the orderly way: the engine quits after the current tick
  # (the game's shutdown runs as usual). false or a non-zero Integer makes
  # the process end with status 1.
  def exit(status = true)
    $qbk.request_exit(status)
    nil
  end
end

# Note: `send`, `__send__` and `sleep` are natives (engine/ruby_ext/ffi_kernelext.cpp):
# the interpreter's own send hands method_missing wrong arguments.

# Top-level methods of the game (`tick`, `boot`, `shutdown`,
# `unhandled_exception`) are defined on this object.
$top_level = self
