// Console variable registry: a newest-first list of defined variables, a
// newest-first list of pending values for names not yet defined (indexed by
// name, since a cvars file may hold many thousands of them), and one
// listener. One mutex guards all of it; the listener is always called after
// the mutex is released, since it calls into Ruby.
// Logs on "Engine". Reads files through vfs.
#include "engine/core/cvar.h"

#include <SDL.h>

#include <cctype>
#include <cstdlib>
#include <cstring>
#include <mutex>
#include <string_view>
#include <unordered_map>
#include <vector>

#include "engine/core/log.h"
#include "engine/core/util.h"
#include "engine/core/vfs.h"

namespace {

// `prev` is never null (it is the sentinel or another entry), so unlinking needs no special case
// for the head.
struct CvarPending {
  char* name;
  char* value;
  CvarPending* prev;
  CvarPending* next;
};

struct CvarRegistry {
  std::mutex mutex;
  CvarNode* head = nullptr;
  CvarPending sentinel{};  // sentinel.next is the newest pending entry
  // The keys view each entry's own name, so an entry has to leave the map before that name is
  // freed, as unlink_pending_locked does.
  std::unordered_map<std::string_view, CvarPending*> pending_by_name;  // keys point into the entries
  CvarListener listener = nullptr;
  void* listener_user = nullptr;
};

CvarRegistry g_cvars;

const char* const k_type_names[] = {nullptr, "string", "int", "uint", "float", "bool"};

bool valid_type(CvarType type) { return type >= CVAR_STRING && type <= CVAR_BOOL; }

char* copy_text(const char* text) {
  char* copy = SDL_strdup(text);
  if (!copy) SDL_OutOfMemory();
  return copy;
}

// A name defined twice is found in its newest node, which shadows the older one.
CvarNode* find_node_locked(const char* name) {
  for (CvarNode* node = g_cvars.head; node; node = node->next)
    if (std::strcmp(node->name, name) == 0) return node;
  return nullptr;
}

CvarPending* find_pending_locked(const char* name) {
  auto it = g_cvars.pending_by_name.find(std::string_view(name));
  return it == g_cvars.pending_by_name.end() ? nullptr : it->second;
}

// Needs the mutex held. Erasing the map entry comes before freeing the name its key points into.
void unlink_pending_locked(CvarPending* p) {
  g_cvars.pending_by_name.erase(std::string_view(p->name));
  p->prev->next = p->next;
  if (p->next) p->next->prev = p->prev;
  SDL_free(p->name);
  SDL_free(p->value);
  SDL_free(p);
}

// Numeric storage is read by its owner without the mutex: store with one
// atomic 32-bit write so such a read never sees a torn or racing value.
void store32(void* storage, uint32_t bits) {
  __atomic_store_n(static_cast<uint32_t*>(storage), bits, __ATOMIC_RELAXED);
}

uint32_t load32(const void* storage) {
  return __atomic_load_n(static_cast<const uint32_t*>(storage), __ATOMIC_RELAXED);
}

// Returns 0 on null input, a locked node, a failed string copy or an unknown type. A new string is
// copied before the old one is freed, so a failed copy keeps the old value.
int assign_locked(CvarNode* node, const char* text) {
  if (!node || !text) return 0;
  if (node->locked) {
    log_errorf("Engine", "Refusing to set locked cvar '%s' to '%s'", node->name, text);
    return 0;
  }
  switch (node->type) {
    case CVAR_STRING: {
      char* copy = copy_text(text);
      if (!copy) return 0;
      char** slot = static_cast<char**>(node->storage);
      SDL_free(*slot);
      *slot = copy;
      return 1;
    }
    case CVAR_INT:
    case CVAR_BOOL: {
      // Int and bool share the int32 bit pattern; a bool stores only 0 or 1.
      int32_t v = node->type == CVAR_INT ? cvar_parse_int(text) : cvar_parse_bool(text);
      uint32_t bits;
      std::memcpy(&bits, &v, 4);
      store32(node->storage, bits);
      return 1;
    }
    case CVAR_UINT:
      store32(node->storage, cvar_parse_uint(text));
      return 1;
    case CVAR_FLOAT: {
      float f = cvar_parse_float(text);
      uint32_t bits;
      std::memcpy(&bits, &f, 4);
      store32(node->storage, bits);
      return 1;
    }
    default:
      return 0;
  }
}

// A set by name with the mutex held: the newest node, or a pending value.
int set_by_name_locked(const char* name, const char* text) {
  if (CvarNode* node = find_node_locked(name)) {
    log_spamf("Engine", "Setting cvar '%s' to '%s'.", name, text);
    return assign_locked(node, text);
  }
  if (CvarPending* p = find_pending_locked(name)) {
    char* value = copy_text(text);
    if (!value) return 0;
    SDL_free(p->value);
    p->value = value;
  } else {
    // Name and value are copied in turn; if any allocation fails, everything taken so far is freed
    // and nothing is linked.
    auto* p2 = static_cast<CvarPending*>(SDL_calloc(1, sizeof(CvarPending)));
    char* n = p2 ? SDL_strdup(name) : nullptr;
    char* v = n ? SDL_strdup(text) : nullptr;
    if (!v) {
      SDL_free(n);
      SDL_free(p2);
      SDL_OutOfMemory();
      return 0;
    }
    p2->name = n;
    p2->value = v;
    g_cvars.pending_by_name.emplace(std::string_view(p2->name), p2);
    p2->prev = &g_cvars.sentinel;
    p2->next = g_cvars.sentinel.next;
    if (p2->next) p2->next->prev = p2;
    g_cvars.sentinel.next = p2;
  }
  log_spamf("Engine", "Marked unregistered cvar '%s' (value '%s') as pending.", name, text);
  return 1;
}

// Base-10 digits after optional blanks and a sign, as the C library reads
// them. The magnitude saturates just above 2^32, which is all the 32-bit
// conversions need to tell overflow apart.
struct ParsedInteger {
  bool negative;
  uint64_t magnitude;
};

// For example, "  -42x" gives negative 42 and stops at 'x', and "" gives 0. The cap is 2^32 + 1,
// so magnitude * 10 never overflows 64 bits.
ParsedInteger parse_decimal(const char* text) {
  ParsedInteger r{false, 0};
  if (!text) return r;
  const unsigned char* s = reinterpret_cast<const unsigned char*>(text);
  while (std::isspace(*s)) ++s;
  if (*s == '+' || *s == '-') {
    r.negative = *s == '-';
    ++s;
  }
  constexpr uint64_t cap = (uint64_t{1} << 32) + 1;
  while (*s >= '0' && *s <= '9') {
    r.magnitude = r.magnitude * 10 + (*s - '0');
    if (r.magnitude > cap) r.magnitude = cap;
    ++s;
  }
  return r;
}

}  // namespace

