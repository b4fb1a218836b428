#!/usr/bin/env bash
# The disks on which bench/file_write_bench compares the engine's file writes:
# makes them, checks them, runs the benchmark on one, and takes them down.
# Run as root (loop devices, mounts, a FUSE file system).
#
#   discard    ext4 on a loop device, mounted with -o discard: freeing a file's
#              blocks sends discards, which the loop device turns into holes
#              punched in its image file
#   nodiscard  the same image kind mounted without discard
#   slow       ext4 on a loop device whose every flush waits SLOW_FLUSH_MS
#              (default 10): an fdatasync of new content, which flushes twice
#              (the data, then the journal's commit), takes about 20 ms
#   slow40     the same with 20 ms a flush: fdatasync about 40 ms
#   slow200    the same with 100 ms a flush: fdatasync about 200 ms (a slow
#              card, or a disk busy with another program's writes)
#   small      a 48 MB ext4 image for the cases on a nearly full disk (they
#              fill any small disk with a ballast file up to the free space
#              they need: on the 1 GB ones too, with a bigger one)
#   tmpfs      a tmpfs, the base: no device at all
# The ext4 images are sparse 1 GB files (48 MB for small) made with no
# reserved blocks; the slow ones lie on a small FUSE file system
# (bench/slow_flush_fs.c) that delays each fsync the loop device sends it for a
# flush: the kernels of the machines this was made on have no device-mapper
# (no dm-delay target), and a FUSE file under the loop device delays exactly
# the flushes.
#
# Usage, as root, from the worktree whose build-release/ has the benchmark:
#   cmake -S . -B build-release -G Ninja -DCMAKE_BUILD_TYPE=Release -DQBK_SANITIZE=OFF -DQBK_TESTS=OFF -DQBK_BENCH=ON
#   cmake --build build-release -j 4 --target file_write_bench   # (or scripts/bench file_write_bench)
#   bench/disk_images.sh up                  # makes every disk, prints "name mount-point"
#   bench/disk_images.sh check               # discard reaches the loop device; one fdatasync on each disk
#   out=/var/tmp/qbk-after; mkdir -p $out
#   for round in 1 2; do                     # twice each, the disks taking turns
#     for d in discard nodiscard slow tmpfs; do bench/disk_images.sh run $d > $out/$d-$round.txt 2>&1; done
#     bench/disk_images.sh run small > $out/small-$round.txt 2>&1                   # the nearly full cases
#     bench/disk_images.sh run slow40 --benchmark_filter=17MB > $out/slow40-$round.txt 2>&1
#   done
#   for d in discard nodiscard slow tmpfs; do    # where the writing thread waits
#     QBK_STACKS=1 bench/disk_images.sh run $d --benchmark_filter=GameWithBigSaves > $out/stacks-$d.txt 2>&1
#   done
#   bench/disk_images.sh table $out/*-[12].txt   # the figures, one row a run (Markdown)
#   bench/disk_images.sh down                # unmounts, frees the loop devices, removes the images
# Don't edit this script while it runs: bash reads it as it goes.
# `run DISK [benchmark options]` runs the whole file_write_bench with
# QBK_BENCH_DIR on that disk (QBK_STACKS=1 adds the stacks where the writing
# thread of BM_GameWithBigSaves waits, on standard error). `up`, `check`
# and `down` take disk names too. The state lives in $QBK_DISKS (default
# /var/tmp/qbk-bench-disks): each disk's image, mount point, loop device and
# FUSE process id, so `down` takes down exactly what `up` made.
set -euo pipefail
here="$(cd "$(dirname "$0")" && pwd)"
root="$(cd "$here/.." && pwd)"
state="${QBK_DISKS:-/var/tmp/qbk-bench-disks}"
all_disks=(discard nodiscard slow slow40 slow200 small tmpfs)

die() { echo "disk_images: $*" >&2; exit 1; }
[ "$(id -u)" -eq 0 ] || die "run as root"

