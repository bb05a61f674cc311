# Makes the packages of the build tree with cpack, unpacks the tarball and
# runs the driver in it, and checks the Debian package's fields and contents
# and what lintian says of it.
include(${CMAKE_CURRENT_LIST_DIR}/common.cmake)

set(packages ${WORK}/packages)
file(REMOVE_RECURSE ${packages})
kv_run(${CPACK_COMMAND} --config ${BUILD_DIR}/CPackConfig.cmake -B ${packages})

# Windows: a .zip with the driver, the manual as text and the README.
if(EXE STREQUAL ".exe")
  file(GLOB zip ${packages}/kvtools-${VERSION}-*.zip)
  if(NOT zip)
    file(GLOB made ${packages}/*)
    message(FATAL_ERROR "expected a .zip, cpack made: ${made}")
  endif()
  file(ARCHIVE_EXTRACT INPUT ${zip} DESTINATION ${packages}/unpacked)
  file(GLOB top ${packages}/unpacked/kvtools-${VERSION}-*)
  kv_expect_files(${top} bin/dover.exe dover.txt README.md)
  file(READ ${top}/dover.txt manual)
  if(NOT manual MATCHES "SOURCE_DATE_EPOCH" OR manual MATCHES "\033")
    message(FATAL_ERROR "dover.txt is not the manual as plain text")
  endif()
  kv_expect_version(${top}/bin/dover.exe)
  return()
endif()

file(GLOB tarball ${packages}/kvtools-${VERSION}-*.tar.gz)
file(GLOB deb ${packages}/kvtools_${VERSION}_*.deb)
if(NOT tarball OR NOT deb)
  file(GLOB made ${packages}/*)
  message(FATAL_ERROR "expected a tarball and a Debian package, cpack made: ${made}")
endif()

set(unpacked ${packages}/unpacked)
file(ARCHIVE_EXTRACT INPUT ${tarball} DESTINATION ${unpacked})
file(GLOB top ${unpacked}/kvtools-${VERSION}-*)
kv_expect_files(${top} share/man/man1/dover.1.gz include/kvtools/kvarchive.h)
kv_expect_version(${top}/bin/dover)

# The Debian package is checked with the system's tool when there is one.
find_program(DPKG_DEB dpkg-deb)
if(DPKG_DEB)
  execute_process(COMMAND ${DPKG_DEB} --field ${deb} Package Version Maintainer
    OUTPUT_VARIABLE fields COMMAND_ERROR_IS_FATAL ANY)
  if(NOT fields MATCHES "^Package: kvtools\nVersion: ${VERSION}\nMaintainer: [^\n<]+ <[^\n>]+>\n$")
    message(FATAL_ERROR "unexpected fields of ${deb}:\n${fields}")
  endif()
  execute_process(COMMAND ${DPKG_DEB} --contents ${deb} OUTPUT_VARIABLE contents COMMAND_ERROR_IS_FATAL ANY)
  foreach(path usr/bin/dover usr/share/man/man1/dover.1.gz usr/share/doc/kvtools/changelog.gz usr/include/kvtools/kvsymbol.h
               usr/${LIBDIR}/libkvtools.a usr/${LIBDIR}/cmake/kvtools/kvtoolsConfig.cmake)
    if(NOT contents MATCHES " \\./${path}\n")
      message(FATAL_ERROR "${deb} lacks ${path}:\n${contents}")
    endif()
  endforeach()
endif()

# lintian, where it is installed, finds nothing to report but the missing
# copyright file, which waits for the project's licence.
find_program(LINTIAN lintian)
if(LINTIAN)
  execute_process(COMMAND ${LINTIAN} --allow-root --fail-on error,warning --suppress-tags no-copyright-file ${deb}
    RESULT_VARIABLE status OUTPUT_VARIABLE out ERROR_VARIABLE err)
  if(NOT status STREQUAL "0" OR NOT out STREQUAL "")
    message(FATAL_ERROR "lintian on ${deb}: status ${status}\n${out}${err}")
  endif()
else()
  message("lintian is not installed: the Debian package is not checked with it")
endif()
