// The framework's side of outgoing requests: QBK::Runtime#http_* hand a new
// receiver to the native of the same name, and the receiver fills the
// progress Hash and honours its cancel entry.
#include <gtest/gtest.h>

#include <string>

#include "tests/support/quill_stand_ins.h"
#include "tests/support/ruby_harness.h"

namespace {

// The natives are replaced by recorders that return a fresh Hash.
const char* kNatives = R"RUBY(
class FFI::Misc
  [:http_get, :http_head, :http_post, :http_post_body, :http_put].each do |name|
    define_method(name) do |receiver, *rest|
      $calls << [name, receiver.class.name, *rest]
      $refuse ? nil : {}
    end
  end
end
$calls = []
$rt = QBKRuntime.new('Linux', false, 0, 1280, 720, '/opt/qb/quillbrook mygame ', '/opt/qb/quillbrook', -43.0,
                     :landscape, false, false)
nil
)RUBY";

class RuntimeHttp : public ::testing::Test {
 protected:
  void SetUp() override {
    ASSERT_EQ(quill_install_stand_ins(rb), "");
    ASSERT_EQ(rb.eval(kNatives), "nil");
  }
  RubyHarness rb;
};

TEST_F(RuntimeHttp, EachMethodCallsItsNativeWithANewReceiver) {
  struct Row {
    const char* call;
    const char* recorded;
  };
  const Row rows[] = {
      {"$rt.http_get('http://h/a')", "[:http_get, \"QBK::Runtime::HTTPCallbacks\", \"http://h/a\", nil]"},
      {"$rt.http_head('http://h/a', ['A: b'])", "[:http_head, \"QBK::Runtime::HTTPCallbacks\", \"http://h/a\", [\"A: b\"]]"},
      {"$rt.http_post('http://h/p', { a: 1, 'b' => nil }, ['X: y'])",
       "[:http_post, \"QBK::Runtime::HTTPCallbacks\", \"http://h/p\", [\"X: y\"], [\"a\", \"1\", \"b\", \"\"]]"},
      {"$rt.http_post('http://h/p')", "[:http_post, \"QBK::Runtime::HTTPCallbacks\", \"http://h/p\", nil, nil]"},
      {"$rt.http_post_body('http://h/b', 'raw')",
       "[:http_post_body, \"QBK::Runtime::HTTPCallbacks\", \"http://h/b\", nil, \"raw\"]"},
      {"$rt.http_put('http://h/u', 'save.txt', ['A: b'])",
       "[:http_put, \"QBK::Runtime::HTTPCallbacks\", \"http://h/u\", [\"A: b\"], \"save.txt\"]"},
  };
  for (const Row& row : rows) {
    EXPECT_EQ(rb.eval(std::string("$calls.clear; ") + row.call),
              "{:cancel=>false, :response_headers=>{}, :response_data=>\"\"}")
        << row.call;
    EXPECT_EQ(rb.eval("$calls.last"), row.recorded) << row.call;
  }
  EXPECT_EQ(rb.eval("$refuse = true; $rt.http_get('http://h/a')"), "nil");
}

// The native takes one flat Array of Strings: names and values in turn.
TEST_F(RuntimeHttp, PostFieldsReachTheNativeAsOneFlatArrayOfStrings) {
  struct Row {
    const char* fields;
    const char* sent;  // the fields the native got, or the error raised
  };
  const Row rows[] = {
      {"['name', 'bob', 'score', '6']", "[\"name\", \"bob\", \"score\", \"6\"]"},
      {"['name', 'bob', :score, 6, 'x', nil]", "[\"name\", \"bob\", \"score\", \"6\", \"x\", \"\"]"},
      {"['name', 'bob', 'lone']", "[\"name\", \"bob\", \"lone\"]"},
      {"[['name', 'bob'], [:score, 6]]", "[\"name\", \"bob\", \"score\", \"6\"]"},
      {"{ name: 'bob', score: 6 }", "[\"name\", \"bob\", \"score\", \"6\"]"},
      {"[]", "[]"},
      {"{}", "[]"},
      {"['name', ['bob']]", "TypeError"},
      {"['name', { a: 1 }]", "TypeError"},
      {"'name=bob'", "TypeError"},
      {"42", "TypeError"},
  };
  for (const Row& row : rows) {
    const std::string got = rb.eval(std::string("$calls.clear; begin; $rt.http_post('http://h/p', ") + row.fields +
                                    "); $calls.last.last; rescue => e; e.class; end");
    EXPECT_EQ(got, row.sent) << row.fields;
    if (std::string(row.sent) == "TypeError") {
      EXPECT_EQ(rb.eval("$calls.size"), "0") << row.fields;
    }
  }
}

TEST_F(RuntimeHttp, TheReceiverFillsTheHashUntilCancelled) {
  rb.eval("$r = QBK::Runtime::HTTPCallbacks.new; $h = $r.ready({complete: false})");
  EXPECT_EQ(rb.eval("[$r.http_response_header('A', '1'), $r.http_response_data('ab'), $r.http_response_data('c')]"),
            "[true, true, true]");
  EXPECT_EQ(rb.eval("[$h[:response_headers], $h[:response_data]]"), "[{\"A\"=>\"1\"}, \"abc\"]");
  rb.eval("$h[:cancel] = true");
  EXPECT_EQ(rb.eval("[$r.http_response_header('B', '2'), $r.http_response_data('d')]"), "[false, false]");
  EXPECT_EQ(rb.eval("$r.http_done; $r.instance_variable_get(:@progress)"), "nil");
  EXPECT_EQ(rb.eval("QBK::Runtime::HTTPCallbacks.new.ready(nil)"), "nil");
}

