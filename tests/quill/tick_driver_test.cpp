// The framework's tick driver: which calls of __sdl_tick__ run a simulation
// step, the load status of the game, where exceptions go, the command line,
// the eval and test scripts, quit and reboot.
#include <gtest/gtest.h>

#include <cstdio>
#include <string>

#include "tests/support/quill_stand_ins.h"
#include "tests/support/ruby_harness.h"

namespace {

// Ruby helpers shared by the tests below.
const char* kHelpers = R"RUBY(
def runtime(argv = "/opt/qb/quillbrook mygame ")
  QBKRuntime.new('Linux', false, 0, 1280, 720, argv, '/opt/qb/quillbrook', -43.0, :landscape, false, false)
end

# Millisecond counts of an on-time 60 Hz schedule, as SDL reports them.
def on_time(count, start = 0)
  (0...count).map { |k| start + k * 1000 / 60 }
end

def accepted(sequence)
  rt = runtime
  sequence.select { |ms| rt.__sdl_tick_due__?(ms) }
end

# The same sequence under a guard measured from the last accepted call.
def accepted_from_last_call(sequence)
  last = nil
  sequence.count do |ms|
    last ||= ms
    next false if ms - last < 16
    last = ms
    true
  end
end

def min_gap(times)
  (1...times.length).map { |i| times[i] - times[i - 1] }.min
end

def record_ticks
  $seen = []
  $files["app/main.rb"] = "def tick args; $seen << [Kernel.tick_count, args.state.tick_count]; end"
end

def drive(rt, calls, start = 0)
  calls.times { |k| rt.__sdl_tick__(start + k * 1000 / 60) }
end

def status_of(rt)
  [rt.load_status, Kernel.tick_count, Kernel.global_tick_count]
end
)RUBY";

class TickDriver : public ::testing::Test {
 protected:
  void SetUp() override {
    ASSERT_EQ(quill_install_stand_ins(rb), "");
    ASSERT_EQ(rb.eval(kHelpers), ":status_of");
  }
  RubyHarness rb;
};

struct TimingCase {
  const char* name;
  const char* sequence;  // Ruby expression of the millisecond counts
  const char* accepted;  // expected number of calls that run a step
};

TEST_F(TickDriver, TimingTable) {
  const TimingCase cases[] = {
      {"first call runs nothing", "[100]", "0"},
      {"on time for a minute", "on_time(3600)", "3599"},
      {"on time, counter offset", "on_time(3600, 7)", "3599"},
      {"every 10th call 3 ms late", "on_time(3600).each_with_index.map { |t, k| k % 10 == 5 ? t + 3 : t }",
       "3599"},
      {"every 10th call 8 ms late", "on_time(3600).each_with_index.map { |t, k| k % 10 == 5 ? t + 8 : t }",
       "3599"},
      // Once a second a tick runs 40 ms long: the two calls it delayed come
      // back to back, and only one of them runs a step.
      {"late tick and catch-up", "on_time(3600).each_with_index.map { |t, k| [5, 6].include?(k % 60) ? (k - k % 60 + 4) * 1000 / 60 + 40 : t }",
       "3539"},
      // 600 ms without calls, then 36 catch-up calls 0 or 1 ms apart.
      {"long stall", "on_time(100) + (0...36).map { |i| 2266 + i / 8 } + on_time(60, 2283)", "99 + 1 + 60"},
      // Back from the background: one call, an immediate one, then the
      // schedule restarted 1 ms in the past.
      {"resume", "on_time(60) + [9000, 9000] + (1..60).map { |k| 9000 - 1 + k * 1000 / 60 }", "59 + 1 + 60"},
      // A faster caller still gets no more than the 60 Hz schedule: 1485 ms
      // hold 89 steps of it.
      {"calls 15 ms apart", "(0...100).map { |k| k * 15 }", "84"},
      // The schedule starts again from a clock that went backwards.
      {"clock goes backwards", "[0, 17, 34, 5, 22]", "3"},
  };
  for (const TimingCase& c : cases) {
    SCOPED_TRACE(c.name);
    EXPECT_EQ(rb.eval(std::string("accepted(") + c.sequence + ").length"), rb.eval(c.accepted));
    // Whatever the schedule, two steps never start less than 7 ms apart.
    EXPECT_EQ(rb.eval(std::string("t = accepted(") + c.sequence + "); t.length < 2 || min_gap(t) >= 7 || "
                      "min_gap(t) < 0"),
              "true");
  }
}

