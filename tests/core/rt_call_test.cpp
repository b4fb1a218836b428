// Calls into Ruby from outside any Ruby frame: an exception is logged with its
// class, message and backtrace, cleared, and never poisons the next call.
#include <mruby.h>
#include <mruby/variable.h>
#include <gtest/gtest.h>

#include <string>

#include "engine/core/log.h"
#include "engine/core/rt_call.h"
#include "tests/support/ruby_harness.h"

namespace {

// Drains every pending log entry into "channel|message" lines, with null fields shown as empty,
// and frees the list, so each call sees only what was logged since the previous one.
std::string take_logged_text() {
  std::string text;
  LogEntry* list = log_take_pending();
  for (const LogEntry* e = list; e; e = e->next) {
    text += e->channel ? e->channel : "";
    text += "|";
    text += e->message ? e->message : "";
    text += "\n";
  }
  log_free_entries(list);
  return text;
}

class RtCall : public ::testing::Test {
 protected:
  void SetUp() override {
    ASSERT_TRUE(log_preinit());
    // Discards whatever was logged before the test starts.
    take_logged_text();
    // Defines a raising method, a two-argument adder and a per-object counter, then stores one
    // instance in $t; the result "nil" shows the script ran without raising.
    ASSERT_EQ(rb.eval("class Target; def boom; raise ArgumentError, 'bad value'; end; "
                      "def add(a, b); a + b; end; def count; @n = (@n || 0) + 1; end; end; $t = Target.new; nil"),
              "nil");
    // Every call goes to this one instance, so @n persists across the calls in a test.
    target = mrb_gv_get(rb.mrb, mrb_intern_lit(rb.mrb, "$t"));
  }
  void TearDown() override { log_shutdown(); }

  mrb_value call(const char* name, mrb_int argc, const mrb_value* argv, bool* ok) {
    // The method name is interned on each call, and ok is passed through so rt_call can report
    // whether the call raised.
    return rt_call(rb.mrb, target, mrb_intern_cstr(rb.mrb, name), argc, argv, ok);
  }

  RubyHarness rb;
  mrb_value target;
};

TEST_F(RtCall, ReturnsTheValueOfACallThatDoesNotRaise) {
  mrb_value args[2] = {mrb_fixnum_value(2), mrb_fixnum_value(3)};
  // ok starts false so the test can see that rt_call sets it true.
  bool ok = false;
  mrb_value v = call("add", 2, args, &ok);
  EXPECT_TRUE(ok);
  ASSERT_TRUE(mrb_integer_p(v));
  EXPECT_EQ(mrb_integer(v), 5);
}

TEST_F(RtCall, ARaisingCallIsLoggedClearedAndTheNextCallIsClean) {
  bool ok = true;
  mrb_value v = call("boom", 0, nullptr, &ok);
  EXPECT_FALSE(ok);
  EXPECT_TRUE(mrb_nil_p(v));
  // The exception is no longer set on the interpreter after the failed call.
  EXPECT_EQ(rb.mrb->exc, nullptr);
  std::string logged = take_logged_text();
  EXPECT_NE(logged.find("Engine|Ruby exception in #boom: ArgumentError: bad value"), std::string::npos) << logged;

  // The call after a raise gets its own value, not the stale exception.
  v = call("count", 0, nullptr, &ok);
  EXPECT_TRUE(ok);
  ASSERT_TRUE(mrb_integer_p(v));
  // The result is 1 because this is the first count call on the instance in this test, and @n
  // started as nil.
  EXPECT_EQ(mrb_integer(v), 1);
}

TEST_F(RtCall, MissingMethodsAndWrongArityAreCaughtToo) {
  bool ok = true;
  call("no_such_method", 0, nullptr, &ok);
  EXPECT_FALSE(ok);
  // add called with zero arguments raises ArgumentError for the arity, while the missing method
  // raises NoMethodError.
  call("add", 0, nullptr, &ok);
  EXPECT_FALSE(ok);
  std::string logged = take_logged_text();
  EXPECT_NE(logged.find("NoMethodError"), std::string::npos) << logged;
  EXPECT_NE(logged.find("ArgumentError"), std::string::npos) << logged;
}

TEST_F(RtCall, AStaleExceptionLeftByAnotherCallerIsClearedFirst) {
  mrb_state* mrb = rb.mrb;
  // An exception is planted directly in the interpreter state, as though an earlier caller had
  // left it there.
  mrb->exc = mrb_obj_ptr(mrb_exc_new_str(mrb, E_RUNTIME_ERROR, mrb_str_new_lit(mrb, "stale")));
  bool ok = false;
  mrb_value v = call("count", 0, nullptr, &ok);
  EXPECT_TRUE(ok);
  EXPECT_TRUE(mrb_integer_p(v));
  // The planted exception is logged as it is cleared, so its message appears in the log text.
  EXPECT_NE(take_logged_text().find("stale"), std::string::npos);
}

}  // namespace
