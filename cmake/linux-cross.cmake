# SPDX-License-Identifier: Apache-2.0
# Cross build for Linux on another processor with Debian's cross compilers
# (g++-KV_CROSS_TRIPLE), whose C library and runtimes live in
# /usr/KV_CROSS_TRIPLE. Its programs run under qemu's user-mode emulation
# (see qemu.cmake). Included by a file that sets KV_CROSS_TRIPLE and
# CMAKE_SYSTEM_PROCESSOR.
set(CMAKE_SYSTEM_NAME Linux)

set(CMAKE_C_COMPILER ${KV_CROSS_TRIPLE}-gcc)
set(CMAKE_CXX_COMPILER ${KV_CROSS_TRIPLE}-g++)

set(KV_CROSS_SYSROOT /usr/${KV_CROSS_TRIPLE})
set(CMAKE_FIND_ROOT_PATH ${KV_CROSS_SYSROOT})
set(CMAKE_FIND_ROOT_PATH_MODE_PROGRAM NEVER)
set(CMAKE_FIND_ROOT_PATH_MODE_LIBRARY ONLY)
set(CMAKE_FIND_ROOT_PATH_MODE_INCLUDE ONLY)
set(CMAKE_FIND_ROOT_PATH_MODE_PACKAGE ONLY)
