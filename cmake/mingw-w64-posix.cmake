# Cross-building for 64-bit Windows on Debian with MinGW-w64 (posix threads, so std::thread and
# std::mutex are the ones of the Linux build). scripts/windows uses this file for the
# dependencies and for the project; the dependency prefix comes from VELTRANE_WIN64_PREFIX (a
# cache or environment variable). Tests run under Wine.
set(CMAKE_SYSTEM_NAME Windows)
set(CMAKE_SYSTEM_PROCESSOR x86_64)

set(VELTRANE_MINGW_TRIPLE x86_64-w64-mingw32)
set(CMAKE_C_COMPILER ${VELTRANE_MINGW_TRIPLE}-gcc-posix)
set(CMAKE_CXX_COMPILER ${VELTRANE_MINGW_TRIPLE}-g++-posix)
set(CMAKE_RC_COMPILER ${VELTRANE_MINGW_TRIPLE}-windres)
set(CMAKE_AR ${VELTRANE_MINGW_TRIPLE}-gcc-ar-posix CACHE FILEPATH "")
set(CMAKE_RANLIB ${VELTRANE_MINGW_TRIPLE}-gcc-ranlib-posix CACHE FILEPATH "")

if(NOT VELTRANE_WIN64_PREFIX AND DEFINED ENV{VELTRANE_WIN64_PREFIX})
  set(VELTRANE_WIN64_PREFIX "$ENV{VELTRANE_WIN64_PREFIX}")
endif()
# try_compile projects read the toolchain file again without the cache: hand the prefix on.
list(APPEND CMAKE_TRY_COMPILE_PLATFORM_VARIABLES VELTRANE_WIN64_PREFIX)

set(CMAKE_FIND_ROOT_PATH /usr/${VELTRANE_MINGW_TRIPLE} ${VELTRANE_WIN64_PREFIX})
set(CMAKE_FIND_ROOT_PATH_MODE_PROGRAM NEVER)
set(CMAKE_FIND_ROOT_PATH_MODE_LIBRARY ONLY)
set(CMAKE_FIND_ROOT_PATH_MODE_INCLUDE ONLY)
set(CMAKE_FIND_ROOT_PATH_MODE_PACKAGE ONLY)

# pkg-config must see only the Windows libraries, with the flags of a static link.
if(VELTRANE_WIN64_PREFIX)
  set(ENV{PKG_CONFIG_LIBDIR} "${VELTRANE_WIN64_PREFIX}/lib/pkgconfig:${VELTRANE_WIN64_PREFIX}/share/pkgconfig")
endif()
set(ENV{PKG_CONFIG_PATH} "")
set(PKG_CONFIG_ARGN --static)

# Every library is linked statically, the compiler's runtime and winpthreads too: the program
# is one .exe that needs no DLL beside it.
set(CMAKE_EXE_LINKER_FLAGS_INIT "-static -static-libgcc -static-libstdc++")
set(CMAKE_SHARED_LINKER_FLAGS_INIT "-static-libgcc -static-libstdc++")

set(CMAKE_CROSSCOMPILING_EMULATOR wine)
