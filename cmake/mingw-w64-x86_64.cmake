# CMake toolchain for cross-building korvo for Windows x86-64 with mingw-w64 (posix threads), run under Wine.
#
# Libraries come from Debian's mingw packages (/usr/x86_64-w64-mingw32) and from
# the prefix filled by scripts/build-win-deps.sh (env KORVO_WIN_DEPS).

set(CMAKE_SYSTEM_NAME Windows)
set(CMAKE_SYSTEM_PROCESSOR x86_64)

set(KORVO_MINGW_TRIPLET x86_64-w64-mingw32)
# The -posix variants carry winpthreads, needed for std::thread and friends.
set(CMAKE_C_COMPILER ${KORVO_MINGW_TRIPLET}-gcc-posix)
set(CMAKE_CXX_COMPILER ${KORVO_MINGW_TRIPLET}-g++-posix)
set(CMAKE_RC_COMPILER ${KORVO_MINGW_TRIPLET}-windres)
set(CMAKE_AR ${KORVO_MINGW_TRIPLET}-ar CACHE FILEPATH "")
set(CMAKE_RANLIB ${KORVO_MINGW_TRIPLET}-ranlib CACHE FILEPATH "")

if(DEFINED ENV{KORVO_WIN_DEPS} AND NOT "$ENV{KORVO_WIN_DEPS}" STREQUAL "")
  set(KORVO_WIN_DEPS "$ENV{KORVO_WIN_DEPS}" CACHE PATH "Prefix of the Windows builds of third-party libraries")
else()
  set(KORVO_WIN_DEPS "/var/cache/korvo-win-deps" CACHE PATH "Prefix of the Windows builds of third-party libraries")
endif()
# try_compile projects re-read this file; pass the prefix on to them.
list(APPEND CMAKE_TRY_COMPILE_PLATFORM_VARIABLES KORVO_WIN_DEPS)

set(CMAKE_FIND_ROOT_PATH /usr/${KORVO_MINGW_TRIPLET} ${KORVO_WIN_DEPS})
set(CMAKE_FIND_ROOT_PATH_MODE_PROGRAM NEVER)
set(CMAKE_FIND_ROOT_PATH_MODE_LIBRARY ONLY)
set(CMAKE_FIND_ROOT_PATH_MODE_INCLUDE ONLY)
set(CMAKE_FIND_ROOT_PATH_MODE_PACKAGE ONLY)
# The deps prefix holds static archives only, but the mingw zlib package also
# ships an import library for zlib1.dll, which the default lookup prefers.
set(ZLIB_USE_STATIC_LIBS ON)

# Test programs and generators built for Windows run through Wine.
find_program(KORVO_WINE64 NAMES wine64 PATHS /usr/lib/wine /usr/lib64/wine NO_CMAKE_FIND_ROOT_PATH)
if(KORVO_WINE64)
  set(CMAKE_CROSSCOMPILING_EMULATOR ${KORVO_WINE64})
endif()

# Link libgcc, libstdc++ and winpthread statically so korvo.exe needs no
# extra DLLs next to it.
set(CMAKE_EXE_LINKER_FLAGS_INIT "-static -static-libgcc -static-libstdc++")
set(CMAKE_SHARED_LINKER_FLAGS_INIT "-static-libgcc -static-libstdc++")
