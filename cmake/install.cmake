# What `cmake --install` puts into a prefix, for the program's side; the layout is described
# in install_layout.cmake. The extension's own files are installed by shellext/.

# The programs (the update installer among them: it installs the next version from the
# folder of the one that runs) and the web process extension that the engine loads from
# beside the program.
install(TARGETS weftlane-desktop cf-shell weftlane-update RUNTIME DESTINATION ${WL_INSTALL_PROGRAM_DIR})
install(TARGETS wl_web_extension LIBRARY DESTINATION ${WL_INSTALL_PROGRAM_DIR}/web-extensions)

# The two links, made here and installed as links (relative, so that a staged install under
# DESTDIR and a moved prefix stay whole).
set(_links ${CMAKE_BINARY_DIR}/install-links)
file(MAKE_DIRECTORY ${_links})
file(CREATE_LINK ${PROJECT_VERSION} ${_links}/current SYMBOLIC)
file(CREATE_LINK ${WL_BIN_TO_PROGRAM} ${_links}/weftlane-desktop SYMBOLIC)
install(FILES ${_links}/current DESTINATION ${CMAKE_INSTALL_LIBDIR}/weftlane)
install(FILES ${_links}/weftlane-desktop DESTINATION ${CMAKE_INSTALL_BINDIR})

# The icon theme's pictures, kept in the tree (config/icons/hicolor, from scripts/draw-icons).
# The build copies them beside the program too, so that a client run from the build folder
# writes shortcuts whose icons exist.
set(_icon_outputs "")
foreach(_size IN LISTS WL_ICON_SIZES)
  foreach(_id IN LISTS WL_ICON_IDS)
    set(_rel hicolor/${_size}x${_size}/apps/${_id}.png)
    set(_from ${CMAKE_SOURCE_DIR}/config/icons/${_rel})
    set(_to ${CMAKE_BINARY_DIR}/icons/${_rel})
    add_custom_command(OUTPUT ${_to} COMMAND ${CMAKE_COMMAND} -E copy ${_from} ${_to} DEPENDS ${_from} VERBATIM)
    list(APPEND _icon_outputs ${_to})
  endforeach()
  install(DIRECTORY ${CMAKE_SOURCE_DIR}/config/icons/hicolor/${_size}x${_size}
          DESTINATION ${CMAKE_INSTALL_DATADIR}/icons/hicolor)
endforeach()
add_custom_target(wl_icons ALL DEPENDS ${_icon_outputs})
add_dependencies(weftlane-desktop wl_icons)

# The application's desktop entry. Its Exec names the program under the prefix of the
# install, which is known only then.
install(CODE "
  set(WL_ENTRY_TEMPLATE \"${CMAKE_SOURCE_DIR}/config/${WL_APP_ID}.desktop.in\")
  set(WL_ENTRY_OUT \"${CMAKE_BINARY_DIR}/install-entry/${WL_APP_ID}.desktop\")
  set(WL_ENTRY_PROGRAM \"\${CMAKE_INSTALL_PREFIX}/${CMAKE_INSTALL_BINDIR}/weftlane-desktop\")
  set(WL_ENTRY_DESTINATION \"\${CMAKE_INSTALL_PREFIX}/${CMAKE_INSTALL_DATADIR}/applications\")
  include(\"${CMAKE_SOURCE_DIR}/cmake/install_desktop_entry.cmake\")")

# A theme folder that has an icon cache (a system one) keeps using it, without the new
# pictures, until it is made again; a staged install leaves that to the package's own steps.
install(CODE "
  set(_theme \"\${CMAKE_INSTALL_PREFIX}/${CMAKE_INSTALL_DATADIR}/icons/hicolor\")
  find_program(_update_icon_cache gtk-update-icon-cache)
  if(\"\$ENV{DESTDIR}\" STREQUAL \"\" AND EXISTS \"\${_theme}/icon-theme.cache\" AND _update_icon_cache)
    execute_process(COMMAND \"\${_update_icon_cache}\" --quiet --force \"\${_theme}\")
  endif()")

# The update package of this build (see cmake/package.cmake): build/weftlane-desktop-VERSION-linux.tar.gz.
set(WL_UPDATE_PACKAGE ${CMAKE_BINARY_DIR}/weftlane-desktop-${PROJECT_VERSION}-linux.tar.gz)
add_custom_target(update_package
  COMMAND ${CMAKE_COMMAND} -DBUILD_DIR=${CMAKE_BINARY_DIR} -DVERSION=${PROJECT_VERSION}
          -DLIBDIR=${CMAKE_INSTALL_LIBDIR} -DOUT=${WL_UPDATE_PACKAGE} -P ${CMAKE_SOURCE_DIR}/cmake/package.cmake
  VERBATIM)
add_dependencies(update_package weftlane-desktop cf-shell weftlane-update wl_web_extension wl_icons weftlane_shellext weftlane_files)
