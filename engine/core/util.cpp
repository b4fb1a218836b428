#include "engine/core/util.h"

#include <SDL.h>

#include <cctype>
#include <cstdio>
#include <cstring>
#include <ctime>

// C's character classes take an unsigned byte (or EOF): plain char may be negative.
static bool is_space(char c) { return std::isspace(static_cast<unsigned char>(c)) != 0; }

bool util_parse_key_value(char* line, char** key, char** value) {
  *key = nullptr;
  *value = nullptr;
  if (!line) return false;
  char* p = line;
  while (*p && is_space(*p)) ++p;
  if (*p == '\0' || *p == '#' || *p == ';') return true;
  char* eq = p;
  while (*eq && *eq != '=') ++eq;
  if (*eq != '=' || eq == p) return false;
  // Trim the key on the right: the '=' and the blanks before it become NULs.
  *eq = '\0';
  for (char* t = eq; t > p && is_space(t[-1]); --t) t[-1] = '\0';
  char* v = eq + 1;
  while (*v && is_space(*v)) *v++ = '\0';
  char* end = v;
  while (*end) ++end;
  while (end > v && is_space(end[-1])) *--end = '\0';
  *key = p;
  *value = v;
  return true;
}

char* util_vasprintf(const char* format, va_list ap) {
  va_list measure;
  va_copy(measure, ap);
  const int n = std::vsnprintf(nullptr, 0, format, measure);
  va_end(measure);
  if (n < 0) return nullptr;
  const size_t size = static_cast<size_t>(n) + 1;
  char* s = static_cast<char*>(SDL_malloc(size));
  if (!s) return nullptr;
  va_list again;
  va_copy(again, ap);
  const int m = std::vsnprintf(s, size, format, again);
  va_end(again);
  if (m != n) {
    SDL_free(s);
    return nullptr;
  }
  return s;
}

char* util_asprintf(const char* format, ...) {
  va_list ap;
  va_start(ap, format);
  char* s = util_vasprintf(format, ap);
  va_end(ap);
  return s;
}

static bool is_continuation(unsigned char b) { return (b & 0xC0) == 0x80; }

uint32_t util_utf8_next(const char** cursor) {
  const auto* s = reinterpret_cast<const unsigned char*>(*cursor);
  const unsigned char b = s[0];
  if (b == 0) return 0;
  if (b < 0x80) {
    *cursor += 1;
    return b;
  }
  if (b < 0xC0) {
    *cursor += 1;
    return UTIL_UTF8_INVALID;
  }
  int extra;
  uint32_t cp;
  if (b < 0xE0) {
    extra = 1;
    cp = b & 0x1F;
  } else if (b < 0xF0) {
    extra = 2;
    cp = b & 0x0F;
  } else if (b < 0xF8) {
    extra = 3;
    cp = b & 0x07;
  } else {
    // Five- and six-byte forms are never valid: skip a complete one.
    extra = b < 0xFC ? 4 : 5;
    *cursor += 1;
    for (int i = 1; i <= extra; ++i)
      if (!is_continuation(s[i])) return UTIL_UTF8_INVALID;
    *cursor += extra;
    return UTIL_UTF8_INVALID;
  }
  *cursor += 1;
  // A NUL is not a continuation byte, so this never reads past the text's end.
  for (int i = 1; i <= extra; ++i) {
    if (!is_continuation(s[i])) return UTIL_UTF8_INVALID;
    cp = (cp << 6) | (s[i] & 0x3F);
  }
  *cursor += extra;
  bool in_range;
  if (extra == 1)
    in_range = cp >= 0x80 && cp <= 0x7FF;
  else if (extra == 2)
    in_range = cp >= 0x800 && cp <= 0xFFFD && !(cp >= 0xD800 && cp <= 0xDFFF);
  else
    in_range = cp >= 0x10000 && cp <= 0x10FFFF;
  return in_range ? cp : UTIL_UTF8_INVALID;
}

