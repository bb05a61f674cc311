# SPDX-License-Identifier: Apache-2.0
# Cross build for 64-bit Arm Linux; its programs run under qemu-aarch64.
set(CMAKE_SYSTEM_PROCESSOR aarch64)
set(KV_CROSS_TRIPLE aarch64-linux-gnu)
include(${CMAKE_CURRENT_LIST_DIR}/linux-cross.cmake)
