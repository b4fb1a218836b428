// Random version-4 UUIDs as 36-character lower-case text, drawn from the
// operating system's random source, so every run of the process gives its
// own sequence.
#pragma once
#include <cstdint>

constexpr int UUID_TEXT_LENGTH = 36;

// Formats sixteen bytes as a UUID after setting the version (4) and variant
// (10) bits; `out` receives 36 characters and a NUL.
void uuid_format(const uint8_t bytes[16], char out[UUID_TEXT_LENGTH + 1]);
// Sixteen random bytes, formatted as above.
void uuid_create(char out[UUID_TEXT_LENGTH + 1]);
