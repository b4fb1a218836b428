// The console's queue (outqueue.h): one lane per descriptor (a ring of
// bytes allocated when first used, and the segments, kind and length, over
// it), and the writer thread that serves the lanes in turn, so a stream
// nobody reads holds back only its own bytes. The mutex guards the lanes and
// the flags; it is never held across a write or a wait for a reader, so a
// push to a pipe or a terminal waits at most for a memcpy of someone else's
// push. A push to a file waits (on `room`) for the writer, and the writer
// does not end while such a push waits. A lane whose writes failed keeps
// what it held, untouched by the writer, for the stop to count.
#include "engine/core/outqueue.h"

#include <SDL.h>
#include <errno.h>
#include <poll.h>
#include <unistd.h>

#include <algorithm>
#include <chrono>
#include <condition_variable>
#include <cstring>
#include <deque>
#include <mutex>
#include <thread>
#include <vector>

#include "engine/platform/console.h"

namespace {

// Few writes alternate kinds; each change costs a segment.
constexpr size_t k_max_segments = 65536;
// How long one wait for room lasts before the writer looks again.
constexpr int k_wait_slice_ms = 50;
// Standard output and standard error, or a test's descriptor.
constexpr int k_lanes = 2;

struct Segment {
  OutqueueKind kind;
  size_t length;
  OutqueueNote note;  // what a notice says
};

using Clock = std::chrono::steady_clock;

// One descriptor's queue: its bytes in a ring of OUTQUEUE_BOUND, its
// segments over them. A lane without bytes can be taken by another
// descriptor.
struct Lane {
  int fd = -1;
  char* ring = nullptr;
  size_t head = 0;  // the oldest queued byte
  size_t used = 0;
  std::deque<Segment> segments;
  int error = 0;                // the errno of the write that failed: the lane takes nothing more
  bool takes_all = false;       // a file or /dev/null: pushes wait for room, the grace does not end it
  bool handed_line_end = true;  // the last byte handed over ended a line (or none was)
};

struct OutQueue {
  std::mutex mutex;
  std::condition_variable wake;  // for the writer: bytes came, or the stop
  std::condition_variable room;  // for pushes to a file: the writer moved bytes
  std::thread writer;
  bool running = false;
  bool stopping = false;
  bool abandoned = false;  // the process ends at once: nothing waits, nothing more is taken
  int waiting_pushes = 0;  // pushes waiting for room: the writer does not end meanwhile
  Clock::time_point deadline;
  Lane lanes[k_lanes];
};

// Never destroyed: see the storage rule in outqueue.h.
OutQueue& g_q = *new OutQueue;

// Bytes the writer can still hand over (a failed lane's wait for the stop).
bool anything_to_write_locked() {
  for (const Lane& lane : g_q.lanes)
    if (lane.used > 0 && lane.error == 0) return true;
  return false;
}

// Bytes the writer must hand over whatever the grace says: a file's.
bool file_bytes_queued_locked() {
  for (const Lane& lane : g_q.lanes)
    if (lane.used > 0 && lane.takes_all && lane.error == 0) return true;
  return false;
}

// Takes `n` bytes off the lane's front segment; true when that ended it.
bool consume_locked(Lane& lane, size_t n) {
  lane.head = (lane.head + n) % OUTQUEUE_BOUND;
  lane.used -= n;
  Segment& front = lane.segments.front();
  front.length -= n;
  if (front.length > 0) return false;
  lane.segments.pop_front();
  return true;
}

Lane* find_lane_locked(int fd) {
  for (Lane& lane : g_q.lanes)
    if (lane.fd == fd) return &lane;
  return nullptr;
}

// The lane of descriptor fd, or a free one for it; null when there is none.
// A lane set up for a descriptor looks once at what the descriptor is.
Lane* lane_for_locked(int fd) {
  if (Lane* lane = find_lane_locked(fd)) return lane;
  for (Lane& lane : g_q.lanes) {
    if (lane.used > 0) continue;
    if (!lane.ring) lane.ring = static_cast<char*>(SDL_malloc(OUTQUEUE_BOUND));
    if (!lane.ring) return nullptr;
    lane.fd = fd;
    lane.head = 0;
    lane.segments.clear();
    lane.error = 0;
    lane.takes_all = console_always_takes(fd);
    lane.handed_line_end = true;
    return &lane;
  }
  return nullptr;
}

// Writes what the descriptor takes without waiting. Bytes written, 0 when
// it has no room now, -1 (errno set) when it takes nothing more.
ssize_t write_now(int fd, const char* bytes, size_t n) {
  for (;;) {
    ssize_t wrote = console_write_nowait(fd, bytes, n);
    if (wrote >= 0) return wrote;
    if (errno == EINTR) continue;
    return errno == EAGAIN || errno == EWOULDBLOCK ? 0 : -1;
  }
}

// One pass over the lanes (only those of files when `files_only`): each
// hands its oldest piece to its descriptor. True when any byte moved (or a
// lane failed). The mutex is released around each write: pushes only fill
// the free part of a ring, so the bytes being written stay put, and a lane
// with bytes keeps its descriptor.
bool write_pass(std::unique_lock<std::mutex>& lock, bool files_only) {
  bool moved = false;
  for (Lane& lane : g_q.lanes) {
    if (lane.used == 0 || lane.error != 0 || (files_only && !lane.takes_all) || g_q.abandoned) continue;
    const size_t piece = std::min(lane.segments.front().length, OUTQUEUE_BOUND - lane.head);
    const int fd = lane.fd;
    const char* bytes = lane.ring + lane.head;
    lock.unlock();
    const ssize_t wrote = write_now(fd, bytes, piece);
    const int error = errno;
    lock.lock();
    if (wrote < 0) {
      lane.error = error != 0 ? error : EIO;
      moved = true;
    } else if (wrote > 0) {
      lane.handed_line_end = bytes[wrote - 1] == '\n';
      consume_locked(lane, static_cast<size_t>(wrote));
      moved = true;
    }
  }
  if (moved) g_q.room.notify_all();
  return moved;
}

// Waits up to wait_ms for room on any descriptor that has bytes waiting.
void wait_for_room(std::unique_lock<std::mutex>& lock, int wait_ms, bool* spun) {
  pollfd fds[k_lanes];
  nfds_t count = 0;
  for (const Lane& lane : g_q.lanes)
    if (lane.used > 0 && lane.error == 0) fds[count++] = pollfd{lane.fd, POLLOUT, 0};
  if (count == 0) return;
  lock.unlock();
  // A terminal can say it has room and then take nothing: do not spin on it.
  if (*spun) SDL_Delay(static_cast<uint32_t>(std::min(wait_ms, 5)));
  *spun = poll(fds, count, wait_ms) > 0;
  lock.lock();
}

void writer_main() {
  bool spun = false;
  std::unique_lock lock(g_q.mutex);
  for (;;) {
    // While a push to a file waits for room, the writer stays for the bytes
    // it still has to queue.
    g_q.wake.wait(lock, [] {
      return anything_to_write_locked() || (g_q.stopping && g_q.waiting_pushes == 0) || g_q.abandoned;
    });
    if (g_q.abandoned || !anything_to_write_locked()) break;  // stopping, and everything is handed over
    int wait_ms = k_wait_slice_ms;
    bool files_only = false;
    if (g_q.stopping) {
      const auto left = std::chrono::duration_cast<std::chrono::milliseconds>(g_q.deadline - Clock::now()).count();
      if (left <= 0) {
        // The grace is over: the rest for pipes and terminals is the
        // stopper's to drop; a file still gets all of it.
        if (!file_bytes_queued_locked()) {
          if (g_q.waiting_pushes == 0) break;
          g_q.wake.wait_for(lock, std::chrono::milliseconds(k_wait_slice_ms));
          continue;
        }
        files_only = true;
      } else {
        wait_ms = static_cast<int>(std::min<long long>(left, k_wait_slice_ms));
      }
    }
    if (write_pass(lock, files_only)) {
      spun = false;
      continue;
    }
    wait_for_room(lock, wait_ms, &spun);
  }
  g_q.room.notify_all();
}

// Appends bytes to the lane's ring as (part of) a segment of `kind`.
void append_locked(Lane& lane, OutqueueKind kind, const char* bytes, size_t take, const OutqueueNote* note) {
  Segment* back = lane.segments.empty() ? nullptr : &lane.segments.back();
  const bool joins = !note && back && back->kind == kind && kind != OUTQUEUE_NOTICE;
  const size_t tail = (lane.head + lane.used) % OUTQUEUE_BOUND;
  const size_t first = std::min(take, OUTQUEUE_BOUND - tail);
  std::memcpy(lane.ring + tail, bytes, first);
  if (take > first) std::memcpy(lane.ring, bytes + first, take - first);
  const bool was_empty = !anything_to_write_locked();
  lane.used += take;
  if (joins)
    back->length += take;
  else
    lane.segments.push_back(Segment{kind, take, note ? *note : OutqueueNote{}});
  if (was_empty) g_q.wake.notify_one();
}

bool room_for_segment_locked(const Lane& lane, OutqueueKind kind, bool notice) {
  if (lane.segments.size() < k_max_segments) return true;
  return !notice && lane.segments.back().kind == kind;
}

// Pushes (see outqueue_push); a notice goes whole or not at all.
ptrdiff_t push(int fd, OutqueueKind kind, const char* bytes, size_t n, const OutqueueNote* note) {
  std::unique_lock lock(g_q.mutex);
  size_t taken = 0;
  for (;;) {
    if (!g_q.running) return taken > 0 ? static_cast<ptrdiff_t>(taken) : OUTQUEUE_NOT_RUNNING;
    if (g_q.abandoned) return taken > 0 ? static_cast<ptrdiff_t>(taken) : OUTQUEUE_GONE;
    Lane* lane = lane_for_locked(fd);
    if (!lane) return static_cast<ptrdiff_t>(taken);
    if (lane->error != 0) return taken > 0 ? static_cast<ptrdiff_t>(taken) : OUTQUEUE_GONE;
    const size_t room = OUTQUEUE_BOUND - lane->used;
    size_t take = std::min(n - taken, room);
    if (note && take < n) take = 0;
    if (take > 0 && room_for_segment_locked(*lane, kind, note != nullptr)) {
      append_locked(*lane, kind, bytes + taken, take, note);
      taken += take;
    }
    if (taken == n || !lane->takes_all) return static_cast<ptrdiff_t>(taken);
    // A file takes everything: wait for the writer to make room.
    const size_t used = lane->used;
    const size_t segments = lane->segments.size();
    ++g_q.waiting_pushes;
    g_q.room.wait(lock, [&] {
      Lane* now = find_lane_locked(fd);
      return !g_q.running || g_q.abandoned || !now || now->error != 0 || now->used < used ||
             now->segments.size() < segments;
    });
    --g_q.waiting_pushes;
    if (g_q.stopping) g_q.wake.notify_one();
  }
}

}  // namespace

