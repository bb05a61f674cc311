# SPDX-License-Identifier: Apache-2.0
# Cross build for big-endian 64-bit IBM Z Linux; its programs run under
# qemu-s390x.
set(CMAKE_SYSTEM_PROCESSOR s390x)
set(KV_CROSS_TRIPLE s390x-linux-gnu)
include(${CMAKE_CURRENT_LIST_DIR}/linux-cross.cmake)
