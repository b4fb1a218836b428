#include "engine/render/screenshot_save.h"

#include <SDL.h>
#include <fcntl.h>
#include <unistd.h>
#if defined(__GLIBC__)
#include <malloc.h>
#endif

#include <atomic>
#include <cstdlib>
#include <cstring>
#include <mutex>
#include <new>
#include <string>

#include "engine/core/janitor.h"
#include "engine/core/log.h"
#include "engine/core/shot_order.h"
#include "engine/core/vfs.h"
#include "engine/render/image.h"

#if defined(__SANITIZE_ADDRESS__) || defined(__SANITIZE_THREAD__)
#define QBK_SANITIZED_ALLOCATOR 1
#elif defined(__has_feature)
#if __has_feature(address_sanitizer) || __has_feature(thread_sanitizer)
#define QBK_SANITIZED_ALLOCATOR 1
#endif
#endif
#ifndef QBK_SANITIZED_ALLOCATOR
#define QBK_SANITIZED_ALLOCATOR 0
#endif

namespace {

constexpr int kDefaultMaxJobs = 8;
constexpr uint64_t kDefaultMaxBytes = uint64_t{64} << 20;

std::atomic<int> max_jobs{kDefaultMaxJobs};
std::atomic<uint64_t> max_bytes{kDefaultMaxBytes};
// Admitted and not finished. Only the main thread adds, so a check followed
// by an add cannot overshoot; workers only subtract.
std::atomic<int> jobs_in_flight{0};
std::atomic<uint64_t> bytes_in_flight{0};

uint64_t pixel_bytes(int32_t w, int32_t h) {
  return w > 0 && h > 0 ? uint64_t(uint32_t(w)) * uint32_t(h) * 4 : 0;
}

// One block: the record, then the directory and the name, each NUL-ended
// (the name keeps any NUL bytes inside it, so the file checks see them), then
// the path as the file calls spell it, which tells screenshots of one file
// (all are below the game directory).
struct ShotJob {
  uint8_t* pixels;
  int32_t w, h;
  ScreenshotRecolour recolour;
  const char* directory;
  const char* name;
  size_t name_length;
  const char* path;
  size_t path_length;
  // Set by the worker that encoded it (under the line's lock): the PNG bytes
  // (null when encoding failed) wait here for their turn to be written.
  bool encoded;
  uint8_t* png;
  size_t png_size;
  ShotJob* later;  // the next screenshot handed over, of any path
  uint64_t ticket;  // its place among the game's file operations (0: none)
};

// Screenshots are encoded in parallel but written one path at a time in the
// order they were handed over, so a later screenshot of a path is never
// replaced by an earlier one that took longer to encode. Every screenshot
// handed over and not yet written waits in this line, oldest first; only the
// oldest waiting screenshot of a path may be written, and the worker that
// writes it then writes the next one of that path if its PNG is ready (else
// that one's own worker writes it when it is).
std::mutex line_lock;
ShotJob* line_first = nullptr;
ShotJob* line_last = nullptr;

bool same_path(const ShotJob* a, const ShotJob* b) {
  return a->path_length == b->path_length && std::memcmp(a->path, b->path, a->path_length) == 0;
}

// The screenshot of the same path waiting before `job`, or null. Lock held.
ShotJob* earlier_of_path(const ShotJob* job) {
  for (ShotJob* j = line_first; j && j != job; j = j->later)
    if (same_path(j, job)) return j;
  return nullptr;
}

// Takes `job` out of the line and returns the next screenshot of its path. Lock held.
ShotJob* leave_line(ShotJob* job) {
  ShotJob* before = nullptr;
  for (ShotJob* j = line_first; j && j != job; j = j->later) before = j;
  (before ? before->later : line_first) = job->later;
  if (line_last == job) line_last = before;
  for (ShotJob* j = job->later; j; j = j->later)
    if (same_path(j, job)) return j;
  return nullptr;
}

void recolour(uint8_t* pixels, uint64_t bytes, const ScreenshotRecolour& c) {
  if (!c.enabled) return;
  for (uint64_t p = 0; p < bytes; p += 4) {
    uint8_t* px = pixels + p;
    if (std::abs(px[0] - c.r) <= c.tolerance && std::abs(px[1] - c.g) <= c.tolerance &&
        std::abs(px[2] - c.b) <= c.tolerance)
      px[3] = c.a;
  }
}

void finish(int32_t w, int32_t h) {
  bytes_in_flight.fetch_sub(pixel_bytes(w, h));
  jobs_in_flight.fetch_sub(1);
}

// How many folders on the way to `name` below `directory` are there now,
// from the top, walked as the writes walk them (never through a link).
int folders_there(const char* directory, std::string_view name) {
  std::string spelled;
  if (vfs_normal_path(name, &spelled) != VfsPathCheck::ok) return 0;
  int dir = open(directory, O_RDONLY | O_DIRECTORY | O_CLOEXEC);
  int count = 0;
  for (size_t start = 0; dir >= 0;) {
    const size_t slash = spelled.find('/', start);
    if (slash == std::string::npos) break;  // the file itself
    spelled[slash] = '\0';  // the component alone
    const int next = openat(dir, spelled.c_str() + start, O_RDONLY | O_DIRECTORY | O_NOFOLLOW | O_CLOEXEC);
    close(dir);
    dir = next;
    count += dir >= 0;
    start = slash + 1;
  }
  if (dir >= 0) close(dir);
  return count;
}

// Writes an encoded screenshot as its file (or logs why it is not saved),
// unless the game has replaced or deleted that file since it asked.
void write_shot(const ShotJob* job) {
  const std::string_view name(job->name, job->name_length);
  if (!shot_order_begin_write(job->ticket)) {
    shot_order_note_needless(job->name, "not written");
    return;
  }
  if (screenshot_write_hook) screenshot_write_hook(job->w, job->h);
  if (!job->png) {
    log_errorf("Render", "Screenshot '%s' was not saved: it could not be encoded as PNG", job->name);
    return;
  }
  // What a delete that waits for this write may take with the folder it deletes.
  const int kept_folders = job->ticket != 0 ? folders_there(job->directory, name) : 0;
  // Only a PNG name may replace a file: a screenshot never overwrites the
  // game's own scripts or data.
  const bool png_name = name.size() >= 4 && SDL_strncasecmp(name.data() + name.size() - 4, ".png", 4) == 0;
  const bool saved = vfs_save_file(png_name ? 0 : 2, job->directory, name, job->png, job->png_size);
  shot_order_written(job->ticket, saved, kept_folders);
  if (!saved) log_errorf("Render", "Screenshot '%s' was not saved", job->name);
}

int save_job(void* argument) {
  auto* job = static_cast<ShotJob*>(argument);
  size_t size = 0;
  uint8_t* png = nullptr;
  // One the game has replaced or deleted meanwhile is not encoded (nor written).
  if (!shot_order_cancelled(job->ticket)) {
    recolour(job->pixels, pixel_bytes(job->w, job->h), job->recolour);
    png = image_encode_png(job->pixels, job->w, job->h, 0, 0, &size);
  }
  SDL_free(job->pixels);
  job->pixels = nullptr;
  if (screenshot_encoded_hook) screenshot_encoded_hook(job->w, job->h);
  ShotJob* turn = nullptr;
  {
    std::lock_guard<std::mutex> lock(line_lock);
    job->png = png;
    job->png_size = size;
    job->encoded = true;
    // While an earlier screenshot of the path waits, its writer writes this one after it.
    if (!earlier_of_path(job)) turn = job;
  }
  while (turn) {
    // Written outside the lock, and still in the line meanwhile: a later
    // screenshot of the path that becomes ready now waits for this one.
    write_shot(turn);
    ShotJob* next = nullptr;
    {
      std::lock_guard<std::mutex> lock(line_lock);
      next = leave_line(turn);
      if (next && !next->encoded) next = nullptr;  // its own worker writes it once it is encoded
    }
    image_free_png(turn->png);
    shot_order_finish(turn->ticket);
    finish(turn->w, turn->h);
    SDL_free(turn);
    turn = next;
  }
#if defined(__GLIBC__) && !QBK_SANITIZED_ALLOCATOR
  // Each worker's allocations come from its own arena, which would keep the
  // megabytes of pixels and PNG bytes after the last screenshot: give them back.
  // (Under a sanitizer the sanitizer allocates, and the C library's arenas,
  // never set up, crashed the trim now and then.)
  malloc_trim(0);
#endif
  return 0;
}

}  // namespace

