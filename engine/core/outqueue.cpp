// The console's queue (outqueue.h): one ring of bytes allocated when the
// writer starts, a list of segments (descriptor, kind, length) over it, and
// the writer thread. The mutex guards the ring's indices, the segments and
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

// Few writes alternate descriptors or kinds; each change costs a segment.
constexpr size_t k_max_segments = 65536;
// How long one wait for room lasts before the writer looks at the stop flag.
constexpr int k_wait_slice_ms = 50;

struct Segment {
  int fd;
  OutqueueKind kind;
  size_t length;
};

using Clock = std::chrono::steady_clock;

struct OutQueue {
  std::mutex mutex;
  std::condition_variable wake;
  std::thread writer;
  bool running = false;
  bool stopping = false;
  Clock::time_point deadline;
  char* ring = nullptr;
  size_t head = 0;  // the oldest queued byte
  size_t used = 0;
  std::deque<Segment> segments;
  std::vector<int> gone;  // descriptors whose reader went away
};

OutQueue g_q;

bool is_gone_locked(int fd) { return std::find(g_q.gone.begin(), g_q.gone.end(), fd) != g_q.gone.end(); }

// Takes `n` bytes off the front segment.
void consume_locked(size_t n) {
  g_q.head = (g_q.head + n) % OUTQUEUE_BOUND;
  g_q.used -= n;
  Segment& front = g_q.segments.front();
  front.length -= n;
  if (front.length == 0) g_q.segments.pop_front();
}

// Writes what the descriptor takes, waiting up to one slice for room (never
// past the deadline once stopping). Bytes written, 0 when none yet, -1 when
// the reader is gone.
ssize_t write_some(int fd, const char* bytes, size_t n, int wait_ms, bool* spun) {
  for (;;) {
    ssize_t wrote = console_write_nowait(fd, bytes, n);
    if (wrote > 0) {
      *spun = false;
      return wrote;
    }
    if (wrote < 0 && errno == EINTR) continue;
    if (wrote < 0 && errno != EAGAIN && errno != EWOULDBLOCK) return -1;
    break;
  }
  if (wait_ms <= 0) return 0;
  // A terminal can say it has room and then take nothing: do not spin on it.
  if (*spun) SDL_Delay(static_cast<uint32_t>(std::min(wait_ms, 5)));
  pollfd p{fd, POLLOUT, 0};
  const int ready = poll(&p, 1, wait_ms);
  *spun = ready > 0;
  return 0;
}

void writer_main() {
  bool spun = false;
  std::unique_lock lock(g_q.mutex);
  for (;;) {
    g_q.wake.wait(lock, [] { return !g_q.segments.empty() || g_q.stopping; });
    if (g_q.segments.empty()) break;  // stopping, and everything is handed over
    int wait_ms = k_wait_slice_ms;
    if (g_q.stopping) {
      const auto left = std::chrono::duration_cast<std::chrono::milliseconds>(g_q.deadline - Clock::now()).count();
      if (left <= 0) break;  // the grace is over: the rest is the stopper's to drop
      wait_ms = static_cast<int>(std::min<long long>(left, k_wait_slice_ms));
    }
    const Segment front = g_q.segments.front();
    const size_t piece = std::min(front.length, OUTQUEUE_BOUND - g_q.head);
    if (is_gone_locked(front.fd)) {
      consume_locked(piece);
      continue;
    }
    const char* bytes = g_q.ring + g_q.head;
    // Pushes only fill the free part of the ring: these bytes stay put.
    lock.unlock();
    const ssize_t wrote = write_some(front.fd, bytes, piece, wait_ms, &spun);
    lock.lock();
    if (wrote < 0) {
      if (!is_gone_locked(front.fd)) g_q.gone.push_back(front.fd);
    } else if (wrote > 0) {
      consume_locked(static_cast<size_t>(wrote));
    }
  }
}

}  // namespace

bool outqueue_start() {
  std::lock_guard lock(g_q.mutex);
  if (g_q.running) return true;
  g_q.ring = static_cast<char*>(SDL_malloc(OUTQUEUE_BOUND));
  if (!g_q.ring) return false;
  g_q.head = g_q.used = 0;
  g_q.segments.clear();
  g_q.gone.clear();
  g_q.stopping = false;
  try {
    g_q.writer = std::thread(writer_main);
  } catch (...) {
    SDL_free(g_q.ring);
    g_q.ring = nullptr;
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
  if (is_gone_locked(fd)) return OUTQUEUE_GONE;
  size_t take = std::min(n, OUTQUEUE_BOUND - g_q.used);
  if (take == 0) return 0;
  Segment* back = g_q.segments.empty() ? nullptr : &g_q.segments.back();
  const bool joins = back && back->fd == fd && back->kind == kind;
  if (!joins && g_q.segments.size() >= k_max_segments) return 0;
  size_t tail = (g_q.head + g_q.used) % OUTQUEUE_BOUND;
  const size_t first = std::min(take, OUTQUEUE_BOUND - tail);
  std::memcpy(g_q.ring + tail, bytes, first);
  if (take > first) std::memcpy(g_q.ring, bytes + first, take - first);
  const bool was_empty = g_q.segments.empty();
  g_q.used += take;
  if (joins)
    back->length += take;
  else
    g_q.segments.push_back(Segment{fd, kind, take});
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
  std::deque<Segment> left;
  std::vector<int> gone;
  char* ring;
  size_t head;
  {
    std::lock_guard lock(g_q.mutex);
    left.swap(g_q.segments);
    gone.swap(g_q.gone);
    ring = g_q.ring;
    head = g_q.head;
    g_q.ring = nullptr;
    g_q.head = g_q.used = 0;
    g_q.stopping = false;
    g_q.running = false;
  }
  for (const Segment& segment : left) {
    size_t at = 0;
    while (at < segment.length) {
      const size_t piece = std::min(segment.length - at, OUTQUEUE_BOUND - head);
      const bool reader_gone = std::find(gone.begin(), gone.end(), segment.fd) != gone.end();
      if (dropped && !reader_gone) dropped(segment.fd, segment.kind, ring + head, piece);
      head = (head + piece) % OUTQUEUE_BOUND;
      at += piece;
    }
  }
  SDL_free(ring);
}

size_t outqueue_queued_bytes() {
  std::lock_guard lock(g_q.mutex);
  return g_q.used;
}
