# SPDX-License-Identifier: Apache-2.0
# Checks that the program at PROGRAM shows the hardening named in CHECKS
# (a list; every kind when it is not given), for a program installed
# elsewhere than by these tests.
include(${CMAKE_CURRENT_LIST_DIR}/common.cmake)

if(NOT DEFINED CHECKS)
  set(CHECKS pie relro-now fortify)
endif()
kv_expect_hardened(${PROGRAM} ${CHECKS})