TEST_F(TickDriver, LateTicksAreNoLongerDropped) {
  // Measured against the last accepted call, every tick that follows a 3 ms
  // late one was dropped: 360 of 3600 ticks a minute.
  const char* late = "on_time(3600).each_with_index.map { |t, k| k % 10 == 5 ? t + 3 : t }";
  EXPECT_EQ(rb.eval(std::string("accepted_from_last_call(") + late + ")"), "3239");
  EXPECT_EQ(rb.eval(std::string("accepted(") + late + ").length"), "3599");
}

TEST_F(TickDriver, GameTickRunsSixtyTimesASecondFromTickZero) {
  rb.eval("record_ticks; $rt = runtime");
  // A second of on-time calls with every 4th one 4 ms late.
  rb.eval("on_time(62).each_with_index { |t, k| $rt.__sdl_tick__(k % 4 == 1 ? t + 4 : t) }");
  // Call 1 anchors the schedule, call 2 loads and boots, calls 3..62 tick.
  EXPECT_EQ(rb.eval("$seen.length"), "60");
  EXPECT_EQ(rb.eval("$seen.first"), "[0, 0]");
  EXPECT_EQ(rb.eval("$seen.last"), "[59, 59]");
  EXPECT_EQ(rb.eval("$rt.__global_tick_count__"), "59");
  // Back-to-back calls run no second step.
  rb.eval("$rt.__sdl_tick__(2000); $rt.__sdl_tick__(2000); $rt.__sdl_tick__(2001)");
  EXPECT_EQ(rb.eval("$seen.length"), "61");
}

TEST_F(TickDriver, FirstCallRunsNoStepAndNoAudioSync) {
  rb.eval("record_ticks; $rt = runtime; $rt.__sdl_tick__(5000)");
  EXPECT_EQ(rb.eval("[$audio_syncs, $rt.load_status]"), "[0, :quillbrook_started]");
  rb.eval("$rt.__sdl_tick__(5017)");
  EXPECT_EQ(rb.eval("[$audio_syncs, $rt.load_status]"), "[1, :ready]");
}

