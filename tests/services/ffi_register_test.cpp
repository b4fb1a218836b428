// The native classes made at every boot, FFI::CPtr handles and Array#value.
#include <gtest/gtest.h>

#include "engine/services/ffi_register.h"
#include "tests/support/ruby_harness.h"

namespace {

class FfiRegister : public ::testing::Test {
 protected:
  void SetUp() override {
    ASSERT_EQ(rb.load_framework_image(), "");
    ASSERT_EQ(rb.run([](mrb_state* mrb) { ffi_register_natives("game", "base", mrb, nullptr); }), "");
  }
  RubyHarness rb;
};

TEST_F(FfiRegister, ClassesAndArrayValue) {
  const std::pair<const char*, const char*> rows[] = {
      {"[FFI.class, FFI::File.class, FFI::Misc.class, MRB.class, FFI::CPtr.class]",
       "[Module, Class, Class, Class, Class]"},
      {"[1, 2, 3].value(-1)", "3"},
      {"[1, 2, 3].value(0)", "1"},
      {"[1, 2, 3].value(3)", "nil"},
      {"[1, 2, 3].value(-4)", "nil"},
      {"[].value(0)", "nil"},
      {"[1].value('x')", "TypeError: String cannot be converted to Integer"},
      {"FFI::CPtr.new.class", "FFI::CPtr"},
      {"FFI::CPtr.new(1)", "ArgumentError: wrong number of arguments (given 1, expected 0)"},
  };
  for (const auto& [code, expected] : rows) EXPECT_EQ(rb.eval(code), expected) << code;
}

TEST_F(FfiRegister, HandlesWrapPointersButNeverOwnThem) {
  int target = 7;
  mrb_state* mrb = rb.mrb;
  mrb_value handle = ffi_cptr_wrap(mrb, &target);
  EXPECT_EQ(ffi_cptr_get(mrb, handle), &target);
  EXPECT_EQ(ffi_cptr_get(mrb, mrb_fixnum_value(3)), nullptr);
  mrb_value empty = mrb_obj_new(mrb, ffi_registry.cptr_class, 0, nullptr);
  EXPECT_EQ(ffi_cptr_get(mrb, empty), nullptr);
  EXPECT_STREQ(ffi_registry.game_dir, "game");
  EXPECT_STREQ(ffi_registry.base_dir, "base");
}

TEST_F(FfiRegister, ASecondRegistrationOnANewInterpreterWorks) {
  RubyHarness other;
  ASSERT_EQ(other.load_framework_image(), "");
  ASSERT_EQ(other.run([](mrb_state* mrb) { ffi_register_natives("g2", "b2", mrb, nullptr); }), "");
  EXPECT_EQ(other.eval("[4, 5].value(1)"), "5");
  EXPECT_STREQ(ffi_registry.game_dir, "g2");
}

}  // namespace
