#!/usr/bin/env bash
# Instructions of one framework step (callgrind, repeatable on a busy machine):
# runs bench/tick_bench for 200 and 4200 steps and prints the difference per
# step. An optional main.rb is stepped instead of the empty game.
# Usage: bench/tick_instructions.sh [main.rb]   (after scripts/bench tick_bench)
set -euo pipefail
cd "$(dirname "$0")/.."
exe=build-release/bench/tick_bench
[ -x "$exe" ] || { echo "build it first: scripts/bench tick_bench" >&2; exit 1; }
count() {
  SDL_VIDEODRIVER=dummy SDL_RENDER_DRIVER=software SDL_AUDIODRIVER=dummy \
    QBK_TICK_BENCH_MAIN="${1:-}" QBK_TICK_BENCH_STEPS="$2" \
    valgrind --tool=callgrind --callgrind-out-file=/dev/null "$exe" 2>&1 |
    sed -n 's/.*Collected : \([0-9]*\).*/\1/p'
}
few=$(count "${1:-}" 200)
many=$(count "${1:-}" 4200)
echo "instructions per step: $(( (many - few) / 4000 ))"
