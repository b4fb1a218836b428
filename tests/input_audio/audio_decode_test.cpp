// The decoders on small committed Ogg Vorbis and MP3 files (made from sine
// tones of known length by fixtures/make_fixtures.sh), and on bytes that are
// no audio at all.
#include <gtest/gtest.h>

#include <unistd.h>

#include <atomic>
#include <chrono>
#include <cstdio>
#include <cstring>
#include <fstream>
#include <iterator>
#include <string>
#include <thread>

#include "engine/input_audio/audio_decode.h"
#include "tests/input_audio/audio_wav.h"
#include "tests/support/temp_vfs.h"

namespace {

std::string fixture(const std::string& name) {
  std::ifstream in(std::string(QBK_SOURCE_DIR) + "/tests/input_audio/fixtures/" + name, std::ios::binary);
  return std::string(std::istreambuf_iterator<char>(in), {});
}

TEST(AudioDecode, CompressedFixturesDecodeToTheirLengthAndRate) {
  struct Row {
    const char* file;
    const char* format;
    int32_t bits, channels, rate, frames;
  } rows[] = {
      {"tone_mono_22050_1s.ogg", "ogg", 16, 1, 22050, 22050},
      {"tone_stereo_44100_halfsecond.mp3", "mp3", 32, 2, 44100, 22050},
  };
  for (const Row& row : rows) {
    std::string bytes = fixture(row.file);
    ASSERT_FALSE(bytes.empty()) << row.file;
    AudioDecoded d{};
    ASSERT_TRUE(audio_decode_memory(bytes.data(), bytes.size(), AUDIO_DECODE_FLOAT32, row.file, &d)) << row.file;
    EXPECT_STREQ(d.format_name, row.format);
    EXPECT_EQ(d.bits, row.bits) << row.file;
    EXPECT_EQ(d.channels, row.channels) << row.file;
    EXPECT_EQ(d.rate, row.rate) << row.file;
    EXPECT_EQ(d.byte_size / (row.channels * row.bits / 8), row.frames) << row.file;
    audio_decoded_free(&d);
  }
}

TEST(AudioDecode, MP3NeedsFloatOutput) {
  std::string bytes = fixture("tone_stereo_44100_halfsecond.mp3");
  AudioDecoded d{};
  EXPECT_FALSE(audio_decode_memory(bytes.data(), bytes.size(), 0, "a.mp3", &d));
}

TEST(AudioDecode, TruncatedCompressedFilesDecodeWhatTheyHoldOrNothing) {
  const char* files[] = {"tone_mono_22050_1s.ogg", "tone_stereo_44100_halfsecond.mp3"};
  for (const char* file : files) {
    std::string bytes = fixture(file);
    for (size_t keep : {size_t(0), size_t(3), size_t(58), bytes.size() / 2}) {
      AudioDecoded d{};
      if (audio_decode_memory(bytes.data(), keep, AUDIO_DECODE_FLOAT32, file, &d)) {
        EXPECT_GT(d.byte_size, 0) << file << " " << keep;
        EXPECT_EQ(d.byte_size % (d.channels * d.bits / 8), 0) << file << " " << keep;
        audio_decoded_free(&d);
      }
    }
  }
}

// Streams that once crashed a decoder (an invalid free, a request for an
// absurd allocation): each is refused cleanly, leaving nothing allocated and
// nothing filled in, and the decoder still works afterwards.
TEST(AudioDecode, CorruptOggStreamsAreSurvived) {
  std::string good = fixture("tone_mono_22050_1s.ogg");
  for (const char* file : {"corrupt_invalid_free.ogg", "corrupt_huge_alloc.ogg"}) {
    std::string bytes = fixture(file);
    ASSERT_FALSE(bytes.empty()) << file;
    AudioDecoded d{};
    EXPECT_FALSE(audio_decode_ogg_memory(bytes.data(), bytes.size(), &d)) << file;
    EXPECT_EQ(d.samples, nullptr) << file;
    EXPECT_EQ(d.byte_size, 0) << file;
    EXPECT_FALSE(audio_decode_memory(bytes.data(), bytes.size(), AUDIO_DECODE_FLOAT32, file, &d)) << file;
    EXPECT_EQ(d.samples, nullptr) << file;
    ASSERT_TRUE(audio_decode_ogg_memory(good.data(), good.size(), &d)) << "after " << file;
    EXPECT_EQ(audio_decoded_frames(&d), 22050) << "after " << file;
    audio_decoded_free(&d);
  }
}

// Damage inside a stream costs what it covers, not the rest of the sound:
// the decoder skips it, goes on, and reports it.
TEST(AudioDecode, DamagedPagesAndFramesAreSkipped) {
  std::string junk(4096, '\0');
  for (int i = 0; i < 4096; ++i) junk[i] = static_cast<char>((i * 7919 + 13) % 251);
  std::string ogg = fixture("tone_mono_22050_10s.ogg");
  std::string mp3 = fixture("tone_stereo_44100_2s.mp3");
  ASSERT_FALSE(ogg.empty());
  ASSERT_FALSE(mp3.empty());
  auto flipped = [](std::string s, size_t at, size_t n) {
    for (size_t i = 0; i < n; ++i) s[at + i] = static_cast<char>(s[at + i] ^ 0x5A);
    return s;
  };
  auto inserted = [&junk](std::string s, size_t at) { return s.insert(at, junk); };
  struct Row {
    const char* what;
    std::string bytes;
    int32_t rate;
    double min_seconds, max_seconds;
    bool damaged;
  } rows[] = {
      // The 10 s Ogg has four audio pages of about 4 s; one is damaged.
      {"ogg, a page flipped", flipped(ogg, 8000, 64), 22050, 5.8, 6.0, true},
      {"ogg, junk between pages", inserted(ogg, 7683), 22050, 10.0, 10.0, false},  // nothing lost
      {"ogg, whole", ogg, 22050, 10.0, 10.0, false},
      {"mp3, junk after the first frames", inserted(mp3, 417), 44100, 1.95, 2.0, true},
      {"mp3, junk in the middle", inserted(mp3, 8000), 44100, 1.5, 2.0, true},
      {"mp3, frames flipped", flipped(mp3, 6000, 200), 44100, 1.9, 2.0, true},
      {"mp3, whole", mp3, 44100, 2.0, 2.0, false},
  };
  for (const Row& row : rows) {
    AudioDecoded d{};
    ASSERT_TRUE(audio_decode_memory(row.bytes.data(), row.bytes.size(), AUDIO_DECODE_FLOAT32, "x", &d)) << row.what;
    double seconds = static_cast<double>(audio_decoded_frames(&d)) / d.rate;
    EXPECT_EQ(d.rate, row.rate) << row.what;
    EXPECT_GE(seconds, row.min_seconds) << row.what;
    EXPECT_LE(seconds, row.max_seconds) << row.what;
    EXPECT_NEAR(static_cast<double>(d.declared_frames) / d.rate, 10.0 * (row.rate == 22050) + 2.0 * (row.rate == 44100),
                0.001)
        << row.what;
    bool reported = d.damaged > 0 || d.declared_frames - audio_decoded_frames(&d) > d.rate / 100;
    EXPECT_EQ(reported, row.damaged) << row.what << " damaged " << d.damaged;
    audio_decoded_free(&d);
  }
}

// A sound file renamed over again and again while it is loaded, by a WAV and
// an Ogg file in turn: every load decodes one of the two whole, since every
// decoder reads the one file opened for the load.
TEST(AudioDecode, AFileRenamedOverMeanwhileDecodesAsOneFile) {
  TempVfs vfs;
  ASSERT_TRUE(vfs.ok) << vfs.error;
  vfs.dir.write("src/0", wav_bytes(WavSpec{}, pcm16(ramp(4410))));
  vfs.dir.write("src/1", fixture("tone_mono_22050_1s.ogg"));
  vfs.dir.write("sound", wav_bytes(WavSpec{}, pcm16(ramp(4410))));
  std::atomic<bool> stop{false};
  std::thread renamer([&] {
    const std::string target = vfs.dir.file("sound"), temp = vfs.dir.file("next");
    for (int i = 1; !stop.load(); i ^= 1) {
      if (link(vfs.dir.file("src/" + std::to_string(i)).c_str(), temp.c_str()) != 0 ||
          std::rename(temp.c_str(), target.c_str()) != 0) {
        ADD_FAILURE() << std::strerror(errno);
        return;
      }
    }
  });
  int loads = 0, failed = 0;
  const auto deadline = std::chrono::steady_clock::now() + std::chrono::seconds(20);
  while (loads < 300 && std::chrono::steady_clock::now() < deadline) {
    AudioDecoded d{};
    ++loads;
    if (!audio_decode_file("sound", AUDIO_DECODE_FLOAT32, &d)) {
      ++failed;
      continue;
    }
    const bool whole = (std::strcmp(d.format_name, "wav") == 0 && d.byte_size == 4410 * 2) ||
                       (std::strcmp(d.format_name, "ogg") == 0 && d.byte_size == 22050 * 2);
    if (!whole) ADD_FAILURE() << d.format_name << " " << d.byte_size;
    audio_decoded_free(&d);
  }
  stop = true;
  renamer.join();
  EXPECT_EQ(failed, 0) << "of " << loads << " loads";
}

}  // namespace
