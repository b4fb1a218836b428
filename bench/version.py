#!/usr/bin/env python3
"""`quillbrook --version` beside a C++ program that links SDL2 only
(bench/startup/version_only.cpp, compiled here), run alternately in one
session: wall time from the spawn to the exit, medians and their ratio.
Most of either is the dynamic loader mapping and binding shared libraries
before main, so the ratio follows what the executable links.

Usage: bench/version.py [--exe PATH] [--runs N]
"""
import argparse
import os
import statistics
import subprocess
import sys
import tempfile
import time

ROOT = os.path.dirname(os.path.dirname(os.path.abspath(__file__)))


def time_ms(cmd):
    t = time.perf_counter_ns()
    subprocess.run(cmd, stdout=subprocess.DEVNULL, check=True)
    return (time.perf_counter_ns() - t) / 1e6


def main():
    ap = argparse.ArgumentParser(description=__doc__, formatter_class=argparse.RawDescriptionHelpFormatter)
    ap.add_argument("--exe")
    ap.add_argument("--runs", type=int, default=50)
    args = ap.parse_args()
    exe = args.exe or next((os.path.join(ROOT, c) for c in ("build-release/quillbrook", "build/quillbrook")
                            if os.path.isfile(os.path.join(ROOT, c))), None)
    if not exe:
        sys.exit("version: no engine executable; build one or pass --exe")
    with tempfile.TemporaryDirectory(prefix="qbk-version-") as tmp:
        ref = os.path.join(tmp, "version_only")
        flags = subprocess.run(["pkg-config", "--cflags", "--libs", "sdl2"], capture_output=True, text=True,
                               check=True).stdout.split()
        subprocess.run(["c++", "-O2", os.path.join(ROOT, "bench", "startup", "version_only.cpp"), *flags, "-o", ref],
                       check=True)
        engine, plain = [], []
        for _ in range(args.runs):
            plain.append(time_ms([ref, "--version"]))
            engine.append(time_ms([exe, "--version"]))
    e, r = statistics.median(engine), statistics.median(plain)
    print(f"VERSION engine_ms={e:.2f} (min {min(engine):.2f}) sdl_only_ms={r:.2f} (min {min(plain):.2f}) "
          f"ratio={e / r:.2f} runs={args.runs}")


if __name__ == "__main__":
    main()
