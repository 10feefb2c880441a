include(${CMAKE_CURRENT_LIST_DIR}/pch.cmake)
# wl_library(NAME [DEPS ...]): one static library from every .cpp/.c in the calling folder.
# The project root and src/ are on the include path: headers are included as
# "framework/app.h" or "localstore/manifest.h".
# Each library links exactly its DEPS, and nothing resolves by rescanning a group: a library
# that uses another without naming it, or two that name each other, fails to build.
function(wl_library name)
  cmake_parse_arguments(WL "" "" "DEPS;APART" ${ARGN})
  file(GLOB _srcs CONFIGURE_DEPENDS ${CMAKE_CURRENT_SOURCE_DIR}/*.cpp ${CMAKE_CURRENT_SOURCE_DIR}/*.c)
  if(_srcs)
    add_library(${name} STATIC ${_srcs})
    target_include_directories(${name} PUBLIC ${CMAKE_SOURCE_DIR} ${CMAKE_SOURCE_DIR}/src)
    target_link_libraries(${name} PUBLIC ${WL_DEPS})
    wl_unity(${name} APART ${WL_APART})
  else()
    # A folder with headers only so far.
    add_library(${name} INTERFACE)
    target_include_directories(${name} INTERFACE ${CMAKE_SOURCE_DIR} ${CMAKE_SOURCE_DIR}/src)
    target_link_libraries(${name} INTERFACE ${WL_DEPS})
  endif()
  set_property(GLOBAL APPEND PROPERTY WL_LIBRARIES ${name})
endfunction()

# wl_web_extension_beside(): programs of the calling folder that run the application framework
# find its web process extension beside themselves, as the installed client does; a link to
# the build's one is put there.
function(wl_web_extension_beside)
  file(RELATIVE_PATH _to ${CMAKE_CURRENT_BINARY_DIR} ${CMAKE_BINARY_DIR}/web-extensions)
  file(CREATE_LINK ${_to} ${CMAKE_CURRENT_BINARY_DIR}/web-extensions SYMBOLIC)
endfunction()

# wl_test_program(TARGET): a test's own code is built without optimisation and with line
# tables only. It is most of the build's cost (GoogleTest's templates), and its speed does not
# matter: the code under test stays in the libraries, built as the program ships. Line tables
# keep failure backtraces readable.
function(wl_test_program target)
  if(CMAKE_BUILD_TYPE MATCHES "^(RelWithDebInfo|Release|MinSizeRel)$")
    target_compile_options(${target} PRIVATE -O0 -g1)
  endif()
  wl_test_code(${target})
endfunction()

# wl_test_code(TARGET): code that exists only for the tests (their programs, the fakes). Under
# the sanitizers it keeps AddressSanitizer but not UBSan: UBSan's checks nearly double the
# compile time of GoogleTest's templates, and they belong on the libraries, where the code
# that ships is, which keep them. The programs still link both runtimes.
function(wl_test_code target)
  if(WL_SANITIZE)
    target_compile_options(${target} PRIVATE -fno-sanitize=undefined)
  endif()
endfunction()

# wl_unity(TARGET [APART FILE...]): the target's sources are compiled a few to a translation
# unit. Most of a file's compile time is the templates the heavy headers instantiate
# (GoogleTest, JSON, the standard library); compiled together, files that use the same ones
# instantiate them once. The files named APART compile alone: small programs link them without
# the rest of the library (and the desktop libraries it needs). Files that include
# Xlib compile alone: its macros (None, Status, Bool, Window) would change the meaning of the
# files after them. -DWL_UNITY=OFF compiles every file alone, to check that each still
# includes what it uses and that no file leans on another's local names.
option(WL_UNITY "Compile sources a few to a translation unit" ON)
set(WL_UNITY_BATCH 8 CACHE STRING "Sources per translation unit when WL_UNITY is on")
function(wl_unity target)
  cmake_parse_arguments(WL "" "" "APART" ${ARGN})
  if(NOT WL_UNITY)
    return()
  endif()
  set_target_properties(${target} PROPERTIES UNITY_BUILD ON UNITY_BUILD_MODE GROUP)
  # GCC takes every source of a unit for a header of it, and warns of a class there whose
  # members use the anonymous namespace as it would in a header; here they are the source's own.
  if(CMAKE_CXX_COMPILER_ID STREQUAL "GNU")
    target_compile_options(${target} PRIVATE $<$<COMPILE_LANGUAGE:CXX>:-Wno-subobject-linkage>)
  endif()
  get_target_property(_srcs ${target} SOURCES)
  get_target_property(_dir ${target} SOURCE_DIR)
  list(TRANSFORM WL_APART PREPEND ${_dir}/)
  set(_n 0)
  foreach(_s IN LISTS _srcs)
    if(NOT IS_ABSOLUTE ${_s})
      set(_s ${_dir}/${_s})
    endif()
    if(NOT EXISTS ${_s} OR NOT _s MATCHES "\\.(cpp|c)$")
      continue()
    endif()
    file(STRINGS ${_s} _x11 REGEX "^[ \t]*#[ \t]*include[ \t]*<X11/" LIMIT_COUNT 1)
    if(_x11 OR _s IN_LIST WL_APART)
      continue()  # no group: compiled alone
    endif()
    math(EXPR _batch "${_n} / ${WL_UNITY_BATCH}")
    math(EXPR _n "${_n} + 1")
    # Not a bare number: wl_precompile reads the group with if(), where "0" is false.
    set_source_files_properties(${_s} TARGET_DIRECTORY ${target} PROPERTIES UNITY_GROUP u${_batch})
  endforeach()
endfunction()
