// Game metadata: the row table, its definition as locked console variables,
// the loader of metadata/game_metadata.txt and the derived orientation rows.
// Logs on "Engine". Reads the file through vfs.
#include "engine/core/metadata.h"

#include <SDL.h>

#include <cstring>

#include "engine/core/log.h"
#include "engine/core/util.h"
#include "engine/core/vfs.h"

// The storage behind every row: each row's cvar writes its value into the field of this struct
// that the row points at.
GameMetadata game_metadata;

namespace {

// Row order is fixed, since k_file_keys refers to rows by index (devid is 0, gameid 2, orientation
// 18, orientation_current 27). Each default_text is both the cvar's initial value and what
// metadata_load restores before reading the file. Rows that have no file key, such as deployment,
// remote_hotload and the three derived orientation rows, keep their defaults after a load unless
// something else sets them.
const GameMetadataRow k_rows[GAME_METADATA_ROW_COUNT] = {
    {"game_metadata.devid", CVAR_STRING, "Developer ID (simple identifier)", &game_metadata.devid, "quillbrook"},
    {"game_metadata.devtitle", CVAR_STRING, "Actual developer name", &game_metadata.devtitle, "Quillbrook LLC"},
    {"game_metadata.gameid", CVAR_STRING, "Game ID (simple identifier)", &game_metadata.gameid, "hello-SDL"},
    {"game_metadata.gametitle", CVAR_STRING, "Actual game name", &game_metadata.gametitle,
     "Update metadata/game_metadata.txt in your mygame directory to change this title."},
    {"game_metadata.version", CVAR_STRING, "Game's version number", &game_metadata.version, "1.0"},
    {"game_metadata.icon", CVAR_STRING, "Game's icon filename", &game_metadata.icon, "metadata/icon.png"},
    {"game_metadata.readme", CVAR_STRING, "Game's README filename", &game_metadata.readme, ""},
    {"game_metadata.deployment", CVAR_BOOL, "True if this is a production build", &game_metadata.deployment, "false"},
    {"game_metadata.compile_ruby", CVAR_BOOL, "True if production builds cook Ruby source code",
     &game_metadata.compile_ruby, "false"},
    {"game_metadata.packageid", CVAR_STRING, "Package ID in reverse-domain format", &game_metadata.packageid, ""},
    {"game_metadata.vrmode", CVAR_INT, "VR mode", &game_metadata.vrmode, "0"},
    {"game_metadata.hd", CVAR_BOOL, "True if HD rendering is enabled.", &game_metadata.hd, "false"},
    {"game_metadata.allscreen", CVAR_BOOL,
     "True removes the letterbox, allowing rendering outside of the 16:9 safe area. hd must be true for this to be "
     "respected.",
     &game_metadata.allscreen, "false"},
    {"game_metadata.hd_letterbox", CVAR_BOOL,
     "0 = Removes letterbox allowing you to see things rendered outside of the screen. 1 = Renders letterbox.",
     &game_metadata.hd_letterbox, "true"},
    {"game_metadata.hd_max_scale", CVAR_INT, "Provides the maximum scale allowed 16:9 safe area for game.",
     &game_metadata.hd_max_scale, "0"},
    {"game_metadata.allscreen_max_scale", CVAR_INT, "Provides the maximum scale allowed 16:9 safe area for game.",
     &game_metadata.allscreen_max_scale, "100"},
    {"game_metadata.scale_quality", CVAR_INT,
     "Defines the render scale quality for sprites. scale_quality=0 (default) is nearest neighbor, scalequality=1 is "
     "linear, scalequality=2 is antialiased.",
     &game_metadata.scale_quality, "0"},
    {"game_metadata.highdpi", CVAR_BOOL, "True if the game should be rendered with high DPI.", &game_metadata.highdpi,
     "false"},
    {"game_metadata.orientation", CVAR_STRING,
     "Valid values are landscape, or portrait. You can provide both values seperated by a comma if you want to "
     "support both orientations. The value first in the list will be the starting/default orientation.",
     &game_metadata.orientation, "landscape"},
    {"game_metadata.sprites_directory", CVAR_STRING,
     "The directory that is searched recursively for texture atlases.", &game_metadata.sprites_directory, "sprites"},
    {"game_metadata.remote_hotload", CVAR_BOOL, "True if remote hotloading should be enabled in build.",
     &game_metadata.remote_hotload, "false"},
    {"game_metadata.ignore_directories", CVAR_STRING,
     "A comma delimited list of directories that should be ignored during the publishing process (eg: "
     "ignore_directories=tmp,saves,dev,assets). IMPORTANT: Any directory that matches the ignore list will be "
     "ignored REGARDLESS OF HIERARCHY.",
     &game_metadata.ignore_directories, ""},
    {"game_metadata.ignore_directories_recursively", CVAR_BOOL,
     "True if the list of ignored directories should be applied recursively to child directories (default value is "
     "false).",
     &game_metadata.ignore_directories_recursively, "false"},
    {"game_metadata.orientation_android", CVAR_STRING,
     "Override for orientation of game for Android. If provided, this value will be used for the orientation on "
     "Android (overrides the value provided in orientation=VALUE).",
     &game_metadata.orientation_android, ""},
    {"game_metadata.orientation_ios", CVAR_STRING,
     "Override for orientation of game for iOS. If provided, this value will be used for the orientation on iOS "
     "(overrides the value provided in orientation=VALUE).",
     &game_metadata.orientation_ios, ""},
    {"game_metadata.orientation_both", CVAR_BOOL, "Internal flag denoting whether or not both landscape and portrait is supported.",
     &game_metadata.orientation_both, "false"},
    {"game_metadata.orientation_on_startup", CVAR_STRING,
     "The orientation of the game when it start up. If orientation is set to \"landspape,portrait\", then the value "
     "will be \"landscape\".",
     &game_metadata.orientation_on_startup, "landscape"},
    {"game_metadata.orientation_current", CVAR_STRING,
     "Used to store the current game orientation. This value can change dynamically if the value of is "
     "orientation=landscape,portrait|landscape,portrait, or if $qbk.toggle_orientation is explicitly invoked.",
     &game_metadata.orientation_current, "landscape"},
};

// What the file may set: the file key's row and, for required keys, its bit.
struct FileKey {
  const char* key;
  // Index into k_rows, so inserting or reordering rows there means updating every entry below.
  int row;
  // A distinct power of two for each required key (1, 2, 4, 8, 16), or 0 for an optional one;
  // metadata_load ORs these into `seen`.
  unsigned required_bit;
  bool names_a_path;  // the value becomes a file or directory name
};

// Looked up case-insensitively, so "GameID=x" sets row 2; only gameid has names_a_path set.
const FileKey k_file_keys[] = {
    {"devid", 0, 1, false},
    {"devtitle", 1, 2, false},
    {"gameid", 2, 4, true},
    {"gametitle", 3, 8, false},
    {"version", 4, 16, false},
    {"icon", 5, 0, false},
    {"readme", 6, 0, false},
    {"compile_ruby", 8, 0, false},
    {"packageid", 9, 0, false},
    {"vrmode", 10, 0, false},
    {"hd", 11, 0, false},
    {"allscreen", 12, 0, false},
    {"allscreen_max_scale", 15, 0, false},
    {"scale_quality", 16, 0, false},
    {"highdpi", 17, 0, false},
    {"orientation", 18, 0, false},
    {"orientation_android", 23, 0, false},
    {"orientation_ios", 24, 0, false},
    {"sprites_directory", 19, 0, false},
    {"hd_letterbox", 13, 0, false},
    {"hd_max_scale", 14, 0, false},
    {"ignore_directories", 21, 0, false},
    {"ignore_directories_recursively", 22, 0, false},
};

// The OR of the five required bits: 1+2+4+8+16.
constexpr unsigned k_all_required = 31;

// The game id names the log file: it must be one plain path component. (The
// titles are kept as written; only the directory name made from them is
// cleaned, by metadata_directory_name.)
bool usable_as_path_component(const char* value) {
  // Any "..", even inside a name such as "a..b", rejects the value, as does an empty one.
  if (!*value || std::strstr(value, "..")) return false;
  // Bytes from 0x80 up pass, so a UTF-8 game id is accepted; only separators, control bytes and
  // DEL are refused.
  for (const unsigned char* s = reinterpret_cast<const unsigned char*>(value); *s; ++s)
    if (*s == '/' || *s == '\\' || *s < 0x20 || *s == 0x7F) return false;
  return true;
}

// The required keys whose bits are not in `seen`, in table order and joined
// by ", " ("devtitle, version"): the text that tells the developer what to add.
struct MissingKeys {
  char names[64];  // the five required keys joined take 43 bytes
};

// For seen = 13 (devid 1, gameid 4, gametitle 8), bits 2 and 16 are clear, giving the text in the
// comment above.
MissingKeys missing_keys(unsigned seen) {
  MissingKeys out{};
  for (const FileKey& fk : k_file_keys) {
    if (!fk.required_bit || (seen & fk.required_bit)) continue;
    // `out{}` zeroes names, so the separator is added only once a first name is already there.
    if (out.names[0]) SDL_strlcat(out.names, ", ", sizeof out.names);
    SDL_strlcat(out.names, fk.key, sizeof out.names);
  }
  return out;
}

// Called on every return from metadata_load after the file was read, so no row stays open to the
// console.
void lock_all_rows() {
  for (const GameMetadataRow& row : k_rows) cvar_lock(row.name);
}

// The lines a store's publishing keys produce; true when the key is one.
bool reject_publishing_key(const char* key, unsigned line) {
  const char* store_file = nullptr;
  // The prefix test ignores case, so "Steam.appid" and "ITCHIO.user" are caught as well.
  if (SDL_strncasecmp(key, "steam.", 6) == 0) {
    log_errorf("Engine", "Steam publishing details in game_metadata.txt line %d!", static_cast<int>(line));
    store_file = "steam_metadata.txt";
  } else if (SDL_strncasecmp(key, "itchio.", 7) == 0) {
    log_errorf("Engine", "itch.io publishing details in game_metadata.txt line %d!", static_cast<int>(line));
    store_file = "itchio_metadata.txt";
  } else {
    return false;
  }
  log_errorf("Engine", "This info must be in %s or they will be published with your game!", store_file);
  log_errorf("Engine", "Quitting now so you know to FIX THIS RIGHT NOW.");
  return true;
}

}  // namespace

