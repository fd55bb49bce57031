# The Debian package and the plugin tarball, built by `cpack --preset release`
# (scripts/package.sh builds and checks both).
#
#   DEB  for each plugin (cmake/ProviderPlugin.cmake), /usr/lib/<name>/{<executable>,
#        manifest.json} and /usr/bin/<name>-link; and /usr/bin/orvane-kimi-chat
#   TGZ  one per plugin: <name>-<version>-linux-<cpu>.tar.gz holding <name>/
#        {<executable>,manifest.json}, the plugin folder as it sits in <profile>/plugins
#   RPM  the plugins under /usr/libexec/<name>/ and their link commands
#        (cmake/packaging/Rpm.cmake)
#
# Each generator packs its own install components; CPackProjectConfig.cmake picks
# them when cpack runs.

include(GNUInstallDirs)

set(ORVANE_PACKAGING_DIR ${CMAKE_CURRENT_LIST_DIR}/packaging)

get_property(ORVANE_PLUGINS GLOBAL PROPERTY ORVANE_PROVIDER_PLUGINS)
install(FILES ${ORVANE_PACKAGING_DIR}/copyright DESTINATION share/doc/orvane-kimi-provider COMPONENT system)
# Each plugin's link command, and its manual page, written from the plugin's identity
# (its --version too) at configure time.
set(ORVANE_MANUALS orvane-kimi-chat.1)
# Where the link command finds the packaged folder, from its own ../ (the .deb's layout).
set(LINK_PACKAGED_DIR lib)
set(ORVANE_PLUGIN_ELF_FILES "")
set(CPACK_ORVANE_TARBALLS "")
# orvane_link_command(plugin dir): the plugin's link command and its manual page written
# into dir from the templates, for the packaged folder LINK_PACKAGED_DIR; a macro, so the
# plugin's LINK_* identity stays set for the caller's install rules.
macro(orvane_link_command plugin dir)
  foreach(what EXECUTABLE VERSION SUMMARY CONFIG_EXAMPLE TARBALL_COMPONENT)
    get_property(LINK_${what} GLOBAL PROPERTY ORVANE_PLUGIN_${plugin}_${what})
  endforeach()
  set(LINK_PLUGIN ${plugin})
  string(TOUPPER "${plugin}-link" LINK_NAME_UPPER)
  configure_file(${ORVANE_PACKAGING_DIR}/provider-link.in ${dir}/${plugin}-link
    @ONLY FILE_PERMISSIONS OWNER_READ OWNER_WRITE OWNER_EXECUTE GROUP_READ GROUP_EXECUTE WORLD_READ WORLD_EXECUTE)
  configure_file(${ORVANE_PACKAGING_DIR}/provider-link.1.in ${dir}/${plugin}-link.1 @ONLY)
endmacro()
foreach(plugin IN LISTS ORVANE_PLUGINS)
  orvane_link_command(${plugin} ${CMAKE_CURRENT_BINARY_DIR})
  install(PROGRAMS ${CMAKE_CURRENT_BINARY_DIR}/${plugin}-link DESTINATION bin COMPONENT system)
  list(APPEND ORVANE_MANUALS ${CMAKE_CURRENT_BINARY_DIR}/${plugin}-link.1)
  string(APPEND ORVANE_PLUGIN_ELF_FILES "$<TARGET_FILE:${LINK_EXECUTABLE}>\n")
  # One archive per plugin folder, named for the plugin.
  list(APPEND CPACK_ORVANE_TARBALLS "${LINK_TARBALL_COMPONENT}=${plugin}-${LINK_VERSION}")
endforeach()
set(ORVANE_LINK_SCRIPT ${CMAKE_CURRENT_BINARY_DIR}/orvane-kimi-provider-link CACHE INTERNAL "the link command, as installed")
# Debian wants the changelog and the manual pages compressed, without a timestamp.
foreach(file IN ITEMS ${ORVANE_PACKAGING_DIR}/changelog ${ORVANE_MANUALS})
  if(NOT IS_ABSOLUTE ${file})
    set(file ${ORVANE_PACKAGING_DIR}/${file})
  endif()
  get_filename_component(base ${file} NAME)
  set(gz ${CMAKE_CURRENT_BINARY_DIR}/${base}.gz)
  add_custom_command(OUTPUT ${gz}
    COMMAND gzip -9n -c ${file} > ${gz}
    DEPENDS ${file} VERBATIM)
  list(APPEND ORVANE_GZIPPED ${gz})
endforeach()
add_custom_target(orvane-package-docs ALL DEPENDS ${ORVANE_GZIPPED})
list(POP_FRONT ORVANE_GZIPPED changelog_gz)
install(FILES ${changelog_gz} DESTINATION share/doc/orvane-kimi-provider COMPONENT system)
install(FILES ${ORVANE_GZIPPED} DESTINATION share/man/man1 COMPONENT system)

# The package's Depends are what its ELF files need, read by dpkg-shlibdeps:
#   the plugins     libc6, and the libcurl they open at run time (libstdc++ and
#                   libgcc are linked in statically)
#   the chat tool   libc6, libstdc++6, libgcc-s1, libedit2, libcurl4
# The plugin opens libcurl with dlopen (anthropic/curl_api.h), so its ELF file names
# no libcurl and dpkg-shlibdeps cannot see it. This probe takes the address of every
# libcurl function the plugin requires, read from curl_api.cc (its Resolve calls;
# the optional ResolveOptional ones do not count), so that dpkg-shlibdeps derives
# libcurl4 and its lowest version, the plugin's floor, from the symbols files.
# What libcurl itself speaks TLS with is libcurl4's own dependency.
set(curl_api ${PROJECT_SOURCE_DIR}/anthropic-compat-client/anthropic/curl_api.cc)
set_property(DIRECTORY APPEND PROPERTY CMAKE_CONFIGURE_DEPENDS ${curl_api})
file(READ ${curl_api} curl_api_text)
string(REGEX MATCHALL "Resolve\\(lib, \"(curl_[a-z_]+)\"" resolved "${curl_api_text}")
list(TRANSFORM resolved REPLACE "Resolve\\(lib, \"(curl_[a-z_]+)\"" "\\1")
if(NOT resolved)
  message(FATAL_ERROR "no libcurl functions found in ${curl_api}")