# The slow disks need FUSE and a compiler; the rest is in every Debian.
need_packages() {
  local missing=()
  for p in "$@"; do
    dpkg-query -W -f='${Status}' "$p" 2>/dev/null | grep -q "install ok installed" || missing+=("$p")
  done
  if [ ${#missing[@]} -gt 0 ]; then
    echo "disk_images: installing ${missing[*]}" >&2
    export DEBIAN_FRONTEND=noninteractive
    apt-get update -qq
    apt-get install -y -qq --no-install-recommends "${missing[@]}" >/dev/null
  fi
}

mount_point() { echo "$state/$1/mnt"; }

# An ext4 image file of $2 on a loop device, mounted at the disk's mount point
# with options $3. The image is $4 (a path; the default lies in the state).
make_ext4() {
  local disk="$1" size="$2" options="$3" image="${4:-$state/$1/disk.img}"
  local dir="$state/$disk"
  [ -f "$image" ] || truncate -s "$size" "$image"
  local loop
  loop="$(losetup --find --show "$image")"
  echo "$loop" >"$dir/loop"
  mkfs.ext4 -q -F -m 0 -E nodiscard "$loop"
  mkdir -p "$dir/mnt"
  mount -t ext4 -o "$options" "$loop" "$dir/mnt"
}

# A FUSE file system holding the image whose fsyncs wait $2 ms, then ext4 on it.
make_slow() {
  local disk="$1" delay_ms="$2" dir="$state/$1"
  need_packages fuse3 libfuse3-dev pkg-config gcc
  local exe="$state/slow_flush_fs"
  if [ ! -x "$exe" ] || [ "$here/slow_flush_fs.c" -nt "$exe" ]; then
    # shellcheck disable=SC2046
    cc -O2 -Wall -o "$exe" "$here/slow_flush_fs.c" $(pkg-config --cflags --libs fuse3)
  fi
  truncate -s 1G "$dir/backing.img"
  mkdir -p "$dir/fuse"
  "$exe" "$dir/backing.img" "$delay_ms" "$dir/fuse" -f -o max_threads=32 >"$dir/fuse.log" 2>&1 &
  echo $! >"$dir/fuse.pid"
  for _ in $(seq 50); do
    [ -f "$dir/fuse/disk.img" ] && break
    sleep 0.1
  done
  [ -f "$dir/fuse/disk.img" ] || die "the FUSE file system of $disk did not come up (see $dir/fuse.log)"
  make_ext4 "$disk" 1G nodiscard "$dir/fuse/disk.img"
}

up_one() {
  local disk="$1" dir="$state/$1"
  if mountpoint -q "$dir/mnt" 2>/dev/null; then
    echo "$disk $(mount_point "$disk")"
    return
  fi
  mkdir -p "$dir"
  case "$disk" in
    discard) make_ext4 discard 1G discard ;;
    nodiscard) make_ext4 nodiscard 1G nodiscard ;;
    slow) make_slow slow "${SLOW_FLUSH_MS:-10}" ;;
    slow40) make_slow slow40 20 ;;
    slow200) make_slow slow200 100 ;;
    small) make_ext4 small 48M nodiscard ;;
    tmpfs)
      mkdir -p "$dir/mnt"
      mount -t tmpfs -o size=1g tmpfs "$dir/mnt"
      ;;
    *) die "no disk named $disk (${all_disks[*]})" ;;
  esac
  echo "$disk $(mount_point "$disk")"
}

down_one() {
  local disk="$1" dir="$state/$1"
  [ -d "$dir" ] || return 0
  if mountpoint -q "$dir/mnt"; then umount "$dir/mnt"; fi
  if [ -f "$dir/loop" ]; then
    local loop
    loop="$(cat "$dir/loop")"
    if losetup "$loop" 2>/dev/null | grep -q "$dir/"; then losetup -d "$loop"; fi
    rm -f "$dir/loop"
  fi
  if mountpoint -q "$dir/fuse" 2>/dev/null; then umount "$dir/fuse"; fi
  if [ -f "$dir/fuse.pid" ]; then
    local pid
    pid="$(cat "$dir/fuse.pid")"
    for _ in $(seq 50); do
      kill -0 "$pid" 2>/dev/null || break
      sleep 0.1
    done
    if kill -0 "$pid" 2>/dev/null; then kill "$pid"; fi
    rm -f "$dir/fuse.pid"
  fi
  rm -rf "$dir"
}

