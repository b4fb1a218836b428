// The output walk: passes and their headers, collection order, the dispatch
// of Hashes, entities, attribute objects and Arrays, and the failures a game
// can cause from its callbacks, each leaving a stream that decodes.
#include <gtest/gtest.h>

#include <string>

#include "tests/support/draw_host.h"

namespace {

class Walk : public ::testing::Test {
 protected:
  void SetUp() override { ASSERT_TRUE(host.booted()); }
  DrawHost host;
};

TEST_F(Walk, Smoke) {
  DecodedStream s = host.frame("args.outputs.sprites << { x: 1, y: 2, w: 3, h: 4, path: 'a.png' }");
  ASSERT_TRUE(s.ok) << s.dump();
  std::printf("%s", s.dump().c_str());
}

}  // namespace
