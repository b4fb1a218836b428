// FFI::Misc parse natives at the Ruby level: XML tree shapes, JSON values,
// file forms, errors, and the GC arena staying small on large documents.
#include <mruby.h>
#include <mruby/gc.h>

#include <gtest/gtest.h>

#include <string>

#include "tests/support/formats_ruby.h"
#include "tests/support/temp_vfs.h"

namespace {

// One row: a Ruby snippet and the exact inspected result or error text it must give.
struct Case {
  const char* code;
  const char* expected;
};

void check_all(FormatsRuby& rb, std::initializer_list<Case> cases) {
  for (const Case& c : cases) EXPECT_EQ(rb.eval(c.code), c.expected) << c.code;
}

TEST(ParseXml, TreeShapes) {
  // Text split by a comment joins with CDATA into one :content node. With true as the second
  // argument, whitespace-only text is dropped and text is trimmed, so " x y " becomes "x y"; false
  // keeps it as it is.
  FormatsRuby rb;
  // The top of the tree is a nameless element holding the document's nodes. :attributes appears
  // only when an element has some; an empty-valued attribute is dropped, and a repeated one keeps
  // its last value. The XML declaration and comments are dropped, while a processing instruction
  // stays as a :pi node. The character reference for é comes back as the UTF-8 bytes 195 169.
  check_all(rb, {
      {"$misc.parse_xml('<r/>', true)",
       "{:type=>:element, :name=>nil, :children=>[{:type=>:element, :name=>\"r\", :children=>[]}]}"},
      {"$misc.parse_xml(%q(<r a=\"1\" b='x &amp; y'/>), true)[:children][0]",
       "{:type=>:element, :name=>\"r\", :children=>[], :attributes=>{\"a\"=>\"1\", \"b\"=>\"x & y\"}}"},
      {"$misc.parse_xml(%q(<r e=\"\" a=\"1\" a=\"2\" b=\"3\"/>), true)[:children][0][:attributes]",
       "{\"a\"=>\"2\", \"b\"=>\"3\"}"},
      {"$misc.parse_xml(%q(<?xml version=\"1.0\"?><?style sheet?><!-- c --><r/>), true)[:children]",
       "[{:type=>:pi, :name=>\"style\", :data=>\"sheet\"}, {:type=>:element, :name=>\"r\", :children=>[]}]"},
      {"$misc.parse_xml('<r>a<!-- c -->b<![CDATA[<c>]]></r>', true)[:children][0][:children]",
       "[{:type=>:content, :data=>\"ab<c>\"}]"},
      {"$misc.parse_xml(%Q(<r>\\n  <a> x y </a>\\n  <b/>\\n</r>), true)[:children][0][:children]",
       "[{:type=>:element, :name=>\"a\", :children=>[{:type=>:content, :data=>\"x y\"}]}, "
       "{:type=>:element, :name=>\"b\", :children=>[]}]"},
      {"$misc.parse_xml(%Q(<r>\\n <a> x </a>\\n</r>), false)[:children][0][:children]",
       "[{:type=>:content, :data=>\"\\n \"}, {:type=>:element, :name=>\"a\", :children=>[{:type=>:content, "
       ":data=>\" x \"}]}, {:type=>:content, :data=>\"\\n\"}]"},
      {"$misc.parse_xml('<r>caf&#xE9;</r>', true)[:children][0][:children][0][:data].bytes",
       "[99, 97, 102, 195, 169]"},
  });
}

TEST(ParseXml, MalformedDocumentsGiveNil) {
  FormatsRuby rb;
  // Malformed input, an embedded NUL included, gives nil; a non-String argument or a missing flag
  // raises instead.
  check_all(rb, {
      {"$misc.parse_xml('<r/>text', true)", "nil"},
      {"$misc.parse_xml('<r><a></r>', true)", "nil"},
      {"$misc.parse_xml('<r>', true)", "nil"},
      {"$misc.parse_xml('', true)", "nil"},
      {"$misc.parse_xml(%Q(<r>\\0</r>), true)", "nil"},
      {"$misc.parse_xml(1, true)", "TypeError: Integer cannot be converted to String"},
      {"$misc.parse_xml('<r/>')", "ArgumentError: wrong number of arguments (given 1, expected 2)"},
  });
}

TEST(ParseXml, RubyExceptionsInsideTheBuilderPropagate) {
  FormatsRuby rb;
  // Redefining String#strip! to raise shows that stripping calls it on content and that the Ruby
  // exception reaches the caller.
  EXPECT_EQ(rb.eval("class String; alias_method :orig_strip!, :strip!; def strip!; raise 'boom'; end; end; "
                    "$misc.parse_xml('<r>x</r>', true)"),
            "RuntimeError: boom");
  // A builder callback that rewrites the caller's String does not disturb the parse.
  EXPECT_EQ(rb.eval("class String; def strip!; $src.replace('z' * 5000) if $src.size < 100; orig_strip!; end; end; "
                    "$src = '<r>  a  </r>'; $misc.parse_xml($src, true)[:children][0][:children]"),
            "[{:type=>:content, :data=>\"a\"}]");
  // The patched strip! stays in place for the rest of this harness, and a parse without stripping
  // still works after the earlier raise.
  EXPECT_EQ(rb.eval("$misc.parse_xml('<r>b</r>', false)[:children][0][:children][0][:data]"), "\"b\"");
}

TEST(ParseXml, LargeDocumentKeepsEveryNodeThroughCollectionsAndASmallArena) {
  FormatsRuby rb;
  // Each of 20000 elements is followed by a processing instruction, so the root holds 40000
  // children.
  rb.eval("$doc = '<r>' + (0...20000).map { |i| %Q(<e i=\"#{i}\">t#{i}</e><?p #{i}?>) }.join + '</r>'");
  // GC.start runs between the parse and the check, so every node must still be reachable from the
  // returned tree.
  EXPECT_EQ(rb.eval("$t = $misc.parse_xml($doc, true); GC.start; "
                    "kids = $t[:children][0][:children]; "
                    "ok = kids.each_slice(2).each_with_index.all? { |(e, pi), i| "
                    "  e[:type] == :element && e[:name] == 'e' && e[:attributes] == { 'i' => i.to_s } && "
                    "  e[:children] == [{ type: :content, data: \"t#{i}\" }] && "
                    "  pi == { type: :pi, name: 'p', data: i.to_s } }; "
                    "[kids.size, ok]"),
            "[40000, true]");
  // The GC arena's capacity still equals its starting size, so the parse never enlarged it,
  // however many objects it made.
  EXPECT_EQ(rb.mrb->gc.arena_capa, MRB_GC_ARENA_SIZE);
}

TEST(ParseXml, FileForm) {
  TempVfs fs;
  ASSERT_TRUE(fs.ok) << fs.error;
  fs.dir.write("levels/one.xml", "<level n='1'><tile/></level>");
  FormatsRuby rb;
  check_all(rb, {
      {"$misc.parse_xml_file('levels/one.xml', true)[:children][0][:attributes]", "{\"n\"=>\"1\"}"},
      {"$misc.parse_xml_file('levels/missing.xml', true)", "nil"},
  });
  fs.dir.write("bad.xml", "<level>");
  // A malformed file gives nil, like a missing one.
  EXPECT_EQ(rb.eval("$misc.parse_xml_file('bad.xml', true)"), "nil");
}

TEST(ParseJson, Values) {
  FormatsRuby rb;
  // Integral numbers come back as Integer, '5.0' and '-0' included, and 1e3 as 1000. 2**62 still
  // fits, but 2**63 = 9223372036854775808 exceeds the signed 64-bit range and becomes a Float.
  // -2**63 fits exactly, while -9223372036854777856, 2048 further out, becomes a Float. An
  // exponent that is too large gives Infinity. A repeated key keeps its last value, trailing text
  // is ignored, and empty or cut-off input gives nil.
  check_all(rb, {
      {"$misc.parse_json('5')", "5"},
      {"$misc.parse_json('5.0')", "5"},
      {"$misc.parse_json('5.5')", "5.5"},
      {"$misc.parse_json('-0')", "0"},
      {"$misc.parse_json('-0').class", "Integer"},
      {"$misc.parse_json('1e3')", "1000"},
      {"$misc.parse_json('1e300')", "1.0e+300"},
      {"$misc.parse_json('1e400')", "Infinity"},
      {"$misc.parse_json('4611686018427387904')", "4611686018427387904"},
      {"$misc.parse_json('9223372036854775808').class", "Float"},
      {"$misc.parse_json('9223372036854775808') == 2.0**63", "true"},
      {"$misc.parse_json('-9223372036854775808')", "-9223372036854775808"},
      {"$misc.parse_json('-9223372036854775808').class", "Integer"},
      {"$misc.parse_json('-9223372036854777856').class", "Float"},
      {"$misc.parse_json('\"str\\\\u00e9\"').bytes", "[115, 116, 114, 195, 169]"},
      {"$misc.parse_json('null')", "nil"},
      {"$misc.parse_json('[true, false, null]')", "[true, false, nil]"},
      {"$misc.parse_json('{\"a\": [1, {\"b\": []}], \"c\": {}}')", "{\"a\"=>[1, {\"b\"=>[]}], \"c\"=>{}}"},
      {"$misc.parse_json('{\"a\": 1, \"b\": 2, \"a\": 3}')", "{\"a\"=>3, \"b\"=>2}"},
      {"$misc.parse_json('[1] trailing text')", "[1]"},
      {"$misc.parse_json('')", "nil"},
      {"$misc.parse_json('[1,')", "nil"},
      {"$misc.parse_json('{\"a\" 1}')", "nil"},
      {"$misc.parse_json(1)", "TypeError: Integer cannot be converted to String"},
      {"$misc.parse_json(%Q([1]\\0))", "ArgumentError: string contains null byte"},
  });
}

// cJSON ends its C strings at a NUL byte; a String holds them. Each row is
// read through Ruby's bytes so that no inspect format stands in between.
TEST(ParseJson, EscapedNulBytesStayInStringsAndKeys) {
  // A surrogate pair becomes one four-byte UTF-8 character, 240 159 152 128, and é becomes 195
  // 169. A string whose closing quote is missing gives nil.
  FormatsRuby rb;
  check_all(rb, {
      {R"($misc.parse_json('"\u0000x"').bytes)", "[0, 120]"},
      {R"($misc.parse_json('"\u0000"').bytes)", "[0]"},
      {R"($misc.parse_json('"a\u0000\u0000b\u0000"').bytes)", "[97, 0, 0, 98, 0]"},
      // Other escapes beside it, a surrogate pair among them.
      {R"($misc.parse_json('"\t\u0000\u00e9\ud83d\ude00\"\\\\\/"').bytes)",
       "[9, 0, 195, 169, 240, 159, 152, 128, 34, 92, 47]"},
      // An escaped backslash before u0000 is no NUL.
      {R"($misc.parse_json('["\\\\u0000", "\u0000"]').map(&:bytes))", "[[92, 117, 48, 48, 48, 48], [0]]"},
      // Keys: two that differ after the NUL stay two; a repeated one keeps the last value.
      {R"($misc.parse_json('{"a\u0000b": 1, "a\u0000c": 2}').map { |k, v| [k.bytes, v] })",
       "[[[97, 0, 98], 1], [[97, 0, 99], 2]]"},
      {R"($misc.parse_json('{"k\u0000": 1, "k\u0000": 2}').map { |k, v| [k.bytes, v] })", "[[[107, 0], 2]]"},
      // Every string keeps its own place: keys before their values, nested, plain ones between.
      {R"(v = $misc.parse_json('{"a": "\u0000", "b\u0000": {"c": ["x", "\u0000y"], "d": "e"}, "f": ["g"]}'); )"
       R"([v.keys.map(&:bytes), v["a"].bytes, v["b\0"]["c"].map(&:bytes), v["b\0"]["d"], v["f"]])",
       "[[[97], [98, 0], [102]], [0], [[120], [0, 121]], \"e\", [\"g\"]]"},
      // Text after the value, an open quote among it, is still ignored.
      {R"($misc.parse_json('["\u0000"] "open').map(&:bytes))", "[[0]]"},
      {R"($misc.parse_json('"\u0000'))", "nil"},
  });
}

TEST(ParseJson, NestingLimitAndWideDocuments) {
  FormatsRuby rb;
  // The loop steps into the first element while it is a non-empty Array. With 1000 nested arrays
  // it steps 999 times from d = 1, so d ends at 1000 with the innermost [] left.
  EXPECT_EQ(rb.eval("v = $misc.parse_json('[' * 1000 + ']' * 1000); d = 1; "
                    "while v.is_a?(Array) && !v.empty?; v = v[0]; d += 1; end; [d, v]"),
            "[1000, []]");
  // One level more than that is refused with nil.
  EXPECT_EQ(rb.eval("$misc.parse_json('[' * 1001 + ']' * 1001)"), "nil");
  // Here 50000 objects, each with a String, are checked after GC.start, and then the arena
  // capacity is checked as for XML.
  EXPECT_EQ(rb.eval("n = 50000; v = $misc.parse_json('[' + (0...n).map { |i| %Q({\"k\": #{i}, \"s\": \"v#{i}\"}) }.join(',') + ']'); "
                    "GC.start; v.each_with_index.all? { |h, i| h == { 'k' => i, 's' => \"v#{i}\" } } && v.size == n"),
            "true");
  EXPECT_EQ(rb.mrb->gc.arena_capa, MRB_GC_ARENA_SIZE);
}

TEST(ParseJson, FileForm) {
  TempVfs fs;
  ASSERT_TRUE(fs.ok) << fs.error;
  fs.dir.write("save.json", "{\"level\": 3, \"name\": \"x\"}\n");
  fs.dir.write("broken.json", "{\"level\": ");
  fs.dir.write("nul.json", R"({"name\u0000": "a\u0000b"})");
  FormatsRuby rb;
  // The file form accepts a trailing newline and keeps escaped NULs in keys and values; a
  // malformed or missing file gives nil.
  check_all(rb, {
      {"$misc.parse_json_file('save.json')", "{\"level\"=>3, \"name\"=>\"x\"}"},
      {"$misc.parse_json_file('nul.json').map { |k, v| [k.bytes, v.bytes] }", "[[[110, 97, 109, 101, 0], [97, 0, 98]]]"},
      {"$misc.parse_json_file('broken.json')", "nil"},
      {"$misc.parse_json_file('missing.json')", "nil"},
  });
}

}  // namespace
