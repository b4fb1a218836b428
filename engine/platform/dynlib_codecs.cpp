// The MP3 (libmpg123) and Ogg Vorbis (libvorbisfile) decoders, the image and
// font decoders (libstb) and the PNG encoder (liblodepng), each opened when
// first needed (see dynlib.h).
#include <lodepng.h>
#include <mpg123.h>
#include <stb_image.h>
#include <stb_truetype.h>
#include <vorbis/vorbisfile.h>

#include "engine/platform/dynlib.h"

// MPG_FORWARD and OV_FORWARD bind the generic forwarder to libmpg123 and libvorbisfile; each
// failure value is one the library itself returns, such as MPG123_ERR, OV_EREAD or OV_EINVAL, so
// callers take their ordinary error path.
#define MPG_FORWARD(ret, name, params, args, fail) DYNLIB_FORWARD(dynlib_mpg123, ret, name, params, args, fail)
#define OV_FORWARD(ret, name, params, args, fail) DYNLIB_FORWARD(dynlib_vorbisfile, ret, name, params, args, fail)

// Written out rather than through MPG_FORWARD because failure must also fill the caller's error
// code, which the macro cannot do.
extern "C" mpg123_handle* mpg123_new(const char* decoder, int* error) {
  using Fn = mpg123_handle* (*)(const char*, int*);
  // The function-local static is initialised once, thread-safely, so the symbol lookup and any
  // error it logs happen on the first call only.
  static const auto fn = reinterpret_cast<Fn>(dynlib_symbol(&dynlib_mpg123, "mpg123_new"));
  if (!fn) {
    // A caller that checks only *error, not the null handle, still sees the failure.
    if (error) *error = MPG123_ERR;
    return nullptr;
  }
  return fn(decoder, error);
}

// On failure the list comes back empty, null with a count of 0, so a loop over the rates runs no
// times.
extern "C" void mpg123_rates(const long** list, size_t* number) {
  using Fn = void (*)(const long**, size_t*);
  static const auto fn = reinterpret_cast<Fn>(dynlib_symbol(&dynlib_mpg123, "mpg123_rates"));
  if (!fn) {
    if (list) *list = nullptr;
    if (number) *number = 0;
    return;
  }
  fn(list, number);
}

// A void forwarder passes an empty fail, making the check a bare return, and returning fn's void
// result is allowed in C++; on failure it writes nothing, so mpg123_delete with the library
// missing does nothing.
MPG_FORWARD(void, mpg123_delete, (mpg123_handle * mh), (mh), )
MPG_FORWARD(int, mpg123_feed, (mpg123_handle * mh, const unsigned char* in, size_t size), (mh, in, size), MPG123_ERR)
MPG_FORWARD(int, mpg123_format, (mpg123_handle * mh, long rate, int channels, int encodings),
            (mh, rate, channels, encodings), MPG123_ERR)
MPG_FORWARD(int, mpg123_format_none, (mpg123_handle * mh), (mh), MPG123_ERR)
MPG_FORWARD(int, mpg123_getformat, (mpg123_handle * mh, long* rate, int* channels, int* encoding),
            (mh, rate, channels, encoding), MPG123_ERR)
MPG_FORWARD(off_t, mpg123_length, (mpg123_handle * mh), (mh), MPG123_ERR)
MPG_FORWARD(int, mpg123_open_feed, (mpg123_handle * mh), (mh), MPG123_ERR)
MPG_FORWARD(int, mpg123_param2, (mpg123_handle * mh, int type, long value, double fvalue),
            (mh, type, value, fvalue), MPG123_ERR)
MPG_FORWARD(int, mpg123_read, (mpg123_handle * mh, void* out, size_t size, size_t* done), (mh, out, size, done),
            MPG123_ERR)

OV_FORWARD(int, ov_clear, (OggVorbis_File * vf), (vf), 0)
OV_FORWARD(vorbis_info*, ov_info, (OggVorbis_File * vf, int link), (vf, link), nullptr)
OV_FORWARD(int, ov_open_callbacks,
           (void* source, OggVorbis_File* vf, const char* initial, long ibytes, ov_callbacks callbacks),
           (source, vf, initial, ibytes, callbacks), OV_EREAD)
