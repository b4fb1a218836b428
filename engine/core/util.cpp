#include "engine/core/util.h"

#include <SDL.h>

bool util_parse_key_value(char*, char** key, char** value) { *key = *value = nullptr; return false; }
char* util_asprintf(const char*, ...) { return nullptr; }
char* util_vasprintf(const char*, va_list) { return nullptr; }
uint32_t util_utf8_next(const char**) { return 0; }
void util_local_time(int*, int*, int*, int*, int*, int*) {}
int util_fps_update(FpsCounter* c) { return util_fps_update_at(c, SDL_GetTicks()); }
int util_fps_update_at(FpsCounter*, uint32_t) { return 0; }
