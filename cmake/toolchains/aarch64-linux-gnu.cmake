# The Raspberry Pi's 64-bit OS (arm64) with Debian's cross compiler and the
# arm64 development packages installed beside the build machine's own
# (dpkg --add-architecture arm64). Programs built here run under qemu-user.
set(HFAMP_TARGET_TRIPLET aarch64-linux-gnu)
set(HFAMP_TARGET_QEMU qemu-aarch64-static)
set(CMAKE_SYSTEM_PROCESSOR aarch64)
include(${CMAKE_CURRENT_LIST_DIR}/debian-cross.cmake)
