# Cross-builds for 64-bit Arm Linux with Debian's cross compiler (g++-aarch64-linux-gnu)
# against the arm64 libraries installed beside the native ones through multiarch
# (scripts/setup.sh --arm64). Tests and test discovery run under qemu-aarch64.
set(CMAKE_SYSTEM_NAME Linux)
set(CMAKE_SYSTEM_PROCESSOR aarch64)
set(ORVANE_CROSS_TRIPLET aarch64-linux-gnu)

set(CMAKE_C_COMPILER ${ORVANE_CROSS_TRIPLET}-gcc)
set(CMAKE_CXX_COMPILER ${ORVANE_CROSS_TRIPLET}-g++)
set(CMAKE_LIBRARY_ARCHITECTURE ${ORVANE_CROSS_TRIPLET})

# Libraries and headers come from the arm64 side only; programs (pkg-config, gzip,
# the emulator) from the machine itself.
set(CMAKE_FIND_ROOT_PATH /usr/${ORVANE_CROSS_TRIPLET})
set(CMAKE_FIND_ROOT_PATH_MODE_PROGRAM NEVER)
set(CMAKE_FIND_ROOT_PATH_MODE_LIBRARY BOTH)
set(CMAKE_FIND_ROOT_PATH_MODE_INCLUDE BOTH)
set(CMAKE_FIND_ROOT_PATH_MODE_PACKAGE BOTH)
# pkg-config would otherwise hand out the x86_64 libraries' flags.
set(ENV{PKG_CONFIG_LIBDIR} /usr/lib/${ORVANE_CROSS_TRIPLET}/pkgconfig:/usr/share/pkgconfig)
set(ENV{PKG_CONFIG_PATH} "")

# Without -L: with the cross root as the loader's prefix, every test that starts a
# thread hangs under qemu 7.2; the multiarch loader in /lib serves it instead.
find_program(ORVANE_QEMU_AARCH64 qemu-aarch64)
if(ORVANE_QEMU_AARCH64)
  set(CMAKE_CROSSCOMPILING_EMULATOR ${ORVANE_QEMU_AARCH64})
endif()
