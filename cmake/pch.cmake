# Precompiled headers. GTK, WebKitGTK, cpp-httplib and GoogleTest are most of the compile
# time of a translation unit that reaches them (mostly through the project's own headers).
# wl_precompile(TARGET) gives a target one precompiled header when at least two of its
# translation units reach one of those (one alone gains nothing), three when its sources are
# compiled a few to a unit (wl_unity: making the header costs about what two such units save);
# it holds those, GLib and nlohmann/json where as many units reach them, and the standard
# headers nearly every file uses. Loading a precompiled header has a cost of its own: with
# GCC 12, one of only nlohmann/json and the standard headers made a file slower, not faster,
# so a target that reaches only those gets none. Every library is looked at once the whole tree is read;
# test programs call it. -DWL_PCH=OFF builds without, to check that every file still
# includes what it uses.
option(WL_PCH "Precompile the heavy third-party headers" ON)

# The include names looked for, in the order the precompiled header includes them.
set(WL_PCH_HEAVY glib.h gio/gio.h gtk/gtk.h webkit2/webkit2.h nlohmann/json.hpp httplib.h
  gtest/gtest.h gmock/gmock.h)
# Those that pay for a precompiled header on their own.
set(WL_PCH_WORTH gtk/gtk.h webkit2/webkit2.h httplib.h gtest/gtest.h gmock/gmock.h)
set(WL_PCH_STD <string> <string_view> <vector> <map> <memory> <functional> <optional>
  <expected> <filesystem>)

# The heavy headers FILE reaches: its own includes and those of the project headers it
# includes, followed through the include path the targets use.
function(_wl_pch_reach file out)
  get_property(_known GLOBAL PROPERTY "WL_PCH_REACH:${file}" SET)
  if(_known)
    get_property(_reach GLOBAL PROPERTY "WL_PCH_REACH:${file}")
    set(${out} "${_reach}" PARENT_SCOPE)
    return()
  endif()
  # Set before the walk, so that headers including each other end it.
  set_property(GLOBAL PROPERTY "WL_PCH_REACH:${file}" "")
  file(STRINGS ${file} _lines REGEX "^[ \t]*#[ \t]*include[ \t]*[<\"]")
  get_filename_component(_here ${file} DIRECTORY)
  set(_reach "")
  foreach(_line IN LISTS _lines)
    string(REGEX REPLACE "^[ \t]*#[ \t]*include[ \t]*[<\"]([^>\"]+)[>\"].*" "\\1" _inc "${_line}")
    if(_inc IN_LIST WL_PCH_HEAVY)
      list(APPEND _reach ${_inc})
      continue()
    endif()
    foreach(_base IN ITEMS ${_here} ${CMAKE_SOURCE_DIR} ${CMAKE_SOURCE_DIR}/src ${CMAKE_SOURCE_DIR}/tests)
      if(EXISTS ${_base}/${_inc} AND NOT IS_DIRECTORY ${_base}/${_inc})
        _wl_pch_reach(${_base}/${_inc} _sub)
        list(APPEND _reach ${_sub})
        break()
      endif()
    endforeach()
  endforeach()
  list(REMOVE_DUPLICATES _reach)
  set_property(GLOBAL PROPERTY "WL_PCH_REACH:${file}" "${_reach}")
  set(${out} "${_reach}" PARENT_SCOPE)
endfunction()

function(wl_precompile target)
  if(NOT WL_PCH)
    return()
  endif()
  get_target_property(_srcs ${target} SOURCES)
  get_target_property(_dir ${target} SOURCE_DIR)
  get_target_property(_unity ${target} UNITY_BUILD)
  set(_min_units 2)
  if(_unity)
    set(_min_units 3)
  endif()
  set(_seen "")
  foreach(_s IN LISTS _srcs)
    if(NOT _s MATCHES "\\.cpp$")
      continue()
    endif()
    if(NOT IS_ABSOLUTE ${_s})
      set(_s ${_dir}/${_s})
    endif()
    # Generated sources are not there yet; they include no heavy header.
    if(NOT EXISTS ${_s})
      continue()
    endif()
    _wl_pch_reach(${_s} _reach)
    # The files of one unity group are one translation unit.
    set(_unit ${_s})
    get_source_file_property(_group ${_s} TARGET_DIRECTORY ${target} UNITY_GROUP)
    if(_unity AND _group)
      set(_unit ${_group})
    endif()
    foreach(_h IN LISTS _reach)
      list(APPEND _seen "${_unit}|${_h}")
    endforeach()
  endforeach()
  list(REMOVE_DUPLICATES _seen)
  set(_headers ${WL_PCH_STD})
  set(_worth FALSE)
  foreach(_h IN LISTS WL_PCH_HEAVY)
    set(_uses ${_seen})
    list(FILTER _uses INCLUDE REGEX "\\|${_h}$")
    list(LENGTH _uses _n)
    if(_n GREATER_EQUAL ${_min_units})
      list(APPEND _headers <${_h}>)
      if(_h IN_LIST WL_PCH_WORTH)
        set(_worth TRUE)
      endif()
    endif()
  endforeach()
  if(NOT _worth)
    return()
  endif()
  list(TRANSFORM _headers PREPEND "$<$<COMPILE_LANGUAGE:CXX>:")
  list(TRANSFORM _headers APPEND ">")
  target_precompile_headers(${target} PRIVATE ${_headers})
  # GCC before 13 drops `#pragma GCC diagnostic` from a precompiled header (its bug 64117),
  # and with it libstdc++'s own silencing of these three false alarms in its string code.
  if(CMAKE_CXX_COMPILER_ID STREQUAL "GNU" AND CMAKE_CXX_COMPILER_VERSION VERSION_LESS 13)
    target_compile_options(${target} PRIVATE
      "$<$<COMPILE_LANGUAGE:CXX>:-Wno-array-bounds;-Wno-stringop-overflow;-Wno-stringop-overread>")
  endif()
endfunction()

# Libraries are made in folders that wl_library() does not know the end of; they get theirs
# once the whole tree is read.
function(_wl_precompile_libraries)
  get_property(_libs GLOBAL PROPERTY WL_LIBRARIES)
  foreach(_lib IN LISTS _libs)
    wl_precompile(${_lib})
  endforeach()
endfunction()
cmake_language(DEFER DIRECTORY ${CMAKE_SOURCE_DIR} CALL _wl_precompile_libraries)
