// Hostile replay files in a running engine: random recordings and mutations
// of them, made from a fixed seed, are read and replayed by the framework in
// the engine's own interpreter while a game reads every input the replay can
// touch. Whatever the reader accepts must replay without a framework
// exception, and the game must keep ticking; what it refuses must leave the
// game ticking too.
#include <gtest/gtest.h>

#include <cstdint>
#include <cstdio>
#include <fstream>
#include <random>
#include <sstream>
#include <string>
#include <vector>

#include "tests/support/input_engine.h"

namespace {

// Reads what the replay can change every tick, the way games do, and draws
// at the mouse. Exceptions go to the game's own handler, so the game is
// never paused and each one is kept for the report.
const char* kGame = R"RUBY(
$errors = []
$ticks = 0
def unhandled_exception(args, e)
  $errors << "#{e.class}: #{e.message} #{(e.backtrace || []).first(3).inspect}" if $errors.length < 5
end

# What the engine logged about exceptions (the output walk's, say) counts too.
class << $qbk
  def new_log_entry(level, ms, channel, message)
    $errors << message if message.to_s.include?("xception") && $errors.length < 5
    super
  end
end

def tick args
  i = args.inputs
  m = i.mouse
  kb = i.keyboard
  seen = [kb.key_down.truthy_keys, kb.key_held.truthy_keys, kb.key_up.truthy_keys, kb.key_down.char,
          kb.left_right, kb.up_down, kb.directional_vector, kb.directional_angle, kb.key_held.raw_key,
          kb.key_down.w_scancode, kb.key_held.a_scancode, kb.shift, kb.control, kb.serialize,
          i.text.join, m.x, m.y, m.relative_x, m.relative_y, m.previous_x, m.moved, m.held, m.held_at,
          m.buffered_click, m.buffered_held, m.wheel, m.click, m.up, m.point, m.rect,
          m.inside_rect?({ x: 0, y: 0, w: 1280, h: 720 }), m.inside_circle?({ x: 640, y: 360 }, 100),
          m.intersect_rect?({ x: 0, y: 0, w: 1280, h: 720 }), m.button_bits, m.button_left, m.left, m.right,
          m.serialize, m.to_s, m.buttons.map { |b| [b.serialize, b.held, b.held_duration, b.buffered_click] },
          m.key_down.left, m.key_held.right, i.touch.map { |n, p| [n, p.x, p.y, p.first_tick_down] },
          i.finger_left, i.finger_right, i.pinch_zoom, i.last_active, i.click, i.serialize]
  i.controllers.each do |c|
    seen << [c.key_down.truthy_keys, c.key_held.truthy_keys, c.key_up.truthy_keys, c.up, c.left,
             c.directional_vector, c.directional_angle, c.left_analog_angle, c.right_analog_angle,
             c.left_analog_active?(threshold_perc: 0.5), c.right_analog_active?, c.left_analog_x_perc,
             c.right_analog_y_raw, c.serialize, c.a, c.start]
  end
  args.state.last = seen.inspect.length
  args.outputs.labels << { x: m.x, y: m.y, text: i.text.join }
  args.outputs.sprites << { x: m.x, y: m.y, w: 4, h: 4, path: :pixel }
  args.outputs.lines << { x: 0, y: 0, x2: m.x, y2: m.y }
  $ticks += 1
end
)RUBY";

// One input call a recording holds: its name and the kinds of its values
// ('i' a 32-bit Integer, 's' a controller slot, 'b' a boolean, 't' text).
struct Call {
  std::string name;
  std::string kinds;
};

class ReplayFuzz : public ::testing::Test {
 protected:
  void SetUp() override {
    ASSERT_EQ(engine.error, "");
    ASSERT_EQ(engine.install_game(kGame), "nil");
    engine.step();  // the game boots
    // Every call the recording format knows, so that one added later is
    // fuzzed as well.
    std::string table = engine.eval(
        "QBK::Recording::CALLS.map { |n, k| n.to_s + ' ' + k.map { |x| { int: 'i', slot: 's', bool: 'b', "
        "text: 't' }[x] }.join }.join(';')");
    ASSERT_GE(table.size(), 2u);
    std::stringstream ss(table.substr(1, table.size() - 2));
    std::string item;
    while (std::getline(ss, item, ';')) {
      size_t blank = item.find(' ');
      calls.push_back({item.substr(0, blank), item.substr(blank + 1)});
    }
    ASSERT_FALSE(calls.empty());
    std::string slot_list = engine.eval("QBK::Controller::RAW_CONTROLLER_KEY_LOOKUP.keys.join(' ')");
    std::stringstream sl(slot_list.substr(1, slot_list.size() - 2));
    for (int s; sl >> s;) slots.push_back(s);
    ASSERT_FALSE(slots.empty());
  }

