// A game saves its state in one run and loads it in the next, with the real
// executable: the loaded state equals the saved one, and a save file that
// was tampered with only fails to load.
#include <gtest/gtest.h>
#include <sys/resource.h>

#include <string>

#include "tests/support/engine_sandbox.h"
#include "tests/support/subprocess.h"

namespace {

bool contains(const std::string& haystack, const std::string& needle) {
  return haystack.find(needle) != std::string::npos;
}

// Writes the game's scaffold and then its main.rb. Calling it again on the same sandbox swaps only
// the script between runs, so the saves and other files from an earlier run stay in place.
void write_main(const EngineSandbox& sb, const std::string& main_rb) {
  sb.write_game("game", "savegame", "Save Game");
  sb.root.write("game/app/main.rb", main_rb);
}

// At tick 3 this fills the state with values that are hard to round-trip. They include escaped and
// interpolated text, a repeating float, nil and symbols with spaces, an integer past 32 bits, 300
// nested hashes, and non-symbol hash keys. It then saves the state and writes its inspect text as
// the reference.
constexpr const char* k_saver = R"RUBY(
def tick args
  return unless Kernel.tick_count == 3
  s = args.state
  s.score = 1234
  s.ratio = 1.0 / 3
  s.name = "Ann \"the #{'ace'}\" \\ #{Kernel.tick_count}\n"
  s.flags = [true, false, nil, :won, :"two words"]
  s.player = QBK::OpenEntity.new(x: 10.5, y: -3, hp: 4611686018427387904)
  s.enemies = (1..300).map { |i| { id: i, at: [i * 2, i * 0.25], "tag #{i}" => :"e#{i}" } }
  s.grid = { [1, 2] => "wall", 7 => { 8 => 9 } }
  args.qbk.save_state("saves/slot1.txt")
  args.qbk.write_file("expected.txt", s.as_hash.inspect)
  args.qbk.request_quit
end
)RUBY";

// Loads the save and writes its inspect text for comparison, then adopts it as the state. On any
// error it prints the error's class and message and the current lives, so a test can see that a
// failed load left the state as it was.
constexpr const char* k_loader = R"RUBY(
def tick args
  return unless Kernel.tick_count == 3
  begin
    loaded = args.qbk.load_state("saves/slot1.txt")
    args.qbk.write_file("loaded.txt", loaded.as_hash.inspect)
    args.state = loaded
    puts "player #{args.state.player.class} #{args.state.player.x} enemies #{args.state.enemies.size}"
  rescue => e
    puts "load failed: #{e.class}: #{e.message}"
    puts "lives kept: #{args.state.lives.inspect}"
  end
  $stdout.flush
  args.qbk.request_quit
end
)RUBY";

TEST(SaveStateGame, ASecondRunLoadsTheStateTheFirstSaved) {
  EngineSandbox sb;
  write_main(sb, k_saver);
  ProcessResult first = sb.run({sb.root.file("game")}, 30000);
  ASSERT_FALSE(first.timed_out) << first.out << first.err;
  ASSERT_EQ(first.exit_code, 0) << first.out << first.err;
  // The loader run depends on this file, so the test stops here if the first run wrote no save.
  ASSERT_TRUE(sb.root.exists("game/saves/slot1.txt")) << first.out << first.err;

  write_main(sb, k_loader);
  ProcessResult second = sb.run({sb.root.file("game")}, 30000);
  ASSERT_FALSE(second.timed_out) << second.out << second.err;
  EXPECT_EQ(second.exit_code, 0) << second.out << second.err;
  EXPECT_TRUE(contains(second.out, "player QBK::OpenEntity 10.5 enemies 300")) << second.out << second.err;
  // The saved and loaded states are compared through their inspect text, so any lost type or value
  // shows as a difference between the two files.
  const std::string expected = sb.root.read("game/expected.txt");
  EXPECT_FALSE(expected.empty());
  EXPECT_EQ(sb.root.read("game/loaded.txt"), expected);
}

TEST(SaveStateGame, ATamperedSaveFileFailsToLoadAndRunsNothing) {
  EngineSandbox sb;
  // The boot method sets lives to 3 before any tick runs, and the loader prints lives only when
  // loading fails.
  write_main(sb, std::string("def boot args; args.state.lives = 3; end\n") + k_loader);
  // The save holds a method call that would write a file named pwned at the sandbox root. Loading
  // must refuse it as a call node rather than evaluate it.
  sb.root.write("game/saves/slot1.txt",
                "{score: 1, cheat: File.write('" + sb.root.file("pwned") + "', 'x'), lives: 99}\n");
  ProcessResult r = sb.run({sb.root.file("game")}, 30000);
  ASSERT_FALSE(r.timed_out) << r.out << r.err;
  EXPECT_EQ(r.exit_code, 0) << r.out << r.err;
  EXPECT_TRUE(contains(r.out, "load failed: RuntimeError: * ERROR: Unable to load the saved state in saves/slot1.txt.\n"
                              "* EXCEPTION: ~QBK::Codegen.eval_hash~ failed.\n"
                              "Encountered disallowed node of type: NODE_CALL (26)"))
      << r.out << r.err;
  EXPECT_TRUE(contains(r.out, "lives kept: 3")) << r.out;
  // No such file proves the embedded call never ran.
  EXPECT_FALSE(sb.root.exists("pwned"));
}

