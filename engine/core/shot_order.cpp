#include "engine/core/shot_order.h"

#include <atomic>
#include <chrono>
#include <condition_variable>
#include <cstdlib>
#include <cstring>
#include <mutex>

#include "engine/core/log.h"

namespace {

using Clock = std::chrono::steady_clock;

// How long a game's operation waits for a screenshot being written at that
// moment (one file write), and a worker for an operation holding its
// screenshot (one file operation): both end long before, the bounds only keep
// a stuck disk from stopping the other thread for good.
constexpr std::chrono::milliseconds kWriteBound{10000};
constexpr uint32_t kDefaultAppendWaitMs = 2000;

// One screenshot asked for, in one block with its path (resolved, with the
// directory) and its name as the game gave it (for the log), each NUL-ended.
struct Entry {
  Entry* next;
  Entry* prev;
  uint64_t ticket;
  uint64_t buffer;   // 0 while its command buffer is being filled
  uint64_t held_by;  // the game operation holding it, 0 for none
  bool claimed;      // the interpreter took its record
  bool writing;      // a worker is writing its file
  bool cancelled;    // the game replaced or deleted its file: never written
  size_t path_length;
  const char* path;
  const char* name;
};

std::mutex lock;
std::condition_variable changed;
Entry* first = nullptr;  // in the order asked for
Entry* last = nullptr;
uint64_t next_ticket = 1;
uint64_t next_op = 1;
std::atomic<int> live{0};
std::atomic<int> waiters{0};
std::atomic<uint32_t> append_wait_ms{kDefaultAppendWaitMs};

// Writes directory + '/' + name at `out` (room for both and a NUL), resolved
// and NUL-ended; returns its length.
size_t put_path(char* out, const char* directory, size_t dir_length, const char* name, size_t name_length) {
  std::memcpy(out, directory, dir_length);
  out[dir_length] = '/';
  if (name_length) std::memcpy(out + dir_length + 1, name, name_length);
  const size_t length = shot_order_resolve_path(out, dir_length + 1 + name_length);
  out[length] = '\0';
  return length;
}

// The same in a new block; null without memory.
char* joined_path(const char* directory, const char* name, size_t name_length, size_t* out_length) {
  const size_t dir_length = std::strlen(directory);
  auto* text = static_cast<char*>(std::malloc(dir_length + 1 + name_length + 1));
  if (text) *out_length = put_path(text, directory, dir_length, name, name_length);
  return text;
}

bool same_path(const Entry* e, const char* path, size_t length) {
  return e->path_length == length && std::memcmp(e->path, path, length) == 0;
}

// The entry's file is `path` or lies below it.
bool at_or_below(const Entry* e, const char* path, size_t length) {
  if (e->path_length < length || std::memcmp(e->path, path, length) != 0) return false;
  if (e->path_length == length) return true;
  return (length > 0 && path[length - 1] == '/') || e->path[length] == '/';
}

Entry* find(uint64_t ticket) {
  for (Entry* e = first; e; e = e->next)
    if (e->ticket == ticket) return e;
  return nullptr;
}

// Takes an entry out and frees it. Lock held.
void end_entry(Entry* e) {
  (e->prev ? e->prev->next : first) = e->next;
  (e->next ? e->next->prev : last) = e->prev;
  std::free(e);
  live.fetch_sub(1, std::memory_order_release);
  changed.notify_all();
}

void cancel(Entry* e) {
  e->cancelled = true;
  e->held_by = 0;
  changed.notify_all();
}

// A wait for the other side, counted for observers.
template <class Done>
bool wait_until(std::unique_lock<std::mutex>& held, Clock::time_point deadline, Done done) {
  waiters.fetch_add(1);
  const bool ok = changed.wait_until(held, deadline, done);
  waiters.fetch_sub(1);
  return ok;
}

// An entry of the operation's file (below its folder for a delete), not cancelled.
bool concerns(const Entry* e, ShotFileOp kind, const char* path, size_t length) {
  if (e->cancelled) return false;
  return kind == ShotFileOp::remove ? at_or_below(e, path, length) : same_path(e, path, length);
}

// Waits for the operation's screenshots being written now to be done. Lock held.
void wait_for_writers(std::unique_lock<std::mutex>& held, ShotFileOp kind, const char* path, size_t length) {
  auto none_writing = [&] {
    for (Entry* e = first; e; e = e->next)
      if (e->writing && concerns(e, kind, path, length)) return false;
    return true;
  };
  if (none_writing() || wait_until(held, Clock::now() + kWriteBound, none_writing)) return;
  for (Entry* e = first; e; e = e->next)
    if (e->writing && concerns(e, kind, path, length))
      log_warnf("Render", "The game's change of '%s' went ahead while its screenshot '%s' was still being written",
                path, e->name);
}

// An append: the screenshots of its file land first. Lock held.
void append_after(std::unique_lock<std::mutex>& held, const char* path, size_t length) {
  for (Entry* e = first; e; e = e->next) {
    if (e->buffer == 0 && concerns(e, ShotFileOp::append, path, length)) {
      log_warnf("Render",
                "Screenshot '%s' dropped: the game appended to its file in the tick that asked for it, before "
                "the frame it shows was drawn",
                e->name);
      cancel(e);
    }
  }
  auto none_left = [&] {
    for (Entry* e = first; e; e = e->next)
      if (concerns(e, ShotFileOp::append, path, length)) return false;
    return true;
  };
  if (none_left()) return;
  const uint32_t ms = append_wait_ms.load();
  if (wait_until(held, Clock::now() + std::chrono::milliseconds(ms), none_left)) return;
  for (Entry* e = first; e; e = e->next) {
    if (!e->writing && concerns(e, ShotFileOp::append, path, length)) {
      log_warnf("Render",
                "Screenshot '%s' dropped: it was not saved within %u ms, and the game appends to its file now",
                e->name, static_cast<unsigned>(ms));
      cancel(e);
    }
  }
  wait_for_writers(held, ShotFileOp::append, path, length);
}

}  // namespace

