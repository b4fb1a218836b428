// The bounded reader of the render command stream.
#include "engine/render/render_stream.h"

#include "engine/core/msgbuf.h"

// A null buffer yields a cursor of length 0 with the error already set, so every read on it fails
// at once.
RenderCursor render_cursor_open(const MessageBuffer* buf) {
  if (!buf) return RenderCursor{nullptr, 0, 0, true};
  return RenderCursor{buf->data, buf->read_pos, buf->length, buf->error != 0};
}

void render_cursor_close(const RenderCursor& cur, MessageBuffer* buf) {
  if (!buf) return;
  // The stored position is clamped to the length, so the buffer's read position never passes its
  // written end.
  buf->read_pos = cur.pos > cur.length ? cur.length : cur.pos;
  if (cur.error) buf->error = 1;
}

bool render_read_str(RenderCursor& c, RenderField* out) {
  out->word = 0;
  out->n = 0;
  out->s = "";
  uint32_t n = 0;
  if (!render_read_word(c, &n)) return false;
  if (n == RENDER_STR_NONE) {
    out->s = nullptr;
    return true;
  }
  // The bytes and their NUL must lie inside the written length.
  const uint64_t need = uint64_t{n} + 1;
  // The check runs in 64 bits after read_word has left pos at most length, so nothing wraps. For
  // pos 8 and n 5, need is 6: bytes 8 to 12 hold the string and byte 13 must be 0.
  if (need > c.length - c.pos || c.data[c.pos + n] != 0) {
    c.error = true;
    return false;
  }
  out->s = reinterpret_cast<const char*>(c.data + c.pos);
  out->n = n;
  out->word = n;
  // This skips to the next 4-byte boundary after the NUL: for pos 8 and n 5, (8 + 6 + 3) & ~3
  // gives 16.
  uint64_t next = (c.pos + need + 3) & ~uint64_t{3};
  c.pos = next > c.length ? c.length : next;
  return true;
}

bool render_read_record(RenderCursor& c, const char* layout, RenderField* out) {
  // `out` needs one slot per layout character. The loop stops at the first failed field, so later
  // slots keep whatever they held.
  for (int k = 0; layout[k]; ++k) {
    RenderField& f = out[k];
    switch (layout[k]) {
      case 's':
      case 'b':
        if (!render_read_str(c, &f)) return false;
        break;
      default:
        f.s = nullptr;
        f.n = 0;
        if (!render_read_word(c, &f.word)) return false;
        break;
    }
  }
  return true;
}
