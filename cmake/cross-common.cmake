# What every cross-build shares; the toolchain file sets TANDREL_TRIPLET, the
# triplet of Debian's cross compiler, and may set TANDREL_CROSS_FLAGS, then
# includes this. Libraries and packages come from that compiler's own tree.
set(CMAKE_FIND_ROOT_PATH /usr/${TANDREL_TRIPLET})
set(CMAKE_FIND_ROOT_PATH_MODE_PROGRAM NEVER)
set(CMAKE_FIND_ROOT_PATH_MODE_LIBRARY ONLY)
set(CMAKE_FIND_ROOT_PATH_MODE_INCLUDE ONLY)
set(CMAKE_FIND_ROOT_PATH_MODE_PACKAGE ONLY)

# cereal, CLI11 and Pd's m_pd.h hold no code for any one system or processor,
# so the build machine's copies serve; the rest of its /usr/include must stay
# out of sight.
set(TANDREL_HOST_HEADERS ${CMAKE_BINARY_DIR}/host-headers)
foreach(dir cereal CLI pd)
  if(NOT EXISTS ${TANDREL_HOST_HEADERS}/${dir})
    file(MAKE_DIRECTORY ${TANDREL_HOST_HEADERS})
    file(CREATE_LINK /usr/include/${dir} ${TANDREL_HOST_HEADERS}/${dir} SYMBOLIC)
  endif()
endforeach()
string(STRIP "${TANDREL_CROSS_FLAGS} -isystem ${TANDREL_HOST_HEADERS}" CMAKE_CXX_FLAGS_INIT)
set(PD_INCLUDE_DIR ${TANDREL_HOST_HEADERS}/pd CACHE PATH "Directory of m_pd.h")
set(CLI11_INCLUDE_DIR ${TANDREL_HOST_HEADERS} CACHE PATH "Directory of CLI/CLI.hpp")
