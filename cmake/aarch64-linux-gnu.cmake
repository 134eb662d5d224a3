# Cross build for the box (64-bit ARM, Debian) on an amd64 Debian machine:
# Debian's cross compilers with the :arm64 library packages installed beside
# the native ones (multiarch). scripts/lib/arm64.sh installs them and uses
# this file:
#
#   cmake -S . -B build/arm64 -G Ninja \
#     -DCMAKE_TOOLCHAIN_FILE=cmake/aarch64-linux-gnu.cmake
#
# Programs of the build (the API description embedder at build time, the
# tests under ctest and their discovery) run through qemu-user.
set(CMAKE_SYSTEM_NAME Linux)
set(CMAKE_SYSTEM_PROCESSOR aarch64)

set(CMAKE_C_COMPILER aarch64-linux-gnu-gcc)
set(CMAKE_CXX_COMPILER aarch64-linux-gnu-g++)

# The multiarch directories: find_library and find_package look in
# lib/aarch64-linux-gnu of each prefix, never in the host's x86_64 one.
set(CMAKE_LIBRARY_ARCHITECTURE aarch64-linux-gnu)

# The libraries live in the host's own tree (/usr/lib/aarch64-linux-gnu), so
# "/" is a root as well; what keeps the host's libraries out is the
# architecture directory above and the ignored host directories below.
# Programs are the host's (pkg-config, the emulator).
set(CMAKE_FIND_ROOT_PATH /usr/aarch64-linux-gnu /)
set(CMAKE_FIND_ROOT_PATH_MODE_PROGRAM NEVER)
set(CMAKE_FIND_ROOT_PATH_MODE_LIBRARY ONLY)
set(CMAKE_FIND_ROOT_PATH_MODE_INCLUDE ONLY)
set(CMAKE_FIND_ROOT_PATH_MODE_PACKAGE ONLY)
set(CMAKE_IGNORE_PATH
  /lib/x86_64-linux-gnu /usr/lib/x86_64-linux-gnu /usr/include/x86_64-linux-gnu
  /usr/lib/x86_64-linux-gnu/cmake /usr/lib/x86_64-linux-gnu/pkgconfig)

# pkg-config reads the target's .pc files only; a PKG_CONFIG_PATH of the
# caller's would put host ones first.
set(ENV{PKG_CONFIG_LIBDIR} /usr/lib/aarch64-linux-gnu/pkgconfig:/usr/share/pkgconfig)
set(ENV{PKG_CONFIG_PATH} "")
set(ENV{PKG_CONFIG_SYSROOT_DIR} "")

# The programs run on the :arm64 C library that the library packages brought
# in (/lib/ld-linux-aarch64.so.1 and /lib/aarch64-linux-gnu), not on the cross
# compiler's copy in /usr/aarch64-linux-gnu: that copy's loader would load the
# multiarch libc.so.6 of another Debian revision (qemu's -L redirects a path
# only when the file exists under the prefix), and the two do not agree on
# their private interface: the first pthread_create spins for ever. "-L /"
# also overrides a QEMU_LD_PREFIX of the caller's.
find_program(KELBIX_QEMU_AARCH64 qemu-aarch64 REQUIRED)
set(CMAKE_CROSSCOMPILING_EMULATOR ${KELBIX_QEMU_AARCH64} -L /)