size_t shot_order_resolve_path(char* text, size_t length) {
  const bool absolute = length > 0 && text[0] == '/';
  size_t out = 0;
  for (size_t at = 0; at < length;) {
    size_t end = at;
    while (end < length && text[end] != '/') ++end;
    const size_t n = end - at;
    if (n > 0 && !(n == 1 && text[at] == '.')) {
      if (out > 0 || absolute) text[out++] = '/';
      std::memmove(text + out, text + at, n);
      out += n;
    }
    at = end + 1;
  }
  if (out == 0 && absolute) text[out++] = '/';
  return out;
}

void shot_order_ask(const char* directory, const char* name, size_t name_length) {
  if (!directory || !*directory) return;
  // One block: the entry, the path (never longer than the two joined), the name.
  const size_t dir_length = std::strlen(directory);
  const size_t path_room = dir_length + 1 + name_length + 1;
  auto* e = static_cast<Entry*>(std::malloc(sizeof(Entry) + path_room + name_length + 1));
  if (!e) {
    log_warnf("Render", "Screenshot '%.*s' may land after the game's later changes of its file: out of memory",
              static_cast<int>(name_length), name);
    return;
  }
  char* path = reinterpret_cast<char*>(e + 1);
  const size_t path_length = put_path(path, directory, dir_length, name, name_length);
  char* name_copy = path + path_room;
  if (name_length) std::memcpy(name_copy, name, name_length);
  name_copy[name_length] = '\0';
  std::lock_guard<std::mutex> held(lock);
  *e = Entry{nullptr, last, next_ticket++, 0, 0, false, false, false, path_length, path, name_copy};
  (last ? last->next : first) = e;
  last = e;
  live.fetch_add(1, std::memory_order_release);
}

void shot_order_seal(uint64_t buffer) {
  if (live.load(std::memory_order_acquire) == 0) return;
  std::lock_guard<std::mutex> held(lock);
  for (Entry* e = first; e; e = e->next)
    if (e->buffer == 0) e->buffer = buffer;
}

