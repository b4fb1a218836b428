// The engine's own disk work after a whole-file write, apart from the write
// itself (engine/core/vfs.cpp). Its rules:
// - What a write hands over: a write renames its new content into place
//   without waiting for the disk and hands the name to a queued sync. A
//   janitor worker later puts the file, then its folder, on the disk. A sync
//   that has not begun covers every later rename of its name, and the last
//   one queued in a folder covers the folder. Without a worker the write
//   syncs itself.
// - What is freed where: freeing a file's blocks can wait for the device (a
//   disk mounted with discard), so the content a rename replaces is first
//   linked aside under a hidden name and freed on a worker, never in the
//   tick. A queued sync keeps the newest content its name replaced until it
//   has run (its disk writes may have begun at that rename); an older one
//   goes to a worker at once.
// - What is bounded by what: the links aside, those waiting for a worker
//   included, stay within 256 files, 64 MB and 32 folders. Past those a write
//   links nothing and its rename frees the old content itself. Each link
//   holds one descriptor of its folder (shared by the links of that folder),
//   so it is found and freed however the folder is renamed meanwhile.
// - A full disk: a write that finds it full gives up everything the engine
//   holds (the links aside, and the syncs and frees under way, whose
//   descriptors keep contents already replaced: it waits for those, at most
//   two seconds) and is tried once more; no link is made on that file
//   system for two seconds after.
// - Leftovers of interrupted writes (a killed process) are swept at start on
//   the first worker in slices of a few hundred entries, each queued behind
//   the syncs that arrived meanwhile, so no sync waits for the sweep. The
//   quit stops it; the next start carries on.
// Depends on: janitor, log.
#pragma once
#include <cstdint>
#include <string_view>

// What the engine's disk work does, in order, as it happens (on the writing
// thread or a worker): a file's content put on the disk ("<directory>/<name>"),
// a replacement renamed into place (the same), a folder put on the disk
// ("<directory>/<its folder>"), an old content kept aside freed (its hidden
// name), a write on a full disk waiting for the syncs under way (the write's
// "<directory>/<name>"), and a slice of a sweep done (its directory). For
// tests; null for none.
enum class VfsDiskEvent { file_synced, renamed, directory_synced, freed, full_disk_wait, swept };
using VfsDiskObserver = void (*)(VfsDiskEvent event, const char* path);
void vfs_set_disk_observer(VfsDiskObserver observer);
void vfs_disk_observe(VfsDiskEvent event, const char* path);

// Removes the temporary files that interrupted writes left in `directory` (and
// below it, without following links, when `recursive`): only regular files
// named exactly like the engine's and held by no write, however many there
// are. Returns the count and logs it when there were any.
int vfs_remove_abandoned_temporaries(const char* directory, bool recursive);
// The same on the first janitor worker in slices, so neither a start nor a
// sync waits for it; false when no worker took it. vfs_stop_background_sweeps
// ends those under way and queued (at the quit: the next start carries on).
bool vfs_sweep_in_background(const char* directory, bool recursive);
void vfs_stop_background_sweeps();

// For the writes (vfs.cpp).

// Removes the temporary file `name` in the folder `dir` when no write holds
// it (a write keeps its own locked until it is renamed); true when removed.
bool vfs_disk_remove_if_abandoned(int dir, const char* name);
// Removes the abandoned temporary files of `stands_for` in `dir`.
void vfs_disk_remove_leftovers_of(int dir, std::string_view stands_for);

// Links the file `name` in the folder `dir`, of `bytes`, aside before a
// rename replaces it; the id of the link, or 0 when none was made (the
// bounds are reached, or the disk was full a moment ago).
uint64_t vfs_disk_keep_aside(int dir, const char* name, int64_t bytes);
// Frees a link aside here and now (0: nothing).
void vfs_disk_free(uint64_t aside);
// Queues the disk sync of `directory`/`name`, just renamed into place, which
// takes over the link `aside` (0 for none). False when no worker runs or
// there is no memory: the caller then syncs here and frees the link.
bool vfs_disk_queue_sync(const char* directory, std::string_view name, uint64_t aside);
// A write found the disk full: gives up every link aside and waits (at most
// two seconds) for the syncs and frees under way. True when anything was
// given up or waited for, so that trying once more may succeed.
bool vfs_disk_give_up(const char* directory, std::string_view name);
// Before the folder `folder` (open) is deleted: frees the links aside in it
// and removes the temporary files no write holds.
void vfs_disk_clear_folder(int folder);
