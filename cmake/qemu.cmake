# SPDX-License-Identifier: Apache-2.0
# Programs of a Linux build for another processor run under qemu's user-mode
# emulation (qemu-PROCESSOR, Debian's qemu-user), with the cross toolchain's
# folder as the root of their shared libraries: the tests, the discovery of
# the test cases, the install tests' runs of the driver, and every run of
# dover that a test starts. No image of the other system is needed. The
# emulator is one script, so that it can stand wherever a program can.
find_program(KV_QEMU qemu-${CMAKE_SYSTEM_PROCESSOR} REQUIRED)
configure_file(${CMAKE_CURRENT_LIST_DIR}/qemu-run.sh.in ${CMAKE_BINARY_DIR}/qemu-run @ONLY
  FILE_PERMISSIONS OWNER_READ OWNER_WRITE OWNER_EXECUTE GROUP_READ GROUP_EXECUTE WORLD_READ WORLD_EXECUTE)
set(CMAKE_CROSSCOMPILING_EMULATOR ${CMAKE_BINARY_DIR}/qemu-run)
