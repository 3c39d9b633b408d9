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

include(${CMAKE_CURRENT_LIST_DIR}/cross-common.cmake)

# wine64 in a prefix of the build folder's own (cmake/wine.sh).
set(CMAKE_CROSSCOMPILING_EMULATOR ${CMAKE_CURRENT_LIST_DIR}/wine.sh ${CMAKE_BINARY_DIR}/wine)
