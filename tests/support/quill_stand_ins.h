// Stand-ins for the engine's natives, so framework Ruby can be driven in a
// bare interpreter: FFI::File over the Hash $files, FFI::Misc logging into
// $log, MRB#parse, FFI::Draw, and a script loader that runs $files entries
// at top level the way the engine's loader does.
#pragma once
#include <string>

#include "tests/support/ruby_harness.h"

// Loads the framework image and installs the stand-ins; returns "" or the error.
std::string quill_install_stand_ins(RubyHarness& rb);

// Ruby expression creating a runtime with `argv` as the joined command line.
std::string quill_new_runtime(const std::string& argv = "/opt/qb/quillbrook mygame ");