// A save that fails partway, here at a file size limit of the process, keeps
// the previous save whole and loadable; the game is told and goes on.
TEST(SaveStateGame, ASaveCutShortByAFileSizeLimitKeepsThePreviousSave) {
  EngineSandbox sb;
  write_main(sb, R"RUBY(
def tick args
  return unless Kernel.tick_count == 3
  args.state.enemies = (1..20000).map { |i| { id: i, at: [i * 2, i * 3] } }
  puts "saved #{args.qbk.save_state("saves/slot1.txt").inspect}"
  puts "kept score #{args.qbk.load_state("saves/slot1.txt").score}"
  $stdout.flush
  args.qbk.request_quit
end
)RUBY");
  const std::string old_save = "{score: 77, name: \"before\"}\n";
  sb.root.write("game/saves/slot1.txt", old_save);
  // Limits are inherited by the engine process; the sandbox is in place already.
  rlimit saved{};
  ASSERT_EQ(getrlimit(RLIMIT_FSIZE, &saved), 0);
  rlimit limited = saved;
  // 20,000 enemies far exceed a 64 KiB cap, so the save's write fails partway with EFBIG. Going
  // over RLIMIT_FSIZE also raises SIGXFSZ, whose default action kills the process. The term_signal
  // check below confirms the engine survives it.
  limited.rlim_cur = 64 * 1024;
  ASSERT_EQ(setrlimit(RLIMIT_FSIZE, &limited), 0);
  ProcessResult r = sb.run({sb.root.file("game")}, 30000);
  // The old limit comes back before any assertion can return early, so the test's own reads and
  // later tests are not capped.
  setrlimit(RLIMIT_FSIZE, &saved);
  ASSERT_FALSE(r.timed_out) << r.out << r.err;
  EXPECT_EQ(r.term_signal, 0) << r.out << r.err;
  EXPECT_EQ(r.exit_code, 0) << r.out << r.err;
  EXPECT_TRUE(contains(r.out, "Couldn't write '" + sb.root.file("game") + "/saves/slot1.txt': File too large"))
      << r.out;
  // save_state reports false, and the load right after it still reads the old score of 77.
  EXPECT_TRUE(contains(r.out, "saved false\nkept score 77\n")) << r.out << r.err;
  const std::string kept = sb.root.read("game/saves/slot1.txt");
  EXPECT_TRUE(kept == old_save) << kept.size() << " bytes: " << kept.substr(0, 80);
  // A failed save must leave no temporary file beginning with .slot1 in the saves directory.
  for (const std::string& f : sb.files()) EXPECT_EQ(f.find("game/saves/.slot1"), std::string::npos) << f;
}

// A save interrupted by a killed process leaves its temporary file: the next
// start removes it before the game runs, and in development mode (writes go
// to the game directory) the game deletes what it wrote.
TEST(SaveStateGame, AStartClearsAKilledWritesLeftoverAndTheGameDeletesWhatItWrote) {
  EngineSandbox sb;
  write_main(sb, R"RUBY(
def tick args
  return unless Kernel.tick_count == 3
  puts "listed #{args.qbk.list_files("saves").sort.inspect}"
  puts "read #{args.qbk.read_file("saves/.slot.txt.0badf00d.tmp").inspect}"
  args.qbk.write_file("saves/x.txt", "data")
  begin
    puts "deleted #{args.qbk.delete_file("saves/x.txt").inspect}"
  rescue => e
    puts "delete failed: #{e.message}"
  end
  puts "after #{args.qbk.list_files("saves").sort.inspect}"
  $stdout.flush
  args.qbk.request_quit
end
)RUBY");
  sb.root.write("game/saves/slot.txt", "whole");
  // This name has the shape of a save's temporary file left by a killed write.
  sb.root.write("game/saves/.slot.txt.0badf00d.tmp", "partial");
  ProcessResult r = sb.run({sb.root.file("game")}, 30000);
  ASSERT_FALSE(r.timed_out) << r.out << r.err;
  EXPECT_EQ(r.exit_code, 0) << r.out << r.err;
  // The listing shows only slot.txt, so the leftover was removed before the first tick. Reading
  // the leftover gives nil, delete_file returns nil, and x.txt is gone afterwards.
  EXPECT_TRUE(contains(r.out, "listed [\"slot.txt\"]\nread nil\ndeleted nil\nafter [\"slot.txt\"]\n")) << r.out << r.err;
  EXPECT_FALSE(sb.root.exists("game/saves/.slot.txt.0badf00d.tmp"));
  EXPECT_FALSE(sb.root.exists("game/saves/x.txt"));
  EXPECT_EQ(sb.root.read("game/saves/slot.txt"), "whole");
}

}  // namespace
