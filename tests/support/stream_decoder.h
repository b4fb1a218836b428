// Test-side reader of render command streams, written from the byte layout
// alone (it shares only the opcode list with the engine): a buffer becomes a
// list of named records, and any structural fault (unknown or misplaced code,
// a field or string past the end, a non-zero zero word, bad string padding, a
// pass without its end) makes the decode fail with a reason.
#pragma once
#include <cstddef>
#include <cstdint>
#include <string>
#include <vector>

struct StreamField {
  std::string name;
  char kind;     // 'i', 'f', 's', 'b', 'z'
  int32_t i;     // i32, zero word, string/blob byte count
  float f;
  bool none;     // a string with the no-string count
  std::string s; // string or blob bytes
};

struct StreamRecord {
  // A top-level opcode name ("SET_GRID"), "PASS" for a pass header, a
  // primitive name ("SPRITE", "END_PASS") or "A11Y_NODE".
  std::string name;
  std::vector<StreamField> fields;

  const StreamField* field(const std::string& name) const;
  // "NAME a=1 b=2.5 path=pixel font=<none>" with zero words left out.
  std::string text() const;
  // The value of one field as text() writes it; "?" when absent.
  std::string value(const std::string& name) const;
  // True when every "name=value" pair of `pairs` (blank-separated) matches.
  bool matches(const std::string& pairs, std::string* why = nullptr) const;
};

struct DecodedStream {
  bool ok = false;
  std::string error;
  int32_t stamp = 0;
  std::vector<StreamRecord> records;

  // The records with the given name, in order.
  std::vector<const StreamRecord*> named(const std::string& name) const;
  // Every record's text(), one per line.
  std::string dump() const;
};

DecodedStream decode_stream(const uint8_t* data, size_t length);
