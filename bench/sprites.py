#!/usr/bin/env python3
"""The whole engine drawing N sprites moved by Ruby every tick (the sprite
scene that bench/sprites/spritebench.c draws too): runs the real executable on a generated bench
game and prints one RESULT line.

Usage:
  bench/sprites.py --n N --secs S --warmup W [--early-fail FPS] [--static] [--size 64|8] [--exe PATH]
  bench/sprites.py --search [--driver dummy|x11-software|x11-opengl|all] [--size 64|8] [--repeat R]
                   [--secs S] [--warmup W] [--kind hash|attr] [--cpu-n N]

Search mode compares the engine with the plain SDL program (compiled here
from spritebench.c) on each driver, at equal window sizes: the plain program
gets the window the engine got (the engine fits its 1280x720 canvas into a
smaller display, SDL's dummy display is 1024x768) and draws the same 1280x720
scene into it through SDL's logical size. The two run alternately in one
session, R times each, and the medians give two criteria:
  - the largest N held at >= 59 frames a second (doubling, then bisection);
  - CPU milliseconds per frame of the main thread at N = --cpu-n (the
    engine's simulation thread is reported beside it, per tick).

Frame times come from the engine's opt-in trace (QBK_PACING_TRACE): the
performance-counter value of every frame the main thread drew. Thread CPU
times are sampled from /proc while the engine runs. SDL's drivers are taken
from the environment (dummy video and the software renderer when nothing is
set) unless --driver names them; the x11 drivers start an Xvfb of their own.
"""
import argparse
import os
import shutil
import signal
import statistics
import subprocess
import sys
import tempfile
import re
import threading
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


def read_more(path, offset):
    """What a growing file holds past `offset`, and the offset after it ("" when it cannot be read)."""
    try:
        with open(path, errors="replace") as f:
            f.seek(offset)
            chunk = f.read()
            return chunk, f.tell()
    except OSError:
        return "", offset


def find_exe(given):
    if given:
        return given
    for candidate in ("build-release/quillbrook", "build/quillbrook"):
        path = os.path.join(ROOT, candidate)
        if os.path.isfile(path):
            return path
    sys.exit("sprites: no engine executable; build one or pass --exe")


DRIVER_ENV = {}  # set by --driver: SDL's variables (and DISPLAY) for every run


def sdl_env(tmp):
    env = dict(os.environ)
    env.update(DRIVER_ENV)
    env.setdefault("SDL_VIDEODRIVER", "dummy")
    env.setdefault("SDL_RENDER_DRIVER", "software")
    env.update({"SDL_AUDIODRIVER": "dummy", "ALSOFT_DRIVERS": "null", "HOME": tmp, "XDG_DATA_HOME": tmp,
                "ASAN_OPTIONS": "detect_leaks=0"})
    return env


def thread_cpu_ns(pid):
    """CPU nanoseconds of the process's main thread and of its simulation thread."""
    main = sim = None
    try:
        for tid in os.listdir(f"/proc/{pid}/task"):
            try:
                with open(f"/proc/{pid}/task/{tid}/schedstat") as f:
                    ns = int(f.read().split()[0])
                with open(f"/proc/{pid}/task/{tid}/comm") as f:
                    comm = f.read().strip()
            except OSError:
                continue
            if int(tid) == pid:
                main = ns
            elif comm == "simulation":
                sim = ns
    except OSError:
        pass
    return main, sim


def sample_cpu(proc, samples, stop):
    """Every 50 ms: (performance-counter time, main thread CPU ns, simulation thread CPU ns)."""
    while not stop.is_set() and proc.poll() is None:
        t = time.clock_gettime_ns(time.CLOCK_MONOTONIC_RAW)
        main, sim = thread_cpu_ns(proc.pid)
        if main is not None:
            samples.append((t, main, sim))
        stop.wait(0.05)


