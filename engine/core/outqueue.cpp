// The console's queue (outqueue.h): one lane per descriptor (a ring of
// bytes allocated when first used, and the segments, kind and length, over
// it), and the writer thread that serves the lanes in turn, so a stream
// nobody reads holds back only its own bytes. The mutex guards the lanes and
// the flags; it is never held across a write or a wait, so a push waits at
// most for a memcpy of someone else's push.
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
  bool gone = false;  // the reader went away
};

struct OutQueue {
  std::mutex mutex;
  std::condition_variable wake;
  std::thread writer;
  bool running = false;
  bool stopping = false;
  Clock::time_point deadline;
  Lane lanes[k_lanes];
};

OutQueue g_q;

bool anything_queued_locked() {
  for (const Lane& lane : g_q.lanes)
    if (lane.used > 0) return true;
  return false;
}

// Takes `n` bytes off the lane's front segment.
void consume_locked(Lane& lane, size_t n) {
  lane.head = (lane.head + n) % OUTQUEUE_BOUND;
  lane.used -= n;
  Segment& front = lane.segments.front();
  front.length -= n;
  if (front.length == 0) lane.segments.pop_front();
}

// The lane of descriptor fd, or a free one for it; null when there is none.
Lane* lane_for_locked(int fd) {
  for (Lane& lane : g_q.lanes)
    if (lane.fd == fd) return &lane;
  for (Lane& lane : g_q.lanes) {
    if (lane.used > 0) continue;
    if (!lane.ring) lane.ring = static_cast<char*>(SDL_malloc(OUTQUEUE_BOUND));
    if (!lane.ring) return nullptr;
    lane.fd = fd;
    lane.head = 0;
    lane.segments.clear();
    lane.gone = false;
    return &lane;
  }
  return nullptr;
}

// Writes what the descriptor takes without waiting. Bytes written, 0 when
// it has no room now, -1 when the reader is gone.
ssize_t write_now(int fd, const char* bytes, size_t n) {
  for (;;) {
    ssize_t wrote = console_write_nowait(fd, bytes, n);
    if (wrote >= 0) return wrote;
    if (errno == EINTR) continue;
    return errno == EAGAIN || errno == EWOULDBLOCK ? 0 : -1;
  }
}

// One pass over the lanes: each hands its oldest piece to its descriptor.
// True when any byte moved (or a lane was emptied). The mutex is released
// around each write: pushes only fill the free part of a ring, so the bytes
// being written stay put, and a lane with bytes keeps its descriptor.
bool write_pass(std::unique_lock<std::mutex>& lock) {
  bool moved = false;
  for (Lane& lane : g_q.lanes) {
    if (lane.used == 0) continue;
    const size_t piece = std::min(lane.segments.front().length, OUTQUEUE_BOUND - lane.head);
    if (lane.gone) {
      consume_locked(lane, piece);
      moved = true;
      continue;
    }
    const int fd = lane.fd;
    const char* bytes = lane.ring + lane.head;
    lock.unlock();
    const ssize_t wrote = write_now(fd, bytes, piece);
    lock.lock();
    if (wrote < 0) {
      lane.gone = true;
      moved = true;
    } else if (wrote > 0) {
      consume_locked(lane, static_cast<size_t>(wrote));
      moved = true;
    }
  }
  return moved;
}

// Waits up to wait_ms for room on any descriptor that has bytes waiting.
void wait_for_room(std::unique_lock<std::mutex>& lock, int wait_ms, bool* spun) {
  pollfd fds[k_lanes];
  nfds_t count = 0;
  for (const Lane& lane : g_q.lanes)
    if (lane.used > 0 && !lane.gone) fds[count++] = pollfd{lane.fd, POLLOUT, 0};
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
    g_q.wake.wait(lock, [] { return anything_queued_locked() || g_q.stopping; });
    if (!anything_queued_locked()) break;  // stopping, and everything is handed over
    int wait_ms = k_wait_slice_ms;
    if (g_q.stopping) {
      const auto left = std::chrono::duration_cast<std::chrono::milliseconds>(g_q.deadline - Clock::now()).count();
      if (left <= 0) break;  // the grace is over: the rest is the stopper's to drop
      wait_ms = static_cast<int>(std::min<long long>(left, k_wait_slice_ms));
    }
    if (write_pass(lock)) {
      spun = false;
      continue;
    }
    wait_for_room(lock, wait_ms, &spun);
  }
}

}  // namespace

bool outqueue_start() {
  std::lock_guard lock(g_q.mutex);
  if (g_q.running) return true;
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
  std::lock_guard lock(g_q.mutex);
  if (!g_q.running) return OUTQUEUE_NOT_RUNNING;
  Lane* lane = lane_for_locked(fd);
  if (!lane) return 0;
  if (lane->gone) return OUTQUEUE_GONE;
  size_t take = std::min(n, OUTQUEUE_BOUND - lane->used);
  if (take == 0) return 0;
  Segment* back = lane->segments.empty() ? nullptr : &lane->segments.back();
  const bool joins = back && back->kind == kind;
  if (!joins && lane->segments.size() >= k_max_segments) return 0;
  const size_t tail = (lane->head + lane->used) % OUTQUEUE_BOUND;
  const size_t first = std::min(take, OUTQUEUE_BOUND - tail);
  std::memcpy(lane->ring + tail, bytes, first);
  if (take > first) std::memcpy(lane->ring, bytes + first, take - first);
  const bool was_empty = !anything_queued_locked();
  lane->used += take;
  if (joins)
    back->length += take;
  else
    lane->segments.push_back(Segment{kind, take});
  if (was_empty) g_q.wake.notify_one();
  return static_cast<ptrdiff_t>(take);
}

void outqueue_stop(uint32_t grace_ms, OutqueueDropped dropped) {
  {
    std::lock_guard lock(g_q.mutex);
    if (!g_q.running || g_q.stopping) return;
    g_q.stopping = true;
    g_q.deadline = Clock::now() + std::chrono::milliseconds(grace_ms);
  }
  g_q.wake.notify_one();
  g_q.writer.join();
  // The writer has ended: take what it left, so that pushes from here on go
  // straight to their descriptor and the callback runs without the mutex.
  Lane left[k_lanes];
  {
    std::lock_guard lock(g_q.mutex);
    for (int i = 0; i < k_lanes; ++i) {
      left[i].fd = g_q.lanes[i].fd;
      left[i].ring = g_q.lanes[i].ring;
      left[i].head = g_q.lanes[i].head;
      left[i].used = g_q.lanes[i].used;
      left[i].gone = g_q.lanes[i].gone;
      left[i].segments.swap(g_q.lanes[i].segments);
      g_q.lanes[i] = Lane{};
    }
    g_q.stopping = false;
    g_q.running = false;
  }
  for (Lane& lane : left) {
    while (lane.used > 0) {
      const size_t piece = std::min(lane.segments.front().length, OUTQUEUE_BOUND - lane.head);
      if (dropped && !lane.gone) dropped(lane.fd, lane.segments.front().kind, lane.ring + lane.head, piece);
      consume_locked(lane, piece);
    }
    SDL_free(lane.ring);
  }
}

size_t outqueue_queued_bytes() {
  std::lock_guard lock(g_q.mutex);
  size_t used = 0;
  for (const Lane& lane : g_q.lanes) used += lane.used;
  return used;
}
