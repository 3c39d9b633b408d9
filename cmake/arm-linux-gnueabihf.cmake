# Cross-build for 32-bit ARM Linux with hardware floats (Raspberry Pi OS),
# with Debian's g++-arm-linux-gnueabihf.
#   cmake -S . -B build-armhf -DCMAKE_TOOLCHAIN_FILE=cmake/arm-linux-gnueabihf.cmake
set(CMAKE_SYSTEM_PROCESSOR arm)
set(TANDREL_TRIPLET arm-linux-gnueabihf)
set(TANDREL_QEMU qemu-arm)
# Only the note that GCC 7.1 changed how some arguments pass, which concerns
# no code built here.
set(TANDREL_CROSS_FLAGS -Wno-psabi)
include(${CMAKE_CURRENT_LIST_DIR}/cross-linux.cmake)