endif()
list(TRANSFORM resolved REPLACE "^(.+)$" "    reinterpret_cast<void (*)()>(\\1),")
list(JOIN resolved "\n" resolved)
file(CONFIGURE OUTPUT ${CMAKE_CURRENT_BINARY_DIR}/shlibdeps_probe.cc CONTENT [[
// Generated from curl_api.cc: the libcurl functions the plugin requires at run time.
#include <curl/curl.h>

void (*volatile const kLoaded[])() = {
@resolved@
};

int main() { return kLoaded[0] == nullptr; }
]] @ONLY)
add_executable(orvane-shlibdeps-probe ${CMAKE_CURRENT_BINARY_DIR}/shlibdeps_probe.cc)
target_link_libraries(orvane-shlibdeps-probe PRIVATE CURL::libcurl)
# The ELF files whose libraries make the package's Depends.
file(GENERATE OUTPUT ${CMAKE_BINARY_DIR}/cpack-shlibdeps-files.txt CONTENT
  "${ORVANE_PLUGIN_ELF_FILES}$<TARGET_FILE:orvane-kimi-chat>\n$<TARGET_FILE:orvane-shlibdeps-probe>\n")

set(CPACK_PACKAGE_NAME orvane-kimi-provider)
set(CPACK_PACKAGE_VERSION ${PROJECT_VERSION})
set(CPACK_PACKAGE_VENDOR "the orvane-kimi-provider authors")
set(CPACK_PACKAGE_CONTACT "orvane-kimi-provider maintainers <maintainers@orvane-kimi-provider.example>")
set(CPACK_PACKAGE_DESCRIPTION_SUMMARY "Kimi coding service provider plugins for the Orvane host")
set(CPACK_GENERATOR DEB TGZ)
set(CPACK_SYSTEM_NAME linux-${CMAKE_SYSTEM_PROCESSOR})
set(CPACK_STRIP_FILES ON)
set(CPACK_INSTALL_DEFAULT_DIRECTORY_PERMISSIONS
  OWNER_READ OWNER_WRITE OWNER_EXECUTE GROUP_READ GROUP_EXECUTE WORLD_READ WORLD_EXECUTE)
set(CPACK_DEB_COMPONENT_INSTALL ON)
set(CPACK_ARCHIVE_COMPONENT_INSTALL ON)
set(CPACK_COMPONENTS_GROUPING ALL_COMPONENTS_IN_ONE)
set(CPACK_PROJECT_CONFIG_FILE ${CMAKE_CURRENT_LIST_DIR}/CPackProjectConfig.cmake)
set(CPACK_PACKAGE_DIRECTORY ${CMAKE_BINARY_DIR}/packages)
set(CPACK_ORVANE_SHLIBDEPS_LIST ${CMAKE_BINARY_DIR}/cpack-shlibdeps-files.txt)
# Built against an older system's root (cmake/toolchains/bullseye-sysroot.cmake): that
# system's symbols files say which versions its libraries bring each symbol from.
if(CMAKE_SYSROOT AND EXISTS "${CMAKE_SYSROOT}/var/lib/dpkg/status")
  set(CPACK_ORVANE_SHLIBDEPS_ADMINDIR "${CMAKE_SYSROOT}/var/lib/dpkg")
endif()

# A cross build's package is for the machine it was built for (cpack would ask
# dpkg, which names this one); its tarballs take their name from the processor.
if(CMAKE_CROSSCOMPILING)
  set(debian_arch_aarch64 arm64)
  set(debian_arch_x86_64 amd64)
  if(NOT DEFINED debian_arch_${CMAKE_SYSTEM_PROCESSOR})
    message(FATAL_ERROR "no Debian architecture known for the processor ${CMAKE_SYSTEM_PROCESSOR}")
  endif()
  set(CPACK_DEBIAN_PACKAGE_ARCHITECTURE ${debian_arch_${CMAKE_SYSTEM_PROCESSOR}})
endif()
set(CPACK_DEBIAN_PACKAGE_SECTION utils)
set(CPACK_DEBIAN_PACKAGE_PRIORITY optional)
set(CPACK_DEBIAN_FILE_NAME DEB-DEFAULT)
# cpack puts CPACK_PACKAGE_DESCRIPTION_SUMMARY in front as the synopsis line.
set(CPACK_DEBIAN_PACKAGE_DESCRIPTION "The Orvane host starts the provider plugin as a child process and speaks
JSON-RPC 2.0 to it over standard input and output. The plugin turns each
canonical turn request into a streaming Anthropic Messages API request to the
Kimi coding service and translates the answer back into canonical events.
orvane-anthropic-provider does the same for any Anthropic-compatible endpoint
or gateway named in its configuration.
.
The package installs each plugin under /usr/lib/<plugin>, a <plugin>-link
command for each, which links it into a user's Orvane profile, and
orvane-kimi-chat, a small terminal host for trying them.")

# The .rpm: its own layout and Requires (cpack --preset rpm).
include(${ORVANE_PACKAGING_DIR}/Rpm.cmake)

include(CPack)
