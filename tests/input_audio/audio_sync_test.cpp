// args.audio mirrored into the mixer inside the booted Ruby host, with the
// mix rendered by the test: starts, updates, write-back, the removal of
// invalid or finished entries, looping, handles that must not be trusted,
// errors raised inside a synchronisation, and a reboot.
#include <AL/al.h>
#include <gtest/gtest.h>
#include <mruby.h>
#include <mruby/array.h>
#include <mruby/hash.h>

#include <algorithm>
#include <cmath>
#include <fstream>
#include <iterator>
#include <set>
#include <string>
#include <vector>

#include "engine/app/rt_host.h"
#include "engine/core/cvar.h"
#include "engine/core/janitor.h"
#include "engine/core/log.h"
#include "engine/core/msgbuf.h"
#include "engine/input_audio/audio_mixer.h"
#include "engine/input_audio/audio_sync.h"
#include "engine/render/render_context.h"
#include "engine/services/ffi_register.h"
#include "tests/input_audio/audio_wav.h"
#include "tests/support/host_eval.h"
#include "tests/support/log_capture.h"
#include "tests/support/render_env.h"
#include "tests/support/temp_vfs.h"

namespace {

// Returns the host's textual form of the result, which the tests compare with Ruby literals such
// as "nil" or "[false, FFI::CPtr]".
std::string eval(const std::string& code) { return host_eval(code.c_str()); }

// Reads the whole fixture in binary. A missing file yields an empty string, so a size check such
// as the one in LongFilesDecodeInTheBackground fails instead of reading garbage.
std::string fixture(const std::string& name) {
  std::ifstream in(std::string(QBK_SOURCE_DIR) + "/tests/input_audio/fixtures/" + name, std::ios::binary);
  return std::string(std::istreambuf_iterator<char>(in), {});
}

// Each test gets a temporary VFS, the log, message buffers, a render environment, the mixer with
// its output paused, a booted runtime, two generated WAV files and $a bound to the runtime's audio
// hash. Tests that replace args.audio reassign $a as well.
class AudioSync : public ::testing::Test {
 protected:
  void SetUp() override {
    ASSERT_TRUE(log_preinit());
    ASSERT_TRUE(vfs.ok) << vfs.error;
    ASSERT_TRUE(msgbuf_pool_init());
    ctx = render_env_create();
    ASSERT_NE(ctx, nullptr);
    ASSERT_EQ(audio_init(), 1);
    // With the output paused, the mix moves only when a test calls audio_render, so playtimes
    // follow the frames the test renders.
    audio_set_output_paused(true);
    ASSERT_TRUE(boot());
    WavSpec slow;
    // At 1000 frames per second, frames divided by 1000 give seconds. So 10000 frames give the
    // 10.0 that the first test reads back as length, and 50 frames give 0.05.
    slow.rate = 1000;
    vfs.dir.write("sounds/ten.wav", wav_bytes(slow, pcm16(ramp(10000))));  // 10 s
    vfs.dir.write("sounds/short.wav", wav_bytes(slow, pcm16(ramp(50))));   // 50 ms
    eval("$a = $qbk.audio; nil");
  }
  // Undoes SetUp with the mixer first and the log last, so shutdown messages are still drained.
  void TearDown() override {
    audio_quit();
    cvar_set_listener(nullptr, nullptr);
    cvar_shutdown();
    render_env_destroy(ctx);
    msgbuf_pool_destroy();
    log_drain();
    log_shutdown();
  }
  // Also called mid-test by ARebootStopsTheOldSounds to boot the runtime a second time.
  bool boot() { return rt_boot(ctx, "/opt/quillbrook", "/opt/quillbrook mygame ", "mygame", "/opt"); }

  // The native as the framework calls it: its result, or the error it raised.
  std::string sync() {
    // Both paths produce a Ruby String: inspect of the result, or "Class: message" for any raised
    // exception. Either way the host shows it quoted, and the next line strips the quotes. For
    // example "\"RuntimeError: boom\"" becomes RuntimeError: boom, and nil comes back as nil.
    // Escapes inside the string are left as they are.
    std::string r = eval("begin; $qbk.update_simulation_audio_state.inspect; rescue Exception => e; \"#{e.class}: #{e.message}\"; end");
    return r.size() >= 2 && r.front() == '"' ? r.substr(1, r.size() - 2) : r;
  }

  // 44 frames per millisecond stands in for 44.1 kHz, so render_ms(100) renders 4400 frames, about
  // 0.0998 s. That falls inside the 0.002 and 0.005 tolerances used on playtimes. The buffer holds
  // two interleaved floats per frame plus spare room.
  void render_ms(int ms) {
    std::vector<float> out(44 * ms * 2 + 2);
    audio_render(out.data(), 44 * ms);
  }

  // Walks the mixer's playing list through the next links.
  static int playing_count() {
    int n = 0;
    for (AudioSource* s = audio_playing_head(); s; s = s->next) ++n;
    return n;
  }