  int pick(int n) { return static_cast<int>(rng() % static_cast<uint32_t>(n)); }

  std::string int_value() {
    static const int64_t edges[] = {INT32_MIN, INT32_MIN + 1, INT32_MAX, INT32_MAX - 1, -1, 0, 1, 2, 3, 4, 5,
                                    6, 255, 256, -256, 32767, -32768, 32768, 65535, 97, 0x40000000,
                                    0x400000E1, 0x40000052, 1 << 24};
    switch (pick(4)) {
      case 0: return std::to_string(edges[pick(sizeof edges / sizeof edges[0])]);
      case 1: return std::to_string(static_cast<int32_t>(rng()));
      default: return std::to_string(pick(1400) - 60);
    }
  }

  // Random bytes as the format writes them: %XX outside "!".."~" and for
  // "%" and the double quote; the empty text is "".
  std::string text_value() {
    int n = pick(6);
    if (n == 0) return "\"\"";
    std::string out;
    char hex[4];
    for (int k = 0; k < n; ++k) {
      int byte = pick(3) == 0 ? pick(256) : 33 + pick(94);
      if (byte > 32 && byte < 127 && byte != '%' && byte != '"') {
        out += static_cast<char>(byte);
      } else {
        snprintf(hex, sizeof hex, "%%%02X", byte);
        out += hex;
      }
    }
    return out;
  }

  std::string value_of(char kind) {
    switch (kind) {
      case 'i': return int_value();
      case 's': return std::to_string(slots[pick(static_cast<int>(slots.size()))]);
      case 'b': return pick(2) ? "true" : "false";
      default: return text_value();
    }
  }

  // A well-formed recording whose inputs fall on the next few ticks of the
  // running game (`base` is its current tick count).
  std::vector<std::string> random_lines(int base) {
    std::vector<std::string> lines = {"quillbrook input recording 1", "seed " + int_value()};
    int tick = base - 1 + pick(2);
    int last = tick;
    int entries = pick(40);
    for (int k = 0; k < entries; ++k) {
      tick += pick(6) == 0 ? 1 : 0;
      last = tick;
      const Call& c = calls[pick(static_cast<int>(calls.size()))];
      std::string line = std::to_string(tick) + " " + c.name;
      for (char kind : c.kinds) line += " " + value_of(kind);
      lines.push_back(line);
    }
    if (pick(2)) lines.push_back("end " + std::to_string(last + pick(3)));
    return lines;
  }

  static std::string join(const std::vector<std::string>& lines) {
    std::string out;
    for (const std::string& l : lines) out += l + "\n";
    return out;
  }

  // A recording changed a few times the way a damaged or crafted file is:
  // values swapped for edge numbers or junk, lines lost, repeated or moved,
  // calls renamed, bytes changed, the end cut off.
  std::string mutated(int base) {
    std::vector<std::string> lines = random_lines(base);
    int changes = 1 + pick(3);
    for (int k = 0; k < changes && !lines.empty(); ++k) {
      std::string& line = lines[pick(static_cast<int>(lines.size()))];
      switch (pick(12)) {
        case 0:
        case 1:
        case 2:
        case 3:
        case 4: {  // one word replaced, mostly by a number the reader takes
          std::vector<std::string> words;
          std::stringstream ws(line);
          for (std::string w; ws >> w;) words.push_back(w);
          if (words.empty()) break;
          static const char* junk[] = {"2147483648", "-2147483649", "1e9", "0x10", "-", "nil", "%",
                                       "\"\"", "true", "99999999999", "-0"};
          words[pick(static_cast<int>(words.size()))] = pick(4) ? int_value() : junk[pick(11)];
          line.clear();
          for (const std::string& w : words) line += (line.empty() ? "" : " ") + w;
          break;
        }
        case 5: lines.erase(lines.begin() + pick(static_cast<int>(lines.size()))); break;
        case 6: lines.push_back(lines[pick(static_cast<int>(lines.size()))]); break;
        case 7: std::swap(line, lines[pick(static_cast<int>(lines.size()))]); break;
        case 8: {  // another call's name, the values kept
          size_t a = line.find(' ');
          size_t b = a == std::string::npos ? a : line.find(' ', a + 1);
          if (b != std::string::npos)
            line = line.substr(0, a + 1) + calls[pick(static_cast<int>(calls.size()))].name + line.substr(b);
          break;
        }
        case 9:
          if (!line.empty()) line[pick(static_cast<int>(line.size()))] = static_cast<char>(pick(256));
          break;
        case 10:
          line.insert(line.begin() + pick(static_cast<int>(line.size()) + 1), static_cast<char>(pick(256)));
          break;
        default: line = line.substr(0, pick(static_cast<int>(line.size()) + 1)); break;
      }
    }
    return join(lines);
  }

