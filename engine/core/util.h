// Small utilities: key = value line parsing, printf into a new string, local
// time, a UTF-8 decoder and the frame-rate counter used for both the
// simulation and the render rate.
#pragma once
#include <cstdarg>
#include <cstdint>

// About the last second of frames: eight closed windows of >= 125 ms plus the open one.
struct FpsCounter {
  uint32_t total_ms;
  uint32_t total_frames;
  uint32_t window_start;
  uint32_t window_frames;
  uint32_t ms[8];
  uint32_t frames[8];
  uint32_t next_slot;
};

// Parses one line in place: key and value are trimmed; a blank or comment
// line ('#' or ';') gives true with both null; no '=' or an empty key gives false.
bool util_parse_key_value(char* line, char** key, char** value);

// The text after a UTF-8 byte-order mark at its start (the text itself when
// there is none), as editors may save one at the start of a file.
char* util_skip_utf8_bom(char* text);

// A new string (SDL's allocator) or null.
char* util_asprintf(const char* format, ...) __attribute__((format(printf, 1, 2)));
char* util_vasprintf(const char* format, va_list ap) __attribute__((format(printf, 1, 0)));

// Returned for every malformed sequence.
constexpr uint32_t UTIL_UTF8_INVALID = 0xFFFFFFFFu;
// Decodes one UTF-8 sequence and advances the cursor; 0 at the end of the text.
uint32_t util_utf8_next(const char** cursor);

// Whether the text is well-formed UTF-8 (RFC 3629: no overlong forms, no
// surrogates, nothing above U+10FFFF).
bool util_utf8_valid(const char* text);
// A copy of the text in which each ill-formed part (the longest run of bytes
// that starts a sequence and cannot be completed, or one stray byte) becomes
// U+FFFD, as Unicode's decoders count replacements; SDL_free it. Null when
// memory runs out.
char* util_utf8_repair(const char* text);

// Local wall-clock time; every output is optional. Month 1..12, day 1..31.
void util_local_time(int* year, int* month, int* day, int* hour, int* minute, int* second);

// Counts one frame at SDL's tick count and returns the frames per second.
int util_fps_update(FpsCounter* counter);
// The same at a given time in ms.
int util_fps_update_at(FpsCounter* counter, uint32_t now_ms);
