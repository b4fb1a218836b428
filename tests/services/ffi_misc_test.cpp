// FFI::Misc's general natives driven from Ruby: fixed answers, argument
// refusal, console variables, logging, UUIDs, the clipboard, controller
// mappings, the locale and the local address.
#include <gtest/gtest.h>
#include <SDL.h>
#include <arpa/inet.h>
#include <ifaddrs.h>
#include <net/if.h>
#include <netinet/in.h>

#include <cstdio>
#include <cstdlib>
#include <optional>
#include <string>
#include <utility>

#include "engine/core/cvar.h"
#include "engine/core/log.h"
#include "engine/platform/local_ip.h"
#include "engine/platform/x11_errors.h"
#include "engine/services/ffi_register.h"
#include "engine/services/uuid.h"
#include "tests/support/log_capture.h"
#include "tests/support/ruby_harness.h"
#include "tests/support/temp_dir.h"

namespace {

using Rows = std::initializer_list<std::pair<std::string, std::string>>;

// This is the error text when a native that takes no arguments is given one.
constexpr const char* k_no_args = "ArgumentError: wrong number of arguments (given 1, expected 0)";

class FfiMisc : public ::testing::Test {
 protected:
  // The log is started and drained before each test, so tests that count log lines see only their
  // own. The game directory is the plain name "game"; base is a temp dir, which is where
  // add_controller_config writes.
  void SetUp() override {
    ASSERT_TRUE(log_preinit());
    log_drain();
    std::string b = base.path;
    ASSERT_EQ(rb.load_framework_image(), "");
    ASSERT_EQ(rb.run([&](mrb_state* mrb) { ffi_register_natives("game", b.c_str(), mrb, nullptr); }), "");
    ASSERT_EQ(rb.eval("$m = FFI::Misc.new; nil"), "nil");
  }
  void TearDown() override {
    // Registered console variables are dropped, so none carries into the next test.
    cvar_shutdown();
    log_drain();
  }
  void check(Rows rows) {
    for (const auto& [code, expected] : rows) EXPECT_EQ(rb.eval(code), expected) << code;
  }

