// Message-buffer typed writes against a plain memcpy of the same bytes: a
// sprite-like record of int32 and float32 fields, written many times into a
// recycled buffer. Reports bytes per second; nothing gates on the figures.
#include <benchmark/benchmark.h>

#include "engine/core/msgbuf.h"

#include <cstring>
#include <vector>

namespace {

constexpr int kRecords = 1000;
constexpr int kFields = 16;  // 8 int32 and 8 float32 per record
constexpr size_t kBytes = size_t{kRecords} * kFields * 4;

void BM_MsgbufTypedWrites(benchmark::State& state) {
  msgbuf_pool_init();
  MessageBuffer* b = msgbuf_acquire();
  msgbuf_reserve(b, kBytes);  // grown once, as a recycled buffer is
  for (auto _ : state) {
    b->length = 0;
    for (int r = 0; r < kRecords; ++r) {
      for (int f = 0; f < kFields / 2; ++f) {
        msgbuf_write_i32(b, r + f);
        msgbuf_write_f32(b, static_cast<float>(r) * 0.5f + static_cast<float>(f));
      }
    }
    benchmark::DoNotOptimize(b->data);
    benchmark::ClobberMemory();
  }
  state.SetBytesProcessed(static_cast<int64_t>(state.iterations()) * static_cast<int64_t>(kBytes));
  msgbuf_release(b);
  msgbuf_pool_destroy();
}
BENCHMARK(BM_MsgbufTypedWrites);

void BM_PlainMemcpySameBytes(benchmark::State& state) {
  std::vector<unsigned char> out(kBytes);
  for (auto _ : state) {
    size_t at = 0;
    for (int r = 0; r < kRecords; ++r) {
      for (int f = 0; f < kFields / 2; ++f) {
        const int32_t i = r + f;
        const float x = static_cast<float>(r) * 0.5f + static_cast<float>(f);
        std::memcpy(out.data() + at, &i, 4);
        std::memcpy(out.data() + at + 4, &x, 4);
        at += 8;
      }
    }
    benchmark::DoNotOptimize(out.data());
    benchmark::ClobberMemory();
  }
  state.SetBytesProcessed(static_cast<int64_t>(state.iterations()) * static_cast<int64_t>(kBytes));
}
BENCHMARK(BM_PlainMemcpySameBytes);

void BM_MsgbufStrings(benchmark::State& state) {
  msgbuf_pool_init();
  MessageBuffer* b = msgbuf_acquire();
  const char* text = "Score: 12345";
  const uint32_t n = static_cast<uint32_t>(std::strlen(text));
  msgbuf_reserve(b, size_t{kRecords} * 20);
  for (auto _ : state) {
    b->length = 0;
    for (int r = 0; r < kRecords; ++r) msgbuf_write_string_n(b, text, n);
    benchmark::DoNotOptimize(b->data);
    benchmark::ClobberMemory();
  }
  state.SetBytesProcessed(static_cast<int64_t>(state.iterations()) * kRecords * 20);
  msgbuf_release(b);
  msgbuf_pool_destroy();
}
BENCHMARK(BM_MsgbufStrings);

}  // namespace
