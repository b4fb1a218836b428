// The runtime's XML and JSON helpers: thin calls into the FFI::Misc natives.
#include <gtest/gtest.h>

#include "tests/support/formats_ruby.h"

// Reopening QBK::Runtime makes ffi_misc return the global $misc, so the helpers call whatever
// object the harness stored there.
TEST(QuillFormats, RuntimeHelpersCallTheNatives) {
  FormatsRuby rb;
  ASSERT_EQ(rb.load_quill("qbk.rb"), "");
  ASSERT_EQ(rb.load_quill("formats.rb"), "");
  rb.eval("class QBK::Runtime; def ffi_misc; $misc; end; end; $rt = QBK::Runtime.new");
  // By default the parsed content is stripped, so ' a ' comes back as 'a'.
  EXPECT_EQ(rb.eval("$rt.parse_xml('<r> a </r>')[:children][0][:children]"),
            "[{:type=>:content, :data=>\"a\"}]");
  // Passing false as the second argument keeps the spaces.
  EXPECT_EQ(rb.eval("$rt.parse_xml('<r> a </r>', false)[:children][0][:children]"),
            "[{:type=>:content, :data=>\" a \"}]");
  EXPECT_EQ(rb.eval("$rt.parse_json('{\"a\": [1, 2.5]}')"), "{\"a\"=>[1, 2.5]}");
  // Text that is not JSON gives nil instead of raising.
  EXPECT_EQ(rb.eval("$rt.parse_json('nope')"), "nil");
  // A file that cannot be read gives nil as well.
  EXPECT_EQ(rb.eval("$rt.parse_xml_file('missing.xml')"), "nil");
  EXPECT_EQ(rb.eval("$rt.parse_json_file('missing.json')"), "nil");
}

TEST(QuillFormats, FrameworkImageCarriesTheHelpers) {
  RubyHarness rb;
  ASSERT_EQ(rb.load_framework_image(), "");
  EXPECT_EQ(rb.eval("QBK::Runtime.instance_method(:parse_json_file).arity"), "1");
  // An arity of -2 means one required argument plus optional ones, matching the optional second
  // argument used above; parse_json_file takes exactly one.
  EXPECT_EQ(rb.eval("QBK::Runtime.instance_method(:parse_xml).arity"), "-2");
}
