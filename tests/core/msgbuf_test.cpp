// Message buffers: growth, record layout, bounds-checked reads, the sticky
// error flag and the Ruby value conversions.
#include <mruby.h>
#include <mruby/string.h>

#include <gtest/gtest.h>

#include "engine/core/msgbuf.h"

#include <SDL.h>

#include <cmath>
#include <cstring>
#include <limits>
#include <string>

namespace {

// The pool is created for each case and destroyed after it, so released buffers never carry over
// into the next case.
struct MsgbufTest : ::testing::Test {
  void SetUp() override { ASSERT_TRUE(msgbuf_pool_init()); }
  void TearDown() override { msgbuf_pool_destroy(); }
};

// SDL's allocator with a switch that makes realloc fail.
struct FailingRealloc {
  // Kept static because the allocator hooks receive no context pointer. do_realloc reads this flag
  // on every call.
  static inline bool fail = false;
  static inline SDL_malloc_func real_malloc;
  static inline SDL_calloc_func real_calloc;
  static inline SDL_realloc_func real_realloc;
  static inline SDL_free_func real_free;
  // A failed realloc returns null without calling the real one, so the caller's old block stays
  // valid.
  static void* do_realloc(void* p, size_t n) { return fail ? nullptr : real_realloc(p, n); }

