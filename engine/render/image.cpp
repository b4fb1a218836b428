// Image decoding through PhysicsFS callbacks and PNG encoding.
#include "engine/render/image.h"

#include "engine/core/vfs.h"

#include <SDL.h>
#include <lodepng.h>
#include <physfs.h>
#include <stb_image.h>

#include <cctype>
#include <cstdlib>
#include <cstring>

namespace {

// One open file as stb_image reads it. A read error ends the file; a seek
// outside it marks the load as failed.
struct ImageIo {
  PHYSFS_File* file;
  int64_t length;
  int64_t pos;  // kept here: asking the file system costs two system calls
  bool at_end;
  bool failed;
};

int image_io_read(void* user, char* data, int size) {
  auto* io = static_cast<ImageIo*>(user);
  if (size <= 0 || io->at_end) return 0;
  PHYSFS_sint64 got = PHYSFS_readBytes(io->file, data, static_cast<PHYSFS_uint64>(size));
  if (got <= 0) {
    io->at_end = true;
    return 0;
  }
  io->pos += got;
  if (got < size) io->at_end = true;
  return static_cast<int>(got);
}

void image_io_skip(void* user, int n) {
  auto* io = static_cast<ImageIo*>(user);
  const int64_t target = io->pos + n;
  if (target < 0 || target > io->length || !PHYSFS_seek(io->file, static_cast<PHYSFS_uint64>(target))) {
    io->failed = true;
    io->at_end = true;
    return;
  }
  io->pos = target;
  io->at_end = target >= io->length;
}

int image_io_eof(void* user) {
  auto* io = static_cast<ImageIo*>(user);
  return io->at_end || io->pos >= io->length ? 1 : 0;
}

const stbi_io_callbacks kImageIo = {image_io_read, image_io_skip, image_io_eof};

bool image_io_open(ImageIo* io, const char* path) {
  if (!PHYSFS_isInit()) return false;
  char* at = vfs_readable_path(path);
  io->file = at ? PHYSFS_openRead(at) : nullptr;
  SDL_free(at);
  if (!io->file) return false;
  io->length = PHYSFS_fileLength(io->file);
  io->pos = 0;
  io->at_end = false;
  io->failed = false;
  if (io->length < 0) {
    PHYSFS_close(io->file);
    return false;
  }
  return true;
}

bool image_io_rewind(ImageIo* io) {
  io->pos = 0;
  io->at_end = false;
  io->failed = false;
  return PHYSFS_seek(io->file, 0) != 0;
}

bool size_allowed(int w, int h) {
  return w > 0 && h > 0 && w <= IMAGE_MAX_SIDE && h <= IMAGE_MAX_SIDE &&
         int64_t{w} * int64_t{h} <= IMAGE_MAX_PIXELS;
}

// Debian's stb_image reads outside its buffer on some binary PNM files with
// more than 8 bits a sample (a maximum value above 255), so those are
// refused before it sees them. Reads the header from the start of the file;
// a header that does not end within the first 4 KB is refused as well.
bool is_wide_binary_pnm(ImageIo* io) {
  char head[4096];
  const int n = image_io_read(io, head, sizeof head);
  if (n < 3 || head[0] != 'P' || (head[1] != '5' && head[1] != '6')) return false;
  int at = 2;
  long values[3] = {};
  for (long& value : values) {
    for (;;) {  // blanks and comments between the fields
      while (at < n && std::isspace(static_cast<unsigned char>(head[at]))) ++at;
      if (at < n && head[at] == '#') {
        while (at < n && head[at] != '\n' && head[at] != '\r') ++at;
        continue;
      }
      break;
    }
    if (at >= n) return true;
    if (!std::isdigit(static_cast<unsigned char>(head[at]))) return false;
    while (at < n && std::isdigit(static_cast<unsigned char>(head[at]))) {
      if (value < 100000000) value = value * 10 + (head[at] - '0');
      ++at;
    }
  }
  return values[2] > 255;
}

}  // namespace

