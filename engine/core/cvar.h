// Console variables: the process-wide registry of named, typed settings.
// Subsystems define the variables they own (their storage is usually a global
// the subsystem reads directly); values can be set before a name is defined
// (they wait as pending values), locked variables refuse new values, and one
// listener is told about every definition. Every operation takes the registry
// mutex; string values are read by other threads only as copies.
#pragma once

#include <cstdint>

using CvarType = uint32_t;
constexpr CvarType CVAR_STRING = 1;
constexpr CvarType CVAR_INT = 2;
constexpr CvarType CVAR_UINT = 3;
constexpr CvarType CVAR_FLOAT = 4;
constexpr CvarType CVAR_BOOL = 5;

// The value of one variable as a reader gets it. For strings `str` is a copy
// owned by the reader (free it with SDL_free); it may be null when the
// variable holds no string.
union CvarValue {
  char* str;
  int32_t i;
  uint32_t u;
  float f;
};

struct CvarNode {
  char* name;
  char* description;
  void* storage;  // the owner's variable, or `own`
  CvarType type;
  alignas(8) unsigned char own[8];
  uint32_t locked;
  CvarNode* next;  // the next older node
};

// Called as listener(user, name, description, type) for every definition.
using CvarListener = void (*)(void* user, const char* name, const char* description, CvarType type);

// "string", "int", "uint", "float", "bool"; null for any other code.
const char* cvar_type_name(CvarType type);

// Text parsing by type, as a set applies it. Integers follow the C library's
// base-10 rules on a 32-bit long (clamping, wrapping of a leading minus for
// unsigned); floats follow strtod narrowed to float.
int32_t cvar_parse_int(const char* text);
uint32_t cvar_parse_uint(const char* text);
float cvar_parse_float(const char* text);
int32_t cvar_parse_bool(const char* text);

int cvar_init();
void cvar_shutdown();

// Defines a variable. `storage` may be null (the node's own slot is used); a
// string variable's storage is a `char*` that starts out null and is owned by
// the registry from then on. Returns 1 on success, 0 on failure.
int cvar_define(const char* name, CvarType type, const char* description, void* storage,
                const char* default_text);
int cvar_define_string(const char* name, const char* description, char** storage, const char* default_value);
int cvar_define_int(const char* name, const char* description, int32_t* storage, int32_t default_value);
int cvar_define_uint(const char* name, const char* description, uint32_t* storage, uint32_t default_value);
int cvar_define_bool(const char* name, const char* description, int32_t* storage, bool default_value);

// A numeric variable read straight from its storage by a thread that does not
// set it (the simulation thread sets renderer.* from Ruby, the main thread
// sets some game_metadata.* rows): the atomic 32-bit load that pairs with the
// registry's atomic store. The thread that sets a variable may read it plainly.
inline int32_t cvar_load_i32(const int32_t& storage) { return __atomic_load_n(&storage, __ATOMIC_RELAXED); }
inline uint32_t cvar_load_u32(const uint32_t& storage) { return __atomic_load_n(&storage, __ATOMIC_RELAXED); }

// Sets one node from text by its type (refused when locked).
int cvar_assign(CvarNode* node, const char* text);
// Sets the newest variable of that name, or parks the value as pending.
int cvar_set_by_name(const char* name, const char* text);
// The unlock, set and lock-again of a locked variable as one operation under
// the registry mutex (the renderer's and start-up's way to change the locked
// game metadata). A name not yet defined gets a pending value, as a set does.
// The variable is locked afterwards. Returns the result of the set.
int cvar_set_locked_by_name(const char* name, const char* text);

int cvar_lock(const char* name);
int cvar_unlock(const char* name);
int cvar_is_locked(const char* name);

// The storage of the newest node of that name (null, type 0 and description
// null when not found). Only for the thread that owns the variable: a string
// behind the pointer may be freed by a set on another thread.
void* cvar_lookup(const char* name, CvarType* out_type, const char** out_description);

// Reads the newest node of that name under the registry mutex. Strings come
// back as a copy (out_value->str, free with SDL_free). Returns 1 when found.
int cvar_read(const char* name, CvarType* out_type, CvarValue* out_value);
// A copy of a string variable's value (SDL_free it); null when the name is
// not a defined string variable or holds no string, or memory runs out.
char* cvar_string_copy(const char* name);

// Installs the listener (replacing any previous one) and calls it at once for
// every defined variable, newest first. The listener always runs outside the
// registry mutex.
void cvar_set_listener(CvarListener callback, void* user);

// Applies a cvars file from the virtual file system; a missing file is skipped.
void cvar_load_file(const char* path);
