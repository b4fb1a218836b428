#!/usr/bin/env python3
"""Load test of the built-in HTTP server: runs the real executable headless
with a game whose tick answers every request, then keeps a number of
concurrent loopback connections busy (each sends one HTTP/1.0 request, reads
the answer to the close, and starts over) until a number of requests is done.

Reports requests per second, the p50 and p99 of the request latency, the
errors (refused, reset, timed out, or an answer that is not the game's), and
the engine's resident memory before the load, at its peak during the load and
a few seconds after it.

Usage: bench/http_load.py [--exe PATH] [--connections N] [--requests N]
                          [--processes N] [--settle SECONDS]

The executable defaults to build-release/quillbrook, else build/quillbrook.
Only 127.0.0.1 is used.
"""
import argparse
import asyncio
import multiprocessing
import os
import shutil
import signal
import socket
import subprocess
import sys
import tempfile
import threading
import time

ROOT = os.path.dirname(os.path.dirname(os.path.abspath(__file__)))
GAME = """
def tick args
  args.inputs.http_requests.each do |req|
    req.respond 200, "ok #{req.uri}\\n", { "Content-Type" => "text/plain" }
  end
end
"""


def percentile(sorted_values, p):
    if not sorted_values:
        return float("nan")
    k = (len(sorted_values) - 1) * p / 100.0
    lo = int(k)
    hi = min(lo + 1, len(sorted_values) - 1)
    return sorted_values[lo] + (sorted_values[hi] - sorted_values[lo]) * (k - lo)


def free_port():
    s = socket.socket()
    s.bind(("127.0.0.1", 0))
    port = s.getsockname()[1]
    s.close()
    return port


def cpu_seconds(pid):
    try:
        with open("/proc/%d/stat" % pid) as f:
            fields = f.read().rsplit(")", 1)[1].split()
        return (int(fields[11]) + int(fields[12])) / os.sysconf("SC_CLK_TCK")
    except (OSError, IndexError, ValueError):
        return 0.0


def rss_kib(pid):
    try:
        with open("/proc/%d/status" % pid) as f:
            for line in f:
                if line.startswith("VmRSS:"):
                    return int(line.split()[1])
    except OSError:
        pass
    return 0


async def client(port, quota, latencies, errors, counter):
    while counter[0] < quota:
        counter[0] += 1
        n = counter[0]
        start = time.perf_counter()
        try:
            reader, writer = await asyncio.wait_for(asyncio.open_connection("127.0.0.1", port), 10)
            writer.write(b"GET /r%d HTTP/1.0\r\nHost: 127.0.0.1\r\n\r\n" % n)
            data = await asyncio.wait_for(reader.read(-1), 10)
            writer.close()
            if data.startswith(b"HTTP/1.0 200 ") and data.endswith(b"ok /r%d\n" % n):
                latencies.append(time.perf_counter() - start)
            else:
                errors.append("bad answer")
        except Exception as e:  # refused, reset, timed out
            errors.append(type(e).__name__)


def load_process(port, connections, quota, out):
    async def run():
        latencies, errors, counter = [], [], [0]
        await asyncio.gather(*(client(port, quota, latencies, errors, counter) for _ in range(connections)))
        return latencies, errors
    latencies, errors = asyncio.run(run())
    out.put((latencies, errors))