void shot_order_drop_unsent() {
  if (live.load(std::memory_order_acquire) == 0) return;
  std::lock_guard<std::mutex> held(lock);
  for (Entry* e = first; e;) {
    Entry* next = e->next;
    if (e->buffer == 0) end_entry(e);
    e = next;
  }
}

ShotClaim shot_order_claim(uint64_t buffer, const char* directory, const char* name, size_t name_length) {
  if (buffer == 0 || !directory || live.load(std::memory_order_acquire) == 0) return {0, false};
  size_t length = 0;
  char* path = joined_path(directory, name, name_length, &length);
  if (!path) return {0, false};
  ShotClaim claim{0, false};
  {
    std::lock_guard<std::mutex> held(lock);
    for (Entry* e = first; e; e = e->next) {
      if (e->buffer == buffer && !e->claimed && same_path(e, path, length)) {
        e->claimed = true;
        claim = {e->ticket, e->cancelled};
        break;
      }
    }
  }
  std::free(path);
  return claim;
}

void shot_order_buffers_done(uint64_t buffer) {
  if (live.load(std::memory_order_acquire) == 0) return;
  std::lock_guard<std::mutex> held(lock);
  for (Entry* e = first; e;) {
    Entry* next = e->next;
    if (e->buffer != 0 && e->buffer <= buffer && !e->claimed) {
      log_debugf("Render", "Screenshot '%s' not taken: its command buffer was not run", e->name);
      end_entry(e);
    }
    e = next;
  }
}

void shot_order_forget_unclaimed() {
  if (live.load(std::memory_order_acquire) == 0) return;
  std::lock_guard<std::mutex> held(lock);
  for (Entry* e = first; e;) {
    Entry* next = e->next;
    if (!e->claimed) end_entry(e);
    e = next;
  }
}

bool shot_order_cancelled(uint64_t ticket) {
  if (ticket == 0) return false;
  std::lock_guard<std::mutex> held(lock);
  Entry* e = find(ticket);
  return e && e->cancelled;
}

bool shot_order_begin_write(uint64_t ticket) {
  if (ticket == 0) return true;
  std::unique_lock<std::mutex> held(lock);
  Entry* e = find(ticket);
  if (!e) return true;
  if (e->held_by != 0 && !wait_until(held, Clock::now() + kWriteBound, [&] { return e->held_by == 0; }))
    log_warnf("Render", "Screenshot '%s' is written while the game's change of its file is still under way", e->name);
  if (e->cancelled) return false;
  e->writing = true;
  return true;
}

void shot_order_finish(uint64_t ticket) {
  if (ticket == 0) return;
  std::lock_guard<std::mutex> held(lock);
  if (Entry* e = find(ticket)) end_entry(e);
}

ShotOrderOp shot_order_op_begin(ShotFileOp kind, const char* directory, const char* name, size_t name_length) {
  if (live.load(std::memory_order_acquire) == 0 || !directory || !name) return {0, 0};
  size_t length = 0;
  char* path = joined_path(directory, name, name_length, &length);
  if (!path) return {0, 0};
  ShotOrderOp op{0, 0};
  {
    std::unique_lock<std::mutex> held(lock);
    if (kind == ShotFileOp::append) {
      append_after(held, path, length);
    } else {
      wait_for_writers(held, kind, path, length);
      const uint64_t id = next_op++;
      for (Entry* e = first; e; e = e->next) {
        if (!e->writing && concerns(e, kind, path, length)) {
          e->held_by = id;
          ++op.held;
        }
      }
      if (op.held) op.id = id;
    }
  }
  std::free(path);
  return op;
}

void shot_order_op_end(const ShotOrderOp& op, bool done) {
  if (op.id == 0) return;
  std::lock_guard<std::mutex> held(lock);
  for (Entry* e = first; e; e = e->next) {
    if (e->held_by != op.id) continue;
    e->held_by = 0;
    e->cancelled = done;  // the one that finishes it says so in the log
  }
  changed.notify_all();
}

int shot_order_pending() { return live.load(); }

int shot_order_waiters() { return waiters.load(); }

void shot_order_set_append_wait(uint32_t ms) { append_wait_ms.store(ms); }
