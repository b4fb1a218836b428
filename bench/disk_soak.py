#!/usr/bin/env python3
"""The whole engine running an ordinary game that writes every tick: 30 small
files (2 to 8 KB, the same names), an append to a log and a listing of its
folder, and 200 KB every 5 ticks. Reports the time of a tick's file calls as
the game measures it (p50, p95, p99, the ticks over 100 ms and the ticks
done), the engine's hidden files beside the game's files (median and most,
sampled every 0.1 s), and how long the quit takes after SIGTERM. One RESULT
line per run.

Usage:
  bench/disk_soak.py [--secs S] [--dir DIR] [--exe PATH ...] [--repeat R] [--busy N]

The game lies in a temporary folder below DIR (default: the system's
temporary directory, for the root disk), so the disk is DIR's. With several
--exe the executables run alternately, R times each, so a before/after
comparison shares the machine's load; --busy N starts N busy loops for the
whole session (a busy machine) and ends them after. The load average is
printed with each result. SDL's dummy video driver and the software renderer
are used unless the environment names others.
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
FILES = (0...30).map { |i| ["soak/f#{i}.dat", "x" * (2048 + i * 212)] }
LEVEL = "L" * (200 * 1024)
LINE = "l" * 99 + "\n"

def tick args
  t0 = Time.now
  FILES.each { |name, data| args.qbk.write_file(name, data) }
  args.qbk.write_file("soak/level.dat", LEVEL) if Kernel.tick_count % 5 == 0
  args.qbk.append_file("soak/events.log", LINE)
  args.qbk.list_files("soak")
  ($soak_ms ||= []) << ((Time.now - t0) * 1000.0).round(2)
  if $soak_ms.size >= 60
    $qbk.log_info("soak ms=#{$soak_ms.join(',')}")
    $soak_ms = []
  end
end
'''

TIMES = re.compile(r"soak ms=([0-9.,]+)")
HIDDEN = re.compile(r"^\..*\.[0-9a-f]{8}\.tmp$")


def hidden_files(folder):
    try:
        return sum(1 for n in os.listdir(folder) if HIDDEN.match(n))
    except OSError:
        return 0


def percentile(values, pct):
    if not values:
        return float("nan")
    s = sorted(values)
    return s[min(len(s) - 1, len(s) * pct // 100)]


def run(exe, secs, base):
    with tempfile.TemporaryDirectory(prefix="qbk-soak-", dir=base) as tmp:
        install = sprites.install_game(tmp, exe, "Soak", MAIN_RB)
        log = os.path.join(install, "logs", "soak.log")
        folder = os.path.join(install, "game", "soak")
        proc = subprocess.Popen([os.path.join(install, "quillbrook"), "game"], env=sprites.sdl_env(tmp), cwd=tmp,
                                stdout=subprocess.DEVNULL, stderr=subprocess.DEVNULL)
        times, hidden, offset, begin = [], [], 0, None
        deadline = time.time() + 60
        try:
            while proc.poll() is None and time.time() < deadline:
                chunk, offset = sprites.read_more(log, offset)
                for m in TIMES.finditer(chunk):
                    times.extend(float(v) for v in m.group(1).split(",") if v)
                if begin is None and times:
                    begin = time.time()
                    deadline = begin + secs
                if begin is not None:
                    hidden.append(hidden_files(folder))
                time.sleep(0.1)
        finally:
            t0 = time.time()
            stopped = False
            if proc.poll() is None:
                proc.send_signal(signal.SIGTERM)
                try:
                    proc.wait(timeout=300)
                    stopped = True
                except subprocess.TimeoutExpired:
                    proc.kill()
                    proc.wait()
            quit_s = time.time() - t0
            left = hidden_files(folder)
    return {"ticks": len(times), "p50": percentile(times, 50), "p95": percentile(times, 95),
            "p99": percentile(times, 99), "over100": sum(1 for t in times if t > 100),
            "hidden_median": statistics.median(hidden) if hidden else float("nan"),
            "hidden_peak": max(hidden) if hidden else float("nan"), "quit_s": quit_s, "stopped": stopped,
            "exit": proc.returncode, "left": left}


def main():
    parser = argparse.ArgumentParser(description=__doc__, formatter_class=argparse.RawDescriptionHelpFormatter)
    parser.add_argument("--secs", type=float, default=90)
    parser.add_argument("--dir", default=None)
    parser.add_argument("--exe", action="append")
    parser.add_argument("--repeat", type=int, default=1)
    parser.add_argument("--busy", type=int, default=0)
    args = parser.parse_args()
    exes = args.exe or [sprites.find_exe(None)]
    busy = [subprocess.Popen(["sh", "-c", "while :; do :; done"]) for _ in range(args.busy)]
    try:
        for _ in range(args.repeat):
            for exe in exes:
                r = run(exe, args.secs, args.dir)
                load = open("/proc/loadavg").read().split()[:3]
                print(f"RESULT ticks={r['ticks']} write_p50_ms={r['p50']:.1f} write_p95_ms={r['p95']:.1f} "
                      f"write_p99_ms={r['p99']:.1f} over_100ms={r['over100']} hidden_median={r['hidden_median']} "
                      f"hidden_peak={r['hidden_peak']} quit_s={r['quit_s']:.2f} stopped={int(r['stopped'])} "
                      f"exit={r['exit']} hidden_left={r['left']} load={'/'.join(load)} exe={exe}", flush=True)
    finally:
        for p in busy:
            p.kill()
            p.wait()


if __name__ == "__main__":
    main()
