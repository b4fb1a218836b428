// Audio costs: decoding per second of audio for each format, a first start
// (decode and upload) against a cached one, the start of a long Ogg file in
// the tick and handed to the janitor, one synchronisation of args.audio
// with 0 to 250 playing entries, and the mixer's render of one SDL buffer
// (1024 frames, 23 ms of sound at 44100 Hz) with 1 to 256 playing sources.
#include <AL/al.h>
#include <mruby.h>
#include <mruby/compile.h>

#include <benchmark/benchmark.h>
#include <physfs.h>
#include <vorbis/vorbisenc.h>

#include <algorithm>
#include <cmath>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <filesystem>
#include <fstream>
#include <iterator>
#include <string>
#include <vector>

#include "engine/app/rt_host.h"
#include "engine/core/janitor.h"
#include "engine/core/log.h"
#include "engine/core/msgbuf.h"
#include "engine/core/vfs.h"
#include "engine/input_audio/audio_decode.h"
#include "engine/input_audio/audio_mixer.h"
#include "engine/input_audio/audio_sync.h"
#include "engine/render/render_context.h"

namespace {

// Builds a complete 16-bit PCM WAV file in memory: the interleaved samples come first, then a
// 44-byte header is put in front of them. For 2 channels and 44100 frames, the data is 44100 * 2 *
// 2 = 176400 bytes.
std::string wav_file(int channels, int rate, int frames) {
  std::string data(static_cast<size_t>(frames) * channels * 2, '\0');
  auto* s = reinterpret_cast<int16_t*>(data.data());
  // The sine advances 0.05 rad per sample index rather than per frame, so the channels of one
  // frame get successive phases.
  for (size_t i = 0; i < data.size() / 2; ++i) s[i] = static_cast<int16_t>(8000 * std::sin(i * 0.05));
  // Appends `v` little-endian in `n` bytes; for example, put(o, 16, 4) appends 0x10 0x00 0x00
  // 0x00.
  auto put = [](std::string& o, uint32_t v, int n) {
    for (int i = 0; i < n; ++i) o.push_back(static_cast<char>((v >> (8 * i)) & 0xFF));
  };
  std::string out = "RIFF";
  // The RIFF size counts everything after its own 8 bytes: "WAVE" (4), the fmt chunk (24) and the
  // data header (8), which is 36, plus the samples.
  put(out, 36 + static_cast<uint32_t>(data.size()), 4);
  out += "WAVEfmt ";
  // The fmt chunk is 16 bytes: format 1 (PCM), the channels, the rate, bytes per second (rate *
  // channels * 2, so 176400 for stereo at 44100), bytes per frame and 16 bits per sample.
  put(out, 16, 4);
  put(out, 1, 2);
  put(out, channels, 2);
  put(out, rate, 4);
  put(out, rate * channels * 2, 4);
  put(out, channels * 2, 2);
  put(out, 16, 2);
  out += "data";
  put(out, static_cast<uint32_t>(data.size()), 4);
  return out + data;
}

// Reads a whole file from the source tree's test fixtures; a file that cannot be opened gives an
// empty string.
std::string fixture(const char* name) {
  std::ifstream in(std::string(QBK_SOURCE_DIR) + "/tests/input_audio/fixtures/" + name, std::ios::binary);
  return std::string(std::istreambuf_iterator<char>(in), {});
}

// The engine's services for one benchmark: files in a temporary directory,
// the mixer with SDL output paused, and optionally the booted Ruby host.
struct AudioHost {
  // The environment variable is set before audio_init so SDL opens the dummy driver. The allocator
  // is given before PHYSFS_init, and the temporary directory is both mounted and the write
  // directory, so files made by write() are found under their plain names.
  explicit AudioHost(bool with_ruby) {
    setenv("SDL_AUDIODRIVER", "dummy", 1);
    char tmpl[] = "/tmp/qbk-audio-bench-XXXXXX";
    dir = mkdtemp(tmpl);
    log_preinit();
    PHYSFS_setAllocator(&vfs_physfs_allocator);
    PHYSFS_init(nullptr);
    PHYSFS_mount(dir.c_str(), nullptr, 0);
    PHYSFS_setWriteDir(dir.c_str());
    audio_init();
    audio_set_output_paused(true);
    // The message buffer pool comes before the render context, and rt_boot needs that context.
    if (with_ruby) {
      msgbuf_pool_init();
      ctx = render_context_create(1, 0);
      rt_boot(ctx, "quillbrook", "quillbrook ", dir.c_str(), dir.c_str());
    }
  }
  // Tears down in reverse order; the render context and the pool exist only when the Ruby host was
  // booted (ctx set).
  ~AudioHost() {
    audio_quit();
    if (ctx) {
      render_context_destroy(ctx);
      msgbuf_pool_destroy();
    }
    PHYSFS_deinit();
    log_free_entries(log_take_pending());
    log_shutdown();
    std::filesystem::remove_all(dir);
  }
  void write(const std::string& name, const std::string& bytes) const {
    std::ofstream(dir + "/" + name, std::ios::binary) << bytes;
  }
  std::string dir;
  RenderContext* ctx = nullptr;
};

// range(0) 0, 1 and 2 pick one synthesized second of stereo WAV, the 1 s Ogg fixture and the 0.5 s
// MP3 fixture; `seconds` is their length for the counter.
void BM_Decode(benchmark::State& state) {
  std::string bytes;
  double seconds = 0;
  switch (state.range(0)) {
    case 0: bytes = wav_file(2, 44100, 44100); seconds = 1.0; state.SetLabel("wav"); break;
    case 1: bytes = fixture("tone_mono_22050_1s.ogg"); seconds = 1.0; state.SetLabel("ogg"); break;
    default: bytes = fixture("tone_stereo_44100_halfsecond.mp3"); seconds = 0.5; state.SetLabel("mp3"); break;
  }
  for (auto _ : state) {
    AudioDecoded d{};
    // Each iteration decodes the whole file to float32 and frees it again; one failure stops the
    // run.
    if (!audio_decode_memory(bytes.data(), bytes.size(), AUDIO_DECODE_FLOAT32, "bench", &d)) {
      state.SkipWithError("decode failed");
      break;
    }
    audio_decoded_free(&d);
  }
  // Wall time spent per second of decoded audio.
  state.counters["us_per_audio_s"] = benchmark::Counter(
      seconds * static_cast<double>(state.iterations()),
      benchmark::Counter::kIsRate | benchmark::Counter::kInvert, benchmark::Counter::OneK::kIs1000);
}
// The counter's rate over wall time, inverted, gives the wall time per second of audio.
BENCHMARK(BM_Decode)->DenseRange(0, 2)->Unit(benchmark::kMicrosecond);

// Each of the exactly 200 iterations starts a different file name, so no start can find its sound
// already decoded; more iterations would wrap around to names already started.
void BM_StartFirst(benchmark::State& state) {
  AudioHost host(false);
  constexpr int FILES = 200;
  std::string wav = wav_file(2, 44100, 44100);
  for (int i = 0; i < FILES; ++i) host.write("s" + std::to_string(i) + ".wav", wav);
  int next = 0;
  for (auto _ : state) {
    std::string path = "s" + std::to_string(next++ % FILES) + ".wav";
    AudioSource r{};
    r.kind = AUDIO_SOURCE_FILE;
    // `path` outlives the start and stop, which both happen within this iteration.
    r.data = path.c_str();
    // gain and pitch must be set to 1; the zero-initialized source would otherwise have 0 for
    // both.
    r.gain = r.pitch = 1;
    AudioSource* s = audio_play_source(&r, 1.0f);
    audio_stop_source(s);
  }
}
BENCHMARK(BM_StartFirst)->Iterations(200)->Unit(benchmark::kMicrosecond);

void BM_StartCached(benchmark::State& state) {
  AudioHost host(false);
  host.write("s.wav", wav_file(2, 44100, 44100));
  AudioSource r{};
  r.kind = AUDIO_SOURCE_FILE;
  r.data = "s.wav";
  r.gain = r.pitch = 1;
  // One untimed start and stop loads the file, so every timed start reuses what is already loaded.
  audio_stop_source(audio_play_source(&r, 1.0f));
  for (auto _ : state) {
    AudioSource* s = audio_play_source(&r, 1.0f);
    audio_stop_source(s);
  }
}
BENCHMARK(BM_StartCached)->Unit(benchmark::kMicrosecond);

// `seconds` of a stereo 44100 Hz tone with a slow vibrato, as Ogg Vorbis
// (quality 0.3, about what games ship music at).
std::string ogg_file(int seconds) {
  // Encodes with libvorbis in the usual order: the three header packets are flushed to their own
  // pages, then the audio is fed in chunks of 4096 frames. Blocks pass through analysis and the
  // bitrate manager, and their packets go into pages. The state is cleared in the reverse order of
  // its setup.
  vorbis_info vi;
  vorbis_info_init(&vi);
  vorbis_encode_init_vbr(&vi, 2, 44100, 0.3f);
  vorbis_comment vc;
  vorbis_comment_init(&vc);
  vorbis_dsp_state vd;
  vorbis_analysis_init(&vd, &vi);
  vorbis_block vb;
  vorbis_block_init(&vd, &vb);
  ogg_stream_state os;
  ogg_stream_init(&os, 1);
  std::string out;
  auto put = [&out](const ogg_page& og) {
    out.append(reinterpret_cast<const char*>(og.header), og.header_len);
    out.append(reinterpret_cast<const char*>(og.body), og.body_len);
  };
  ogg_packet header, comment, code;
  vorbis_analysis_headerout(&vd, &vc, &header, &comment, &code);
  ogg_stream_packetin(&os, &header);
  ogg_stream_packetin(&os, &comment);
  ogg_stream_packetin(&os, &code);
  ogg_page og;
  while (ogg_stream_flush(&os, &og)) put(og);
  // For 180 s, this is 7,938,000 frames per channel.
  const long total = 44100L * seconds;
  double phase = 0;
  for (long at = 0; at <= total; at += 4096) {
    // A chunk is 4096 frames, or what is left of the tone.
    long n = std::min(4096L, total - at);
    if (n > 0) {
      float** buffer = vorbis_analysis_buffer(&vd, static_cast<int>(n));
      for (long i = 0; i < n; ++i) {
        double t = static_cast<double>(at + i) / 44100;
        // The phase accumulates the instantaneous frequency, 440 Hz ± 30 Hz with a 0.5 Hz vibrato,
        // so the pitch glides without jumps; both channels get the same sample at amplitude 0.3.
        phase += 2 * M_PI * (440 + 30 * std::sin(2 * M_PI * 0.5 * t)) / 44100;
        buffer[0][i] = buffer[1][i] = static_cast<float>(0.3 * std::sin(phase));
      }
    }
    vorbis_analysis_wrote(&vd, static_cast<int>(n));
    while (vorbis_analysis_blockout(&vd, &vb) == 1) {
      vorbis_analysis(&vb, nullptr);
      vorbis_bitrate_addblock(&vb);
      ogg_packet op;
      while (vorbis_bitrate_flushpacket(&vd, &op)) {
        ogg_stream_packetin(&os, &op);
        while (ogg_stream_pageout(&os, &og)) put(og);
      }
    }
  }
  while (ogg_stream_flush(&os, &og)) put(og);
  ogg_stream_clear(&os);
  vorbis_block_clear(&vb);
  vorbis_dsp_clear(&vd);
  vorbis_comment_clear(&vc);
  vorbis_info_clear(&vi);
  return out;
}

// Starting a 3-minute Ogg file that is not cached yet: the time the tick
// spends in the start. Arg 0 decodes in the tick (no janitor); arg 1 hands
// the decoding to the janitor and the sound starts once it is ready (the
// counter ready_ms is the wait from the start to that point).
void BM_StartLongOgg(benchmark::State& state) {
  AudioHost host(false);
  // The static encodes the three minutes only once for both args.
  static const std::string music = ogg_file(180);
  const bool background = state.range(0) == 1;
  // With arg 1, the janitor runs for the whole case and is shut down at its end.
  if (background) janitor_init();
  int next = 0;
  double ready_ms = 0;
  for (auto _ : state) {
    state.PauseTiming();
    // A new file name for each iteration keeps every start uncached; writing the file is outside
    // the timing.
    std::string path = "music" + std::to_string(next++) + ".ogg";
    host.write(path, music);
    AudioSource r{};
    r.kind = AUDIO_SOURCE_FILE;
    r.data = path.c_str();
    r.gain = r.pitch = 1;
    state.ResumeTiming();
    // Only the start itself is timed: the cost the tick pays.
    AudioSource* s = audio_play_source(&r, 1.0f);
    state.PauseTiming();
    Uint64 t0 = SDL_GetPerformanceCounter();
    // Polls every millisecond until the source no longer reports pending; a start that returns
    // already loaded adds about nothing to ready_ms.
    while (s && s->pending) {
      SDL_Delay(1);
      audio_update_source(s, 1.0f);
    }
    ready_ms += 1000.0 * static_cast<double>(SDL_GetPerformanceCounter() - t0) /
                static_cast<double>(SDL_GetPerformanceFrequency());
    // A duration under 179.9 s means the 180 s file was not fully loaded.
    if (!s || s->duration < 179.9f) state.SkipWithError("the music did not load");
    audio_stop_source(s);
    state.ResumeTiming();
  }
  state.counters["ready_ms"] = ready_ms / static_cast<double>(state.iterations());
  state.SetLabel(background ? "janitor" : "in the tick");
  if (background) janitor_shutdown();
}
BENCHMARK(BM_StartLongOgg)->Arg(0)->Arg(1)->Iterations(3)->Unit(benchmark::kMillisecond);

// Fills $qbk.audio with range(0) looping entries of a 10 s mono file. The first sync step is
// untimed and starts them, so the timed steps sync entries that are already playing. Afterwards
// the playing list must hold exactly range(0) sources.
void BM_Sync(benchmark::State& state) {
  AudioHost host(true);
  host.write("loop.wav", wav_file(1, 44100, 44100 * 10));
  mrb_state* mrb = rt_bridge.interpreter;
  std::string code = "a = $qbk.audio; a.clear; " + std::to_string(state.range(0)) +
                     ".times { |i| a[i] = { input: 'loop.wav', looping: true, gain: 0.5, x: 0.1 } }; nil";
  mrb_load_string(mrb, code.c_str());
  audio_sync_step();
  for (auto _ : state) audio_sync_step();
  int n = 0;
  for (AudioSource* s = audio_playing_head(); s; s = s->next) ++n;
  if (n != state.range(0)) state.SkipWithError("not every entry is playing");
}
BENCHMARK(BM_Sync)->Arg(0)->Arg(10)->Arg(100)->Arg(250)->Unit(benchmark::kMicrosecond);

void BM_Render1024(benchmark::State& state) {
  AudioHost host(false);
  std::vector<float> samples(44100 * 10);
  for (size_t i = 0; i < samples.size(); ++i) samples[i] = 0.1f * std::sin(i * 0.01f);
  for (int64_t i = 0; i < state.range(0); ++i) {
    AudioSource r{};
    r.kind = AUDIO_SOURCE_STATIC;
    r.data = samples.data();
    r.source_data.samples.sample_count = static_cast<int32_t>(samples.size());
    r.channels = 1;
    r.rate = 44100;
    r.gain = 0.01f;
    // For example, source 10 plays at pitch 1.01.
    r.pitch = 1.0f + 0.001f * static_cast<float>(i);  // resampled, as most sounds are
    r.x = static_cast<float>(i % 7) - 3.0f;
    AudioSource* s = audio_play_source(&r, 1.0f);
    if (!s) state.SkipWithError("source refused");
    // The sources must outlast the run.
    else alSourcei(s->source, AL_LOOPING, AL_TRUE);
  }
  // 1024 stereo frames, interleaved: 2048 floats.
  std::vector<float> out(1024 * 2);
  float peak = 0;
  for (auto _ : state) {
    audio_render(out.data(), 1024);
    // Keeps the largest left sample of frame 512; it stays 0 if nothing was mixed.
    peak = std::max(peak, std::fabs(out[2 * 512]));
    benchmark::DoNotOptimize(out.data());
  }
  // Counts the sources OpenAL still reports as playing; any stopped source, or a silent output,
  // fails the run.
  int playing = 0;
  for (AudioSource* s = audio_playing_head(); s; s = s->next) {
    ALint st = 0;
    alGetSourcei(s->source, AL_SOURCE_STATE, &st);
    playing += st == AL_PLAYING;
  }
  if (playing != state.range(0) || peak == 0) state.SkipWithError("the sources stopped playing");
  // One SDL buffer holds 1024 / 44100 s = 23.2 ms of sound; compare the time per iteration with it.
}
BENCHMARK(BM_Render1024)->Arg(1)->Arg(16)->Arg(64)->Arg(256)->Unit(benchmark::kMicrosecond);

}  // namespace