// The length of the well-formed sequence at s (1 to 4), or 0 when none
// starts there; then *bad is the length of the ill-formed part (at least 1).
// A NUL is never a continuation byte, so nothing past the text is read.
static int utf8_sequence(const unsigned char* s, int* bad) {
  const unsigned char b = s[0];
  if (b < 0x80) return 1;
  int n = 0;
  unsigned char lo = 0x80, hi = 0xBF;  // the range of the second byte
  if (b >= 0xC2 && b <= 0xDF) {
    n = 2;
  } else if (b >= 0xE0 && b <= 0xEF) {
    n = 3;
    if (b == 0xE0) lo = 0xA0;  // no overlong forms
    if (b == 0xED) hi = 0x9F;  // no surrogates
  } else if (b >= 0xF0 && b <= 0xF4) {
    n = 4;
    if (b == 0xF0) lo = 0x90;
    if (b == 0xF4) hi = 0x8F;  // nothing above U+10FFFF
  } else {
    *bad = 1;
    return 0;
  }
  for (int i = 1; i < n; ++i) {
    const unsigned char c = s[i];
    if (i == 1 ? (c < lo || c > hi) : !is_continuation(c)) {
      *bad = i;
      return 0;
    }
  }
  return n;
}

bool util_utf8_valid(const char* text) {
  const auto* s = reinterpret_cast<const unsigned char*>(text);
  int bad = 0;
  while (*s) {
    const int n = utf8_sequence(s, &bad);
    if (n == 0) return false;
    s += n;
  }
  return true;
}

char* util_utf8_repair(const char* text) {
  const size_t len = std::strlen(text);
  // Each byte gives at most the three bytes of U+FFFD.
  char* out = static_cast<char*>(SDL_malloc(len * 3 + 1));
  if (!out) return nullptr;
  const auto* s = reinterpret_cast<const unsigned char*>(text);
  size_t at = 0;
  int bad = 0;
  while (*s) {
    const int n = utf8_sequence(s, &bad);
    if (n > 0) {
      std::memcpy(out + at, s, static_cast<size_t>(n));
      at += static_cast<size_t>(n);
      s += n;
    } else {
      std::memcpy(out + at, "\xEF\xBF\xBD", 3);
      at += 3;
      s += bad;
    }
  }
  out[at] = '\0';
  return out;
}

void util_local_time(int* year, int* month, int* day, int* hour, int* minute, int* second) {
  const time_t now = std::time(nullptr);
  struct tm t {};
  localtime_r(&now, &t);
  if (year) *year = t.tm_year + 1900;
  if (month) *month = t.tm_mon + 1;
  if (day) *day = t.tm_mday;
  if (hour) *hour = t.tm_hour;
  if (minute) *minute = t.tm_min;
  if (second) *second = t.tm_sec;
}

int util_fps_update(FpsCounter* counter) { return util_fps_update_at(counter, SDL_GetTicks()); }

int util_fps_update_at(FpsCounter* c, uint32_t now) {
  uint32_t elapsed = now - c->window_start;
  c->window_frames += 1;
  if (elapsed >= 125) {
    const uint32_t slot = c->next_slot;
    c->total_ms += elapsed - c->ms[slot];
    c->total_frames += c->window_frames - c->frames[slot];
    c->ms[slot] = elapsed;
    c->frames[slot] = c->window_frames;
    c->window_start = now;
    c->window_frames = 0;
    c->next_slot = (slot + 1) % 8;
    elapsed = 0;
  }
  const uint32_t t = elapsed + c->total_ms;
  if (t == 0) return 0;
  return static_cast<int>((c->window_frames + c->total_frames) / (t / 1000.0) + 0.5);
}

char* util_skip_utf8_bom(char* text) {
  if (text && static_cast<unsigned char>(text[0]) == 0xEF && static_cast<unsigned char>(text[1]) == 0xBB &&
      static_cast<unsigned char>(text[2]) == 0xBF) {
    return text + 3;
  }
  return text;
}
