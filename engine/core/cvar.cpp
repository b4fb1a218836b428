// Console variable registry (first cut: interface only).
#include "engine/core/cvar.h"

const char* cvar_type_name(CvarType) { return nullptr; }
int32_t cvar_parse_int(const char*) { return 0; }
uint32_t cvar_parse_uint(const char*) { return 0; }
float cvar_parse_float(const char*) { return 0; }
int32_t cvar_parse_bool(const char*) { return 0; }
int cvar_init() { return 1; }
void cvar_shutdown() {}
int cvar_define(const char*, CvarType, const char*, void*, const char*) { return 0; }
int cvar_define_string(const char*, const char*, char**, const char*) { return 0; }
int cvar_define_int(const char*, const char*, int32_t*, int32_t) { return 0; }
int cvar_define_uint(const char*, const char*, uint32_t*, uint32_t) { return 0; }
int cvar_define_bool(const char*, const char*, int32_t*, bool) { return 0; }
int cvar_assign(CvarNode*, const char*) { return 0; }
int cvar_set_by_name(const char*, const char*) { return 0; }
int cvar_set_locked_by_name(const char*, const char*) { return 0; }
int cvar_lock(const char*) { return 0; }
int cvar_unlock(const char*) { return 0; }
int cvar_is_locked(const char*) { return 0; }
void* cvar_lookup(const char*, CvarType* t, const char** d) { if (t) *t = 0; if (d) *d = nullptr; return nullptr; }
int cvar_read(const char*, CvarType*, CvarValue*) { return 0; }
char* cvar_string_copy(const char*) { return nullptr; }
void cvar_set_listener(CvarListener, void*) {}
void cvar_load_file(const char*) {}
