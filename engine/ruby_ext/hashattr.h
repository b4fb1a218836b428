// Hash attribute accessors: the naming rules that decide which key a
// run-time accessor reads or writes and what Hash#method_missing does with a
// call. The bindings (ffi_hashattr.cpp) define the accessors on Hash.
#pragma once
#include <cstddef>
#include <string_view>

enum class HashattrAction {
  kOriginal,       // hand the call to the original method_missing
  kDefineSetter,   // define a setter closure and call it with the argument
  kDefineGetter,   // define a getter closure and call it
};

// What Hash#method_missing does for a call of `name` with `argc` arguments.
HashattrAction hashattr_classify(std::string_view name, size_t argc, bool has_block);
// Key read by a getter named `name`: one trailing "_" is dropped (class_ -> class).
std::string_view hashattr_getter_key(std::string_view name);
// Key written by a setter named `name`: the last character is dropped (score= -> score).
std::string_view hashattr_setter_key(std::string_view name);
