// QBK::TextureAtlas: which file each scale class of a sprite takes, read
// back through the HD sprite map the engine builds from the atlas.
#include <gtest/gtest.h>

#include <string>

#include "engine/core/metadata.h"
#include "engine/core/rt_bridge.h"
#include "engine/render/drawcmd.h"
#include "engine/render/render_context.h"
#include "tests/support/draw_host.h"

namespace {

class TextureAtlas : public ::testing::Test {
 protected:
  void SetUp() override {
    ASSERT_TRUE(host.booted());
    // A listing of the sprites directory: ship.png and ship.jpg with their
    // own @200 files, ship@big.png (class 100, the same group), a @3 file
    // (class 3, no slot picks it), and rock.png with only a @3 beside it.
    EXPECT_EQ(host.eval(R"RUBY(
      class FakeFiles
        TREE = { 'sprites' => ['ship.png', 'ship.jpg', 'ship@200.png', 'ship@200.jpg', 'ship@big.png',
                               'ship@3.png', 'rock.png', 'rock@3.png', 'gem@3.png', 'gem@0200.png'] }
        def list(dir); TREE[dir]; end
        def stat(path); { file_type: TREE.key?(path) ? :directory : :regular }; end
      end
      $atlas = QBK::TextureAtlas.build(FakeFiles.new, 'sprites')
      def $qbk.get_texture_atlas(dir); $atlas; end
      $atlas.keys.sort
    )RUBY"),
              "[\"sprites/gem@0200.png\", \"sprites/rock.png\", \"sprites/ship.jpg\", \"sprites/ship.png\", "
              "\"sprites/ship@big.png\"]");
    game_metadata.hd = 1;
    drawcmd_hd_boot(rt_bridge.interpreter);
  }
  void TearDown() override {
    game_metadata.hd = 0;
    drawcmd_hd_clear();
  }
  // "path class" of the sprite record drawn for `path` at scale class `scale`.
  std::string drawn(const std::string& path, int32_t scale) {
    host.ctx->texture_scale_enum = scale;
    DecodedStream s = host.capture([&] { host.eval("$qbk.ffi_draw.draw_sprite(0, 0, 1, 1, '" + path + "')"); });
    auto p = primitives_of(s);
    if (p.size() != 1) return "<" + std::to_string(p.size()) + " records>";
    return p[0]->value("path") + " " + p[0]->value("hd_class");
  }
  DrawHost host;
};

TEST_F(TextureAtlas, EachEntryFallsBackToItsOwnFile) {
  struct Row {
    const char* path;
    int32_t scale;
    const char* expect;
  } rows[] = {
      {"sprites/ship.png", 100, "sprites/ship.png 100"},
      {"sprites/ship.png", 250, "sprites/ship.png 100"},
      {"sprites/ship.png", 200, "sprites/ship@200.png 200"},
      {"sprites/ship.jpg", 100, "sprites/ship.jpg 100"},
      {"sprites/ship.jpg", 175, "sprites/ship.jpg 100"},
      {"sprites/ship.jpg", 400, "sprites/ship@200.jpg 200"},
      {"sprites/ship@big.png", 100, "sprites/ship@big.png 100"},
      {"sprites/ship@big.png", 125, "sprites/ship@big.png 100"},
      {"sprites/ship@big.png", 200, "sprites/ship@200.png 200"},
      // A @3 file is class 3: never the class-100 file of its group.
      {"sprites/rock.png", 100, "sprites/rock.png 100"},
      {"sprites/rock.png", 300, "sprites/rock.png 100"},
      {"sprites/gem@0200.png", 200, "sprites/gem@0200.png 100"},
      {"sprites/ship@3.png", 100, "sprites/ship@3.png 100"},
      {"sprites/gem@3.png", 300, "sprites/gem@3.png 100"},
  };
  for (const Row& r : rows) EXPECT_EQ(drawn(r.path, r.scale), r.expect) << r.path << " at " << r.scale;
  EXPECT_EQ(host.eval("$atlas['sprites/ship.jpg'].values_at(:texture_100, :texture_100_scale_enum, "
                      ":texture_300, :texture_300_scale_enum)"),
            "[\"sprites/ship.jpg\", 100, \"sprites/ship.jpg\", 100]");
  EXPECT_EQ(host.eval("[QBK::TextureAtlas.scale_class('200'), QBK::TextureAtlas.scale_class('3'), "
                      "QBK::TextureAtlas.scale_class('-5'), QBK::TextureAtlas.scale_class('0200'), "
                      "QBK::TextureAtlas.scale_class('big'), QBK::TextureAtlas.scale_class(''), "
                      "QBK::TextureAtlas.scale_class(nil)]"),
            "[200, 3, -5, 100, 100, 100, 100]");
}

}  // namespace