# Discard: a 64 MB file written, synced and deleted must take its blocks out
# of the image file (a punched hole) and count discards on the loop device.
check_discard() {
  local disk="$1" dir="$state/$1"
  local loop name image
  loop="$(cat "$dir/loop")"
  name="$(basename "$loop")"
  image="$(losetup --noheadings -O BACK-FILE "$loop" | sed 's/ *$//')"
  dd if=/dev/urandom of="$dir/mnt/discard-probe" bs=1M count=64 conv=fsync status=none
  sync -f "$dir/mnt"
  local before_kb before_discards
  before_kb=$(du -k "$image" | cut -f1)
  before_discards=$(awk '{print $14}' "/sys/block/$name/stat")
  rm "$dir/mnt/discard-probe"
  sync -f "$dir/mnt"
  sleep 1
  local after_kb after_discards
  after_kb=$(du -k "$image" | cut -f1)
  after_discards=$(awk '{print $14}' "/sys/block/$name/stat")
  echo "$disk: deleting 64 MB: the image file's blocks $((before_kb / 1024)) MB -> $((after_kb / 1024)) MB;" \
    "$((after_discards - before_discards)) sectors discarded on $name"
}

# One fdatasync of new content (a 4 KB file written anew), the median of 7.
check_fdatasync() {
  local disk="$1"
  python3 - "$(mount_point "$disk")" "$disk" <<'EOF'
import os, sys, time
path = os.path.join(sys.argv[1], "fdatasync-probe")
times = []
for _ in range(7):
    fd = os.open(path, os.O_WRONLY | os.O_CREAT | os.O_TRUNC, 0o644)
    os.write(fd, b"x" * 4096)
    start = time.perf_counter()
    os.fdatasync(fd)
    times.append((time.perf_counter() - start) * 1000)
    os.close(fd)
os.unlink(path)
times.sort()
print("%s: fdatasync of a new 4 KB content: median %.1f ms (min %.1f, max %.1f)" % (sys.argv[2], times[3], times[0], times[-1]))
EOF
}

check_one() {
  local disk="$1"
  mountpoint -q "$(mount_point "$disk")" || die "$disk is not up"
  case "$disk" in
    discard | nodiscard) check_discard "$disk" ;;
  esac
  check_fdatasync "$disk"
}