  // The mixer's list and the entries holding a handle describe the same sounds, one each.
  void expect_one_source_per_handle() {
    // The hash is fetched through the runtime's audio method rather than $a, so a test that
    // swapped args.audio is checked against what the runtime sees.
    mrb_state* mrb = rt_bridge.interpreter;
    mrb_value audio = mrb_funcall(mrb, rt_bridge.runtime, "audio", 0);
    mrb_value values = mrb_hash_values(mrb, audio);
    std::set<void*> handles;
    std::set<void*> entries;  // one Hash under two keys is one sound
    int with_handle = 0;
    for (mrb_int i = 0; i < RARRAY_LEN(values); ++i) {
      mrb_value entry = mrb_ary_entry(values, i);
      // Non-Hash values are skipped, and a Hash already seen under another key is counted once.
      if (!mrb_hash_p(entry) || !entries.insert(mrb_ptr(entry)).second) continue;
      mrb_value cptr = mrb_hash_get(mrb, entry, mrb_symbol_value(mrb_intern_lit(mrb, "cptr")));
      if (mrb_nil_p(cptr)) continue;
      ++with_handle;
      void* p = ffi_cptr_get(mrb, cptr);
      // Each handle must point at a source the mixer reports as playing.
      EXPECT_TRUE(audio_source_is_playing(p));
      handles.insert(p);
    }
    // Fewer distinct handles than entries would mean two entries share one source. A mixer list
    // longer than the handle count would mean a source no entry accounts for.
    EXPECT_EQ(static_cast<int>(handles.size()), with_handle);
    EXPECT_EQ(playing_count(), with_handle);
  }

  static float al_gain(const AudioSource* s) {
    // g starts at -1, outside every gain the tests expect, so a value the query never wrote cannot
    // pass an expectation.
    ALfloat g = -1;
    alGetSourcef(s->source, AL_GAIN, &g);
    return g;
  }

