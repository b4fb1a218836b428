#!/usr/bin/env python3
"""Measures what the game's own output costs the tick: runs the real
executable headless with a game that prints LINES lines a tick with `puts`
(about 100 bytes each) and times every `puts` with Time.now, for a few
seconds, with standard output a pipe this script reads as fast as it can (or
a file with --file, or a pipe read at a limited rate with --rate). Reports
the longest `puts` (over all ticks after the first second), the p50 and p99
of each tick's longest, the mean per `puts`, and the game ticks per second.
Nothing gates on the numbers.

Usage: bench/console_output.py [--exe PATH] [--seconds N] [--lines N] [--file | --rate BYTES_PER_S]

The executable defaults to build-release/quillbrook, else build/quillbrook.
"""
import argparse
import os
import shutil
import signal
import subprocess
import sys
import tempfile
import threading
import time

ROOT = os.path.dirname(os.path.dirname(os.path.abspath(__file__)))

GAME = """
def tick args
  $longest ||= []
  $spent ||= 0.0
  $count ||= 0
  worst = 0.0
  LINES.times do |i|
    t0 = Time.now
    puts "tick #{Kernel.tick_count} line #{i} " + ('x' * 80)
    d = Time.now - t0
    worst = d if d > worst
    $spent += d
  end
  $count += LINES
  $longest << worst if Kernel.tick_count >= 60
end

def shutdown args
  $stderr.puts "longest #{$longest.join(' ')}"
  $stderr.puts "spent #{$spent} #{$count} #{Kernel.tick_count + 1}"
end
"""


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
    ap.add_argument("--lines", type=int, default=2000)
    ap.add_argument("--file", action="store_true", help="standard output to a file instead of a pipe")
    ap.add_argument("--rate", type=int, default=0, help="read the pipe at most this many bytes a second")
    args = ap.parse_args()

    exe = args.exe
    if not exe:
        for candidate in ("build-release/quillbrook", "build/quillbrook"):
            if os.path.isfile(os.path.join(ROOT, candidate)):
                exe = os.path.join(ROOT, candidate)
                break
    if not exe or not os.path.isfile(exe):
        sys.exit("console_output: no engine executable; build one or pass --exe")

    with tempfile.TemporaryDirectory(prefix="qbk-console-output-") as tmp:
        install = os.path.join(tmp, "install")
        game = os.path.join(install, "game")
        os.makedirs(os.path.join(game, "metadata"))
        os.makedirs(os.path.join(game, "app"))
        with open(os.path.join(game, "metadata", "game_metadata.txt"), "w") as f:
            f.write("devid=bench\ndevtitle=Bench\ngameid=output\ngametitle=Output\nversion=1\n")
        with open(os.path.join(game, "app", "main.rb"), "w") as f:
            f.write(GAME.replace("LINES", str(args.lines)))
        shutil.copy2(exe, os.path.join(install, "quillbrook"))
        shutil.copy2(os.path.join(os.path.dirname(exe), "font.ttf"), os.path.join(install, "font.ttf"))
        env = dict(os.environ)
        env.update({
            "SDL_VIDEODRIVER": "dummy", "SDL_AUDIODRIVER": "dummy", "SDL_RENDER_DRIVER": "software",
            "ALSOFT_DRIVERS": "null", "HOME": tmp, "XDG_DATA_HOME": tmp, "ASAN_OPTIONS": "detect_leaks=0",
        })
        env.pop("DISPLAY", None)
        env.pop("WAYLAND_DISPLAY", None)
        out_file = open(os.path.join(tmp, "out.txt"), "wb") if args.file else None
        proc = subprocess.Popen([os.path.join(install, "quillbrook"), "game", "--set", "log.stdout", "false"],
                                env=env, cwd=tmp, stdout=out_file or subprocess.PIPE, stderr=subprocess.PIPE)
        received = [0]

        def read_out():
            start = time.monotonic()
            while True:
                if args.rate:
                    ahead = received[0] - args.rate * (time.monotonic() - start)
                    if ahead > 0:
                        time.sleep(min(ahead / args.rate, 0.05))
                        continue
                chunk = proc.stdout.read1(65536)
                if not chunk:
                    return
                received[0] += len(chunk)

        reader = None
        if not out_file:
            reader = threading.Thread(target=read_out, daemon=True)
            reader.start()
        err_chunks = []
        err_reader = threading.Thread(target=lambda: err_chunks.append(proc.stderr.read()), daemon=True)
        err_reader.start()
        time.sleep(args.seconds)
        proc.send_signal(signal.SIGTERM)
        try:
            proc.wait(timeout=30)
        except subprocess.TimeoutExpired:
            proc.kill()
            sys.exit("console_output: the engine did not stop within 30 s of SIGTERM")
        err_reader.join(10)
        if reader:
            reader.join(10)
        if out_file:
            out_file.close()
            received[0] = os.path.getsize(os.path.join(tmp, "out.txt"))
        err = b"".join(err_chunks).decode(errors="replace")

    longest, spent = None, None
    for line in err.splitlines():
        if line.startswith("longest "):
            longest = sorted(float(v) * 1000.0 for v in line.split()[1:])
        elif line.startswith("spent "):
            spent = line.split()[1:]
    if not longest or not spent:
        sys.exit(f"console_output: the game reported nothing (exit {proc.returncode})\n{err[-2000:]}")
    total, count, ticks = float(spent[0]), int(spent[1]), int(spent[2])
    print(f"puts per tick            {args.lines} into a {'file' if args.file else 'pipe'}"
          + (f" read at {args.rate} B/s" if args.rate else ""))
    print(f"ticks measured           {len(longest)} (after the first second), {ticks} in all")
    print(f"longest puts             {longest[-1]:.3f} ms")
    print(f"tick's longest p50 / p99 {percentile(longest, 50):.3f} / {percentile(longest, 99):.3f} ms")
    print(f"mean puts                {total * 1e6 / max(count, 1):.2f} us")
    print(f"game ticks/s             {ticks / args.seconds:.1f}")
    print(f"bytes received           {received[0]}")


if __name__ == "__main__":
    main()
