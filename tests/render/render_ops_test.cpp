// The opcode lists: every layout has one name per field, and the two families
// keep the codes the stream format fixes.
#include <gtest/gtest.h>

#include <sstream>
#include <string>

#include "engine/render/render_ops.h"

namespace {

size_t word_count(const char* names) {
  std::istringstream in(names);
  std::string w;
  size_t n = 0;
  while (in >> w) ++n;
  return n;
}

TEST(RenderOps, LayoutsAndNamesAgree) {
  for (int32_t code = -1; code <= 40; ++code) {
    for (const RenderCodeInfo* info : {render_op_info(code), render_prim_info(code)}) {
      if (!info) continue;
      EXPECT_EQ(std::string(info->layout).size(), word_count(info->names)) << info->name;
      for (const char* p = info->layout; *p; ++p)
        EXPECT_NE(std::string("ifsbz").find(*p), std::string::npos) << info->name;
    }
  }
  EXPECT_EQ(std::string(RENDER_PASS_LAYOUT).size(), word_count(RENDER_PASS_NAMES));
  EXPECT_EQ(std::string(RENDER_A11Y_NODE_LAYOUT).size(), word_count(RENDER_A11Y_NODE_NAMES));
}

TEST(RenderOps, FamiliesDoNotOverlap) {
  // Primitive codes are never valid at top level and the other way round.
  const int32_t prims[] = {1, 2, 3, 4, 5, 9, 18};
  for (int32_t c : prims) {
    EXPECT_NE(render_prim_info(c), nullptr) << c;
    EXPECT_EQ(render_op_info(c), nullptr) << c;
  }
  EXPECT_EQ(render_op_info(RENDER_OP_MAX + 1), nullptr);
  EXPECT_EQ(render_op_info(-1), nullptr);
  EXPECT_STREQ(render_op_info(RENDER_OP_SET_GRID)->layout, "ffi");
  EXPECT_EQ(render_op_info(RENDER_OP_SET_WINDOW_TITLE)->replay, 1);
  EXPECT_EQ(render_op_info(RENDER_OP_OPENURL)->replay, 0);
}

}  // namespace
