# A small sample game: a square bounces around the screen; clicking moves it
# to the mouse and changes its colour.
def boot args
  args.state.colors = [[200, 60, 60], [60, 160, 90], [60, 90, 200]]
end

def tick args
  state = args.state
  state.x ||= 100
  state.y ||= 100
  state.dx ||= 4
  state.dy ||= 3
  state.color_index ||= 0
  state.colors ||= [[200, 60, 60], [60, 160, 90], [60, 90, 200]]

  if args.click
    state.x = args.click[:x] - 25
    state.y = args.click[:y] - 25
    state.color_index = (state.color_index + 1) % state.colors.length
  end

  state.x += state.dx
  state.y += state.dy
  state.dx = -state.dx if state.x < 0 || state.x > args.grid.w - 50
  state.dy = -state.dy if state.y < 0 || state.y > args.grid.h - 50

  r, g, b = state.colors[state.color_index]
  args.outputs.solids << { x: state.x, y: state.y, w: 50, h: 50, r: r, g: g, b: b }
  args.outputs.labels << { x: 20, y: args.grid.h - 20, text: "Tick #{Kernel.tick_count}. Click to move the square." }
end
