/*
 * Decodes a render command stream into named records. decode_stream first checks the 4-byte
 * alignment and the two-word header, then reads top-level opcodes: each is looked up in the
 * engine's opcode table, and read_fields reads it word by word from that entry's layout letters
 * and blank-separated names. A RENDER_PASSES record is followed by its passes, which read_pass
 * reads as a PASS header and primitives up to END_PASS; a DRAW_A11YS record is followed by its
 * A11Y_NODE records. All readers share one Reader that holds the cursor and the first error, and
 * decode_stream's loops stop once that error is set. The record methods then format fields back
 * into text for tests to compare.
 */
#include "tests/support/stream_decoder.h"

#include <cstdio>
#include <cstring>
#include <sstream>

#include "engine/render/render_ops.h"

namespace {

// Cursor over the buffer: pos is the next unread byte, and error keeps only the first failure, so
// checks made after it cannot overwrite the original reason.
struct Reader {
  const uint8_t* data;
  size_t length;
  size_t pos;
  std::string error;

  // Appends the byte offset where reading stood, e.g. "a word runs past the end at byte 12", and
  // always returns false so callers can write return r.fail(...).
  bool fail(const std::string& why) {
    if (error.empty()) {
      char at[48];
      std::snprintf(at, sizeof at, " at byte %zu", pos);
      error = why + at;
    }
    return false;
  }
  // Copies the next four bytes in host byte order; a word that ends exactly at length is still
  // accepted.
  bool word(uint32_t* out) {
    if (pos + 4 > length) return fail("a word runs past the end");
    std::memcpy(out, data + pos, 4);
    pos += 4;
    return true;
  }
};

// Splits on any whitespace, so runs of blanks give no empty names.
std::vector<std::string> split_names(const char* names) {
  std::vector<std::string> out;
  std::istringstream in(names);
  std::string n;
  while (in >> n) out.push_back(n);
  return out;
}

// Reads one word per layout letter and pairs it with the name at the same index, so the two
// strings must have equal counts. The letter i is a signed 32-bit value, f is a float bit pattern,
// z is a word that must be zero, and s and b are a byte count followed by that many bytes, a NUL
// and padding to the next multiple of 4.
bool read_fields(Reader& r, const char* layout, const char* names, bool label, StreamRecord* rec) {
  std::vector<std::string> ns = split_names(names);
  size_t count = std::strlen(layout);
  if (ns.size() != count) return r.fail(std::string("layout and names disagree for ") + rec->name);
  for (size_t k = 0; k < count; ++k) {
    // Each field starts zeroed with its letter as kind; the cases below fill i, f, s or none.
    StreamField f{ns[k], layout[k], 0, 0.0f, false, {}};
    uint32_t w = 0;
    if (!r.word(&w)) return false;
    switch (layout[k]) {
      case 'i': f.i = static_cast<int32_t>(w); break;
      case 'f': std::memcpy(&f.f, &w, 4); break;
      case 'z':
        // The label's z word carries a float; every other zero word is 0.
        if (label && ns[k] == "z") {
          // The kind becomes 'f' so format_field prints the float instead of a zero word's 0.
          f.kind = 'f';
          std::memcpy(&f.f, &w, 4);
        } else if (w != 0) {
          return r.fail(rec->name + " has a non-zero zero word");
        }
        break;
      case 's':
      case 'b': {
        if (w == RENDER_STR_NONE) {
          f.none = true;
          f.i = -1;
          break;
        }
        f.i = static_cast<int32_t>(w);
        size_t n = w;
        // The test uses two subtractions so that a huge count cannot overflow pos + n, and the
        // second keeps one byte for the NUL. With 8 bytes left, n = 7 passes (7 bytes plus the
        // NUL) but n = 8 fails.
        if (n > r.length - r.pos || r.length - r.pos - n < 1)
          return r.fail(rec->name + "." + f.name + " runs past the end");
        f.s.assign(reinterpret_cast<const char*>(r.data + r.pos), n);
        if (r.data[r.pos + n] != 0) return r.fail(rec->name + "." + f.name + " lacks its NUL");
        // Rounds the position after the NUL up to a multiple of 4: at pos 20 with n = 5 the NUL
        // sits at 25, and end is (20+5+1+3) & ~3 = 28.
        size_t end = (r.pos + n + 1 + 3) & ~size_t{3};
        if (end > r.length) return r.fail(rec->name + "." + f.name + " padding runs past the end");
        r.pos = end;
        break;
      }
      default: return r.fail("unknown layout letter");
    }
    rec->fields.push_back(f);
  }
  return true;
}

// Reads a PASS header, then primitives looked up in the primitive table (not the top-level one)
// until END_PASS, which is kept as the pass's last record.
bool read_pass(Reader& r, DecodedStream* out) {
  StreamRecord pass{"PASS", {}};
  if (!read_fields(r, RENDER_PASS_LAYOUT, RENDER_PASS_NAMES, false, &pass)) return false;
  out->records.push_back(pass);
  for (;;) {
    uint32_t code = 0;
    // Checked before word() so the failure names the missing END_PASS rather than a short word.
    if (r.pos >= r.length) return r.fail("a pass ends without END_PASS");
    if (!r.word(&code)) return false;
    const RenderCodeInfo* info = render_prim_info(static_cast<int32_t>(code));
    if (!info) return r.fail("unknown primitive code " + std::to_string(static_cast<int32_t>(code)));
    StreamRecord rec{info->name, {}};
    // Only the LABEL primitive lets its z field carry a float.
    if (!read_fields(r, info->layout, info->names, code == RENDER_PRIM_LABEL, &rec)) return false;
    out->records.push_back(rec);
    if (code == RENDER_PRIM_END_PASS) return true;
  }
}

std::string format_field(const StreamField& f) {
  char tmp[64];
  switch (f.kind) {
    case 'i': std::snprintf(tmp, sizeof tmp, "%d", f.i); return tmp;
    case 'f': std::snprintf(tmp, sizeof tmp, "%g", static_cast<double>(f.f)); return tmp;
    case 's':
    case 'b': return f.none ? "<none>" : (f.s.empty() ? "<empty>" : f.s);
    default: return "0";
  }
}

}  // namespace

