// The order between the game's screenshots and its own file operations.
//
// A screenshot is written by a janitor worker a few ticks after the game asks
// for it, while the game goes on writing, appending and deleting files. Each
// screenshot asked for is an entry here from the moment the game asks (on the
// simulation thread, as its record goes into the command buffer) until the
// one that finishes with it says so: the worker that wrote it or found it
// cancelled, the interpreter that did not take it (refused, dropped at
// admission, nothing captured), or the frame that let its command buffer go
// without running its record. A game's file operation looks at the entries of
// its file and keeps the order the game asked for. A file is where it really
// is: the real path of the directory the call writes below (symbolic links,
// "..", a relative spelling resolved) and the name below it as every file
// call spells it (vfs_normal_path; the writes never pass a link there), so a
// write below the base directory meets a screenshot of the same file below
// the game directory, and a file beside the executable is not the game
// directory's file of the same name.
// - A write (write_file, save_state) or a delete of the file, or a delete of
//   a folder above it, waits for an entry being written at that moment,
//   holds the others while it runs and cancels them when it succeeded: what
//   they would write is replaced or deleted anyway. A failed operation gives
//   them back. A delete that finds nothing but the file or folder that
//   pending screenshots were about to make counts as done (it looks no
//   further, as the file would have been there). A delete takes over the
//   entries it waited for: what their files and the folders their writes
//   made may go with a folder it deletes (shot_order_made).
// - An append waits for the entries of its file to be written (at most the
//   append bound, 2 s; then the ones not being written are cancelled with a
//   warning), so the picture comes before the appended bytes. One asked for
//   earlier in the same tick cannot come first (its frame is drawn after the
//   tick): it is cancelled with a warning.
// - A worker never starts writing a held entry; it waits for the operation,
//   which is one file operation already under way.
// Entries meet their records through the command buffer that carries them:
// while the simulation fills a buffer its entries have no buffer number; the
// number is given when the buffer is queued (the buffers are numbered in
// queue order from 1), and the interpreter claims them record by record.
// When the frame is done with the buffers up to a number, their unclaimed
// entries end. A buffer dropped before it is queued drops its entries.
// A screenshot that the game made needless (not taken, or not written) is
// counted: the first is logged, the count at the quit (shot_order_log_needless).
// A game that takes no screenshots pays one atomic load per file operation.
// Depends on: log, vfs (the spelling of names).
#pragma once
#include <cstddef>
#include <cstdint>

// Simulation thread, while it fills a command buffer: a screenshot of
// `directory`/`name` was asked for. Nothing is kept without a directory.
void shot_order_ask(const char* directory, const char* name, size_t name_length);
// The buffer being filled is queued as number `buffer` (from 1).
void shot_order_seal(uint64_t buffer);
// The buffer being filled is dropped: its screenshots are not taken.
void shot_order_drop_unsent();

// Main thread, for a screenshot record of buffer `buffer`: the oldest
// unclaimed entry of that buffer and path, now claimed. Its ticket is 0 when
// there is none (the screenshot is saved, unordered); `cancelled` says that
// the game replaced or deleted its file since: it is not to be taken. Every
// ticket claimed is finished once (shot_order_finish).
struct ShotClaim {
  uint64_t ticket;
  bool cancelled;
};
ShotClaim shot_order_claim(uint64_t buffer, const char* directory, const char* name, size_t name_length);
// Every buffer up to number `buffer` has been run or let go: their unclaimed
// entries end.
void shot_order_buffers_done(uint64_t buffer);
// The command buffers are gone (the render context ends): every unclaimed
// entry ends.
void shot_order_forget_unclaimed();

// The one that took a ticket: true when the game has cancelled it meanwhile.
bool shot_order_cancelled(uint64_t ticket);
// Before the screenshot's file is written: false when it is cancelled (not to
// be written); else it is being written until shot_order_finish. Waits while a
// game operation holds it. Ticket 0 is always written.
bool shot_order_begin_write(uint64_t ticket);
// The screenshot's write is over (`landed`: its file is there; the first
// `kept_folders` folders of its name were there before, the others its write
// made). A delete waiting for it takes its entry over.
void shot_order_written(uint64_t ticket, bool landed, int kept_folders);
// The screenshot is written, dropped or not taken: its entry ends (one a
// delete took over ends with that delete).
void shot_order_finish(uint64_t ticket);

// A game's file operation on `directory`/`name`, between begin and end.
enum class ShotFileOp { replace, append, remove };
struct ShotOrderOp {
  uint64_t id;  // 0: no screenshot is concerned
  int held;     // screenshots of the file (below the folder) held meanwhile
  int landed;   // screenshots a delete waited for, whose files are there now
};
ShotOrderOp shot_order_op_begin(ShotFileOp kind, const char* directory, const char* name, size_t name_length);
// True when a screenshot of `shot_directory`/`shot` is what an operation
// `kind` on `directory`/`name` concerns: its file (for a delete, also a file
// below its folder), where both really are.
bool shot_order_concerns(ShotFileOp kind, const char* shot_directory, const char* shot, size_t shot_length,
                         const char* directory, const char* name, size_t name_length);
// For a delete that waited for screenshots (op.landed): true when
// `directory`/`name` is a file one of them wrote or a folder its write made.
bool shot_order_made(const ShotOrderOp& op, const char* directory, const char* name, bool folder);
// `done`: the operation did what it was asked; the held screenshots are
// cancelled, else given back. The ones it took over end.
void shot_order_op_end(const ShotOrderOp& op, bool done);

// A screenshot `name` that the game made needless was not taken or not
// written (`what` says which): counted, the first one logged.
void shot_order_note_needless(const char* name, const char* what);
// How many so far, and (at the quit) the count in the log.
uint64_t shot_order_needless();
void shot_order_log_needless();

// Screenshots asked for and not yet finished.
int shot_order_pending();
// Threads waiting here at this moment: game operations for screenshots,
// workers for game operations (tests).
int shot_order_waiters();
// The append bound in milliseconds (default 2000; tests shorten it).
void shot_order_set_append_wait(uint32_t ms);
