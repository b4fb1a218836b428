/*
 * Implements the buffer pool and the writers and readers that msgbuf.h does not define inline.
 * msgbuf_acquire pops a released buffer, or allocates a fresh one of MSGBUF_INITIAL_CAPACITY bytes
 * when the pool is empty or not started. msgbuf_release resets the positions and the error flag
 * but keeps the grown block for reuse. Writers reserve room before copying, so a failed write
 * leaves length unchanged and the sticky flag set. Readers go through read_fixed, which refuses
 * any read past length.
 */
#include "engine/core/msgbuf.h"

#include <mruby/string.h>

#include <SDL.h>

// The pool: a last-in first-out free list and the mutex that guards it.
static SDL_mutex* pool_mutex = nullptr;
static MessageBuffer* pool_head = nullptr;

bool msgbuf_pool_init() {
  pool_head = nullptr;
  pool_mutex = SDL_CreateMutex();
  return pool_mutex != nullptr;
}

// Detaches the list under the lock and frees it outside the lock. Buffers still in use are not
// touched; releasing them later frees them, because pool_mutex is then null.
void msgbuf_pool_destroy() {
  if (pool_mutex) SDL_LockMutex(pool_mutex);
  MessageBuffer* b = pool_head;
  pool_head = nullptr;
  if (pool_mutex) SDL_UnlockMutex(pool_mutex);
  while (b) {
    MessageBuffer* next = b->next;
    SDL_free(b->data);
    SDL_free(b);
    b = next;
  }
  if (pool_mutex) SDL_DestroyMutex(pool_mutex);
  pool_mutex = nullptr;
}

MessageBuffer* msgbuf_acquire() {
  MessageBuffer* b = nullptr;
  if (pool_mutex) {
    SDL_LockMutex(pool_mutex);
    b = pool_head;
    if (b) {
      pool_head = b->next;
      b->next = nullptr;
    }
    SDL_UnlockMutex(pool_mutex);
  }
  if (b) return b;
  // Zeroed allocation leaves read_pos, length, error and next at zero.
  b = static_cast<MessageBuffer*>(SDL_calloc(1, sizeof(MessageBuffer)));
  if (!b) return nullptr;
  b->data = static_cast<uint8_t*>(SDL_malloc(MSGBUF_INITIAL_CAPACITY));
  if (!b->data) {
    SDL_free(b);
    return nullptr;
  }
  b->capacity = MSGBUF_INITIAL_CAPACITY;
  return b;
}

bool msgbuf_release(MessageBuffer* buf) {
  if (!buf) return true;
  buf->error = 0;
  buf->read_pos = 0;
  buf->length = 0;
  if (!pool_mutex) {
    // No pool to return to (never started or already destroyed): free it.
    SDL_free(buf->data);
    SDL_free(buf);
    return true;
  }
  SDL_LockMutex(pool_mutex);
  buf->next = pool_head;
  pool_head = buf;
  SDL_UnlockMutex(pool_mutex);
  return true;
}

bool msgbuf_grow(MessageBuffer* buf, uint64_t n) {
  if (!buf || buf->error) return false;
  // length <= capacity <= the cap, so the sum below cannot wrap.
  if (n > MSGBUF_MAX_CAPACITY - buf->length) {
    buf->error = 1;
    return false;
  }
  const uint64_t need = buf->length + n;
  uint64_t c = buf->capacity;
  while (c < need) c *= 2;  // ends: need <= the cap, a power of two >= capacity
  // Reached when the current capacity already fits. For example, capacity 1024, length 1000 and n
  // 100 give need 1100, so c doubles once to 2048.
  if (c == buf->capacity) return true;
  void* grown = SDL_realloc(buf->data, static_cast<size_t>(c));
  if (!grown) {
    buf->error = 1;
    return false;
  }
  buf->data = static_cast<uint8_t*>(grown);
  buf->capacity = c;
  return true;
}

