// Image files: decoding any format stb_image knows into 8-bit RGBA through
// the virtual file system, reading only an image's size, and encoding RGBA
// pixels as PNG (optionally scaled) with LodePNG. No state; any thread.
// Pixels are 4 bytes per pixel, R G B A, rows from the top without gaps.
#pragma once
#include <cstddef>
#include <cstdint>

// No decoded image may be wider or taller than this, or hold more pixels than
// IMAGE_MAX_PIXELS; larger headers are refused before any pixel is decoded.
constexpr int32_t IMAGE_MAX_SIDE = 16384;
constexpr int64_t IMAGE_MAX_PIXELS = int64_t{8192} * 8192;

// The pixels (free with image_free_pixels), or null. The outputs are written only on success.
uint8_t* image_load_rgba(const char* path, int* out_w, int* out_h);
void image_free_pixels(void* pixels);

// 1 with the size; 0 with 0 x 0 when the file is no image stb_image
// recognises; 0 with the outputs untouched when it cannot be opened.
int image_get_size(const char* path, int* out_w, int* out_h);

// PNG bytes (free with image_free_png), or null. A target size is used only
// when both of its sides are non-zero and both differ from the source's; an
// empty image is refused.
uint8_t* image_encode_png(const uint8_t* pixels, int w, int h, int target_w, int target_h, size_t* out_size);
void image_free_png(void* png);
