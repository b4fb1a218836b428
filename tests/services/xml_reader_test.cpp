// XML reader: whole values reach the callbacks once; errors leave their text,
// status and position in the handler.
#include <gtest/gtest.h>

#include <string>

#include "engine/services/xml_reader.h"

namespace {

// Shared by every callback through user_data: events gathers a trace such as "doc <a > " and count
// numbers the callbacks that return a value, so cancel_at picks which of them stops the parse.
struct Recorder {
  std::string events;
  int cancel_at = -1;  // event number whose callback returns 0
  int count = 0;
  bool ended = false;
};

Recorder* rec(XmlSaxHandler* h) { return static_cast<Recorder*>(h->user_data); }

std::string text_of(XmlSaxHandler* h) { return std::string(h->text, static_cast<size_t>(h->text_length)); }
std::string prev_of(XmlSaxHandler* h) {
  return h->previous_name ? std::string(h->previous_name, static_cast<size_t>(h->previous_name_length)) : "";
}

int note(XmlSaxHandler* h, const std::string& e) {
  Recorder* r = rec(h);
  r->events += e + " ";
  // The count before the increment is compared, so cancel_at 0 cancels at start_document, the
  // first event.
  return r->count++ == r->cancel_at ? 0 : 1;
}

// The handler is zeroed first so any callback left unset here stays null; the lambdas capture
// nothing and so convert to plain function pointers.
void install(XmlSaxHandler* h, Recorder* r) {
  *h = XmlSaxHandler{};
  h->user_data = r;
  h->start_document = [](XmlSaxHandler* h) { return note(h, "doc"); };
  h->end_document = [](XmlSaxHandler* h) { rec(h)->ended = true; };
  h->element_start = [](XmlSaxHandler* h) { return note(h, "<" + text_of(h)); };
  h->content = [](XmlSaxHandler* h) { return note(h, "'" + text_of(h) + "'"); };
  h->attribute = [](XmlSaxHandler* h) { return note(h, "@" + prev_of(h) + "=" + text_of(h)); };
  h->element_end = [](XmlSaxHandler* h) { return note(h, ">"); };
  h->processing_instruction = [](XmlSaxHandler* h) { return note(h, "?" + prev_of(h) + "=" + text_of(h)); };
}

std::string events_of(const std::string& doc) {
  Recorder r;
  XmlSaxHandler h;
  install(&h, &r);
  int ok = xml_sax_parse(doc.data(), doc.size(), &h);
  // A success ends the trace with "ok", a failure with "fail: " and the handler's error text.
  return r.events + (ok ? "ok" : std::string("fail: ") + h.error);
}

TEST(XmlReader, GathersWholeValues) {
  struct Case {
    const char* doc;
    const char* expected;
  } cases[] = {
      {"<a/>", "doc <a > ok"},
      {"<a>x<!-- c -->y<![CDATA[<z>]]>&amp;</a>", "doc <a 'xy<z>&' > ok"},
      {"<a k=\"v&lt;w\" e='' j='2'><b/>t</a>", "doc <a @k=v<w @j=2 <b > 't' > ok"},
      {"<?p one two?><r><?q?></r>", "doc ?p=one two <r > ok"},
      {"<r>a<?p x?>b</r>", "doc <r 'a' ?p=x 'b' > ok"},
      {"<?xml version=\"1.0\"?><!DOCTYPE r><r/>", "doc <r > ok"},
  };
  // Comments, the XML declaration, the DOCTYPE, the empty attribute e='' and the empty instruction
  // <?q?> add no event, while text, CDATA and entities join into one content value until an
  // instruction splits it.
  for (const auto& c : cases) EXPECT_EQ(events_of(c.doc), c.expected) << c.doc;
}

// Opens depth tags and never closes them; 3000 of them are enough to fill the parser's stack.
std::string nested(int depth) {
  std::string s;
  for (int i = 0; i < depth; ++i) s += "<ab>";
  return s;
}

TEST(XmlReader, ErrorTextsAndStatus) {
  struct Case {
    std::string doc;
    const char* error;
  } cases[] = {
      {"", "XML document is incomplete or malformed"},
      {"<a>", "XML document is incomplete or malformed"},
      {"x", "Syntax error (unexpected byte)"},
      {"<a/>x", "Syntax error (unexpected byte)"},
      {nested(3000), "Stack overflow (too deeply nested tags or too long element/attribute name)"},
      {"<a></b>", "Close tag does not match open tag (<Tag> .. </OtherTag>)"},
      {"<a>&bogus;</a>", "Invalid character or entity reference (&whatever;)"},
  };
  // Each failure is expected to set status -1 and keep its error text, with end_document still
  // called.
  for (const auto& c : cases) {
    Recorder r;
    XmlSaxHandler h;
    install(&h, &r);
    EXPECT_EQ(xml_sax_parse(c.doc.data(), c.doc.size(), &h), 0) << c.doc.substr(0, 20);
    EXPECT_EQ(h.status, -1);
    ASSERT_NE(h.error, nullptr);
    EXPECT_STREQ(h.error, c.error) << c.doc.substr(0, 20);
    EXPECT_TRUE(r.ended);
  }
  // With no handler at all the parse fails.
  EXPECT_EQ(xml_sax_parse("<a/>", 4, nullptr), 0);
}

TEST(XmlReader, PositionOfTheLastTokenBeforeAnError) {
  Recorder r;
  XmlSaxHandler h;
  install(&h, &r);
  const std::string doc = "<a>\n  <b>\n  </c>";
  EXPECT_EQ(xml_sax_parse(doc.data(), doc.size(), &h), 0);
  EXPECT_EQ(h.line, 3u);          // the last token: the line break's content on line 3
  EXPECT_EQ(h.byte_in_line, 3u);  // the two blanks after the line break
}

TEST(XmlReader, CallbackReturningZeroCancels) {
  // The document gives four value-returning events before its first element end (doc, <a, @k=v and
  // 't'), so each of them is tried as the one that cancels.
  for (int at = 0; at < 4; ++at) {
    Recorder r;
    r.cancel_at = at;
    XmlSaxHandler h;
    install(&h, &r);
    const std::string doc = "<a k='v'>t</a>";
    EXPECT_EQ(xml_sax_parse(doc.data(), doc.size(), &h), 0);
    EXPECT_STREQ(h.error, "Cancelled");
    EXPECT_EQ(h.status, -1);
    EXPECT_TRUE(r.ended);
  }
}

TEST(XmlReader, MissingCallbacksStillResetValues) {
  // Only element callbacks: text and attribute values must not pile up.
  XmlSaxHandler h{};
  Recorder r;
  h.user_data = &r;
  h.element_start = [](XmlSaxHandler* h) { return note(h, "<" + text_of(h)); };
  const std::string doc = "<a k='v'>text<b/>more</a>";
  // A parse with most callbacks null still succeeds, with status 1 and no error.
  EXPECT_EQ(xml_sax_parse(doc.data(), doc.size(), &h), 1);
  EXPECT_EQ(h.status, 1);
  EXPECT_EQ(h.error, nullptr);
  EXPECT_EQ(r.events, "<a <b ");
}

TEST(XmlReader, MultiMegabyteTextArrivesAsOneValue) {
  // 6 << 20 is 6291456 bytes, with a line break at every thousandth byte, so the text spans many
  // lines yet must reach content in one call.
  std::string body(6 << 20, 'x');
  for (size_t i = 0; i < body.size(); i += 1000) body[i] = '\n';
  std::string doc = "<a>" + body + "</a>";
  struct Count {
    int calls = 0;
    size_t length = 0;
  } count;
  XmlSaxHandler h{};
  h.user_data = &count;
  h.content = [](XmlSaxHandler* h) {
    auto* c = static_cast<Count*>(h->user_data);
    ++c->calls;
    c->length = static_cast<size_t>(h->text_length);
    return 1;
  };
  EXPECT_EQ(xml_sax_parse(doc.data(), doc.size(), &h), 1);
  EXPECT_EQ(count.calls, 1);
  EXPECT_EQ(count.length, body.size());
}

}  // namespace
