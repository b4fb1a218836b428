/*
 * Writes test command buffers into a pooled MessageBuffer. op and prim write an opcode, then look
 * up its layout and field names and pass them to fields, which emits one value per layout
 * character in order; take passes the buffer on.
 */
#include "tests/support/render_stream.h"

#include <cstring>
#include <sstream>
#include <vector>

#include "engine/core/msgbuf.h"
#include "engine/render/render_ops.h"

RenderStreamWriter::RenderStreamWriter() : buf(msgbuf_acquire()) {
  // The header: the words 0 then 1, before any command.
  word(0);
  word(1);
}

RenderStreamWriter::~RenderStreamWriter() { msgbuf_release(buf); }

void RenderStreamWriter::word(int32_t v) { msgbuf_write_i32(buf, v); }
void RenderStreamWriter::real(float v) { msgbuf_write_f32(buf, v); }
void RenderStreamWriter::str(const std::string& s) {
  msgbuf_write_string_n(buf, s.data(), static_cast<uint32_t>(s.size()));
}
void RenderStreamWriter::str_none() { msgbuf_write_string_n(buf, nullptr, 0); }

void RenderStreamWriter::fields(const char* layout, const char* names, const RenderFields& values) {
  std::istringstream in(names);
  std::vector<std::string> order;
  for (std::string w; in >> w;) order.push_back(w);
  for (size_t k = 0; layout[k]; ++k) {
    const RenderValue* v = nullptr;
    for (const auto& [name, value] : values)
      if (k < order.size() && order[k] == name) v = &value;
    switch (layout[k]) {
      case 'i':
      case 'z':
        // A double is truncated toward zero, so 2.9 writes 2; nullptr or a string writes 0.
        if (v && std::holds_alternative<double>(*v)) word(static_cast<int32_t>(std::get<double>(*v)));
        else word(v && std::holds_alternative<int32_t>(*v) ? std::get<int32_t>(*v) : 0);
        break;
      case 'f':
        if (v && std::holds_alternative<int32_t>(*v)) real(static_cast<float>(std::get<int32_t>(*v)));
        else real(v && std::holds_alternative<double>(*v) ? static_cast<float>(std::get<double>(*v)) : 0.0f);
        break;
      default:
        if (v && std::holds_alternative<std::string>(*v)) str(std::get<std::string>(*v));
        else str_none();
        break;
    }
  }
}

void RenderStreamWriter::op(int32_t code, const RenderFields& values) {
  const RenderCodeInfo* info = render_op_info(code);
  word(code);
  // An unknown code writes just the opcode.
  if (info) fields(info->layout, info->names, values);
}

void RenderStreamWriter::prim(int32_t code, const RenderFields& values) {
  const RenderCodeInfo* info = render_prim_info(code);
  word(code);
  if (info) fields(info->layout, info->names, values);
}

void RenderStreamWriter::passes(int32_t count, int32_t capture) {
  op(RENDER_OP_RENDER_PASSES, {{"pass_count", count}, {"capture", capture}});
}

void RenderStreamWriter::pass(const RenderFields& values) { fields(RENDER_PASS_LAYOUT, RENDER_PASS_NAMES, values); }

MessageBuffer* RenderStreamWriter::take() {
  MessageBuffer* b = buf;
  // The destructor then releases null instead of the taken buffer.
  buf = nullptr;
  return b;
}
