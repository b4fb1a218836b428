// Directory listings over the virtual file system: the names in one virtual
// directory merged over every mount that holds it, as PhysicsFS would give
// them, but taken so that an entry that vanishes while the directory is read
// (a file renamed or deleted meanwhile, the temporary files of whole-file
// writes coming and going) is left out instead of failing the listing.
// Symbolic links and the engine's temporary files are never listed.
#pragma once

// The names, each once, in strcmp order, ending with a null pointer; a
// directory that no mount holds, or a path the file system refuses ("." or
// ".." as a component, ':' or '\\' in it), gives an empty list. Null without
// memory. Free the list with vfs_free_list.
char** vfs_list(const char* directory);
void vfs_free_list(char** list);

// Test hook: called for each entry of a native directory after its name was
// read and before the entry is looked at (null: none).
using VfsListEntryHook = void (*)(const char* native_directory, const char* name);
void vfs_list_set_entry_hook(VfsListEntryHook hook);