  // Only realloc is swapped. Blocks from malloc or calloc still go through the real functions, so
  // freeing them is unaffected.
  FailingRealloc() {
    SDL_GetMemoryFunctions(&real_malloc, &real_calloc, &real_realloc, &real_free);
    SDL_SetMemoryFunctions(real_malloc, real_calloc, do_realloc, real_free);
  }
  // Clears the flag before restoring the saved functions, so a case that stops early still leaves
  // later cases with a working allocator.
  ~FailingRealloc() {
    fail = false;
    SDL_SetMemoryFunctions(real_malloc, real_calloc, real_realloc, real_free);
  }
};

// 256 four-byte writes fill exactly the initial 1024 bytes without growing. The 257th write
// doubles the capacity to 2048.
TEST_F(MsgbufTest, GrowsByDoublingFromTheInitialCapacity) {
  MessageBuffer* b = msgbuf_acquire();
  ASSERT_NE(b, nullptr);
  EXPECT_EQ(b->capacity, 1024u);
  for (int i = 0; i < 256; ++i) ASSERT_TRUE(msgbuf_write_i32(b, i));
  EXPECT_EQ(b->length, 1024u);
  EXPECT_EQ(b->capacity, 1024u);
  ASSERT_TRUE(msgbuf_write_i32(b, 256));
  EXPECT_EQ(b->capacity, 2048u);
  for (int i = 0; i <= 256; ++i) ASSERT_EQ(msgbuf_read_i32(b), i);
  EXPECT_TRUE(msgbuf_at_end(b));
  msgbuf_release(b);

  MessageBuffer* reused = msgbuf_acquire();  // the pool hands b back, grown
  MessageBuffer* fresh = msgbuf_acquire();   // the pool is empty: a new one
  EXPECT_EQ(reused->capacity, 2048u);
  ASSERT_EQ(fresh->capacity, 1024u);
  const std::string big(5000, 'x');
  // Record size: 4-byte count + 5000 bytes + NUL = 5005, padded to 5008. Doubling goes 1024, 2048,
  // 4096, 8192, the first capacity that holds 5008.
  ASSERT_TRUE(msgbuf_write_string_n(fresh, big.data(), 5000));
  EXPECT_EQ(fresh->capacity, 8192u);
  EXPECT_EQ(fresh->length, 5008u);
  msgbuf_release(fresh);
  msgbuf_release(reused);
}

TEST_F(MsgbufTest, CountedStringLayout) {
  struct Row {
    const char* text;
    uint64_t length_after;
  };
  // Appended one after another to one empty buffer.
  const Row rows[] = {{"", 8}, {"abc", 16}, {"abcd", 28}, {nullptr, 32}};
  MessageBuffer* b = msgbuf_acquire();
  // Filling with 0xAA first proves the checked bytes were written by the string writer and are not
  // left over.
  std::memset(b->data, 0xAA, b->capacity);
  for (const Row& r : rows) {
    ASSERT_TRUE(msgbuf_write_string(b, r.text));
    EXPECT_EQ(b->length, r.length_after) << (r.text ? r.text : "(missing)");
  }
  // "abc": count 3, the bytes, the NUL; the record ends on a 4-byte boundary.
  const uint8_t expect_abc[] = {3, 0, 0, 0, 'a', 'b', 'c', 0};
  EXPECT_EQ(std::memcmp(b->data + 8, expect_abc, 8), 0);
  int32_t missing;
  std::memcpy(&missing, b->data + 28, 4);
  EXPECT_EQ(missing, -1);

  for (const Row& r : rows) {
    // n starts at 99 so the check proves the reader sets it, even to 0 for a null string.
    uint32_t n = 99;
    const char* s = msgbuf_read_string(b, &n);
    if (!r.text) {
      EXPECT_EQ(s, nullptr);
      EXPECT_EQ(n, 0u);
    } else {
      ASSERT_NE(s, nullptr);
      EXPECT_STREQ(s, r.text);
      EXPECT_EQ(n, std::strlen(r.text));
    }
    // After each read, read_pos equals the length after the matching write, so reads skip the
    // padding as well.
    EXPECT_EQ(b->read_pos, r.length_after);
  }
  EXPECT_TRUE(msgbuf_at_end(b));
  EXPECT_EQ(b->error, 0);
  msgbuf_release(b);
}

TEST_F(MsgbufTest, StringsKeepEmbeddedNulBytes) {
  MessageBuffer* b = msgbuf_acquire();
  const char bytes[] = {'a', '\0', 'b'};
  ASSERT_TRUE(msgbuf_write_string_n(b, bytes, 3));
  uint32_t n = 0;
  const char* s = msgbuf_read_string(b, &n);
  EXPECT_EQ(n, 3u);
  EXPECT_EQ(std::memcmp(s, bytes, 3), 0);
  // The returned pointer is followed by a NUL after n bytes, and n comes from the stored count,
  // not from strlen.
  EXPECT_EQ(s[3], '\0');
  EXPECT_EQ(b->read_pos, 8u);
  msgbuf_release(b);
}

// Pointers sit at 4-byte offsets; mixed records read back exactly (UBSan
// flags any misaligned 8-byte access).
TEST_F(MsgbufTest, MixedRecordsRoundTripAtFourByteOffsets) {
  MessageBuffer* b = msgbuf_acquire();
  int local = 0;
  ASSERT_TRUE(msgbuf_write_i32(b, -7));
  ASSERT_TRUE(msgbuf_write_ptr(b, &local));
  ASSERT_TRUE(msgbuf_write_f32(b, 1.5f));
  ASSERT_TRUE(msgbuf_write_ptr(b, nullptr));
  ASSERT_TRUE(msgbuf_write_i32(b, INT32_MIN));
  // 28 = 4 + 8 + 4 + 8 + 4: each pointer takes 8 bytes but starts at a 4-byte offset, at 4 and 16.
  EXPECT_EQ(b->length, 28u);
  EXPECT_EQ(msgbuf_read_i32(b), -7);
  EXPECT_EQ(msgbuf_read_ptr(b), &local);
  EXPECT_EQ(msgbuf_read_f32(b), 1.5f);
  EXPECT_EQ(msgbuf_read_ptr(b), nullptr);
  EXPECT_EQ(msgbuf_read_i32(b), INT32_MIN);
  EXPECT_TRUE(msgbuf_at_end(b));
  EXPECT_EQ(b->error, 0);
  msgbuf_release(b);
}

TEST_F(MsgbufTest, ReadsPastTheEndSetTheFlagAndDoNotMove) {
  MessageBuffer* b = msgbuf_acquire();
  ASSERT_TRUE(msgbuf_write_i32(b, 42));
  // An i32 read needs 4 bytes and only 2 remain. The read returns 0, leaves read_pos alone and
  // sets the error flag, after which at_end reports true.
  b->read_pos = 2;  // two unread bytes
  EXPECT_EQ(msgbuf_read_i32(b), 0);
  EXPECT_EQ(b->read_pos, 2u);
  EXPECT_EQ(b->error, 1);
  EXPECT_TRUE(msgbuf_at_end(b));
  EXPECT_FALSE(msgbuf_write_i32(b, 1));  // the flag refuses writes
  b->read_pos = 0;
  // Reads that fit still work after the flag is set. Reading further past the end returns null or
  // 0.
  EXPECT_EQ(msgbuf_read_i32(b), 42);  // a read that fits still succeeds
  EXPECT_EQ(msgbuf_read_ptr(b), nullptr);
  EXPECT_EQ(msgbuf_read_f32(b), 0.0f);
  msgbuf_release(b);

  // A string whose count says 100 in a 20-byte buffer.
  b = msgbuf_acquire();
  // A count of 100 backed by only 16 bytes. The reader returns an empty string rather than null,
  // sets n to 0, and moves only past the count.
  ASSERT_TRUE(msgbuf_write_i32(b, 100));
  for (int i = 0; i < 4; ++i) ASSERT_TRUE(msgbuf_write_i32(b, 0x41414141));
  uint32_t n = 7;
  const char* s = msgbuf_read_string(b, &n);
  ASSERT_NE(s, nullptr);
  EXPECT_STREQ(s, "");
  EXPECT_EQ(n, 0u);
  EXPECT_EQ(b->read_pos, 4u);
  EXPECT_EQ(b->error, 1);
  EXPECT_TRUE(msgbuf_at_end(b));
  msgbuf_release(b);

  // A count near 2^32 must not wrap the bounds check.
  b = msgbuf_acquire();
  // As unsigned, -2 is 4294967294. Adding the NUL and padding in 32-bit arithmetic would exceed
  // the range, yet the reader must still refuse.
  ASSERT_TRUE(msgbuf_write_i32(b, -2));
  ASSERT_TRUE(msgbuf_write_i32(b, 0));
  EXPECT_STREQ(msgbuf_read_string(b, &n), "");
  EXPECT_EQ(b->error, 1);
  msgbuf_release(b);
}

// A string needs its count of bytes and its NUL inside the buffer: a count
// equal to the bytes left would put the NUL one byte past what was written.
TEST_F(MsgbufTest, AStringsNulMustLieInsideTheWrittenBytes) {
  struct Case {
    int32_t count;
    int words_after;  // 4-byte words of 'A' written after the count
    bool accepted;
  } cases[] = {{7, 2, true}, {8, 2, false}, {9, 2, false}, {3, 1, true}, {4, 1, false}, {0, 0, false}, {0, 1, true}};
  for (const Case& c : cases) {
    MessageBuffer* b = msgbuf_acquire();
    ASSERT_TRUE(msgbuf_write_i32(b, c.count));
    for (int i = 0; i < c.words_after; ++i) ASSERT_TRUE(msgbuf_write_i32(b, 0x00414141));
    uint32_t n = 99;
    const char* s = msgbuf_read_string(b, &n);
    ASSERT_NE(s, nullptr);
    EXPECT_EQ(b->error, c.accepted ? 0 : 1) << c.count << " with " << c.words_after * 4 << " bytes left";
    // When accepted, n is the stored count. When refused, it is 0 and the string is "".
    EXPECT_EQ(n, c.accepted ? static_cast<uint32_t>(c.count) : 0u) << c.count;
    if (!c.accepted) EXPECT_STREQ(s, "");
    msgbuf_release(b);
  }
}

TEST_F(MsgbufTest, HugeRequestsSetTheFlagInsteadOfWrappingOrLooping) {
  struct Row {
    const char* what;
    uint64_t n;
  };
  // Every oversized reserve must fail, set the flag and leave length and capacity unchanged,
  // whether it is near 2^64, just above the cap, or over 4 GiB.
  const Row rows[] = {
      {"2^64 - 1", std::numeric_limits<uint64_t>::max()},
      {"2^63 + 1", (uint64_t{1} << 63) + 1},
      {"one past the cap", MSGBUF_MAX_CAPACITY + 1},
      {"a 4 GiB string", uint64_t{UINT32_MAX} + 5},
  };
  for (const Row& r : rows) {
    MessageBuffer* b = msgbuf_acquire();
    ASSERT_TRUE(msgbuf_write_i32(b, 1));
    EXPECT_FALSE(msgbuf_reserve(b, r.n)) << r.what;
    EXPECT_EQ(b->error, 1) << r.what;
    EXPECT_EQ(b->length, 4u) << r.what;
    EXPECT_EQ(b->capacity, 1024u) << r.what;
    msgbuf_release(b);
  }
  // The string writer refuses before it touches the bytes.
  MessageBuffer* b = msgbuf_acquire();
  char one = 'x';
  // A UINT32_MAX count is refused before any byte is copied, since only one byte is readable
  // behind &one. Nothing is appended.
  EXPECT_FALSE(msgbuf_write_string_n(b, &one, UINT32_MAX));
  EXPECT_EQ(b->length, 0u);
  EXPECT_EQ(b->error, 1);
  msgbuf_release(b);
}

TEST_F(MsgbufTest, GrowthFailureIsStickyUntilRelease) {
  FailingRealloc alloc;
  MessageBuffer* b = msgbuf_acquire();
  for (int i = 0; i < 256; ++i) ASSERT_TRUE(msgbuf_write_i32(b, i));
  FailingRealloc::fail = true;
  // The first 256 writes fit without any realloc. The 257th needs to grow, fails, and leaves the
  // block unchanged.
  EXPECT_FALSE(msgbuf_write_i32(b, 1));
  EXPECT_EQ(b->error, 1);
  EXPECT_EQ(b->length, 1024u);
  EXPECT_EQ(b->capacity, 1024u);
  FailingRealloc::fail = false;
  EXPECT_FALSE(msgbuf_write_i32(b, 1));  // sticky even once memory is back
  EXPECT_EQ(msgbuf_read_i32(b), 0);        // the old contents stay readable
  EXPECT_TRUE(msgbuf_at_end(b));
  msgbuf_release(b);

  // Released buffers are reset: error, length and read position go back to 0 while the record is
  // reused.
  MessageBuffer* again = msgbuf_acquire();
  EXPECT_EQ(again, b);  // the pool hands back the same record
  EXPECT_EQ(again->error, 0);
  EXPECT_EQ(again->length, 0u);
  EXPECT_EQ(again->read_pos, 0u);
  EXPECT_TRUE(msgbuf_write_i32(again, 5));
  msgbuf_release(again);
}

TEST_F(MsgbufTest, NullBufferIsHarmless) {
  // Every entry point accepts a null buffer. Writers return false, readers give 0, null or "" with
  // n set to 0, at_end is true and release succeeds.
  EXPECT_FALSE(msgbuf_write_i32(nullptr, 1));
  EXPECT_FALSE(msgbuf_write_ptr(nullptr, nullptr));
  EXPECT_FALSE(msgbuf_write_string(nullptr, "x"));
  EXPECT_FALSE(msgbuf_write_string(nullptr, nullptr));
  EXPECT_FALSE(msgbuf_write_value_i32(nullptr, mrb_nil_value()));
  EXPECT_EQ(msgbuf_read_i32(nullptr), 0);
  EXPECT_EQ(msgbuf_read_ptr(nullptr), nullptr);
  uint32_t n = 5;
  EXPECT_STREQ(msgbuf_read_string(nullptr, &n), "");
  EXPECT_EQ(n, 0u);
  EXPECT_TRUE(msgbuf_at_end(nullptr));
  EXPECT_TRUE(msgbuf_release(nullptr));
}

TEST(MsgbufFloatToI32, TruncatesAndMapsNanAndOutOfRangeToMin) {
  struct Row {
    double in;
    int32_t out;
  };
  // Truncation goes toward zero. Any value whose truncation falls outside int32, including the
  // infinities and NaN, maps to INT32_MIN. -2147483648.0 also yields INT32_MIN, which is its exact
  // value.
  const Row rows[] = {
      {3.9, 3},
      {-3.9, -3},
      {0.0, 0},
      {-0.5, 0},
      {2147483647.0, INT32_MAX},
      {2147483647.9, INT32_MAX},
      {2147483648.0, INT32_MIN},
      {-2147483648.0, INT32_MIN},
      {-2147483648.9, INT32_MIN},
      {-2147483649.0, INT32_MIN},
      {1e300, INT32_MIN},
      {-1e300, INT32_MIN},
      {std::numeric_limits<double>::infinity(), INT32_MIN},
      {-std::numeric_limits<double>::infinity(), INT32_MIN},
      {std::nan(""), INT32_MIN},
  };
  for (const Row& r : rows) EXPECT_EQ(msgbuf_float_to_i32(r.in), r.out) << r.in;
}

// Opens an mruby state after the pool exists and closes it before the pool is destroyed.
struct MsgbufValueTest : MsgbufTest {
  void SetUp() override {
    MsgbufTest::SetUp();
    mrb = mrb_open();
    ASSERT_NE(mrb, nullptr);
  }
  void TearDown() override {
    mrb_close(mrb);
    MsgbufTest::TearDown();
  }
  mrb_state* mrb = nullptr;
};

TEST_F(MsgbufValueTest, NumberFieldsFollowTheConversionRules) {
  struct Row {
    const char* what;
    mrb_value v;
    int32_t i32, i32_or;
    float f32, f32_or;
  };
  const mrb_value sym = mrb_symbol_value(mrb_intern_lit(mrb, "sym"));
  const mrb_value str = mrb_str_new_lit(mrb, "12");
  // Columns: plain i32, i32 with default 255, plain f32, f32 with default 9.5. Non-numbers (nil,
  // booleans, symbols, strings) give 0 or the default but still count as a successful write.
  // Integers keep their low 32 bits, so 2^33+5 gives 5. Floats follow msgbuf_float_to_i32. f32
  // rounds 16777217 to 16777216.
  const Row rows[] = {
      {"nil", mrb_nil_value(), 0, 255, 0.0f, 9.5f},
      {"false", mrb_false_value(), 0, 255, 0.0f, 9.5f},
      {"true", mrb_true_value(), 0, 255, 0.0f, 9.5f},
      {"3.9", mrb_float_value(mrb, 3.9), 3, 3, 3.9f, 3.9f},
      {"-3.9", mrb_float_value(mrb, -3.9), -3, -3, -3.9f, -3.9f},
      {"2**33 + 5", mrb_int_value(mrb, (int64_t{1} << 33) + 5), 5, 5, 8589934597.0f, 8589934597.0f},
      {"-1", mrb_int_value(mrb, -1), -1, -1, -1.0f, -1.0f},
      {"boxed 2**62 + 7", mrb_int_value(mrb, (int64_t{1} << 62) + 7), 7, 7, 4611686018427387904.0f,
       4611686018427387904.0f},
      {"16777217", mrb_int_value(mrb, 16777217), 16777217, 16777217, 16777216.0f, 16777216.0f},
      {"NaN", mrb_float_value(mrb, std::nan("")), INT32_MIN, INT32_MIN, std::nanf(""), std::nanf("")},
      {"1e10", mrb_float_value(mrb, 1e10), INT32_MIN, INT32_MIN, 1e10f, 1e10f},
      {":sym", sym, 0, 255, 0.0f, 9.5f},
      {"'12'", str, 0, 255, 0.0f, 9.5f},
  };
  for (const Row& r : rows) {
    MessageBuffer* b = msgbuf_acquire();
    ASSERT_TRUE(msgbuf_write_value_i32(b, r.v));
    ASSERT_TRUE(msgbuf_write_value_i32_or(b, r.v, 255));
    ASSERT_TRUE(msgbuf_write_value_f32(b, r.v));
    ASSERT_TRUE(msgbuf_write_value_f32_or(b, r.v, 9.5f));
    EXPECT_EQ(msgbuf_read_i32(b), r.i32) << r.what;
    EXPECT_EQ(msgbuf_read_i32(b), r.i32_or) << r.what;
    const float f = msgbuf_read_f32(b), f_or = msgbuf_read_f32(b);
    // NaN never compares equal, so NaN rows are checked with isnan.
    if (std::isnan(r.f32)) {
      EXPECT_TRUE(std::isnan(f) && std::isnan(f_or)) << r.what;
    } else {
      EXPECT_EQ(f, r.f32) << r.what;
      EXPECT_EQ(f_or, r.f32_or) << r.what;
    }
    msgbuf_release(b);
  }
}

TEST_F(MsgbufValueTest, ValueWritersOnAFailedBufferWriteNothing) {
  MessageBuffer* b = msgbuf_acquire();
  // Setting the flag by hand shows that every value writer checks it first. Each returns false and
  // appends nothing, even when only a default would be written.
  b->error = 1;
  EXPECT_FALSE(msgbuf_write_value_i32(b, mrb_int_value(mrb, 1)));
  EXPECT_FALSE(msgbuf_write_value_i32_or(b, mrb_nil_value(), 3));
  EXPECT_FALSE(msgbuf_write_value_f32_or(b, mrb_nil_value(), 3.0f));
  EXPECT_FALSE(msgbuf_write_value_string(b, mrb_str_new_lit(mrb, "x")));
  EXPECT_FALSE(msgbuf_write_value_string_or(b, mrb_nil_value(), "d"));
  EXPECT_EQ(b->length, 0u);
  msgbuf_release(b);
}

TEST_F(MsgbufValueTest, StringFieldsTakeTheBytesOrTheDefault) {
  const std::string long_text(100, 'q');  // heap string; "ab" is embedded
  const char with_nul[] = {'a', '\0', 'b'};
  MessageBuffer* b = msgbuf_acquire();
  ASSERT_TRUE(msgbuf_write_value_string(b, mrb_str_new_lit(mrb, "ab")));
  ASSERT_TRUE(msgbuf_write_value_string(b, mrb_str_new(mrb, long_text.data(), long_text.size())));
  ASSERT_TRUE(msgbuf_write_value_string(b, mrb_str_new(mrb, with_nul, 3)));
  // nil and a symbol are both stored as a missing string and read back as null. A symbol's name is
  // not used. The _or writer stores its default only when the value is not a string.
  ASSERT_TRUE(msgbuf_write_value_string(b, mrb_nil_value()));
  ASSERT_TRUE(msgbuf_write_value_string(b, mrb_symbol_value(mrb_intern_lit(mrb, "ab"))));
  ASSERT_TRUE(msgbuf_write_value_string_or(b, mrb_nil_value(), "default"));
  ASSERT_TRUE(msgbuf_write_value_string_or(b, mrb_str_new_lit(mrb, "given"), "default"));

  uint32_t n = 0;
  EXPECT_STREQ(msgbuf_read_string(b, &n), "ab");
  EXPECT_EQ(n, 2u);
  EXPECT_EQ(std::string(msgbuf_read_string(b, &n)), long_text);
  const char* s = msgbuf_read_string(b, &n);
  // The length from n is needed here, since the embedded NUL would cut the text short.
  EXPECT_EQ(std::string(s, n), std::string(with_nul, 3));
  EXPECT_EQ(msgbuf_read_string(b, &n), nullptr);
  EXPECT_EQ(msgbuf_read_string(b, &n), nullptr);
  EXPECT_STREQ(msgbuf_read_string(b, &n), "default");
  EXPECT_STREQ(msgbuf_read_string(b, &n), "given");
  EXPECT_TRUE(msgbuf_at_end(b));
  EXPECT_EQ(b->error, 0);
  msgbuf_release(b);
}

// A released buffer comes back from acquire with its grown capacity kept and next cleared. With
// the pool empty, the next acquire makes a new 1024-byte buffer.
TEST_F(MsgbufTest, PoolReusesBuffersWithTheirGrownBlocks) {
  MessageBuffer* a = msgbuf_acquire();
  std::string big(3000, 'z');
  ASSERT_TRUE(msgbuf_write_string(a, big.c_str()));
  const uint64_t grown = a->capacity;
  msgbuf_release(a);
  MessageBuffer* b = msgbuf_acquire();
  EXPECT_EQ(b, a);
  EXPECT_EQ(b->capacity, grown);
  EXPECT_EQ(b->next, nullptr);
  MessageBuffer* c = msgbuf_acquire();  // pool empty: a new record
  EXPECT_NE(c, b);
  EXPECT_EQ(c->capacity, 1024u);
  msgbuf_release(b);
  msgbuf_release(c);
}

}  // namespace
