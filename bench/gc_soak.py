#!/usr/bin/env python3
"""Soak test of the engine's memory under games that allocate every tick.

Runs the real executable headless (SDL dummy drivers, software renderer) on
small generated games, one after the other, for a while each, samples the
process's resident memory every few seconds, and reports the RSS over time,
the longest time the engine spent collecting garbage after a tick (from its
shutdown log line), the forced full collections and the tick intervals.

Usage: bench/gc_soak.py [--exe PATH] [--seconds N] [--every S] [--quick] [--game NAME ...]

--seconds is per game (default 150); --quick runs 20 s each. The executable
defaults to build-release/quillbrook (scripts/bench builds it).
"""
import argparse
import os
import re
import shutil
import signal
import subprocess
import sys
import tempfile
import time

ROOT = os.path.dirname(os.path.dirname(os.path.abspath(__file__)))

GAMES = {
    "sprites2000": "def tick args\n  2000.times { |i| args.outputs.sprites << { x: i % 1280, y: (i * 7) % 720, w: 8, h: 8, "
                   "path: 'pixel', r: i % 255 } }\nend\n",
    "labels2000": "def tick args\n  2000.times { |i| args.outputs.labels << { x: i % 1280, y: (i * 7) % 720, "
                  "text: \"n #{i}\", size_px: 10 } }\nend\n",
    "sprites200": "def tick args\n  200.times { |i| args.outputs.sprites << { x: i * 6, y: 300, w: 8, h: 8, path: 'pixel' } }\nend\n",
    "own_array": "$a = []\ndef tick args\n  $a.clear\n  2000.times { |i| $a << { x: i, y: i, w: 4, h: 4 } }\n"
                 "  args.outputs.solids << $a.first(50)\nend\n",
    "world_and_garbage": "$w = Array.new(100000) { |i| [i, i.to_s] }\ndef tick args\n"
                         "  1000.times { |i| args.outputs.solids << { x: i, y: 10, w: 2, h: 2 } }\n"
                         "  $w[args.state.tick_count % 100000] = [1, 'x' * 10]\nend\n",
}


def rss_mb(pid):
    try:
        with open(f"/proc/{pid}/status") as f:
            for line in f:
                if line.startswith("VmRSS:"):
                    return int(line.split()[1]) / 1024.0
    except OSError:
        pass
    return float("nan")


def run_game(exe, name, source, seconds, every):
    with tempfile.TemporaryDirectory(prefix="qbk-gcsoak-") as tmp:
        install = os.path.join(tmp, "install")
        game = os.path.join(install, "game")
        os.makedirs(os.path.join(game, "metadata"))
        os.makedirs(os.path.join(game, "app"))
        with open(os.path.join(game, "metadata", "game_metadata.txt"), "w") as f:
            f.write(f"devid=bench\ndevtitle=Bench\ngameid=gcsoak\ngametitle=GC soak {name}\nversion=1\n")
        with open(os.path.join(game, "app", "main.rb"), "w") as f:
            f.write(source)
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
        out_path = os.path.join(tmp, "out.txt")
        with open(out_path, "wb") as out:
            proc = subprocess.Popen([os.path.join(install, "quillbrook"), "game"], env=env, cwd=tmp,
                                    stdout=out, stderr=subprocess.STDOUT)
            samples = []
            start = time.monotonic()
            while True:
                elapsed = time.monotonic() - start
                if proc.poll() is not None:
                    break
                samples.append((elapsed, rss_mb(proc.pid)))
                if elapsed >= seconds:
                    break
                time.sleep(min(every, max(0.0, seconds - elapsed)))
            proc.send_signal(signal.SIGTERM)
            try:
                proc.wait(timeout=30)
            except subprocess.TimeoutExpired:
                proc.kill()
                proc.wait()
        with open(out_path, "rb") as f:
            text = f.read().decode(errors="replace")
        longest = forced = None
        m = re.search(r"Garbage collection after ticks: longest ([0-9.]+) ms \(([0-9.]+) ms of CPU\), (\d+) full", text)
        if m:
            longest, forced = (float(m.group(1)), float(m.group(2))), int(m.group(3))
        intervals = []
        if os.path.isfile(trace):
            freq, ticks = 0, []
            with open(trace) as f:
                for line in f:
                    kind, value = line.split()
                    if kind == "frequency":
                        freq = int(value)
                    elif kind == "tick":
                        ticks.append(int(value))
            if freq and len(ticks) > 120:
                ticks = ticks[60:]
                intervals = sorted((b - a) * 1000.0 / freq for a, b in zip(ticks, ticks[1:]))
        return samples, longest, forced, intervals, proc.returncode


def main():
    ap = argparse.ArgumentParser(description=__doc__, formatter_class=argparse.RawDescriptionHelpFormatter)
    ap.add_argument("--exe")
    ap.add_argument("--seconds", type=float, default=150.0)
    ap.add_argument("--every", type=float, default=5.0, help="seconds between RSS samples")
    ap.add_argument("--quick", action="store_true", help="20 s per game")
    ap.add_argument("--game", action="append", choices=sorted(GAMES), help="run only these games")
    args = ap.parse_args()
    if args.quick:
        args.seconds = 20.0
        args.every = min(args.every, 2.0)
    exe = args.exe
    if not exe:
        for candidate in ("build-release/quillbrook", "build/quillbrook"):
            if os.path.isfile(os.path.join(ROOT, candidate)):
                exe = os.path.join(ROOT, candidate)
                break
    if not exe or not os.path.isfile(exe):
        sys.exit("gc_soak: no engine executable; build one or pass --exe")

    for name in args.game or list(GAMES):
        samples, longest, forced, intervals, rc = run_game(exe, name, GAMES[name], args.seconds, args.every)
        rss = " ".join(f"{t:.0f}s:{mb:.0f}" for t, mb in samples)
        print(f"== {name} (exit {rc})")
        print(f"RSS MB over time    {rss}")
        if samples:
            print(f"RSS first/max/last  {samples[0][1]:.0f} / {max(mb for _, mb in samples):.0f} / {samples[-1][1]:.0f} MB")
        print("longest GC after tick " + (f"{longest[0]:.3f} ms ({longest[1]:.3f} ms of CPU), {forced} full collections forced"
                                          if longest is not None
                                         else "n/a (no report from this engine)"))
        if intervals:
            p99 = intervals[int((len(intervals) - 1) * 0.99)]
            print(f"tick interval p50/p99/max {intervals[len(intervals) // 2]:.2f} / {p99:.2f} / {intervals[-1]:.2f} ms")
        sys.stdout.flush()


if __name__ == "__main__":
    main()