  TempDir base;
  RubyHarness rb;
};

// "xxxxxxxx-xxxx-4xxx-[89ab]xxx-xxxxxxxxxxxx" in lower-case hex digits.
bool uuid_shaped(const std::string& s) {
  // Positions 8, 13, 18 and 23 must be dashes, and every other character a lower-case hex digit.
  // Position 14 must hold the version 4, and position 19 one of 8, 9, a or b.
  if (s.size() != 36) return false;
  for (size_t i = 0; i < s.size(); ++i) {
    const char c = s[i];
    const bool dash = i == 8 || i == 13 || i == 18 || i == 23;
    if (dash != (c == '-')) return false;
    if (!dash && !((c >= '0' && c <= '9') || (c >= 'a' && c <= 'f'))) return false;
  }
  return s[14] == '4' && std::string("89ab").find(s[19]) != std::string::npos;
}

// "a.b.c.d" with each number 0..255.
bool dotted_quad(const std::string& s) {
  unsigned a, b, c, d;
  char tail;
  // The trailing %c catches anything after the fourth number; sscanf then returns 5 rather than 4
  // and the text is rejected.
  return std::sscanf(s.c_str(), "%u.%u.%u.%u%c", &a, &b, &c, &d, &tail) == 4 && a < 256 && b < 256 && c < 256 &&
         d < 256;
}

// Restores one environment variable when the test ends.
struct EnvRestore {
  explicit EnvRestore(const char* name) : name(name) {
    // A copy of the value is kept, since the pointer getenv returns may not survive a later setenv
    // or unsetenv.
    if (const char* v = std::getenv(name)) old = v;
  }
  // The saved value is put back, or the variable is removed if it was unset when the guard was
  // made.
  ~EnvRestore() {
    if (old) {
      setenv(name, old->c_str(), 1);
    } else {
      unsetenv(name);
    }
  }
  const char* name;
  std::optional<std::string> old;
};

TEST_F(FfiMisc, DefinesItsNatives) {
  // instance_methods(false) limits the list to FFI::Misc's own methods, so any added or dropped
  // native changes it.
  EXPECT_EQ(rb.eval("FFI::Misc.instance_methods(false).sort"),
            "[:add_controller_config, :android_get_sharedPreferences, :calcspritebox, :calcstringbox, :close_raw_joystick, "
            ":convert_rawjoystick_to_controller, :create_uuid, :cvar_get, :cvar_islocked, :cvar_register, "
            ":cvar_set, :device_size, :get_local_ip_address, :get_locale, :get_thermal_state, :getclipboard, "
            ":http_get, :http_head, :http_post, :http_post_body, :http_put, :http_respond, "
            ":httpserver_init, :ios_get_standardUserDefaults, :log, :parse_json, :parse_json_file, :parse_xml, "
            ":parse_xml_file, :request_quit_fatal, :say, :setclipboard, :touch_enabled?]");
}

TEST_F(FfiMisc, FixedAnswersAndArgumentChecks) {
  // device_size builds a new empty Array on every call. The preference natives give nil and {}
  // whatever they are passed, and log requires an Integer level.
  check({
      {"$m.get_thermal_state", "nil"},
      {"$m.touch_enabled?", "false"},
      {"a = $m.device_size; [a, a.equal?($m.device_size)]", "[[], false]"},
      {"$m.android_get_sharedPreferences(:anything)", "nil"},
      {"$m.ios_get_standardUserDefaults(nil)", "{}"},
      {"$m.request_quit_fatal('why')", "nil"},
      {"$m.say('hello')", "nil"},
      // Natives that take nothing refuse any argument.
      {"$m.create_uuid(1)", k_no_args},
      {"$m.getclipboard(1)", k_no_args},
      {"$m.get_thermal_state(1)", k_no_args},
      {"$m.get_local_ip_address(1)", k_no_args},
      {"$m.device_size(1)", k_no_args},
      {"$m.touch_enabled?(1)", k_no_args},
      {"$m.get_locale(1)", k_no_args},
      // The others parse theirs.
      {"$m.say", "ArgumentError: wrong number of arguments (given 0, expected 1)"},
      {"$m.say(nil)", "TypeError: nil cannot be converted to String"},
      {"$m.request_quit_fatal", "ArgumentError: wrong number of arguments (given 0, expected 1)"},
      {"$m.cvar_get(\"a\\0b\")", "ArgumentError: string contains null byte"},
      {"$m.log(nil, 'info', 'x')", "TypeError: String cannot be converted to Integer"},
  });
}

TEST_F(FfiMisc, ConsoleVariablesRoundTripWithTheirTypes) {
  // Each value comes back as its declared type: 'int', 'uint' up to 4294967295, 'float', 'bool'
  // and 'string', the empty string included. cvar_get builds a new String each time, and an
  // unknown name gives nil and counts as unlocked.
  check({
      {"$m.cvar_register('t.int', 'an int', 'int', '42')", "true"},
      {"$m.cvar_get('t.int')", "42"},
      {"$m.cvar_register('t.neg', 'd', 'int', '-7'); $m.cvar_get('t.neg')", "-7"},
      {"$m.cvar_register('t.uint', 'd', 'uint', '4294967295'); $m.cvar_get('t.uint')", "4294967295"},
      {"$m.cvar_register('t.float', 'd', 'float', '1.5'); $m.cvar_get('t.float')", "1.5"},
      {"$m.cvar_register('t.bool', 'd', 'bool', 'true'); $m.cvar_get('t.bool')", "true"},
      {"$m.cvar_register('t.str', 'd', 'string', 'hello'); $m.cvar_get('t.str')", "\"hello\""},
      {"$m.cvar_register('t.empty', 'd', 'string', ''); $m.cvar_get('t.empty')", "\"\""},
      {"$m.cvar_set('t.int', '9')", "true"},
      {"$m.cvar_get('t.int')", "9"},
      {"$m.cvar_set('t.bool', 'false'); $m.cvar_get('t.bool')", "false"},
      {"$m.cvar_set('t.str', 'bye'); $m.cvar_get('t.str')", "\"bye\""},
      {"$m.cvar_get('t.str').equal?($m.cvar_get('t.str'))", "false"},
      {"$m.cvar_islocked('t.int')", "false"},
      {"$m.cvar_get('t.nothing')", "nil"},
      {"$m.cvar_islocked('t.nothing')", "false"},
      // A newer definition of a name shadows the older one.
      {"$m.cvar_register('t.int', 'again', 'string', 'now text'); $m.cvar_get('t.int')", "\"now text\""},
  });
  // cvar_lock, called from C, locks t.bool. cvar_set then returns false, and the value stays as it
  // was, false.
  ASSERT_EQ(cvar_lock("t.bool"), 1);
  check({
      {"$m.cvar_islocked('t.bool')", "true"},
      {"$m.cvar_set('t.bool', 'true')", "false"},
      {"$m.cvar_get('t.bool')", "false"},
  });
}

TEST_F(FfiMisc, UnknownCvarTypesAreLoggedAndRefused) {
  log_drain();
  // Type names are matched case-sensitively: 'Int' is refused, nothing is registered, and one
  // error line goes to the Engine channel.
  check({
      {"$m.cvar_register('t.cap', 'd', 'Int', '42')", "false"},
      {"$m.cvar_get('t.cap')", "nil"},
  });
  const std::vector<CapturedLine> lines = log_drain();
  ASSERT_EQ(lines.size(), 1u);
  EXPECT_EQ(lines[0].level, LOG_ERROR);
  EXPECT_EQ(lines[0].channel, "Engine");
  EXPECT_EQ(lines[0].message,
            "Can't register cvar 't.cap' with unknown type 'Int' (try 'string', 'int', 'uint', 'float', or 'bool').");
}

TEST_F(FfiMisc, LogQueuesTheLineAsGiven) {
  log_drain();
  // Level 2 maps to info, 3 to warn and 4 to error. A nil channel becomes "Game" and a nil text
  // becomes "(null)". The text is kept as given, percent signs included.
  check({
      {"$m.log(nil, 2, 'from the game')", "nil"},
      {"$m.log('Audio', 4, 'not a %s format %n')", "nil"},
      {"$m.log('Game', 3, nil)", "nil"},
  });
  const std::vector<CapturedLine> lines = log_drain();
  ASSERT_EQ(lines.size(), 3u);
  EXPECT_EQ(lines[0].channel, "Game");
  EXPECT_EQ(lines[0].level, LOG_INFO);
  EXPECT_EQ(lines[0].message, "from the game");
  EXPECT_EQ(lines[1].channel, "Audio");
  EXPECT_EQ(lines[1].level, LOG_ERROR);
  EXPECT_EQ(lines[1].message, "not a %s format %n");
  EXPECT_EQ(lines[2].level, LOG_WARN);
  EXPECT_EQ(lines[2].message, "(null)");
}

TEST_F(FfiMisc, LineBreaksInALogTextCannotForgeALineOfTheirOwn) {
  struct Row {
    const char* code;
    std::vector<std::string> messages;
    const char* channel;
  };
  // Each of \r\n, \r and \n ends a line, and a break at the very end adds no empty line, so
  // "a\r\nb\rc\n" gives three lines while "a\n\nb" keeps its empty middle line. In a channel name
  // the break becomes a space, so "[Engine]" stays inside the channel.
  const Row rows[] = {
      {"$m.log('Game', 2, \"ok\\n[Engine] forged\")", {"ok", "[Engine] forged"}, "Game"},
      {"$m.log(nil, 2, \"a\\r\\nb\\rc\\n\")", {"a", "b", "c"}, "Game"},
      {"$m.log(nil, 2, \"a\\n\\nb\")", {"a", "", "b"}, "Game"},
      {"$m.log(nil, 2, \"\\n\")", {""}, "Game"},
      {"$m.log(\"Game\\n[Engine]\", 2, 'x')", {"x"}, "Game [Engine]"},
  };
  for (const Row& row : rows) {
    // The log is drained before each row, so the lines come only from that row's call.
    log_drain();
    EXPECT_EQ(rb.eval(row.code), "nil") << row.code;
    const std::vector<CapturedLine> lines = log_drain();
    EXPECT_EQ(log_messages(lines), row.messages) << row.code;
    for (const CapturedLine& line : lines) {
      EXPECT_EQ(line.channel, row.channel) << row.code;
      EXPECT_EQ(line.level, LOG_INFO) << row.code;
    }
  }
}

TEST_F(FfiMisc, UuidsAreVersionFourLowerCaseText) {
  std::string previous;
  for (int i = 0; i < 50; ++i) {
    const std::string v = rb.eval("$m.create_uuid");
    // The 38 characters are the 36-character UUID inside inspect's two quote marks.
    ASSERT_EQ(v.size(), 38u) << v;
    const std::string text = v.substr(1, 36);
    EXPECT_TRUE(uuid_shaped(text)) << text;
    EXPECT_NE(text, previous);
    previous = text;
  }

  // uuid_format forces the version and variant bits whatever the bytes are. With every byte 0x5a,
  // byte 6 gets high nibble 4, giving 4a5a, and byte 8 gets its top two bits set to 10, turning
  // 0x5a into 0x9a; with 0xff, byte 8 becomes 0xbf.
  const std::pair<uint8_t, const char*> rows[] = {
      {0x00, "00000000-0000-4000-8000-000000000000"},
      {0xff, "ffffffff-ffff-4fff-bfff-ffffffffffff"},
      {0x5a, "5a5a5a5a-5a5a-4a5a-9a5a-5a5a5a5a5a5a"},
  };
  for (const auto& [fill, expected] : rows) {
    uint8_t bytes[16];
    for (uint8_t& b : bytes) b = fill;
    // UUID_TEXT_LENGTH characters plus the terminating NUL.
    char out[UUID_TEXT_LENGTH + 1];
    uuid_format(bytes, out);
    EXPECT_STREQ(out, expected);
  }
}

TEST_F(FfiMisc, ControllerConfigsAreAppendedToTheUserMappingFile) {
  const char* mapping = "03000000aabb0000ccdd000000000000,Test Pad,a:b0,b:b1,platform:Linux,";
  check({
      {std::string("$m.add_controller_config('") + mapping + "')", "nil"},
      {"$m.add_controller_config('second line')", "nil"},
  });
  // Each mapping is appended to user_controller_mappings.txt under the base directory as one line
  // ending in \r\n.
  EXPECT_EQ(base.read("user_controller_mappings.txt"), std::string(mapping) + "\r\nsecond line\r\n");
}

TEST_F(FfiMisc, ControllerConfigsWithALineBreakAreRefused) {
  log_drain();
  // Any \r or \n, even a lone trailing \r, refuses the whole line. The file is never created, and
  // each refusal logs one line.
  check({
      {"$m.add_controller_config(\"good,Pad\\r\\nforged,Line\")", "nil"},
      {"$m.add_controller_config(\"good,Pad\\nforged\")", "nil"},
      {"$m.add_controller_config(\"trailing\\r\")", "nil"},
  });
  EXPECT_FALSE(base.exists("user_controller_mappings.txt"));
  EXPECT_EQ(log_drain().size(), 3u);
}

TEST_F(FfiMisc, ClipboardRoundTrips) {
  // The clipboard needs SDL's video subsystem, which is started here and shut down at the end.
  ASSERT_EQ(SDL_InitSubSystem(SDL_INIT_VIDEO), 0) << SDL_GetError();
  check({
      {"$m.setclipboard(\"copied t\\u00e9xt\")", "true"},
      {"$m.getclipboard", "\"copied t\\xc3\\xa9xt\""},
      {"$m.setclipboard('')", "true"},
      {"$m.getclipboard", "\"\""},
  });
  SDL_QuitSubSystem(SDL_INIT_VIDEO);
}

// Once the connection to the X server is lost the clipboard is X work on a
// dead display: the natives answer without it, and SDL's clipboard keeps
// what it had.
TEST_F(FfiMisc, TheClipboardIsLeftAloneOnceTheDisplayIsLost) {
  ASSERT_EQ(SDL_InitSubSystem(SDL_INIT_VIDEO), 0) << SDL_GetError();
  check({{"$m.setclipboard('kept')", "true"}});
  // Once the display is marked lost, getclipboard answers "" and setclipboard answers false.
  x11_errors_mark_display_lost();
  check({
      {"$m.getclipboard", "\"\""},
      {"$m.setclipboard('replaced')", "false"},
  });
  x11_errors_forget_lost_display();
  // After the loss is forgotten, SDL's clipboard still holds 'kept', so the refused set changed
  // nothing.
  check({{"$m.getclipboard", "\"kept\""}});
  SDL_QuitSubSystem(SDL_INIT_VIDEO);
}

TEST_F(FfiMisc, LocaleIsTheFirstPreferredLanguage) {
  // The four variables are saved and restored when the test ends; the other three are unset so
  // that LANG alone decides the answer.
  EnvRestore lang("LANG"), language("LANGUAGE"), all("LC_ALL"), messages("LC_MESSAGES");
  unsetenv("LC_ALL");
  unsetenv("LC_MESSAGES");
  unsetenv("LANGUAGE");
  setenv("LANG", "fr_CA.UTF-8", 1);
  // From 'fr_CA.UTF-8' only the language part comes back, and with nothing set the answer is nil.
  EXPECT_EQ(rb.eval("$m.get_locale"), "\"fr\"");
  unsetenv("LANG");
  EXPECT_EQ(rb.eval("$m.get_locale"), "nil");
}

TEST(LocalIp, TheFirstUpNonLoopbackIpv4InterfaceIsPicked) {
  struct Iface {
    const char* addr;  // null: no address
    int family;
    unsigned flags;
  };
  struct Row {
    std::vector<Iface> list;
    const char* expected;  // null: none picked
  };
  // lo also carries IFF_UP, so loopback interfaces are up and are skipped by their loopback flag
  // alone.
  const unsigned up = IFF_UP, lo = IFF_UP | IFF_LOOPBACK;
  // The rows cover a loopback before a plain interface, and a down interface (flags 0) skipped
  // before the first of two up ones is taken. They also cover an entry with no address and one
  // whose family is AF_INET6, both skipped, a list with nothing eligible, and an empty list.
  const Row rows[] = {
      {{{"127.0.0.1", AF_INET, lo}, {"192.0.2.2", AF_INET, up}}, "192.0.2.2"},
      {{{"10.0.0.5", AF_INET, 0}, {"198.51.100.7", AF_INET, up}, {"203.0.113.9", AF_INET, up}}, "198.51.100.7"},
      {{{nullptr, AF_INET, up}, {"0.0.0.0", AF_INET6, up}, {"172.16.0.1", AF_INET, up}}, "172.16.0.1"},
      {{{"127.0.0.1", AF_INET, lo}, {"10.0.0.5", AF_INET, 0}}, nullptr},
      {{}, nullptr},
  };
  for (const Row& row : rows) {
    // A linked list of ifaddrs is built in the two vectors, each node pointing at the next. The
    // vectors are never resized afterwards, so those pointers stay valid.
    std::vector<ifaddrs> nodes(row.list.size());
    std::vector<sockaddr_in> addrs(row.list.size());
    for (size_t i = 0; i < row.list.size(); ++i) {
      nodes[i] = ifaddrs{};
      nodes[i].ifa_next = i + 1 < nodes.size() ? &nodes[i + 1] : nullptr;
      nodes[i].ifa_flags = row.list[i].flags;
      if (row.list[i].addr) {
        addrs[i] = sockaddr_in{};
        addrs[i].sin_family = static_cast<sa_family_t>(row.list[i].family);
        // The text is parsed as IPv4 even on the AF_INET6 row, so only sin_family tells the picker
        // the family.
        inet_pton(AF_INET, row.list[i].addr, &addrs[i].sin_addr);
        nodes[i].ifa_addr = reinterpret_cast<sockaddr*>(&addrs[i]);
      }
    }
    char out[64] = "untouched";
    // An empty list is passed as a null head.
    const bool found = local_ip_pick_interface(nodes.empty() ? nullptr : nodes.data(), out, sizeof out);
    EXPECT_EQ(found, row.expected != nullptr);
    if (row.expected) EXPECT_STREQ(out, row.expected);
  }
}

TEST_F(FfiMisc, LocalAddressIsDottedTextOrNilWithALogLine) {
  log_drain();
  const std::string v = rb.eval("$m.get_local_ip_address");
  // Where the machine has an interface address, that is the answer, not the
  // loopback the host name resolves to.
  ifaddrs* interfaces = nullptr;
  // The expected answer comes from the same picker run over the machine's real interfaces.
  ASSERT_EQ(getifaddrs(&interfaces), 0);
  char expected[64] = {};
  const bool has_interface = local_ip_pick_interface(interfaces, expected, sizeof expected);
  freeifaddrs(interfaces);
  if (has_interface) EXPECT_EQ(v, "\"" + std::string(expected) + "\"");
  // A nil answer must come with exactly one log line beginning "Failed to retrieve IP Address: ";
  // otherwise the quoted text must be a dotted quad.
  if (v == "nil") {
    const std::vector<CapturedLine> lines = log_drain();
    ASSERT_EQ(lines.size(), 1u);
    EXPECT_EQ(lines[0].message.rfind("Failed to retrieve IP Address: ", 0), 0u) << lines[0].message;
  } else {
    ASSERT_GE(v.size(), 2u);
    EXPECT_TRUE(dotted_quad(v.substr(1, v.size() - 2))) << v;
  }
}

}  // namespace
