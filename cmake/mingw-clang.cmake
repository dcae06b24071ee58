# Cross build for 64-bit Windows: clang 19 targeting x86_64-w64-mingw32 with Debian's
# mingw-w64 runtime, linked by lld into executables that need no DLL beside them.
#
# KORVANE_MINGW_PREFIX (cache variable or environment) names the folder where the
# cross-built OpenSSL, RE2, utf8proc and GoogleTest are installed, together with the
# symlinks to the header-only libraries (include/boost, include/nlohmann, include/CLI).
set(CMAKE_SYSTEM_NAME Windows)
set(CMAKE_SYSTEM_PROCESSOR x86_64)

set(KORVANE_MINGW_TRIPLE x86_64-w64-mingw32)
set(CMAKE_C_COMPILER clang-19)
set(CMAKE_CXX_COMPILER clang++-19)
set(CMAKE_C_COMPILER_TARGET ${KORVANE_MINGW_TRIPLE})
set(CMAKE_CXX_COMPILER_TARGET ${KORVANE_MINGW_TRIPLE})
set(CMAKE_RC_COMPILER /usr/bin/${KORVANE_MINGW_TRIPLE}-windres)
set(CMAKE_AR /usr/bin/${KORVANE_MINGW_TRIPLE}-ar CACHE FILEPATH "")
set(CMAKE_RANLIB /usr/bin/${KORVANE_MINGW_TRIPLE}-ranlib CACHE FILEPATH "")

if(NOT KORVANE_MINGW_PREFIX AND DEFINED ENV{KORVANE_MINGW_PREFIX})
  set(KORVANE_MINGW_PREFIX $ENV{KORVANE_MINGW_PREFIX})
endif()
set(KORVANE_MINGW_PREFIX "${KORVANE_MINGW_PREFIX}" CACHE PATH "Cross-built dependencies")
# try_compile projects see the same prefix.
list(APPEND CMAKE_TRY_COMPILE_PLATFORM_VARIABLES KORVANE_MINGW_PREFIX)

# Debian ships the mingw runtime of GCC 12 in two thread models; clang would pick the
# "win32" one, whose libstdc++ has no std::thread or std::mutex. Use the POSIX one
# (threads from the static winpthreads library).
file(GLOB KORVANE_MINGW_GCC_DIRS LIST_DIRECTORIES true /usr/lib/gcc/${KORVANE_MINGW_TRIPLE}/*-posix)
list(SORT KORVANE_MINGW_GCC_DIRS COMPARE NATURAL ORDER DESCENDING)
list(GET KORVANE_MINGW_GCC_DIRS 0 KORVANE_MINGW_GCC_DIR)
set(KORVANE_MINGW_CXX_INCLUDES
  "-nostdinc++ -isystem ${KORVANE_MINGW_GCC_DIR}/include/c++ -isystem ${KORVANE_MINGW_GCC_DIR}/include/c++/${KORVANE_MINGW_TRIPLE} -isystem ${KORVANE_MINGW_GCC_DIR}/include/c++/backward")

set(CMAKE_CXX_FLAGS_INIT "${KORVANE_MINGW_CXX_INCLUDES}")
set(CMAKE_EXE_LINKER_FLAGS_INIT "-fuse-ld=lld -static -L${KORVANE_MINGW_GCC_DIR}")
set(CMAKE_SHARED_LINKER_FLAGS_INIT "-fuse-ld=lld -static -L${KORVANE_MINGW_GCC_DIR}")
set(CMAKE_MODULE_LINKER_FLAGS_INIT "-fuse-ld=lld -static -L${KORVANE_MINGW_GCC_DIR}")
# Sockets, the registry and access lists, the shell's argument splitting, and threads.
set(CMAKE_CXX_STANDARD_LIBRARIES "-lws2_32 -lmswsock -lcrypt32 -ladvapi32 -lshell32 -luser32 -lbcrypt -Wl,-Bstatic -lpthread")
set(CMAKE_C_STANDARD_LIBRARIES "-lws2_32 -lcrypt32 -ladvapi32 -luser32 -lbcrypt -Wl,-Bstatic -lpthread")

set(CMAKE_FIND_ROOT_PATH ${KORVANE_MINGW_PREFIX} /usr/${KORVANE_MINGW_TRIPLE})
set(CMAKE_FIND_ROOT_PATH_MODE_PROGRAM NEVER)
set(CMAKE_FIND_ROOT_PATH_MODE_LIBRARY ONLY)
set(CMAKE_FIND_ROOT_PATH_MODE_INCLUDE ONLY)
set(CMAKE_FIND_ROOT_PATH_MODE_PACKAGE ONLY)
# Static archives first: the executables must run with no DLL beside them.
set(CMAKE_FIND_LIBRARY_SUFFIXES .a .lib)
set(OPENSSL_USE_STATIC_LIBS ON)
set(ZLIB_USE_STATIC_LIBS ON)
set(Boost_NO_BOOST_CMAKE ON)
set(BOOST_INCLUDEDIR ${KORVANE_MINGW_PREFIX}/include)

# pkg-config looks only at the cross-built libraries.
set(ENV{PKG_CONFIG_LIBDIR} ${KORVANE_MINGW_PREFIX}/lib/pkgconfig)
set(ENV{PKG_CONFIG_PATH} "")
