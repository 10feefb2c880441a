# wl_pack_version_folder(TREE VERSION OUT): the update package of one version folder (TREE, as
# an install lays out P/lib/weftlane/VERSION): a gzip-compressed tar archive that holds the
# description weftlane-package.json first, then the folder under the name VERSION. Included
# by the scripts that make packages; run in script mode.
function(wl_pack_version_folder TREE VERSION OUT)
  if(NOT EXISTS "${TREE}/weftlane-desktop")
    message(FATAL_ERROR "${TREE} holds no weftlane-desktop program")
  endif()
  get_filename_component(_out_dir "${OUT}" DIRECTORY)
  set(_pack "${_out_dir}/.pack-${VERSION}")
  file(REMOVE_RECURSE "${_pack}")
  file(MAKE_DIRECTORY "${_pack}")
  file(WRITE "${_pack}/weftlane-package.json" "{\"name\":\"weftlane-desktop\",\"version\":\"${VERSION}\"}\n")
  file(COPY "${TREE}/" DESTINATION "${_pack}/${VERSION}" USE_SOURCE_PERMISSIONS)
  file(REMOVE "${OUT}")
  # The description first: the installer reads it before it writes anything.
  execute_process(COMMAND "${CMAKE_COMMAND}" -E tar czf "${OUT}" --format=paxr --mtime=2000-01-01
                          weftlane-package.json "${VERSION}"
                  WORKING_DIRECTORY "${_pack}" RESULT_VARIABLE _rc)
  file(REMOVE_RECURSE "${_pack}")
  if(NOT _rc EQUAL 0)
    message(FATAL_ERROR "packing ${TREE} into ${OUT} failed: ${_rc}")
  endif()
endfunction()

# wl_stage_install(BUILD_DIR STAGE): `cmake --install` of BUILD_DIR into STAGE (as DESTDIR,
# for the prefix /P); the version folder is then STAGE/P/<libdir>/weftlane/<version>.
function(wl_stage_install BUILD_DIR STAGE)
  file(REMOVE_RECURSE "${STAGE}")
  set(ENV{DESTDIR} "${STAGE}")
  execute_process(COMMAND "${CMAKE_COMMAND}" --install "${BUILD_DIR}" --prefix /P
                  RESULT_VARIABLE _rc OUTPUT_QUIET)
  unset(ENV{DESTDIR})
  if(NOT _rc EQUAL 0)
    message(FATAL_ERROR "installing ${BUILD_DIR} into ${STAGE} failed: ${_rc}")
  endif()
endfunction()
