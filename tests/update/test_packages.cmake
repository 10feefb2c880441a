# The test's next release as an update package: this build's staged install, its version
# folder copied under the next version with the next release's program in it, packed by the
# project's packaging code. The folder stays beside the package (tree-NEXT) for tests that
# pack changed copies of it.
include(${CMAKE_CURRENT_LIST_DIR}/../../cmake/package_folder.cmake)
set(_stage "${OUT_DIR}/stage")
wl_stage_install("${BUILD_DIR}" "${_stage}")
set(_tree "${OUT_DIR}/tree-${NEXT_VERSION}")
file(REMOVE_RECURSE "${_tree}")
file(COPY "${_stage}/P/${LIBDIR}/weftlane/${VERSION}/" DESTINATION "${_tree}" USE_SOURCE_PERMISSIONS)
file(REMOVE_RECURSE "${_stage}")
file(COPY_FILE "${NEXT_PROGRAM}" "${_tree}/weftlane-desktop")
wl_pack_version_folder("${_tree}" "${NEXT_VERSION}" "${OUT_DIR}/weftlane-desktop-${NEXT_VERSION}-linux.tar.gz")
