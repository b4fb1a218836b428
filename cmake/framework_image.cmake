# Compiles the framework's Ruby sources into one bytecode image.
# quill/manifest.txt lists the files, one per line, in load order ('#' starts a comment).
set(QBK_MANIFEST ${CMAKE_SOURCE_DIR}/quill/manifest.txt)
set_property(DIRECTORY APPEND PROPERTY CMAKE_CONFIGURE_DEPENDS ${QBK_MANIFEST})
file(STRINGS ${QBK_MANIFEST} _qbk_lines)
# mrbc runs in the source directory and is given the files by their path in
# the repository, so backtraces name quill/runtime/tick.rb and not the build
# machine's absolute path.
set(QBK_FRAMEWORK_SOURCES "")
set(QBK_FRAMEWORK_NAMES "")
foreach(_line IN LISTS _qbk_lines)
  string(STRIP "${_line}" _line)
  if(_line STREQUAL "" OR _line MATCHES "^#")
    continue()
  endif()
  list(APPEND QBK_FRAMEWORK_SOURCES ${CMAKE_SOURCE_DIR}/quill/${_line})
  list(APPEND QBK_FRAMEWORK_NAMES quill/${_line})
endforeach()

set(QBK_IMAGE_C ${CMAKE_BINARY_DIR}/generated/framework_image.c)
add_custom_command(
  OUTPUT ${QBK_IMAGE_C}
  COMMAND ${CMAKE_COMMAND} -E make_directory ${CMAKE_BINARY_DIR}/generated
  COMMAND ${MRBC} -g -Bqbk_framework_image -o ${QBK_IMAGE_C} ${QBK_FRAMEWORK_NAMES}
  WORKING_DIRECTORY ${CMAKE_SOURCE_DIR}
  DEPENDS ${QBK_FRAMEWORK_SOURCES} ${QBK_MANIFEST}
  COMMENT "Compiling the framework image"
  VERBATIM)
add_library(qbk_image STATIC ${QBK_IMAGE_C})