// A respond call that fails on its arguments sends nothing, so the request
// can still be answered; the native here takes only what the real one takes.
TEST_F(RuntimeHttp, ARespondThatRaisesLeavesTheRequestAnswerable) {
  ASSERT_EQ(rb.eval("class FFI::Misc; def http_respond(h, s, b, l); raise TypeError, 'status' unless s.is_a?(Integer); "
                    "raise TypeError, 'body' unless b.nil? || b.is_a?(String); $responses << [h, s, b, l]; nil; end; end; "
                    "$responses = []; nil"),
            "nil");
  struct Row {
    const char* call;
    const char* error;
  };
  const Row rows[] = {{"respond(200, 12345)", "TypeError: body"},
                      {"respond(200, 'x', 'not a hash')", "NoMethodError"},
                      {"respond('200', 'x')", "TypeError: status"}};
  for (const Row& row : rows) {
    const char* bad = row.call;
    rb.eval("$responses.clear; $req = QBK::Runtime::HTTPRequest.new($rt, '127.0.0.1', 'GET', '/', {}, '', :h1)");
    EXPECT_NE(rb.eval(std::string("$req.") + bad + "; :no_error").find(row.error), std::string::npos) << bad;
    EXPECT_EQ(rb.eval("$req.respond(500, 'fallback'); $responses"), "[[:h1, 500, \"fallback\", []]]") << bad;
    EXPECT_EQ(rb.eval("$req.respond(500, 'again'); $responses.size"), "1") << bad;
  }
}

// Requests wait for the game; while it is paused after an exception no game
// tick comes to reject them, so they are answered 503 at once.
TEST_F(RuntimeHttp, WhileTheGameIsPausedRequestsAreAnswered503) {
  rb.eval("$files['app/main.rb'] = 'def tick args; raise \"boom\" if $boom; end'; $responses = []");
  rb.eval("$rt = QBKRuntime.new('Linux', false, 0, 1280, 720, '/opt/qb/quillbrook mygame ', '/opt/qb/quillbrook', "
          "-43.0, :landscape, false, false); $ms = 0; def drive(n); n.times { $rt.__sdl_tick__($ms += 17) }; end");
  rb.eval("drive(4); $rt.new_http_request('127.0.0.1', 'GET', '/a', {}, '', :h1); drive(3)");
  EXPECT_EQ(rb.eval("[$rt.paused, $responses, $rt.http_requests.size]"), "[false, [], 1]");
  rb.eval("$boom = true; drive(2)");
  EXPECT_EQ(rb.eval("$rt.paused"), "true");
  rb.eval("$rt.new_http_request('127.0.0.1', 'GET', '/b', {}, '', :h2); drive(2)");
  EXPECT_EQ(rb.eval("$responses.sort_by { |r| r[0].to_s }"),
            "[[:h1, 503, \"The game is paused, sorry.\\n\", [\"Content-Type: text/plain; charset=utf-8\"]], "
            "[:h2, 503, \"The game is paused, sorry.\\n\", [\"Content-Type: text/plain; charset=utf-8\"]]]");
  EXPECT_EQ(rb.eval("$rt.http_requests"), "[]");
}

// A request's id is "<unix time>-<n>-<n>-<n>" with three numbers from
// 100000 to 199999, drawn from the framework's own generator: the game's
// random numbers go on as if no request had arrived.
TEST_F(RuntimeHttp, ARequestIdLeavesTheGamesRandomNumbersAlone) {
  const char* alone = "srand(7); Array.new(6) { rand(1_000_000) }";
  const char* with_requests =
      "srand(7); a = Array.new(2) { rand(1_000_000) }; "
      "$rt.new_http_request('127.0.0.1', 'GET', '/a', {}, '', :h1); b = [rand(1_000_000)]; "
      "$rt.new_http_request('127.0.0.1', 'POST', '/b', {}, 'x', :h2); "
      "a + b + Array.new(3) { rand(1_000_000) }";
  std::string expected = rb.eval(alone);
  EXPECT_EQ(rb.eval(with_requests), expected);
  EXPECT_EQ(rb.eval("$rt.http_requests.size"), "2");
  // The ids keep their form and differ from one request to the next.
  rb.eval("$rt.http_requests.clear; 20.times { |i| $rt.new_http_request('127.0.0.1', 'GET', '/', {}, '', i) }");
  EXPECT_EQ(rb.eval("now = Time.now.to_i; $rt.http_requests.map(&:id).reject { |id| "
                    "w = id.split('-'); w.size == 4 && (now - 5..now).include?(w[0].to_i) && w[0] == w[0].to_i.to_s && "
                    "w[1, 3].all? { |n| n.size == 6 && n == n.to_i.to_s && (100_000..199_999).include?(n.to_i) } }"),
            "[]");
  EXPECT_EQ(rb.eval("$rt.http_requests.map(&:id).uniq.size"), "20");
  EXPECT_EQ(rb.eval("$rt.http_requests.map { |r| r.id.split('-')[1, 3] }.flatten.uniq.size > 50"), "true");
}

}  // namespace
