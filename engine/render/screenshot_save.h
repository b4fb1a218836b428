// Saving screenshots off the main thread. The frame reads a screenshot's
// pixels back (that must happen on the thread that owns the renderer) and
// hands them here; the recolouring, the PNG encoding and the file write run
// as a janitor job on a worker thread, so a game that asks for a screenshot
// every tick does not slow its frames down. How many screenshots may wait at
// once is bounded (in count and in pixel bytes): one asked for beyond that is
// dropped with a log line that names its path, because waiting for a worker
// would stall the frame, and with it the event polling and the quit, for as
// long as an encoding takes. Screenshots are encoded in parallel, but those
// of one path are written in the order they were handed over, so the file
// ends as the last one asked for. A screenshot that the game asked for before
// it replaced or deleted the file (shot_order) is not written; one that a
// game's append waits for is written first; one that a game's delete waits
// for is told what folders its write made (shot_order_written). Screenshots
// still waiting at shutdown are saved when the janitor drains its queues.
// Every screenshot that is not saved is logged, but the ones the game made
// needless are counted (shot_order_note_needless).
// Depends on: janitor, log, shot_order, vfs, image.
#pragma once
#include <cstddef>
#include <cstdint>
#include <string_view>

// Pixels whose colour is within `tolerance` of (r, g, b) on every channel get
// the alpha `a`; nothing changes when `enabled` is false.
struct ScreenshotRecolour {
  bool enabled;
  int32_t tolerance;
  int32_t r, g, b;
  uint8_t a;
};

enum class ScreenshotAdmit {
  admitted,  // room for it: read it back and hand it over
  dropped,   // too many waiting: not taken (already logged)
};

// Asks for room for a screenshot of w x h pixels to be saved as `name`. An
// admitted screenshot holds its room until screenshot_save has finished with
// it (or screenshot_cancel gave it back). Main thread only.
ScreenshotAdmit screenshot_admit(int32_t w, int32_t h, std::string_view name);
// Gives back the room of an admitted screenshot that will not be handed over.
void screenshot_cancel(int32_t w, int32_t h);

// Saves an admitted screenshot: `pixels` (w x h RGBA, from SDL's allocator)
// pass to the job, which recolours, encodes and writes them as
// `directory`/`name` (only a ".png" name may replace a file) and frees them.
// The job runs on a janitor worker; when the janitor takes no job it runs here.
// Its file is written only after every screenshot of the same file handed
// over before it (by whichever worker finishes last); paths are compared as
// the file system resolves them ("shots//a.png", "./shots/a.png" and
// "shots/./a.png" are one file). `ticket` is its claim in shot_order (0 for
// none), finished here once the screenshot is written or dropped.
void screenshot_save(uint8_t* pixels, int32_t w, int32_t h, const ScreenshotRecolour& recolour,
                     const char* directory, std::string_view name, uint64_t ticket);

// Tests only (null otherwise): called on the encoding thread once a
// screenshot of w x h pixels is encoded and before it waits for its turn to
// be written, so a test can hold one screenshot back.
extern void (*screenshot_encoded_hook)(int32_t w, int32_t h);
// Tests only: called on the writing thread when a screenshot's file is about
// to be written (a game's operation on that file now waits for it).
extern void (*screenshot_write_hook)(int32_t w, int32_t h);

// Screenshots admitted and not yet finished.
int screenshot_in_flight();
// The bounds: at most `jobs` screenshots and `bytes` pixel bytes waiting
// (one screenshot is always admitted when none waits). Defaults: 8 and 64 MiB.
void screenshot_set_limits(int jobs, uint64_t bytes);