def install_game(tmp, exe, title, main_rb, png="sprite.png"):
    """Lays out a copy of the engine beside a game (tmp/install/game) whose main.rb is `main_rb` and
    whose sprites/sprite.png is the shared `png`; returns the installation directory."""
    install = os.path.join(tmp, "install")
    game = os.path.join(install, "game")
    for d in ("metadata", "app", "sprites"):
        os.makedirs(os.path.join(game, d))
    with open(os.path.join(game, "metadata", "game_metadata.txt"), "w") as f:
        f.write(f"devid=bench\ndevtitle=Bench\ngameid={title.lower()}\ngametitle={title}\nversion=1\n")
    with open(os.path.join(game, "app", "main.rb"), "w") as f:
        f.write(main_rb)
    shutil.copy2(os.path.join(SHARED, png), os.path.join(game, "sprites", "sprite.png"))
    shutil.copy2(exe, os.path.join(install, "quillbrook"))
    font = os.path.join(os.path.dirname(os.path.abspath(exe)), "font.ttf")
    if os.path.isfile(font):
        shutil.copy2(font, os.path.join(install, "font.ttf"))
    return install


def run_engine(exe, n, secs, warmup, size, static, kind="hash"):
    """Runs the engine for warmup + secs seconds; returns (frame counter values, frequency, stderr,
    CPU samples, window size)."""
    with tempfile.TemporaryDirectory(prefix="qbk-sprites-") as tmp:
        main_rb = (MAIN_RB.replace("__N__", str(n)).replace("__SIZE__", str(size))
                   .replace("__STATIC__", "true" if static else "false").replace("__KIND__", kind))
        install = install_game(tmp, exe, "Sprites", main_rb, "sprite.png" if size == 64 else "sprite8.png")
        trace = os.path.join(tmp, "trace.txt")
        env = sdl_env(tmp)
        env["QBK_PACING_TRACE"] = trace
        # A headless window never has keyboard focus: without this the main
        # loop would take the background pause after every frame.
        proc = subprocess.Popen([os.path.join(install, "quillbrook"), "game", "--set", "renderer.background_sleep", "0"],
                                env=env, cwd=tmp,
                                stdout=subprocess.DEVNULL, stderr=subprocess.PIPE)
        samples, stop = [], threading.Event()
        sampler = threading.Thread(target=sample_cpu, args=(proc, samples, stop), daemon=True)
        sampler.start()
        # Start-up (boot, the first ticks building N sprites) is not measured:
        # the clock starts at the first drawn frame, read from the trace. The
        # run lasts until the game's script has loaded (the log says so; a
        # busy machine or OpenGL can take seconds) plus the warm-up and the
        # measurement.
        deadline = time.time() + warmup + 6 * secs + 60
        log = os.path.join(install, "logs", "sprites.log")
        while time.time() < deadline - warmup - secs - 2.0 and proc.poll() is None:
            try:
                with open(log, errors="replace") as f:
                    if "Loaded app/main.rb" in f.read():
                        break
            except OSError:
                pass
            time.sleep(0.05)
        time.sleep(max(0.0, min(warmup + secs + 1.0, deadline - time.time())))
        stop.set()
        sampler.join()
        proc.send_signal(signal.SIGTERM)
        try:
            _, err = proc.communicate(timeout=max(5.0, deadline - time.time()))
        except subprocess.TimeoutExpired:
            proc.kill()
            proc.communicate()
            return [], 0, "the engine did not stop", [], None
        freq, frames = 0, []
        if os.path.isfile(trace):
            with open(trace) as f:
                for line in f:
                    kind_, value = line.split()
                    if kind_ == "frequency":
                        freq = int(value)
                    elif kind_ == "frame":
                        frames.append(int(value))
        window = None
        if os.path.isfile(log):
            with open(log, errors="replace") as f:
                m = re.search(r"Window size: (\d+)x(\d+)", f.read())
                if m:
                    window = (int(m.group(1)), int(m.group(2)))
        return frames, freq, err.decode(errors="replace"), samples, window


def cpu_between(samples, index, t0, t1):
    """CPU nanoseconds of one thread between two counter times, interpolated between samples."""
    pts = [(t, v) for t, v in ((x[0], x[1 + index]) for x in samples) if v is not None]
    if len(pts) < 2 or t0 < pts[0][0] or t1 > pts[-1][0]:
        return None

    def at(t):
        for (ta, va), (tb, vb) in zip(pts, pts[1:]):
            if ta <= t <= tb:
                return va + (vb - va) * ((t - ta) / (tb - ta) if tb > ta else 0.0)
        return None

    a, b = at(t0), at(t1)
    return None if a is None or b is None else b - a


