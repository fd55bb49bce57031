# How the tests start the project's own programs (the plugins, the chat tool, the
# fake service) as child processes: orvane_child_programs(<target>...) sets
# ORVANE_RUN_<target> to the path a test starts, spawns or links into a profile.
#
# Natively that is the program itself. In a cross build whose programs run under an
# emulator (CMAKE_CROSSCOMPILING_EMULATOR, e.g. qemu-aarch64) the kernel cannot
# start them by path, neither from a test nor from the chat tool starting a plugin,
# so the path is a small script that starts the program through the emulator.
function(orvane_child_programs)
  set(emulator "")
  if(CMAKE_CROSSCOMPILING AND CMAKE_CROSSCOMPILING_EMULATOR)
    list(LENGTH CMAKE_CROSSCOMPILING_EMULATOR words)
    if(NOT words EQUAL 1)
      message(FATAL_ERROR "CMAKE_CROSSCOMPILING_EMULATOR must name one program, not '${CMAKE_CROSSCOMPILING_EMULATOR}'")
    endif()
    set(emulator "'${CMAKE_CROSSCOMPILING_EMULATOR}' ")
    # testing/emulator.h: the tests the emulator itself changes ask for it.
    add_compile_definitions(ORVANE_TEST_EMULATOR="${CMAKE_CROSSCOMPILING_EMULATOR}")
  endif()
  foreach(target IN LISTS ARGN)
    if(emulator STREQUAL "")
      set(ORVANE_RUN_${target} "$<TARGET_FILE:${target}>" PARENT_SCOPE)
    else()
      set(script ${CMAKE_BINARY_DIR}/emulated/${target})
      # exec keeps the process id: tests read the child's /proc entries by it.
      file(GENERATE OUTPUT ${script}
        CONTENT "#!/bin/sh\nexec ${emulator}'$<TARGET_FILE:${target}>' \"$@\"\n"
        FILE_PERMISSIONS OWNER_READ OWNER_WRITE OWNER_EXECUTE GROUP_READ GROUP_EXECUTE WORLD_READ WORLD_EXECUTE)
      set(ORVANE_RUN_${target} ${script} PARENT_SCOPE)
    endif()
  endforeach()
endfunction()
