#include "engine/core/shot_order.h"

#include <limits.h>

#include <atomic>
#include <chrono>
#include <condition_variable>
#include <cstdlib>
#include <cstring>
#include <mutex>
#include <string_view>

#include "engine/core/log.h"
#include "engine/core/vfs.h"

namespace {

using Clock = std::chrono::steady_clock;

// How long a game's operation waits for a screenshot being written at that
// moment (one file write), and a worker for an operation holding its
// screenshot (one file operation): both end long before, the bounds only keep
// a stuck disk from stopping the other thread for good.
constexpr std::chrono::milliseconds kWriteBound{10000};
constexpr uint32_t kDefaultAppendWaitMs = 2000;

// One screenshot asked for, in one block with its name as the game gave it
// (for the log), NUL-ended; its place (place_of) in a block of its own.
struct Entry {
  Entry* next;
  Entry* prev;
  uint64_t ticket;
  uint64_t buffer;     // 0 while its command buffer is being filled
  uint64_t held_by;    // the game operation holding it, 0 for none
  uint64_t wanted_by;  // the delete waiting for it to be written, 0 for none
  bool claimed;        // the interpreter took its record
  bool writing;        // a worker is writing its file
  bool cancelled;      // the game replaced or deleted its file: never written
  bool landed;         // written while a delete waited: that delete owns it now
  int kept_folders;    // of a landed one: the folders of its name there before
  size_t path_length;
  size_t name_at;  // where the name below the directory begins in `path`
  char* path;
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
std::atomic<uint64_t> needless{0};

// Drops empty and "." components of `length` bytes at `text` in place and
// returns the new length (a leading '/' stays); ".." stays a name. For
// what has no real path: a directory that is not there, a name the file calls
// refuse (no write makes that file anyway).
size_t clean_text(char* text, size_t length) {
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

// Where `directory`/`name` really is, in a new block (std::free it), NUL-ended:
// the directory's real path (else its text, cleaned), '/', the name as the
// file calls spell it, without a '/' at its end. Null without memory.
char* place_of(const char* directory, const char* name, size_t name_length, size_t* out_length,
               size_t* out_name_at) {
  char* real = realpath(directory, nullptr);
  size_t real_length = 0;
  if (real) {
    real_length = std::strlen(real);
  } else {
    real = strdup(directory);
    if (!real) return nullptr;
    real_length = clean_text(real, std::strlen(real));
  }
  if (real_length > 0 && real[real_length - 1] == '/') --real_length;  // the top: "/"
  auto* out = static_cast<char*>(std::malloc(real_length + 1 + name_length + 1));
  if (!out) {
    std::free(real);
    return nullptr;
  }
  std::memcpy(out, real, real_length);
  std::free(real);
  out[real_length] = '/';
  char* below = out + real_length + 1;
  size_t length = 0;
  if (vfs_normal_path(std::string_view(name, name_length), below, &length) != VfsPathCheck::ok) {
    if (name_length) std::memcpy(below, name, name_length);
    length = clean_text(below, name_length);
    if (length > 0 && below[0] == '/') std::memmove(below, below + 1, --length);
  }
  if (length > 0 && below[length - 1] == '/') --length;
  // The directory itself (an empty name) is spelled without the '/'.
  *out_length = length > 0 ? real_length + 1 + length : real_length;
  out[*out_length] = '\0';
  *out_name_at = real_length + 1;
  return out;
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
  std::free(e->path);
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

// An entry of the operation's file (below its folder for a delete), not
// cancelled, not landed (that one is a file like any other now).
bool concerns(const Entry* e, ShotFileOp kind, const char* path, size_t length) {
  if (e->cancelled || e->landed) return false;
  return kind == ShotFileOp::remove ? at_or_below(e, path, length) : same_path(e, path, length);
}

// Waits for the operation's screenshots being written now to be done; a
// delete (`wanting`, its id) takes them over. Lock held.
void wait_for_writers(std::unique_lock<std::mutex>& held, ShotFileOp kind, const char* path, size_t length,
                      uint64_t wanting = 0) {
  for (Entry* e = first; e && wanting; e = e->next)
    if (e->writing && concerns(e, kind, path, length)) e->wanted_by = wanting;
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

void shot_order_ask(const char* directory, const char* name, size_t name_length) {
  if (!directory || !*directory) return;
  // One block: the entry and the name; the place in another.
  auto* e = static_cast<Entry*>(std::malloc(sizeof(Entry) + name_length + 1));
  size_t path_length = 0, name_at = 0;
  char* path = e ? place_of(directory, name, name_length, &path_length, &name_at) : nullptr;
  if (!path) {
    std::free(e);
    log_warnf("Render", "Screenshot '%.*s' may land after the game's later changes of its file: out of memory",
              static_cast<int>(name_length), name);
    return;
  }
  char* name_copy = reinterpret_cast<char*>(e + 1);
  if (name_length) std::memcpy(name_copy, name, name_length);
  name_copy[name_length] = '\0';
  std::lock_guard<std::mutex> held(lock);
  *e = Entry{nullptr, last, next_ticket++, 0, 0, 0, false, false, false, false, 0, path_length, name_at, path,
             name_copy};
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
  size_t length = 0, name_at = 0;
  char* path = place_of(directory, name, name_length, &length, &name_at);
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

void shot_order_written(uint64_t ticket, bool landed, int kept_folders) {
  if (ticket == 0) return;
  std::lock_guard<std::mutex> held(lock);
  Entry* e = find(ticket);
  if (!e) return;
  e->writing = false;
  if (landed && e->wanted_by != 0) {
    e->landed = true;
    e->kept_folders = kept_folders;
  }
  changed.notify_all();
}

void shot_order_finish(uint64_t ticket) {
  if (ticket == 0) return;
  std::lock_guard<std::mutex> held(lock);
  Entry* e = find(ticket);
  if (e && !e->landed) end_entry(e);
}

ShotOrderOp shot_order_op_begin(ShotFileOp kind, const char* directory, const char* name, size_t name_length) {
  if (live.load(std::memory_order_acquire) == 0 || !directory || !name) return {0, 0, 0};
  size_t length = 0, name_at = 0;
  char* path = place_of(directory, name, name_length, &length, &name_at);
  if (!path) return {0, 0, 0};
  ShotOrderOp op{0, 0, 0};
  {
    std::unique_lock<std::mutex> held(lock);
    if (kind == ShotFileOp::append) {
      append_after(held, path, length);
    } else {
      const uint64_t id = next_op++;
      wait_for_writers(held, kind, path, length, kind == ShotFileOp::remove ? id : 0);
      for (Entry* e = first; e; e = e->next) {
        if (e->wanted_by == id && e->landed) {
          ++op.landed;
        } else if (e->wanted_by == id) {
          e->wanted_by = 0;  // still being written past the bound: it ends as it would
        } else if (!e->writing && concerns(e, kind, path, length)) {
          e->held_by = id;
          ++op.held;
        }
      }
      if (op.held || op.landed) op.id = id;
    }
  }
  std::free(path);
  return op;
}

bool shot_order_concerns(ShotFileOp kind, const char* shot_directory, const char* shot, size_t shot_length,
                         const char* directory, const char* name, size_t name_length) {
  if (!shot_directory || !directory || !shot || !name) return false;
  Entry e{};
  size_t length = 0, name_at = 0;
  e.path = place_of(shot_directory, shot, shot_length, &e.path_length, &e.name_at);
  char* path = place_of(directory, name, name_length, &length, &name_at);
  const bool concerned = e.path && path && concerns(&e, kind, path, length);
  std::free(e.path);
  std::free(path);
  return concerned;
}

bool shot_order_made(const ShotOrderOp& op, const char* directory, const char* name, bool folder) {
  if (op.landed == 0 || !directory || !name) return false;
  size_t length = 0, name_at = 0;
  char* path = place_of(directory, name, std::strlen(name), &length, &name_at);
  if (!path) return false;
  bool made = false;
  {
    std::lock_guard<std::mutex> held(lock);
    for (Entry* e = first; e && !made; e = e->next) {
      if (!e->landed || e->wanted_by != op.id) continue;
      if (!folder) {
        made = same_path(e, path, length);
        continue;
      }
      // A folder on the way to its file, below its directory, that was not there before.
      if (length < e->name_at || length >= e->path_length || e->path[length] != '/' ||
          std::memcmp(e->path, path, length) != 0)
        continue;
      int depth = 1;
      for (size_t i = e->name_at; i < length; ++i) depth += e->path[i] == '/';
      made = depth > e->kept_folders;
    }
  }
  std::free(path);
  return made;
}

void shot_order_op_end(const ShotOrderOp& op, bool done) {
  if (op.id == 0) return;
  std::lock_guard<std::mutex> held(lock);
  for (Entry* e = first; e;) {
    Entry* next = e->next;
    if (e->wanted_by == op.id) {
      end_entry(e);  // landed: its file is the game's to keep or delete now
    } else if (e->held_by == op.id) {
      e->held_by = 0;
      e->cancelled = done;  // the one that finishes it says so in the log
    }
    e = next;
  }
  changed.notify_all();
}

void shot_order_note_needless(const char* name, const char* what) {
  if (needless.fetch_add(1) == 0) {
    log_debugf("Render",
               "Screenshot '%s' %s: the game replaced or deleted its file after asking for it (later ones are "
               "counted, and the count is logged at the quit)",
               name, what);
  }
}

uint64_t shot_order_needless() { return needless.load(); }

void shot_order_log_needless() {
  const uint64_t n = needless.load();
  if (n == 0) return;
  log_infof("Render", "%llu screenshot%s not saved: the game replaced or deleted the file after asking for it",
            static_cast<unsigned long long>(n), n == 1 ? " was" : "s were");
}

int shot_order_pending() { return live.load(); }

int shot_order_waiters() { return waiters.load(); }

void shot_order_set_append_wait(uint32_t ms) { append_wait_ms.store(ms); }