def measure_engine(exe, n, secs, warmup, size, static, early_fail=0.0, kind="hash"):
    # With an early-fail rate, one measured second decides whether the full run is worth it.
    if early_fail:
        r = summarise(n, *run_engine(exe, n, 1.0, warmup, size, static, kind), warmup, 1.0)
        if r.get("fps", 0.0) < 0.8 * early_fail:
            r["early"] = 1
            return r
    return summarise(n, *run_engine(exe, n, secs, warmup, size, static, kind), warmup, secs)


def summarise(n, frames, freq, err, samples, window, warmup, secs):
    r = summarise_frames(n, frames, freq, warmup, secs, err)
    if window:
        r["window"] = window
    if r.get("frames", 0) >= 2 and freq:
        t0 = frames[0] + int(warmup * freq)
        t1 = t0 + int(secs * freq)
        scale = 1e9 / freq  # counter ticks to nanoseconds
        main = cpu_between(samples, 0, t0 * scale, t1 * scale)
        sim = cpu_between(samples, 1, t0 * scale, t1 * scale)
        if main is not None:
            r["cpu_ms_per_frame"] = main / 1e6 / r["frames"]
        if sim is not None:
            r["sim_cpu_ms_per_tick"] = sim / 1e6 / (60.0 * secs)
    return r


def summarise_frames(n, frames, freq, warmup, secs, err):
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
    if "cpu_ms_per_frame" in r:
        text += f" cpu_ms_per_frame={r['cpu_ms_per_frame']:.3f}"
    if "sim_cpu_ms_per_tick" in r:
        text += f" sim_cpu_ms_per_tick={r['sim_cpu_ms_per_tick']:.3f}"
    if "window" in r:
        text += f" window={r['window'][0]}x{r['window'][1]}"
    if r.get("early"):
        text += " early=1"
    return text


def build_reference(tmp):
    out = os.path.join(tmp, "spritebench")
    cflags = subprocess.run(["pkg-config", "--cflags", "--libs", "sdl2"], capture_output=True, text=True,
                            check=True).stdout.split()
    subprocess.run(["cc", "-O2", os.path.join(SHARED, "spritebench.c"), *cflags, "-lm", "-o", out], check=True)
    return out


def measure_reference(prog, n, secs, warmup, size, static, early_fail=0.0, window=None):
    with tempfile.TemporaryDirectory(prefix="qbk-ref-") as tmp:
        png = os.path.join(SHARED, "sprite.png" if size == 64 else "sprite8.png")
        cmd = [prog, "--n", str(n), "--secs", str(secs), "--warmup", str(warmup), "--sprite", png]
        if window and window != (1280, 720):
            cmd += ["--w", str(window[0]), "--h", str(window[1]), "--logical", "1280", "720"]
        if static:
            cmd.append("--static")
        if early_fail:
            cmd += ["--early-fail", str(early_fail)]
        p = subprocess.run(cmd, env=sdl_env(tmp), capture_output=True, text=True,
                           timeout=warmup + 6 * secs + 60)
    for line in p.stdout.splitlines():
        if line.startswith("RESULT "):
            kv = dict(item.split("=", 1) for item in line.split()[1:] if "=" in item)
            return {"n": n, "fps": float(kv.get("fps", 0) or 0), "line": line,
                    "cpu_ms_per_frame": float(kv.get("cpu_ms_per_frame", "nan"))}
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
    ap.add_argument("--driver", choices=("env", "dummy", "x11-software", "x11-opengl", "all"), default="env",
                    help="SDL drivers for --search (env: as the environment says, dummy/software by default)")
    ap.add_argument("--cpu-n", type=int, default=1000, help="N for the CPU-per-frame comparison")
    ap.add_argument("--kind", choices=("hash", "attr"), default="hash",
                    help="sprites as Hashes (default) or as objects including AttrSprite")
    args = ap.parse_args()
    exe = find_exe(args.exe)

    if not args.search:
        r = measure_engine(exe, args.n, args.secs, args.warmup, args.size, args.static, args.early_fail, args.kind)
        print(result_line(r, f"quillbrook-{args.kind}"))
        return

    drivers = ["dummy", "x11-software", "x11-opengl"] if args.driver == "all" else [args.driver]
    with tempfile.TemporaryDirectory(prefix="qbk-refbuild-") as tmp:
        ref = build_reference(tmp)
        for driver in drivers:
            with driver_env(driver):
                search_driver(args, exe, ref, driver)


