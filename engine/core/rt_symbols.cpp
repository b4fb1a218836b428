#include <mruby.h>

#include "engine/core/rt_symbols.h"

RuntimeSymbols rt_symbols;

int rt_intern_symbols(mrb_state* mrb) {
  // The literals live as long as the process, so the interpreter may keep them.
#define RT_SYM_INTERN(field, name) rt_symbols.field = mrb_intern_static(mrb, name, sizeof(name) - 1);
  RT_CALLBACK_SYMBOLS(RT_SYM_INTERN)
  RT_OUTPUT_SYMBOLS(RT_SYM_INTERN)
  RT_ATTRIBUTE_SYMBOLS(RT_SYM_INTERN)
  RT_IVAR_SYMBOLS(RT_SYM_INTERN)
  RT_AUDIO_SYMBOLS(RT_SYM_INTERN)
#undef RT_SYM_INTERN
#define RT_KEY_BOX(field) rt_symbols.key_##field = mrb_symbol_value(rt_symbols.field);
  RT_KEY_SYMBOLS(RT_KEY_BOX)
#undef RT_KEY_BOX
  return 1;
}
