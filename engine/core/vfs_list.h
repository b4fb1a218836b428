// Directory listings over the virtual file system: the names in one virtual
// directory merged over every mount that holds it, as PhysicsFS would give
// them, but taken so that an entry that vanishes while the directory is read
// (a file renamed or deleted meanwhile, the temporary files of whole-file
// writes coming and going) is left out instead of failing the listing, and
// an archive's names are listed whatever its native neighbours do meanwhile.
// Symbolic links and the engine's temporary files are never listed; other
// names beginning with a dot are.
#pragma once

// The names, each once, in strcmp order, ending with a null pointer; a
// directory that no mount holds, or a path the file system refuses (".." as
// a component, "." anywhere but as the last one after a folder, ':' or '\\'
// in it), gives an empty list; "d/." is d. Null without memory. Free the list
// with vfs_free_list.
char** vfs_list(const char* directory);
void vfs_free_list(char** list);

// Mounts the native directory or archive `real` at `mount_point` (null: the
// root) as PHYSFS_mount does, and readies an archive's listings at once,
// while its file is surely the one mounted (an archive mounted otherwise is
// readied at its first listing). False with PhysicsFS's error.
bool vfs_list_mount(const char* real, const char* mount_point, bool append);

// Test hook: called for each entry of a native directory after its name was
// read and before the entry is looked at (null: none).
using VfsListEntryHook = void (*)(const char* native_directory, const char* name);
void vfs_list_set_entry_hook(VfsListEntryHook hook);
