{
  tick_count: 120,
  player: {x: 10.5, y: -3, name: "P\#1 \"ace\"", alive: true},
  "label key": [1, 2.5e-3, nil, false, :done],
  3 => {}
}
