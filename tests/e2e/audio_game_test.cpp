// A game played by the real executable on SDL's dummy audio driver: it
// starts a WAV from args.audio, changes its volume, deletes it, and the
// engine exits cleanly, with leak detection on.
#include <gtest/gtest.h>

#include <cmath>
#include <cstdio>
#include <cstring>
#include <string>
#include <vector>

#include "tests/input_audio/audio_wav.h"
#include "tests/support/engine_sandbox.h"
#include "tests/support/subprocess.h"

#include <algorithm>
#include <map>

namespace {

bool contains(const std::string& haystack, const std::string& needle) {
  return haystack.find(needle) != std::string::npos;
}

const char* GAME = R"RUBY(
def tick args
  t = Kernel.tick_count
  if t == 1
    args.audio[:hit] = { input: 'sounds/hit.wav', gain: 0.8 }
  elsif t == 10
    e = args.audio[:hit]
    puts "started=#{e[:cptr].class} length=#{e[:length]} gain=#{e[:gain]}"
    args.audio.volume = 0.5
    e[:gain] = 0.25
  elsif t == 40
    e = args.audio[:hit]
    puts "moving=#{e[:playtime] > 0.2}"
    args.audio.delete(:hit)
  elsif t == 45
    puts "left=#{args.audio.keys.inspect}"
    $stdout.flush
    $qbk.request_quit
  end
end
)RUBY";

ProcessResult run_game(EngineSandbox& sb, const std::map<std::string, std::string>& env) {
  sb.write_game("game", "audiogame", "Audio Game");
  sb.root.write("game/sounds/hit.wav", wav_bytes(WavSpec{}, pcm16(ramp(44100 * 4))));
  sb.root.write("game/app/main.rb", GAME);
  ProcessSpec spec = sb.spec({sb.root.file("game")});
  spec.env["ASAN_OPTIONS"] = "detect_leaks=1";
  for (const auto& [k, v] : env) spec.env[k] = v;
  spec.timeout_ms = 60000;
  return run_process(spec);
}

TEST(AudioGame, PlaysChangesAndDeletesASound) {
  EngineSandbox sb;
  ProcessResult r = run_game(sb, {{"SDL_AUDIODRIVER", "dummy"}});
  ASSERT_FALSE(r.timed_out) << r.out << r.err;
  EXPECT_EQ(r.exit_code, 0) << r.out << r.err;
  EXPECT_TRUE(contains(r.out, "started=FFI::CPtr length=4.0 gain=0.8")) << r.out << r.err;
  EXPECT_TRUE(contains(r.out, "moving=true")) << r.out << r.err;
  EXPECT_TRUE(contains(r.out, "left=[]")) << r.out << r.err;
}

// SDL's disk driver writes what the engine mixed: loud at gain 0.8, then at
// 0.25 x volume 0.5, then silence once the entry is deleted.
TEST(AudioGame, TheMixReachesSdlOutput) {
  EngineSandbox sb;
  std::string out_file = sb.root.file("mix.raw");
  ProcessResult r = run_game(sb, {{"SDL_AUDIODRIVER", "disk"}, {"SDL_DISKAUDIOFILE", out_file}});
  ASSERT_FALSE(r.timed_out) << r.out << r.err;
  ASSERT_EQ(r.exit_code, 0) << r.out << r.err;
  std::string bytes = sb.root.read("mix.raw");
  std::vector<float> mix(bytes.size() / sizeof(float));
  std::memcpy(mix.data(), bytes.data(), mix.size() * sizeof(float));
  std::vector<float> levels;  // RMS of the left channel per 1000 frames (one ramp period)
  for (size_t start = 0; start + 2000 <= mix.size(); start += 2000) {
    double sum = 0;
    for (size_t i = start; i < start + 2000; i += 2) sum += double(mix[i]) * mix[i];
    levels.push_back(static_cast<float>(std::sqrt(sum / 1000)));
  }
  ASSERT_GT(levels.size(), 20u);
  float loud = 0;
  for (float l : levels) loud = std::max(loud, l);
  ASSERT_GT(loud, 0.05f);
  bool quieter = false;
  for (float l : levels) quieter |= std::fabs(l / loud - 0.25f * 0.5f / 0.8f) < 0.02f;
  EXPECT_TRUE(quieter);
  EXPECT_EQ(levels.back(), 0.0f);
}

}  // namespace