TEST_F(TickDriver, LoadStatusSequence) {
  struct Case {
    const char* name;
    const char* main_rb;  // Ruby expression for $files["app/main.rb"] (nil: no file)
    const char* after_first_step;
    const char* reported;  // text the exception report contains ("" for none)
  };
  const Case cases[] = {
      {"loads", "'def tick args; end'", "[:ready, -1, -1]", ""},
      {"missing", "nil", "[:main_rb_load_error_shown, -1, -1]", "RuntimeError: app/main.rb not found."},
      {"syntax error", "'def tick args\\n SYNTAX_ERROR'", "[:main_rb_load_error_shown, -1, -1]",
       "RuntimeError: Failed to load app/main.rb.\nline 2:7: syntax error"},
      {"raises while loading", "'raise ArgumentError, \"bad main\"'", "[:main_rb_load_error_shown, -1, -1]",
       "ArgumentError: bad main"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    rb.eval(std::string("$log.clear; $files.clear; src = ") + c.main_rb +
            "; $files['app/main.rb'] = src if src; $rt = runtime");
    EXPECT_EQ(rb.eval("status_of($rt)"), "[:quillbrook_started, -1, -1]");
    rb.eval("$rt.__sdl_tick__(0); $rt.__sdl_tick__(17)");
    EXPECT_EQ(rb.eval("status_of($rt)"), c.after_first_step);
    if (*c.reported) {
      EXPECT_EQ(rb.eval(std::string("log_has?(") + "'" + "* EXCEPTION: " + "' + " + "\"" + c.reported + "\")"),
                "true");
      // Reported once; later steps count the global ticks but run no game tick.
      rb.eval("$rt.__sdl_tick__(34); $rt.__sdl_tick__(50)");
      EXPECT_EQ(rb.eval("log_texts.count { |l| l.start_with?('* EXCEPTION') }"), "1");
      EXPECT_EQ(rb.eval("status_of($rt)"), "[:main_rb_load_error_shown, -1, 1]");
    } else {
      rb.eval("$rt.__sdl_tick__(34)");
      EXPECT_EQ(rb.eval("status_of($rt)"), "[:ready, 0, 0]");
    }
  }
}

TEST_F(TickDriver, FixedMainRbIsReloadedAndBoots) {
  rb.eval("$files['app/main.rb'] = 'def tick args; SYNTAX_ERROR'; $rt = runtime; drive($rt, 3)");
  EXPECT_EQ(rb.eval("[$rt.load_status, $rt.paused]"), "[:main_rb_load_error_shown, true]");
  rb.eval("record_ticks; $mtimes['app/main.rb'] = 2; drive($rt, 40, 1000)");
  EXPECT_EQ(rb.eval("[$rt.load_status, $rt.paused, $seen.first]"), "[:ready, false, [0, 0]]");
}

// Hot reload: a change that keeps the modification time (saved in the same
// second) is noticed, and a file that failed to load stays watched.
TEST_F(TickDriver, HotReloadNoticesSameSecondFixesOfFilesThatFailed) {
  struct Row {
    const char* name;
    const char* broken;  // Ruby for the first $files, before the runtime starts
    const char* fixed;   // Ruby run before the fix is found
  };
  const Row rows[] = {
      {"main.rb with a syntax error",
       "$files['app/main.rb'] = 'def tick args; SYNTAX_ERROR'",
       "$files['app/main.rb'] = 'def tick args; $seen << Kernel.tick_count; end'"},
      {"a required file with a syntax error at start-up",
       "$files['app/main.rb'] = %q(require 'app/b.rb'; def tick args; $seen << Kernel.tick_count; end); "
       "$files['app/b.rb'] = 'SYNTAX_ERROR'",
       "$files['app/b.rb'] = '$b_loaded = true'"},
      {"a required file that raised at start-up",
       "$files['app/main.rb'] = %q(require 'app/b.rb'; def tick args; $seen << Kernel.tick_count; end); "
       "$files['app/b.rb'] = 'raise %q(not yet)'",
       "$files['app/b.rb'] = '$b_loaded = true'"},
  };
  for (const Row& row : rows) {
    SCOPED_TRACE(row.name);
    rb.eval(std::string("$seen = []; $files.clear; $mtimes.clear; ") + row.broken + "; $qbk = $rt = runtime; drive($rt, 3)");
    EXPECT_EQ(rb.eval("$rt.load_status"), ":main_rb_load_error_shown");
    // Same modification time, new contents.
    rb.eval(std::string(row.fixed) + "; drive($rt, 70, 1000)");
    EXPECT_EQ(rb.eval("[$rt.load_status, $seen.empty?]"), "[:ready, false]");
  }
  // The framework leaves parsing to the loader: each file is parsed once.
  EXPECT_EQ(rb.eval("$framework_parses.to_i"), "0");
}

TEST_F(TickDriver, RequiredFilesAreCheckedAndLoadedOnce) {
  rb.eval(R"(
    $files['app/main.rb'] = "require 'app/b.rb'; require 'app/b.rb'; def tick args; end"
    $files['app/b.rb'] = "$b_loads = ($b_loads || 0) + 1"
    $rt = runtime; drive($rt, 2))");
  EXPECT_EQ(rb.eval("[$rt.load_status, $b_loads]"), "[:ready, 1]");
  EXPECT_EQ(rb.eval("$rt.reload_history.keys.sort"), "[\"app/b.rb\", \"app/main.rb\"]");
  // A required file with a syntax error fails the main script's load.
  rb.eval(R"($files['app/b.rb'] = 'SYNTAX_ERROR'; $rt2 = runtime)");
  rb.eval("$log.clear; $qbk = $rt2; drive($rt2, 2)");
  EXPECT_EQ(rb.eval("$rt2.load_status"), ":main_rb_load_error_shown");
  EXPECT_EQ(rb.eval("log_has?('Unable to load app/b.rb: syntax error.\nline 2:7:')"), "true");
  // A game's plain rescue around require catches it, and the message names the file.
  rb.eval(R"($files['app/main.rb'] = "begin; require 'app/b.rb'; rescue => e; $caught = [e.class, e.message.lines[0]]; end; def tick args; end"
    $caught = nil; $rt3 = runtime; $qbk = $rt3; drive($rt3, 2))");
  EXPECT_EQ(rb.eval("[$rt3.load_status, $caught]"), "[:ready, [RuntimeError, \"Unable to load app/b.rb: syntax error.\\n\"]]");
}

TEST_F(TickDriver, ExceptionRouting) {
  // Without a handler of its own, the game is paused and the report written.
  rb.eval(R"(
    $files['app/main.rb'] = "def tick args; raise 'tick failed' if Kernel.tick_count == 2; $ran = Kernel.tick_count; end"
    $rt = runtime; drive($rt, 8))");
  EXPECT_EQ(rb.eval("[$ran, $rt.paused, Kernel.tick_count, $rt.quit_requested?]"), "[1, true, 2, false]");
  EXPECT_EQ(rb.eval("log_has?('Game state and exception will be written to logs/exceptions/game_state_2.txt and "
                    "logs/exceptions/current.txt.')"),
            "true");
  EXPECT_EQ(rb.eval("$written['logs/exceptions/current.txt'].include?('RuntimeError: tick failed')"), "true");
  EXPECT_EQ(rb.eval("$written['logs/exceptions/game_state_2.txt'] == $written['logs/exceptions/current.txt']"),
            "true");

  // A game handler gets args and the exception; the game is not paused.
  rb.eval(R"(
    $files['app/main.rb'] = "def tick args; raise 'again' if Kernel.tick_count % 2 == 1; end
      def unhandled_exception args, e; ($handled ||= []) << [args.class, e.message]; end"
    $qbk = $rt = runtime; drive($rt, 6))");
  EXPECT_EQ(rb.eval("[$handled, $rt.paused]"), "[[[QBK::Args, \"again\"], [QBK::Args, \"again\"]], false]");
  rb.eval("Object.remove_method(:unhandled_exception)");
}

TEST_F(TickDriver, AFailureThatRepeatsIsReportedOnceThenCounted) {
  // The framework's own work raises on every step; nothing the game does helps.
  rb.eval(R"(
    $files['app/main.rb'] = "def tick args; end"
    $rt = runtime; drive($rt, 3)
    class QBK::Runtime; alias __kept_tick_console__ tick_console; def tick_console; raise 'console broke'; end; end
    $log.clear; drive($rt, 20, 1000))");
  EXPECT_EQ(rb.eval("log_texts.count { |t| t.include?('RuntimeError: console broke') }"), "1");
  EXPECT_EQ(rb.eval("[$rt.paused, $rt.repeated_failure_count]"), "[true, 19]");
  // Once the steps succeed again, the count is written.
  rb.eval("class QBK::Runtime; alias tick_console __kept_tick_console__; end; drive($rt, 3, 5000)");
  EXPECT_EQ(rb.eval("[log_has?('* The exception above was raised 19 more times.'), $rt.repeated_failure_count]"),
            "[true, 0]");
  // A count still open at shutdown is written then.
  rb.eval("class QBK::Runtime; def tick_console; raise 'console broke'; end; end; $log.clear; "
          "drive($rt, 4, 9000); $rt.quit!");
  EXPECT_EQ(rb.eval("log_has?('* The exception above was raised 3 more times.')"), "true");
  rb.eval("class QBK::Runtime; alias tick_console __kept_tick_console__; end");
}

TEST_F(TickDriver, AHandlerThatRaisesFallsBackToTheReportAndPause) {
  rb.eval(R"(
    $files['app/main.rb'] = "def tick args; raise 'tick failed' if Kernel.tick_count == 1; end
      def unhandled_exception args, e; raise 'handler failed'; end"
    $qbk = $rt = runtime; drive($rt, 6))");
  EXPECT_EQ(rb.eval("[$rt.paused, Kernel.tick_count]"), "[true, 1]");
  EXPECT_EQ(rb.eval("log_has?('unhandled_exception raised RuntimeError: handler failed')"), "true");
  EXPECT_EQ(rb.eval("$written['logs/exceptions/current.txt'].include?('RuntimeError: tick failed')"), "true");
  rb.eval("Object.remove_method(:unhandled_exception)");
}

TEST_F(TickDriver, AFailingSwitchIsReportedOnceAndTheGameStarts) {
  rb.eval(R"(
    record_ticks
    class FFI::Draw; def set_window_scale(scale); raise NoMethodError, 'no window scale yet'; end; end
    $rt = runtime('/opt/qb/quillbrook mygame --scale 2 '); drive($rt, 10))");
  EXPECT_EQ(rb.eval("[$rt.load_status, $rt.paused, $seen.length]"), "[:ready, false, 8]");
  EXPECT_EQ(rb.eval("log_texts.count { |t| t.include?('--scale switch failed') }"), "1");
  rb.eval("class FFI::Draw; def set_window_scale(scale); $window_scale = scale; nil; end; end");
}

TEST_F(TickDriver, ExitInAGameRequestsAnOrderlyQuit) {
  struct Row {
    const char* call;
    const char* expected;  // [quit requested, exit status, ticks run]
  };
  const Row rows[] = {
      {"exit", "[true, 0, 3]"},
      {"exit(true)", "[true, 0, 3]"},
      {"exit(0)", "[true, 0, 3]"},
      {"exit(false)", "[true, 1, 3]"},
      {"exit(2)", "[true, 1, 3]"},
  };
  for (const Row& row : rows) {
    SCOPED_TRACE(row.call);
    rb.eval(std::string("$files['app/main.rb'] = 'def tick args; $ran = Kernel.tick_count; ") + row.call +
            " if Kernel.tick_count == 2; end'; $qbk = $rt = runtime; drive($rt, 5)");
    EXPECT_EQ(rb.eval("[$rt.quit_requested?, $rt.exit_status, $ran + 1]"), row.expected);
  }
}

TEST_F(TickDriver, ExceptionUnderNoTickEndsTheRun) {
  rb.eval(R"($files['app/main.rb'] = 'def tick args; end'
    $files['check.rb'] = 'raise "eval failed"'
    $rt = runtime('/opt/qb/quillbrook mygame --eval check.rb --no-tick '); drive($rt, 4))");
  EXPECT_EQ(rb.eval("[$rt.quit_requested?, $rt.startup_script_failed?, $rt.paused]"), "[true, true, false]");
  EXPECT_EQ(rb.eval("log_has?('RuntimeError: eval failed')"), "true");
}

TEST_F(TickDriver, CliArguments) {
  struct Case {
    const char* argv;
    const char* expected;
  };
  const Case cases[] = {
      {"/opt/qb/quillbrook ", "{:quillbrook=>\"mygame\"}"},
      {"/opt/qb/quillbrook ./ ", "{:quillbrook=>\"\"}"},
      {"/opt/qb/quillbrook games/one --eval a b.rb --no-tick ",
       "{:quillbrook=>\"games/one\", :eval=>\"a b.rb\", :\"no-tick\"=>nil}"},
      {"./quillbrook mygame -eval x.rb ", "{:quillbrook=>\"mygame -eval x.rb\"}"},
      {"/usr/bin/other mygame --speed 3 ", "{:\"/usr/bin/other\"=>\"mygame\", :speed=>\"3\"}"},
      {"", "{}"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.argv);
    EXPECT_EQ(rb.eval(std::string("runtime('") + c.argv + "').cli_arguments"), c.expected);
  }
}

TEST_F(TickDriver, EvalAndTestScripts) {
  struct Case {
    const char* name;
    const char* switches;
    const char* script;  // contents of the script file; nil: missing
    const char* expected;  // [quit requested, failed, log check]
  };
  const Case cases[] = {
      {"eval runs and quits", "--eval s.rb --no-tick", "'$evaluated = Kernel.global_tick_count'",
       "[true, false, true]"},
      {"eval raises", "--eval s.rb --no-tick", "'raise \"boom\"'", "[true, true, true]"},
      {"eval missing", "--eval s.rb --no-tick", "nil", "[true, true, true]"},
      {"eval syntax error", "--eval s.rb --no-tick", "'SYNTAX_ERROR'", "[true, true, true]"},
      {"tests pass", "--test s.rb", "'def test_one args, assert; assert.equal!(1, 1); end'",
       "[true, false, true]"},
      {"tests fail", "--test s.rb", "'def test_one args, assert; assert.equal!(1, 2); end'",
       "[true, true, true]"},
  };
  const char* log_checks[] = {
      "log_has?('--eval switch found. Executing code inside of s.rb before first tick executes.') && "
      "log_has?('--no-tick switch found. Exiting.') && $evaluated == -1",
      "log_has?('RuntimeError: boom')",
      "log_has?('File does not exist: s.rb')",
      "log_has?('Unable to load s.rb: syntax error.')",
      "log_has?('--test switch found. Executing code inside of =s.rb=.') && log_has?('1 passed, 0 failed')",
      "log_has?('* TEST FAILED: test_one: QBK::AssertionFailed: expected 2, got 1')",
  };
  int i = 0;
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    rb.eval(std::string("$log.clear; $files.clear; $files['app/main.rb'] = 'def tick args; end'; s = ") +
            c.script + "; $files['s.rb'] = s if s; $tests = QBK::Tests.new");
    rb.eval(std::string("$qbk = $rt = runtime('/opt/qb/quillbrook mygame ") + c.switches + " '); drive($rt, 5)");
    EXPECT_EQ(rb.eval(std::string("[$rt.quit_requested?, $rt.startup_script_failed?, ") + log_checks[i] + "]"),
              c.expected);
    // No game tick ever ran under these switches.
    EXPECT_EQ(rb.eval("Kernel.tick_count"), "-1");
    rb.eval("Object.instance_methods(false).each { |m| Object.remove_method(m) if m.to_s.start_with?('test_') }");
    ++i;
  }
}

