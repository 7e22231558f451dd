# Toolchain for 32-bit big-endian PowerPC Linux: Debian's cross compilers
# (g++-powerpc-linux-gnu) and their target libraries in /usr/powerpc-linux-gnu. Test
# programs run under qemu-ppc (qemu-user), both when gtest_discover_tests lists their
# cases after the build and when ctest runs them.
#
#   cmake -S . -B build-ppc --toolchain cmake/powerpc-linux-gnu.cmake
#
# scripts/ppc-tests.sh configures, builds and runs the tests this way.
set(CMAKE_SYSTEM_NAME Linux)
set(CMAKE_SYSTEM_PROCESSOR powerpc)

set(MIROVANE_TARGET_TRIPLE powerpc-linux-gnu)
set(MIROVANE_TARGET_ROOT /usr/${MIROVANE_TARGET_TRIPLE})

set(CMAKE_C_COMPILER ${MIROVANE_TARGET_TRIPLE}-gcc)
set(CMAKE_CXX_COMPILER ${MIROVANE_TARGET_TRIPLE}-g++)

# Libraries, headers and packages come from the target's tree only; programs that run
# during the build (the emulator) come from the host.
set(CMAKE_FIND_ROOT_PATH ${MIROVANE_TARGET_ROOT})
set(CMAKE_FIND_ROOT_PATH_MODE_PROGRAM NEVER)
set(CMAKE_FIND_ROOT_PATH_MODE_LIBRARY ONLY)
set(CMAKE_FIND_ROOT_PATH_MODE_INCLUDE ONLY)
set(CMAKE_FIND_ROOT_PATH_MODE_PACKAGE ONLY)

# -L: the emulator loads the target's dynamic loader and libraries from its tree.
find_program(MIROVANE_QEMU_PPC qemu-ppc REQUIRED)
set(CMAKE_CROSSCOMPILING_EMULATOR ${MIROVANE_QEMU_PPC} -L ${MIROVANE_TARGET_ROOT})