DRIVERS = {
    "dummy": {"SDL_VIDEODRIVER": "dummy", "SDL_RENDER_DRIVER": "software"},
    "x11-software": {"SDL_VIDEODRIVER": "x11", "SDL_RENDER_DRIVER": "software"},
    "x11-opengl": {"SDL_VIDEODRIVER": "x11", "SDL_RENDER_DRIVER": "opengl"},
}


class driver_env:
    """SDL's variables for one driver; the x11 drivers get an Xvfb of their own."""

    def __init__(self, driver):
        self.driver = driver
        self.server = None

    def __enter__(self):
        DRIVER_ENV.clear()
        if self.driver == "env":
            return self
        DRIVER_ENV.update(DRIVERS[self.driver])
        if self.driver.startswith("x11"):
            xvfb = shutil.which("Xvfb")
            if not xvfb:
                sys.exit("sprites: Xvfb is not installed (scripts/setup installs it)")
            display = f":{90 + os.getpid() % 7}"
            self.server = subprocess.Popen([xvfb, display, "-screen", "0", "1920x1080x24", "-nolisten", "tcp"],
                                           stdout=subprocess.DEVNULL, stderr=subprocess.DEVNULL)
            time.sleep(1.0)
            DRIVER_ENV["DISPLAY"] = display
        return self

    def __exit__(self, *exc):
        DRIVER_ENV.clear()
        if self.server:
            self.server.terminate()
            self.server.wait(timeout=10)


def search_driver(args, exe, ref, driver):
    # The engine's window on this driver (from its log), which the plain program then uses too.
    probe = measure_engine(exe, 100, 0.5, 0.5, args.size, args.static, 0.0, args.kind)
    window = probe.get("window", (1280, 720))
    print(f"{driver}: engine window {window[0]}x{window[1]}", file=sys.stderr)
    engines, refs = [], []
    for _ in range(args.repeat):
        print("reference:", file=sys.stderr)
        refs.append(search(lambda n: measure_reference(ref, n, args.secs, args.warmup, args.size, args.static,
                                                       59.0, window)["fps"]))
        print("engine:", file=sys.stderr)
        engines.append(search(lambda n: measure_engine(exe, n, args.secs, args.warmup, args.size, args.static,
                                                       59.0, args.kind).get("fps", 0.0)))
    e, r = statistics.median(engines), statistics.median(refs)
    ratio = e / r if r else float("nan")
    print(f"SEARCH driver={driver} window={window[0]}x{window[1]} size={args.size} kind={args.kind} "
          f"engine_n={e} reference_n={r} ratio={ratio:.3f} runs={args.repeat}", flush=True)

    # CPU of the main thread per frame at one N, both programs alternately.
    e_cpu, r_cpu, sim_cpu, e_fps, r_fps = [], [], [], [], []
    for _ in range(args.repeat):
        rr = measure_reference(ref, args.cpu_n, args.secs, args.warmup, args.size, args.static, 0.0, window)
        r_cpu.append(rr["cpu_ms_per_frame"])
        r_fps.append(rr["fps"])
        er = measure_engine(exe, args.cpu_n, args.secs, args.warmup, args.size, args.static, 0.0, args.kind)
        e_cpu.append(er.get("cpu_ms_per_frame", float("nan")))
        sim_cpu.append(er.get("sim_cpu_ms_per_tick", float("nan")))
        e_fps.append(er.get("fps", 0.0))
    ec, rc = statistics.median(e_cpu), statistics.median(r_cpu)
    print(f"CPU driver={driver} n={args.cpu_n} engine_main_ms_per_frame={ec:.3f} reference_ms_per_frame={rc:.3f} "
          f"ratio={ec / rc if rc else float('nan'):.3f} engine_sim_ms_per_tick={statistics.median(sim_cpu):.3f} "
          f"engine_fps={statistics.median(e_fps):.1f} reference_fps={statistics.median(r_fps):.1f} "
          f"runs={args.repeat}", flush=True)


if __name__ == "__main__":
    main()
