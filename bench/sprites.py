#!/usr/bin/env python3
"""The whole engine drawing N sprites moved by Ruby every tick (the sprite
scene that bench/sprites/spritebench.c draws too): runs the real executable on a generated bench
game and prints one RESULT line.

Usage:
  bench/sprites.py --n N --secs S --warmup W [--early-fail FPS] [--static] [--size 64|8] [--exe PATH]
  bench/sprites.py --search [--size 64|8] [--repeat R] [--secs S] [--warmup W] [--kind hash|attr]

Search mode finds the largest N held at >= 59 frames a second for the engine
and for the plain SDL program (compiled here from spritebench.c), run
alternately in one session, and prints both with their ratio.

Frame times come from the engine's opt-in trace (QBK_PACING_TRACE): the
performance-counter value of every frame the main thread drew. SDL's drivers
are taken from the environment (dummy video and the software renderer when
nothing is set).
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
SHARED = os.path.join(ROOT, "bench", "sprites")

MAIN_RB = r'''
# The sprite scene: xorshift32 start state, velocity and bounce every tick.
$rng = 2463534242
def frand
  s = $rng
  s ^= (s << 13) & 0xffffffff
  s ^= s >> 17
  s ^= (s << 5) & 0xffffffff
  $rng = s
  (s % 1000000) / 1000000.0
end

N = __N__
SIZE = __SIZE__
STATIC = __STATIC__
MAX_X = 1280 - SIZE
MAX_Y = 720 - SIZE

KIND = :__KIND__

# The attribute-sprite form: instance variables, read by the engine directly.
class BenchSprite
  include AttrSprite
  def initialize(x, y, vx, vy)
    @x = x
    @y = y
    @w = SIZE
    @h = SIZE
    @path = 'sprites/sprite.png'
    @vx = vx
    @vy = vy
  end

  def move!
    x = @x + @vx
    y = @y + @vy
    @vx = -@vx if x < 0 || x > MAX_X
    @vy = -@vy if y < 0 || y > MAX_Y
    @x = x
    @y = y
  end
end

def boot args
  args.state.sprites = (0...N).map do
    x = frand * MAX_X
    y = frand * MAX_Y
    vx = (frand * 2 - 1) * 4
    vy = (frand * 2 - 1) * 4
    if KIND == :attr
      BenchSprite.new(x, y, vx, vy)
    else
      { x: x, y: y, w: SIZE, h: SIZE, path: 'sprites/sprite.png', vx: vx, vy: vy }
    end
  end
end

def tick args
  args.outputs.background_color = [24, 24, 32]
  sprites = args.state.sprites
  if STATIC
    args.outputs.static_sprites.concat(sprites) if args.outputs.static_sprites.empty?
    return
  end
  i = 0
  n = sprites.length
  if KIND == :attr
    while i < n
      sprites[i].move!
      i += 1
    end
    args.outputs.sprites << sprites
    return
  end
  while i < n
    s = sprites[i]
    x = s[:x] + s[:vx]
    y = s[:y] + s[:vy]
    s[:vx] = -s[:vx] if x < 0 || x > MAX_X
    s[:vy] = -s[:vy] if y < 0 || y > MAX_Y
    s[:x] = x
    s[:y] = y
    i += 1
  end
  args.outputs.sprites << sprites
end
'''


def percentile(values, p):
    if not values:
        return float("nan")
    v = sorted(values)
    k = (len(v) - 1) * p / 100.0
    lo = int(k)
    hi = min(lo + 1, len(v) - 1)
    return v[lo] + (v[hi] - v[lo]) * (k - lo)


def find_exe(given):
    if given:
        return given
    for candidate in ("build-release/quillbrook", "build/quillbrook"):
        path = os.path.join(ROOT, candidate)
        if os.path.isfile(path):
            return path
    sys.exit("sprites: no engine executable; build one or pass --exe")


def sdl_env(tmp):
    env = dict(os.environ)
    env.setdefault("SDL_VIDEODRIVER", "dummy")
    env.setdefault("SDL_RENDER_DRIVER", "software")
    env.update({"SDL_AUDIODRIVER": "dummy", "ALSOFT_DRIVERS": "null", "HOME": tmp, "XDG_DATA_HOME": tmp,
                "ASAN_OPTIONS": "detect_leaks=0"})
    return env


def run_engine(exe, n, secs, warmup, size, static, kind="hash"):
    """Runs the engine for warmup + secs seconds; returns (frame counter values, frequency, stderr)."""
    with tempfile.TemporaryDirectory(prefix="qbk-sprites-") as tmp:
        install = os.path.join(tmp, "install")
        game = os.path.join(install, "game")
        for d in ("metadata", "app", "sprites"):
            os.makedirs(os.path.join(game, d))
        with open(os.path.join(game, "metadata", "game_metadata.txt"), "w") as f:
            f.write("devid=bench\ndevtitle=Bench\ngameid=sprites\ngametitle=Sprites\nversion=1\n")
        with open(os.path.join(game, "app", "main.rb"), "w") as f:
            f.write(MAIN_RB.replace("__N__", str(n)).replace("__SIZE__", str(size))
                    .replace("__STATIC__", "true" if static else "false").replace("__KIND__", kind))
        png = "sprite.png" if size == 64 else "sprite8.png"
        shutil.copy2(os.path.join(SHARED, png), os.path.join(game, "sprites", "sprite.png"))
        shutil.copy2(exe, os.path.join(install, "quillbrook"))
        font = os.path.join(os.path.dirname(os.path.abspath(exe)), "font.ttf")
        if os.path.isfile(font):
            shutil.copy2(font, os.path.join(install, "font.ttf"))
        trace = os.path.join(tmp, "trace.txt")
        env = sdl_env(tmp)
        env["QBK_PACING_TRACE"] = trace
        # A headless window never has keyboard focus: without this the main
        # loop would take the background pause after every frame.
        proc = subprocess.Popen([os.path.join(install, "quillbrook"), "game", "--set", "renderer.background_sleep", "0"],
                                env=env, cwd=tmp,
                                stdout=subprocess.DEVNULL, stderr=subprocess.PIPE)
        # Start-up (boot, the first ticks building N sprites) is not measured:
        # the clock starts at the first drawn frame, read from the trace.
        deadline = time.time() + warmup + 6 * secs + 60
        time.sleep(min(warmup + secs + 2.0, deadline - time.time()))
        proc.send_signal(signal.SIGTERM)
        try:
            _, err = proc.communicate(timeout=max(5.0, deadline - time.time()))
        except subprocess.TimeoutExpired:
            proc.kill()
            proc.communicate()
            return [], 0, "the engine did not stop"
        freq, frames = 0, []
        if os.path.isfile(trace):
            with open(trace) as f:
                for line in f:
                    kind, value = line.split()
                    if kind == "frequency":
                        freq = int(value)
                    elif kind == "frame":
                        frames.append(int(value))
        return frames, freq, err.decode(errors="replace")


def measure_engine(exe, n, secs, warmup, size, static, early_fail=0.0, kind="hash"):
    # With an early-fail rate, one measured second decides whether the full run is worth it.
    if early_fail:
        frames, freq, err = run_engine(exe, n, 1.0, warmup, size, static, kind)
        r = summarise(n, frames, freq, warmup, 1.0, err)
        if r.get("fps", 0.0) < 0.8 * early_fail:
            r["early"] = 1
            return r
    frames, freq, err = run_engine(exe, n, secs, warmup, size, static, kind)
    return summarise(n, frames, freq, warmup, secs, err)


def summarise(n, frames, freq, warmup, secs, err):
    if not freq or len(frames) < 2:
        last = err.strip().splitlines()[-1] if err.strip() else "no frames drawn"
        return {"n": n, "frames": 0, "error": last.replace(" ", "_")[:80]}
    start = frames[0] + int(warmup * freq)
    end = start + int(secs * freq)
    window = [t for t in frames if start <= t < end]
    if len(window) < 2:
        return {"n": n, "frames": len(window), "secs": secs, "fps": len(window) / secs, "ft_mean_ms": float("nan"),
                "ft_p50_ms": float("nan"), "ft_p95_ms": float("nan")}
    ft = [(b - a) * 1000.0 / freq for a, b in zip(window, window[1:])]
    return {"n": n, "frames": len(window), "secs": secs, "fps": len(window) / secs,
            "ft_mean_ms": statistics.mean(ft), "ft_p50_ms": percentile(ft, 50), "ft_p95_ms": percentile(ft, 95)}


def result_line(r, impl):
    if "error" in r:
        return f"RESULT n={r['n']} frames=0 error={r['error']} impl={impl}"
    text = (f"RESULT n={r['n']} frames={r['frames']} secs={r['secs']:.2f} fps={r['fps']:.2f} "
            f"ft_mean_ms={r['ft_mean_ms']:.3f} ft_p50_ms={r['ft_p50_ms']:.3f} ft_p95_ms={r['ft_p95_ms']:.3f} "
            f"impl={impl}")
    if r.get("early"):
        text += " early=1"
    return text


def build_reference(tmp):
    out = os.path.join(tmp, "spritebench")
    cflags = subprocess.run(["pkg-config", "--cflags", "--libs", "sdl2"], capture_output=True, text=True,
                            check=True).stdout.split()
    subprocess.run(["cc", "-O2", os.path.join(SHARED, "spritebench.c"), *cflags, "-lm", "-o", out], check=True)
    return out


def measure_reference(prog, n, secs, warmup, size, static, early_fail=0.0):
    with tempfile.TemporaryDirectory(prefix="qbk-ref-") as tmp:
        png = os.path.join(SHARED, "sprite.png" if size == 64 else "sprite8.png")
        cmd = [prog, "--n", str(n), "--secs", str(secs), "--warmup", str(warmup), "--sprite", png]
        if static:
            cmd.append("--static")
        if early_fail:
            cmd += ["--early-fail", str(early_fail)]
        p = subprocess.run(cmd, env=sdl_env(tmp), capture_output=True, text=True,
                           timeout=warmup + 6 * secs + 60)
    for line in p.stdout.splitlines():
        if line.startswith("RESULT "):
            kv = dict(item.split("=", 1) for item in line.split()[1:] if "=" in item)
            return {"n": n, "fps": float(kv.get("fps", 0) or 0), "line": line}
    return {"n": n, "fps": 0.0, "line": f"RESULT n={n} frames=0 error=no_result"}


def search(measure, start=250):
    """Largest N held at >= 59 fps: doubling, then bisection to 1/32."""
    good, bad, n = 0, None, start
    while bad is None:
        fps = measure(n)
        print(f"  n={n} fps={fps:.1f}", file=sys.stderr)
        if fps >= 59.0:
            good, n = n, n * 2
        else:
            bad = n
        if n > 2_000_000:
            return good
    while bad - good > max(1, good // 32):
        mid = (good + bad) // 2
        fps = measure(mid)
        print(f"  n={mid} fps={fps:.1f}", file=sys.stderr)
        if fps >= 59.0:
            good = mid
        else:
            bad = mid
    return good


def main():
    ap = argparse.ArgumentParser(description=__doc__, formatter_class=argparse.RawDescriptionHelpFormatter)
    ap.add_argument("--n", type=int, default=1000)
    ap.add_argument("--secs", type=float, default=5.0)
    ap.add_argument("--warmup", type=float, default=1.0)
    ap.add_argument("--early-fail", type=float, default=0.0)
    ap.add_argument("--static", action="store_true")
    ap.add_argument("--size", type=int, choices=(64, 8), default=64)
    ap.add_argument("--exe")
    ap.add_argument("--search", action="store_true")
    ap.add_argument("--repeat", type=int, default=1)
    ap.add_argument("--kind", choices=("hash", "attr"), default="hash",
                    help="sprites as Hashes (default) or as objects including AttrSprite")
    args = ap.parse_args()
    exe = find_exe(args.exe)

    if not args.search:
        r = measure_engine(exe, args.n, args.secs, args.warmup, args.size, args.static, args.early_fail, args.kind)
        print(result_line(r, f"quillbrook-{args.kind}"))
        return

    with tempfile.TemporaryDirectory(prefix="qbk-refbuild-") as tmp:
        ref = build_reference(tmp)
        engines, refs = [], []
        for _ in range(args.repeat):
            print("reference:", file=sys.stderr)
            refs.append(search(lambda n: measure_reference(ref, n, args.secs, args.warmup, args.size, args.static,
                                                           59.0)["fps"]))
            print("engine:", file=sys.stderr)
            engines.append(search(lambda n: measure_engine(exe, n, args.secs, args.warmup, args.size, args.static,
                                                           59.0, args.kind).get("fps", 0.0)))
        e, r = statistics.median(engines), statistics.median(refs)
        ratio = e / r if r else float("nan")
        print(f"SEARCH size={args.size} kind={args.kind} engine_n={e} reference_n={r} ratio={ratio:.3f} runs={args.repeat}")


if __name__ == "__main__":
    main()
