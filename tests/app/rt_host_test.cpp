// Booting the Ruby host: the framework's classes are bound, the runtime made,
// console variables mirrored into $cvars, symbols interned per interpreter, a
// default tick defined; a reboot rebuilds all of it.
#include <mruby.h>
#include <mruby/compile.h>
#include <mruby/string.h>
#include <mruby/variable.h>

#include <gtest/gtest.h>

#include <string>

#include "engine/app/rt_host.h"
#include "engine/core/cvar.h"
#include "engine/core/log.h"
#include "engine/core/msgbuf.h"
#include "engine/core/rt_call.h"
#include "engine/core/rt_symbols.h"
#include "engine/render/render_context.h"
#include "tests/support/host_eval.h"
#include "tests/support/render_env.h"

namespace {

std::string eval(const char* code) { return host_eval(code); }

// Each test starts from a booted host: the log, the message-buffer pool and a render environment
// are made first, then one console variable is defined before the boot so that tests can see boot
// mirror an existing cvar into $cvars. TearDown undoes these steps in reverse order.
class RtHost : public ::testing::Test {
 protected:
  void SetUp() override {
    ASSERT_TRUE(log_preinit());
    ASSERT_TRUE(msgbuf_pool_init());
    ctx = render_env_create();
    ASSERT_NE(ctx, nullptr);
    // cvar_define returns 1 on success here. The description and type are what
    // BindsTheFrameworkAndCreatesTheRuntime later reads back through $cvars.
    ASSERT_EQ(cvar_define("test.before_boot", CVAR_STRING, "defined before the boot", nullptr, "x"), 1);
    ASSERT_TRUE(boot());
  }
  void TearDown() override {
    cvar_set_listener(nullptr, nullptr);
    cvar_shutdown();
    render_env_destroy(ctx);
    msgbuf_pool_destroy();
    log_shutdown();
  }
  // The boot arguments are fixed, so tests can call boot() again to reboot the same context with
  // identical arguments.
  bool boot() { return rt_boot(ctx, "/opt/quillbrook", "/opt/quillbrook mygame ", "mygame", "/opt"); }