  // Reads and replays one file for a few ticks, then ends the replay; the
  // mouse mode changes from file to file (relative motion is taken as the
  // file gives it in mode 2). Returns "" or what went wrong.
  std::string replay(const std::string& text, bool must_start) {
    if (engine.eval("$qbk.set_mouse_grab(" + std::to_string(files++ % 3) + ")") != "nil") return "no mouse mode";
    {
      std::ofstream out(engine.vfs.dir.path + "/fuzz_replay.txt", std::ios::binary | std::ios::trunc);
      out << text;
    }
    engine.eval("$errors.clear");
    std::string started = engine.eval("$qbk.recording.start_replay('fuzz_replay.txt', 1)");
    if (started == "<raised>") return "the reader raised";
    if (must_start && started != "true") return "a well-formed file was refused";
    std::string before = engine.eval("$ticks");
    const int kSteps = 8;
    for (int k = 0; k < kSteps; ++k) engine.step();
    std::string errors = engine.eval("$errors");
    if (errors != "[]") return errors;
    if (engine.eval("$ticks - " + before) != std::to_string(kSteps)) return "the game stopped ticking";
    if (engine.eval("$qbk.recording.stop_replay; $errors") != "[]") return "ending the replay raised";
    return "";
  }

  int current_tick() { return std::stoi(engine.eval("Kernel.tick_count")); }

  InputEngine engine;
  std::vector<Call> calls;
  std::vector<int> slots;
  int files = 0;
  std::mt19937 rng{20261215};
};

TEST_F(ReplayFuzz, EveryFileTheReaderAcceptsReplaysAndTheGameKeepsTicking) {
  // Crafted files first: two fingers at the far ends of the 32-bit range,
  // and a click released at the other end of it. "T" is the next tick,
  // "U" the one after.
  const char* crafted[] = {
      "T finger_down 0 -2147483648 0\nT finger_down 1 2147483647 0\nU finger_move 1 -2147483648 2147483647\n",
      "T mouse_move_relative -2147483648 2147483647 0 0\nT mouse_button_pressed 1\n"
      "U mouse_move_relative 2147483647 -2147483648 0 0\nU mouse_button_up 1\n",
  };
  for (const char* form : crafted) {
    int t = current_tick() + 1;
    std::string text = "quillbrook input recording 1\nseed 1\n";
    for (const char* c = form; *c; ++c)
      text += *c == 'T' ? std::to_string(t) : *c == 'U' ? std::to_string(t + 1) : std::string(1, *c);
    SCOPED_TRACE(text);
    EXPECT_EQ(replay(text, true), "");
  }
  for (int n = 0; n < 120; ++n) {
    std::string text = join(random_lines(current_tick() + 1));
    SCOPED_TRACE("random file " + std::to_string(n) + ":\n" + text);
    std::string problem = replay(text, true);
    ASSERT_EQ(problem, "");
  }
}

// Files the reader may refuse: each accepted one replays likewise.
TEST_F(ReplayFuzz, EveryMutatedFileTheReaderAcceptsReplaysAndTheGameKeepsTicking) {
  for (int n = 0; n < 120; ++n) {
    std::string text = mutated(current_tick() + 1);
    SCOPED_TRACE("mutated file " + std::to_string(n) + ":\n" + text);
    std::string problem = replay(text, false);
    ASSERT_EQ(problem, "");
  }
}

}  // namespace