TEST_F(TickDriver, SpeedSlowMotionAndSwitches) {
  // With a replay at speed 3, every accepted call runs three steps.
  rb.eval("$files['r.txt'] = \"quillbrook input recording 1\\nseed 5\\nend 100\\n\"");
  rb.eval("record_ticks; $rt = runtime('/opt/qb/quillbrook mygame --replay r.txt --speed 3 --scale 2 '); drive($rt, 4)");
  EXPECT_EQ(rb.eval("[$rt.recording.replaying?, $rt.recording.replay_file, $window_scale]"),
            "[true, \"r.txt\", 2.0]");
  rb.eval("$seen.clear; drive($rt, 4, 100)");
  EXPECT_EQ(rb.eval("$seen.length"), "12");

  // Slow motion 3: the game's tick runs on one step in three while it asks.
  rb.eval("$files['app/main.rb'] = 'def tick args; $seen << Kernel.tick_count; args.runtime.slowmo!(3); end'");
  rb.eval("$seen = []; $rt = runtime; drive($rt, 2 + 9)");
  EXPECT_EQ(rb.eval("$seen"), "[0, 1, 2]");
}

TEST_F(TickDriver, QuitRebootAndCounters) {
  rb.eval(R"($files['app/main.rb'] = 'def tick args; end; def shutdown args; $shutdown = args.class; end'
    $rt = runtime('/opt/qb/quillbrook mygame --record '))");
  rb.eval("$rt.reboot");
  EXPECT_EQ(rb.eval("$rt.reboot_requested"), "false");  // not while booting
  rb.eval("drive($rt, 4)");
  rb.eval("$rt.new_http_request('127.0.0.1', 'GET', '/x', {}, '', :handle)");
  rb.eval("$rt.quit; $rt.quit!");
  EXPECT_EQ(rb.eval("$shutdown"), "QBK::Args");
  EXPECT_EQ(rb.eval("$responses"),
            "[[:handle, 400, \"This request was rejected, sorry.\\n\", "
            "[\"Content-Type: text/plain; charset=utf-8\"]]]");
  EXPECT_EQ(rb.eval("$written.keys.any? { |k| k.start_with?('replay_') }"), "true");
  rb.eval("$rt.reboot");
  EXPECT_EQ(rb.eval("$rt.reboot_requested"), "true");
  // The counters the engine reads back are always Integers.
  rb.eval("Kernel.tick_count = 'x'");
  EXPECT_EQ(rb.eval("[$rt.__tick_count__, $rt.__global_tick_count__]"), "[-1, 1]");
  rb.eval("Object.remove_method(:shutdown)");
}