const char* cvar_type_name(CvarType type) { return valid_type(type) ? k_type_names[type] : nullptr; }

int32_t cvar_parse_int(const char* text) {
  ParsedInteger p = parse_decimal(text);
  // "-2147483648" gives INT32_MIN exactly, "-5000000000" saturates to INT32_MIN, and "3000000000"
  // to INT32_MAX.
  if (p.negative) return p.magnitude >= 2147483648u ? INT32_MIN : -static_cast<int32_t>(p.magnitude);
  return p.magnitude > 2147483647u ? INT32_MAX : static_cast<int32_t>(p.magnitude);
}

uint32_t cvar_parse_uint(const char* text) {
  ParsedInteger p = parse_decimal(text);
  // A negative value wraps as unsigned: "-1" gives 4294967295. Anything past UINT32_MAX, either
  // sign, gives UINT32_MAX.
  if (p.magnitude > UINT32_MAX) return UINT32_MAX;
  uint32_t m = static_cast<uint32_t>(p.magnitude);
  return p.negative ? 0u - m : m;
}

float cvar_parse_float(const char* text) {
  if (!text) return 0.0f;
  // Text strtod cannot read gives 0.
  return static_cast<float>(std::strtod(text, nullptr));
}

int32_t cvar_parse_bool(const char* text) {
  if (!text) return 0;
  // "true" in any case gives 1; any other text counts by its integer, so "false" and "yes" both
  // give 0.
  if (SDL_strcasecmp(text, "true") == 0) return 1;
  return cvar_parse_int(text) != 0 ? 1 : 0;
}

// There is nothing to set up: the registry is a static object.
int cvar_init() { return 1; }

