#!/usr/bin/env bash
# The interpreter beside the plain SDL program on the sprite scene (README.md):
# for each N, three alternating runs of spritebench.c (compiled here) and of
# the interpreter benchmark, reporting the milliseconds per frame of each.
# Usage: bench/sprites/compare.sh [N ...]   (default: 1000 2000)
# Needs build-release/bench/render_bench (scripts/bench render_bench builds it).
set -euo pipefail
cd "$(dirname "$0")"
root=../..
out=$(mktemp -d)
trap 'rm -rf "$out"' EXIT
cc -O2 spritebench.c $(pkg-config --cflags --libs sdl2) -lm -o "$out/spritebench"
export SDL_VIDEODRIVER=dummy SDL_RENDER_DRIVER=software
sizes=("$@")
if [ ${#sizes[@]} -eq 0 ]; then sizes=(1000 2000); fi
for n in "${sizes[@]}"; do
  plain=() interp=()
  for rep in 1 2 3; do
    plain+=("$("$out/spritebench" --n "$n" --secs 3 --warmup 1 --static --sprite sprite.png |
      sed -n 's/.*ft_mean_ms=\([0-9.]*\).*/\1/p')")
    interp+=("$("$root/build-release/bench/render_bench" --benchmark_filter="BM_SpriteFrameInterpreter/$n\$" \
      --benchmark_min_time=3 --benchmark_format=csv 2>/dev/null | awk -F, '/SpriteFrame/ {print $3}')")
  done
  median() { printf '%s\n' "$@" | sort -g | sed -n 2p; }
  p=$(median "${plain[@]}") i=$(median "${interp[@]}")
  awk -v n="$n" -v p="$p" -v i="$i" 'BEGIN { printf "n=%d plain_sdl_ms=%.2f interpreter_ms=%.2f ratio=%.3f\n", n, p, i, i / p }'
done
