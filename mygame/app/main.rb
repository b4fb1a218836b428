# The sample game: fly the ship with the arrow keys (or WASD), click to send
# it somewhere, press space to fire a blip. Shows a sprite, labels, sounds,
# keys and clicks; the best score is saved between runs.
def boot args
  args.state.best = 0
end

def tick args
  state = args.state
  state.ship ||= { x: 624, y: 344, w: 32, h: 32, path: "sprites/ship.png", angle: 0 }
  state.target ||= nil
  state.shots ||= 0
  if Kernel.tick_count == 0
    saved = args.qbk.load_state("saves/best.txt") rescue nil
    state.best = saved.best if saved && saved.best.is_a?(Integer)
    # A quiet loop under everything, for as long as the game runs.
    args.audio[:music] = { input: "sounds/loop.wav", looping: true, gain: 0.15 }
  end

  ship = state.ship
  keyboard = args.inputs.keyboard
  # Keys: move by the arrow keys or WASD.
  ship[:x] += keyboard.left_right * 6
  ship[:y] += keyboard.up_down * 6
  if keyboard.left_right != 0 || keyboard.up_down != 0
    state.target = nil
    ship[:angle] = Math.atan2(keyboard.up_down, keyboard.left_right) * 180 / Math::PI - 90
  end

  # A click: fly there, with a blip.
  if args.inputs.mouse.click
    state.target = { x: args.inputs.mouse.x - 16, y: args.inputs.mouse.y - 16 }
    args.audio[:click] = { input: "sounds/blip.wav", gain: 0.6, pitch: 0.8 }
  end
  if state.target
    dx = state.target[:x] - ship[:x]
    dy = state.target[:y] - ship[:y]
    distance = Math.sqrt(dx * dx + dy * dy)
    if distance < 6
      state.target = nil
    else
      ship[:x] += dx / distance * 6
      ship[:y] += dy / distance * 6
      ship[:angle] = Math.atan2(dy, dx) * 180 / Math::PI - 90
    end
  end
  ship[:x] = [[ship[:x], 0].max, args.grid.w - 32].min
  ship[:y] = [[ship[:y], 0].max, args.grid.h - 32].min

  # Space: a blip and a point for every press. key_down misses a quick tap
  # (down and up within one tick): key_repeat has every press of the tick,
  # and a key already held since an earlier tick is only repeating.
  if keyboard.key_repeat.space && !keyboard.key_held.space
    state.shots += 1
    args.audio[:"blip#{Kernel.tick_count}"] = { input: "sounds/blip.wav", gain: 0.8 }
    if state.shots > state.best
      state.best = state.shots
      args.qbk.save_state("saves/best.txt", { best: state.best })
    end
  end

  args.outputs.solids << { x: 0, y: 0, w: args.grid.w, h: args.grid.h, r: 20, g: 24, b: 40 }
  args.outputs.sprites << ship
  args.outputs.labels << { x: 20, y: args.grid.h - 20, text: "Arrows or WASD fly, click to go there, space fires.",
                           r: 230, g: 230, b: 240 }
  args.outputs.labels << { x: 20, y: args.grid.h - 50, text: "Shots: #{state.shots}   Best: #{state.best}",
                           r: 255, g: 220, b: 90 }
end
