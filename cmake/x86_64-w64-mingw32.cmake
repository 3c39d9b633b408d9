# Cross-build for Windows x86-64 with Debian's mingw-w64 (g++-mingw-w64-x86-64):
#   cmake -S . -B build-windows -DCMAKE_TOOLCHAIN_FILE=cmake/x86_64-w64-mingw32.cmake \
#         -DTANDREL_WINDOWS_PD=<folder of pd.com, pd.dll and pd.lib>
# The compiler with POSIX threads, which std::thread and std::mutex need in
# GCC 12; CMakeLists.txt links its runtime and the thread library into each
# binary, so that a Pd user needs no DLL of mingw's. Programs run under wine64.
set(CMAKE_SYSTEM_NAME Windows)
set(CMAKE_SYSTEM_PROCESSOR AMD64)
set(TANDREL_TRIPLET x86_64-w64-mingw32)
set(CMAKE_C_COMPILER ${TANDREL_TRIPLET}-gcc-posix)
set(CMAKE_CXX_COMPILER ${TANDREL_TRIPLET}-g++-posix)
set(CMAKE_RC_COMPILER ${TANDREL_TRIPLET}-windres)

set(CMAKE_FIND_ROOT_PATH /usr/${TANDREL_TRIPLET})
set(CMAKE_FIND_ROOT_PATH_MODE_PROGRAM NEVER)
set(CMAKE_FIND_ROOT_PATH_MODE_LIBRARY ONLY)
set(CMAKE_FIND_ROOT_PATH_MODE_INCLUDE ONLY)
set(CMAKE_FIND_ROOT_PATH_MODE_PACKAGE ONLY)

# wine64 in a prefix of the build folder's own (cmake/wine.sh).
set(CMAKE_CROSSCOMPILING_EMULATOR ${CMAKE_CURRENT_LIST_DIR}/wine.sh ${CMAKE_BINARY_DIR}/wine)

# cereal, CLI11 and Pd's m_pd.h hold no code for any one system, so the build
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
