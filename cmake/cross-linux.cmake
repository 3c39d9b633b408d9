# What the ARM cross-builds share; each toolchain file names its processor,
# its Debian cross compiler's triplet and its qemu-user, then includes this.
# Tests run under qemu-user, against the cross toolchain's own libraries, or
# against those of the unpacked pd of that architecture (below) where there is one.
set(CMAKE_SYSTEM_NAME Linux)
set(CMAKE_C_COMPILER ${TANDREL_TRIPLET}-gcc)
set(CMAKE_CXX_COMPILER ${TANDREL_TRIPLET}-g++)

include(${CMAKE_CURRENT_LIST_DIR}/cross-common.cmake)

set(CMAKE_CROSSCOMPILING_EMULATOR ${TANDREL_QEMU} -L /usr/${TANDREL_TRIPLET})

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