uint8_t* image_load_rgba(const char* path, int* out_w, int* out_h) {
  ImageIo io;
  if (!image_io_open(&io, path)) return nullptr;
  uint8_t* pixels = nullptr;
  int w = 0, h = 0, comp = 0;
  // The header first: a tiny file must not decode into gigabytes.
  if (stbi_info_from_callbacks(&kImageIo, &io, &w, &h, &comp) && !io.failed && size_allowed(w, h) &&
      image_io_rewind(&io) && !is_wide_binary_pnm(&io) && image_io_rewind(&io)) {
    pixels = stbi_load_from_callbacks(&kImageIo, &io, &w, &h, &comp, 4);
    if (pixels && (io.failed || !size_allowed(w, h))) {
      stbi_image_free(pixels);
      pixels = nullptr;
    }
  }
  PHYSFS_close(io.file);
  if (!pixels) return nullptr;
  if (out_w) *out_w = w;
  if (out_h) *out_h = h;
  return pixels;
}

void image_free_pixels(void* pixels) { stbi_image_free(pixels); }

int image_get_size(const char* path, int* out_w, int* out_h) {
  ImageIo io;
  if (!image_io_open(&io, path)) return 0;
  int w = 0, h = 0, comp = 0;
  int ok = stbi_info_from_callbacks(&kImageIo, &io, &w, &h, &comp) && !io.failed;
  PHYSFS_close(io.file);
  if (!ok) w = h = 0;
  if (out_w) *out_w = w;
  if (out_h) *out_h = h;
  return ok ? 1 : 0;
}

uint8_t* image_encode_png(const uint8_t* pixels, int w, int h, int target_w, int target_h, size_t* out_size) {
  if (out_size) *out_size = 0;
  if (!pixels || !size_allowed(w, h)) return nullptr;
  SDL_Surface* surface = SDL_CreateRGBSurfaceWithFormatFrom(const_cast<uint8_t*>(pixels), w, h, 32, w * 4,
                                                            SDL_PIXELFORMAT_ABGR8888);
  if (!surface) return nullptr;
  if (target_w != 0 && target_h != 0 && target_w != w && target_h != h) {
    SDL_Surface* scaled = nullptr;
    if (size_allowed(target_w, target_h))
      scaled = SDL_CreateRGBSurfaceWithFormat(0, target_w, target_h, 32, SDL_PIXELFORMAT_ABGR8888);
    // A plain copy: pixels with alpha keep their colour instead of being blended onto black.
    if (scaled && (SDL_SetSurfaceBlendMode(surface, SDL_BLENDMODE_NONE) != 0 ||
                   SDL_BlitScaled(surface, nullptr, scaled, nullptr) != 0)) {
      SDL_FreeSurface(scaled);
      scaled = nullptr;
    }
    SDL_FreeSurface(surface);
    if (!scaled) return nullptr;
    surface = scaled;
  }
  // LodePNG wants rows without gaps.
  const int sw = surface->w, sh = surface->h;
  uint8_t* packed = static_cast<uint8_t*>(SDL_malloc(static_cast<size_t>(sw) * sh * 4));
  uint8_t* png = nullptr;
  size_t png_size = 0;
  if (packed) {
    for (int y = 0; y < sh; ++y)
      std::memcpy(packed + static_cast<size_t>(y) * sw * 4, static_cast<uint8_t*>(surface->pixels) + y * surface->pitch,
                  static_cast<size_t>(sw) * 4);
    unsigned err = lodepng_encode_memory(&png, &png_size, packed, static_cast<unsigned>(sw),
                                         static_cast<unsigned>(sh), LCT_RGBA, 8);
    if (err) {
      std::free(png);
      png = nullptr;
    }
    SDL_free(packed);
  }
  SDL_FreeSurface(surface);
  if (png && out_size) *out_size = png_size;
  return png;
}

void image_free_png(void* png) { std::free(png); }
