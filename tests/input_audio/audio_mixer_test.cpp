// The mixer rendered for real through the loopback device, with SDL's
// output paused so that the test renders every frame itself: levels, gain,
// durations, pitch, the buffer cache, the offset rule and its failures.
#include <gtest/gtest.h>

#include <SDL.h>

#include <cmath>
#include <cstdlib>
#include <fstream>
#include <iterator>
#include <string>
#include <vector>

#include "engine/core/log.h"
#include "engine/input_audio/audio_log.h"
#include "engine/input_audio/audio_mixer.h"
#include "tests/input_audio/audio_wav.h"
#include "tests/support/log_capture.h"
#include "tests/support/temp_vfs.h"

namespace {

// Frames rendered between source updates; finish is only seen after a whole block, so the duration
// tests allow up to two blocks of slack.
constexpr int BLOCK = 1024;

// Each test starts the mixer with output paused, so sound is produced only by render(); the rate
// is asserted at 44100 because the tests' frame counts assume it, and TearDown quits audio before
// draining and shutting down the log.
class AudioMixer : public ::testing::Test {
 protected:
  void SetUp() override {
    ASSERT_TRUE(log_preinit());
    ASSERT_TRUE(vfs.ok) << vfs.error;
    ASSERT_EQ(audio_init(), 1);
    audio_set_output_paused(true);
    ASSERT_EQ(audio_output_rate(), 44100);
  }
  void TearDown() override {
    audio_quit();
    log_drain();
    log_shutdown();
  }

  // Renders `frames` stereo frames.
  std::vector<float> render(int frames) {
    // Interleaved stereo: frame i is out[2i] (left) and out[2i+1] (right).
    std::vector<float> out(static_cast<size_t>(frames) * 2);
    audio_render(out.data(), frames);
    return out;
  }

  // Frames rendered until the source reports finished (updated after every block).
  int frames_until_finished(AudioSource* s, int limit_frames) {
    // Frames are counted in whole blocks, so the result overshoots the real end by up to one
    // block; limit_frames stops a source that never finishes from looping forever.
    int frames = 0;
    std::vector<float> block(BLOCK * 2);
    while (!s->finished && frames < limit_frames) {
      audio_render(block.data(), BLOCK);
      frames += BLOCK;
      audio_update_source(s, 1.0f);
    }
    return frames;
  }

  AudioSource request_file(const char* path) {
    // data keeps the caller's pointer, so the path string must still be alive when the request is
    // played.
    AudioSource r{};
    r.kind = AUDIO_SOURCE_FILE;
    r.data = path;
    r.gain = 1;
    r.pitch = 1;
    return r;
  }

