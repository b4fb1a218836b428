// ZIP archives made in memory for tests (see zip_writer.h).
#include "tests/support/zip_writer.h"

#include <zlib.h>

#include <cstdint>

namespace {

// Appends the low 16 bits of v little-endian, as ZIP requires: 0x1234 gives bytes 0x34, 0x12.
void u16(std::string* to, uint32_t v) {
  *to += static_cast<char>(v & 0xFF);
  *to += static_cast<char>((v >> 8) & 0xFF);
}

// Low half first, so 0x04034b50 becomes 50 4b 03 04.
void u32(std::string* to, uint32_t v) {
  u16(to, v & 0xFFFF);
  u16(to, v >> 16);
}

}  // namespace

// Writes each local header, name and data into z while building the central directory apart, then
// appends it and the end record.
std::string zip_stored(const ZipFiles& files) {
  std::string z, central;
  for (const auto& [name, data] : files) {
    const uint32_t crc = crc32(0, reinterpret_cast<const Bytef*>(data.data()), static_cast<uInt>(data.size()));
    const auto size = static_cast<uint32_t>(data.size());
    const auto name_size = static_cast<uint32_t>(name.size());
    // The offset of this entry's local header, which its central record points back to.
    const auto at = static_cast<uint32_t>(z.size());
    u32(&z, 0x04034b50);
    for (uint32_t v : {20u, 0u, 0u, 0u, 0u}) u16(&z, v);
    // Stored data is uncompressed, so both sizes are equal.
    for (uint32_t v : {crc, size, size}) u32(&z, v);
    for (uint32_t v : {name_size, 0u}) u16(&z, v);
    z += name + data;
    u32(&central, 0x02014b50);
    for (uint32_t v : {20u, 20u, 0u, 0u, 0u, 0u}) u16(&central, v);
    for (uint32_t v : {crc, size, size}) u32(&central, v);
    for (uint32_t v : {name_size, 0u, 0u, 0u, 0u}) u16(&central, v);
    for (uint32_t v : {0u, at}) u32(&central, v);
    central += name;
  }
  const auto central_at = static_cast<uint32_t>(z.size());
  const auto count = static_cast<uint32_t>(files.size());
  z += central;
  u32(&z, 0x06054b50);
  // Disk numbers 0; the entry count is kept to 16 bits.
  for (uint32_t v : {0u, 0u, count & 0xFFFF, count & 0xFFFF}) u16(&z, v);
  for (uint32_t v : {static_cast<uint32_t>(central.size()), central_at}) u32(&z, v);
  u16(&z, 0);
  return z;
}
