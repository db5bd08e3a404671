# Cross build for the appliance: 32-bit big-endian PowerPC Linux.
#
# Needs Debian's g++-powerpc-linux-gnu (compilers, binutils and the target's
# C/C++ runtime in /usr/powerpc-linux-gnu) and qemu-user, which runs the
# target's test executables on the build machine. Libraries that Debian does
# not ship for the target (JsonCpp, SQLite, GoogleTest) are cross-built once
# by scripts/ppc32-deps.sh into .deps/ppc32 of the checkout.
set(CMAKE_SYSTEM_NAME Linux)
set(CMAKE_SYSTEM_PROCESSOR powerpc)

set(QARN_PPC32_TRIPLE powerpc-linux-gnu)
set(QARN_PPC32_SYSROOT /usr/${QARN_PPC32_TRIPLE})
get_filename_component(QARN_PPC32_DEPS
  "${CMAKE_CURRENT_LIST_DIR}/../.deps/ppc32" ABSOLUTE)

set(CMAKE_C_COMPILER ${QARN_PPC32_TRIPLE}-gcc)
set(CMAKE_CXX_COMPILER ${QARN_PPC32_TRIPLE}-g++)
find_program(CMAKE_NM NAMES ${QARN_PPC32_TRIPLE}-nm REQUIRED)
find_program(CMAKE_AR NAMES ${QARN_PPC32_TRIPLE}-ar REQUIRED)
find_program(CMAKE_RANLIB NAMES ${QARN_PPC32_TRIPLE}-ranlib REQUIRED)

# Target libraries and headers come only from the target's runtime and the
# cross-built prefix, never from the build machine; programs (qemu, sh,
# pkg-config) come from the build machine.
set(CMAKE_FIND_ROOT_PATH ${QARN_PPC32_SYSROOT} ${QARN_PPC32_DEPS})
set(CMAKE_FIND_ROOT_PATH_MODE_PROGRAM NEVER)
set(CMAKE_FIND_ROOT_PATH_MODE_LIBRARY ONLY)
set(CMAKE_FIND_ROOT_PATH_MODE_INCLUDE ONLY)
set(CMAKE_FIND_ROOT_PATH_MODE_PACKAGE ONLY)

# pkg-config must not offer the build machine's .pc files either.
set(ENV{PKG_CONFIG_LIBDIR} "${QARN_PPC32_DEPS}/lib/pkgconfig")
set(ENV{PKG_CONFIG_SYSROOT_DIR} "")

# add_test() commands and gtest discovery run target executables through
# the emulator; -L points it at the target's dynamic loader and libraries.
set(CMAKE_CROSSCOMPILING_EMULATOR qemu-ppc;-L;${QARN_PPC32_SYSROOT})

# The project's own configure needs the cross-built libraries; the deps
# script itself uses this file (with QARN_PPC32_BOOTSTRAP set) to build them.
if(NOT DEFINED ENV{QARN_PPC32_BOOTSTRAP} AND NOT EXISTS "${QARN_PPC32_DEPS}/.stamp-1")
  message(FATAL_ERROR
    "The target's libraries are missing from ${QARN_PPC32_DEPS}.\n"
    "Run scripts/ppc32-deps.sh once (it cross-builds JsonCpp, SQLite and "
    "GoogleTest), then configure again.")
endif()
