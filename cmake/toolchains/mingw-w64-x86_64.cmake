# Cross build for Windows x86-64 with MinGW-w64 (POSIX threads model), programs run under Wine.
#
# The libraries it links against come from scripts/build-windows-deps.sh: the prefix is taken
# from ORB_WINDOWS_DEPS when set, else the script is run here (it builds once and then only
# prints the cached prefix).
set(CMAKE_SYSTEM_NAME Windows)
set(CMAKE_SYSTEM_PROCESSOR x86_64)

set(ORB_MINGW_HOST x86_64-w64-mingw32)
set(CMAKE_C_COMPILER ${ORB_MINGW_HOST}-gcc-posix)
set(CMAKE_CXX_COMPILER ${ORB_MINGW_HOST}-g++-posix)
set(CMAKE_RC_COMPILER ${ORB_MINGW_HOST}-windres)

if(NOT DEFINED ENV{ORB_WINDOWS_DEPS})
  execute_process(
    COMMAND bash "${CMAKE_CURRENT_LIST_DIR}/../../scripts/build-windows-deps.sh"
    OUTPUT_VARIABLE orb_deps_out
    RESULT_VARIABLE orb_deps_rc)
  if(NOT orb_deps_rc EQUAL 0)
    message(FATAL_ERROR "scripts/build-windows-deps.sh failed (${orb_deps_rc})")
  endif()
  string(STRIP "${orb_deps_out}" orb_deps_out)
  string(REGEX REPLACE ".*\n" "" orb_deps_out "${orb_deps_out}")
  # Kept for the compiler checks, which read this file again in the same process.
  set(ENV{ORB_WINDOWS_DEPS} "${orb_deps_out}")
endif()
set(ORB_WINDOWS_DEPS "$ENV{ORB_WINDOWS_DEPS}")
# A new prefix (the script or a source version changed): forget where the packages were found.
if(DEFINED CACHE{ORB_WINDOWS_DEPS_USED} AND NOT "$CACHE{ORB_WINDOWS_DEPS_USED}" STREQUAL "${ORB_WINDOWS_DEPS}")
  foreach(var fmt_DIR GTest_DIR tomlplusplus_DIR CLI11_DIR __pkg_config_checked_LUA __pkg_config_checked_NETTLE
      __pkg_config_checked_SDL2)
    unset(${var} CACHE)
  endforeach()
endif()
set(ORB_WINDOWS_DEPS_USED "${ORB_WINDOWS_DEPS}" CACHE INTERNAL "")

set(CMAKE_FIND_ROOT_PATH /usr/${ORB_MINGW_HOST} "${ORB_WINDOWS_DEPS}")
set(CMAKE_PREFIX_PATH "${ORB_WINDOWS_DEPS}")
set(CMAKE_FIND_ROOT_PATH_MODE_PROGRAM NEVER)
set(CMAKE_FIND_ROOT_PATH_MODE_LIBRARY ONLY)
set(CMAKE_FIND_ROOT_PATH_MODE_INCLUDE ONLY)
set(CMAKE_FIND_ROOT_PATH_MODE_PACKAGE ONLY)

# pkg-config looks at the cross-built libraries only.
set(ENV{PKG_CONFIG_LIBDIR} "${ORB_WINDOWS_DEPS}/lib/pkgconfig")
set(ENV{PKG_CONFIG_PATH} "")
set(ENV{PKG_CONFIG_SYSROOT_DIR} "")

# Tests and test discovery run the programs under Wine.
find_program(ORB_WINE NAMES wine wine64 PATHS /usr/lib/wine NO_CMAKE_FIND_ROOT_PATH)
if(ORB_WINE)
  set(CMAKE_CROSSCOMPILING_EMULATOR "${ORB_WINE}")
endif()