TEST_F(TickDriver, BootDefinesTheContract) {
  EXPECT_EQ(rb.eval("$rt = runtime; [$qbk.equal?($rt), $runtime.equal?($rt), $cvars.class]"),
            "[true, true, Hash]");
  EXPECT_EQ(rb.eval("[QBKRuntime, QBKTopLevelOutputs, QBKCvar, QBK::OpenEntity, QBK::StrictEntity, AttrSprite]"),
            "[QBK::Runtime, QBK::TopLevelOutputs, QBK::Cvar, QBK::OpenEntity, QBK::StrictEntity, AttrSprite]");
  EXPECT_EQ(rb.eval("[$rt.ffi_draw.class, $rt.ffi_mrb.class, $rt.quit_requested?, $rt.reboot_requested]"),
            "[FFI::Draw, MRB, false, false]");
  EXPECT_EQ(rb.eval("$cvar_values['log.level'] = 'info'; c = QBKCvar.new('log.level', 'Level', 'string'); "
                    "[c.name, c.description, c.type, c.value]"),
            "[\"log.level\", \"Level\", \"string\", \"info\"]");
  // A second runtime leaves the globals alone.
  EXPECT_EQ(rb.eval("runtime; $qbk.equal?($rt)"), "true");
}

TEST_F(TickDriver, SampleGameRuns) {
  std::string path = std::string(QBK_SOURCE_DIR) + "/mygame/app/main.rb";
  std::string quoted;
  {
    FILE* f = fopen(path.c_str(), "rb");
    ASSERT_NE(f, nullptr);
    int ch;
    while ((ch = fgetc(f)) != EOF) {
      if (ch == '\\' || ch == '\'') quoted += '\\';
      quoted += static_cast<char>(ch);
    }
    fclose(f);
  }
  rb.eval("$files['app/main.rb'] = '" + quoted + "'; $rt = runtime; drive($rt, 30)");
  EXPECT_EQ(rb.eval("[$rt.load_status, $rt.paused, Kernel.tick_count, $rt.args.state.ship[:x], $rt.args.state.shots]"),
            "[:ready, false, 27, 624, 0]");
  // A click sends the ship towards it, with a blip.
  rb.eval("$rt.mouse_move_relative(100, 620, 0, 0); $rt.mouse_button_pressed(1); drive($rt, 2, 1000)");
  EXPECT_EQ(rb.eval("s = $rt.args.state; [s.target, s.ship[:x] < 624, s.ship[:y] < 344]"),
            "[{:x=>84, :y=>84}, true, true]");
  EXPECT_EQ(rb.eval("$rt.args.outputs.solids.length + $rt.args.outputs.labels.length"), "3");
  EXPECT_EQ(rb.eval("$rt.args.outputs.sprites.map { |s| s[:path] }"), "[\"sprites/ship.png\"]");
  // Space fires: a point, and the best score is saved.
  rb.eval("$rt.key_down_raw(32, 0); drive($rt, 1, 2000)");
  EXPECT_EQ(rb.eval("[$rt.args.state.shots, $rt.args.state.best, $written['saves/best.txt'], $rt.paused]"),
            "[1, 1, \"{best: 1}\\n\", false]");
}

}  // namespace
