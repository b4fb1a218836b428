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
//   linked aside under a hidden name and freed on the janitor's lane, never
//   in the tick and never behind a sync (the lane's thread frees them one at
//   a time, and a worker with nothing of its own helps it). A queued sync
//   keeps the newest content its name replaced until it has run (its disk
//   writes may have begun at that rename), then hands it to the lane; an
//   older one goes to the lane at once.
// - What is bounded by what: the links aside, those waiting for the lane
//   included, stay within 256 files, 64 MB and 32 folders. Past those a write
//   links nothing and its rename frees the old content itself. Each link
//   holds one descriptor of its folder (shared by the links of that folder),
//   so it is found and freed however the folder is renamed meanwhile.
// - A full disk: a write that finds it full gives up the links aside on that
//   file system (none is made there for two seconds after) and is tried again
//   at once. Still full, it waits only when contents already replaced there
//   (held open by a sync under way, or being freed) would make the room it
//   needs together with the room free: only for those, until they have, and
//   is tried once more. A thread that marks its ticks (the simulation thread)
//   waits two seconds a tick at most in all, and not again in a tick once a
//   write failed after its wait (the room went to another program); another
//   thread two seconds a call.
// - The quit: with more than 64 syncs still queued, each file system they
//   are on is put on the disk at once (syncfs), then each of their folders,
//   and those syncs have nothing left to do (their names' leftovers wait for
//   the next sweep): the quit waits for the disk's work, not for one sync per
//   name.
// - Leftovers of interrupted writes (a killed process) are swept at start on
//   the first worker in slices of a few hundred entries, each queued behind
//   the syncs that arrived meanwhile, so no sync waits for the sweep. The
//   quit stops it; the next start carries on. The first sync in a folder
//   each run removes the leftovers there (reading a whole folder holds it
//   against the game's writes, so only once). A link aside is no leftover:
//   the sweeps and the syncs leave it to the lane.
// Depends on: janitor, log.
#pragma once
#include <cstdint>
#include <string_view>

// What the engine's disk work does, in order, as it happens (on the writing
// thread or a worker): a file's content put on the disk ("<directory>/<name>"),
// a replacement renamed into place (the same), a folder put on the disk
// ("<directory>/<its folder>"), an old content kept aside freed (its hidden
// name), a write on a full disk about to wait for the contents the engine
// still holds (the write's "<directory>/<name>"), a slice of a sweep done
// (its directory), and a file system put on the disk at the quit (the first
// of its folders, as for directory_synced). For tests; null for none.
enum class VfsDiskEvent { file_synced, renamed, directory_synced, freed, full_disk_wait, swept, file_system_synced };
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

// At the quit, before the janitor shuts down: stops the sweeps and, when many
// syncs are still queued, puts their file systems and folders on the disk at
// once (see the rules above). What the run learnt of the disks (a full disk's
// pause, the folders cleared of leftovers) goes with it.
void vfs_disk_quit();

// Marks the start of a tick on the calling thread: from now on its writes'
// waits on a full disk are bounded per tick, not per call.
void vfs_disk_tick();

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
// A write of `directory`/`name` found the disk full. vfs_disk_give_up gives
// up the links aside on its file system: true when there were any (try again
// at once). vfs_disk_wait_for_room, when the write still finds it full,
// waits for the contents the engine still holds there if they would make the
// room for `need` bytes (-1: not known, as under a quota): true when it
// waited (try once more); vfs_disk_waited_in_vain when that failed too.
bool vfs_disk_give_up(const char* directory, std::string_view name);
bool vfs_disk_wait_for_room(const char* directory, std::string_view name, int64_t need);
void vfs_disk_waited_in_vain();
// Before the folder `folder` (open) is deleted: frees the links aside in it
// and removes the temporary files no write holds.
void vfs_disk_clear_folder(int folder);