bool outqueue_start() {
  std::lock_guard lock(g_q.mutex);
  if (g_q.running) return true;
  if (g_q.abandoned) return false;
  g_q.stopping = false;
  try {
    g_q.writer = std::thread(writer_main);
  } catch (...) {
    return false;
  }
  g_q.running = true;
  return true;
}

bool outqueue_running() {
  std::lock_guard lock(g_q.mutex);
  return g_q.running;
}

ptrdiff_t outqueue_push(int fd, OutqueueKind kind, const char* bytes, size_t n) {
  return push(fd, kind, bytes, n, nullptr);
}

ptrdiff_t outqueue_push_notice(int fd, const char* bytes, size_t n, OutqueueNote note) {
  return push(fd, OUTQUEUE_NOTICE, bytes, n, &note);
}

int outqueue_error(int fd) {
  std::lock_guard lock(g_q.mutex);
  const Lane* lane = find_lane_locked(fd);
  return lane ? lane->error : 0;
}

void outqueue_wait_written(int fd) {
  std::unique_lock lock(g_q.mutex);
  Lane* lane = find_lane_locked(fd);
  if (!g_q.running || !lane || !lane->takes_all) return;
  g_q.room.wait(lock, [&] {
    Lane* now = find_lane_locked(fd);
    return !g_q.running || g_q.abandoned || !now || now->error != 0 || now->used == 0;
  });
}

