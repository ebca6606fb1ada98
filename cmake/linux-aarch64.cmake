# Cross-build for arm64 Linux with Debian's cross compiler. The target's libraries (zlib)
# come through multiarch (dpkg --add-architecture arm64) into /usr/lib/aarch64-linux-gnu;
# its programs run under QEMU user emulation, with the cross compiler's run-time libraries
# (/usr/aarch64-linux-gnu) for a build that is not static.
set(CMAKE_SYSTEM_NAME Linux)
set(CMAKE_SYSTEM_PROCESSOR aarch64)
set(CMAKE_C_COMPILER aarch64-linux-gnu-gcc)
set(CMAKE_CXX_COMPILER aarch64-linux-gnu-g++)
set(CMAKE_LIBRARY_ARCHITECTURE aarch64-linux-gnu)
set(CMAKE_FIND_ROOT_PATH /usr/aarch64-linux-gnu)
set(CMAKE_FIND_ROOT_PATH_MODE_PROGRAM NEVER)
set(CMAKE_CROSSCOMPILING_EMULATOR qemu-aarch64-static -L /usr/aarch64-linux-gnu)
# The Debian architecture of the package CPack makes from this tree.
set(CPACK_DEBIAN_PACKAGE_ARCHITECTURE arm64)
