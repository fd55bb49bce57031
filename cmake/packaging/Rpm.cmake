# The .rpm for Fedora, RHEL and Amazon Linux, built by `cpack --preset rpm`
# (scripts/package-rpm.sh builds and checks it), laid out as those systems expect:
#   /usr/libexec/<name>/{<executable>,manifest.json}   each plugin's folder: programs
#                                                     the host runs, not users
#   /usr/bin/<name>-link, /usr/share/man/man1/<name>-link.1.gz
#   /usr/share/licenses/orvane-kimi-provider/copyright
# orvane-kimi-chat is left out: it links libedit.so.2, a name only Debian gives the
# library (Fedora's and RHEL's is libedit.so.0), so an .rpm holding it could never
# be installed there. Included from Packaging.cmake, which names the plugins
# (ORVANE_PLUGINS) and the templates' folder (ORVANE_PACKAGING_DIR).

set(ORVANE_RPM_DIR ${CMAKE_CURRENT_BINARY_DIR}/rpm)
set(ORVANE_RPM_GZIPPED "")
set(LINK_PACKAGED_DIR libexec)
foreach(plugin IN LISTS ORVANE_PLUGINS)
  orvane_link_command(${plugin} ${ORVANE_RPM_DIR})
  get_target_property(manifest ${LINK_EXECUTABLE} ORVANE_MANIFEST_JSON)
  install(TARGETS ${LINK_EXECUTABLE} RUNTIME DESTINATION libexec/${plugin} COMPONENT rpm)
  install(FILES ${manifest} DESTINATION libexec/${plugin} COMPONENT rpm)
  install(PROGRAMS ${ORVANE_RPM_DIR}/${plugin}-link DESTINATION bin COMPONENT rpm)
  set(gz ${ORVANE_RPM_DIR}/${plugin}-link.1.gz)
  add_custom_command(OUTPUT ${gz}
    COMMAND gzip -9n -c ${ORVANE_RPM_DIR}/${plugin}-link.1 > ${gz}
    DEPENDS ${ORVANE_RPM_DIR}/${plugin}-link.1 VERBATIM)
  list(APPEND ORVANE_RPM_GZIPPED ${gz})
endforeach()
set(LINK_PACKAGED_DIR lib)
add_custom_target(orvane-rpm-docs ALL DEPENDS ${ORVANE_RPM_GZIPPED})
install(FILES ${ORVANE_RPM_GZIPPED} DESTINATION share/man/man1 COMPONENT rpm)
install(FILES ${ORVANE_PACKAGING_DIR}/copyright DESTINATION share/licenses/orvane-kimi-provider COMPONENT rpm)

# Requires. rpm's scan of the ELF files finds the C library (and /bin/sh for the link
# commands) by itself, but not libcurl: the plugin opens it with dlopen. So it is
# named here, twice: the capability libcurl >= the floor, which Fedora's and RHEL's
# libcurl and libcurl-minimal (Amazon Linux's default) both provide with their
# version; and the library file the plugin opens, in its word size, so that no
# other soname or a 32-bit libcurl alone satisfies it. Both come from curl_api.h.
# The trust store TLS is verified against is ca-certificates.
set(curl_api_h ${PROJECT_SOURCE_DIR}/anthropic-compat-client/anthropic/curl_api.h)
set_property(DIRECTORY APPEND PROPERTY CMAKE_CONFIGURE_DEPENDS ${curl_api_h})
file(READ ${curl_api_h} curl_api_h_text)
if(NOT curl_api_h_text MATCHES "kCurlFloor\\[\\] = \"([0-9.]+)\"")
  message(FATAL_ERROR "no libcurl floor (kCurlFloor) found in ${curl_api_h}")
endif()
set(curl_floor ${CMAKE_MATCH_1})
if(NOT curl_api_h_text MATCHES "kCurlSoname\\[\\] = \"(libcurl\\.so[^\"]*)\"")
  message(FATAL_ERROR "no dlopen'ed library (kCurlSoname) found in ${curl_api_h}")
endif()
set(curl_soname ${CMAKE_MATCH_1})
set(elf_bits "")
if(CMAKE_SIZEOF_VOID_P EQUAL 8)
  set(elf_bits "(64bit)")
endif()
set(CPACK_RPM_PACKAGE_REQUIRES "libcurl >= ${curl_floor}, ${curl_soname}()${elf_bits}, ca-certificates")

set(CPACK_RPM_COMPONENT_INSTALL ON)
set(CPACK_RPM_FILE_NAME RPM-DEFAULT)
set(CPACK_RPM_PACKAGE_RELEASE 1)
# The target's name for its CPU (x86_64, aarch64), which is also rpm's.
set(CPACK_RPM_PACKAGE_ARCHITECTURE ${CMAKE_SYSTEM_PROCESSOR})
set(CPACK_RPM_PACKAGE_LICENSE "LicenseRef-all-rights-reserved")
set(CPACK_RPM_PACKAGE_URL "https://orvane-kimi-provider.example/")
set(CPACK_RPM_PACKAGE_GROUP "Development/Tools")
# rpm's own changelog format; its first entry is this version's (the check says so).
set(CPACK_RPM_CHANGELOG_FILE ${ORVANE_PACKAGING_DIR}/rpm-changelog)
# xz: every rpm from RHEL 8's on reads it.
set(CPACK_RPM_COMPRESSION_TYPE xz)
set(CPACK_RPM_PACKAGE_DESCRIPTION "The Orvane host starts the provider plugin as a child process and speaks
JSON-RPC 2.0 to it over standard input and output. The plugin turns each
canonical turn request into a streaming Anthropic Messages API request to the
Kimi coding service and translates the answer back into canonical events.
orvane-anthropic-provider does the same for any Anthropic-compatible endpoint
or gateway named in its configuration.

The package installs each plugin under /usr/libexec/<plugin> and a
<plugin>-link command for each, which links it into a user's Orvane profile.")
# The system's own directories stay the filesystem package's; this one owns its folders.
set(CPACK_RPM_EXCLUDE_FROM_AUTO_FILELIST_ADDITION
  /usr/libexec /usr/share/man /usr/share/man/man1 /usr/share/licenses)
set(CPACK_RPM_USER_FILELIST "%license /usr/share/licenses/orvane-kimi-provider/copyright")
# No /usr/lib/.build-id links: no debuginfo package goes with this one, and they
# would be files of this package outside its own folders. The Packager tag, which
# cpack has no setting for, comes from rpmbuild's macro.
set(CPACK_RPM_SPEC_MORE_DEFINE "%define _build_id_links none\n%define packager ${CPACK_PACKAGE_CONTACT}")