run_one() {
  local disk="$1"
  shift
  local mnt
  mnt="$(mount_point "$disk")"
  mountpoint -q "$mnt" || die "$disk is not up: bench/disk_images.sh up $disk"
  local exe="${QBK_FILE_WRITE_BENCH:-$root/build-release/bench/file_write_bench}"
  [ -x "$exe" ] || die "no $exe: scripts/bench file_write_bench builds it"
  local args=("$@")
  if [ "$disk" = small ] && [ ${#args[@]} -eq 0 ]; then args=(--benchmark_filter='NearlyFull|17MB'); fi
  echo "== file_write_bench on $disk ($mnt), $(git -C "$root" rev-parse --short HEAD 2>/dev/null || echo '?'), $(date -u +%FT%TZ), load $(cut -d' ' -f1-3 /proc/loadavg)"
  QBK_BENCH_DIR="$mnt" QBK_BENCH_STACKS="${QBK_STACKS:-0}" "$exe" "${args[@]}"
}

# A Markdown table of the main figures of `run` outputs, one row a file.
table() {
  python3 - "$@" <<'EOF'
import re, sys
scale = {"": 1, "k": 1e3, "M": 1e6, "G": 1e9, "m": 1e-3, "u": 1e-6, "n": 1e-9}
unit_us = {"ns": 1e-3, "us": 1, "ms": 1e3, "s": 1e6}
def fmt(v, digits=1):
    return "-" if v is None else f"{v:.{digits}f}"
print("| run | disk | game tick writes p50 / p95 ms | ticks in 15 s | game hidden peak files / MB | game quit s | game blocked % | 17 MB free: failed 1/tick (of 100), 3/tick (of 300) | 14 KB replace µs | 1,000 files: ticks/s, hidden peak, quit s | 1 MB x1,000: hidden peak, quit s | nearly full: failed of 600 |")
print("|---|---|---|---|---|---|---|---|---|---|---|---|")
for path in sys.argv[1:]:
    disk, rows = "?", {}
    for line in open(path, errors="replace"):
        m = re.match(r"== file_write_bench on (\S+)", line)
        if m:
            disk = m.group(1)
        if not line.startswith("BM_"):
            continue
        fields = line.split()
        counters = {k: float(v) * scale[u] for k, v, u in re.findall(r"(\w+)=([-\d.e+]+)([kMGmun]?)(?![\w/])", line)}
        if len(fields) > 2 and fields[2] in unit_us:
            counters["time_us"] = float(fields[1]) * unit_us[fields[2]]
        rows[fields[0].split("/iterations")[0]] = counters
    g = rows.get("BM_GameWithBigSaves", {})
    one, three = rows.get("BM_BigSaveWith17MBFree/1", {}), rows.get("BM_BigSaveWith17MBFree/3", {})
    t, big = rows.get("BM_ThousandFilesEveryTick", {}), rows.get("BM_RewriteOneBigFile", {})
    replace = rows.get("BM_ReplaceWholeFile/14336", {}).get("time_us")
    cells = [
        path.rsplit("/", 1)[-1], disk,
        f"{fmt(g.get('work_p50_ms'))} / {fmt(g.get('work_p95_ms'))}", fmt(g.get("ticks_in_15s"), 0),
        f"{fmt(g.get('hidden_peak'), 0)} / {fmt(g.get('hidden_peak_MB'))}", fmt(g.get("quit_s"), 2), fmt(g.get("blocked_pct"), 0),
        f"{fmt(one.get('failed_writes'), 0)}, {fmt(three.get('failed_writes'), 0)}", fmt(replace, 0),
        f"{fmt(t.get('ticks_per_s'))}, {fmt(t.get('hidden_peak'), 0)}, {fmt(t.get('quit_s'), 2)}",
        f"{fmt(big.get('hidden_peak'), 0)}, {fmt(big.get('quit_s'), 2)}",
        fmt(rows.get("BM_NearlyFullDisk", {}).get("failed_of_600"), 0),
    ]
    print("| " + " | ".join(cells) + " |")
EOF
}

command="${1:-}"
[ $# -gt 0 ] && shift
case "$command" in
  up)
    mkdir -p "$state"
    for d in "${@:-${all_disks[@]}}"; do up_one "$d"; done
    ;;
  check)
    for d in "${@:-${all_disks[@]}}"; do check_one "$d"; done
    ;;
  run)
    [ $# -ge 1 ] || die "run DISK [benchmark options]"
    run_one "$@"
    ;;
  down)
    for d in "${@:-${all_disks[@]}}"; do down_one "$d"; done
    if [ $# -eq 0 ]; then
      rm -f "$state/slow_flush_fs"
      rmdir "$state" 2>/dev/null || true
    fi
    ;;
  table)
    [ $# -ge 1 ] || die "table FILE..."
    table "$@"
    ;;
  list)
    for d in "${all_disks[@]}"; do
      if mountpoint -q "$(mount_point "$d")" 2>/dev/null; then echo "$d $(mount_point "$d")"; fi
    done
    ;;
  *)
    sed -n '2,/^set -euo/p' "$0" | sed '$d; s/^# \{0,1\}//'
    exit 2
    ;;
esac
