# What the ARM cross-builds share; each toolchain file names its processor,
# its Debian cross compiler's triplet and its qemu-user, then includes this.
# Tests run under qemu-user, against the cross toolchain's own libraries, or
# against those of the unpacked pd of that architecture (below) where there is one.
set(CMAKE_SYSTEM_NAME Linux)
set(CMAKE_C_COMPILER ${TANDREL_TRIPLET}-gcc)
set(CMAKE_CXX_COMPILER ${TANDREL_TRIPLET}-g++)

set(CMAKE_FIND_ROOT_PATH /usr/${TANDREL_TRIPLET})
set(CMAKE_FIND_ROOT_PATH_MODE_PROGRAM NEVER)
set(CMAKE_FIND_ROOT_PATH_MODE_LIBRARY ONLY)
set(CMAKE_FIND_ROOT_PATH_MODE_INCLUDE ONLY)
set(CMAKE_FIND_ROOT_PATH_MODE_PACKAGE ONLY)

set(CMAKE_CROSSCOMPILING_EMULATOR ${TANDREL_QEMU} -L /usr/${TANDREL_TRIPLET})

# cereal, CLI11 and Pd's m_pd.h hold no code for any one processor, so the build
# machine's copies serve; the rest of its /usr/include must stay out of sight.
set(TANDREL_HOST_HEADERS ${CMAKE_BINARY_DIR}/host-headers)
foreach(dir cereal CLI pd)
  if(NOT EXISTS ${TANDREL_HOST_HEADERS}/${dir})
    file(MAKE_DIRECTORY ${TANDREL_HOST_HEADERS})
    file(CREATE_LINK /usr/include/${dir} ${TANDREL_HOST_HEADERS}/${dir} SYMBOLIC)
  endif()
endforeach()
set(CMAKE_CXX_FLAGS_INIT "${TANDREL_CROSS_FLAGS} -isystem ${TANDREL_HOST_HEADERS}")
set(PD_INCLUDE_DIR ${TANDREL_HOST_HEADERS}/pd CACHE PATH "Directory of m_pd.h")
set(CLI11_INCLUDE_DIR ${TANDREL_HOST_HEADERS} CACHE PATH "Directory of CLI/CLI.hpp")

# The programs run on the libraries of Debian's pd of that architecture, its C
# library included, which scripts/run unpacks, by default in <build>/pd-root
# (TANDREL_CROSS_ROOT names another). The checks of the compiler read this
# file again in folders of their own, without one.
if(NOT TANDREL_CROSS_ROOT)
  set(TANDREL_CROSS_ROOT ${CMAKE_BINARY_DIR}/pd-root)
endif()
if(EXISTS ${TANDREL_CROSS_ROOT}/usr/lib/puredata/bin/pd)
  set(CMAKE_CROSSCOMPILING_EMULATOR ${TANDREL_QEMU} -L ${TANDREL_CROSS_ROOT})
endif()
