#!/usr/bin/env python3
"""Time from starting the executable to its first presented frame, beside a
plain SDL program that does the same (bench/startup/startup.c: video,
a 1280x720 window and renderer, one clear, one rectangle, one present).

Runs the engine on an empty game and the plain program alternately, N times
each (default 20), and reports medians, minimum, maximum and the ratio of the
medians, for the software renderer on SDL's dummy video driver and, when Xvfb
is installed, for the OpenGL renderer on an Xvfb display.

Usage: bench/first_frame.py [--exe PATH] [--runs N]

The start is taken just before the process is created, with the clock the
engine's performance counter uses (CLOCK_MONOTONIC_RAW); the first frame is
the first frame time in the engine's pacing trace (QBK_PACING_TRACE), which
is recorded right after the frame is presented. The plain program is given
the start (CLOCK_MONOTONIC, BENCH_T0_NS) and prints its own exec_to_present_ms.
"""
import argparse
import os
import shutil
import signal
import statistics
import subprocess
import sys
import tempfile
import time

ROOT = os.path.dirname(os.path.dirname(os.path.abspath(__file__)))


def first_frame_ms(exe_dir, env, tmp):
    trace = os.path.join(tmp, "trace.txt")
    if os.path.exists(trace):
        os.remove(trace)
    env = dict(env, QBK_PACING_TRACE=trace)
    start = time.clock_gettime_ns(time.CLOCK_MONOTONIC_RAW)
    proc = subprocess.Popen([os.path.join(exe_dir, "quillbrook"), "game"], env=env, cwd=tmp,
                            stdout=subprocess.DEVNULL, stderr=subprocess.DEVNULL)
    time.sleep(1.0)
    proc.send_signal(signal.SIGTERM)
    try:
        proc.wait(timeout=20)
    except subprocess.TimeoutExpired:
        proc.kill()
        proc.wait()
        return None
    freq, frames = None, []
    if not os.path.exists(trace):
        return None
    with open(trace) as f:
        for line in f:
            parts = line.split()
            if parts[0] == "frequency":
                freq = int(parts[1])
            elif parts[0] == "frame":
                frames.append(int(parts[1]))
    if not frames or not freq:
        return None
    return (min(frames) - start) * 1000.0 / freq


def reference_ms(prog, env):
    env = dict(env, BENCH_T0_NS=str(time.clock_gettime_ns(time.CLOCK_MONOTONIC)))
    p = subprocess.run([prog], env=env, capture_output=True, text=True, timeout=30)
    for item in p.stdout.split():
        if item.startswith("exec_to_present_ms="):
            return float(item.split("=", 1)[1])
    return None


def run_series(name, exe_dir, env, tmp, runs, reference):
    engine, plain = [], []
    for _ in range(runs):  # alternately, so both see the same machine
        plain.append(reference_ms(reference, env))
        engine.append(first_frame_ms(exe_dir, env, tmp))
    engine = [v for v in engine if v is not None]
    plain = [v for v in plain if v is not None]
    if not engine:
        print(f"{name}: no frame recorded")
        return
    e = statistics.median(engine)
    line = f"{name}: engine median {e:.1f} ms (min {min(engine):.1f}, max {max(engine):.1f})"
    if plain:
        r = statistics.median(plain)
        line += f"; plain SDL median {r:.1f} ms (min {min(plain):.1f}, max {max(plain):.1f}); ratio {e / r:.2f}"
    print(line + f" ({len(engine)} runs)", flush=True)


def build_reference(tmp):
    out = os.path.join(tmp, "startup")
    flags = subprocess.run(["pkg-config", "--cflags", "--libs", "sdl2"], capture_output=True, text=True,
                           check=True).stdout.split()
    subprocess.run(["cc", "-O2", os.path.join(ROOT, "bench", "startup", "startup.c"), *flags, "-o", out], check=True)
    return out


def main():
    ap = argparse.ArgumentParser(description=__doc__, formatter_class=argparse.RawDescriptionHelpFormatter)
    ap.add_argument("--exe")
    ap.add_argument("--runs", type=int, default=20)
    args = ap.parse_args()
    exe = args.exe or next((os.path.join(ROOT, c) for c in ("build-release/quillbrook", "build/quillbrook")
                            if os.path.isfile(os.path.join(ROOT, c))), None)
    if not exe:
        sys.exit("first_frame: no engine executable; build one or pass --exe")
    with tempfile.TemporaryDirectory(prefix="qbk-first-frame-") as tmp:
        install = os.path.join(tmp, "install")
        game = os.path.join(tmp, "game")
        os.makedirs(install)
        os.makedirs(os.path.join(game, "metadata"))
        os.makedirs(os.path.join(game, "app"))
        with open(os.path.join(game, "metadata", "game_metadata.txt"), "w") as f:
            f.write("devid=bench\ndevtitle=Bench\ngameid=firstframe\ngametitle=First Frame\nversion=1\n")
        with open(os.path.join(game, "app", "main.rb"), "w") as f:
            f.write("def tick args\n  args.outputs.solids << [0, 0, 100, 100, 255, 0, 0]\nend\n")
        shutil.copy2(exe, os.path.join(install, "quillbrook"))
        shutil.copy2(os.path.join(os.path.dirname(exe), "font.ttf"), os.path.join(install, "font.ttf"))
        os.symlink(game, os.path.join(install, "game"))
        base = dict(os.environ, SDL_AUDIODRIVER="dummy", ALSOFT_DRIVERS="null", HOME=tmp, XDG_DATA_HOME=tmp,
                    ASAN_OPTIONS="detect_leaks=0")
        base.pop("WAYLAND_DISPLAY", None)
        soft = dict(base, SDL_VIDEODRIVER="dummy", SDL_RENDER_DRIVER="software")
        soft.pop("DISPLAY", None)
        reference = build_reference(tmp)
        run_series("software (dummy video)", install, soft, tmp, args.runs, reference)
        xvfb = shutil.which("Xvfb")
        if not xvfb:
            print("opengl: Xvfb is not installed")
            return
        display = ":97"
        server = subprocess.Popen([xvfb, display, "-screen", "0", "1920x1080x24", "-nolisten", "tcp"],
                                  stdout=subprocess.DEVNULL, stderr=subprocess.DEVNULL)
        try:
            time.sleep(1.0)
            gl = dict(base, DISPLAY=display, SDL_VIDEODRIVER="x11", SDL_RENDER_DRIVER="opengl")
            run_series("opengl (Xvfb, llvmpipe)", install, gl, tmp, args.runs, reference)
        finally:
            server.terminate()
            server.wait(timeout=10)


if __name__ == "__main__":
    main()
