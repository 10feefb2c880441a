# An update package (see package_folder.cmake), in script mode:
#   cmake -DBUILD_DIR=... -DVERSION=... -DLIBDIR=... -DOUT=... -P package.cmake
# packs the version folder of a staged install of the build (the target `update_package`);
#   cmake -DTREE=... -DVERSION=... -DOUT=... -P package.cmake
# packs a version folder as it stands.
include(${CMAKE_CURRENT_LIST_DIR}/package_folder.cmake)
if(DEFINED TREE)
  wl_pack_version_folder("${TREE}" "${VERSION}" "${OUT}")
else()
  set(_stage "${BUILD_DIR}/package-stage")
  wl_stage_install("${BUILD_DIR}" "${_stage}")
  wl_pack_version_folder("${_stage}/P/${LIBDIR}/weftlane/${VERSION}" "${VERSION}" "${OUT}")
  file(REMOVE_RECURSE "${_stage}")
endif()
message(STATUS "Update package: ${OUT}")