def main():
    ap = argparse.ArgumentParser(description=__doc__, formatter_class=argparse.RawDescriptionHelpFormatter)
    ap.add_argument("--exe")
    ap.add_argument("--connections", type=int, default=300)
    ap.add_argument("--requests", type=int, default=12000)
    ap.add_argument("--processes", type=int, default=3)
    ap.add_argument("--settle", type=float, default=3.0)
    args = ap.parse_args()

    exe = args.exe
    if not exe:
        for candidate in ("build-release/quillbrook", "build/quillbrook"):
            if os.path.isfile(os.path.join(ROOT, candidate)):
                exe = os.path.join(ROOT, candidate)
                break
    if not exe or not os.path.isfile(exe):
        sys.exit("http_load: no engine executable; build one or pass --exe")

    port = free_port()
    with tempfile.TemporaryDirectory(prefix="qbk-httpload-") as tmp:
        install = os.path.join(tmp, "install")
        game = os.path.join(install, "game")
        os.makedirs(os.path.join(game, "metadata"))
        os.makedirs(os.path.join(game, "app"))
        with open(os.path.join(game, "metadata", "game_metadata.txt"), "w") as f:
            f.write("devid=bench\ndevtitle=Bench\ngameid=httpload\ngametitle=HTTP load\nversion=1\n")
        with open(os.path.join(game, "metadata", "cvars.txt"), "w") as f:
            f.write("webserver.enabled=true\nwebserver.port=%d\nlog.level=info\n" % port)
        with open(os.path.join(game, "app", "main.rb"), "w") as f:
            f.write(GAME)
        shutil.copy(exe, os.path.join(install, "quillbrook"))
        # The engine does not start without its default font beside it.
        shutil.copy(os.path.join(os.path.dirname(exe), "font.ttf"), os.path.join(install, "font.ttf"))
        env = dict(os.environ, SDL_VIDEODRIVER="dummy", SDL_AUDIODRIVER="dummy", SDL_RENDER_DRIVER="software",
                   ALSOFT_DRIVERS="null", HOME=tmp, XDG_DATA_HOME=tmp)
        env.pop("DISPLAY", None)
        proc = subprocess.Popen([os.path.join(install, "quillbrook"), game], cwd=install, env=env,
                                stdout=subprocess.DEVNULL, stderr=subprocess.DEVNULL)
        try:
            deadline = time.time() + 30
            while time.time() < deadline:
                try:
                    socket.create_connection(("127.0.0.1", port), 1).close()
                    break
                except OSError:
                    time.sleep(0.1)
            else:
                sys.exit("http_load: the engine's server never came up")
            time.sleep(1.0)
            rss_before = rss_kib(proc.pid)

            peak = [rss_before]
            sampling = [True]

            def sample():
                while sampling[0]:
                    peak[0] = max(peak[0], rss_kib(proc.pid))
                    time.sleep(0.05)
            sampler = threading.Thread(target=sample)
            sampler.start()

            out = multiprocessing.Queue()
            per = args.connections // args.processes
            quota = args.requests // args.processes
            workers = [multiprocessing.Process(target=load_process, args=(port, per, quota, out))
                       for _ in range(args.processes)]
            begin = time.perf_counter()
            cpu_begin = cpu_seconds(proc.pid)
            for w in workers:
                w.start()
            latencies, errors = [], []
            for _ in workers:
                lat, err = out.get(timeout=600)
                latencies += lat
                errors += err
            elapsed = time.perf_counter() - begin
            cpu_used = cpu_seconds(proc.pid) - cpu_begin
            for w in workers:
                w.join()
            sampling[0] = False
            sampler.join()

            time.sleep(args.settle)
            rss_after = rss_kib(proc.pid)
        finally:
            proc.send_signal(signal.SIGTERM)
            try:
                proc.wait(timeout=30)
            except subprocess.TimeoutExpired:
                proc.kill()

    latencies.sort()
    done = len(latencies) + len(errors)
    print("connections: %d   requests: %d   in %.2f s" % (per * args.processes, done, elapsed))
    print("requests/s: %.0f" % (done / elapsed))
    print("latency p50: %.1f ms   p99: %.1f ms   max: %.1f ms" % (
        percentile(latencies, 50) * 1000, percentile(latencies, 99) * 1000,
        (latencies[-1] if latencies else float("nan")) * 1000))
    kinds = {}
    for e in errors:
        kinds[e] = kinds.get(e, 0) + 1
    print("errors: %d %s" % (len(errors), kinds if kinds else ""))
    print("engine CPU during the load: %.2f s (%.0f us per request); machine load average %.1f" % (
        cpu_used, cpu_used / max(done, 1) * 1e6, os.getloadavg()[0]))
    print("engine RSS: before %d KiB, peak during %d KiB, %.0f s after %d KiB" % (
        rss_before, peak[0], args.settle, rss_after))
    print("engine exit code: %s" % proc.returncode)


if __name__ == "__main__":
    main()
