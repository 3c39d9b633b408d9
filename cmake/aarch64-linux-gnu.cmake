# Cross-build for the device: 64-bit ARM Linux, with Debian's g++-aarch64-linux-gnu.
#   cmake -S . -B build-aarch64 -DCMAKE_TOOLCHAIN_FILE=cmake/aarch64-linux-gnu.cmake
# Tests run under qemu-user, against the cross toolchain's own libraries, or
# against those of the unpacked arm64 pd (below) where there is one.
set(CMAKE_SYSTEM_NAME Linux)
set(CMAKE_SYSTEM_PROCESSOR aarch64)
set(CMAKE_C_COMPILER aarch64-linux-gnu-gcc)
set(CMAKE_CXX_COMPILER aarch64-linux-gnu-g++)

set(CMAKE_FIND_ROOT_PATH /usr/aarch64-linux-gnu)
set(CMAKE_FIND_ROOT_PATH_MODE_PROGRAM NEVER)
set(CMAKE_FIND_ROOT_PATH_MODE_LIBRARY ONLY)
set(CMAKE_FIND_ROOT_PATH_MODE_INCLUDE ONLY)
set(CMAKE_FIND_ROOT_PATH_MODE_PACKAGE ONLY)

set(CMAKE_CROSSCOMPILING_EMULATOR qemu-aarch64 -L /usr/aarch64-linux-gnu)

# cereal, CLI11 and Pd's m_pd.h hold no code for any one processor, so the build
# machine's copies serve; the rest of its /usr/include must stay out of sight.
set(TANDREL_HOST_HEADERS ${CMAKE_BINARY_DIR}/host-headers)
foreach(dir cereal CLI pd)
  if(NOT EXISTS ${TANDREL_HOST_HEADERS}/${dir})
    file(MAKE_DIRECTORY ${TANDREL_HOST_HEADERS})
    file(CREATE_LINK /usr/include/${dir} ${TANDREL_HOST_HEADERS}/${dir} SYMBOLIC)
  endif()
endforeach()
set(CMAKE_CXX_FLAGS_INIT "-isystem ${TANDREL_HOST_HEADERS}")
set(PD_INCLUDE_DIR ${TANDREL_HOST_HEADERS}/pd CACHE PATH "Directory of m_pd.h")
set(CLI11_INCLUDE_DIR ${TANDREL_HOST_HEADERS} CACHE PATH "Directory of CLI/CLI.hpp")

# libsmf and the glib it is built on come from Debian's arm64 packages, which
# scripts/run unpacks beside the arm64 pd in <build>/pd-root. (The checks of
# the compiler read this file again in folders of their own, without one.)
set(TANDREL_ARM64_ROOT ${CMAKE_BINARY_DIR}/pd-root)
if(EXISTS ${TANDREL_ARM64_ROOT})
  list(APPEND CMAKE_FIND_ROOT_PATH ${TANDREL_ARM64_ROOT})
  set(ENV{PKG_CONFIG_LIBDIR} ${TANDREL_ARM64_ROOT}/usr/lib/aarch64-linux-gnu/pkgconfig)
  set(ENV{PKG_CONFIG_SYSROOT_DIR} ${TANDREL_ARM64_ROOT})
  # The programs run on the libraries of that folder, its C library included,
  # as the arm64 pd does; linking finds what those libraries need in turn.
  set(CMAKE_CROSSCOMPILING_EMULATOR qemu-aarch64 -L ${TANDREL_ARM64_ROOT})
  set(TANDREL_ARM64_LIBS ${TANDREL_ARM64_ROOT}/usr/lib/aarch64-linux-gnu:${TANDREL_ARM64_ROOT}/lib/aarch64-linux-gnu)
  set(CMAKE_EXE_LINKER_FLAGS_INIT "-Wl,-rpath-link,${TANDREL_ARM64_LIBS}")
  set(CMAKE_SHARED_LINKER_FLAGS_INIT "-Wl,-rpath-link,${TANDREL_ARM64_LIBS}")
  set(CMAKE_MODULE_LINKER_FLAGS_INIT "-Wl,-rpath-link,${TANDREL_ARM64_LIBS}")
endif()
