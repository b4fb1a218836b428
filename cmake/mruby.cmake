# The interpreter: Debian's mruby 3.1 built with the engine's patches
# by scripts/mruby/build (run by scripts/setup), installed once per
# machine under /opt/quillbrook-mruby/<key>, where <key> hashes that script
# and the patches exactly as the script does. The headers are Debian's,
# unchanged by the patch.
#
# Sets QBK_MRUBY_LIBRARY, QBK_MRUBY_INCLUDE_DIR (empty for the system's), MRBC
# and, when the patched tree has its AddressSanitizer copy, QBK_MRUBY_ASAN_LIBRARY
# (-DQBK_MRUBY_ASAN_LIBRARY=FILE names another one). Without the built
# tree (scripts/setup not run), or with -DQBK_STOCK_MRUBY=ON, Debian's stock
# libmruby-dev and mrbc are used: the same language and bytecode, with the
# slow Symbol table.
option(QBK_STOCK_MRUBY "Link Debian's stock libmruby instead of the patched build" OFF)

get_filename_component(_qbk_mruby_dir ${CMAKE_CURRENT_LIST_DIR}/../scripts/mruby ABSOLUTE)
# The patches in the order scripts/mruby/build applies them.
set(_qbk_mruby_patches symbol-index.patch correct-results.patch)
set(_qbk_h_patch "")
foreach(_p IN LISTS _qbk_mruby_patches)
  set_property(DIRECTORY APPEND PROPERTY CMAKE_CONFIGURE_DEPENDS ${_qbk_mruby_dir}/${_p})
  file(SHA256 ${_qbk_mruby_dir}/${_p} _qbk_h_one)
  string(APPEND _qbk_h_patch ${_qbk_h_one})
endforeach()
set_property(DIRECTORY APPEND PROPERTY CMAKE_CONFIGURE_DEPENDS ${_qbk_mruby_dir}/build)
file(SHA256 ${_qbk_mruby_dir}/build _qbk_h_script)
string(SHA256 _qbk_mruby_key "${_qbk_h_patch}${_qbk_h_script}")
string(SUBSTRING ${_qbk_mruby_key} 0 16 _qbk_mruby_key)
# -DQBK_MRUBY_PREFIX=DIR points at another such tree (DIR/lib/libmruby.a, DIR/include, DIR/bin/mrbc).
if(NOT QBK_MRUBY_PREFIX)
  set(QBK_MRUBY_PREFIX /opt/quillbrook-mruby/${_qbk_mruby_key}/usr)
endif()

if(NOT QBK_STOCK_MRUBY AND EXISTS ${QBK_MRUBY_PREFIX}/lib/libmruby.a AND EXISTS ${QBK_MRUBY_PREFIX}/../.complete)
  set(QBK_MRUBY_LIBRARY ${QBK_MRUBY_PREFIX}/lib/libmruby.a)
  set(QBK_MRUBY_INCLUDE_DIR ${QBK_MRUBY_PREFIX}/include)
  set(MRBC ${QBK_MRUBY_PREFIX}/bin/mrbc)
  message(STATUS "mruby: ${QBK_MRUBY_PREFIX} (patched Symbol table)")
  # The AddressSanitizer copy of the same library (scripts/mruby/build --asan,
  # which scripts/test runs): only the interpreter test links it.
  if(NOT QBK_MRUBY_ASAN_LIBRARY AND EXISTS ${QBK_MRUBY_PREFIX}/../asan/.complete)
    get_filename_component(QBK_MRUBY_ASAN_LIBRARY ${QBK_MRUBY_PREFIX}/../asan/lib/libmruby.a ABSOLUTE)
  endif()
else()
  if(NOT QBK_STOCK_MRUBY)
    message(WARNING "mruby: ${QBK_MRUBY_PREFIX} is not built (run scripts/setup); "
                    "using Debian's stock libmruby, whose Symbol table slows down as Symbols accumulate")
  endif()
  set(QBK_MRUBY_LIBRARY /usr/lib/libmruby.a)
  set(QBK_MRUBY_INCLUDE_DIR "")  # the system's own include directory
  find_program(QBK_STOCK_MRBC mrbc REQUIRED)
  set(MRBC ${QBK_STOCK_MRBC})
endif()
