# SPDX-License-Identifier: Apache-2.0
# Programs of a Windows build made on Linux run under wine: tests, the
# discovery of the test cases, and the install tests' runs of the driver.
# Wine keeps its state in a prefix, made here inside the build tree on first
# use so that a clean machine needs no setup and nothing outside the tree
# is touched.
find_program(KV_WINE NAMES wine wine64 REQUIRED)
find_program(KV_WINEBOOT wineboot REQUIRED)
find_program(KV_WINESERVER wineserver REQUIRED)
find_program(KV_FLOCK flock REQUIRED)
set(KV_WINEPREFIX ${CMAKE_BINARY_DIR}/wineprefix)
configure_file(${CMAKE_CURRENT_LIST_DIR}/wine-run.sh.in ${CMAKE_BINARY_DIR}/wine-run @ONLY
  FILE_PERMISSIONS OWNER_READ OWNER_WRITE OWNER_EXECUTE GROUP_READ GROUP_EXECUTE WORLD_READ WORLD_EXECUTE)
set(CMAKE_CROSSCOMPILING_EMULATOR ${CMAKE_BINARY_DIR}/wine-run)
