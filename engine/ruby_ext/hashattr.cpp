// Hash attribute accessors: naming rules (see hashattr.h).
#include "engine/ruby_ext/hashattr.h"

HashattrAction hashattr_classify(std::string_view name, size_t argc, bool has_block) {
  if (has_block) return HashattrAction::kOriginal;
  if (argc >= 2) return HashattrAction::kOriginal;
  char last = name.empty() ? '\0' : name.back();
  if (last == '?' || last == '!') return HashattrAction::kOriginal;
  if (argc == 1) return last == '=' ? HashattrAction::kDefineSetter : HashattrAction::kOriginal;
  // No argument: a name ending in "=" is not a getter.
  if (last == '=') return HashattrAction::kOriginal;
  return HashattrAction::kDefineGetter;
}

std::string_view hashattr_getter_key(std::string_view name) {
  if (!name.empty() && name.back() == '_') name.remove_suffix(1);
  return name;
}

std::string_view hashattr_setter_key(std::string_view name) {
  if (!name.empty()) name.remove_suffix(1);
  return name;
}
