# Part of the install script: writes the desktop entry WL_ENTRY_TEMPLATE with its Exec naming
# WL_ENTRY_PROGRAM into WL_ENTRY_OUT and installs it into WL_ENTRY_DESTINATION (file(INSTALL)
# adds DESTDIR).

# The program as one Exec argument: quoted when it holds a reserved character, with ", `, $
# and \ escaped inside the quotes, and "%" doubled; then "\" doubled again for the entry's
# string value.
set(_exec "${WL_ENTRY_PROGRAM}")
string(REPLACE "%" "%%" _exec "${_exec}")
if(_exec MATCHES "[ \t\"'\\\\><~|&;$*?#()`]")
  string(REPLACE "\\" "\\\\" _exec "${_exec}")
  string(REPLACE "\"" "\\\"" _exec "${_exec}")
  string(REPLACE "`" "\\`" _exec "${_exec}")
  string(REPLACE "$" "\\$" _exec "${_exec}")
  set(_exec "\"${_exec}\"")
endif()
string(REPLACE "\\" "\\\\" WL_ENTRY_EXEC "${_exec}")

configure_file("${WL_ENTRY_TEMPLATE}" "${WL_ENTRY_OUT}" @ONLY)
file(INSTALL DESTINATION "${WL_ENTRY_DESTINATION}" TYPE FILE FILES "${WL_ENTRY_OUT}")
