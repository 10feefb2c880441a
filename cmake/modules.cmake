include(${CMAKE_CURRENT_LIST_DIR}/pch.cmake)
# wl_library(NAME [DEPS ...]): one static library from every .cpp/.c in the calling folder.
# The project root and src/ are on the include path: headers are included as
# "framework/app.h" or "localstore/manifest.h".
function(wl_library name)
  cmake_parse_arguments(WL "" "" "DEPS" ${ARGN})
  file(GLOB _srcs CONFIGURE_DEPENDS ${CMAKE_CURRENT_SOURCE_DIR}/*.cpp ${CMAKE_CURRENT_SOURCE_DIR}/*.c)
  if(_srcs)
    add_library(${name} STATIC ${_srcs})
    target_include_directories(${name} PUBLIC ${CMAKE_SOURCE_DIR} ${CMAKE_SOURCE_DIR}/src)
    target_link_libraries(${name} PUBLIC ${WL_DEPS})
    set_property(GLOBAL APPEND PROPERTY WL_LIBRARIES ${name})
  else()
    # A folder with headers only so far. It still becomes a (empty) static library in the
    # link group: a header-only library outside the group that depends on one inside it, and
    # is depended on from it, makes a cycle CMake refuses.
    set(_empty ${CMAKE_CURRENT_BINARY_DIR}/${name}_empty.cpp)
    if(NOT EXISTS ${_empty})
      file(WRITE ${_empty} "// A library with headers only so far.\n")
    endif()
    add_library(${name} STATIC ${_empty})
    target_include_directories(${name} PUBLIC ${CMAKE_SOURCE_DIR} ${CMAKE_SOURCE_DIR}/src)
    target_link_libraries(${name} PUBLIC ${WL_DEPS})
    set_property(GLOBAL APPEND PROPERTY WL_LIBRARIES ${name})
  endif()
endfunction()
