# Cross-compiling for 64-bit Windows with MinGW-w64's posix-thread compilers (std::thread,
# std::mutex and the coroutine runtime need them). KORVELUND_WINDOWS_PREFIX names the folder
# where scripts/build-windows put the dependencies it built for Windows; libraries and
# headers are looked up there only, never among the build machine's own.
set(CMAKE_SYSTEM_NAME Windows)
set(CMAKE_SYSTEM_PROCESSOR x86_64)

set(CMAKE_C_COMPILER x86_64-w64-mingw32-gcc-posix)
set(CMAKE_CXX_COMPILER x86_64-w64-mingw32-g++-posix)
set(CMAKE_RC_COMPILER x86_64-w64-mingw32-windres)
set(CMAKE_AR x86_64-w64-mingw32-ar CACHE FILEPATH "")
set(CMAKE_RANLIB x86_64-w64-mingw32-ranlib CACHE FILEPATH "")

if(NOT KORVELUND_WINDOWS_PREFIX)
  set(KORVELUND_WINDOWS_PREFIX "$ENV{KORVELUND_WINDOWS_PREFIX}")
endif()
# Kept for the try_compile projects CMake starts with this file.
list(APPEND CMAKE_TRY_COMPILE_PLATFORM_VARIABLES KORVELUND_WINDOWS_PREFIX)
set(CMAKE_FIND_ROOT_PATH "${KORVELUND_WINDOWS_PREFIX}")
set(CMAKE_FIND_ROOT_PATH_MODE_PROGRAM NEVER)
set(CMAKE_FIND_ROOT_PATH_MODE_LIBRARY ONLY)
set(CMAKE_FIND_ROOT_PATH_MODE_INCLUDE ONLY)
set(CMAKE_FIND_ROOT_PATH_MODE_PACKAGE ONLY)
# pkg-config files of the Windows builds alone, never the build machine's.
set(pkg_config_dirs)
foreach(dir IN LISTS KORVELUND_WINDOWS_PREFIX)
  list(APPEND pkg_config_dirs "${dir}/lib/pkgconfig")
endforeach()
string(REPLACE ";" ":" pkg_config_dirs "${pkg_config_dirs}")
set(ENV{PKG_CONFIG_LIBDIR} "${pkg_config_dirs}")
set(ENV{PKG_CONFIG_PATH} "")

# The runtime of the compiler (libstdc++, libgcc, winpthread) goes into each executable,
# so a .exe runs alone, without DLLs copied beside it.
set(CMAKE_EXE_LINKER_FLAGS_INIT "-static")

# Tests run under wine on the build machine.
find_program(KORVELUND_WINE NAMES wine64 wine PATHS /usr/lib/wine NO_CMAKE_FIND_ROOT_PATH)
if(KORVELUND_WINE)
  set(CMAKE_CROSSCOMPILING_EMULATOR "${KORVELUND_WINE}")
endif()

# OpenSSL is built as static libraries; this makes its targets bring the system libraries
# it calls.
set(OPENSSL_USE_STATIC_LIBS TRUE)
