#!/usr/bin/env python3
"""Measures the engine's pacing headless: runs the real executable for a few
seconds on SDL's dummy drivers with a game (a copy of mygame/ by default, or
an empty tick with --empty), then reports simulation ticks per second, the p50
and p99 of the interval between tick starts, the game's own ticks per second
(steps that ran the game's tick) and render frames per second.

Usage: bench/pacing.py [--exe PATH] [--seconds N] [--game DIR | --empty]

The executable defaults to build-release/quillbrook, else build/quillbrook.
Timings come from the engine's opt-in trace (QBK_PACING_TRACE=<file>): the
performance-counter value of every tick start and every drawn frame.
"""
import argparse
import os
import shutil
import signal
import subprocess
import sys
import tempfile
import time

ROOT = os.path.dirname(os.path.dirname(os.path.abspath(__file__)))


def percentile(sorted_values, p):
    if not sorted_values:
        return float("nan")
    k = (len(sorted_values) - 1) * p / 100.0
    lo = int(k)
    hi = min(lo + 1, len(sorted_values) - 1)
    return sorted_values[lo] + (sorted_values[hi] - sorted_values[lo]) * (k - lo)


def main():
    ap = argparse.ArgumentParser(description=__doc__, formatter_class=argparse.RawDescriptionHelpFormatter)
    ap.add_argument("--exe")
    ap.add_argument("--seconds", type=float, default=5.0)
    ap.add_argument("--game", default=os.path.join(ROOT, "mygame"))
    ap.add_argument("--empty", action="store_true", help="an empty tick instead of a real game")
    args = ap.parse_args()

    exe = args.exe
    if not exe:
        for candidate in ("build-release/quillbrook", "build/quillbrook"):
            if os.path.isfile(os.path.join(ROOT, candidate)):
                exe = os.path.join(ROOT, candidate)
                break
    if not exe or not os.path.isfile(exe):
        sys.exit("pacing: no engine executable; build one or pass --exe")

    with tempfile.TemporaryDirectory(prefix="qbk-pacing-") as tmp:
        install = os.path.join(tmp, "install")
        game = os.path.join(install, "game")
        if args.empty:
            os.makedirs(os.path.join(game, "metadata"))
            os.makedirs(os.path.join(game, "app"))
            with open(os.path.join(game, "metadata", "game_metadata.txt"), "w") as f:
                f.write("devid=bench\ndevtitle=Bench\ngameid=pacing\ngametitle=Pacing\nversion=1\n")
            with open(os.path.join(game, "app", "main.rb"), "w") as f:
                f.write("def tick args\nend\n")
        else:
            shutil.copytree(args.game, game)
        # The copy reports how many steps ran the game's tick when it shuts down.
        with open(os.path.join(game, "app", "main.rb"), "a") as f:
            f.write("\ndef shutdown args\n  puts \"pacing_game_ticks #{Kernel.tick_count + 1}\"\n"
                    "  $stdout.flush\nend\n")
        shutil.copy2(exe, os.path.join(install, "quillbrook"))
        shutil.copy2(os.path.join(os.path.dirname(exe), "font.ttf"), os.path.join(install, "font.ttf"))
        trace = os.path.join(tmp, "trace.txt")
        env = dict(os.environ)
        env.update({
            "SDL_VIDEODRIVER": "dummy", "SDL_AUDIODRIVER": "dummy", "SDL_RENDER_DRIVER": "software",
            "ALSOFT_DRIVERS": "null", "HOME": tmp, "XDG_DATA_HOME": tmp, "ASAN_OPTIONS": "detect_leaks=0",
            "QBK_PACING_TRACE": trace,
        })
        env.pop("DISPLAY", None)
        env.pop("WAYLAND_DISPLAY", None)
        proc = subprocess.Popen([os.path.join(install, "quillbrook"), "game"], env=env, cwd=tmp,
                                stdout=subprocess.PIPE, stderr=subprocess.PIPE)
        time.sleep(args.seconds)
        proc.send_signal(signal.SIGTERM)
        try:
            out, err = proc.communicate(timeout=20)
        except subprocess.TimeoutExpired:
            proc.kill()
            sys.exit("pacing: the engine did not stop within 20 s of SIGTERM")
        if proc.returncode != 0 or not os.path.isfile(trace):
            sys.exit(f"pacing: engine exited with {proc.returncode} and no trace\n{err.decode(errors='replace')}")

        freq = 0
        ticks, frames = [], []
        with open(trace) as f:
            for line in f:
                kind, value = line.split()
                if kind == "frequency":
                    freq = int(value)
                elif kind == "tick":
                    ticks.append(int(value))
                elif kind == "frame":
                    frames.append(int(value))

    game_ticks = None
    for line in out.decode(errors="replace").splitlines():
        if line.startswith("pacing_game_ticks "):
            game_ticks = int(line.split()[1])
    all_ticks = list(ticks)
    if freq == 0 or len(ticks) < 3:
        sys.exit("pacing: too few ticks recorded")
    # The first second holds start-up and the one-time wait for the renderer.
    start = ticks[0] + freq
    ticks = [t for t in ticks if t >= start]
    frames = [t for t in frames if t >= start]
    span = (ticks[-1] - ticks[0]) / freq
    intervals = sorted((b - a) * 1000.0 / freq for a, b in zip(ticks, ticks[1:]))
    print(f"measured over       {span:.2f} s (after the first second)")
    print(f"simulation ticks/s  {(len(ticks) - 1) / span:.2f}")
    print(f"tick interval p50   {percentile(intervals, 50):.3f} ms")
    print(f"tick interval p99   {percentile(intervals, 99):.3f} ms")
    print(f"tick interval max   {intervals[-1]:.3f} ms")
    if game_ticks is not None:
        # The game boots on its second step; its ticks span nearly the whole run.
        whole = (all_ticks[-1] - all_ticks[0]) / freq
        print(f"game ticks/s        {game_ticks / whole:.2f} ({game_ticks} game ticks over {whole:.2f} s)")
    if len(frames) >= 2:
        print(f"render frames/s     {(len(frames) - 1) / ((frames[-1] - frames[0]) / freq):.2f}")
    else:
        print("render frames/s     n/a")


if __name__ == "__main__":
    main()
