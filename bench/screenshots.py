#!/usr/bin/env python3
"""The whole engine drawing 50 sprites and taking a whole-window screenshot
every K ticks: frames and ticks per second, memory over the run, screenshots
dropped, and how long the quit takes after SIGTERM. One RESULT line per run.

Usage:
  bench/screenshots.py [--every K ...] [--secs S] [--warmup W] [--exe PATH ...] [--repeat R]

--every takes one or more intervals (0: no screenshots; default 1 30 0).
With several --exe the executables run alternately, R times each, so a
before/after comparison shares the machine's load. Rates come from the game:
every 60 ticks it logs its tick count and the rates the engine reports
(simulation and render frames per second), read from the log file as it grows.
RSS is sampled from /proc every 0.25 s. SDL's dummy video driver and the
software renderer are used unless the environment names others.
"""
import argparse
import os
import re
import signal
import statistics
import subprocess
import sys
import tempfile
import time

sys.path.insert(0, os.path.dirname(os.path.abspath(__file__)))
import sprites  # noqa: E402  (the shared engine environment and executable lookup)

MAIN_RB = r'''
EVERY = __EVERY__
def boot args
  args.state.sprites = (0...50).map do |i|
    { x: (i * 97) % 1216, y: (i * 53) % 656, w: 64, h: 64, path: 'sprites/sprite.png',
      vx: (i % 7) - 3, vy: (i % 5) - 2 }
  end
end

def tick args
  args.outputs.background_color = [24, 24, 32]
  args.state.sprites.each do |s|
    s[:x] = (s[:x] + s[:vx]) % 1216
    s[:y] = (s[:y] + s[:vy]) % 656
  end
  args.outputs.sprites << args.state.sprites
  t = Kernel.tick_count
  if EVERY > 0 && t % EVERY == 0
    args.outputs.screenshots << { x: 0, y: 0, w: 1280, h: 720, path: "shots/s.png" }
  end
  if t % 60 == 0
    $qbk.log_info("bench tick=#{t} sim=#{$qbk.current_framerate} render=#{$qbk.current_framerate_render}")
  end
end
'''

STAT = re.compile(r"bench tick=(\d+) sim=(\d+) render=(\d+)")


def rss_kb(pid):
    try:
        with open(f"/proc/{pid}/status") as f:
            for line in f:
                if line.startswith("VmRSS:"):
                    return int(line.split()[1])
    except OSError:
        pass
    return None


def run(exe, every, secs, warmup, quit_wait):
    with tempfile.TemporaryDirectory(prefix="qbk-shots-") as tmp:
        install = sprites.install_game(tmp, exe, "Shots", MAIN_RB.replace("__EVERY__", str(every)))
        log = os.path.join(install, "logs", "shots.log")
        proc = subprocess.Popen([os.path.join(install, "quillbrook"), "game", "--set", "renderer.background_sleep", "0"],
                                env=sprites.sdl_env(tmp), cwd=tmp,
                                stdout=subprocess.DEVNULL, stderr=subprocess.DEVNULL)
        stats, rss, offset, begin = [], [], 0, None
        deadline = time.time() + 60
        try:
            while proc.poll() is None and time.time() < deadline:
                now = time.time()
                chunk, offset = sprites.read_more(log, offset)
                for m in STAT.finditer(chunk):
                    stats.append((now, int(m.group(1)), int(m.group(2)), int(m.group(3))))
                if begin is None and stats:
                    begin = now
                    deadline = begin + warmup + secs
                if begin is not None and now >= begin + warmup:
                    kb = rss_kb(proc.pid)
                    if kb:
                        rss.append(kb)
                time.sleep(0.25)
        finally:
            t0 = time.time()
            stopped = False
            if proc.poll() is None:
                proc.send_signal(signal.SIGTERM)
                try:
                    proc.wait(timeout=quit_wait)
                    stopped = True
                except subprocess.TimeoutExpired:
                    proc.kill()
                    proc.wait()
            quit_s = time.time() - t0
        dropped = 0
        try:
            with open(log, errors="replace") as f:
                dropped = sum(1 for line in f if "' dropped:" in line)
        except OSError:
            pass
    window = [s for s in stats if begin is not None and s[0] >= begin + warmup]
    r = {"every": every, "stopped": stopped, "quit_s": quit_s, "exit": proc.returncode, "dropped": dropped}
    if len(window) >= 2:
        dt = window[-1][0] - window[0][0]
        r["tps"] = (window[-1][1] - window[0][1]) / dt if dt > 0 else float("nan")
        r["render_fps"] = statistics.median(s[3] for s in window)
        r["sim_fps"] = statistics.median(s[2] for s in window)
    if rss:
        r["rss_start_mb"] = rss[0] / 1024
        r["rss_end_mb"] = rss[-1] / 1024
        r["rss_max_mb"] = max(rss) / 1024
        r["rss_curve_mb"] = "/".join(f"{rss[min(len(rss) - 1, i * (len(rss) - 1) // 4)] / 1024:.0f}" for i in range(5))
    return r


def line(r, exe):
    def f(key, fmt="{:.1f}"):
        return fmt.format(r[key]) if key in r else "nan"
    return (f"RESULT every={r['every']} tps={f('tps')} render_fps={f('render_fps', '{:.0f}')} "
            f"sim_fps={f('sim_fps', '{:.0f}')} rss_start_mb={f('rss_start_mb')} rss_end_mb={f('rss_end_mb')} "
            f"rss_max_mb={f('rss_max_mb')} rss_curve_mb={r.get('rss_curve_mb', 'nan')} dropped={r['dropped']} "
            f"quit_s={r['quit_s']:.2f} stopped={int(r['stopped'])} exit={r['exit']} exe={exe}")


def main():
    ap = argparse.ArgumentParser(description=__doc__, formatter_class=argparse.RawDescriptionHelpFormatter)
    ap.add_argument("--every", type=int, nargs="+", default=[1, 30, 0])
    ap.add_argument("--secs", type=float, default=20.0)
    ap.add_argument("--warmup", type=float, default=2.0)
    ap.add_argument("--quit-wait", type=float, default=20.0, help="seconds to wait after SIGTERM before SIGKILL")
    ap.add_argument("--exe", nargs="+", default=None)
    ap.add_argument("--repeat", type=int, default=1)
    args = ap.parse_args()
    exes = args.exe or [sprites.find_exe(None)]
    for every in args.every:
        for _ in range(args.repeat):
            for exe in exes:
                print(line(run(exe, every, args.secs, args.warmup, args.quit_wait), exe), flush=True)


if __name__ == "__main__":
    main()
