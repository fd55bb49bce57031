# Read by cpack for each generator: the components it packs and where they go.
if(CPACK_GENERATOR STREQUAL "DEB")
  set(CPACK_COMPONENTS_ALL system chat)
  set(CPACK_PACKAGING_INSTALL_PREFIX /usr)
  # dpkg-shlibdeps over the installed programs and the libcurl probe (Packaging.cmake).
  file(STRINGS "${CPACK_ORVANE_SHLIBDEPS_LIST}" elf_files)
  set(work "${CPACK_PACKAGE_DIRECTORY}/_CPack_Packages/shlibdeps")
  file(MAKE_DIRECTORY "${work}/debian")
  file(WRITE "${work}/debian/control" "")
  set(admindir "")
  if(CPACK_ORVANE_SHLIBDEPS_ADMINDIR)
    set(admindir "--admindir=${CPACK_ORVANE_SHLIBDEPS_ADMINDIR}")
  endif()
  execute_process(COMMAND dpkg-shlibdeps ${admindir} -O ${elf_files}
    WORKING_DIRECTORY "${work}" RESULT_VARIABLE rc OUTPUT_VARIABLE out ERROR_VARIABLE err
    OUTPUT_STRIP_TRAILING_WHITESPACE)
  if(NOT rc EQUAL 0 OR NOT out MATCHES "^shlibs:Depends=")
    message(FATAL_ERROR "dpkg-shlibdeps failed (${rc}): ${err}")
  endif()
  string(REGEX REPLACE "^shlibs:Depends=" "" depends "${out}")
  set(CPACK_DEBIAN_PACKAGE_DEPENDS "${depends}")
elseif(CPACK_GENERATOR STREQUAL "RPM")
  # The .rpm's own layout (cmake/packaging/Rpm.cmake), at fixed paths as the
  # system's own packages are (cpack makes every package relocatable by default).
  set(CPACK_COMPONENTS_ALL rpm)
  set(CPACK_PACKAGING_INSTALL_PREFIX /usr)
  set(CPACK_PACKAGE_RELOCATABLE OFF)
elseif(CPACK_GENERATOR STREQUAL "TGZ")
  # One archive per plugin's tarball component, named for the plugin
  # (CPACK_ORVANE_TARBALLS: component=name-version, from Packaging.cmake).
  set(CPACK_COMPONENTS_ALL "")
  set(CPACK_COMPONENTS_GROUPING IGNORE)
  foreach(entry IN LISTS CPACK_ORVANE_TARBALLS)
    string(REPLACE "=" ";" entry "${entry}")
    list(GET entry 0 component)
    list(GET entry 1 file)
    list(APPEND CPACK_COMPONENTS_ALL ${component})
    string(TOUPPER "${component}" upper)
    set(CPACK_ARCHIVE_${upper}_FILE_NAME "${file}-${CPACK_SYSTEM_NAME}")
  endforeach()
  set(CPACK_INCLUDE_TOPLEVEL_DIRECTORY OFF)
  set(CPACK_PACKAGING_INSTALL_PREFIX "")
endif()
