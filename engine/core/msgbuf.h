// Message buffers: the growable byte blocks in which data crosses threads
// (render command streams, input event batches, HTTP client events).
// Buffers come from one process-wide pool that keeps released buffers with
// their grown blocks. Writers append 4-byte aligned little-endian records;
// readers read them back with bounds checks. A sticky error flag set by a
// failed growth or a read past the end refuses every later write.
// Depends on: SDL (allocator, mutex), mruby (the value writers).
#pragma once
#include <mruby.h>

#include <cstdint>
#include <cstring>

struct MessageBuffer {
  uint8_t* data;          // owned, SDL's allocator
  uint64_t read_pos;      // next byte to read
  uint64_t length;        // bytes written (append position)
  uint64_t capacity;      // size of the block: 1024 for a new buffer, only doubled
  int32_t error;          // sticky flag, 0 or 1
  MessageBuffer* next;    // pool or queue link; null while in use
};

// New buffers start with this many bytes; growth doubles up to the cap.
constexpr uint64_t MSGBUF_INITIAL_CAPACITY = 1024;
// No buffer grows beyond this many bytes; a request past it sets the error flag.
constexpr uint64_t MSGBUF_MAX_CAPACITY = uint64_t{1} << 30;

// Pool.
bool msgbuf_pool_init();
void msgbuf_pool_destroy();
MessageBuffer* msgbuf_acquire();
bool msgbuf_release(MessageBuffer* buf);

// Room for n more bytes (the slow path grows the block).
bool msgbuf_grow(MessageBuffer* buf, uint64_t n);
inline bool msgbuf_reserve(MessageBuffer* buf, uint64_t n) {
  if (!buf || buf->error) return false;
  if (n <= buf->capacity - buf->length) return true;
  return msgbuf_grow(buf, n);
}

// Fixed-size writers: small enough to be expanded at the call site.
inline bool msgbuf_write_i32(MessageBuffer* buf, int32_t v) {
  if (!msgbuf_reserve(buf, 4)) return false;
  std::memcpy(buf->data + buf->length, &v, 4);
  buf->length += 4;
  return true;
}
inline bool msgbuf_write_f32(MessageBuffer* buf, float v) {
  if (!msgbuf_reserve(buf, 4)) return false;
  std::memcpy(buf->data + buf->length, &v, 4);
  buf->length += 4;
  return true;
}
inline bool msgbuf_write_ptr(MessageBuffer* buf, const void* p) {
  if (!msgbuf_reserve(buf, 8)) return false;
  uint64_t v = reinterpret_cast<uintptr_t>(p);
  std::memcpy(buf->data + buf->length, &v, 8);
  buf->length += 8;
  return true;
}

// Counted strings: int32 n, n bytes, NUL, padded to 4. Null bytes write -1.
bool msgbuf_write_string_n(MessageBuffer* buf, const char* bytes, uint32_t n);
bool msgbuf_write_string(MessageBuffer* buf, const char* text);

// Ruby value conversions.
// A Float truncated toward zero; NaN and values outside int32 give INT32_MIN.
inline int32_t msgbuf_float_to_i32(double f) {
  if (f > -2147483649.0 && f < 2147483648.0) return static_cast<int32_t>(f);
  return INT32_MIN;  // also NaN: every comparison above is false
}
inline bool msgbuf_value_to_i32(mrb_value v, int32_t* out) {
  if (mrb_integer_p(v)) {
    *out = static_cast<int32_t>(static_cast<uint32_t>(static_cast<uint64_t>(mrb_integer(v))));
    return true;
  }
  if (mrb_float_p(v)) {
    *out = msgbuf_float_to_i32(mrb_float(v));
    return true;
  }
  return false;
}
inline bool msgbuf_value_to_f32(mrb_value v, float* out) {
  if (mrb_integer_p(v)) {
    *out = static_cast<float>(mrb_integer(v));
    return true;
  }
  if (mrb_float_p(v)) {
    *out = static_cast<float>(mrb_float(v));
    return true;
  }
  return false;
}
inline bool msgbuf_write_value_i32_or(MessageBuffer* buf, mrb_value v, int32_t def) {
  if (!msgbuf_reserve(buf, 4)) return false;
  int32_t x = def;
  msgbuf_value_to_i32(v, &x);
  return msgbuf_write_i32(buf, x);
}
inline bool msgbuf_write_value_i32(MessageBuffer* buf, mrb_value v) {
  return msgbuf_write_value_i32_or(buf, v, 0);
}
inline bool msgbuf_write_value_f32_or(MessageBuffer* buf, mrb_value v, float def) {
  if (!msgbuf_reserve(buf, 4)) return false;
  float x = def;
  msgbuf_value_to_f32(v, &x);
  return msgbuf_write_f32(buf, x);
}
inline bool msgbuf_write_value_f32(MessageBuffer* buf, mrb_value v) {
  return msgbuf_write_value_f32_or(buf, v, 0.0f);
}
// A String's bytes as a counted string; -1 when the value is not a String.
bool msgbuf_write_value_string(MessageBuffer* buf, mrb_value v);
// A String's bytes, else the default text (which must not be null).
bool msgbuf_write_value_string_or(MessageBuffer* buf, mrb_value v, const char* def);

// Readers.
bool msgbuf_at_end(const MessageBuffer* buf);
int32_t msgbuf_read_i32(MessageBuffer* buf);
float msgbuf_read_f32(MessageBuffer* buf);
void* msgbuf_read_ptr(MessageBuffer* buf);
// Pointer to NUL-terminated bytes inside the buffer; "" on failure, null for
// a missing string. Valid until the buffer is written, released or destroyed.
const char* msgbuf_read_string(MessageBuffer* buf, uint32_t* out_len);