  RenderContext* ctx = nullptr;
};

TEST_F(RtHost, BindsTheFrameworkAndCreatesTheRuntime) {
  const std::pair<const char*, const char*> rows[] = {
      {"[$qbk.equal?($runtime), $qbk.class == QBKRuntime]", "[true, true]"},
      {"$qbk.ffi_draw.class", "FFI::Draw"},
      {"tick(nil)", "nil"},
      {"[$cvars['test.before_boot'].description, $cvars['test.before_boot'].type]",
       "[\"defined before the boot\", \"string\"]"},
      {"[FFI::File, FFI::Misc, MRB, FFI::CPtr].map(&:class)", "[Class, Class, Class, Class]"},
      {"$qbk.respond_to?(:reload_requested_ruby_files_synchronously)", "true"},
      // The natives of every subsystem are registered on the booted interpreter.
      {"$qbk.parse_json('{\"a\": [1, 2.5]}')", "{\"a\"=>[1, 2.5]}"},
      {"Zlib.uncompress(Zlib.compress('abc' * 10))", "\"abcabcabcabcabcabcabcabcabcabc\""},
      {"{ x: 3 }.x", "3"},
      {"MRB.new.parse('1 +')[0, 5]", "\"line \""},
  };
  // Each row is evaluated on its own, and the failure names the Ruby code. A row fails alone
  // without stopping the rest.
  for (const auto& [code, expected] : rows) EXPECT_EQ(eval(code), expected) << code;
  // The runtime object and class that the C side holds are checked directly, apart from what
  // Ruby's globals say.
  EXPECT_TRUE(mrb_obj_is_kind_of(rt_bridge.interpreter, rt_bridge.runtime, rt_bridge.runtime_class));
}

TEST_F(RtHost, TheRuntimeAndTheLayoutTakeTheWindowsOrientation) {
  struct Row {
    int32_t landscape, w, h;
    const char* expected;
  };
  const Row rows[] = {
      {0, 720, 1280, "[:portrait, true, 9, 16]"},
      {1, 1280, 720, "[:landscape, false, 16, 9]"},
  };
  // The orientation fields are written into ctx before each boot, so the runtime built by that
  // boot reads them. For example, landscape 0 with 720x1280 gives :portrait with a 9:16 layout
  // ratio.
  for (const Row& row : rows) {
    ctx->landscape = row.landscape;
    ctx->orientation_w = row.w;
    ctx->orientation_h = row.h;
    ASSERT_TRUE(boot());
    EXPECT_EQ(eval("l = $qbk.args.layout; [$qbk.orientation, $qbk.orientation == :portrait, l.ratio_w, l.ratio_h]"),
              row.expected);
  }
}

// A cvar defined after the boot still reaches $cvars. Defining the same name again replaces both
// its description and its type.
TEST_F(RtHost, LaterDefinitionsReachCvarsAndTheNewestWins) {
  ASSERT_EQ(cvar_define("test.later", CVAR_INT, "first", nullptr, "1"), 1);
  EXPECT_EQ(eval("[$cvars['test.later'].description, $cvars['test.later'].type]"), "[\"first\", \"int\"]");
  ASSERT_EQ(cvar_define("test.later", CVAR_BOOL, "second", nullptr, "true"), 1);
  EXPECT_EQ(eval("[$cvars['test.later'].description, $cvars['test.later'].type]"), "[\"second\", \"bool\"]");
}

TEST_F(RtHost, TheRuntimeSurvivesTheGameDroppingItsGlobals) {
  // A freed object can still look like one of its class: mark the runtime,
  // let the collector reuse every free slot, and check the mark and the
  // identity of what the host holds.
  eval("$qbk.instance_variable_set(:@survival_mark, 'still the runtime'); $runtime_id = $qbk.object_id; nil");
  eval("$qbk = nil; $runtime = nil; $top_level = nil; GC.start; nil");
  eval("$churn = (0...50000).map { |i| Object.new.tap { |o| o.instance_variable_set(:@i, i) } }; GC.start; "
       "$churn = nil; GC.start; nil");
  // After the game's globals are cleared and the collector has churned, the host's own reference
  // must still be a live object.
  mrb_state* mrb = rt_bridge.interpreter;
  ASSERT_EQ(mrb_type(rt_bridge.runtime), MRB_TT_OBJECT);
  // The held value is put back into a Ruby global from C, so Ruby code can check its identity, its
  // mark and its class.
  mrb_gv_set(mrb, mrb_intern_lit(mrb, "$held"), rt_bridge.runtime);
  EXPECT_EQ(eval("[$held.object_id == $runtime_id, $held.instance_variable_get(:@survival_mark), $held.class]"),
            "[true, \"still the runtime\", QBK::Runtime]");
}

TEST_F(RtHost, RebootMakesANewInterpreterWithFreshSymbolsAndKeyStates) {
  // These values are set before the reboot: key states are expected to be cleared by it, and
  // analogs to be kept.
  rt_bridge.player_key_states[2][7] = 2;
  rt_bridge.player_analogs[0][0] = 1234;
  eval("$left_behind = 1");
  // Spoil the symbol table: a reboot that kept the old one would leave these.
  rt_symbols.x = 0;
  rt_symbols.quit_bang = 0;
  rt_symbols.iv_hash = 0;
  rt_symbols.key_x = mrb_nil_value();
  rt_symbols.key_z = mrb_nil_value();
  // The reboot must intern every rt_symbols entry again in the new interpreter. Each zeroed or nil
  // field then has to match the id that a fresh intern gives for its name.
  ASSERT_TRUE(boot());
  EXPECT_EQ(rt_bridge.player_key_states[2][7], 0);
  EXPECT_EQ(rt_bridge.player_analogs[0][0], 1234);  // analogs stay
  EXPECT_EQ(eval("$left_behind"), "nil");
  // A cvar defined before the first boot is mirrored again by the reboot, while Ruby globals such
  // as $left_behind are gone.
  EXPECT_EQ(eval("$cvars.key?('test.before_boot')"), "true");
  mrb_state* mrb = rt_bridge.interpreter;
  EXPECT_EQ(rt_symbols.x, mrb_intern_lit(mrb, "x"));
  EXPECT_EQ(rt_symbols.quit_bang, mrb_intern_lit(mrb, "quit!"));
  EXPECT_EQ(rt_symbols.iv_hash, mrb_intern_lit(mrb, "@hash"));
  EXPECT_TRUE(mrb_obj_equal(mrb, rt_symbols.key_x, mrb_symbol_value(mrb_intern_lit(mrb, "x"))));
  EXPECT_TRUE(mrb_obj_equal(mrb, rt_symbols.key_z, mrb_symbol_value(mrb_intern_lit(mrb, "z"))));
}

}  // namespace
