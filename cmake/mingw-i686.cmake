# Toolchain file: 32-bit Windows with Debian's mingw-w64 cross compilers (POSIX thread model,
# which std::thread and std::mutex need). Meant for building the link libraries:
#   cmake -S . -B build-win32 -G Ninja -DCMAKE_TOOLCHAIN_FILE=cmake/mingw-i686.cmake \
#         -DKELT_WITH_GUI=OFF -DKELT_WITH_BENCH=OFF
#   cmake --build build-win32 --target VORNDI32
set(CMAKE_SYSTEM_NAME Windows)
set(CMAKE_SYSTEM_PROCESSOR i686)
set(CMAKE_C_COMPILER i686-w64-mingw32-gcc-posix)
set(CMAKE_CXX_COMPILER i686-w64-mingw32-g++-posix)
set(CMAKE_RC_COMPILER i686-w64-mingw32-windres)
set(CMAKE_C_COMPILER_TARGET i686-w64-mingw32)
set(CMAKE_FIND_ROOT_PATH /usr/i686-w64-mingw32)
set(CMAKE_FIND_ROOT_PATH_MODE_PROGRAM NEVER)
set(CMAKE_FIND_ROOT_PATH_MODE_LIBRARY ONLY)
set(CMAKE_FIND_ROOT_PATH_MODE_INCLUDE ONLY)
# The top level looks for the test framework, whose host build cannot link here: point it at the
# host's files so that the test targets are only defined. The cross build makes no tests.
set(kelt_host_lib /usr/lib/x86_64-linux-gnu)
set(GTEST_INCLUDE_DIR /usr/include CACHE PATH "")
set(GTEST_LIBRARY ${kelt_host_lib}/libgtest.a CACHE FILEPATH "")
set(GTEST_MAIN_LIBRARY ${kelt_host_lib}/libgtest_main.a CACHE FILEPATH "")
set(GMOCK_LIBRARY ${kelt_host_lib}/libgmock.a CACHE FILEPATH "")
set(GMOCK_MAIN_LIBRARY ${kelt_host_lib}/libgmock_main.a CACHE FILEPATH "")
set(GTest_DIR GTest_DIR-NOTFOUND CACHE PATH "")
