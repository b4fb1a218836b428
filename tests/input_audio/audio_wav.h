// WAV files written by the audio tests: any header values (also lying ones)
// over the given sample bytes.
#pragma once
#include <cstdint>
#include <cstring>
#include <string>
#include <vector>

struct WavSpec {
  uint16_t format_tag = 1;  // 1 PCM, 3 IEEE float
  uint16_t channels = 1;
  uint32_t rate = 44100;
  uint16_t bits = 16;
  int64_t declared_data_size = -1;  // -1: the real size
};

inline void wav_put(std::string& out, uint32_t v, int bytes) {
  for (int i = 0; i < bytes; ++i) out.push_back(static_cast<char>((v >> (8 * i)) & 0xFF));
}

inline std::string wav_bytes(const WavSpec& s, const std::string& data) {
  std::string out = "RIFF";
  uint32_t data_size = s.declared_data_size < 0 ? static_cast<uint32_t>(data.size())
                                                : static_cast<uint32_t>(s.declared_data_size);
  wav_put(out, 36 + data_size, 4);
  out += "WAVEfmt ";
  wav_put(out, 16, 4);
  wav_put(out, s.format_tag, 2);
  wav_put(out, s.channels, 2);
  wav_put(out, s.rate, 4);
  uint32_t block = s.channels * (s.bits / 8);
  wav_put(out, s.rate * block, 4);
  wav_put(out, block, 2);
  wav_put(out, s.bits, 2);
  out += "data";
  wav_put(out, data_size, 4);
  out += data;
  return out;
}

// 16-bit samples as little-endian bytes.
inline std::string pcm16(const std::vector<int16_t>& samples) {
  std::string out(samples.size() * 2, '\0');
  std::memcpy(out.data(), samples.data(), out.size());
  return out;
}

// A rising ramp of `frames` mono samples: sample i is (i % 1000) * 30.
inline std::vector<int16_t> ramp(size_t frames) {
  std::vector<int16_t> v(frames);
  for (size_t i = 0; i < frames; ++i) v[i] = static_cast<int16_t>((i % 1000) * 30);
  return v;
}