OV_FORWARD(ogg_int64_t, ov_pcm_total, (OggVorbis_File * vf, int link), (vf, link), OV_EINVAL)
OV_FORWARD(long, ov_read, (OggVorbis_File * vf, char* buffer, int length, int bigendianp, int word, int sgned,
                           int* bitstream),
           (vf, buffer, length, bigendianp, word, sgned, bitstream), OV_EREAD)

// LodePNG writes the PNG files of screenshots. Debian builds it as C++, so
// the function is looked up by its C++ name.
unsigned lodepng_encode_memory(unsigned char** out, size_t* outsize, const unsigned char* image, unsigned w,
                               unsigned h, LodePNGColorType colortype, unsigned bitdepth) {
  using Fn = unsigned (*)(unsigned char**, size_t*, const unsigned char*, unsigned, unsigned, LodePNGColorType,
                          unsigned);
  // This definition has no extern "C", so it takes the same C++ name that calls through the header
  // resolve to; a failed lookup stays null for the rest of the process.
  static const auto fn =
      reinterpret_cast<Fn>(dynlib_symbol(&dynlib_lodepng, "_Z21lodepng_encode_memoryPPhPmPKhjj16LodePNGColorTypej"));
  if (!fn) {
    // Outputs are cleared so a caller that frees *out or reads *outsize after an error sees null
    // and 0, not stale values.
    if (out) *out = nullptr;
    if (outsize) *outsize = 0;
    return 83;  // LodePNG's own code for a failed allocation: the caller reports it as an encoding error
  }
  return fn(out, outsize, image, w, h, colortype, bitdepth);
}

// stb_image and stb_truetype (Debian's libstb) decode images and fonts.
#define STB_FORWARD(ret, name, params, args, fail) DYNLIB_FORWARD(dynlib_stb, ret, name, params, args, fail)

// The stb failure values follow stb's own meaning for 0: no image information, a font that would
// not initialise, glyph 0 for a missing character, no glyph box and no kerning. The void metric
// and bitmap forwarders write nothing on failure, so the caller's ascent, advance or bitmap keep
// whatever they held before.
STB_FORWARD(void, stbi_image_free, (void* pixels), (pixels), )
STB_FORWARD(int, stbi_info_from_callbacks,
            (stbi_io_callbacks const* io, void* user, int* x, int* y, int* comp), (io, user, x, y, comp), 0)
STB_FORWARD(stbi_uc*, stbi_load_from_callbacks,
            (stbi_io_callbacks const* io, void* user, int* x, int* y, int* comp, int req_comp),
            (io, user, x, y, comp, req_comp), nullptr)
STB_FORWARD(int, stbtt_InitFont, (stbtt_fontinfo * info, const unsigned char* data, int offset), (info, data, offset),
            0)
STB_FORWARD(int, stbtt_FindGlyphIndex, (const stbtt_fontinfo* info, int codepoint), (info, codepoint), 0)
STB_FORWARD(void, stbtt_GetFontVMetrics, (const stbtt_fontinfo* info, int* ascent, int* descent, int* gap),
            (info, ascent, descent, gap), )
STB_FORWARD(int, stbtt_GetGlyphBox, (const stbtt_fontinfo* info, int glyph, int* x0, int* y0, int* x1, int* y1),
            (info, glyph, x0, y0, x1, y1), 0)
STB_FORWARD(void, stbtt_GetGlyphHMetrics, (const stbtt_fontinfo* info, int glyph, int* advance, int* bearing),
            (info, glyph, advance, bearing), )
STB_FORWARD(int, stbtt_GetGlyphKernAdvance, (const stbtt_fontinfo* info, int glyph1, int glyph2),
            (info, glyph1, glyph2), 0)
STB_FORWARD(void, stbtt_MakeGlyphBitmap,
            (const stbtt_fontinfo* info, unsigned char* out, int w, int h, int stride, float sx, float sy, int glyph),
            (info, out, w, h, stride, sx, sy, glyph), )
