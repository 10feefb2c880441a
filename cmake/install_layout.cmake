# Where an install puts the program's side (P is the prefix given to `cmake --install`):
#   P/bin/weftlane-desktop   -> ../LIB/weftlane/current/weftlane-desktop
#   P/LIB/weftlane/current   -> VERSION
#   P/LIB/weftlane/VERSION/    the program and its helpers, one folder per version, so that an
#                              update puts a new one beside it and turns `current` over at once
#   P/DATA/applications/, P/DATA/icons/hicolor/
# Everything outside the version folder names P/bin/weftlane-desktop, never the folder itself.
# The program finds the rest from its own folder through the relative paths below, so that
# any prefix works, whatever the one at configure time was.
foreach(_dir IN ITEMS BINDIR LIBDIR DATADIR)
  if(IS_ABSOLUTE "${CMAKE_INSTALL_${_dir}}")
    message(FATAL_ERROR "CMAKE_INSTALL_${_dir} must be a folder below the install prefix, not ${CMAKE_INSTALL_${_dir}}")
  endif()
endforeach()

set(WL_INSTALL_PROGRAM_DIR "${CMAKE_INSTALL_LIBDIR}/weftlane/${PROJECT_VERSION}")
# From the version folder to the stable program's folder and to the shared data.
file(RELATIVE_PATH WL_PROGRAM_TO_BIN "/P/${WL_INSTALL_PROGRAM_DIR}" "/P/${CMAKE_INSTALL_BINDIR}")
file(RELATIVE_PATH WL_PROGRAM_TO_DATA "/P/${WL_INSTALL_PROGRAM_DIR}" "/P/${CMAKE_INSTALL_DATADIR}")
# From the stable program's folder to the program through `current`.
file(RELATIVE_PATH WL_BIN_TO_PROGRAM "/P/${CMAKE_INSTALL_BINDIR}"
     "/P/${CMAKE_INSTALL_LIBDIR}/weftlane/current/weftlane-desktop")

# The application's id, which names its desktop entry and its icons.
set(WL_APP_ID com.weftlane.desktop)
# The pictures of the icon theme, by application id, at every size scripts/draw-icons draws.
set(WL_ICON_IDS ${WL_APP_ID} ${WL_APP_ID}.chat ${WL_APP_ID}.day ${WL_APP_ID}.studio)
set(WL_ICON_SIZES 16 22 24 32 48 64 128 256)
