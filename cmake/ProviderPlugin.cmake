# orvane_provider_plugin(LIBRARY <lib> NAMESPACE <ns>): one provider plugin built
# from the identity.cmake in the calling folder (name, version, executable,
# models) and that folder's main.cc, on the shared Anthropic-compatible runtime.
#
# Everything it writes is the plugin's own, so that any number of plugins build
# side by side:
#   <binary dir of the folder>/generated/<folder>/identity.h
#       the identity for the code, in namespace orvane::<ns>; on the include path
#       of <lib> (an interface library, orvane::<lib>) and what links it only
#   ${PROJECT_BINARY_DIR}/<name>/manifest.json
#       the manifest the host reads, installed beside the executable; its path is
#       in the cache as ORVANE_MANIFEST_JSON_<name>
# and it installs the executable and manifest in each layout (components plugin,
# system and tarball; see the comment in the function). identity.cmake may also
# set ORVANE_PLUGIN_SUMMARY (a few words for the manual) and
# ORVANE_PLUGIN_CONFIG_EXAMPLE (the config.json the link command suggests). Each plugin's name is
# appended to the global property ORVANE_PROVIDER_PLUGINS, which packaging reads.
function(orvane_provider_plugin)
  cmake_parse_arguments(ARG "" "LIBRARY;NAMESPACE" "" ${ARGN})
  if(NOT ARG_LIBRARY OR NOT ARG_NAMESPACE)
    message(FATAL_ERROR "orvane_provider_plugin: LIBRARY and NAMESPACE are required")
  endif()
  # Function scope: another plugin's identity cannot leak in, nor this one out.
  include(${CMAKE_CURRENT_SOURCE_DIR}/identity.cmake)
  foreach(var NAME VERSION EXECUTABLE MODELS)
    if(NOT ORVANE_PLUGIN_${var})
      message(FATAL_ERROR "${CMAKE_CURRENT_SOURCE_DIR}/identity.cmake sets no ORVANE_PLUGIN_${var}")
    endif()
  endforeach()
  get_property(known GLOBAL PROPERTY ORVANE_PROVIDER_PLUGINS)
  if(ORVANE_PLUGIN_NAME IN_LIST known)
    message(FATAL_ERROR "orvane_provider_plugin: a second plugin named ${ORVANE_PLUGIN_NAME} "
      "(${CMAKE_CURRENT_SOURCE_DIR}/identity.cmake)")
  endif()
  set_property(GLOBAL APPEND PROPERTY ORVANE_PROVIDER_PLUGINS ${ORVANE_PLUGIN_NAME})

  set(ORVANE_PLUGIN_NAMESPACE ${ARG_NAMESPACE})
  list(LENGTH ORVANE_PLUGIN_MODELS ORVANE_PLUGIN_MODEL_COUNT)
  list(JOIN ORVANE_PLUGIN_MODELS "\", \"" ORVANE_PLUGIN_MODELS_CXX)
  set(ORVANE_PLUGIN_MODELS_CXX "\"${ORVANE_PLUGIN_MODELS_CXX}\"")
  list(JOIN ORVANE_PLUGIN_MODELS "\",\"" ORVANE_PLUGIN_MODELS_JSON)
  set(ORVANE_PLUGIN_MODELS_JSON "\"${ORVANE_PLUGIN_MODELS_JSON}\"")

  set(templates ${PROJECT_SOURCE_DIR}/cmake/provider_plugin)
  set(generated ${CMAKE_CURRENT_BINARY_DIR}/generated)
  file(RELATIVE_PATH folder ${PROJECT_SOURCE_DIR} ${CMAKE_CURRENT_SOURCE_DIR})
  configure_file(${templates}/identity.h.in ${generated}/${folder}/identity.h @ONLY)
  set(manifest ${PROJECT_BINARY_DIR}/${ORVANE_PLUGIN_NAME}/manifest.json)
  configure_file(${templates}/manifest.json.in ${manifest} @ONLY NEWLINE_STYLE UNIX)
  set(ORVANE_MANIFEST_JSON_${ORVANE_PLUGIN_NAME} ${manifest} CACHE INTERNAL "the manifest of ${ORVANE_PLUGIN_NAME}")

  add_library(${ARG_LIBRARY} INTERFACE)
  add_library(orvane::${ARG_LIBRARY} ALIAS ${ARG_LIBRARY})
  target_include_directories(${ARG_LIBRARY} INTERFACE ${generated})
  target_link_libraries(${ARG_LIBRARY} INTERFACE orvane::compat_plugin)

  add_executable(${ORVANE_PLUGIN_EXECUTABLE} main.cc)
  target_link_libraries(${ORVANE_PLUGIN_EXECUTABLE} PRIVATE orvane::${ARG_LIBRARY} orvane_warnings)
  # The C++ runtime linked in: fewer shared objects to load and relocate at start-up,
  # which is most of what the host waits for before its first answer.
  target_link_options(${ORVANE_PLUGIN_EXECUTABLE} PRIVATE -static-libstdc++ -static-libgcc)
  set_target_properties(${ORVANE_PLUGIN_EXECUTABLE} PROPERTIES
    ORVANE_PLUGIN_NAME ${ORVANE_PLUGIN_NAME} ORVANE_MANIFEST_JSON ${manifest})

  # The plugin folder, in each of the layouts it is installed in (the same two files):
  #   plugin   cmake --install <build> --prefix <profile root> --component plugin
  #            puts it where the host looks: <profile>/plugins/<name>/
  #   system   the Debian package's copy, <prefix>/lib/<name>/, which its link
  #            command (packaging) links into a profile; one package holds them all
  #   tarball  the archive's top folder, to unpack into <profile>/plugins
  # The project's own plugin (the one whose identity names the project) has the
  # plain plugin and tarball components; every other one has them with
  # "-<name>" after, so that installing one plugin never brings another.
  set(suffix "")
  if(NOT ORVANE_PLUGIN_NAME STREQUAL PROJECT_NAME)
    set(suffix "-${ORVANE_PLUGIN_NAME}")
  endif()
  foreach(layout IN ITEMS "plugin${suffix};plugins/${ORVANE_PLUGIN_NAME}" "system;lib/${ORVANE_PLUGIN_NAME}"
                          "tarball${suffix};${ORVANE_PLUGIN_NAME}")
    list(GET layout 0 component)
    list(GET layout 1 dir)
    install(TARGETS ${ORVANE_PLUGIN_EXECUTABLE} RUNTIME DESTINATION ${dir} COMPONENT ${component})
    install(FILES ${manifest} DESTINATION ${dir} COMPONENT ${component})
  endforeach()
  # What packaging needs of each plugin.
  set_property(GLOBAL PROPERTY ORVANE_PLUGIN_${ORVANE_PLUGIN_NAME}_EXECUTABLE ${ORVANE_PLUGIN_EXECUTABLE})
  set_property(GLOBAL PROPERTY ORVANE_PLUGIN_${ORVANE_PLUGIN_NAME}_VERSION ${ORVANE_PLUGIN_VERSION})
  set_property(GLOBAL PROPERTY ORVANE_PLUGIN_${ORVANE_PLUGIN_NAME}_SUMMARY "${ORVANE_PLUGIN_SUMMARY}")
  set_property(GLOBAL PROPERTY ORVANE_PLUGIN_${ORVANE_PLUGIN_NAME}_CONFIG_EXAMPLE "${ORVANE_PLUGIN_CONFIG_EXAMPLE}")
  set_property(GLOBAL PROPERTY ORVANE_PLUGIN_${ORVANE_PLUGIN_NAME}_TARBALL_COMPONENT tarball${suffix})
endfunction()
