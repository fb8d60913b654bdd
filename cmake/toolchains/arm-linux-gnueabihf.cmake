# The Raspberry Pi's 32-bit OS (armhf) with Debian's cross compiler and the
# armhf development packages installed beside the build machine's own
# (dpkg --add-architecture armhf). Programs built here run under qemu-user.
set(HFAMP_TARGET_TRIPLET arm-linux-gnueabihf)
set(HFAMP_TARGET_QEMU qemu-arm-static)
set(CMAKE_SYSTEM_PROCESSOR arm)
include(${CMAKE_CURRENT_LIST_DIR}/debian-cross.cmake)