// Linear search for the first field with that name; the pointer is valid only while fields is
// unchanged.
const StreamField* StreamRecord::field(const std::string& n) const {
  for (const StreamField& f : fields)
    if (f.name == n) return &f;
  return nullptr;
}

// A missing field reads as "?", so matches() reports it as "is ?".
std::string StreamRecord::value(const std::string& n) const {
  const StreamField* f = field(n);
  return f ? format_field(*f) : "?";
}

// Fields named _ are skipped, giving e.g. "NAME a=1 b=2.5".
std::string StreamRecord::text() const {
  std::string out = name;
  for (const StreamField& f : fields) {
    if (f.name == "_") continue;
    out += " " + f.name + "=" + format_field(f);
  }
  return out;
}

// Pairs are checked left to right and the first mismatch stops the check. When why is given, it
// receives e.g. "NAME.x is 3, expected 4". An empty pairs string matches.
bool StreamRecord::matches(const std::string& pairs, std::string* why) const {
  std::istringstream in(pairs);
  std::string pair;
  while (in >> pair) {
    size_t eq = pair.find('=');
    std::string key = pair.substr(0, eq);
    std::string want = eq == std::string::npos ? "" : pair.substr(eq + 1);
    std::string got = value(key);
    if (got != want) {
      if (why) *why = name + "." + key + " is " + got + ", expected " + want;
      return false;
    }
  }
  return true;
}

// The pointers point into records and stay valid only while records is not resized.
std::vector<const StreamRecord*> DecodedStream::named(const std::string& n) const {
  std::vector<const StreamRecord*> out;
  for (const StreamRecord& r : records)
    if (r.name == n) out.push_back(&r);
  return out;
}

// Ends with an ERROR line on failure, so a failing test's dump shows how far decoding got.
std::string DecodedStream::dump() const {
  std::string out;
  for (const StreamRecord& r : records) out += r.text() + "\n";
  if (!ok) out += "ERROR: " + error + "\n";
  return out;
}

// On failure, the records read so far are kept, ok is false and error holds the reason.
DecodedStream decode_stream(const uint8_t* data, size_t length) {
  DecodedStream out;
  Reader r{data, length, 0, {}};
  uint32_t stamp = 0, mark = 0;
  // Every field is a 4-byte word, so any other length is rejected before anything is read.
  if (length % 4 != 0) {
    r.fail("the length is not a multiple of 4");
  } else if (r.word(&stamp) && r.word(&mark)) {
    out.stamp = static_cast<int32_t>(stamp);
    if (mark != static_cast<uint32_t>(RENDER_STREAM_HEADER_MARK)) r.fail("the header's second word is not 1");
  }
  // Stops at the first error or exactly at the end; a buffer holding only the header decodes with
  // no records.
  while (r.error.empty() && r.pos < r.length) {
    uint32_t code = 0;
    if (!r.word(&code)) break;
    const RenderCodeInfo* info = render_op_info(static_cast<int32_t>(code));
    if (!info) {
      r.fail("invalid top-level code " + std::to_string(static_cast<int32_t>(code)));
      break;
    }
    StreamRecord rec{info->name, {}};
    if (!read_fields(r, info->layout, info->names, false, &rec)) break;
    out.records.push_back(rec);
    if (code == RENDER_OP_RENDER_PASSES) {
      // The first two fields are taken as the pass count and the capture flag, and both are
      // checked before any pass is read.
      int32_t passes = rec.fields[0].i;
      if (passes < 0) {
        r.fail("negative pass count");
        break;
      }
      if (rec.fields[1].i != 0 && rec.fields[1].i != 1) {
        r.fail("capture flag is not 0 or 1");
        break;
      }
      // read_pass's result is not needed here: a failure sets r.error, which ends this loop and
      // the outer one.
      for (int32_t p = 0; p < passes && r.error.empty(); ++p) read_pass(r, &out);
    } else if (code == RENDER_OP_DRAW_A11YS) {
      int32_t n = rec.fields[0].i;
      if (n < 0) {
        r.fail("negative node count");
        break;
      }
      // A node that fails to read is not kept, and the error it sets ends both loops.
      for (int32_t k = 0; k < n && r.error.empty(); ++k) {
        StreamRecord node{"A11Y_NODE", {}};
        if (read_fields(r, RENDER_A11Y_NODE_LAYOUT, RENDER_A11Y_NODE_NAMES, false, &node))
          out.records.push_back(node);
      }
    }
  }
  out.ok = r.error.empty();
  out.error = r.error;
  return out;
}
