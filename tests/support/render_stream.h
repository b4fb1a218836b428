// Command buffers for tests, written field by field from the layouts of
// render_ops.h: a record is given as name = value pairs, every field left out
// is written as 0 (numbers) or none (strings).
#pragma once
#include <cstdint>
#include <initializer_list>
#include <string>
#include <utility>
#include <variant>
#include <vector>

struct MessageBuffer;

using RenderValue = std::variant<int32_t, double, std::string, std::nullptr_t>;
// Later pairs replace earlier ones of the same name.
using RenderFields = std::vector<std::pair<const char*, RenderValue>>;

struct RenderStreamWriter {
  RenderStreamWriter();  // a pooled buffer with its header
  ~RenderStreamWriter();
  RenderStreamWriter(const RenderStreamWriter&) = delete;
  RenderStreamWriter& operator=(const RenderStreamWriter&) = delete;

  void word(int32_t v);
  void real(float v);
  void str(const std::string& s);
  void str_none();
  // One record by layout and names (no opcode).
  void fields(const char* layout, const char* names, const RenderFields& values);
  void op(int32_t code, const RenderFields& values = {});    // a top-level command
  void prim(int32_t code, const RenderFields& values = {});  // a primitive
  void grid(float x, float y) { op(7, {{"origin_x", x}, {"origin_y", y}, {"y_direction", -1}}); }
  // RENDER_PASSES with one pass header; close it with end_pass().
  void passes(int32_t count, int32_t capture = 0);
  void pass(const RenderFields& values);
  void end_pass() { word(9); }

  MessageBuffer* take();  // hands the buffer over (the writer forgets it)
  MessageBuffer* buf;
};
