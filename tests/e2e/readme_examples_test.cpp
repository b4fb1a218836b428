// Every example in the README's "Writing a game" section, and the sample game
// in mygame/, runs as a game in the real executable: each is copied as
// app/main.rb beside the sample game's assets, runs for a few dozen ticks
// headless and quits, with no exception reported.
#include <gtest/gtest.h>

#include <filesystem>
#include <fstream>
#include <sstream>
#include <string>
#include <vector>

#include "tests/support/engine_sandbox.h"
#include "tests/support/subprocess.h"

namespace fs = std::filesystem;

namespace {

std::string slurp(const std::string& path) {
  std::ifstream in(path, std::ios::binary);
  std::stringstream ss;
  ss << in.rdbuf();
  return ss.str();
}

// The ```ruby blocks between "## Writing a game" and the next "## " heading.
std::vector<std::string> readme_examples() {
  const std::string readme = slurp(std::string(QBK_SOURCE_DIR) + "/README.md");
  const size_t start = readme.find("\n## Writing a game\n");
  if (start == std::string::npos) return {};
  size_t end = readme.find("\n## ", start + 1);
  if (end == std::string::npos) end = readme.size();
  const std::string section = readme.substr(start, end - start);
  std::vector<std::string> blocks;
  size_t at = 0;
  while ((at = section.find("```ruby\n", at)) != std::string::npos) {
    at += 8;
    const size_t close = section.find("```", at);
    if (close == std::string::npos) break;
    blocks.push_back(section.substr(at, close - at));
    at = close + 3;
  }
  return blocks;
}

// Runs `main_rb` as the sample game's app/main.rb for 40 ticks.
void run_as_game(const std::string& main_rb, const std::string& what) {
  EngineSandbox sb;
  const std::string game = sb.root.file("game");
  fs::copy(std::string(QBK_SOURCE_DIR) + "/mygame", game, fs::copy_options::recursive);
  // After the game's own tick has run 40 times, quit.
  sb.root.write("game/app/main.rb", main_rb +
                                        "\nalias __example_tick__ tick\n"
                                        "def tick args\n"
                                        "  __example_tick__ args\n"
                                        "  $qbk.request_quit if Kernel.tick_count >= 40\n"
                                        "end\n");
  ProcessResult r = sb.run({game}, 60000);
  ASSERT_FALSE(r.timed_out) << what << r.out << r.err;
  EXPECT_EQ(r.exit_code, 0) << what << r.out << r.err;
  const std::string all = r.out + r.err;
  EXPECT_EQ(all.find("EXCEPTION"), std::string::npos) << what << all;
  EXPECT_EQ(all.find("Error"), std::string::npos) << what << all;
  EXPECT_FALSE(fs::exists(sb.install + "/logs/exceptions/current.txt"))
      << what << slurp(sb.install + "/logs/exceptions/current.txt");
}

TEST(ReadmeExamples, EachExampleRunsAsAGame) {
  const std::vector<std::string> examples = readme_examples();
  // Drawing, render targets, input, sound, files and save state, HTTP.
  ASSERT_GE(examples.size(), 6u);
  for (const std::string& example : examples) {
    SCOPED_TRACE(example);
    run_as_game(example, example);
  }
}

TEST(ReadmeExamples, TheSampleGameRuns) {
  run_as_game(slurp(std::string(QBK_SOURCE_DIR) + "/mygame/app/main.rb"), "mygame/app/main.rb");
}

}  // namespace
