/*
 * Checks how the game metadata table, file loader and helpers behave, driving them through a
 * temporary virtual file system and comparing captured log lines word for word. Each fixture case
 * starts with logging pre-initialised, the metadata rows defined as locked cvars and the log
 * drained, and ends by shutting down logging and then the cvars, so every case begins from the
 * default values. The loader returns ok, failed or must_quit. Keys it read before a failure are
 * still applied, so later checks see a mix of file values and defaults.
 */
#include "engine/core/metadata.h"

#include <SDL.h>
#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "engine/core/cvar.h"
#include "engine/core/log.h"
#include "tests/support/log_capture.h"
#include "tests/support/temp_vfs.h"

namespace {

// Five keys that together satisfy the required-field check. A file with only these loads cleanly,
// and packageid is then built from devid and gameid.
const char* k_required =
    "devid=studio\n"
    "devtitle=Studio Name\n"
    "gameid=my-game\n"
    "gametitle=My Game\n"
    "version=2.5\n";

class MetadataTest : public ::testing::Test {
 protected:
  // Order matters: the VFS must exist before anything reads files, and logging is pre-initialised
  // before the rows are defined. The final drain throws away set-up output, so each case sees only
  // its own log lines.
  void SetUp() override {
    ASSERT_TRUE(vfs.ok) << vfs.error;
    ASSERT_TRUE(log_preinit());
    ASSERT_TRUE(metadata_define_cvars());
    log_drain();
  }
  void TearDown() override {
    // Tears down in the reverse order of SetUp, so the next case can define and lock the rows
    // again from scratch.
    log_shutdown();
    cvar_shutdown();
  }
  // Always writes to the one path the loader reads. The log is drained between the write and the
  // load, so log_drain afterwards returns only the loader's lines.
  MetadataResult load(const std::string& text) {
    vfs.dir.write("metadata/game_metadata.txt", text);
    log_drain();
    return metadata_load("metadata/game_metadata.txt");
  }
  // cvar_string_copy hands back an allocated copy that must be freed with SDL_free. A null copy
  // becomes "<null>", so a missing cvar fails the comparison visibly instead of building a
  // std::string from a null pointer.
  std::string text(const char* name) {
    char* s = cvar_string_copy(name);
    std::string out = s ? s : "<null>";
    SDL_free(s);
    return out;
  }
  // A failed read is reported with the cvar name, and the zero-initialised value then yields 0.
  int32_t number(const char* name) {
    CvarValue v{};
    EXPECT_TRUE(cvar_read(name, nullptr, &v)) << name;
    return v.i;
  }
  TempVfs vfs;
};

// Every row must be a defined cvar whose lookup returns that row's own storage pointer, type and
// description, and it must be locked. The names at index 0 and 27 pin the table order, and a few
// fields pin the defaults.
TEST_F(MetadataTest, RowsAreDefinedLockedWithDefaults) {
  const GameMetadataRow* rows = metadata_rows();
  for (int i = 0; i < GAME_METADATA_ROW_COUNT; ++i) {
    CvarType type = 0;
    const char* description = nullptr;
    EXPECT_EQ(cvar_lookup(rows[i].name, &type, &description), rows[i].storage) << rows[i].name;
    EXPECT_EQ(type, rows[i].type) << rows[i].name;
    EXPECT_STREQ(description, rows[i].description);
    EXPECT_EQ(cvar_is_locked(rows[i].name), 1) << rows[i].name;
  }
  EXPECT_STREQ(rows[0].name, "game_metadata.devid");
  EXPECT_STREQ(rows[27].name, "game_metadata.orientation_current");
  EXPECT_STREQ(game_metadata.gameid, "hello-SDL");
  EXPECT_STREQ(game_metadata.version, "1.0");
  EXPECT_EQ(game_metadata.hd_letterbox, 1);
  EXPECT_EQ(game_metadata.allscreen_max_scale, 100);
  EXPECT_STREQ(game_metadata.readme, "");
  // A set switch or a cvars file cannot change them.
  EXPECT_EQ(cvar_set_by_name("game_metadata.hd", "true"), 0);
  EXPECT_EQ(game_metadata.hd, 0);
}

TEST_F(MetadataTest, RequiredKeysAloneLoad) {
  // A complete file produces no log output at all. Every row is still locked afterwards, so the
  // loader can write rows that later set calls cannot.
  EXPECT_EQ(load(k_required), MetadataResult::ok);
  EXPECT_EQ(text("game_metadata.devid"), "studio");
  EXPECT_EQ(text("game_metadata.gametitle"), "My Game");
  EXPECT_EQ(text("game_metadata.version"), "2.5");
  EXPECT_EQ(text("game_metadata.packageid"), "org.studio.my-game");
  EXPECT_STREQ(game_metadata.gameid, "my-game");
  EXPECT_TRUE(log_drain().empty());
  for (int i = 0; i < GAME_METADATA_ROW_COUNT; ++i) EXPECT_EQ(cvar_is_locked(metadata_rows()[i].name), 1);
  EXPECT_EQ(cvar_set_by_name("game_metadata.version", "3"), 0);
}

TEST_F(MetadataTest, MissingRequiredKeyFails) {
  // Only version is missing here. The load fails and version keeps its default, but the packageid
  // the file gave is still applied.
  EXPECT_EQ(load("devid=a\ndevtitle=b\ngameid=c\ngametitle=d\npackageid=com.x.y\n"), MetadataResult::failed);
  EXPECT_TRUE(log_has_message(log_drain(), "Metadata file does not have all required fields! Missing: version"));
  EXPECT_EQ(text("game_metadata.version"), "1.0");
  EXPECT_EQ(text("game_metadata.packageid"), "com.x.y");

  // An empty file lists all five keys. Every value, including the derived packageid, returns to
  // its default, because each load starts over.
  EXPECT_EQ(load(""), MetadataResult::failed);
  EXPECT_TRUE(log_has_message(
      log_drain(), "Metadata file does not have all required fields! Missing: devid, devtitle, gameid, gametitle, version"));
  // A new load starts from the defaults.
  EXPECT_EQ(text("game_metadata.devid"), "quillbrook");
  EXPECT_EQ(text("game_metadata.packageid"), "org.quillbrook.hello-SDL");
}

// The refusal names every required key the file left out, in table order,
// so the developer knows what to add.
TEST_F(MetadataTest, TheRefusalNamesTheMissingKeys) {
  struct Row {
    const char* file;
    const char* message;
  };
  // Each file is paired with the single error line it must produce. The third file shows that keys
  // match regardless of case and that a line starting with # is skipped.
  const Row rows[] = {
      {"devid=a\ngameid=c\ngametitle=d\nversion=1\n",
       "Metadata file does not have all required fields! Missing: devtitle"},
      {"devtitle=b\ngameid=c\nversion=1\n",
       "Metadata file does not have all required fields! Missing: devid, gametitle"},
      {"DEVID=a\nDevTitle=b\ngameid=c\n# version=1\ngametitle=d\n",
       "Metadata file does not have all required fields! Missing: version"},
      {"icon=x.png\nhd=true\n",
       "Metadata file does not have all required fields! Missing: devid, devtitle, gameid, gametitle, version"},
  };
  for (const Row& row : rows) {
    EXPECT_EQ(load(row.file), MetadataResult::failed) << row.file;
    std::vector<std::string> errors;
    // Only error-level lines are collected. Warnings such as unknown keys may appear without
    // breaking the one-error expectation.
    for (const CapturedLine& l : log_drain())
      if (l.level == LOG_ERROR) errors.push_back(l.message);
    EXPECT_EQ(errors, std::vector<std::string>{row.message}) << row.file;
  }
}

// A missing or unreadable file leaves the defaults, and says so once, naming
// the file.
TEST_F(MetadataTest, UnreadableFileLeavesDefaults) {
  // A file that is absent gives exactly one warning, not an error, and the warning names the path.
  EXPECT_EQ(metadata_load("metadata/none.txt"), MetadataResult::failed);
  auto lines = log_drain();
  ASSERT_EQ(lines.size(), 1u);
  EXPECT_EQ(lines[0].level, LOG_WARN);
  EXPECT_EQ(lines[0].message, "The game has no metadata file 'metadata/none.txt': it runs with the default metadata.");
  // Writing a file beneath the metadata path turns that path into a folder. The read then fails
  // with a different message from the absent-file case.
  vfs.dir.write("metadata/game_metadata.txt/inside", "a folder where the file belongs");
  EXPECT_EQ(metadata_load("metadata/game_metadata.txt"), MetadataResult::failed);
  EXPECT_EQ(log_messages(log_drain()),
            std::vector<std::string>{"The game metadata file 'metadata/game_metadata.txt' could not be read: the "
                                     "game runs with the default metadata."});
  EXPECT_EQ(text("game_metadata.gameid"), "hello-SDL");
  // After an unreadable file, packageid is empty. After the failed empty-file load it was the
  // derived default, so the derived value is filled in only once a file has been read.
  EXPECT_EQ(text("game_metadata.packageid"), "");
}

TEST_F(MetadataTest, KeysIgnoreCaseAndValuesParseByType) {
  std::string file = std::string(k_required) +
                     "GameID = Shouty\n"
                     "HD=TRUE\n"
                     "highdpi=yes\n"
                     "Scale_Quality=2\n"
                     "vrmode=abc\n"
                     "game_metadata.allscreen=true\n"
                     "deployment=true\n"
                     "orientation_both=true\n"
                     "remote_hotload=1\n"
                     "this line is wrong\n"
                     "steamy=1\n";
  EXPECT_EQ(load(file), MetadataResult::ok);
  EXPECT_EQ(text("game_metadata.gameid"), "Shouty");  // a key given twice takes the later value
  // TRUE in capitals parses as true. "yes" does not, and an unparsable integer such as "abc"
  // silently leaves 0 without any log line.
  EXPECT_EQ(number("game_metadata.hd"), 1);
  EXPECT_EQ(number("game_metadata.highdpi"), 0);
  EXPECT_EQ(number("game_metadata.scale_quality"), 2);
  EXPECT_EQ(number("game_metadata.vrmode"), 0);
  // A key carrying the game_metadata. prefix, and the derived rows, cannot be set from the file.
  // Each logs a warning, keeps its value, and loading carries on.
  EXPECT_EQ(number("game_metadata.allscreen"), 0);
  EXPECT_EQ(number("game_metadata.deployment"), 0);
  EXPECT_EQ(number("game_metadata.orientation_both"), 0);
  EXPECT_EQ(number("game_metadata.remote_hotload"), 0);
  // Warnings appear in file order, and the malformed line is reported by its line number.
  EXPECT_EQ(log_messages(log_drain()),
            (std::vector<std::string>{
                "Unknown game metadata key 'game_metadata.allscreen', ignoring",
                "Unknown game metadata key 'deployment', ignoring",
                "Unknown game metadata key 'orientation_both', ignoring",
                "Unknown game metadata key 'remote_hotload', ignoring",
                "Invalid metadata on line 15, ignored",
                "Unknown game metadata key 'steamy', ignoring",
            }));
}

TEST_F(MetadataTest, PublishingKeysAskTheCallerToQuit) {
  struct Case {
    const char* line;
    const char* first;
    const char* second;
  } cases[] = {
      {"steam.appid=1", "Steam publishing details in game_metadata.txt line 3!",
       "This info must be in steam_metadata.txt or they will be published with your game!"},
      {"STEAM.appid=1", "Steam publishing details in game_metadata.txt line 3!",
       "This info must be in steam_metadata.txt or they will be published with your game!"},
      {"itchio.user=me", "itch.io publishing details in game_metadata.txt line 3!",
       "This info must be in itchio_metadata.txt or they will be published with your game!"},
  };
  for (const Case& c : cases) {
    std::string file = std::string("devid=a\n\n") + c.line + "\nversion=9\n";
    EXPECT_EQ(load(file), MetadataResult::must_quit) << c.line;
    auto lines = log_drain();
    EXPECT_EQ(log_messages(lines), (std::vector<std::string>{c.first, c.second,
                                                             "Quitting now so you know to FIX THIS RIGHT NOW."}))
        << c.line;
    for (const CapturedLine& l : lines) EXPECT_EQ(l.level, LOG_ERROR);
    // Loading stops at the publishing key, so the version line after it is never applied, and the
    // rows stay locked.
    EXPECT_EQ(text("game_metadata.version"), "1.0") << "lines after the key are not applied";
    EXPECT_EQ(cvar_is_locked("game_metadata.devid"), 1);
  }
}

TEST_F(MetadataTest, PublishingKeyLinesReachTheLogFileOnFlush) {
  LogConsoleCapture console;
  // Creates the logs folder so the log file can be written. The file is named after the gameid
  // read just before the publishing key.
  vfs.dir.write("logs/.keep", "");
  EXPECT_EQ(load("gameid=flushed\nsteam.key=1\n"), MetadataResult::must_quit);
  // What start-up does with that result before exiting with status 1.
  log_flush_for_exit();
  std::string file = vfs.dir.read("logs/flushed.log");
  EXPECT_NE(file.find("! [Engine] Steam publishing details in game_metadata.txt line 2!\r\n"), std::string::npos)
      << file;
  EXPECT_NE(file.find("! [Engine] Quitting now so you know to FIX THIS RIGHT NOW.\r\n"), std::string::npos);
  EXPECT_NE(file.find("* [Engine] Logging shutting down\r\n"), std::string::npos);
  EXPECT_NE(console.contents().find("! [Engine] Quitting now so you know to FIX THIS RIGHT NOW.\n"), std::string::npos);
}

TEST_F(MetadataTest, TheGameIdMustBeAPlainName) {
  // Rejected gameids include the empty value, either path separator, any "..", and tab or other
  // control bytes. A rejected gameid counts as missing and the default stays.
  const char* bad_values[] = {"", "a/b", "a\\b", "..", "x..y", "a\tb", "bell\x07", "del\x7f"};
  for (const char* bad : bad_values) {
    std::string file = std::string("devid=d\ndevtitle=T\ngametitle=G\nversion=1\ngameid=") + bad + "\n";
    EXPECT_EQ(load(file), MetadataResult::failed) << bad;
    auto lines = log_drain();
    EXPECT_TRUE(log_has_message(lines, "Metadata file does not have all required fields! Missing: gameid")) << bad;
    EXPECT_EQ(text("game_metadata.gameid"), "hello-SDL") << bad;
  }
  // Single dots in a gameid, and spaces, dots and colons in titles, are accepted.
  EXPECT_EQ(load("devid=d\ndevtitle=Big Studio Inc.\ngameid=game.v2\ngametitle=My Game: Part 2\nversion=1\n"),
            MetadataResult::ok);
  EXPECT_EQ(text("game_metadata.gameid"), "game.v2");
}

// Titles are shown to players: they are kept exactly as written, whatever
// the directory made from them has to look like.
TEST_F(MetadataTest, TitlesAreKeptAsWritten) {
  // Titles containing separators, lone dots or tabs load unchanged. Only metadata_directory_name
  // reshapes them.
  const char* titles[] = {"Wait... What?", "AC/DC Rocks", "Back\\Slash", ".", "..", "Tab\there"};
  for (const char* title : titles) {
    std::string file = std::string("devid=d\ngameid=g\nversion=1\ndevtitle=") + title + "\ngametitle=" + title + "\n";
    EXPECT_EQ(load(file), MetadataResult::ok) << title;
    EXPECT_EQ(text("game_metadata.gametitle"), title);
    EXPECT_EQ(text("game_metadata.devtitle"), title);
  }
}

// metadata_directory_name turns a title into one path component. Each slash, backslash or control
// byte becomes an underscore. A name that is empty, or a lone "." or "..", is refused with null.
// The result is freed with SDL_free even when it is null.
TEST(MetadataDirectoryName, OneFlatComponentOrNone) {
  struct Row {
    const char* title;
    const char* name;  // null: refused
  };
  const Row rows[] = {
      {"Wait... What?", "Wait... What?"},
      {"AC/DC", "AC_DC"},
      {"a\\b", "a_b"},
      {"../up", ".._up"},
      {"bell\x07 del\x7f", "bell_ del_"},
      {"tab\there", "tab_here"},
      {"...", "..."},
      {".", nullptr},
      {"..", nullptr},
      {"", nullptr},
      {"Update metadata/game_metadata.txt in your mygame directory to change this title.",
       "Update metadata_game_metadata.txt in your mygame directory to change this title."},
  };
  for (const Row& row : rows) {
    char* name = metadata_directory_name(row.title);
    if (row.name) {
      ASSERT_NE(name, nullptr) << row.title;
      EXPECT_STREQ(name, row.name);
    } else {
      EXPECT_EQ(name, nullptr) << row.title;
    }
    SDL_free(name);
  }
}

TEST_F(MetadataTest, AByteOrderMarkAtTheStartIsSkipped) {
  // The three leading bytes form a UTF-8 byte order mark and are skipped before the first key.
  EXPECT_EQ(load(std::string("\xEF\xBB\xBF") + k_required), MetadataResult::ok);
  EXPECT_EQ(text("game_metadata.devid"), "studio");
  // Only at the very start: elsewhere it is part of the line.
  EXPECT_EQ(load(std::string(k_required) + "\xEF\xBB\xBFicon=x.png\n"), MetadataResult::ok);
  EXPECT_TRUE(log_has_message(log_drain(), "Unknown game metadata key '\xEF\xBB\xBFicon', ignoring"));
}

TEST_F(MetadataTest, OrientationRowsFollowTheOrientation) {
  struct Case {
    const char* orientation;
    const char* current;
    int32_t both;
  } cases[] = {
      {"portrait,landscape", "portrait", 1},
      {"landscape,portrait", "landscape", 1},
      {"portrait", "portrait", 0},
      {"landscape", "landscape", 0},
      {"Portrait,Landscape", "Portrait,Landscape", 0},
  };
  for (const Case& c : cases) {
    ASSERT_EQ(load(std::string(k_required) + "orientation=" + c.orientation + "\n"), MetadataResult::ok);
    // The derived orientation rows are filled by this separate call after a successful load, and
    // they remain locked.
    metadata_apply_orientation();
    EXPECT_EQ(text("game_metadata.orientation_current"), c.current) << c.orientation;
    EXPECT_EQ(text("game_metadata.orientation_on_startup"), c.current) << c.orientation;
    EXPECT_EQ(number("game_metadata.orientation_both"), c.both) << c.orientation;
    EXPECT_EQ(cvar_is_locked("game_metadata.orientation_current"), 1);
    EXPECT_EQ(cvar_is_locked("game_metadata.orientation_both"), 1);
  }
}

}  // namespace
