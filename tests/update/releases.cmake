# Two releases of the client for the self-update test, built only for it: this version and
# the next (the patch number one higher), each the real program's libraries with a release
# object of its own and a start that points the update client at the test's host. The next
# one is packed by the project's packaging code, from a staged install of this build.
math(EXPR _wl_next_patch "${PROJECT_VERSION_PATCH} + 1")
set(WL_TEST_NEXT_VERSION "${PROJECT_VERSION_MAJOR}.${PROJECT_VERSION_MINOR}.${_wl_next_patch}")
set(WL_TEST_RELEASES_DIR ${CMAKE_BINARY_DIR}/tests/update/releases)
foreach(_which IN ITEMS this next)
  if(_which STREQUAL "this")
    set(_version ${PROJECT_VERSION})
  else()
    set(_version ${WL_TEST_NEXT_VERSION})
  endif()
  wl_release_object(wl_release_test_${_which} VERSION ${_version})
  add_executable(weftlane-desktop-test-${_which} ${CMAKE_CURRENT_SOURCE_DIR}/update/release_main.cpp
                 $<TARGET_OBJECTS:wl_release_test_${_which}>)
  target_link_libraries(weftlane-desktop-test-${_which} PRIVATE wl_app)
  set_target_properties(weftlane-desktop-test-${_which} PROPERTIES RUNTIME_OUTPUT_DIRECTORY ${WL_TEST_RELEASES_DIR})
  wl_test_code(weftlane-desktop-test-${_which})
endforeach()

set(_wl_next_package ${WL_TEST_RELEASES_DIR}/weftlane-desktop-${WL_TEST_NEXT_VERSION}-linux.tar.gz)
add_custom_command(
  OUTPUT ${_wl_next_package} ${WL_TEST_RELEASES_DIR}/tree-${WL_TEST_NEXT_VERSION}/weftlane-desktop
  COMMAND ${CMAKE_COMMAND} -DBUILD_DIR=${CMAKE_BINARY_DIR} -DLIBDIR=${CMAKE_INSTALL_LIBDIR}
          -DVERSION=${PROJECT_VERSION} -DNEXT_VERSION=${WL_TEST_NEXT_VERSION}
          -DNEXT_PROGRAM=$<TARGET_FILE:weftlane-desktop-test-next> -DOUT_DIR=${WL_TEST_RELEASES_DIR}
          -P ${CMAKE_CURRENT_SOURCE_DIR}/update/test_packages.cmake
  DEPENDS weftlane-desktop-test-next weftlane-desktop cf-shell weftlane-update wl_web_extension wl_icons
          weftlane_shellext weftlane_files ${CMAKE_CURRENT_SOURCE_DIR}/update/test_packages.cmake
          ${CMAKE_SOURCE_DIR}/cmake/package_folder.cmake
  COMMENT "Packing the test's next release"
  VERBATIM)
add_custom_target(wl_test_update_packages DEPENDS ${_wl_next_package})
add_dependencies(net_tests wl_test_update_packages weftlane-desktop-test-this)
if(TARGET update_net)
  add_dependencies(update_net wl_test_update_packages weftlane-desktop-test-this)
  target_compile_definitions(update_net PRIVATE WL_CMAKE_COMMAND="${CMAKE_COMMAND}"
    WL_INSTALL_BUILD_DIR="${CMAKE_BINARY_DIR}" WL_INSTALL_LIBDIR="${CMAKE_INSTALL_LIBDIR}"
    WL_INSTALL_BINDIR="${CMAKE_INSTALL_BINDIR}" WL_SOURCE_ROOT="${CMAKE_SOURCE_DIR}"
    WL_THIS_VERSION="${PROJECT_VERSION}" WL_NEXT_VERSION="${WL_TEST_NEXT_VERSION}"
    WL_THIS_PROGRAM="$<TARGET_FILE:weftlane-desktop-test-this>" WL_RELEASES_DIR="${WL_TEST_RELEASES_DIR}")
endif()