  // Constructed before SetUp, which checks vfs.ok and reports vfs.error.
  TempVfs vfs;
  RenderContext* ctx = nullptr;
};

TEST_F(AudioSync, AFileEntryStartsAndGainsItsHandleLengthAndPlaytime) {
  eval("$a[:m] = { input: 'sounds/ten.wav', gain: 0.5 }");
  // The first synchronisation starts the sound and writes the handle, length, playlength and
  // playtime, which are read back on the next line.
  EXPECT_EQ(sync(), "nil");
  EXPECT_EQ(eval("[$a[:m][:cptr].class, $a[:m][:length], $a[:m][:playlength], $a[:m][:playtime]]"),
            "[FFI::CPtr, 10.0, 10.0, 0.0]");
  ASSERT_EQ(playing_count(), 1);
  EXPECT_FLOAT_EQ(al_gain(audio_playing_head()), 0.5f);
  // 4400 frames take playtime to about 0.0998, within 0.002 of the 0.1 checked two lines below.
  render_ms(100);
  EXPECT_EQ(sync(), "nil");
  EXPECT_EQ(eval("($a[:m][:playtime] - 0.1).abs < 0.002"), "true");
  expect_one_source_per_handle();
}

TEST_F(AudioSync, InvalidEntriesAreRemovedWithoutSound) {
  // Rows in order: a non-Hash value, a cptr that is not a handle, no input, an array without
  // samples, samples that are not an array, three channels, a zero rate, a negative rate, a Float
  // channel count, a String rate, and a missing file.
  const char* entries[] = {
      "5",
      "{ input: 'sounds/ten.wav', cptr: 3 }",
      "{ gain: 1 }",
      "{ input: [1, 44100] }",
      "{ input: [1, 44100, 5] }",
      "{ input: [3, 44100, [0.1]] }",
      "{ input: [1, 0, [0.1]] }",
      "{ input: [1, -44100, [0.1]] }",
      "{ input: [1.0, 44100, [0.1]] }",
      "{ input: [1, '44100', [0.1]] }",
      "{ input: 'sounds/missing.wav' }",
  };
  for (const char* entry : entries) {
    eval(std::string("$a[:bad] = ") + entry);
    // Removal must neither raise from the native nor start a source.
    EXPECT_EQ(sync(), "nil") << entry;
    EXPECT_EQ(eval("$a.key?(:bad)"), "false") << entry;
    EXPECT_EQ(playing_count(), 0) << entry;
  }
}

TEST_F(AudioSync, BadInputTypesRaiseOnceAndTheEntryGoes) {
  const std::pair<const char*, const char*> rows[] = {
      {"{ input: 42 }", "TypeError"},
      {"{ input: \"a\\0b.wav\" }", "ArgumentError"},
      {"{ input: 'sounds/ten.wav' }.freeze", "FrozenError"},
  };
  // Each row pairs a bad entry with a valid :ok entry, to show the raise still lets :ok start
  // within the same synchronisation.
  for (const auto& [entry, error] : rows) {
    eval("$a[:ok] = { input: 'sounds/ten.wav' }");
    eval(std::string("$a[:bad] = ") + entry);
    // rfind(error, 0) == 0 is a prefix test on "Class: message".
    EXPECT_EQ(sync().rfind(error, 0), 0u) << entry;
    EXPECT_EQ(eval("[$a.key?(:bad), $a[:ok][:cptr].class]"), "[false, FFI::CPtr]") << entry;
    // The second synchronisation returns nil, so the error is raised once and not on every call.
    EXPECT_EQ(sync(), "nil") << entry;
    expect_one_source_per_handle();
    EXPECT_EQ(playing_count(), 1) << entry;
    eval("$a.clear");
    sync();
  }
}

TEST_F(AudioSync, StaticSamplesPlayHalfASecondThenGoOrLoop) {
  for (const char* looping : {"false", "true"}) {
    // 44100 interleaved stereo samples are 22050 frames, which at 44100 Hz is the 0.5 s length
    // checked below.
    eval(std::string("$a[:p] = { input: [2, 44100, [0.25] * 44100], looping: ") + looping + " }");
    sync();
    EXPECT_EQ(eval("$a[:p][:length]"), "0.5");
    eval("$first = $a[:p][:cptr]");
    int ms = 0;
    // The loop ends when the entry is gone or no longer holds the first handle; nil.equal? also
    // gives false. With 880-frame steps, the 22050 frames run out during the 26th step, at ms 520,
    // inside the 500..560 window.
    while (ms < 2000 && eval("$a.key?(:p) && $a[:p][:cptr].equal?($first)") == "true") {
      render_ms(20);
      sync();
      ms += 20;
    }
    EXPECT_GE(ms, 500) << looping;
    EXPECT_LE(ms, 560) << looping;
    if (std::string(looping) == "false") {
      EXPECT_EQ(eval("$a.key?(:p)"), "false");
      EXPECT_EQ(playing_count(), 0);
    } else {
      // Finished: the handle went; the next synchronisation starts it anew.
      EXPECT_EQ(eval("$a[:p].key?(:cptr)"), "false");
      sync();
      EXPECT_EQ(eval("[$a[:p][:cptr].class, $a[:p][:cptr].equal?($first)]"), "[FFI::CPtr, false]");
      EXPECT_EQ(playing_count(), 1);
      eval("$a.delete(:p)");
      sync();
    }
  }
}

// A looping sound goes round with no gap, while the game sees each loop as
// a sound that ends and starts again: the handle goes at the loop
// point and a new one (with length and playlength) comes at the next
// synchronisation.
TEST_F(AudioSync, LoopsAreSeamless) {
  // 4410 frames of a constant sample make the 0.1 s loop. The array row below has the same
  // duration in mono at 0.25.
  vfs.dir.write("sounds/hum.wav", wav_bytes(WavSpec{}, pcm16(std::vector<int16_t>(4410, 8000))));  // 0.1 s
  const char* inputs[] = {"'sounds/hum.wav'", "[1, 44100, [0.25] * 4410]"};
  for (const char* input : inputs) {
    eval(std::string("$a[:l] = { input: ") + input + ", looping: true }; $handles = []; $gaps = 0");
    sync();
    eval("$len = $a[:l][:length]");
    ASSERT_EQ(eval("($len - 0.1).abs < 1e-6"), "true") << input;
    float quietest = 1;
    // Each step renders exactly 441 frames. quietest keeps the smallest absolute output value, so
    // a single silent frame at a loop point would pull it below the 0.1 threshold.
    for (int step = 0; step < 100; ++step) {  // 1 s in 10 ms steps: ten loops
      std::vector<float> out(2 * 441);
      audio_render(out.data(), 441);
      for (float v : out) quietest = std::min(quietest, std::fabs(v));
      sync();
      // Handles are compared with equal?, so only new handle objects are added. A synchronisation
      // that finds no handle counts as a gap.
      eval("h = $a[:l][:cptr]; if h then $handles << h unless $handles.any? { |x| x.equal?(h) } "
           "else $gaps += 1 end; nil");
      // Every new handle's entry carries the same length and playlength again.
      ASSERT_EQ(eval("[$a[:l][:length], $a[:l][:playlength]] == [$len, $len]"), "true") << input;
    }
    EXPECT_GT(quietest, 0.1f) << input;
    // One handle per loop, each missing for one synchronisation at its loop point.
    EXPECT_EQ(eval("($handles.size - 10).abs <= 1"), "true") << input << " " << eval("$handles.size");
    // The final loop's gap may not have come yet when the run ends, hence the allowance of one
    // fewer.
    EXPECT_EQ(eval("$gaps == $handles.size || $gaps == $handles.size - 1"), "true") << input << " " << eval("[$gaps, $handles.size]");
    // After the run, the mixer plays a source exactly when the entry holds a handle.
    EXPECT_EQ(playing_count(), eval("$a[:l].key?(:cptr)") == "true" ? 1 : 0) << input;
    eval("$a.delete(:l)");
    sync();
    EXPECT_EQ(playing_count(), 0) << input;
    // Deleting the entry also leaves nothing on the mixer's parked list.
    EXPECT_EQ(audio_parked_head(), nullptr) << input;
  }
}

// A long file decodes on the janitor: the synchronisation that starts it
// does not wait. Its entry gets a handle at once and keeps the playtime it
// asked for; the sound starts there, and its length is written, once the
// file is ready. A short file still starts in the same synchronisation.
TEST_F(AudioSync, LongFilesDecodeInTheBackground) {
  std::string mp3 = fixture("tone_stereo_44100_2s.mp3");
  // The MP3 must be larger than AUDIO_SYNC_COMPRESSED_BYTES to take the background path.
  ASSERT_GT(static_cast<int64_t>(mp3.size()), AUDIO_SYNC_COMPRESSED_BYTES);
  vfs.dir.write("long.mp3", mp3);
  std::vector<int16_t> fifty(44100 * 50, 4000);  // 50 s, 4.4 MB
  vfs.dir.write("long.wav", wav_bytes(WavSpec{}, pcm16(fifty)));
  std::string junk(AUDIO_SYNC_COMPRESSED_BYTES + 100, '\0');
  // Filled with a fixed, non-zero pattern just above the size threshold. The entry is expected to
  // vanish once its load runs.
  for (size_t i = 0; i < junk.size(); ++i) junk[i] = static_cast<char>((i * 7919 + 13) % 251);
  vfs.dir.write("junk.ogg", junk);

  // One janitor worker, held until the test lets it go: nothing decodes meanwhile.
  ASSERT_TRUE(janitor_init_for_cpus(4));
  ASSERT_EQ(janitor_thread_count(), 1);
  struct Gate {
    SDL_sem* open;
    SDL_atomic_t holding;
  } gate{SDL_CreateSemaphore(0), {0}};
  // The lambda captures nothing, so it converts to the plain function pointer janitor_submit
  // takes. It flags that it is running, then blocks on the semaphore.
  auto hold = [](void* p) {
    auto* g = static_cast<Gate*>(p);
    SDL_AtomicSet(&g->holding, 1);
    SDL_SemWait(g->open);
    return 0;
  };
  ASSERT_TRUE(janitor_submit(hold, &gate, 1, true));
  while (!SDL_AtomicGet(&gate.holding)) SDL_Delay(1);

  eval("$a[:mp3] = { input: 'long.mp3', playtime: 0.5 }; $a[:wav] = { input: 'long.wav' }; "
       "$a[:junk] = { input: 'junk.ogg' }; $a[:short] = { input: 'sounds/short.wav' }");
  // For each key, nil if the entry is gone, else the handle class, length and playtime.
  const char* state = "[:mp3, :wav, :junk].map { |k| e = $a[k]; e && [e[:cptr].class, e[:length], e[:playtime]] }";
  EXPECT_EQ(sync(), "nil");
  EXPECT_EQ(eval("[$a[:short][:cptr].class, ($a[:short][:length] - 0.05).abs < 1e-6]"), "[FFI::CPtr, true]");
  // While the worker is held, each synchronisation leaves length at 0.0 and playtime at what was
  // asked: 0.5 for :mp3, 0.0 for the others.
  for (int i = 0; i < 3; ++i) {
    EXPECT_EQ(eval(state), "[[FFI::CPtr, 0.0, 0.5], [FFI::CPtr, 0.0, 0.0], [FFI::CPtr, 0.0, 0.0]]") << i;
    render_ms(30);
    EXPECT_EQ(sync(), "nil");
  }
  EXPECT_EQ(eval("$a.key?(:short)"), "false");  // played and over meanwhile
  // :mp3, :wav and :junk each already hold a playing source even though nothing has decoded.
  EXPECT_EQ(playing_count(), 3);
  SDL_SemPost(gate.open);
  // The worker is released and the test waits for the queued loads. log_drain then clears what the
  // loads logged before the next check.
  audio_wait_for_loads();
  log_drain();
  EXPECT_EQ(sync(), "nil");
  // The decoded lengths come back (2.0 s for the MP3, 50.0 s for the WAV), the requested 0.5
  // playtime is kept, and the undecodable entry is gone.
  EXPECT_EQ(eval(state), "[[FFI::CPtr, 2.0, 0.5], [FFI::CPtr, 50.0, 0.0], nil]");
  render_ms(100);
  sync();
  // 4400 frames add about 0.1 s: 0.5 becomes about 0.6 for :mp3, and 0.0 becomes about 0.1 for
  // :wav.
  EXPECT_EQ(eval("($a[:mp3][:playtime] - 0.6).abs < 0.005"), "true") << eval("$a[:mp3][:playtime]");
  EXPECT_EQ(eval("($a[:wav][:playtime] - 0.1).abs < 0.005"), "true") << eval("$a[:wav][:playtime]");
  expect_one_source_per_handle();
  // The janitor shuts down before the semaphore its finished task waited on is destroyed.
  janitor_shutdown();
  SDL_DestroySemaphore(gate.open);
}

// The looping row shows a seek past the end restarts at 0.0 rather than wrapping to 2.0. The
// paused rows show a negative playtime clamped to 0.0 and an in-range one kept.
TEST_F(AudioSync, PlaytimeSeeksOrEnds) {
  struct Row {
    const char* entry;
    const char* playtime;
    const char* expected;
  } rows[] = {
      {"{ input: 'sounds/ten.wav' }", "2.5", "2.5"},
      {"{ input: 'sounds/ten.wav', looping: true }", "12", "0.0"},
      {"{ input: 'sounds/ten.wav' }", "12", "nil"},  // past the end: over and gone
      {"{ input: 'sounds/ten.wav', paused: true }", "-3", "0.0"},
      {"{ input: 'sounds/ten.wav', paused: true }", "4", "4.0"},  // not played yet: kept
  };
  for (const Row& row : rows) {
    eval(std::string("$a[:s] = ") + row.entry);
    sync();
    eval(std::string("$a[:s][:playtime] = ") + row.playtime);
    sync();
    // The playtime is read after one synchronisation and again after a second, so the result has
    // to hold steady.
    EXPECT_EQ(eval("$a[:s] && $a[:s][:playtime]"), row.expected) << row.entry << " " << row.playtime;
    sync();
    EXPECT_EQ(eval("$a[:s] && $a[:s][:playtime]"), row.expected) << row.entry << " " << row.playtime;
    expect_one_source_per_handle();
    eval("$a.clear");
    sync();
  }
}

// The gain reaching OpenAL is volume times gain; for example, 0.5 × 0.5 gives 0.25. A non-numeric,
// negative or NaN gain gives 0, while a nil gain counts as 1. A non-numeric or NaN volume counts
// as 1, so 'loud' with gain 1 gives 1.0.
TEST_F(AudioSync, VolumeAndGainConversions) {
  struct Row {
    const char* volume;
    const char* gain;
    float expected;
  } rows[] = {
      {"0.5", "1", 0.5f},          {"1.0", "nil", 1.0f},        {"1.0", "false", 0.0f},
      {"1.0", "true", 0.0f},       {"1.0", "'x'", 0.0f},        {"0.5", "0.5", 0.25f},
      {"1.0", "-1", 0.0f},         {"1.0", "Float::NAN", 0.0f}, {"'loud'", "1", 1.0f},
      {"nil", "0.75", 0.75f},      {"Float::NAN", "0.5", 0.5f}, {":x", "1", 1.0f},
  };
  for (const Row& row : rows) {
    // instance_variable_set bypasses the volume setter, so the raw value reaches the
    // synchronisation.
    eval(std::string("$a.instance_variable_set(:@volume, ") + row.volume + ")");
    eval(std::string("$a[:v] = { input: 'sounds/ten.wav', gain: ") + row.gain + " }");
    sync();
    ASSERT_EQ(playing_count(), 1) << row.volume << " " << row.gain;
    EXPECT_FLOAT_EQ(al_gain(audio_playing_head()), row.expected) << row.volume << " " << row.gain;
    eval("$a.clear");
    sync();
  }
}

// A sound added during a tick starts silent and is then given back the gain
// the game wrote, as the game wrote it: false stays silent, nil and a
// missing gain stay full volume.
TEST_F(AudioSync, ASoundAddedInATickKeepsTheGainTheGameGaveIt) {
  struct Row {
    const char* entry;
    const char* gain_read_back;
    float gain;
  } rows[] = {
      {"{ input: 'sounds/ten.wav', gain: false }", "[true, false]", 0.0f},
      {"{ input: 'sounds/ten.wav', gain: nil }", "[true, nil]", 1.0f},
      {"{ input: 'sounds/ten.wav' }", "[false, nil]", 1.0f},
      {"{ input: 'sounds/ten.wav', gain: 0.25 }", "[true, 0.25]", 0.25f},
      {"{ input: 'sounds/ten.wav', gain: true }", "[true, true]", 0.0f},
  };
  for (const Row& row : rows) {
    // An entry written between tick_before and tick_after is already playing after tick_after,
    // with no call to sync().
    eval("$qbk.args.tick_before");
    eval(std::string("$a[:n] = ") + row.entry);
    eval("$qbk.args.tick_after");
    // The entry must read back exactly as written, including a gain key that was never set.
    EXPECT_EQ(eval("[$a[:n].key?(:gain), $a[:n][:gain]]"), row.gain_read_back) << row.entry;
    ASSERT_EQ(playing_count(), 1) << row.entry;
    EXPECT_FLOAT_EQ(al_gain(audio_playing_head()), row.gain) << row.entry;
    EXPECT_EQ(sync(), "nil");
    // The next synchronisation must leave the gain the tick set unchanged.
    EXPECT_FLOAT_EQ(al_gain(audio_playing_head()), row.gain) << row.entry;
    eval("$a.clear");
    sync();
  }
}

// Numbers are clamped to 0..1, so 2 gives 1.0 and -0.25 gives 0.0. NaN, infinity and non-numbers
// read back as 1.0, and the rescue would expose a raise as a class name.
TEST_F(AudioSync, TheVolumeSetterTakesNumbersAndAnythingElseMeansFull) {
  struct Row {
    const char* value;
    const char* read_back;
    float gain;
  } rows[] = {
      {"0.5", "0.5", 0.5f},         {"0", "0.0", 0.0f},           {"2", "1.0", 1.0f},
      {"-0.25", "0.0", 0.0f},       {"nil", "1.0", 1.0f},         {"'abc'", "1.0", 1.0f},
      {":loud", "1.0", 1.0f},       {"Float::NAN", "1.0", 1.0f},  {"Float::INFINITY", "1.0", 1.0f},
      {"[0.5]", "1.0", 1.0f},       {"0.25", "0.25", 0.25f},
  };
  for (const Row& row : rows) {
    // Each row starts from 0.125, so a rejected value visibly resets to full instead of keeping
    // the old one.
    eval("$a.volume = 0.125");
    EXPECT_EQ(eval(std::string("begin; $a.volume = ") + row.value + "; $a.volume; rescue Exception => e; e.class; end"),
              row.read_back)
        << row.value;
    eval("$a[:v] = { input: 'sounds/ten.wav' }");
    EXPECT_EQ(sync(), "nil") << row.value;
    ASSERT_EQ(playing_count(), 1) << row.value;
    EXPECT_FLOAT_EQ(al_gain(audio_playing_head()), row.gain) << row.value;
    eval("$a.clear");
    sync();
  }
}

TEST_F(AudioSync, AFrozenAudioHashIsReadWithoutWriting) {
  // Only $a is frozen. The nested entry Hash is not, so it still receives its cptr.
  eval("$a = $qbk.args.audio = AudioHash.new; $a[:m] = { input: 'sounds/ten.wav' }; $a.freeze");
  for (int i = 0; i < 3; ++i) EXPECT_EQ(sync(), "nil") << i;
  // Volume reads as 1.0, and no instance variable was stored on the frozen hash.
  EXPECT_EQ(eval("[$a.volume, $a.instance_variables, $a[:m][:cptr].class]"), "[1.0, [], FFI::CPtr]");
  EXPECT_EQ(playing_count(), 1);
}

// What the game's arrays hold reaches the mix cleaned: NaN, infinities and
// non-numbers as 0, values beyond -1..1 clamped; a sound beside it is untouched.
TEST_F(AudioSync, WildSampleValuesFromArraysAndCallablesAreCleaned) {
  // Eight values repeated 128 times give 1024 mono frames. The callable form returns the same
  // batch twice and then nil.
  const char* wild = "[Float::NAN, 1e40, -1e40, Float::INFINITY, 0.5, 2, -0.25, :x]";
  const float clean[] = {0.0f, 1.0f, -1.0f, 0.0f, 0.5f, 1.0f, -0.25f, 0.0f};
  const std::string inputs[] = {
      std::string("[1, 44100, ") + wild + " * 128]",
      std::string("[1, 44100, -> { ($n += 1) <= 2 ? ") + wild + " * 128 : nil }]",
  };
  // About 0.596 is the factor the left channel is expected to carry per unit of mono sample. For
  // example, 0.5 comes out near 0.298, and 1e40 clamps to 1.0 and comes out near 0.596.
  const float level = std::pow(10.0f, -4.5f / 20.0f);
  for (const std::string& input : inputs) {
    eval("$n = 0; $a[:w] = { input: " + input + " }");
    ASSERT_EQ(sync(), "nil") << input;
    ASSERT_EQ(playing_count(), 1) << input;
    std::vector<float> out(2 * 1024);
    audio_render(out.data(), 1024);
    for (int i = 0; i < 1024; ++i) {
      // out[2 * i] is the left channel of frame i, and clean[i % 8] follows the eight-value
      // pattern.
      ASSERT_NEAR(out[2 * i], clean[i % 8] * level, 1e-4f) << input << " frame " << i;
    }
    eval("$a.clear");
    sync();
  }
}

TEST_F(AudioSync, DeletingAnEntryStopsItsSoundAtOnce) {
  eval("$a[:x] = { input: 'sounds/ten.wav' }; $a[:y] = { input: 'sounds/ten.wav' }");
  sync();
  ASSERT_EQ(playing_count(), 2);
  eval("$a.delete(:x)");
  sync();
  EXPECT_EQ(playing_count(), 1);
  // The old source stops and a new one starts, so the count stays at 1.
  eval("$a[:y].delete(:cptr)");  // kept without its handle: a new sound
  sync();
  EXPECT_EQ(playing_count(), 1);
  expect_one_source_per_handle();
  // The cached file is held once, by the one sound now playing.
  EXPECT_EQ(audio_cache_find("sounds/ten.wav")->refcount, 1);
}

TEST_F(AudioSync, HandlesAreTrustedOnlyForTheirOwnLiveSource) {
  const char* cases[] = {
      "$a[:copy] = $a[:orig].dup",
      "$a[:copy] = $a[:orig].merge(gain: 0.5)",
      "$a[:copy] = { input: 'sounds/ten.wav', cptr: FFI::CPtr.new }",
      "$a[:copy] = { input: 'sounds/ten.wav', cptr: $stale }",
      "$a[:copy] = $a[:orig].merge(cptr: ($a[:orig][:cptr].dup rescue nil))",
      "e = $a.delete(:orig); $a[:copy] = e; $a[:orig] = e",
  };
  eval("$a[:old] = { input: 'sounds/short.wav' }");
  sync();
  // $stale keeps the handle of a sound that is no longer in the hash.
  eval("$stale = $a[:old][:cptr]; $a.delete(:old)");
  sync();
  for (const char* c : cases) {
    eval("$a[:orig] = { input: 'sounds/ten.wav' }");
    sync();
    eval(c);
    EXPECT_EQ(sync(), "nil") << c;
    // Both keys stay, and after each synchronisation every handle still maps to its own live
    // source.
    EXPECT_EQ(eval("$a.size"), "2") << c;
    expect_one_source_per_handle();
    render_ms(10);
    sync();
    expect_one_source_per_handle();
    eval("$a.clear");
    sync();
    EXPECT_EQ(playing_count(), 0) << c;
  }
}

TEST_F(AudioSync, ACopyOfAnEntryWhoseSoundJustEndedStartsItsOwn) {
  eval("$a[:orig] = { input: 'sounds/short.wav' }");
  sync();
  // 100 ms is 4400 frames, well past the 50 frames of short.wav.
  render_ms(100);  // the 50 ms sound is over; the synchronisation has not seen it yet
  eval("$a[:copy] = $a[:orig].dup");
  EXPECT_EQ(sync(), "nil");
  // The ended original is removed, and the copy does not inherit its handle but starts a sound of
  // its own.
  EXPECT_EQ(eval("[$a.key?(:orig), $a[:copy] && $a[:copy][:cptr].class]"), "[false, FFI::CPtr]");
  expect_one_source_per_handle();
}

TEST_F(AudioSync, StreamsFollowTheirCallable) {
  // The callable returns three 1024-sample batches and then nil.
  eval("$n = 0; $a[:st] = { input: [1, 44100, -> { ($n += 1) <= 3 ? [0.1] * 1024 : nil }] }");
  sync();
  // A stream reports length 0.0.
  EXPECT_EQ(eval("$a[:st][:length]"), "0.0");
  for (int i = 0; i < 20 && eval("$a.key?(:st)") == "true"; ++i) {
    render_ms(25);
    sync();
  }
  // $n stops at 4: the call that returned nil ends the stream, and the callable is not asked
  // again.
  EXPECT_EQ(eval("[$a.key?(:st), $n]"), "[false, 4]");
  EXPECT_EQ(playing_count(), 0);
}

// A streamed sound has no end to seek past: a playtime beyond anything it
// played puts it back at the start of what it has queued, and it goes on
// asking its callable. An array of samples sought past its end is over,
// unless it loops.
TEST_F(AudioSync, SeekingPastTheEnd) {
  struct Row {
    const char* input;
    const char* looping;
    const char* after;  // [entry kept, same handle, playtime]
    bool streams_on;
  } rows[] = {
      {"[1, 44100, -> { $n += 1; [0.25] * 2048 }]", "false", "[true, true, 0.0]", true},
      {"[1, 44100, -> { $n += 1; [0.25] * 2048 }]", "true", "[true, true, 0.0]", true},
      {"[2, 44100, [0.25] * 44100]", "false", "[false, false, nil]", false},
      {"[2, 44100, [0.25] * 44100]", "true", "[true, true, 0.0]", false},
  };
  for (const Row& row : rows) {
    std::string what = std::string(row.input) + " looping " + row.looping;
    eval(std::string("$n = 0; $a[:s] = { input: ") + row.input + ", looping: " + row.looping + " }");
    ASSERT_EQ(sync(), "nil") << what;
    render_ms(20);
    sync();
    // 100 s is past anything played.
    eval("$h = $a[:s][:cptr]; $a[:s][:playtime] = 100");
    EXPECT_EQ(sync(), "nil") << what;
    // Streams and the looping array keep their handle at playtime 0.0. The non-looping array is
    // over and removed.
    EXPECT_EQ(eval("[$a.key?(:s), ($a[:s] && $a[:s][:cptr]).equal?($h), $a[:s] && $a[:s][:playtime]]"), row.after)
        << what;
    if (row.streams_on) {
      int calls = std::stoi(eval("$n"));
      std::vector<float> out(2 * 44 * 200);
      float peak = 0;
      // Four renders of 8800 frames (200 ms each): the peak shows sound keeps coming, and $n shows
      // the callable is still called.
      for (int i = 0; i < 4; ++i) {
        audio_render(out.data(), 44 * 200);
        for (float v : out) peak = std::max(peak, std::fabs(v));
        EXPECT_EQ(sync(), "nil") << what;
      }
      EXPECT_GT(std::stoi(eval("$n")), calls) << what;
      EXPECT_GT(peak, 0.1f) << what;
      EXPECT_EQ(eval("$a[:s][:cptr].equal?($h)"), "true") << what;
    }
    expect_one_source_per_handle();
    eval("$a.clear");
    sync();
  }
}

TEST_F(AudioSync, ACallableThatRaisesOrMisbehavesIsReportedOnce) {
  // Rows: a raise on the first call, a raise on the third call after two batches with mixed
  // values, a nested sync!, the input removed during the call, and the entry deleted during the
  // call, each followed by a GC.
  const std::pair<const char*, const char*> rows[] = {
      {"-> { raise 'boom' }", "RuntimeError: boom"},
      {"-> { $n += 1; raise 'late' if $n > 2; [0.5, 1, :x, nil] * 256 }", "RuntimeError: late"},
      {"-> { $a.sync!; $n += 1; [0.1] * 64 }", "nil"},  // no nested synchronisation
      {"-> { $a[:st][:input] = nil; GC.start; [0.1] * 1024 }", "nil"},
      {"-> { $a.delete(:st); GC.start; [0.1] * 1024 }", "nil"},
  };
  for (const auto& [callable, first_error] : rows) {
    eval(std::string("$n = 0; $a[:ok] = { input: 'sounds/ten.wav' }; $a[:st] = { input: [2, 44100, ") + callable +
         "] }");
    std::string errors;
    // Ten synchronisations with 25 ms renders between them. Every non-nil result is appended, so a
    // repeated error would show up twice.
    for (int i = 0; i < 10; ++i) {
      std::string r = sync();
      if (r != "nil") errors += r + ";";
      expect_one_source_per_handle();
      render_ms(25);
    }
    std::string expected = std::string(first_error) == "nil" ? "" : std::string(first_error) + ";";
    EXPECT_EQ(errors, expected) << callable;
    // The file entry beside the failing stream keeps playing throughout.
    EXPECT_EQ(eval("$a[:ok][:cptr].class"), "FFI::CPtr") << callable;
    expect_one_source_per_handle();
    eval("$a.clear");
    sync();
  }
}

TEST_F(AudioSync, TheHashsOwnRubyIsCalledSafely) {
  // An overriding volume method that raises is reported, and one that calls sync! returns nil.
  // Default procs on the hash or the entry never fire.
  const std::pair<const char*, const char*> rows[] = {
      {"def $a.volume; raise 'no volume'; end", "RuntimeError: no volume"},
      {"def $a.volume; $a.sync!; 0.5; end", "nil"},
      {"$a.default_proc = proc { raise 'default' }", "nil"},  // never consulted
      {"$a[:ok].default_proc = proc { raise 'default' }", "nil"},
  };
  for (const auto& [setup, result] : rows) {
    eval("$a[:ok] = { input: 'sounds/ten.wav' }");
    eval(setup);
    EXPECT_EQ(sync(), result) << setup;
    EXPECT_EQ(eval("$a[:ok][:cptr].class"), "FFI::CPtr") << setup;
    EXPECT_EQ(playing_count(), 1) << setup;
    // A fresh AudioHash replaces args.audio so the next row starts clean.
    eval("$a = $qbk.args.audio = AudioHash.new");
    sync();
  }
}

TEST_F(AudioSync, TheTickStepLogsWhatItCannotRaise) {
  // The same entry makes sync() raise TypeError in BadInputTypesRaiseOnceAndTheEntryGoes. Here the
  // tick step must log it and still remove the entry.
  eval("$a[:bad] = { input: 42 }");
  log_drain();
  audio_sync_step();
  std::vector<CapturedLine> lines = log_drain();
  bool logged = false;
  for (const CapturedLine& l : lines) logged |= l.message.find("the audio synchronisation") != std::string::npos;
  EXPECT_TRUE(logged) << testing::PrintToString(log_messages(lines));
  EXPECT_EQ(eval("$a.key?(:bad)"), "false");
}

// A game stuck on the same failure writes it once, then a count now and then.
TEST_F(AudioSync, TheSameFailureEveryTickIsWrittenOnceThenCounted) {
  // The first setup re-adds the missing file every tick. The second builds a new frozen hash every
  // tick, and the FrozenError text is expected for it.
  const char* setups[] = {
      "$a[:step] = { input: 'sounds/missing.wav' }",  // re-added every tick by the game below
      "$a = $qbk.args.audio = AudioHash.new; $a[:step] = { input: 'sounds/missing.wav' }; $a.freeze",
  };
  const char* texts[] = {"Couldn't open the audio file =sounds/missing.wav=.",
                         "Ruby exception in the audio synchronisation: FrozenError"};
  for (int k = 0; k < 2; ++k) {
    const char* setup = setups[k];
    log_drain();
    // 101 ticks reach the 100th occurrence.
    for (int tick = 0; tick < 101; ++tick) {
      eval(setup);
      audio_sync_step();
    }
    std::vector<CapturedLine> lines = log_drain();
    // The missing file was counted by the first setup already: only the new error is written.
    const char* text = texts[k];
    int n = 0;
    for (const CapturedLine& l : lines) n += l.message.rfind(text, 0) == 0;
    EXPECT_EQ(n, 3) << text << ": " << testing::PrintToString(log_messages(lines));  // 1st, 10th, 100th
    // Fewer than 20 lines over 101 ticks shows the repeats are suppressed, not just prefixed
    // differently.
    EXPECT_LT(lines.size(), 20u) << testing::PrintToString(log_messages(lines));
    eval("$a = $qbk.args.audio = AudioHash.new");
  }
}

TEST_F(AudioSync, ARebootStopsTheOldSounds) {
  // A file sound and an endless stream are both playing before the reboot.
  eval("$a[:f] = { input: 'sounds/ten.wav' }; $a[:s] = { input: [1, 44100, -> { [0.1] * 512 }] }");
  sync();
  ASSERT_EQ(playing_count(), 2);
  ASSERT_TRUE(boot());
  EXPECT_EQ(playing_count(), 0);
  // The cache entry survives with no holders once the old sounds are stopped.
  EXPECT_EQ(audio_cache_find("sounds/ten.wav")->refcount, 0);
  // The rebooted runtime's audio hash starts sounds again.
  eval("$qbk.audio[:f] = { input: 'sounds/ten.wav' }");
  sync();
  EXPECT_EQ(playing_count(), 1);
}

}  // namespace
