# Cross build for the vehicle's AArch64 ECU with Debian's cross toolchain and the arm64
# libraries installed beside the native ones (multiarch). scripts/cross-test installs both.
#   cmake -S . -B build-arm64 -DCMAKE_TOOLCHAIN_FILE=cmake/aarch64-linux-gnu.cmake
set(CMAKE_SYSTEM_NAME Linux)
set(CMAKE_SYSTEM_PROCESSOR aarch64)
set(OSKA_CROSS_TRIPLE aarch64-linux-gnu)

set(CMAKE_C_COMPILER ${OSKA_CROSS_TRIPLE}-gcc-12)
set(CMAKE_CXX_COMPILER ${OSKA_CROSS_TRIPLE}-g++-12)
set(CMAKE_LIBRARY_ARCHITECTURE ${OSKA_CROSS_TRIPLE})

# Test executables (and GoogleTest's test discovery at build time) run under user-mode
# emulation; the arm64 loader and libraries come from the multiarch paths of the host.
find_program(OSKA_QEMU_AARCH64 qemu-aarch64 REQUIRED)
set(CMAKE_CROSSCOMPILING_EMULATOR ${OSKA_QEMU_AARCH64})

# Libraries and headers from the target's multiarch folders only; programs run at build
# time (protoc) are the host's.
set(CMAKE_FIND_ROOT_PATH_MODE_PROGRAM NEVER)
set(CMAKE_FIND_ROOT_PATH_MODE_LIBRARY ONLY)
set(CMAKE_FIND_ROOT_PATH_MODE_INCLUDE BOTH)
set(CMAKE_FIND_ROOT_PATH_MODE_PACKAGE BOTH)
set(ENV{PKG_CONFIG_LIBDIR} /usr/lib/${OSKA_CROSS_TRIPLE}/pkgconfig:/usr/share/pkgconfig)
set(Protobuf_PROTOC_EXECUTABLE /usr/bin/protoc CACHE FILEPATH "host protoc")

# Debian's Poco development package cannot be installed for two architectures at once;
# scripts/cross-test unpacks the arm64 one into this prefix instead.
if(DEFINED ENV{OSKA_CROSS_PREFIX})
  list(PREPEND CMAKE_PREFIX_PATH $ENV{OSKA_CROSS_PREFIX}/usr)
endif()

# Debian packages made from this build (cpack -G DEB) are for arm64, whatever the host is.
set(CPACK_DEBIAN_PACKAGE_ARCHITECTURE arm64)
