# Cross toolchain for the handset: 32-bit ARM, hard float, little-endian.
set(CMAKE_SYSTEM_NAME Linux)
set(CMAKE_SYSTEM_PROCESSOR arm)
set(CMAKE_C_COMPILER arm-linux-gnueabihf-gcc)
set(CMAKE_CXX_COMPILER arm-linux-gnueabihf-g++)
set(CMAKE_FIND_ROOT_PATH /usr/arm-linux-gnueabihf)
set(CMAKE_FIND_ROOT_PATH_MODE_PROGRAM NEVER)
set(CMAKE_FIND_ROOT_PATH_MODE_LIBRARY ONLY)
set(CMAKE_FIND_ROOT_PATH_MODE_INCLUDE ONLY)
set(CMAKE_FIND_ROOT_PATH_MODE_PACKAGE ONLY)
set(CMAKE_CROSSCOMPILING_EMULATOR qemu-arm -L /usr/arm-linux-gnueabihf)
# Every program here is built with this one compiler: the note that GCC 7.1 changed how
# some arguments pass says nothing to us.
set(CMAKE_CXX_FLAGS_INIT "-Wno-psabi")

# The ARM test build marks every executable it links (bytes 9-13 of the ELF
# identification, padding the loader ignores), so that a binfmt_misc rule can hand
# exactly these programs to qemu and nothing else on the machine.
if(TFTPC_MARK_EXECUTABLES)
  set(_mark "${CMAKE_CURRENT_LIST_DIR}/mark-elf.sh <TARGET>")
  set(CMAKE_C_LINK_EXECUTABLE
      "<CMAKE_C_COMPILER> <FLAGS> <CMAKE_C_LINK_FLAGS> <LINK_FLAGS> <OBJECTS> -o <TARGET> <LINK_LIBRARIES> && ${_mark}")
  set(CMAKE_CXX_LINK_EXECUTABLE
      "<CMAKE_CXX_COMPILER> <FLAGS> <CMAKE_CXX_LINK_FLAGS> <LINK_FLAGS> <OBJECTS> -o <TARGET> <LINK_LIBRARIES> && ${_mark}")
endif()
