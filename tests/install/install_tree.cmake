# SPDX-License-Identifier: Apache-2.0
# Installs the build tree under PREFIX and checks the layout and the
# installed driver, which shows the hardening named in HARDENING (a list
# joined with ","). The tree stays for the consumer test.
include(${CMAKE_CURRENT_LIST_DIR}/common.cmake)

file(REMOVE_RECURSE ${PREFIX})
kv_run(${CMAKE_COMMAND} --install ${BUILD_DIR} --prefix ${PREFIX})
# The licence sits in the project's documentation folder, on Windows beside
# the README and the manual as text, which takes the man page's place.
if(EXE STREQUAL ".exe")
  set(documents LICENSE README.txt dover.txt)
else()
  set(documents share/doc/kvtools/LICENSE share/man/man1/dover.1.gz)
endif()
kv_expect_files(${PREFIX}
  bin/dover${EXE}
  share/kvtools/dover_library.cmake
  share/kvtools/DoverLibraries.cmake
  ${documents}
  ${LIBDIR}/libkvtools.a
  ${LIBDIR}/cmake/kvtools/kvtoolsConfig.cmake
  ${LIBDIR}/cmake/kvtools/kvtoolsConfigVersion.cmake
  include/kvtools/kvsymbol.h)
# The library's internal headers stay out.
foreach(internal kvbytes.h kvtasks.h kvfile_platform.h)
  if(EXISTS ${PREFIX}/include/kvtools/${internal})
    message(FATAL_ERROR "include/kvtools/${internal} is internal and was installed")
  endif()
endforeach()
kv_expect_version(${PREFIX}/bin/dover${EXE})
string(REPLACE "," ";" hardening "${HARDENING}")
kv_expect_hardened(${PREFIX}/bin/dover${EXE} ${hardening})
