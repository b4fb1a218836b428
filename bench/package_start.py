#!/usr/bin/env python3
"""Processor time of a packaged game's start as its archive grows.

Packages a game (the sample game's app/ and metadata/, whose tick quits at
once) with N extra files in the archive, each executable given, and starts
each packaged game alternately, R times, with SDL's dummy drivers. Reports
the median, minimum and maximum processor time (user + system, the whole
process until it exits) and wall time per executable and N.

Usage: bench/package_start.py --exe OLD_EXE [--exe NEW_EXE ...] [--files 5000,20000] [--runs 7]

Give the machine's load with the figures (the script prints the load
average at its start and end).
"""
import argparse
import os
import shutil
import statistics
import subprocess
import sys
import tempfile
import time

ROOT = os.path.dirname(os.path.dirname(os.path.abspath(__file__)))

GAME = """def tick args
  args.runtime.request_quit if Kernel.tick_count >= 1
end
"""


def make_game(folder, files):
    game = os.path.join(folder, "game")
    shutil.copytree(os.path.join(ROOT, "mygame", "metadata"), os.path.join(game, "metadata"))
    os.makedirs(os.path.join(game, "app"))
    with open(os.path.join(game, "app", "main.rb"), "w") as f:
        f.write(GAME)
    for i in range(files):
        d = os.path.join(game, "data", "d%03d" % (i % 100))
        os.makedirs(d, exist_ok=True)
        with open(os.path.join(d, "f%05d.txt" % i), "w") as f:
            f.write("file %d\n" % i)
    return game


def run_once(exe, folder):
    env = dict(os.environ, SDL_VIDEODRIVER="dummy", SDL_AUDIODRIVER="dummy", SDL_RENDER_DRIVER="software",
               ALSOFT_DRIVERS="null", HOME=folder, XDG_DATA_HOME=os.path.join(folder, "xdg"),
               ASAN_OPTIONS="detect_leaks=0")
    start = time.monotonic()
    proc = subprocess.Popen([exe], cwd=folder, env=env, stdout=subprocess.DEVNULL, stderr=subprocess.DEVNULL)
    _, status, usage = os.wait4(proc.pid, 0)
    wall = time.monotonic() - start
    proc.returncode = os.waitstatus_to_exitcode(status)
    if proc.returncode != 0:
        return None
    return usage.ru_utime + usage.ru_stime, wall


def main():
    parser = argparse.ArgumentParser()
    parser.add_argument("--exe", action="append", required=True)
    parser.add_argument("--files", default="5000,20000")
    parser.add_argument("--runs", type=int, default=7)
    args = parser.parse_args()
    print("load average at start: %.2f %.2f %.2f" % os.getloadavg())
    counts = [int(n) for n in args.files.split(",")]
    with tempfile.TemporaryDirectory() as tmp:
        for n in counts:
            game = make_game(os.path.join(tmp, "src%d" % n), n)
            packaged = []
            for k, exe in enumerate(args.exe):
                folder = os.path.join(tmp, "run%d_%d" % (n, k))
                os.makedirs(folder)
                out = os.path.join(folder, "packaged")
                subprocess.run([sys.executable, os.path.join(ROOT, "scripts", "package"), exe, game, out], check=True)
                packaged.append((exe, out, folder))
            results = {exe: [] for exe in args.exe}
            for _ in range(args.runs):
                for exe, out, folder in packaged:
                    r = run_once(out, folder)
                    if r is None:
                        print("run of %s with %d files failed" % (exe, n))
                        return 1
                    results[exe].append(r)
            for exe in args.exe:
                cpu = [r[0] for r in results[exe]]
                wall = [r[1] for r in results[exe]]
                print("files=%d exe=%s cpu_s median=%.3f min=%.3f max=%.3f wall_s median=%.3f" %
                      (n, exe, statistics.median(cpu), min(cpu), max(cpu), statistics.median(wall)))
    print("load average at end: %.2f %.2f %.2f" % os.getloadavg())
    return 0


if __name__ == "__main__":
    sys.exit(main())