void (*screenshot_encoded_hook)(int32_t w, int32_t h) = nullptr;
void (*screenshot_write_hook)(int32_t w, int32_t h) = nullptr;

ScreenshotAdmit screenshot_admit(int32_t w, int32_t h, std::string_view name) {
  const uint64_t bytes = pixel_bytes(w, h);
  const int jobs = jobs_in_flight.load();
  const uint64_t waiting = bytes_in_flight.load();
  if (jobs > 0 && (jobs >= max_jobs.load() || waiting + bytes > max_bytes.load())) {
    log_warnf("Render", "Screenshot '%.*s' dropped: %d screenshots are still being saved",
              static_cast<int>(name.size()), name.data(), jobs);
    return ScreenshotAdmit::dropped;
  }
  jobs_in_flight.fetch_add(1);
  bytes_in_flight.fetch_add(bytes);
  return ScreenshotAdmit::admitted;
}

void screenshot_cancel(int32_t w, int32_t h) { finish(w, h); }

void screenshot_save(uint8_t* pixels, int32_t w, int32_t h, const ScreenshotRecolour& colour,
                     const char* directory, std::string_view name, uint64_t ticket) {
  const size_t dir_length = directory ? std::strlen(directory) : 0;
  const size_t text_length = dir_length + 1 + name.size() + 1;
  auto* job = static_cast<ShotJob*>(SDL_malloc(sizeof(ShotJob) + 2 * text_length));
  if (!job) {
    log_errorf("Render", "Screenshot '%.*s' was not saved: out of memory", static_cast<int>(name.size()),
               name.data());
    SDL_free(pixels);
    shot_order_finish(ticket);
    finish(w, h);
    return;
  }
  char* text = reinterpret_cast<char*>(job + 1);
  if (dir_length) std::memcpy(text, directory, dir_length);
  text[dir_length] = '\0';
  char* name_copy = text + dir_length + 1;
  if (!name.empty()) std::memcpy(name_copy, name.data(), name.size());
  name_copy[name.size()] = '\0';
  // The path: the directory, '/', the name as the file calls spell it (as
  // given when they refuse it: no write makes that file).
  char* path = text + text_length;
  std::memcpy(path, text, dir_length);
  path[dir_length] = '/';
  size_t spelled = 0;
  if (vfs_normal_path(name, path + dir_length + 1, &spelled) != VfsPathCheck::ok) {
    if (!name.empty()) std::memcpy(path + dir_length + 1, name.data(), name.size());
    spelled = name.size();
  }
  const size_t path_length = dir_length + 1 + spelled;
  *job = ShotJob{pixels, w, h, colour, text, name_copy, name.size(), path, path_length, false, nullptr, 0, nullptr, ticket};
  {
    std::lock_guard<std::mutex> lock(line_lock);
    (line_last ? line_last->later : line_first) = job;
    line_last = job;
  }
  if (!janitor_submit(save_job, job, JANITOR_TARGET_SHARED, false)) save_job(job);
}

int screenshot_in_flight() { return jobs_in_flight.load(); }

void screenshot_set_limits(int jobs, uint64_t bytes) {
  max_jobs.store(jobs);
  max_bytes.store(bytes);
}
