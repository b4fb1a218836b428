// Row tables built from the opcode lists in render_ops.h.
#include "engine/render/render_ops.h"

namespace {

// One row per RENDER_OP_LIST entry, keeping each entry's replay flag.
constexpr RenderCodeInfo kOps[] = {
#define RENDER_X_ROW(name, code, layout, names, replay) {code, #name, layout, names, replay},
    RENDER_OP_LIST(RENDER_X_ROW)
#undef RENDER_X_ROW
};

// Primitive rows always get replay 0, because the primitive list has no replay column.
constexpr RenderCodeInfo kPrims[] = {
#define RENDER_X_ROW(name, code, layout, names) {code, #name, layout, names, 0},
    RENDER_PRIM_LIST(RENDER_X_ROW)
#undef RENDER_X_ROW
};

// Linear scan in list order, so if two rows share a code, the first one is returned.
template <size_t N>
const RenderCodeInfo* find_code(const RenderCodeInfo (&rows)[N], int32_t code) {
  for (const RenderCodeInfo& row : rows)
    if (row.code == code) return &row;
  return nullptr;
}

}  // namespace

const RenderCodeInfo* render_op_info(int32_t code) { return find_code(kOps, code); }
const RenderCodeInfo* render_prim_info(int32_t code) { return find_code(kPrims, code); }