bool msgbuf_write_string_n(MessageBuffer* buf, const char* bytes, uint32_t n) {
  // A null pointer is written as a bare count of -1, with no bytes and no NUL.
  if (!bytes) return msgbuf_write_i32(buf, -1);
  const uint64_t n64 = n;
  if (!msgbuf_reserve(buf, n64 + 5)) return false;
  const int32_t count = static_cast<int32_t>(n);
  std::memcpy(buf->data + buf->length, &count, 4);
  if (n) std::memcpy(buf->data + buf->length + 4, bytes, n);
  // The trailing NUL lets msgbuf_read_string return a C string that points into the block. For n =
  // 5, the record takes 4 + 5 + 1 = 10 bytes and is padded to 12.
  buf->data[buf->length + 4 + n64] = 0;
  // Capacity and length are multiples of 4, so the aligned end still fits.
  buf->length = (buf->length + 4 + n64 + 1 + 3) & ~uint64_t{3};
  return true;
}

bool msgbuf_write_string(MessageBuffer* buf, const char* text) {
  if (!text) return msgbuf_write_i32(buf, -1);
  const size_t n = std::strlen(text);
  // The count field is 32 bits wide, so longer text is refused and the buffer is marked failed.
  if (n > UINT32_MAX) {
    if (buf) buf->error = 1;
    return false;
  }
  return msgbuf_write_string_n(buf, text, static_cast<uint32_t>(n));
}

bool msgbuf_write_value_string(MessageBuffer* buf, mrb_value v) {
  if (!mrb_string_p(v)) return msgbuf_write_i32(buf, -1);
  const mrb_int len = RSTRING_LEN(v);
  if (len < 0 || static_cast<uint64_t>(len) > UINT32_MAX) {
    if (buf) buf->error = 1;
    return false;
  }
  return msgbuf_write_string_n(buf, RSTRING_PTR(v), static_cast<uint32_t>(len));
}

bool msgbuf_write_value_string_or(MessageBuffer* buf, mrb_value v, const char* def) {
  if (mrb_string_p(v)) return msgbuf_write_value_string(buf, v);
  return msgbuf_write_string(buf, def);
}

bool msgbuf_at_end(const MessageBuffer* buf) {
  // A failed buffer counts as ended, so read loops stop after the first bad read.
  return !buf || buf->read_pos >= buf->length || buf->error;
}

// Copies `size` bytes at the read position into `out`, or sets the error flag.
static bool read_fixed(MessageBuffer* buf, void* out, uint64_t size) {
  if (!buf) return false;
  // The first test keeps the subtraction from wrapping.
  if (buf->read_pos > buf->length || size > buf->length - buf->read_pos) {
    buf->error = 1;
    return false;
  }
  std::memcpy(out, buf->data + buf->read_pos, size);
  buf->read_pos += size;
  return true;
}

int32_t msgbuf_read_i32(MessageBuffer* buf) {
  int32_t v = 0;
  return read_fixed(buf, &v, 4) ? v : 0;
}

float msgbuf_read_f32(MessageBuffer* buf) {
  float v = 0.0f;
  return read_fixed(buf, &v, 4) ? v : 0.0f;
}

void* msgbuf_read_ptr(MessageBuffer* buf) {
  uint64_t v = 0;
  if (!read_fixed(buf, &v, 8)) return nullptr;
  return reinterpret_cast<void*>(static_cast<uintptr_t>(v));
}

const char* msgbuf_read_string(MessageBuffer* buf, uint32_t* out_len) {
  if (out_len) *out_len = 0;
  if (!buf) return "";
  uint32_t n = 0;
  if (!read_fixed(buf, &n, 4)) return "";
  // The -1 written for a null string reads back as UINT32_MAX here.
  if (n == UINT32_MAX) return nullptr;
  const uint64_t need = uint64_t{n} + 1;
  // The check includes the NUL byte.
  if (need > buf->length - buf->read_pos) {
    buf->error = 1;
    return "";
  }
  const char* bytes = reinterpret_cast<const char*>(buf->data + buf->read_pos);
  if (out_len) *out_len = n;
  // Skips the padding. For example, n = 5 at read_pos 4 gives need 6, and (4 + 6 + 3) & ~3 = 12.
  buf->read_pos = (buf->read_pos + need + 3) & ~uint64_t{3};
  // Clamps for a record that ends the buffer without its padding.
  if (buf->read_pos > buf->length) buf->read_pos = buf->length;
  return bytes;
}