void outqueue_stop(uint32_t grace_ms, OutqueueDropped dropped) {
  {
    std::lock_guard lock(g_q.mutex);
    if (!g_q.running || g_q.stopping || g_q.abandoned) return;
    g_q.stopping = true;
    g_q.deadline = Clock::now() + std::chrono::milliseconds(grace_ms);
  }
  g_q.wake.notify_one();
  g_q.writer.join();
  // The writer has ended: take what it left, so that pushes from here on go
  // straight to their descriptor and the callback runs without the mutex.
  // A file's last bytes (queued after the writer's last look) are written
  // here, before any later push can go straight to it (not when the process
  // is ending at once meanwhile).
  Lane left[k_lanes];
  {
    std::lock_guard lock(g_q.mutex);
    for (int i = 0; i < k_lanes; ++i) {
      Lane& lane = g_q.lanes[i];
      while (lane.used > 0 && lane.takes_all && lane.error == 0 && !g_q.abandoned) {
        const size_t piece = std::min(lane.segments.front().length, OUTQUEUE_BOUND - lane.head);
        const ssize_t wrote = write_now(lane.fd, lane.ring + lane.head, piece);
        if (wrote < 0) lane.error = errno != 0 ? errno : EIO;
        if (wrote <= 0) break;
        lane.handed_line_end = lane.ring[lane.head + static_cast<size_t>(wrote) - 1] == '\n';
        consume_locked(lane, static_cast<size_t>(wrote));
      }
      left[i].fd = lane.fd;
      left[i].ring = lane.ring;
      left[i].head = lane.head;
      left[i].used = lane.used;
      left[i].error = lane.error;
      left[i].handed_line_end = lane.handed_line_end;
      left[i].segments.swap(lane.segments);
      lane = Lane{};
    }
    g_q.stopping = false;
    g_q.running = false;
  }
  g_q.room.notify_all();
  for (Lane& lane : left) {
    bool first = true;
    bool segment_start = true;
    while (lane.used > 0) {
      const Segment& front = lane.segments.front();
      const size_t piece = std::min(front.length, OUTQUEUE_BOUND - lane.head);
      if (dropped) {
        OutqueueLeft p{lane.fd, front.kind, lane.ring + lane.head, piece, segment_start ? front.note : OutqueueNote{},
                       first, lane.handed_line_end, lane.error};
        dropped(p);
      }
      first = false;
      segment_start = consume_locked(lane, piece);
    }
    SDL_free(lane.ring);
  }
}

void outqueue_abandon() {
  {
    std::lock_guard lock(g_q.mutex);
    g_q.abandoned = true;
  }
  g_q.wake.notify_all();
  g_q.room.notify_all();
}

size_t outqueue_queued_bytes() {
  std::lock_guard lock(g_q.mutex);
  size_t used = 0;
  for (const Lane& lane : g_q.lanes) used += lane.used;
  return used;
}
