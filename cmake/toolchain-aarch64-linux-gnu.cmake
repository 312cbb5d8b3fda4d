# Cross build for 64-bit ARM Linux with Debian's aarch64-linux-gnu compiler and the arm64
# multiarch libraries (set up by `scripts/install-deps.sh --arm64`):
#
#   cmake -S . -B build-arm64 -G Ninja --toolchain cmake/toolchain-aarch64-linux-gnu.cmake
#
# The libraries come from /usr/lib/aarch64-linux-gnu, except two that cannot come from there:
# the static libzstd with the legacy decoders (built for arm64 into TAVRILO_DEPS_PREFIX) and
# yaml-cpp, whose arm64 -dev package cannot be installed beside the host's (its packages are
# unpacked into TAVRILO_DEPS_PREFIX/root). Test programs run under qemu-aarch64.
set(CMAKE_SYSTEM_NAME Linux)
set(CMAKE_SYSTEM_PROCESSOR aarch64)
set(CMAKE_LIBRARY_ARCHITECTURE aarch64-linux-gnu)
set(CMAKE_C_COMPILER aarch64-linux-gnu-gcc)
set(CMAKE_CXX_COMPILER aarch64-linux-gnu-g++)

set(TAVRILO_DEPS_PREFIX /opt/tavrilo-deps/arm64 CACHE PATH "Prefix of the arm64 libraries built or unpacked by the install script")
set(yaml-cpp_DIR ${TAVRILO_DEPS_PREFIX}/root/usr/lib/aarch64-linux-gnu/cmake/yaml-cpp CACHE PATH "arm64 yaml-cpp")

# Programs (code generators, the test runner's helpers) are the host's; libraries, headers and
# package configurations are looked up for the target only. pkg-config (which FindOpenSSL
# asks first) must see the arm64 .pc files, not the host's.
set(CMAKE_FIND_ROOT_PATH_MODE_PROGRAM NEVER)
set(ENV{PKG_CONFIG_LIBDIR} /usr/lib/aarch64-linux-gnu/pkgconfig:/usr/share/pkgconfig)
set(ENV{PKG_CONFIG_PATH} "")

# Test programs and gtest's test discovery run through the emulator. The arm64 C library and
# loader are installed as multiarch packages under /, so / is the emulator's library root.
find_program(TAVRILO_QEMU_AARCH64 NAMES qemu-aarch64-static qemu-aarch64)
if(TAVRILO_QEMU_AARCH64)
  set(CMAKE_CROSSCOMPILING_EMULATOR ${TAVRILO_QEMU_AARCH64} -L /)
endif()
