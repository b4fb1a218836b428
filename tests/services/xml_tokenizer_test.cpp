// XML tokenizer: documents -> token traces, or (error, byte position).
#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "engine/services/xml_tokenizer.h"

namespace {

// Token trace of a whole document: data tokens show their bytes in quotes;
// the trace ends with "end=<state>" or "err=<code>@<byte index>".
std::string trace(const std::string& doc, uint32_t stack_size = 8192) {
  // The tokenizer pushes open element names and attribute names into this caller-owned buffer. A
  // smaller stack_size lets a test reach the stack overflow error, -2, with short documents.
  std::vector<char> stack(stack_size);
  XmlTokenizer t;
  xml_tokenizer_init(&t, stack.data(), stack_size);
  std::string out;
  // Bytes go in one at a time, so the index i reported with an error is the byte that caused it.
  // For example, "x<a/>" fails on the 'x' at index 0.
  for (size_t i = 0; i < doc.size(); ++i) {
    // The cast to unsigned char makes UTF-8 and BOM bytes arrive as 128..255 instead of negative
    // ints.
    int r = xml_tokenizer_feed(&t, static_cast<unsigned char>(doc[i]));
    // Zero means the byte was taken but completed no token.
    if (r == 0) continue;
    // The trace stops at the first negative result and no later byte is fed, so it shows only the
    // tokens before the error.
    if (r < 0) return out + "err=" + std::to_string(r) + "@" + std::to_string(i);
    out += std::to_string(r);
    // In the expected traces only results 2, 5 and 8 carry text in t.data. They are character
    // data, attribute value pieces and processing-instruction content; for example, "&lt;" inside
    // an attribute shows as 5"<".
    if (r == 2 || r == 5 || r == 8) out += "\"" + std::string(t.data) + "\"";
    out += " ";
  }
  // With every byte accepted, the trace ends with the final state. It is 42 once the root element
  // has closed, and 19 for the unfinished "<a".
  return out + "end=" + std::to_string(t.state);
}

struct Case {
  const char* doc;
  const char* expected;
};

// Codes in these traces: 1 start tag, 3 end tag, 4 attribute name, 6 end of attribute value, 7 and
// 9 bracket a processing instruction. The XML declaration, comments, the DOCTYPE and a BOM add no
// tokens. Tab and newline in attribute values become spaces, and CR or CRLF in text becomes LF.
TEST(XmlTokenizer, TracesOfWellFormedDocuments) {
  const Case cases[] = {
      {"<a/>", "1 3 end=42"},
      {"<a></a>", "1 3 end=42"},
      {"<a></a  >", "1 3 end=42"},
      {"<a><b>x</b ></a>", "1 1 2\"x\" 3 3 end=42"},
      {"<a x=\"1\" y='23'/>", "1 4 5\"1\" 6 4 5\"2\" 5\"3\" 6 3 end=42"},
      {"<a x = \"\"/>", "1 4 6 3 end=42"},
      {"<a x=\"1\tb\nc\"/>", "1 4 5\"1\" 5\" \" 5\"b\" 5\" \" 5\"c\" 6 3 end=42"},
      {"<a x=\"&lt;\"/>", "1 4 5\"<\" 6 3 end=42"},
      {"<a x=\"'\"/>", "1 4 5\"'\" 6 3 end=42"},
      {"<a>&#65;&#x41;&amp;&quot;&apos;&gt;</a>", "1 2\"A\" 2\"A\" 2\"&\" 2\"\"\" 2\"'\" 2\">\" 3 end=42"},
      {"<a>&#xE000;</a>", "1 2\"\xEE\x80\x80\" 3 end=42"},
      {"<a>&#x10000;</a>", "1 2\"\xF0\x90\x80\x80\" 3 end=42"},
      {"<?xml version=\"1.0\"?><a/>", "1 3 end=42"},
      {"<?xml version='1.1' encoding=\"UTF-8\" standalone='yes' ?>\n<a/>", "1 3 end=42"},
      {"<?xml-stylesheet href?><a/>", "7 8\"h\" 8\"r\" 8\"e\" 8\"f\" 9 1 3 end=42"},
      {"<?xm?><a/>", "7 9 1 3 end=42"},
      {"<?p?><a/>", "7 9 1 3 end=42"},
      {"<?p a?" "?><a/>", "7 8\"a\" 8\"?\" 9 1 3 end=42"},
      {"<?p a?b?><a/>", "7 8\"a\" 8\"?b\" 9 1 3 end=42"},
      {"\xEF\xBB\xBF<a/>", "1 3 end=42"},
      {" \n<a/>", "1 3 end=42"},
      {"<a/><!-- c - d --><?p d?>\n", "1 3 7 8\"d\" 9 end=42"},
      {"<!-- c --><a/>", "1 3 end=42"},
      {"<!DOCTYPE a [<!ENTITY x \"y>\"><!-- > --><?p?>]><a/>", "7 9 1 3 end=42"},
      {"<a><![CDATA[a]]b]]></a>", "1 2\"a\" 2\"]]b\" 3 end=42"},
      {"<a><![CDATA[a]b]]]></a>", "1 2\"a\" 2\"]b\" 2\"]\" 3 end=42"},
      {"<a>x\r\ny\rz</a>", "1 2\"x\" 2\"\n\" 2\"y\" 2\"\n\" 2\"z\" 3 end=42"},
      {"<a>x<!--c-->y</a>", "1 2\"x\" 2\"y\" 3 end=42"},
      {"<\xC3\xA9:x-1.2/>", "1 3 end=42"},
      {"<a", "end=19"},
  };
  // Streaming the document into the failure message names the failing case.
  for (const Case& c : cases) EXPECT_EQ(trace(c.doc), c.expected) << c.doc;
}

// The codes seen here are -1 syntax, -2 stack overflow, -3 end tag not matching, and -4 bad
// character or entity reference. Positions are where the mismatch shows: "<ab></ac>" fails on 'c'
// at 7, and "<ab></a>" fails on the '>' at 7 because the name ended early. &#99999; is 0x1869F and
// still decodes, to F0 98 9A 9F.
TEST(XmlTokenizer, ErrorsAndWhereTheyHappen) {
  const Case cases[] = {
      {"x<a/>", "err=-1@0"},
      {"<a></b>", "1 err=-3@5"},
      {"<ab></ac>", "1 err=-3@7"},
      {"<ab></a>", "1 err=-3@7"},
      {"<a></ab>", "1 err=-3@6"},
      {"<a/>text", "1 3 err=-1@4"},
      {"<a/><b/>", "1 3 err=-1@5"},
      {"<a>&#X41;</a>", "1 err=-4@8"},
      {"<a>&#xD800;</a>", "1 err=-4@10"},
      {"<a>&#xDFFF;</a>", "1 err=-4@10"},
      {"<a>&#xFFFE;</a>", "1 err=-4@10"},
      {"<a>&#0;</a>", "1 err=-4@6"},
      {"<a>&#1114111;</a>", "1 err=-4@11"},
      {"<a>&#99999;</a>", "1 2\"\xF0\x98\x9A\x9F\" 3 end=42"},
      {"<a>&nbsp;</a>", "1 err=-4@8"},
      {"<a>&;</a>", "1 err=-4@4"},
      {"<a>&a b;</a>", "1 err=-1@5"},
      {"<a x=\"<\"/>", "1 4 err=-1@6"},
      {"<a x/>", "1 err=-1@4"},
      {"<a x=1/>", "1 4 err=-1@5"},
      {"<?XML x?><a/>", "err=-1@5"},
      {"<?Xml?><a/>", "err=-1@5"},
      {"<a><?xml x?></a>", "1 err=-1@8"},
      {"<?xml?><a/>", "err=-1@5"},
      {"<?xml version=\"2.0\"?><a/>", "err=-1@15"},
      {"<?p x?x?><a/>", "7 8\"x\" 8\"?x\" 9 1 3 end=42"},
      {"<?p?x?><a/>", "7 err=-1@4"},
      {"<!-- a -- b --><a/>", "err=-1@9"},
      {"<a><![CDATA[x]]></a", "1 2\"x\" end=28"},
  };
  // Each case is checked independently, so one failure does not hide the rest.
  for (const Case& c : cases) {
    EXPECT_EQ(trace(c.doc), c.expected) << c.doc;
  }
  // A NUL byte anywhere is a syntax error and changes nothing else.
  std::string with_nul("<a>x", 4);
  // The NUL is appended on its own because a std::string built from a C literal would stop at it.
  with_nul += '\0';
  // The "x" token is reported before the NUL fails at index 4.
  EXPECT_EQ(trace(with_nul), "1 2\"x\" err=-1@4");
}

// The start token comes only on '/' at index 3, once the name "ab" is known to be complete. '>'
// then yields the end token, and with the root closed eof reports no error.
TEST(XmlTokenizer, EmptyElementReportsStartAtTheSlash) {
  char stack[64];
  XmlTokenizer t;
  xml_tokenizer_init(&t, stack, sizeof stack);
  const std::string doc = "<ab/>";
  std::vector<int> results;
  for (char c : doc) results.push_back(xml_tokenizer_feed(&t, static_cast<unsigned char>(c)));
  EXPECT_EQ(results, (std::vector<int>{0, 0, 0, 1, 3}));
  EXPECT_EQ(xml_tokenizer_eof(&t), 0);
}

// eof reports XML_ERR_EOF both with an element still open and before any byte has been fed.
TEST(XmlTokenizer, EndOfInputOutsideTheAfterRootState) {
  char stack[64];
  XmlTokenizer t;
  xml_tokenizer_init(&t, stack, sizeof stack);
  for (char c : std::string("<a><b/>")) xml_tokenizer_feed(&t, static_cast<unsigned char>(c));
  EXPECT_EQ(xml_tokenizer_eof(&t), XML_ERR_EOF);
  xml_tokenizer_init(&t, stack, sizeof stack);
  EXPECT_EQ(xml_tokenizer_eof(&t), XML_ERR_EOF);
}

TEST(XmlTokenizer, LinesAndBytes) {
  char stack[64];
  XmlTokenizer t;
  xml_tokenizer_init(&t, stack, sizeof stack);
  const std::string doc = "<a>\r\n\r\nxy\n</a>";
  for (char c : doc) ASSERT_GE(xml_tokenizer_feed(&t, static_cast<unsigned char>(c)), 0);
  EXPECT_EQ(t.line, 4u);
  EXPECT_EQ(t.byte_in_line, 5u);  // the LF is byte 1, then "</a>"
  EXPECT_EQ(t.total_bytes, doc.size());
}

// 8192 / 3 = 2730.67, so the 2731st "<ab>" overflows.
TEST(XmlTokenizer, StackOverflowFromNestingAndLongNames) {
  std::string deep;
  for (int i = 0; i < 3000; ++i) deep += "<ab>";
  std::string tr = trace(deep);
  EXPECT_NE(tr.find("err=-2@"), std::string::npos);
  // Three bytes per open element ("ab" and its NUL): 2730 elements fit in 8192.
  size_t starts = 0;
  // The search restarts two bytes past each match. No other piece of the trace ends in "1 ", so
  // every hit is one start tag.
  for (size_t at = tr.find("1 "); at != std::string::npos; at = tr.find("1 ", at + 2)) ++starts;
  EXPECT_EQ(starts, 2730u);

  // The name bytes sit at indices 1 to 8190 here. 8190 bytes still pass, while 8191 fail on the
  // last name byte at index 8191.
  std::string long_name = "<" + std::string(8190, 'n') + "/>";
  EXPECT_EQ(trace(long_name), "1 3 end=42");
  long_name = "<" + std::string(8191, 'n') + "/>";
  EXPECT_EQ(trace(long_name), "err=-2@8191");
  // An attribute name is pushed above the open elements.
  EXPECT_EQ(trace("<abc x='1'/>", 6), "1 err=-2@5");
}

}  // namespace