// String storage is freed and set to null so its owner is not left with a dangling pointer;
// numeric storage stays as it was.
void cvar_shutdown() {
  std::lock_guard lock(g_cvars.mutex);
  CvarNode* node = g_cvars.head;
  while (node) {
    CvarNode* next = node->next;
    if (node->type == CVAR_STRING) {
      char** slot = static_cast<char**>(node->storage);
      SDL_free(*slot);
      *slot = nullptr;
    }
    SDL_free(node->name);
    SDL_free(node->description);
    SDL_free(node);
    node = next;
  }
  g_cvars.head = nullptr;
  while (g_cvars.sentinel.next) unlink_pending_locked(g_cvars.sentinel.next);
  g_cvars.listener = nullptr;
  g_cvars.listener_user = nullptr;
}

int cvar_define(const char* name, CvarType type, const char* description, void* storage,
                const char* default_text) {
  if (!name || !default_text) return 0;
  auto* node = static_cast<CvarNode*>(SDL_calloc(1, sizeof(CvarNode)));
  if (!node) {
    SDL_OutOfMemory();
    return 0;
  }
  node->name = SDL_strdup(name);
  // The description is copied only when the name copy succeeded, so one null check covers both
  // allocations.
  node->description = node->name ? SDL_strdup(description ? description : "") : nullptr;
  if (!node->description) {
    SDL_free(node->name);
    SDL_free(node);
    SDL_OutOfMemory();
    return 0;
  }
  node->type = type;
  // Without storage from the caller, the value lives in the node itself.
  node->storage = storage ? storage : node->own;

  CvarListener listener;
  void* listener_user;
  {
    std::lock_guard lock(g_cvars.mutex);
    CvarPending* pending = find_pending_locked(name);
    // A value set before the definition wins over the default and is consumed. If the assignment
    // fails, the node is freed and the pending value stays.
    const char* initial = pending ? pending->value : default_text;
    if (!assign_locked(node, initial)) {
      SDL_free(node->name);
      SDL_free(node->description);
      SDL_free(node);
      return 0;
    }
    // Pushed at the head: a redefined name shadows the older node, and both remain until
    // cvar_shutdown.
    node->next = g_cvars.head;
    g_cvars.head = node;
    log_spamf("Engine", "Registered cvar \"%s\" (\"%s\") [%s value: \"%s\"]", node->name, node->description,
              pending ? "pending" : "default", initial);
    if (pending) unlink_pending_locked(pending);
    // The listener is copied under the lock and called after it is released.
    listener = g_cvars.listener;
    listener_user = g_cvars.listener_user;
  }
  // Nodes live until cvar_shutdown, so name and description stay valid here.
  if (listener) listener(listener_user, node->name, node->description, node->type);
  return 1;
}

int cvar_define_string(const char* name, const char* description, char** storage, const char* default_value) {
  return cvar_define(name, CVAR_STRING, description, storage, default_value);
}

int cvar_define_int(const char* name, const char* description, int32_t* storage, int32_t default_value) {
  char text[64];
  // Numeric defaults go through text and the same parser as every other set; INT32_MIN prints as
  // "-2147483648" and reads back exactly.
  SDL_snprintf(text, sizeof text, "%d", default_value);
  return cvar_define(name, CVAR_INT, description, storage, text);
}

int cvar_define_uint(const char* name, const char* description, uint32_t* storage, uint32_t default_value) {
  char text[64];
  SDL_snprintf(text, sizeof text, "%u", default_value);
  return cvar_define(name, CVAR_UINT, description, storage, text);
}

int cvar_define_bool(const char* name, const char* description, int32_t* storage, bool default_value) {
  return cvar_define(name, CVAR_BOOL, description, storage, default_value ? "true" : "false");
}

int cvar_assign(CvarNode* node, const char* text) {
  std::lock_guard lock(g_cvars.mutex);
  return assign_locked(node, text);
}

int cvar_set_by_name(const char* name, const char* text) {
  if (!name || !text) return 0;
  std::lock_guard lock(g_cvars.mutex);
  return set_by_name_locked(name, text);
}

// Sets the newest node regardless of its lock and leaves it locked afterwards, whatever it was
// before. A name not yet defined only gets a pending value, and no lock.
int cvar_set_locked_by_name(const char* name, const char* text) {
  if (!name || !text) return 0;
  std::lock_guard lock(g_cvars.mutex);
  CvarNode* node = find_node_locked(name);
  if (node) node->locked = 0;
  int result = set_by_name_locked(name, text);
  if (node) node->locked = 1;
  return result;
}

