// Every example in the README's "Writing a game" section, and the sample game
// in mygame/, runs as a game in the real executable, with leak detection on:
// each is copied as app/main.rb beside the sample game's assets and runs
// headless until it has shown what it is for, with no exception reported.
// Each example is then checked by what it shows: the pixels it draws, the
// text of its labels, the sound that reaches SDL's audio output, the files it
// saves, the response it gets. An example without a check fails, so a new
// example comes with one.
#include <gtest/gtest.h>
#include <lodepng.h>

#include <cmath>
#include <cstring>
#include <filesystem>
#include <fstream>
#include <functional>
#include <map>
#include <sstream>
#include <string>
#include <vector>

#include "tests/support/engine_sandbox.h"
#include "tests/support/loopback_http.h"
#include "tests/support/subprocess.h"

namespace fs = std::filesystem;

namespace {

std::string slurp(const std::string& path) {
  std::ifstream in(path, std::ios::binary);
  std::stringstream ss;
  ss << in.rdbuf();
  return ss.str();
}

bool contains(const std::string& haystack, const std::string& needle) {
  return haystack.find(needle) != std::string::npos;
}

struct Example {
  std::string heading;  // the "### " heading it stands under
  std::string code;
};

// The ```ruby blocks between "## Writing a game" and the next "## " heading,
// each with the "### " heading above it.
std::vector<Example> readme_examples() {
  const std::string readme = slurp(std::string(QBK_SOURCE_DIR) + "/README.md");
  const size_t start = readme.find("\n## Writing a game\n");
  if (start == std::string::npos) return {};
  size_t end = readme.find("\n## ", start + 1);
  if (end == std::string::npos) end = readme.size();
  const std::string section = readme.substr(start, end - start);
  std::vector<Example> blocks;
  size_t at = 0;
  while ((at = section.find("```ruby\n", at)) != std::string::npos) {
    const size_t heading = section.rfind("\n### ", at);
    std::string title;
    if (heading != std::string::npos) {
      const size_t eol = section.find('\n', heading + 5);
      title = section.substr(heading + 5, eol - heading - 5);
    }
    at += 8;
    const size_t close = section.find("```", at);
    if (close == std::string::npos) break;
    blocks.push_back({title, section.substr(at, close - at)});
    at = close + 3;
  }
  return blocks;
}

// What an example game showed: its output, its files and its screenshot.
struct Shown {
  ProcessResult run;
  std::string game;   // the game directory (gone once the run is over)
  std::string audio;  // SDL's disk audio output: float32 stereo frames
  std::map<std::string, std::string> files;  // what the game wrote, read before the sandbox goes
  std::vector<unsigned char> rgba;
  unsigned w = 0, h = 0;

