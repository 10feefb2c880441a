# Writes OUT: one constant byte array per PNG of FILES, named k_icon_ + the file's stem, for
# the part table to refer to at compile time. Runs with cmake -P at build time.
set(_body "// Generated from config/icons/ at build time; do not edit.\n#pragma once\n#include <cstdint>\n\nnamespace wl::config::icons {\n")
foreach(_f IN LISTS FILES)
  get_filename_component(_stem ${_f} NAME_WE)
  file(READ ${_f} _hex HEX)
  string(REGEX REPLACE "([0-9a-f][0-9a-f])" "0x\\1," _bytes "${_hex}")
  string(APPEND _body "inline constexpr std::uint8_t k_icon_${_stem}[] = {${_bytes}};\n")
endforeach()
string(APPEND _body "}  // namespace wl::config::icons\n")
file(WRITE ${OUT}.tmp "${_body}")
file(RENAME ${OUT}.tmp ${OUT})
