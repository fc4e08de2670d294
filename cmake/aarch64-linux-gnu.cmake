# Cross build for 64-bit Arm Linux with Debian's cross compiler (crossbuild-essential-arm64)
# and the :arm64 libraries installed beside the native ones (multiarch). The test programs run
# under qemu user-mode emulation, so ctest works as on a native build.
set(CMAKE_SYSTEM_NAME Linux)
set(CMAKE_SYSTEM_PROCESSOR aarch64)
set(CMAKE_LIBRARY_ARCHITECTURE aarch64-linux-gnu)

set(CMAKE_C_COMPILER aarch64-linux-gnu-gcc)
set(CMAKE_CXX_COMPILER aarch64-linux-gnu-g++)

# Multiarch keeps the arm64 libraries and their CMake packages in /usr/lib/aarch64-linux-gnu,
# which the library architecture above selects; headers are shared with the native ones.
# Build tools (pkg-config, bash) are the native ones.
set(CMAKE_FIND_ROOT_PATH_MODE_PROGRAM NEVER)
set(ENV{PKG_CONFIG_LIBDIR} "/usr/lib/aarch64-linux-gnu/pkgconfig:/usr/share/pkgconfig")

find_program(QUORVIA_QEMU_AARCH64 qemu-aarch64-static)
if(QUORVIA_QEMU_AARCH64)
  set(CMAKE_CROSSCOMPILING_EMULATOR "${QUORVIA_QEMU_AARCH64}")
endif()
