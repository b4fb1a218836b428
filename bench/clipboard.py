#!/usr/bin/env python3
"""Measures what the clipboard costs a game: runs the real executable under a
private Xvfb (or on SDL's dummy drivers with --dummy) with a game that reads
or sets the clipboard every tick, and reports the time one call takes (200
calls timed inside one tick) and the simulation and render rates after a few
seconds of one call per tick.

Usage: bench/clipboard.py [--exe PATH] [--seconds N] [--set] [--dummy] [--renderer software|opengl] [--verbose]

The executable defaults to build-rel/quillbrook, else build/quillbrook.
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

GAME = r'''
def clip args
  m = args.runtime.ffi_misc
  SET ? m.setclipboard("tick #{Kernel.tick_count}") : m.getclipboard
end

def tick args
  clip args
  if Kernel.tick_count == 60
    t = Time.now
    200.times { clip args }
    $stderr.puts "PER_CALL_MS #{((Time.now - t) * 1000.0 / 200).round(4)}"
  end
  if Kernel.tick_count == 60 + 60 * SECONDS
    $stderr.puts "RATES #{args.runtime.current_framerate.round(1)} #{args.runtime.current_framerate_render.round(1)}"
  end
end
'''


def main():
    ap = argparse.ArgumentParser(description=__doc__, formatter_class=argparse.RawDescriptionHelpFormatter)
    ap.add_argument("--exe")
    ap.add_argument("--seconds", type=int, default=5)
    ap.add_argument("--set", action="store_true", help="set the clipboard instead of reading it")
    ap.add_argument("--dummy", action="store_true", help="SDL's dummy video driver instead of Xvfb")
    ap.add_argument("--renderer", default="software")
    ap.add_argument("--verbose", action="store_true", help="show the engine's standard error")
    args = ap.parse_args()
    exe = args.exe
    if not exe:
        for candidate in ("build-rel/quillbrook", "build/quillbrook"):
            if os.path.isfile(os.path.join(ROOT, candidate)):
                exe = os.path.join(ROOT, candidate)
                break
    if not exe or not os.path.isfile(exe):
        sys.exit("clipboard: no engine executable; build one or pass --exe")

    tmp = tempfile.mkdtemp(prefix="qbk-clip-")
    xvfb = None
    try:
        install = os.path.join(tmp, "install")
        os.makedirs(os.path.join(install, "game", "app"))
        os.makedirs(os.path.join(install, "game", "metadata"))
        shutil.copy(exe, os.path.join(install, "quillbrook"))
        font = os.path.join(os.path.dirname(exe), "font.ttf")
        if os.path.isfile(font):
            shutil.copy(font, install)
        with open(os.path.join(install, "game", "metadata", "game_metadata.txt"), "w") as f:
            f.write("gameid=clip\ngametitle=Clip\n")
        with open(os.path.join(install, "game", "app", "main.rb"), "w") as f:
            f.write("SET = %s\nSECONDS = %d\n" % ("true" if args.set else "false", args.seconds) + GAME)
        env = dict(os.environ, HOME=tmp, XDG_DATA_HOME=tmp, SDL_AUDIODRIVER="dummy", ALSOFT_DRIVERS="null",
                   SDL_RENDER_DRIVER=args.renderer, ASAN_OPTIONS="detect_leaks=0")
        if args.dummy:
            env["SDL_VIDEODRIVER"] = "dummy"
        else:
            r, w = os.pipe()
            xvfb = subprocess.Popen(["Xvfb", "-displayfd", str(w), "-screen", "0", "1920x1080x24", "-nolisten", "tcp"],
                                    pass_fds=(w,), stderr=subprocess.DEVNULL)
            os.close(w)
            display = b""
            while not display.endswith(b"\n"):
                chunk = os.read(r, 32)
                if not chunk:
                    sys.exit("clipboard: Xvfb did not start")
                display += chunk
            display = display.decode().strip()
            os.close(r)
            env["DISPLAY"] = ":" + display
            env["SDL_VIDEODRIVER"] = "x11"
        proc = subprocess.Popen([os.path.join(install, "quillbrook"), "game"], cwd=install, env=env,
                                stdout=subprocess.DEVNULL, stderr=subprocess.PIPE, text=True)
        per_call = rates = None
        deadline = time.time() + args.seconds + 60
        for line in proc.stderr:
            m = re.match(r"PER_CALL_MS (\S+)", line)
            if m:
                per_call = float(m.group(1))
            m = re.match(r"RATES (\S+) (\S+)", line)
            if m:
                rates = (float(m.group(1)), float(m.group(2)))
                break
            if args.verbose:
                sys.stderr.write(line)
            if time.time() > deadline:
                break
        proc.send_signal(signal.SIGTERM)
        try:
            proc.wait(timeout=30)
        except subprocess.TimeoutExpired:
            proc.kill()
        what = "setclipboard" if args.set else "getclipboard"
        where = "dummy" if args.dummy else "Xvfb " + args.renderer
        print("%s, %s: %s ms per call; one call per tick: simulation %s/s, render %s/s" %
              (what, where, per_call, rates and rates[0], rates and rates[1]))
    finally:
        if xvfb:
            xvfb.terminate()
            xvfb.wait()
        shutil.rmtree(tmp, ignore_errors=True)


if __name__ == "__main__":
    main()
