// Bindings of the image loader, the font table and the texture cache.
#include "engine/render/ffi_render_natives.h"

#include <mruby/array.h>
#include <mruby/error.h>

#include <cstring>

#include "engine/render/font.h"
#include "engine/render/image.h"
#include "engine/render/render_context.h"
#include "engine/render/texcache.h"
#include "engine/services/ffi_register.h"

namespace {

struct LoadedImage {
  const uint8_t* pixels;
  int w, h;
};

// Builds [pixels, w, h]; run protected so the pixels are freed before any raise continues.
mrb_value image_array_body(mrb_state* mrb, void* user) {
  const auto* img = static_cast<const LoadedImage*>(user);
  // The pixel count is computed in mrb_int, so w * h is not multiplied in int.
  const mrb_int n = static_cast<mrb_int>(img->w) * img->h;
  mrb_value pixels = mrb_ary_new_capa(mrb, n);
  for (mrb_int i = 0; i < n; ++i) {
    const uint8_t* p = img->pixels + i * 4;
    // Packs the four RGBA bytes little-endian into one integer: bytes 1, 2, 3 and 4 give
    // 0x04030201, so red lands in the lowest byte.
    const uint32_t v = uint32_t{p[0]} | (uint32_t{p[1]} << 8) | (uint32_t{p[2]} << 16) | (uint32_t{p[3]} << 24);
    mrb_ary_push(mrb, pixels, mrb_int_value(mrb, static_cast<mrb_int>(v)));
  }
  const mrb_value parts[3] = {pixels, mrb_int_value(mrb, img->w), mrb_int_value(mrb, img->h)};
  return mrb_ary_new_from_values(mrb, 3, parts);
}

mrb_value pair_of_ints(mrb_state* mrb, mrb_int a, mrb_int b) {
  const mrb_value v[2] = {mrb_int_value(mrb, a), mrb_int_value(mrb, b)};
  return mrb_ary_new_from_values(mrb, 2, v);
}

}  // namespace

mrb_value ffi_file_load_image(mrb_state* mrb, mrb_value self) {
  const char* path = nullptr;
  mrb_get_args(mrb, "z", &path);
  LoadedImage img{nullptr, 0, 0};
  uint8_t* pixels = image_load_rgba(path, &img.w, &img.h);
  // Returns nil when image_load_rgba fails.
  if (!pixels) return mrb_nil_value();
  img.pixels = pixels;
  mrb_bool failed = FALSE;
  // The pixels are freed whether or not building the array raised; an error is raised again only
  // after that.
  mrb_value result = mrb_protect_error(mrb, image_array_body, &img, &failed);
  image_free_pixels(pixels);
  if (failed) mrb_exc_raise(mrb, result);
  return result;
}

mrb_value ffi_misc_calcstringbox(mrb_state* mrb, mrb_value self) {
  const char* text = nullptr;
  const char* font_path = nullptr;
  mrb_float size_enum = 0;
  mrb_get_args(mrb, "zfz", &text, &size_enum, &font_path);
  float w = 0.0f, h = 0.0f;
  RenderContext* ctx = ffi_registry.render_context;
  // Without a context or a font, the box stays [0.0, 0.0].
  if (Font* font = ctx ? font_table_get(ctx, font_path) : nullptr) {
    // Converts the size enum to pixels: 0 gives 22 px, 1 gives 24 and -2 gives 18.
    const float px = static_cast<float>(static_cast<double>(size_enum) * 2.0 + 22.0);
    font_measure_text_quantized(font, text, px, &w, &h);
  }
  const mrb_value v[2] = {mrb_float_value(mrb, w), mrb_float_value(mrb, h)};
  return mrb_ary_new_from_values(mrb, 2, v);
}

mrb_value ffi_misc_calcspritebox(mrb_state* mrb, mrb_value self) {
  const char* path = nullptr;
  mrb_get_args(mrb, "z", &path);
  RenderContext* ctx = ffi_registry.render_context;
  bool has_texture = false;
  int32_t w = 0, h = 0;
  // Returns nil when there is no context, when texcache_entry_size reports no entry, or when a
  // texture entry has width -1.
  if (!ctx || !texcache_entry_size(ctx, path, &has_texture, &w, &h)) return mrb_nil_value();
  if (has_texture) return w == -1 ? mrb_nil_value() : pair_of_ints(mrb, w, h);
  int iw = 0, ih = 0;
  // Otherwise the image file's own size is read, and [256, 256] is returned when that read fails.
  if (!image_get_size(path, &iw, &ih)) return pair_of_ints(mrb, 256, 256);
  return pair_of_ints(mrb, iw, ih);
}
