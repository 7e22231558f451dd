# Cross build (configured with a toolchain file such as cmake/powerpc-linux-gnu.cmake):
# the libraries that need no running simulated machine, their unit and component tests
# run through CMAKE_CROSSCOMPILING_EMULATOR, and the programs of those folders. This
# file alone decides what such a build holds; it is included before the project's
# warning set so that the third-party code built here is compiled with its own flags.

# Folders built, in dependency order. sim/ is left out: the machine's daemon, its
# stand-in tools and control command only serve end-to-end tests.
set(MIROVANE_CROSS_FOLDERS
  platform
  framework
  common
  tool/model
  tool/disks
  tool/volumes
  tool/driver
  tool/bootmedia
  tool/frontend
  client
  spot
  monitor
  bless)

# Test labels built and registered with CTest. A mirovane_test with another label (e2e:
# it starts the simulated machine) is still declared, so that its folder's settings
# apply, but it is left out of the build and never registered.
set(MIROVANE_TEST_LABELS unit component)

# Neither benchmarks nor fuzz targets.
set(MIROVANE_BENCH OFF CACHE BOOL "Build benchmarks" FORCE)
set(MIROVANE_FUZZ OFF CACHE BOOL "Build libFuzzer targets (needs clang)" FORCE)

if(CMAKE_SIZEOF_VOID_P EQUAL 4)
  # File offsets and sizes are 64 bits wide, as on the original machine, whose off_t
  # has always been 64 bits: disk images pass 2 GiB, and directory positions from a
  # 64-bit kernel do not fit in 32 (readdir would fail with EOVERFLOW).
  add_compile_definitions(_FILE_OFFSET_BITS=64)
  # 64-bit atomics (std::atomic<double>, std::atomic<int64_t>) are library calls.
  link_libraries(atomic)
endif()

# GoogleTest from its source, as Debian ships it; it defines GTest::gtest,
# GTest::gtest_main, GTest::gmock and GTest::gmock_main itself.
set(MIROVANE_GOOGLETEST_SOURCE /usr/src/googletest CACHE PATH
    "GoogleTest source tree built for the target")
set(INSTALL_GTEST OFF CACHE BOOL "" FORCE)
set(BUILD_GMOCK ON CACHE BOOL "" FORCE)
add_subdirectory(${MIROVANE_GOOGLETEST_SOURCE} ${CMAKE_BINARY_DIR}/third_party/googletest
                 EXCLUDE_FROM_ALL SYSTEM)
foreach(lib gtest gtest_main gmock gmock_main)
  if(NOT TARGET GTest::${lib})
    add_library(GTest::${lib} ALIAS ${lib})
  endif()
endforeach()

# libplist 2.2 from its source tree (apt-get source libplist), standing in for the
# host's PkgConfig::PLIST. Its C library only: the C++ wrappers are not used.
set(MIROVANE_PLIST_SOURCE "" CACHE PATH "libplist 2.2 source tree built for the target")
if(NOT EXISTS "${MIROVANE_PLIST_SOURCE}/src/plist.c")
  message(FATAL_ERROR
    "MIROVANE_PLIST_SOURCE (\"${MIROVANE_PLIST_SOURCE}\") is not a libplist source tree; "
    "unpack one with `apt-get source libplist` and pass its folder.")
endif()
add_library(mirovane_plist STATIC
  ${MIROVANE_PLIST_SOURCE}/libcnary/node.c
  ${MIROVANE_PLIST_SOURCE}/libcnary/node_list.c
  ${MIROVANE_PLIST_SOURCE}/src/base64.c
  ${MIROVANE_PLIST_SOURCE}/src/bplist.c
  ${MIROVANE_PLIST_SOURCE}/src/bytearray.c
  ${MIROVANE_PLIST_SOURCE}/src/hashtable.c
  ${MIROVANE_PLIST_SOURCE}/src/plist.c
  ${MIROVANE_PLIST_SOURCE}/src/ptrarray.c
  ${MIROVANE_PLIST_SOURCE}/src/time64.c
  ${MIROVANE_PLIST_SOURCE}/src/xplist.c)
target_include_directories(mirovane_plist SYSTEM PUBLIC ${MIROVANE_PLIST_SOURCE}/include)
target_include_directories(mirovane_plist PRIVATE
  ${MIROVANE_PLIST_SOURCE}/src
  ${MIROVANE_PLIST_SOURCE}/libcnary/include)
# What the library's configure script finds on a glibc system.
target_compile_definitions(mirovane_plist PRIVATE
  _GNU_SOURCE
  HAVE_ASPRINTF HAVE_STRCASECMP HAVE_STRDUP HAVE_STRERROR HAVE_STRNDUP HAVE_STPCPY
  HAVE_VASPRINTF HAVE_GMTIME_R HAVE_LOCALTIME_R HAVE_TIMEGM HAVE_STRPTIME HAVE_MEMMEM
  HAVE_TM_TM_GMTOFF HAVE_TM_TM_ZONE)
if(CMAKE_C_BYTE_ORDER STREQUAL "BIG_ENDIAN")
  target_compile_definitions(mirovane_plist PRIVATE __BIG_ENDIAN__=1)
else()
  target_compile_definitions(mirovane_plist PRIVATE __LITTLE_ENDIAN__=1)
endif()
target_compile_options(mirovane_plist PRIVATE -w)
target_link_libraries(mirovane_plist PUBLIC Threads::Threads m)
add_library(PkgConfig::PLIST ALIAS mirovane_plist)

# zlib from its source tree (apt-get source zlib), standing in for the host's
# ZLIB::ZLIB. Only its checksums are used.
set(MIROVANE_ZLIB_SOURCE "" CACHE PATH "zlib source tree built for the target")
if(NOT EXISTS "${MIROVANE_ZLIB_SOURCE}/adler32.c")
  message(FATAL_ERROR
    "MIROVANE_ZLIB_SOURCE (\"${MIROVANE_ZLIB_SOURCE}\") is not a zlib source tree; "
    "unpack one with `apt-get source zlib` and pass its folder.")
endif()
add_library(mirovane_zlib STATIC
  ${MIROVANE_ZLIB_SOURCE}/adler32.c
  ${MIROVANE_ZLIB_SOURCE}/crc32.c
  ${MIROVANE_ZLIB_SOURCE}/zutil.c)
target_include_directories(mirovane_zlib SYSTEM PUBLIC ${MIROVANE_ZLIB_SOURCE})
target_compile_options(mirovane_zlib PRIVATE -w)
add_library(ZLIB::ZLIB ALIAS mirovane_zlib)

# nlohmann/json, header-only and the same for every target: the host's headers, reached
# through a folder of their own so that no other host header comes with them.
set(MIROVANE_CROSS_JSON_INCLUDE ${CMAKE_BINARY_DIR}/third_party/json-include)
file(MAKE_DIRECTORY ${MIROVANE_CROSS_JSON_INCLUDE})
file(CREATE_LINK /usr/include/nlohmann ${MIROVANE_CROSS_JSON_INCLUDE}/nlohmann SYMBOLIC)
add_library(nlohmann_json::nlohmann_json INTERFACE IMPORTED)
target_include_directories(nlohmann_json::nlohmann_json SYSTEM INTERFACE ${MIROVANE_CROSS_JSON_INCLUDE})
