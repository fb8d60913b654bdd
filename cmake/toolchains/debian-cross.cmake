# What both Raspberry Pi targets share: Debian's cross compilers, the
# target's multiarch libraries and pkg-config files, and qemu-user to run
# the tests (ctest and gtest discovery go through CMAKE_CROSSCOMPILING_EMULATOR).
set(CMAKE_SYSTEM_NAME Linux)
set(CMAKE_C_COMPILER ${HFAMP_TARGET_TRIPLET}-gcc)
set(CMAKE_CXX_COMPILER ${HFAMP_TARGET_TRIPLET}-g++)
set(CMAKE_LIBRARY_ARCHITECTURE ${HFAMP_TARGET_TRIPLET})

# Libraries and headers come from the target's multiarch folders only;
# programs (pkg-config, python, qemu) from the build machine.
set(CMAKE_FIND_ROOT_PATH /usr/${HFAMP_TARGET_TRIPLET})
set(CMAKE_FIND_ROOT_PATH_MODE_PROGRAM NEVER)
set(CMAKE_FIND_ROOT_PATH_MODE_LIBRARY BOTH)
set(CMAKE_FIND_ROOT_PATH_MODE_INCLUDE BOTH)
set(CMAKE_FIND_ROOT_PATH_MODE_PACKAGE BOTH)
set(ENV{PKG_CONFIG_LIBDIR} "/usr/lib/${HFAMP_TARGET_TRIPLET}/pkgconfig:/usr/share/pkgconfig")
set(ENV{PKG_CONFIG_PATH} "")

# The target's dynamic loader and libraries sit in the multiarch folders,
# where qemu finds them without a sysroot. A build without the tests (the
# package alone) needs no qemu; with them, the top CMakeLists asks for it.
find_program(HFAMP_QEMU_PROGRAM ${HFAMP_TARGET_QEMU})
if(HFAMP_QEMU_PROGRAM)
  set(CMAKE_CROSSCOMPILING_EMULATOR ${HFAMP_QEMU_PROGRAM})
endif()