  std::string all() const { return run.out + run.err; }
  // The report line the game printed for `tick`, e.g. "LABELS ...".
  std::string report(const std::string& what) const {
    const std::string key = "EXAMPLE " + what + " ";
    size_t at = run.out.rfind(key);
    if (at == std::string::npos) return "";
    at += key.size();
    return run.out.substr(at, run.out.find('\n', at) - at);
  }
  // The screenshot's pixel at canvas (x, y), y upwards, as 0xRRGGBB.
  unsigned pixel(unsigned x, unsigned y) const {
    if (x >= w || y >= h) return 0xFFFFFFFFu;
    const unsigned char* p = rgba.data() + ((h - 1 - y) * w + x) * 4;
    return (unsigned(p[0]) << 16) | (unsigned(p[1]) << 8) | p[2];
  }
  // RMS of the left channel over the whole output.
  double loudness() const {
    const size_t n = audio.size() / sizeof(float);
    double sum = 0;
    for (size_t i = 0; i + 1 < n; i += 2) {
      float v;
      std::memcpy(&v, audio.data() + i * sizeof(float), sizeof v);
      sum += double(v) * v;
    }
    return n ? std::sqrt(sum / (n / 2.0)) : 0.0;
  }
};

// Runs `main_rb` as the sample game's app/main.rb. Once no label says
// "waiting..." (and at least until tick 50), the game prints its labels and
// the keys of args.audio, asks for a screenshot of the canvas and quits a few
// ticks later. `extra` names files to write into the game directory first.
Shown run_as_game(const std::string& main_rb, const std::vector<std::string>& args = {},
                  const std::map<std::string, std::string>& extra = {}) {
  EngineSandbox sb;
  Shown shown;
  shown.game = sb.root.file("game");
  fs::copy(std::string(QBK_SOURCE_DIR) + "/mygame", shown.game, fs::copy_options::recursive);
  for (const auto& [name, text] : extra) sb.root.write("game/" + name, text);
  sb.root.write("game/app/main.rb",
                main_rb + R"RUBY(
alias __example_tick__ tick
def tick args
  __example_tick__ args
  texts = args.outputs.labels.map { |l| l.is_a?(Hash) ? l[:text] : l.text }
  if !$example_reported && Kernel.tick_count >= 50 && (texts.none? { |t| t.to_s.include?("waiting") } || Kernel.tick_count >= 1800)
    $example_reported = Kernel.tick_count
    puts "EXAMPLE LABELS #{texts.inspect}"
    puts "EXAMPLE AUDIO #{args.audio.keys.sort.inspect}"
    $stdout.flush
    args.outputs.screenshots << { x: 0, y: 0, w: 1280, h: 720, path: "example_shot.png" }
  end
  $qbk.request_quit if $example_reported && Kernel.tick_count >= $example_reported + 5
end
)RUBY");
  std::vector<std::string> argv = {shown.game};
  argv.insert(argv.end(), args.begin(), args.end());
  ProcessSpec spec = sb.spec(argv);
  spec.env["ASAN_OPTIONS"] = "detect_leaks=1";
  spec.env["SDL_AUDIODRIVER"] = "disk";
  spec.env["SDL_DISKAUDIOFILE"] = sb.root.file("audio.raw");
  spec.timeout_ms = 90000;
  shown.run = run_process(spec);
  shown.audio = slurp(sb.root.file("audio.raw"));
  unsigned char* png = nullptr;
  if (lodepng_decode32_file(&png, &shown.w, &shown.h, (shown.game + "/example_shot.png").c_str()) == 0) {
    shown.rgba.assign(png, png + size_t(shown.w) * shown.h * 4);
  }
  free(png);
  for (const char* name : {"data/hello.txt", "saves/slot1.txt"}) shown.files[name] = slurp(shown.game + "/" + name);
  const std::string all = shown.all();
  EXPECT_FALSE(shown.run.timed_out) << all;
  EXPECT_EQ(shown.run.exit_code, 0) << all;
  EXPECT_FALSE(contains(all, "EXCEPTION")) << all;
  EXPECT_FALSE(contains(all, "Error")) << all;
  EXPECT_FALSE(fs::exists(sb.install + "/logs/exceptions/current.txt"))
      << slurp(sb.install + "/logs/exceptions/current.txt");
  return shown;
}

// Ink of a colour near `rgb` (each channel within `tolerance`) anywhere in the rectangle.
bool any_pixel(const Shown& s, unsigned x0, unsigned y0, unsigned x1, unsigned y1, unsigned rgb,
               int tolerance = 2) {
  for (unsigned y = y0; y <= y1; ++y)
    for (unsigned x = x0; x <= x1; ++x) {
      const unsigned p = s.pixel(x, y);
      bool near = true;
      for (int shift : {16, 8, 0})
        near &= std::abs(int((p >> shift) & 0xFF) - int((rgb >> shift) & 0xFF)) <= tolerance;
      if (near) return true;
    }
  return false;
}

// The keyboard and mouse example, driven by a replay: the right arrow held
// for ten ticks; space pressed over a tick, tapped three times within a tick
// each, then held with three of the keyboard's repeats (five jumps); then a
// click.
constexpr const char* k_input_replay =
    "quillbrook input recording 1\n"
    "seed 100\n"
    "end 60\n"
    "5 key_down_raw 1073741903 0\n"
    "15 key_up_raw 1073741903 0\n"
    "20 key_down_raw 32 0\n"
    "21 key_up_raw 32 0\n"
    "24 key_down_raw 32 0\n"
    "24 key_up_raw 32 0\n"
    "26 key_down_raw 32 0\n"
    "26 key_up_raw 32 0\n"
    "28 key_down_raw 32 0\n"
    "28 key_up_raw 32 0\n"
    "30 key_down_raw 32 0\n"
    "32 key_down_raw 32 0\n"
    "33 key_down_raw 32 0\n"
    "34 key_down_raw 32 0\n"
    "36 key_up_raw 32 0\n"
    "40 mouse_move_relative 100 100 0 0\n"
    "41 mouse_button_pressed 1\n"
    "42 mouse_button_up 1\n";

// The typed-text example: "h", "é" and "!" typed, then two backspaces, the
// second one tapped so quickly that it goes down and up within one tick.
constexpr const char* k_text_replay =
    "quillbrook input recording 1\n"
    "seed 100\n"
    "end 30\n"
    "5 textinput h\n"
    "6 textinput %C3%A9\n"
    "7 textinput !\n"
    "10 key_down_raw 8 0\n"
    "11 key_up_raw 8 0\n"
    "13 key_down_raw 8 0\n"
    "13 key_up_raw 8 0\n";

// The same text, then both backspaces within one tick: a key pressed twice
// in a tick counts once, so one character goes.
constexpr const char* k_text_replay_one_tick =
    "quillbrook input recording 1\n"
    "seed 100\n"
    "end 30\n"
    "5 textinput h\n"
    "6 textinput %C3%A9\n"
    "7 textinput !\n"
    "10 key_down_raw 8 0\n"
    "10 key_up_raw 8 0\n"
    "10 key_down_raw 8 0\n"
    "10 key_up_raw 8 0\n";

// The sample game: ten taps of space, each down and up within one tick, then
// space held with two of the keyboard's repeats: eleven shots.
constexpr const char* k_sample_game_replay =
    "quillbrook input recording 1\n"
    "seed 100\n"
    "end 40\n"
    "5 key_down_raw 32 0\n5 key_up_raw 32 0\n"
    "6 key_down_raw 32 0\n6 key_up_raw 32 0\n"
    "8 key_down_raw 32 0\n8 key_up_raw 32 0\n"
    "9 key_down_raw 32 0\n9 key_up_raw 32 0\n"
    "11 key_down_raw 32 0\n11 key_up_raw 32 0\n"
    "12 key_down_raw 32 0\n12 key_up_raw 32 0\n"
    "14 key_down_raw 32 0\n14 key_up_raw 32 0\n"
    "15 key_down_raw 32 0\n15 key_up_raw 32 0\n"
    "17 key_down_raw 32 0\n17 key_up_raw 32 0\n"
    "18 key_down_raw 32 0\n18 key_up_raw 32 0\n"
    "22 key_down_raw 32 0\n"
    "25 key_down_raw 32 0\n"
    "26 key_down_raw 32 0\n"
    "28 key_up_raw 32 0\n";

// The clipboard example: Ctrl+C typed so quickly that both keys go down and
// up within one tick, then Ctrl+V with control held across ticks.
constexpr const char* k_clipboard_replay =
    "quillbrook input recording 1\n"
    "seed 100\n"
    "end 30\n"
    "5 key_down_raw 1073742048 64\n"
    "5 key_down_raw 99 64\n"
    "5 key_up_raw 99 64\n"
    "5 key_up_raw 1073742048 0\n"
    "10 key_down_raw 1073742048 64\n"
    "12 key_down_raw 118 64\n"
    "14 key_up_raw 118 64\n"
    "16 key_up_raw 1073742048 0\n";

// The controller example: a, start, one press of the d-pad's right (two
// slots), then the left stick fully right for five ticks.
constexpr const char* k_controller_replay =
    "quillbrook input recording 1\n"
    "seed 100\n"
    "end 45\n"
    "5 key_down_player_one 15\n"
    "6 key_up_player_one 15\n"
    "8 key_down_player_one 13\n"
    "9 key_up_player_one 13\n"
    "20 key_down_player_one 4\n"
    "20 key_down_player_one 27\n"
    "21 key_up_player_one 4\n"
    "21 key_up_player_one 27\n"
    "35 left_analog_x_player_1 32767\n"
    "40 left_analog_x_player_1 0\n";

using Check = std::function<void(const std::string& code)>;

const std::map<std::string, Check>& checks() {
  static const std::map<std::string, Check> table = {
      {"Drawing",
       [](const std::string& code) {
         Shown s = run_as_game(code);
         ASSERT_EQ(s.w, 1280u) << s.all();
         ASSERT_EQ(s.h, 720u);
         EXPECT_EQ(s.pixel(100, 600), 0x1E1E32u) << "the background solid";
         EXPECT_TRUE(any_pixel(s, 300, 98, 310, 102, 0xFFC800)) << "the line at y 100";
         EXPECT_TRUE(any_pixel(s, 588, 340, 592, 360, 0xFFFFFF)) << "the border's left edge";
         EXPECT_NE(s.pixel(632, 352), 0x1E1E32u) << "the ship over the background";
         EXPECT_TRUE(any_pixel(s, 590, 460, 690, 500, 0xFFFFFF, 40)) << "the label's ink";
         EXPECT_EQ(s.report("LABELS"), "[\"Hello\"]");
       }},
      {"Render targets",
       [](const std::string& code) {
         Shown s = run_as_game(code);
         ASSERT_EQ(s.w, 1280u) << s.all();
         EXPECT_EQ(s.pixel(1065, 585), 0x003C00u) << "the minimap's green, bottom left";
         EXPECT_EQ(s.pixel(1255, 695), 0x003C00u) << "the minimap's green, top right";
         EXPECT_NE(s.pixel(1050, 585), 0x003C00u) << "nothing green left of it";
       }},
      {"Input",
       [](const std::string& code) {
         Shown s = run_as_game(code, {"--replay", "input.txt"}, {{"input.txt", k_input_replay}});
         EXPECT_EQ(s.report("LABELS"), "[\"Jumps: 5\"]") << s.all();
         const std::string arrow = s.report("ARROW");
         EXPECT_GT(arrow.empty() ? 0 : std::stoi(arrow), 640) << "the right arrow moved the ship" << s.all();
         EXPECT_TRUE(contains(s.all(), "EXAMPLE MOVED")) << "the click moved the ship" << s.all();
       }},
      {"Typed text",
       [](const std::string& code) {
         Shown s = run_as_game(code, {"--replay", "input.txt"}, {{"input.txt", k_text_replay}});
         EXPECT_EQ(s.report("LABELS"), "[\"Name: h\"]") << s.all();
       }},
      {"Clipboard",
       [](const std::string& code) {
         Shown s = run_as_game(code, {"--replay", "input.txt"}, {{"input.txt", k_clipboard_replay}});
         EXPECT_EQ(s.report("LABELS"), "[\"Pasted: Score: 1234\"]") << s.all();
       }},
      {"Controllers",
       [](const std::string& code) {
         Shown s = run_as_game(code, {"--replay", "input.txt"}, {{"input.txt", k_controller_replay}});
         EXPECT_EQ(s.report("LABELS"), "[\"Shots: 1 (paused) x: 655\"]") << s.all();
       }},
      {"Sound",
       [](const std::string& code) {
         Shown s = run_as_game(code);
         EXPECT_TRUE(contains(s.report("AUDIO"), ":music")) << s.all();
         EXPECT_GT(s.audio.size(), 44100u * 8 / 4) << "a quarter of a second of output";
         EXPECT_GT(s.loudness(), 0.01) << "the music and the blip are heard";
       }},
      {"Files and save state",
       [](const std::string& code) {
         Shown s = run_as_game(code);
         EXPECT_EQ(s.report("LABELS"), "[\"Hello, file. Level 3\"]") << s.all();
         EXPECT_EQ(s.files["data/hello.txt"], "Hello, file.");
         const std::string saved = s.files["saves/slot1.txt"];
         EXPECT_TRUE(contains(saved, "potion")) << saved;
       }},
      {"JSON",
       [](const std::string& code) {
         Shown s = run_as_game(code);
         EXPECT_EQ(s.report("LABELS"), "[\"Caves: 2 waves\"]") << s.all();
       }},
      {"HTTP",
       [](const std::string& code) {
         // The example asks port 9001; the test gives it a free one.
         const uint16_t port = loopback_port_for_child();
         ASSERT_NE(port, 0);
         std::string game = code;
         for (size_t at; (at = game.find("9001")) != std::string::npos;) game.replace(at, 4, std::to_string(port));
         Shown s = run_as_game(game);
         EXPECT_EQ(s.report("LABELS"), "[\"200: high score: 42\\n\"]") << s.all();
       }},
  };
  return table;
}

TEST(ReadmeExamples, EachExampleShowsWhatItIsFor) {
  const std::vector<Example> examples = readme_examples();
  ASSERT_GE(examples.size(), 8u);
  for (const Example& example : examples) {
    SCOPED_TRACE(example.heading + "\n" + example.code);
    auto check = checks().find(example.heading);
    ASSERT_NE(check, checks().end()) << "no check for the example under \"### " << example.heading << "\"";
    std::string code = example.code;
    if (example.heading == "Input") {
      // Says once the ship has moved to where the replay clicked.
      code += "\nalias __input_tick__ tick\n"
              "def tick args\n"
              "  __input_tick__ args\n"
              "  m = args.inputs.mouse\n"
              "  ship = args.outputs.sprites[0]\n"
              "  puts \"EXAMPLE MOVED #{ship[:x]}\" if Kernel.tick_count == 45 && ship[:x] == m.x - 16 && ship[:y] == m.y - 16 && m.x != 640\n"
              "  puts \"EXAMPLE ARROW #{args.state.x}\" if Kernel.tick_count == 20\n"
              "end\n";
    }
    check->second(code);
  }
}

// What the Typed text section says of two backspaces within one tick: one
// character goes. (A test of its own: each example's run takes seconds.)
TEST(ReadmeExamples, TwoBackspacesWithinOneTickDeleteOneCharacter) {
  std::string code;
  for (const Example& example : readme_examples())
    if (example.heading == "Typed text") code = example.code;
  ASSERT_FALSE(code.empty()) << "no example under \"### Typed text\"";
  Shown s = run_as_game(code, {"--replay", "input.txt"}, {{"input.txt", k_text_replay_one_tick}});
  EXPECT_EQ(s.report("LABELS"), R"(["Name: h\xc3\xa9"])") << s.all();
}

// What the Typed text section says of text and a backspace in one tick: the
// example applies the text first, so "a", backspace, "b" within one tick
// leaves "a"; "c", backspace, "d" in ticks of their own leave "d". The
// order within a tick is only in the raw events, which a replay does not feed.
constexpr const char* k_text_and_backspace_replay =
    "quillbrook input recording 1\n"
    "seed 100\n"
    "end 30\n"
    "5 textinput a\n"
    "5 key_down_raw 8 0\n"
    "5 key_up_raw 8 0\n"
    "5 textinput b\n"
    "10 textinput c\n"
    "11 key_down_raw 8 0\n"
    "12 key_up_raw 8 0\n"
    "12 textinput d\n";

TEST(ReadmeExamples, TextAndABackspaceWithinOneTickApplyTheTextFirst) {
  std::string code;
  for (const Example& example : readme_examples())
    if (example.heading == "Typed text") code = example.code;
  ASSERT_FALSE(code.empty()) << "no example under \"### Typed text\"";
  // A replay feeds no raw events.
  code += "\nalias __typed_tick__ tick\n"
          "def tick args\n"
          "  $raw_texts = ($raw_texts || 0) + args.events[:raw].count { |e| e[:type] == :text_input }\n"
          "  __typed_tick__ args\n"
          "  puts \"EXAMPLE RAW #{$raw_texts}\" if Kernel.tick_count == 40\n"
          "end\n";
  Shown s = run_as_game(code, {"--replay", "input.txt"}, {{"input.txt", k_text_and_backspace_replay}});
  EXPECT_EQ(s.report("LABELS"), R"(["Name: ad"])") << s.all();
  EXPECT_EQ(s.report("RAW"), "0") << s.all();
}

// What Recording and replaying input says of hand-written replays: a
// controller button is held only on the ticks that have a key_held line
// (the d-pad's right, slots 4 and 27, down at tick 5 and up at 15 moves the
// Controllers example's ship 5 pixels without them, 50 with them).
TEST(ReadmeExamples, AHandWrittenReplayHoldsAButtonOnlyWithItsHeldLines) {
  std::string code;
  for (const Example& example : readme_examples())
    if (example.heading == "Controllers") code = example.code;
  ASSERT_FALSE(code.empty()) << "no example under \"### Controllers\"";
  const std::string head = "quillbrook input recording 1\nseed 100\nend 30\n"
                           "5 key_down_player_one 4\n5 key_down_player_one 27\n";
  const std::string tail = "15 key_up_player_one 4\n15 key_up_player_one 27\n";
  std::string held_lines;
  for (int tick = 6; tick <= 14; ++tick)
    held_lines += std::to_string(tick) + " key_held_player_one 4\n" + std::to_string(tick) + " key_held_player_one 27\n";
  const std::string without = head + tail, with = head + held_lines + tail;
  Shown plain = run_as_game(code, {"--replay", "input.txt"}, {{"input.txt", without}});
  EXPECT_EQ(plain.report("LABELS"), R"(["Shots: 0 x: 645"])") << plain.all();
  Shown held = run_as_game(code, {"--replay", "input.txt"}, {{"input.txt", with}});
  EXPECT_EQ(held.report("LABELS"), R"(["Shots: 0 x: 690"])") << held.all();
}

// --no-tick alone stops nothing: the window stays hidden, the game ticks.
TEST(ReadmeExamples, NoTickWithoutEvalLetsTheGameTick) {
  Shown s = run_as_game("def tick args\n  args.outputs.labels << { x: 20, y: 700, text: \"ticks #{Kernel.tick_count >= 50}\" }\nend\n",
                        {"--no-tick"});
  EXPECT_EQ(s.report("LABELS"), R"(["ticks true"])") << s.all();
}

TEST(ReadmeExamples, TheSampleGameRuns) {
  Shown s = run_as_game(slurp(std::string(QBK_SOURCE_DIR) + "/mygame/app/main.rb"));
  EXPECT_EQ(s.w, 1280u) << s.all();
}

// Every press of space fires, quick taps included; a held key's repeats do not.
TEST(ReadmeExamples, TheSampleGameCountsEveryPressOfSpace) {
  Shown s = run_as_game(slurp(std::string(QBK_SOURCE_DIR) + "/mygame/app/main.rb"), {"--replay", "input.txt"},
                        {{"input.txt", k_sample_game_replay}});
  EXPECT_TRUE(contains(s.report("LABELS"), "\"Shots: 11   Best: 11\"")) << s.all();
}

}  // namespace
