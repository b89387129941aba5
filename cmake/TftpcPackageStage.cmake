# Run by CPack (CPACK_PRE_BUILD_SCRIPTS) on each package's staged files, before they
# are packed: what a Debian package carries beyond the install tree. Manual pages are
# compressed (gzip -9n: no name or time stamp, so the packages are reproducible), and
# each package gets /usr/share/doc/PACKAGE/copyright and changelog.gz (a native
# package's changelog) and its lintian overrides, where cmake/lintian/ has some.
set(_src "${CPACK_TFTPC_SOURCE_DIR}")
file(GLOB _staged LIST_DIRECTORIES true "${CPACK_TEMPORARY_DIRECTORY}/*")
foreach(_dir IN LISTS _staged)
  if(NOT IS_DIRECTORY "${_dir}/usr")
    continue()
  endif()
  get_filename_component(_component "${_dir}" NAME)
  string(TOUPPER "${_component}" _upper)
  set(_package "${CPACK_DEBIAN_${_upper}_PACKAGE_NAME}")
  if(NOT _package)
    message(FATAL_ERROR "no package name for the staged component ${_component}")
  endif()

  file(GLOB _pages "${_dir}/usr/share/man/man*/*.[1-9]")
  foreach(_page IN LISTS _pages)
    execute_process(COMMAND gzip -9nf "${_page}" RESULT_VARIABLE _rc)
    if(NOT _rc EQUAL 0)
      message(FATAL_ERROR "gzip ${_page} failed")
    endif()
  endforeach()

  set(_doc "${_dir}/usr/share/doc/${_package}")
  file(MAKE_DIRECTORY "${_doc}")
  file(COPY_FILE "${_src}/cmake/debian/copyright" "${_doc}/copyright")
  set(TFTPC_CHANGELOG_VERSION "${CPACK_PACKAGE_VERSION}")
  configure_file("${_src}/cmake/debian/changelog.in" "${_doc}/changelog" @ONLY)
  execute_process(COMMAND gzip -9nf "${_doc}/changelog" RESULT_VARIABLE _rc)
  if(NOT _rc EQUAL 0)
    message(FATAL_ERROR "gzip ${_doc}/changelog failed")
  endif()

  set(_overrides "${_src}/cmake/lintian/${_package}")
  if(EXISTS "${_overrides}")
    file(MAKE_DIRECTORY "${_dir}/usr/share/lintian/overrides")
    file(COPY_FILE "${_overrides}" "${_dir}/usr/share/lintian/overrides/${_package}")
  endif()
endforeach()
