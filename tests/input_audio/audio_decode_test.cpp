// The decoders on small committed Ogg Vorbis and MP3 files (made from sine
// tones of known length by fixtures/make_fixtures.sh), and on bytes that are
// no audio at all.
#include <gtest/gtest.h>

#include <fstream>
#include <iterator>
#include <string>

#include "engine/input_audio/audio_decode.h"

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
// absurd allocation) are refused or decoded, never a crash.
TEST(AudioDecode, CorruptOggStreamsAreSurvived) {
  for (const char* file : {"corrupt_invalid_free.ogg", "corrupt_huge_alloc.ogg"}) {
    std::string bytes = fixture(file);
    ASSERT_FALSE(bytes.empty()) << file;
    AudioDecoded d{};
    if (audio_decode_ogg_memory(bytes.data(), bytes.size(), &d)) audio_decoded_free(&d);
  }
}

}  // namespace
