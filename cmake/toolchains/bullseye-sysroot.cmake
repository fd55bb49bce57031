# The host's g++ against the Debian 11 root that scripts/sysroot.sh makes: programs
# built so link against glibc 2.31 and bullseye's libraries, and so load on it and on
# every later system. $ORVANE_SYSROOT names another root.
if(DEFINED ENV{ORVANE_SYSROOT})
  set(ORVANE_SYSROOT "$ENV{ORVANE_SYSROOT}")
else()
  get_filename_component(ORVANE_SYSROOT "${CMAKE_CURRENT_LIST_DIR}/../../build/sysroot/bullseye" ABSOLUTE)
endif()
if(NOT EXISTS "${ORVANE_SYSROOT}/usr/include/stdio.h")
  message(FATAL_ERROR "no Debian 11 root at ${ORVANE_SYSROOT}: run scripts/sysroot.sh")
endif()

set(CMAKE_C_COMPILER gcc)
set(CMAKE_CXX_COMPILER g++)
set(CMAKE_SYSROOT "${ORVANE_SYSROOT}")
set(multiarch "${CMAKE_HOST_SYSTEM_PROCESSOR}-linux-gnu")
# g++ was not configured for a sysroot: its own library folders (this machine's
# /usr/lib/<multiarch>, glibc 2.36) come before the root's unless -B puts the root's
# start files and libraries first. Its C++ headers and static C++ runtime stay its own.
set(CMAKE_EXE_LINKER_FLAGS_INIT "-B${ORVANE_SYSROOT}/usr/lib/${multiarch}/")
set(CMAKE_SHARED_LINKER_FLAGS_INIT "-B${ORVANE_SYSROOT}/usr/lib/${multiarch}/")
set(CMAKE_MODULE_LINKER_FLAGS_INIT "-B${ORVANE_SYSROOT}/usr/lib/${multiarch}/")

set(CMAKE_FIND_ROOT_PATH_MODE_PROGRAM NEVER)
set(CMAKE_FIND_ROOT_PATH_MODE_LIBRARY ONLY)
set(CMAKE_FIND_ROOT_PATH_MODE_INCLUDE ONLY)
set(CMAKE_FIND_ROOT_PATH_MODE_PACKAGE ONLY)
# pkg-config (libedit, libcurl) reads the root's .pc files only.
set(ENV{PKG_CONFIG_DIR} "")
set(ENV{PKG_CONFIG_LIBDIR} "${ORVANE_SYSROOT}/usr/lib/${multiarch}/pkgconfig:${ORVANE_SYSROOT}/usr/share/pkgconfig")
set(ENV{PKG_CONFIG_SYSROOT_DIR} "${ORVANE_SYSROOT}")
