# Cross toolchain for the handset: 32-bit ARM, hard float, little-endian.
set(CMAKE_SYSTEM_NAME Linux)
set(CMAKE_SYSTEM_PROCESSOR arm)
set(CMAKE_C_COMPILER arm-linux-gnueabihf-gcc)
set(CMAKE_CXX_COMPILER arm-linux-gnueabihf-g++)
# Debian's armhf OpenSSL, unpacked into the build tree (scripts/install-deps.sh
# armhf-ssl), never installed on the build machine: libraries, headers and pkg-config
# files are found there, in Debian's multiarch folders.
get_filename_component(TFTPC_ARM_SYSROOT "${CMAKE_CURRENT_LIST_DIR}/../build/arm-sysroot" ABSOLUTE)
set(CMAKE_FIND_ROOT_PATH /usr/arm-linux-gnueabihf ${TFTPC_ARM_SYSROOT})
set(CMAKE_LIBRARY_ARCHITECTURE arm-linux-gnueabihf)
set(ENV{PKG_CONFIG_LIBDIR} "${TFTPC_ARM_SYSROOT}/usr/lib/arm-linux-gnueabihf/pkgconfig")
set(ENV{PKG_CONFIG_SYSROOT_DIR} "${TFTPC_ARM_SYSROOT}")
# OpenSSL's configuration.h lies in the multiarch include folder.
set(CMAKE_C_STANDARD_INCLUDE_DIRECTORIES "${TFTPC_ARM_SYSROOT}/usr/include/arm-linux-gnueabihf")
set(CMAKE_CXX_STANDARD_INCLUDE_DIRECTORIES "${TFTPC_ARM_SYSROOT}/usr/include/arm-linux-gnueabihf")
set(CMAKE_FIND_ROOT_PATH_MODE_PROGRAM NEVER)
set(CMAKE_FIND_ROOT_PATH_MODE_LIBRARY ONLY)
set(CMAKE_FIND_ROOT_PATH_MODE_INCLUDE ONLY)
set(CMAKE_FIND_ROOT_PATH_MODE_PACKAGE ONLY)
# The least handset the build is for (ARMv7-A, VFPv3-D16, Thumb-2: Debian armhf), not
# qemu's default model, which runs any instruction.
set(TFTPC_QEMU_CPU cortex-a8 CACHE STRING "CPU model the ARM programs run on under qemu")
set(CMAKE_CROSSCOMPILING_EMULATOR qemu-arm -cpu ${TFTPC_QEMU_CPU} -L /usr/arm-linux-gnueabihf)
# Every program here is built with this one compiler: the note that GCC 7.1 changed how
# some arguments pass says nothing to us.
set(CMAKE_CXX_FLAGS_INIT "-Wno-psabi")

# The ARM test build marks every executable it links (bytes 9-13 of the ELF
# identification, padding the loader ignores), so that a binfmt_misc rule can hand
# exactly these programs to qemu and nothing else on the machine.
if(TFTPC_MARK_EXECUTABLES)
  # They run under qemu without a library prefix (qemu's -L would show the prefix in
  # place of the host's / to every program, the sandbox among them): each names the cross
  # toolchain's loader and finds its libraries through a run path that holds for every
  # library it loads (DT_RPATH), the armhf OpenSSL's included. That one is copied into
  # the build tree (see CMakeLists.txt), which the handset keeps visible wherever the
  # clone lies, where the sysroot beside it may be hidden (a clone under /tmp).
  set(TFTPC_ARM_RUN_LIBS "/usr/arm-linux-gnueabihf/lib:${CMAKE_BINARY_DIR}/arm-run-libs")
  set(_libs "${TFTPC_ARM_RUN_LIBS}")
  set(TFTPC_ARM_RUN_LDFLAGS
      "-Wl,--dynamic-linker=/usr/arm-linux-gnueabihf/lib/ld-linux-armhf.so.3 -Wl,-rpath,${_libs} -Wl,--disable-new-dtags")
  string(APPEND CMAKE_EXE_LINKER_FLAGS_INIT " ${TFTPC_ARM_RUN_LDFLAGS}")
  string(APPEND CMAKE_SHARED_LINKER_FLAGS_INIT " -Wl,-rpath,${_libs} -Wl,--disable-new-dtags")
  set(CMAKE_CROSSCOMPILING_EMULATOR qemu-arm -cpu ${TFTPC_QEMU_CPU})
  set(_mark "${CMAKE_CURRENT_LIST_DIR}/mark-elf.sh <TARGET>")
  set(CMAKE_C_LINK_EXECUTABLE
      "<CMAKE_C_COMPILER> <FLAGS> <CMAKE_C_LINK_FLAGS> <LINK_FLAGS> <OBJECTS> -o <TARGET> <LINK_LIBRARIES> && ${_mark}")
  set(CMAKE_CXX_LINK_EXECUTABLE
      "<CMAKE_CXX_COMPILER> <FLAGS> <CMAKE_CXX_LINK_FLAGS> <LINK_FLAGS> <OBJECTS> -o <TARGET> <LINK_LIBRARIES> && ${_mark}")
endif()
