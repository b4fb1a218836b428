// Raw joysticks opened for the controller configuration UI.
#include <mruby.h>

#include "engine/input_audio/input_joystick.h"

#include <vector>

#include "engine/core/engine_state.h"
#include "engine/core/log.h"
#include "engine/core/rt_bridge.h"
#include "engine/core/rt_call.h"
#include "engine/core/rt_symbols.h"
#include "engine/input_audio/controller.h"

namespace {

// A receiver that some pointing devices announce as a joystick.
constexpr Uint16 IGNORED_VENDOR = 0x046D;
// A device matching both this vendor and this product id is never opened raw, and the runtime
// hears nothing of it.
constexpr Uint16 IGNORED_PRODUCT = 0xC626;

// One entry per successful open, duplicates allowed. Each entry is one SDL reference and is closed
// once, by input_rawjoy_close or input_rawjoy_close_all.
std::vector<SDL_Joystick*> raw_joysticks;

const char* or_empty(const char* s) { return s ? s : ""; }

// Needs a live interpreter. The Ruby values made for the call are released from the GC arena
// afterwards.
void announce(SDL_JoystickID id, const char* name, const char* guid) {
  mrb_state* mrb = rt_bridge.interpreter;
  if (!mrb) return;
  int ai = mrb_gc_arena_save(mrb);
  mrb_value argv[3] = {mrb_int_value(mrb, id), mrb_str_new_cstr(mrb, name), mrb_str_new_cstr(mrb, guid)};
  rt_call(mrb, rt_bridge.runtime, rt_symbols.rawjoystick_connected, 3, argv);
  mrb_gc_arena_restore(mrb, ai);
}

bool held(SDL_JoystickID instance_id) {
  for (SDL_Joystick* joy : raw_joysticks) {
    if (SDL_JoystickInstanceID(joy) == instance_id) return true;
  }
  return false;
}

}  // namespace

void input_rawjoy_added(int32_t index) {
  // A negative cvar opens nothing raw. Zero opens only devices SDL cannot map as game controllers,
  // since controller_added takes those. A positive value opens every device raw, game controllers
  // included.
  int32_t c = engine_cvars.controller_config_ui;
  if (c < 0) {
    log_infof("Engine",
              "New non-controller joystick connected, but cvar_controller_config_ui is set to not configure them. "
              "Ignoring.");
    return;
  }
  if (c == 0 && SDL_IsGameController(index)) return;
  const char* index_name = or_empty(SDL_JoystickNameForIndex(index));
  Uint16 vendor = SDL_JoystickGetDeviceVendor(index);
  Uint16 product = SDL_JoystickGetDeviceProduct(index);
  bool ignore = vendor == IGNORED_VENDOR && product == IGNORED_PRODUCT;
  log_infof("Engine", "New non-controller joystick connected! idx=%d name='%s' vendor=0x%X, product=0x%X, ignore=%s",
            index, index_name, vendor, product, ignore ? "true" : "false");
  if (ignore) return;

  SDL_Joystick* joy = SDL_JoystickOpen(index);
  if (!joy) {
    log_errorf("Engine", "Failed to open joystick idx %d ('%s'): %s", index,
               or_empty(SDL_JoystickNameForIndex(index)), SDL_GetError());
    return;
  }
  const char* name = or_empty(SDL_JoystickName(joy));
  SDL_JoystickID id = SDL_JoystickInstanceID(joy);
  // A joystick without an instance id could never be found again to close, so it is closed at
  // once.
  if (id == -1) {
    log_errorf("Engine", "Failed get jid for joystick idx %d ('%s'): %s", index, name, SDL_GetError());
    SDL_JoystickClose(joy);
    return;
  }
  // 33 bytes: SDL's GUID string is 32 hex characters plus the terminator.
  char guid[33];
  SDL_JoystickGetGUIDString(SDL_JoystickGetGUID(joy), guid, sizeof guid);
  log_infof("Engine", "Opened joystick '%s': idx=%d jid=%u guid='%s'", name, index, static_cast<unsigned>(id), guid);
  // The same device opened again comes back as the same handle with one
  // more reference: keep one entry per open call so every reference closes.
  raw_joysticks.push_back(joy);
  announce(id, name, guid);
}

// Each pass closes one reference held for this id, until input_rawjoy_close finds none.
void input_rawjoy_removed(SDL_JoystickID instance_id) {
  while (input_rawjoy_close(instance_id)) {
  }
}

bool input_rawjoy_close(SDL_JoystickID instance_id) {
  // Only the first match closes, so a device opened twice needs two calls. The entry is erased
  // before the handle is closed, so the vector never holds a closed handle.
  for (size_t i = 0; i < raw_joysticks.size(); ++i) {
    if (SDL_JoystickInstanceID(raw_joysticks[i]) == instance_id) {
      SDL_Joystick* joy = raw_joysticks[i];
      raw_joysticks.erase(raw_joysticks.begin() + static_cast<std::ptrdiff_t>(i));
      SDL_JoystickClose(joy);
      return true;
    }
  }
  return false;
}

void input_rawjoy_close_all() {
  for (SDL_Joystick* joy : raw_joysticks) SDL_JoystickClose(joy);
  raw_joysticks.clear();
  raw_joysticks.shrink_to_fit();
}

int input_rawjoy_count() { return static_cast<int>(raw_joysticks.size()); }

// Only ids opened raw are converted. If the instance id is no longer among SDL's devices, every
// reference is still closed, nothing is opened and false is returned.
bool input_rawjoy_convert(SDL_JoystickID instance_id) {
  if (!held(instance_id)) return false;
  int index = -1;
  for (int i = 0, n = SDL_NumJoysticks(); i < n && index < 0; ++i) {
    if (SDL_JoystickGetDeviceInstanceID(i) == instance_id) index = i;
  }
  // Closing first would leave a device SDL cannot open as a controller deaf
  // until it is plugged in again.
  if (index >= 0 && !SDL_IsGameController(index)) {
    log_errorf("Engine", "Joystick jid %d is not recognised as a game controller; it stays open as a raw joystick.",
               static_cast<int>(instance_id));
    return false;
  }
  while (input_rawjoy_close(instance_id)) {
  }
  if (index < 0) return false;
  controller_open(index);
  return true;
}

void input_rawjoy_announce_all() {
  // The ids first, in a plain array (announcing calls Ruby, which may close
  // joysticks); a device opened more than once is announced once.
  constexpr int MAX_ANNOUNCED = 64;
  SDL_JoystickID ids[MAX_ANNOUNCED];
  int count = 0;
  for (SDL_Joystick* joy : raw_joysticks) {
    SDL_JoystickID id = SDL_JoystickInstanceID(joy);
    bool seen = false;
    for (int i = 0; i < count; ++i) seen = seen || ids[i] == id;
    // Ids past the 64th distinct one are not announced.
    if (!seen && count < MAX_ANNOUNCED) ids[count++] = id;
  }
  for (int i = 0; i < count; ++i) {
    SDL_Joystick* joy = SDL_JoystickFromInstanceID(ids[i]);
    // Rechecked for each id, as an earlier announcement may have closed this joystick through
    // Ruby.
    if (!joy || !held(ids[i])) continue;
    char guid[33];
    SDL_JoystickGetGUIDString(SDL_JoystickGetGUID(joy), guid, sizeof guid);
    announce(ids[i], or_empty(SDL_JoystickName(joy)), guid);
  }
}
