#include "engine/core/vfs.h"

static void* alloc_malloc(PHYSFS_uint64 n) { return SDL_malloc(static_cast<size_t>(n)); }
static void* alloc_realloc(void* p, PHYSFS_uint64 n) { return SDL_realloc(p, static_cast<size_t>(n)); }
static void alloc_free(void* p) { SDL_free(p); }
const PHYSFS_Allocator vfs_physfs_allocator = {nullptr, nullptr, alloc_malloc, alloc_realloc, alloc_free};

void vfs_free(void* p) { SDL_free(p); }
char* vfs_read_file(const char*, size_t* out_length) { if (out_length) *out_length = 0; return nullptr; }
char** vfs_read_lines(const char*, size_t* out_count) { if (out_count) *out_count = 0; return nullptr; }
void vfs_free_lines(char** lines) {}
int64_t vfs_file_size(const char*) { return -1; }
bool vfs_exists(const char*) { return false; }
SDL_RWops* vfs_rwops_open(const char*) { return nullptr; }
bool vfs_save_file(int, const char*, std::string_view, const void*, size_t) { return false; }
bool vfs_write_file(const char* d, std::string_view n, const void* p, size_t l) { return vfs_save_file(0, d, n, p, l); }
bool vfs_append_file(const char* d, std::string_view n, const void* p, size_t l) { return vfs_save_file(1, d, n, p, l); }
