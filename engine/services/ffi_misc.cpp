#include <mruby.h>
#include <mruby/array.h>
#include <mruby/hash.h>
#include <mruby/string.h>

#include <SDL.h>

#include <cstring>

#include "engine/core/cvar.h"
#include "engine/core/log.h"
#include "engine/core/util.h"
#include "engine/core/vfs.h"
#include "engine/input_audio/ffi_input.h"
#include "engine/platform/local_ip.h"
#include "engine/services/ffi_formats.h"
#include "engine/services/ffi_http.h"
#include "engine/render/ffi_render_natives.h"
#include "engine/services/clipboard.h"
#include "engine/services/ffi_misc.h"
#include "engine/services/ffi_register.h"
#include "engine/services/ffi_support.h"
#include "engine/services/uuid.h"

namespace {

constexpr const char* k_controller_mappings_file = "user_controller_mappings.txt";

// Type names accepted by cvar_register, compared exactly.
struct CvarTypeRow {
  const char* name;
  CvarType type;
};
constexpr CvarTypeRow k_cvar_types[] = {
    {"string", CVAR_STRING}, {"int", CVAR_INT}, {"uint", CVAR_UINT}, {"float", CVAR_FLOAT}, {"bool", CVAR_BOOL},
};

// get_thermal_state -> nil (no thermal reports here)
mrb_value misc_get_thermal_state(mrb_state* mrb, mrb_value self) {
  mrb_get_args(mrb, "");
  return mrb_nil_value();
}

// getclipboard -> the clipboard text, "" when there is none
mrb_value misc_getclipboard(mrb_state* mrb, mrb_value self) {
  mrb_get_args(mrb, "");
  char* text = clipboard_get_text();
  return ffi_str_take_sdl(mrb, text, text ? std::strlen(text) : 0);
}

// setclipboard(text) -> true when SDL took it
mrb_value misc_setclipboard(mrb_state* mrb, mrb_value self) {
  const char* text = nullptr;
  mrb_get_args(mrb, "z", &text);
  return mrb_bool_value(clipboard_set_text(text));
}

// add_controller_config(mapping) -> nil; the mapping goes to SDL and is
// appended to the user's mapping file under the base directory. A mapping
// holding a line break is refused: it would add lines of its own to the file.
mrb_value misc_add_controller_config(mrb_state* mrb, mrb_value self) {
  const char* mapping = nullptr;
  mrb_get_args(mrb, "z", &mapping);
  if (std::strpbrk(mapping, "\r\n")) {
    log_errorf("Engine", "Refusing a controller mapping that holds a line break.");
    return mrb_nil_value();
  }
  // The file keeps every mapping given (SDL skips lines it cannot use when
  // it reads the file); a refusal is worth a line in the log.
  if (SDL_GameControllerAddMapping(mapping) < 0) {
    log_errorf("Engine", "SDL refused the controller mapping '%s': %s", mapping, SDL_GetError());
  }
  if (char* line = util_asprintf("%s%s", mapping, "\r\n")) {
    vfs_save_file(1, ffi_registry.base_dir, k_controller_mappings_file, line, std::strlen(line));
    SDL_free(line);
  }
  return mrb_nil_value();
}

// get_local_ip_address -> String or nil
mrb_value misc_get_local_ip_address(mrb_state* mrb, mrb_value self) {
  mrb_get_args(mrb, "");
  char address[64] = {};
  if (!http_client_get_local_ip(address, sizeof address)) return mrb_nil_value();
  return mrb_str_new_cstr(mrb, address);
}

// device_size -> [] (no fixed device here)
mrb_value misc_device_size(mrb_state* mrb, mrb_value self) {
  mrb_get_args(mrb, "");
  return mrb_ary_new(mrb);
}

// Logs `text` one line at a time, each line with the real prefix, so a line
// break in a game's text cannot forge a line of its own. CR LF, CR and LF each
// end a line; a final line break adds no empty line. Line breaks in the
// channel name become blanks.
void log_lines(const char* channel, LogLevel level, const char* text) {
  char* channel_copy = SDL_strdup(channel);
  char* copy = SDL_strdup(text);
  if (!channel_copy || !copy) {
    SDL_free(channel_copy);
    SDL_free(copy);
    return;
  }
  for (char* c = channel_copy; *c; ++c) {
    if (*c == '\r' || *c == '\n') *c = ' ';
  }
  char* line = copy;
  for (;;) {
    char* end = line + std::strcspn(line, "\r\n");
    const bool last = *end == '\0';
    char* next = end;
    if (!last) next += (end[0] == '\r' && end[1] == '\n') ? 2 : 1;
    *end = '\0';
    if (!last || line != end || line == copy) log_message(channel_copy, level, line);
    if (last) break;
    line = next;
  }
  SDL_free(copy);
  SDL_free(channel_copy);
}

// log(subsystem or nil, level, message or nil) -> nil
mrb_value misc_log(mrb_state* mrb, mrb_value self) {
  const char* channel = nullptr;
  mrb_int level = 0;
  const char* message = nullptr;
  mrb_get_args(mrb, "z!iz!", &channel, &level, &message);
  if (!channel) channel = "Game";
  if (std::strpbrk(channel, "\r\n") || (message && std::strpbrk(message, "\r\n"))) {
    log_lines(channel, static_cast<LogLevel>(level), message ? message : "(null)");
  } else {
    log_message(channel, static_cast<LogLevel>(level), message);
  }
  return mrb_nil_value();
}

// cvar_register(name, description, type name, value text) -> true or false
mrb_value misc_cvar_register(mrb_state* mrb, mrb_value self) {
  const char* name = nullptr;
  const char* description = nullptr;
  const char* type_name = nullptr;
  const char* value = nullptr;
  mrb_get_args(mrb, "zzzz", &name, &description, &type_name, &value);
  for (const CvarTypeRow& row : k_cvar_types) {
    if (std::strcmp(row.name, type_name) == 0)
      return mrb_bool_value(cvar_define(name, row.type, description, nullptr, value) != 0);
  }
  log_errorf("Engine",
             "Can't register cvar '%s' with unknown type '%s' (try 'string', 'int', 'uint', 'float', or 'bool').",
             name, type_name);
  return mrb_false_value();
}

// cvar_get(name) -> the value by the variable's type, nil when undefined
mrb_value misc_cvar_get(mrb_state* mrb, mrb_value self) {
  const char* name = nullptr;
  mrb_get_args(mrb, "z", &name);
  CvarType type = 0;
  CvarValue value{};
  if (!cvar_read(name, &type, &value)) return mrb_nil_value();
  switch (type) {
    case CVAR_STRING: return ffi_str_take_sdl(mrb, value.str, value.str ? std::strlen(value.str) : 0);
    case CVAR_INT: return mrb_int_value(mrb, value.i);
    case CVAR_UINT: return mrb_int_value(mrb, static_cast<mrb_int>(value.u));
    case CVAR_FLOAT: return mrb_float_value(mrb, static_cast<mrb_float>(value.f));
    case CVAR_BOOL: return mrb_bool_value(value.i != 0);
    default: return mrb_nil_value();
  }
}

// cvar_set(name, value text) -> true when the set took
mrb_value misc_cvar_set(mrb_state* mrb, mrb_value self) {
  const char* name = nullptr;
  const char* value = nullptr;
  mrb_get_args(mrb, "zz", &name, &value);
  return mrb_bool_value(cvar_set_by_name(name, value) != 0);
}

// cvar_islocked(name) -> true or false (false when undefined)
mrb_value misc_cvar_islocked(mrb_state* mrb, mrb_value self) {
  const char* name = nullptr;
  mrb_get_args(mrb, "z", &name);
  return mrb_bool_value(cvar_is_locked(name) != 0);
}

// touch_enabled? -> false
mrb_value misc_touch_enabled_p(mrb_state* mrb, mrb_value self) {
  mrb_get_args(mrb, "");
  return mrb_false_value();
}

// get_locale -> the first preferred locale's language code, nil without one
mrb_value misc_get_locale(mrb_state* mrb, mrb_value self) {
  mrb_get_args(mrb, "");
  SDL_Locale* locales = SDL_GetPreferredLocales();
  if (!locales) return mrb_nil_value();
  if (!locales[0].language) {
    SDL_free(locales);
    return mrb_nil_value();
  }
  char* language = SDL_strdup(locales[0].language);
  SDL_free(locales);
  return ffi_str_take_sdl(mrb, language, language ? std::strlen(language) : 0);
}

// android_get_sharedPreferences(any) -> nil
mrb_value misc_android_get_shared_preferences(mrb_state* mrb, mrb_value self) {
  mrb_value ignored;
  mrb_get_args(mrb, "o", &ignored);
  return mrb_nil_value();
}

// ios_get_standardUserDefaults(any) -> {}
mrb_value misc_ios_get_standard_user_defaults(mrb_state* mrb, mrb_value self) {
  mrb_value ignored;
  mrb_get_args(mrb, "o", &ignored);
  return mrb_hash_new(mrb);
}

// request_quit_fatal(any) -> nil; nothing to ask for here
mrb_value misc_request_quit_fatal(mrb_state* mrb, mrb_value self) {
  mrb_value ignored;
  mrb_get_args(mrb, "o", &ignored);
  return mrb_nil_value();
}

// create_uuid -> "xxxxxxxx-xxxx-4xxx-[89ab]xxx-xxxxxxxxxxxx"
mrb_value misc_create_uuid(mrb_state* mrb, mrb_value self) {
  mrb_get_args(mrb, "");
  char text[UUID_TEXT_LENGTH + 1];
  uuid_create(text);
  return mrb_str_new(mrb, text, UUID_TEXT_LENGTH);
}

// say(text) -> nil; no speech here
mrb_value misc_say(mrb_state* mrb, mrb_value self) {
  const char* text = nullptr;
  mrb_get_args(mrb, "z", &text);
  return mrb_nil_value();
}

// The class's natives in their fixed order. The ones that belong to other
// modules are defined by those modules at their place in ffi_misc_define.
const FfiNativeRow k_status_rows[] = {
    {"get_thermal_state", misc_get_thermal_state, MRB_ARGS_NONE()},
    {"calcstringbox", ffi_misc_calcstringbox, MRB_ARGS_REQ(3)},
    {"calcspritebox", ffi_misc_calcspritebox, MRB_ARGS_REQ(1)},
};
const FfiNativeRow k_clipboard_rows[] = {
    {"getclipboard", misc_getclipboard, MRB_ARGS_NONE()},
    {"setclipboard", misc_setclipboard, MRB_ARGS_REQ(1)},
};
const FfiNativeRow k_mapping_rows[] = {
    {"add_controller_config", misc_add_controller_config, MRB_ARGS_REQ(1)},
};
const FfiNativeRow k_device_rows[] = {
    {"get_local_ip_address", misc_get_local_ip_address, MRB_ARGS_NONE()},
    {"device_size", misc_device_size, MRB_ARGS_NONE()},
};
const FfiNativeRow k_service_rows[] = {
    {"log", misc_log, MRB_ARGS_REQ(3)},
    {"cvar_register", misc_cvar_register, MRB_ARGS_REQ(4)},
    {"cvar_get", misc_cvar_get, MRB_ARGS_REQ(1)},
    {"cvar_set", misc_cvar_set, MRB_ARGS_REQ(2)},
    {"cvar_islocked", misc_cvar_islocked, MRB_ARGS_REQ(1)},
    {"touch_enabled?", misc_touch_enabled_p, MRB_ARGS_NONE()},
    {"get_locale", misc_get_locale, MRB_ARGS_NONE()},
    {"android_get_sharedPreferences", misc_android_get_shared_preferences, MRB_ARGS_REQ(1)},
    {"ios_get_standardUserDefaults", misc_ios_get_standard_user_defaults, MRB_ARGS_REQ(1)},
    {"request_quit_fatal", misc_request_quit_fatal, MRB_ARGS_REQ(1)},
    {"create_uuid", misc_create_uuid, MRB_ARGS_NONE()},
    {"say", misc_say, MRB_ARGS_REQ(1)},
};

}  // namespace

void ffi_misc_define(mrb_state* mrb, RClass* misc_class) {
  ffi_define_rows(mrb, misc_class, k_status_rows);
  ffi_define_rows(mrb, misc_class, k_clipboard_rows);
  ffi_input_define_close_raw_joystick(mrb, misc_class);
  ffi_define_rows(mrb, misc_class, k_mapping_rows);
  ffi_input_define_convert_rawjoystick(mrb, misc_class);
  ffi_formats_define(mrb, misc_class);  // parse_xml_file, parse_xml, parse_json_file, parse_json
  ffi_http_define(mrb, misc_class);  // http_get, http_head, http_post, http_post_body, http_put, http_respond
  ffi_define_rows(mrb, misc_class, k_device_rows);
  ffi_httpserver_define(mrb, misc_class);
  ffi_define_rows(mrb, misc_class, k_service_rows);
}