  TempVfs vfs;
};

// Root mean square of every step-th value starting at from; with from 0 and step 2 it reads only
// the left channel, e.g. {3,9,4,9} gives sqrt((9+16)/2) ≈ 3.54. An empty range gives 0.
float rms(const std::vector<float>& v, size_t from, size_t step) {
  double sum = 0;
  size_t n = 0;
  for (size_t i = from; i < v.size(); i += step, ++n) sum += double(v[i]) * v[i];
  return n ? static_cast<float>(std::sqrt(sum / n)) : 0.0f;
}

TEST_F(AudioMixer, CentredMonoRampComesOutOnBothChannelsAtThePanningLawLevel) {
  std::vector<int16_t> samples = ramp(8000);
  vfs.dir.write("sounds/ramp.wav", wav_bytes(WavSpec{}, pcm16(samples)));
  AudioSource r = request_file("sounds/ramp.wav");
  AudioSource* s = audio_play_source(&r, 1.0f);
  ASSERT_NE(s, nullptr);
  std::vector<float> out = render(4096);
  // A mono source at the listener is panned to the centre, where the stereo
  // panning law puts each side 4.5 dB down.
  const float level = std::pow(10.0f, -4.5f / 20.0f);
  // Only the first 4096 of the 8000 frames are checked: each left sample is the source sample
  // scaled to -1..1 times the centre level (about 0.596), and the right matches the left.
  for (int i = 0; i < 4096; ++i) {
    float expected = samples[i] / 32768.0f * level;
    ASSERT_NEAR(out[2 * i], expected, 1e-4f) << "frame " << i;
    ASSERT_NEAR(out[2 * i + 1], out[2 * i], 1e-6f) << "frame " << i;
  }
}

TEST_F(AudioMixer, VolumeScalesTheRms) {
  vfs.dir.write("tone.wav", wav_bytes(WavSpec{}, pcm16(ramp(44100))));
  float levels[2];
  const float volumes[2] = {1.0f, 0.5f};
  for (int k = 0; k < 2; ++k) {
    AudioSource r = request_file("tone.wav");
    AudioSource* s = audio_play_source(&r, volumes[k]);
    ASSERT_NE(s, nullptr);
    render(BLOCK);  // gain ramp
    // The left-channel RMS over 8192 frames after the ramp; the 44100-sample ramp outlasts the
    // 1024 + 8192 frames read.
    levels[k] = rms(render(8192), 0, 2);
    audio_stop_source(s);
  }
  ASSERT_GT(levels[0], 0.1f);
  // Volume 0.5 giving half the RMS shows that volume scales amplitude linearly.
  EXPECT_NEAR(levels[1] / levels[0], 0.5f, 0.01f);
}

TEST_F(AudioMixer, StaticSamplesLastTheirDurationThenFinish) {
  // 44100 samples as stereo at 44100 Hz are 22050 frames, hence the 0.5 s duration and the
  // 22050-frame finish.
  std::vector<float> samples(44100, 0.25f);
  AudioSource r{};
  r.kind = AUDIO_SOURCE_STATIC;
  r.data = samples.data();
  r.source_data.samples.sample_count = 44100;
  r.channels = 2;
  r.rate = 44100;
  r.gain = r.pitch = 1;
  AudioSource* s = audio_play_source(&r, 1.0f);
  ASSERT_NE(s, nullptr);
  EXPECT_FLOAT_EQ(s->duration, 0.5f);
  int frames = frames_until_finished(s, 44100 * 4);
  EXPECT_GE(frames, 22050);
  EXPECT_LE(frames, 22050 + 2 * BLOCK);
}

TEST_F(AudioMixer, PitchTwoHalvesThePlayingTime) {
  vfs.dir.write("half.wav", wav_bytes(WavSpec{}, pcm16(ramp(22050))));
  int frames[2];
  const float pitches[2] = {1.0f, 2.0f};
  for (int k = 0; k < 2; ++k) {
    AudioSource r = request_file("half.wav");
    r.pitch = pitches[k];
    AudioSource* s = audio_play_source(&r, 1.0f);
    ASSERT_NE(s, nullptr);
    // The reported duration is the file's length and does not change with pitch; only the frames
    // rendered before finishing do.
    EXPECT_FLOAT_EQ(s->duration, 0.5f);
    frames[k] = frames_until_finished(s, 44100 * 4);
    audio_stop_source(s);
  }
  // At pitch 2 the 22050 frames play in half the output frames, 11025, within the two-block slack.
  EXPECT_NEAR(frames[0], 22050, 2 * BLOCK);
  EXPECT_NEAR(frames[1], 11025, 2 * BLOCK);
}

TEST_F(AudioMixer, OneCacheEntryIsSharedAndCountsItsSources) {
  vfs.dir.write("a.wav", wav_bytes(WavSpec{}, pcm16(ramp(100))));
  AudioSource r = request_file("a.wav");
  AudioSource* first = audio_play_source(&r, 1.0f);
  AudioSource* second = audio_play_source(&r, 1.0f);
  ASSERT_TRUE(first && second);
  const AudioBufferCacheEntry* entry = audio_cache_find("a.wav");
  ASSERT_NE(entry, nullptr);
  // Two plays of one path share a single cache entry, counted once per source, while each source
  // gets its own playback source.
  EXPECT_EQ(entry->refcount, 2);
  EXPECT_EQ(first->source_data.entry, entry);
  EXPECT_EQ(second->source_data.entry, entry);
  EXPECT_NE(first->source, second->source);
  audio_stop_source(first);
  // Stopping one source only lowers the count: the entry and its buffer stay cached, and the
  // playing list now starts with the other source.
  EXPECT_EQ(audio_cache_find("a.wav"), entry);
  EXPECT_EQ(entry->refcount, 1);
  EXPECT_NE(entry->buffer, 0u);
  EXPECT_EQ(audio_playing_head(), second);
}

TEST_F(AudioMixer, TheOffsetRule) {
  // 4 seconds at 1000 Hz.
  WavSpec spec;
  spec.rate = 1000;
  vfs.dir.write("four.wav", wav_bytes(spec, pcm16(ramp(4000))));
  // asked is written to requested_playtime before one update; offset and finished are what that
  // update must leave. Rows: a negative time gives 0; past the 4 s end without looping clamps to 4
  // and finishes; with looping it gives 0; exactly 4 while playing finishes; NaN gives 0.
  struct Row {
    float asked;
    int looping;
    int paused;
    float offset;
    int finished;
  } rows[] = {
      {-3, 0, 1, 0, 0},  {10, 0, 1, 4, 1}, {10, 1, 1, 0, 0}, {4, 0, 0, 4, 1},
      {2.5, 0, 1, 2.5, 0},  // never played: keeps the offset it was given
      {NAN, 0, 1, 0, 0},
  };
  for (const Row& row : rows) {
    AudioSource r = request_file("four.wav");
    // Created paused, so no frames are rendered and only the offset rule moves current_offset.
    r.paused = 1;
    AudioSource* s = audio_play_source(&r, 1.0f);
    ASSERT_NE(s, nullptr);
    s->requested_playtime = row.asked;
    s->looping = row.looping;
    s->paused = row.paused;
    audio_update_source(s, 1.0f);
    EXPECT_FLOAT_EQ(s->current_offset, row.offset) << row.asked << " looping " << row.looping;
    EXPECT_EQ(s->finished, row.finished) << row.asked << " looping " << row.looping;
    // A second update must leave the same offset, so applying the rule twice changes nothing.
    audio_update_source(s, 1.0f);
    EXPECT_FLOAT_EQ(s->current_offset, row.offset) << row.asked << " second update";
    audio_stop_source(s);
  }
}

TEST_F(AudioMixer, APlayingSoundSeeksAndReportsItsOffset) {
  WavSpec spec;
  spec.rate = 1000;
  vfs.dir.write("four.wav", wav_bytes(spec, pcm16(ramp(4000))));
  AudioSource r = request_file("four.wav");
  AudioSource* s = audio_play_source(&r, 1.0f);
  ASSERT_NE(s, nullptr);
  s->requested_playtime = 2.5f;
  audio_update_source(s, 1.0f);
  render(441);  // 10 ms
  audio_update_source(s, 1.0f);
  // 441 output frames at 44100 Hz are 10 ms, so the source at 1000 Hz advances from 2.5 s to about
  // 2.51 s.
  EXPECT_NEAR(s->current_offset, 2.51f, 0.002f);
  // Once applied, the request is overwritten with the current offset, so later updates do not seek
  // again.
  EXPECT_FLOAT_EQ(s->requested_playtime, s->current_offset);
  EXPECT_EQ(s->finished, 0);
}

TEST_F(AudioMixer, TheSourceBeyondTheLimitFailsAndIsLogged) {
  std::vector<float> samples(64, 0.1f);
  AudioSource r{};
  r.kind = AUDIO_SOURCE_STATIC;
  r.data = samples.data();
  r.source_data.samples.sample_count = 64;
  r.channels = 1;
  r.rate = 44100;
  r.gain = r.pitch = 1;
  int started = 0;
  while (started < 400 && audio_play_source(&r, 1.0f)) ++started;
  EXPECT_EQ(started, 256);
  int listed = 0;
  for (AudioSource* s = audio_playing_head(); s; s = s->next) ++listed;
  EXPECT_EQ(listed, 256);
  // With the refusal that ended the loop these make 100, so the log holds the first, 10th and
  // 100th notice.
  for (int i = 0; i < 99; ++i) EXPECT_EQ(audio_play_source(&r, 1.0f), nullptr);
  std::vector<CapturedLine> lines = log_drain();
  // Said once, with the limit, however often the game asks.
  EXPECT_TRUE(log_has_message(lines, "Can't start another sound: 256 sounds are playing and 256 is the limit "
                                     "(OpenAL error 0xa005)."))
      << testing::PrintToString(log_messages(lines));
  EXPECT_TRUE(log_has_message(lines, "Can't start another sound: 256 sounds are playing and 256 is the limit "
                                     "(OpenAL error 0xa005). (100 times so far)"))
      << testing::PrintToString(log_messages(lines));
  int said = 0;
  for (const CapturedLine& l : lines) said += l.message.find("Can't start another sound") != std::string::npos;
  EXPECT_EQ(said, 3) << testing::PrintToString(log_messages(lines));  // the first, the 10th, the 100th
  // A stopped source frees its slot.
  audio_stop_source(audio_playing_head());
  EXPECT_NE(audio_play_source(&r, 1.0f), nullptr);
}

TEST_F(AudioMixer, BadRequestsAreRefused) {
  float one = 0.5f;
  struct Row {
    int32_t kind;
    const void* data;
    int32_t channels, rate, count;
  } rows[] = {
      {AUDIO_SOURCE_STATIC, &one, 3, 44100, 1}, {AUDIO_SOURCE_STATIC, &one, 1, 0, 1},
      {AUDIO_SOURCE_STATIC, &one, 1, -5, 1},    {AUDIO_SOURCE_STATIC, nullptr, 1, 44100, 1},
      {AUDIO_SOURCE_STATIC, &one, 1, 44100, -1}, {AUDIO_SOURCE_FILE, nullptr, 0, 0, 0},
      {7, &one, 1, 44100, 1},
  };
  for (const Row& row : rows) {
    AudioSource r{};
    r.kind = row.kind;
    r.data = row.data;
    r.channels = row.channels;
    r.rate = row.rate;
    r.source_data.samples.sample_count = row.count;
    EXPECT_EQ(audio_play_source(&r, 1.0f), nullptr) << row.kind << " " << row.channels << " " << row.rate;
  }
  // No refused request may leave a source in the playing list.
  EXPECT_EQ(audio_playing_head(), nullptr);
}

TEST_F(AudioMixer, OddStereoSampleCountsUploadWholeFrames) {
  std::vector<float> samples(5, 0.5f);
  AudioSource r{};
  r.kind = AUDIO_SOURCE_STATIC;
  r.data = samples.data();
  r.source_data.samples.sample_count = 5;
  r.channels = 2;
  r.rate = 4;
  r.gain = r.pitch = 1;
  AudioSource* s = audio_play_source(&r, 1.0f);
  ASSERT_NE(s, nullptr);
  // Five samples in two channels are two whole frames; the fifth sample is dropped, and two frames
  // at 4 Hz last 0.5 s.
  EXPECT_FLOAT_EQ(s->duration, 0.5f);  // 2 frames at 4 Hz
}

TEST_F(AudioMixer, MalformedFilesAreLoggedAndNotCached) {
  WavSpec mono;
  WavSpec bits24;
  bits24.bits = 24;
  WavSpec quad;
  quad.channels = 4;
  WavSpec liar;
  liar.declared_data_size = 0x7FFFFF00;
  std::string good = wav_bytes(mono, pcm16(ramp(64)));
  std::string noise;
  for (int i = 0; i < 4096; ++i) noise.push_back(static_cast<char>((i * 7919 + 13) % 251));
  // Every row must fail with the same user-facing line and leave no cache entry; the last row
  // drops the first 8 bytes, the RIFF tag and its size, so the format must be found without them.
  const std::pair<const char*, std::string> rows[] = {
      {"empty.wav", ""},
      {"truncated.wav", good.substr(0, 30)},
      {"noise.ogg", noise},
      {"bits24.wav", wav_bytes(bits24, std::string(300, '\x01'))},
      {"quad.wav", wav_bytes(quad, pcm16(ramp(400)))},
      {"truncated.ogg", std::string("OggS") + noise.substr(0, 60)},
      {"liar.wav", wav_bytes(liar, pcm16(ramp(64)))},  // a header claiming gigabytes
      {"headerless_liar.wav", wav_bytes(liar, pcm16(ramp(64))).substr(8)},  // the same without "RIFF"
  };
  for (const auto& [name, bytes] : rows) {
    vfs.dir.write(name, bytes);
    AudioSource r = request_file(name);
    EXPECT_EQ(audio_play_source(&r, 1.0f), nullptr) << name;
    EXPECT_EQ(audio_cache_find(name), nullptr) << name;
    std::vector<CapturedLine> lines = log_drain();
    EXPECT_TRUE(log_has_message(lines, std::string("Unsupported or corrupted audio file =") + name + "=."))
        << name << ": " << testing::PrintToString(log_messages(lines));
  }
  // A missing file is an error too, and is tried again when it appears.
  AudioSource r = request_file("later.wav");
  // A missing file is not cached as a failure: once it is written, the same request plays.
  EXPECT_EQ(audio_play_source(&r, 1.0f), nullptr);
  vfs.dir.write("later.wav", good);
  EXPECT_NE(audio_play_source(&r, 1.0f), nullptr);
}

// The whole fixture file as bytes; a file that cannot be opened yields an empty string, which the
// tests check before use.
std::string fixture(const std::string& name) {
  std::ifstream in(std::string(QBK_SOURCE_DIR) + "/tests/input_audio/fixtures/" + name, std::ios::binary);
  return std::string(std::istreambuf_iterator<char>(in), {});
}

TEST_F(AudioMixer, AFileThatPlaysOnlyInPartSaysSoOnce) {
  std::string ogg = fixture("tone_mono_22050_10s.ogg");
  std::string mp3 = fixture("tone_stereo_44100_2s.mp3");
  ASSERT_FALSE(ogg.empty());
  // The same 64-byte damage at offset 8000 as the decoder test, which costs one page of the 10 s
  // tone.
  for (size_t i = 8000; i < 8064; ++i) ogg[i] = static_cast<char>(ogg[i] ^ 0x5A);
  const std::pair<std::string, std::string> rows[] = {
      {"damaged.ogg", ogg},
      {"half.mp3", mp3.substr(0, mp3.size() / 2)},
      {"whole.mp3", mp3},
  };
  // A truncated file is reported with how much plays but zero skipped parts; an undamaged file
  // logs nothing.
  const char* expected[] = {
      "The audio file =damaged.ogg= is damaged: it plays 5.87 s of 10.00 s (1 damaged part skipped).",
      "The audio file =half.mp3= is damaged: it plays 0.97 s of 2.00 s (0 damaged parts skipped).",
      nullptr,
  };
  for (size_t k = 0; k < 3; ++k) {
    const char* name = rows[k].first.c_str();
    vfs.dir.write(name, rows[k].second);
    AudioSource r = request_file(name);
    AudioSource* s = audio_play_source(&r, 1.0f);
    ASSERT_NE(s, nullptr) << name;
    std::vector<CapturedLine> lines = log_drain();
    if (expected[k]) {
      EXPECT_TRUE(log_has_message(lines, expected[k])) << testing::PrintToString(log_messages(lines));
    } else {
      EXPECT_TRUE(lines.empty()) << testing::PrintToString(log_messages(lines));
    }
    // The second start of the same name comes from the cache, so the damage notice is not
    // repeated.
    ASSERT_NE(audio_play_source(&r, 1.0f), nullptr) << name;  // cached: said once
    EXPECT_TRUE(log_drain().empty()) << name;
  }
}

// Counts lines holding text anywhere, so a line with the " (100 times so far)" suffix counts too.
int lines_containing(const std::vector<CapturedLine>& lines, const std::string& text) {
  int n = 0;
  for (const CapturedLine& l : lines) n += l.message.find(text) != std::string::npos;
  return n;
}

TEST_F(AudioMixer, RepeatedFailuresAreWrittenOnceThenCounted) {
  // A 5000-letter directory name, so the notice must shorten it: the expected line keeps 71
  // letters before "..." and 69 after.
  std::string long_path = "sounds/" + std::string(5000, 'a') + "/step.wav";
  WavSpec bits24;
  bits24.bits = 24;
  WavSpec quad;
  quad.channels = 4;
  WavSpec f32;
  f32.format_tag = 3;
  f32.bits = 32;
  f32.channels = 3;
  vfs.dir.write("bits24.wav", wav_bytes(bits24, std::string(300, '\x01')));
  vfs.dir.write("quad.wav", wav_bytes(quad, pcm16(ramp(400))));
  vfs.dir.write("f32x3.wav", wav_bytes(f32, std::string(480, '\0')));
  const char* accepted = "accepted are mono or stereo WAV files of unsigned 8-bit, signed 16-bit little-endian or "
                         "32-bit float little-endian samples.";
  struct Row {
    std::string path;
    std::string line;
  } rows[] = {
      {"steps/foot.wav", "Couldn't open the audio file =steps/foot.wav=."},
      {long_path, "Couldn't open the audio file =sounds/" + std::string(71, 'a') + "..." + std::string(69, 'a') +
                      "/step.wav=."},
      {"bits24.wav", std::string("The WAV file =bits24.wav= holds 1 channel of signed 32-bit samples; ") + accepted},
      {"quad.wav", std::string("The WAV file =quad.wav= holds 4 channels of signed 16-bit samples; ") + accepted},
      {"f32x3.wav", std::string("The WAV file =f32x3.wav= holds 3 channels of 32-bit float samples; ") + accepted},
  };
  for (const Row& row : rows) {
    // Drains what earlier rows logged so each row counts only its own lines.
    log_drain();
    for (int i = 0; i < 101; ++i) {
      AudioSource r = request_file(row.path.c_str());
      ASSERT_EQ(audio_play_source(&r, 1.0f), nullptr) << row.path.size();
    }
    std::vector<CapturedLine> lines = log_drain();
    EXPECT_TRUE(log_has_message(lines, row.line)) << testing::PrintToString(log_messages(lines));
    EXPECT_TRUE(log_has_message(lines, row.line + " (100 times so far)")) << row.line;
    // Of 101 failures, the 1st, 10th and 100th are written, so three lines contain the notice; the
    // failure count still reaches 101.
    EXPECT_EQ(lines_containing(lines, row.line), 3) << testing::PrintToString(log_messages(lines));
    EXPECT_EQ(audio_log_failure_count(row.line.c_str()), 101u) << row.line;
    // Each logged line stays under 400 characters, which is why the long path is shortened.
    for (const CapturedLine& l : lines) EXPECT_LT(l.message.size(), 400u) << l.message;
  }
}

TEST_F(AudioMixer, HighRateWavPlaysAndNamesItsDirectory) {
  WavSpec spec;
  spec.rate = 48000;
  vfs.dir.write("sounds/a.wav", wav_bytes(spec, pcm16(ramp(480))));
  vfs.dir.write("a.wav", wav_bytes(spec, pcm16(ramp(480))));
  const std::pair<const char*, const char*> rows[] = {{"sounds/a.wav", "sounds/"}, {"a.wav", ""}};
  for (const auto& [path, prefix] : rows) {
    AudioSource r = request_file(path);
    AudioSource* s = audio_play_source(&r, 1.0f);
    ASSERT_NE(s, nullptr) << path;
    // A 48000 Hz file is not refused: it plays at its own rate and the log suggests resampling.
    EXPECT_EQ(s->rate, 48000);
    // The suggested output file goes in the same directory as the input, "sounds/" for the first
    // row and none for a file at the root.
    std::string expected = std::string("* ERROR: Invalid sample rate for =") + path + "=.\nFile =" + path +
                           "= has a sample rate of 48000Hz, please resample to 44100Hz.\nYou can use ~ffmpeg~ to "
                           "resample audio.\n#+begin_src\n  ffmpeg -i " + path + " -ar 44100 " + prefix +
                           "output.wav\n#+end_src";
    std::vector<CapturedLine> lines = log_drain();
    EXPECT_TRUE(log_has_message(lines, expected)) << path;
    // Cached: a second start logs nothing.
    ASSERT_NE(audio_play_source(&r, 1.0f), nullptr);
    EXPECT_TRUE(log_drain().empty()) << path;
  }
}

// The streamed kind: a callback that ends at once, and one that ends on its second buffer.
struct Stream {
  // calls counts every callback call, including the one that returns null; limit is how many
  // buffers are handed out before that.
  int calls = 0;
  int limit = 0;
};

// Returns limit buffers of 512 mono samples at 0.25, then null on every later call.
float* stream_callback(void* user, int32_t* count) {
  auto* st = static_cast<Stream*>(user);
  if (st->calls++ >= st->limit) return nullptr;
  *count = 512;
  auto* out = static_cast<float*>(SDL_malloc(512 * sizeof(float)));
  for (int i = 0; i < 512; ++i) out[i] = 0.25f;
  return out;
}

TEST_F(AudioMixer, StreamsEndWhenTheirCallbackStops) {
  struct Row {
    int limit;
    int paused, finished, draining;
  } rows[] = {{0, 1, 1, 0}, {1, 0, 0, 1}, {5, 0, 0, 0}};
  for (const Row& row : rows) {
    Stream st;
    st.limit = row.limit;
    AudioSource r{};
    r.kind = AUDIO_SOURCE_DYNAMIC;
    r.data = reinterpret_cast<const void*>(&stream_callback);
    r.source_data.user = &st;
    r.channels = 1;
    r.rate = 44100;
    r.gain = r.pitch = 1;
    AudioSource* s = audio_play_source(&r, 1.0f);
    ASSERT_NE(s, nullptr);
    EXPECT_EQ(s->paused, row.paused) << row.limit;
    EXPECT_EQ(s->finished, row.finished) << row.limit;
    EXPECT_EQ(s->draining, row.draining) << row.limit;
    EXPECT_EQ(s->duration, 0.0f);
    // Refilled as buffers are processed, then drained and finished.
    int frames = frames_until_finished(s, 44100);
    EXPECT_TRUE(s->finished) << row.limit;
    // Each 512-sample buffer is half a block, so limit buffers plus the end fit in limit + 2
    // blocks.
    EXPECT_LE(frames, (row.limit + 2) * BLOCK) << row.limit;
    // Exactly one call after the last buffer: once the callback returns null it is not asked
    // again.
    EXPECT_EQ(st.calls, row.limit + 1) << row.limit;
    audio_stop_source(s);
  }
}

TEST_F(AudioMixer, APausedSourceThatStoppedIsFinished) {
  std::vector<float> samples(100, 0.1f);
  AudioSource r{};
  r.kind = AUDIO_SOURCE_STATIC;
  r.data = samples.data();
  r.source_data.samples.sample_count = 100;
  r.channels = 1;
  r.rate = 44100;
  r.gain = r.pitch = 1;
  AudioSource* s = audio_play_source(&r, 1.0f);
  ASSERT_NE(s, nullptr);
  // The 100 frames end well inside this 1024-frame render.
  render(BLOCK);  // the 100 frames are over: OpenAL has stopped it
  s->paused = 1;
  // Setting paused afterwards must not hide that playback already stopped: the update reports the
  // source finished.
  audio_update_source(s, 1.0f);
  EXPECT_EQ(s->finished, 1);
}

// Samples that are no numbers or far out of range: each comes out as 0 or
// clamped to -1..1, whether it came in an array, a stream or a float WAV.
const float kWildSamples[] = {NAN, 1e30f, -1e30f, INFINITY, -INFINITY, 0.5f, 2.0f, -0.25f};
// Expected output per input: NaN and both infinities become 0, the finite values beyond range
// clamp to 1 or -1, and in-range values pass unchanged.
const float kCleanSamples[] = {0.0f, 1.0f, -1.0f, 0.0f, 0.0f, 0.5f, 1.0f, -0.25f};
constexpr int kWildCount = 8;

// Two 512-sample buffers of the wild pattern, then the end of the stream.
float* wild_callback(void* user, int32_t* count) {
  int* calls = static_cast<int*>(user);
  if ((*calls)++ >= 2) return nullptr;
  *count = 512;
  auto* out = static_cast<float*>(SDL_malloc(512 * sizeof(float)));
  for (int i = 0; i < 512; ++i) out[i] = kWildSamples[i % kWildCount];
  return out;
}

TEST_F(AudioMixer, NonFiniteAndHugeSamplesAreSilencedOrClamped) {
  std::vector<float> wild(512);
  for (int i = 0; i < 512; ++i) wild[i] = kWildSamples[i % kWildCount];
  std::string bytes(reinterpret_cast<const char*>(wild.data()), wild.size() * sizeof(float));
  WavSpec spec;
  spec.format_tag = 3;
  spec.bits = 32;
  vfs.dir.write("wild.wav", wav_bytes(spec, bytes));
  const float level = std::pow(10.0f, -4.5f / 20.0f);
  // way 0 plays the samples as an array, way 1 as a 32-bit float WAV, way 2 through the stream
  // callback; all three must come out alike.
  for (int way = 0; way < 3; ++way) {
    int calls = 0;
    AudioSource r{};
    r.channels = 1;
    r.rate = 44100;
    r.gain = r.pitch = 1;
    if (way == 0) {
      r.kind = AUDIO_SOURCE_STATIC;
      r.data = wild.data();
      r.source_data.samples.sample_count = 512;
    } else if (way == 1) {
      r = request_file("wild.wav");
    } else {
      r.kind = AUDIO_SOURCE_DYNAMIC;
      r.data = reinterpret_cast<const void*>(&wild_callback);
      r.source_data.user = &calls;
    }
    AudioSource* s = audio_play_source(&r, 1.0f);
    ASSERT_NE(s, nullptr) << way;
    std::vector<float> out = render(512);
    for (int i = 0; i < 512; ++i) {
      // Only the left channel is compared, at the centre panning level used in the first test.
      ASSERT_NEAR(out[2 * i], kCleanSamples[i % kWildCount] * level, 1e-4f) << "way " << way << " frame " << i;
    }
    audio_stop_source(s);
  }
}

// Outside the fixture, so it sets up and shuts down the log itself and sets an unknown driver name
// before init.
TEST(AudioInit, FallsBackToTheDummyDriver) {
  ASSERT_TRUE(log_preinit());
  SDL_setenv("SDL_AUDIODRIVER", "no-such-driver", 1);
  ASSERT_EQ(audio_init(), 1);
  // Init rewrites the driver variable to "dummy" and still succeeds on that driver.
  EXPECT_STREQ(SDL_getenv("SDL_AUDIODRIVER"), "dummy");
  EXPECT_STREQ(SDL_GetCurrentAudioDriver(), "dummy");
  audio_quit();
  EXPECT_FALSE(audio_is_initialised());
  // audio_quit must leave SDL's audio subsystem uninitialised as well as the mixer.
  EXPECT_EQ(SDL_WasInit(SDL_INIT_AUDIO), 0u);
  log_drain();
  log_shutdown();
}

}  // namespace