static int set_lock_flag(const char* name, uint32_t locked) {
  if (!name) return 0;
  std::lock_guard lock(g_cvars.mutex);
  CvarNode* node = find_node_locked(name);
  if (!node) return 0;
  node->locked = locked;
  return 1;
}

int cvar_lock(const char* name) { return set_lock_flag(name, 1); }
int cvar_unlock(const char* name) { return set_lock_flag(name, 0); }

int cvar_is_locked(const char* name) {
  if (!name) return 0;
  std::lock_guard lock(g_cvars.mutex);
  CvarNode* node = find_node_locked(name);
  return node ? static_cast<int>(node->locked) : 0;
}

// The pointer stays valid until cvar_shutdown, since nodes are never freed earlier; a missing name
// leaves the type at 0.
void* cvar_lookup(const char* name, CvarType* out_type, const char** out_description) {
  if (out_type) *out_type = 0;
  if (out_description) *out_description = nullptr;
  if (!name) return nullptr;
  std::lock_guard lock(g_cvars.mutex);
  CvarNode* node = find_node_locked(name);
  if (!node) return nullptr;
  if (out_type) *out_type = node->type;
  if (out_description) *out_description = node->description;
  return node->storage;
}

int cvar_read(const char* name, CvarType* out_type, CvarValue* out_value) {
  if (out_type) *out_type = 0;
  if (out_value) out_value->str = nullptr;
  if (!name) return 0;
  std::lock_guard lock(g_cvars.mutex);
  CvarNode* node = find_node_locked(name);
  if (!node) return 0;
  if (out_type) *out_type = node->type;
  if (out_value) {
    if (node->type == CVAR_STRING) {
      const char* s = *static_cast<char**>(node->storage);
      // The string is copied under the lock, and the caller frees the copy.
      out_value->str = s ? SDL_strdup(s) : nullptr;
    } else {
      uint32_t bits = load32(node->storage);
      // Numeric types fill the first four bytes of the value with the stored bits.
      std::memcpy(out_value, &bits, 4);
    }
  }
  return 1;
}

char* cvar_string_copy(const char* name) {
  CvarType type = 0;
  CvarValue value{};
  if (!cvar_read(name, &type, &value)) return nullptr;
  // For other types `str` holds numeric bits, so nothing is returned.
  return type == CVAR_STRING ? value.str : nullptr;
}

// The defined nodes are gathered under the lock and replayed to the new listener after release. A
// null callback clears the listener and replays nothing.
void cvar_set_listener(CvarListener callback, void* user) {
  std::vector<const CvarNode*> nodes;
  {
    std::lock_guard lock(g_cvars.mutex);
    g_cvars.listener = callback;
    g_cvars.listener_user = user;
    if (!callback) return;
    for (CvarNode* node = g_cvars.head; node; node = node->next) nodes.push_back(node);
  }
  // These pointers stay valid without the lock because nodes live until cvar_shutdown.
  for (const CvarNode* node : nodes) callback(user, node->name, node->description, node->type);
}

void cvar_load_file(const char* path) {
  size_t count = 0;
  char** lines = vfs_read_lines(path, &count);
  if (!lines) return;
  log_debugf("Engine", "Loading cvars from file '%s' ...", path);
  for (size_t i = 0; i < count; ++i) {
    char* key = nullptr;
    char* value = nullptr;
    unsigned line_number = static_cast<unsigned>(i + 1);
    // A UTF-8 byte order mark is stripped only from the first line.
    char* text = i == 0 ? util_skip_utf8_bom(lines[i]) : lines[i];
    if (!util_parse_key_value(text, &key, &value)) {
      log_warnf("Engine", "%s: invalid data on line %u, ignored", path, line_number);
      continue;
    }
    // A line that parses but yields no key is skipped without a warning.
    if (!key) continue;
    log_debugf("Engine", "File '%s' line %d setting cvar '%s' to '%s'", path, static_cast<int>(line_number), key,
               value);
    // Names not yet defined become pending values and apply at their definition; locked variables
    // refuse the line and log it.
    cvar_set_by_name(key, value);
  }
  log_debugf("Engine", "File '%s' complete", path);
  vfs_free_lines(lines);
}