// Points at static storage holding GAME_METADATA_ROW_COUNT rows; the caller must not free it.
const GameMetadataRow* metadata_rows() { return k_rows; }

// Returns an SDL_strdup copy the caller SDL_frees, with separators, control bytes and DEL replaced
// by '_'. For example "My/Game" becomes "My_Game". Null, empty, "." and ".." give null, while a
// name that only contains ".." is kept.
char* metadata_directory_name(const char* title) {
  if (!title || !*title || std::strcmp(title, ".") == 0 || std::strcmp(title, "..") == 0) return nullptr;
  char* name = SDL_strdup(title);
  if (!name) return nullptr;
  for (unsigned char* s = reinterpret_cast<unsigned char*>(name); *s; ++s)
    if (*s == '/' || *s == '\\' || *s < 0x20 || *s == 0x7F) *s = '_';
  return name;
}

// Stops at the first cvar_define that fails and returns false, leaving the rows before it defined
// and locked.
bool metadata_define_cvars() {
  for (const GameMetadataRow& row : k_rows) {
    if (!cvar_define(row.name, row.type, row.description, row.storage, row.default_text)) return false;
    cvar_lock(row.name);
  }
  return true;
}

MetadataResult metadata_load(const char* path) {
  size_t count = 0;
  // An unreadable or absent file leaves every row as it was (the defaults after
  // metadata_define_cvars) and loads nothing.
  char** lines = vfs_read_lines(path, &count);
  if (!lines) {
    // Said once, so a game that forgot the file does not run under the
    // engine's own id and title without a word.
    if (vfs_exists(path))
      log_warnf("Engine", "The game metadata file '%s' could not be read: the game runs with the default metadata.",
                path);
    else
      log_warnf("Engine", "The game has no metadata file '%s': it runs with the default metadata.", path);
    return MetadataResult::failed;
  }

  // The rows stay locked throughout: each change is one unlock-set-lock.
  for (const GameMetadataRow& row : k_rows) cvar_set_locked_by_name(row.name, row.default_text);

  MetadataResult result = MetadataResult::ok;
  unsigned seen = 0;
  for (size_t i = 0; i < count; ++i) {
    // One-based, to match what an editor shows in the messages.
    unsigned line = static_cast<unsigned>(i + 1);
    char* key = nullptr;
    char* value = nullptr;
    // A byte order mark is stripped only at the start of the file.
    char* text = i == 0 ? util_skip_utf8_bom(lines[i]) : lines[i];
    if (!util_parse_key_value(text, &key, &value)) {
      log_warnf("Engine", "Invalid metadata on line %u, ignored", line);
      continue;
    }
    // A line the parser accepts without a key is skipped without a warning.
    if (!key) continue;
    // Aborts at once: values set by earlier lines stay, later lines are not read, and the caller
    // is told to quit.
    if (reject_publishing_key(key, line)) {
      vfs_free_lines(lines);
      lock_all_rows();
      return MetadataResult::must_quit;
    }
    const FileKey* match = nullptr;
    for (const FileKey& fk : k_file_keys)
      if (SDL_strcasecmp(fk.key, key) == 0) match = &fk;
    if (!match) {
      log_warnf("Engine", "Unknown game metadata key '%s', ignoring", key);
      continue;
    }
    // The bit is cleared as well as the value refused, so "gameid=ok" followed by "gameid=../x"
    // keeps "ok" as the value but still reports gameid as missing and fails the load.
    if (match->names_a_path && !usable_as_path_component(value)) {
      log_warnf("Engine", "Game metadata key '%s' on line %u cannot name a file or directory, ignoring", key, line);
      seen &= ~match->required_bit;
      continue;
    }
    cvar_set_locked_by_name(k_rows[match->row].name, value);
    seen |= match->required_bit;
  }

  // Missing keys make the result failed, but the values read are kept and the package id is still
  // derived below.
  if (seen != k_all_required) {
    log_errorf("Engine", "Metadata file does not have all required fields! Missing: %s", missing_keys(seen).names);
    result = MetadataResult::failed;
  }

  // An empty package id is built from the ids: with the defaults it becomes
  // "org.quillbrook.hello-SDL". A failed copy, format or set marks the load failed.
  char* packageid = cvar_string_copy("game_metadata.packageid");
  if (!packageid || !*packageid) {
    char* devid = cvar_string_copy("game_metadata.devid");
    char* gameid = cvar_string_copy("game_metadata.gameid");
    char* made = devid && gameid ? util_asprintf("org.%s.%s", devid, gameid) : nullptr;
    if (!made || !cvar_set_locked_by_name("game_metadata.packageid", made)) result = MetadataResult::failed;
    SDL_free(made);
    SDL_free(gameid);
    SDL_free(devid);
  }
  SDL_free(packageid);

  vfs_free_lines(lines);
  lock_all_rows();
  return result;
}

// Only the exact texts "portrait,landscape" and "landscape,portrait" count as both. Any other
// value, including "landscape, portrait" with a space, is copied unchanged as the current
// orientation with both false; "portrait" gives current "portrait". An unreadable orientation
// gives an empty current. The Android and iOS overrides are not read here.
void metadata_apply_orientation() {
  char* orientation = cvar_string_copy("game_metadata.orientation");
  const char* value = orientation ? orientation : "";
  const char* current = value;
  const char* both = "false";
  if (std::strcmp(value, "portrait,landscape") == 0) {
    current = "portrait";
    both = "true";
  } else if (std::strcmp(value, "landscape,portrait") == 0) {
    current = "landscape";
    both = "true";
  }
  cvar_set_locked_by_name("game_metadata.orientation_current", current);
  cvar_set_locked_by_name("game_metadata.orientation_both", both);
  // The startup orientation is always the same value as the current one at this point.
  cvar_set_locked_by_name("game_metadata.orientation_on_startup", current);
  SDL_free(orientation);
}
