// The native classes made at every boot, FFI::CPtr handles and Array#value.
#include <gtest/gtest.h>

#include <iterator>
#include <string>

#include "engine/core/vfs.h"
#include "engine/services/ffi_register.h"
#include "tests/support/ruby_harness.h"
#include "tests/support/temp_dir.h"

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

// The natives of FFI::File and FFI::Misc in the classes' order, with the area
// that defines those not bound with the file and misc natives themselves.
struct NativeName {
  const char* cls;
  const char* name;
  const char* elsewhere;  // null: bound here
};
constexpr NativeName k_natives[] = {
    {"FFI::File", "mtime", nullptr}, {"FFI::File", "path_exists", nullptr}, {"FFI::File", "read", nullptr},
    {"FFI::File", "write", nullptr}, {"FFI::File", "append", nullptr}, {"FFI::File", "write_root", nullptr},
    {"FFI::File", "append_root", nullptr}, {"FFI::File", "get_base_dir", nullptr},
    {"FFI::File", "get_game_dir", nullptr}, {"FFI::File", "load_image", "images"}, {"FFI::File", "list", nullptr},
    {"FFI::File", "delete", nullptr}, {"FFI::File", "stat", nullptr}, {"FFI::File", "mount", nullptr},
    {"FFI::Misc", "get_thermal_state", nullptr}, {"FFI::Misc", "calcstringbox", "fonts"},
    {"FFI::Misc", "calcspritebox", "textures"}, {"FFI::Misc", "getclipboard", nullptr},
    {"FFI::Misc", "setclipboard", nullptr}, {"FFI::Misc", "close_raw_joystick", "controllers"},
    {"FFI::Misc", "add_controller_config", nullptr}, {"FFI::Misc", "convert_rawjoystick_to_controller", "controllers"},
    {"FFI::Misc", "parse_xml_file", nullptr}, {"FFI::Misc", "parse_xml", nullptr},
    {"FFI::Misc", "parse_json_file", nullptr}, {"FFI::Misc", "parse_json", nullptr},
    {"FFI::Misc", "http_get", "http"}, {"FFI::Misc", "http_head", "http"}, {"FFI::Misc", "http_post", "http"},
    {"FFI::Misc", "http_post_body", "http"}, {"FFI::Misc", "http_put", "http"},
    {"FFI::Misc", "http_respond", "http server"}, {"FFI::Misc", "get_local_ip_address", nullptr},
    {"FFI::Misc", "device_size", nullptr}, {"FFI::Misc", "httpserver_init", "http server"},
    {"FFI::Misc", "log", nullptr}, {"FFI::Misc", "cvar_register", nullptr}, {"FFI::Misc", "cvar_get", nullptr},
    {"FFI::Misc", "cvar_set", nullptr}, {"FFI::Misc", "cvar_islocked", nullptr},
    {"FFI::Misc", "touch_enabled?", nullptr}, {"FFI::Misc", "get_locale", nullptr},
    {"FFI::Misc", "android_get_sharedPreferences", nullptr}, {"FFI::Misc", "ios_get_standardUserDefaults", nullptr},
    {"FFI::Misc", "request_quit_fatal", nullptr}, {"FFI::Misc", "create_uuid", nullptr}, {"FFI::Misc", "say", nullptr},
};

TEST_F(FfiRegister, FileAndMiscHoldTheirNativesAndNoOthers) {
  std::string file_names, misc_names;
  for (const NativeName& n : k_natives) {
    const std::string code = std::string(n.cls) + ".method_defined?(:" + n.name + ")";
    if (!n.elsewhere) { EXPECT_EQ(rb.eval(code), "true") << code; }
    std::string& names = std::string(n.cls) == "FFI::File" ? file_names : misc_names;
    names += std::string(names.empty() ? "" : ", ") + ":" + n.name;
  }
  EXPECT_EQ(rb.eval("(FFI::File.instance_methods(false) - [" + file_names + "]).sort"), "[]");
  EXPECT_EQ(rb.eval("(FFI::Misc.instance_methods(false) - [" + misc_names + "]).sort"), "[]");
  EXPECT_EQ(std::size(k_natives), 14u + 33u);
}

TEST_F(FfiRegister, CodegenToolsAreRegisteredAtEveryBoot) {
  RubyHarness other;
  ASSERT_EQ(other.load_framework_image(), "");
  ASSERT_EQ(other.run([](mrb_state* mrb) { ffi_register_natives("g2", "b2", mrb, nullptr); }), "");
  for (RubyHarness* h : {&rb, &other}) {
    EXPECT_EQ(h->eval("[FFI::Compiler.method_defined?(:dump_codegen), QBK::Codegen.respond_to?(:dump), "
                      "QBK::Codegen.eval_hash('{a: [-1]}')]"),
              "[true, true, {:a=>[-1]}]");
  }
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

// The main thread saves a screenshot below the game directory it read while
// the simulation thread may boot again in the same tick: the directory it
// holds must still be there when it writes, whether the reboot keeps the
// directory (as the engine's reboots do) or names another one.
TEST_F(FfiRegister, AGameDirectoryReadBeforeARebootStaysUsableAfterIt) {
  for (const bool same_directory : {true, false}) {
    SCOPED_TRACE(same_directory ? "same directory" : "another directory");
    TempDir first, second;
    RubyHarness before, after;
    ASSERT_EQ(before.load_framework_image(), "");
    ASSERT_EQ(after.load_framework_image(), "");
    ASSERT_EQ(before.run([&](mrb_state* mrb) { ffi_register_natives(first.path.c_str(), "base", mrb, nullptr); }), "");
    const char* held = ffi_registry_game_dir();  // read by the main thread for a screenshot
    const std::string next = same_directory ? first.path : second.path;
    ASSERT_EQ(after.run([&](mrb_state* mrb) { ffi_register_natives(next.c_str(), "base", mrb, nullptr); }), "");
    ASSERT_TRUE(vfs_save_file(0, held, "shot.png", "png", 3));
    EXPECT_EQ(first.read("shot.png"), "png");
    EXPECT_STREQ(ffi_registry_game_dir(), next.c_str());
    EXPECT_STREQ(ffi_registry.game_dir, next.c_str());
    EXPECT_EQ(after.eval("FFI::File.new.get_game_dir"), "\"" + next + "\"");
    if (same_directory) {
      EXPECT_EQ(ffi_registry_game_dir(), held);  // a reboot allocates no new copy
    }
  }
}

}  // namespace
