# Cross-build for armhf Linux with Debian's cross compiler. The target's libraries (zlib)
# come through multiarch (dpkg --add-architecture armhf) into /usr/lib/arm-linux-gnueabihf;
# its programs run under QEMU user emulation, with the cross compiler's run-time libraries
# (/usr/arm-linux-gnueabihf) for a build that is not static.
set(CMAKE_SYSTEM_NAME Linux)
set(CMAKE_SYSTEM_PROCESSOR arm)
set(CMAKE_C_COMPILER arm-linux-gnueabihf-gcc)
set(CMAKE_CXX_COMPILER arm-linux-gnueabihf-g++)
set(CMAKE_LIBRARY_ARCHITECTURE arm-linux-gnueabihf)
set(CMAKE_FIND_ROOT_PATH /usr/arm-linux-gnueabihf)
set(CMAKE_FIND_ROOT_PATH_MODE_PROGRAM NEVER)
set(CMAKE_CROSSCOMPILING_EMULATOR qemu-arm-static -L /usr/arm-linux-gnueabihf)
# The Debian architecture of the package CPack makes from this tree.
set(CPACK_DEBIAN_PACKAGE_ARCHITECTURE armhf)
