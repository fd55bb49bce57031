# Release programs for systems as old as the glibc of ORVANE_GLIBC_FLOOR (the
# release-glibc2.31 preset, built against the root of cmake/toolchains/bullseye-sysroot.cmake).
# Every program gets the C++ runtime linked in, since the oldest systems' libstdc++
# is older than g++ 12's, unused sections dropped (which also drops the runtime's
# arc4random, glibc 2.36, with std::random_device), and the stand-ins of
# sdk/support/glibc_floor.cc for the other glibc symbols the runtime needs; only
# the libraries a program uses are named in it (libm, libdl often are not).
# Included after every target is made; the preset compiles every source with its
# functions and data in sections of their own, so that the linker can drop them.
set(ORVANE_GLIBC_FLOOR "" CACHE STRING "The oldest glibc the programs must load on (empty: this system's)")
if(NOT ORVANE_GLIBC_FLOOR)
  return()
endif()

add_library(orvane_glibc_floor OBJECT ${PROJECT_SOURCE_DIR}/sdk/support/glibc_floor.cc)
target_include_directories(orvane_glibc_floor PRIVATE ${PROJECT_SOURCE_DIR})
target_compile_definitions(orvane_glibc_floor PRIVATE ORVANE_GLIBC_FLOOR="${ORVANE_GLIBC_FLOOR}")
target_link_libraries(orvane_glibc_floor PRIVATE orvane_warnings)

# The stand-ins at work, for scripts/oldlinux.sh to run on the oldest glibc.
add_executable(orvane-glibc-floor-check ${PROJECT_SOURCE_DIR}/testing/glibc_floor_check.cc)
target_link_libraries(orvane-glibc-floor-check PRIVATE Threads::Threads orvane_warnings)

# orvane_glibc_floor_programs(dir out): the executables made in dir and below it.
function(orvane_glibc_floor_programs dir out)
  get_property(targets DIRECTORY ${dir} PROPERTY BUILDSYSTEM_TARGETS)
  get_property(subdirs DIRECTORY ${dir} PROPERTY SUBDIRECTORIES)
  set(found "")
  foreach(t IN LISTS targets)
    get_target_property(type ${t} TYPE)
    if(type STREQUAL "EXECUTABLE")
      list(APPEND found ${t})
    endif()
  endforeach()
  foreach(d IN LISTS subdirs)
    orvane_glibc_floor_programs(${d} more)
    list(APPEND found ${more})
  endforeach()
  set(${out} ${found} PARENT_SCOPE)
endfunction()

orvane_glibc_floor_programs(${PROJECT_SOURCE_DIR} programs)
foreach(program IN LISTS programs)
  target_link_libraries(${program} PRIVATE orvane_glibc_floor)
  target_link_options(${program} PRIVATE -static-libstdc++ -static-libgcc -Wl,--gc-sections -Wl,--as-needed)
endforeach()
