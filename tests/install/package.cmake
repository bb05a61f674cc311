# SPDX-License-Identifier: Apache-2.0
# Makes the packages of the build tree with cpack, unpacks the tarball and
# runs the driver in it, and checks the fields and contents of the Debian
# and RPM packages and what lintian and rpmlint say of them.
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

# Linux: a tarball of the whole tree, and a Debian package of each install
# component, and an RPM package of each where rpmbuild is installed (RPMBUILD).
file(GLOB tarball ${packages}/kvtools-${VERSION}-*.tar.gz)
if(NOT tarball)
  file(GLOB made ${packages}/*)
  message(FATAL_ERROR "expected a tarball, cpack made: ${made}")
endif()
set(unpacked ${packages}/unpacked)
file(ARCHIVE_EXTRACT INPUT ${tarball} DESTINATION ${unpacked})
file(GLOB top ${unpacked}/kvtools-${VERSION}-*)
kv_expect_files(${top} share/man/man1/dover.1.gz include/kvtools/kvarchive.h)
kv_expect_version(${top}/bin/dover)

# The package of each component, by its Debian and RPM names, and files that
# it must hold and that the other one must not.
set(components dover dev)
set(dover_deb dover)
set(dover_rpm dover)
set(dover_section devel)
set(dover_files usr/bin/dover usr/share/man/man1/dover.1.gz usr/share/doc/dover/changelog.gz)
set(dev_deb libkvtools-dev)
set(dev_rpm libkvtools-devel)
set(dev_section libdevel)
set(dev_files usr/include/kvtools/kvarchive.h usr/include/kvtools/kvsymbol.h usr/${LIBDIR}/libkvtools.a
  usr/${LIBDIR}/cmake/kvtools/kvtoolsConfig.cmake usr/share/doc/libkvtools-dev/changelog.gz)

# Sets `var` to the one package of `packages` whose name matches `pattern`.
function(kv_package var pattern)
  file(GLOB found ${packages}/${pattern})
  list(LENGTH found count)
  if(NOT count EQUAL 1)
    file(GLOB made ${packages}/*)
    message(FATAL_ERROR "expected one ${pattern}, cpack made: ${made}")
  endif()
  set(${var} ${found} PARENT_SCOPE)
endfunction()

# `contents` (a listing with one path a line, each after a space or a line
# break, with "/" or "./" before it)
# holds the files of `component` and none of the other component's.
function(kv_expect_contents package contents component)
  foreach(other IN LISTS components)
    foreach(path IN LISTS ${other}_files)
      string(REGEX MATCH "[ \n]\\.?/${path}\n" found "${contents}")
      if(other STREQUAL component AND NOT found)
        message(FATAL_ERROR "${package} lacks ${path}:\n${contents}")
      elseif(NOT other STREQUAL component AND found)
        message(FATAL_ERROR "${package} holds ${path} of the other package")
      endif()
    endforeach()
  endforeach()
endfunction()

set(debs)
foreach(component IN LISTS components)
  kv_package(${component}_deb_file ${${component}_deb}_${VERSION}_*.deb)
  list(APPEND debs ${${component}_deb_file})
endforeach()

# The Debian packages are checked with the system's tools when there are any.
find_program(DPKG_DEB dpkg-deb)
if(DPKG_DEB)
  foreach(component IN LISTS components)
    set(deb ${${component}_deb_file})
    execute_process(COMMAND ${DPKG_DEB} --field ${deb} Package Version Maintainer Section
      OUTPUT_VARIABLE fields COMMAND_ERROR_IS_FATAL ANY)
    if(NOT fields MATCHES "^Package: ${${component}_deb}\nVersion: ${VERSION}\nMaintainer: [^\n<]+ <[^\n>]+>\nSection: ${${component}_section}\n$")
      message(FATAL_ERROR "unexpected fields of ${deb}:\n${fields}")
    endif()
    execute_process(COMMAND ${DPKG_DEB} --contents ${deb} OUTPUT_VARIABLE contents COMMAND_ERROR_IS_FATAL ANY)
    kv_expect_contents(${deb} "${contents}" ${component})
  endforeach()
endif()

# lintian, where it is installed, finds nothing to report, not even with
# the tags of information and the pedantic ones, but the missing copyright
# file, which waits for the project's licence, and the hardening that the
# build leaves out (HARDENING lists what it has, joined with ",").
set(suppressed no-copyright-file)
set(pie_tags hardening-no-pie)
set(relro-now_tags hardening-no-bindnow hardening-no-relro)
set(fortify_tags hardening-no-fortify-functions)
foreach(hardening pie relro-now fortify)
  if(NOT ",${HARDENING}," MATCHES ",${hardening},")
    list(APPEND suppressed ${${hardening}_tags})
  endif()
endforeach()
list(JOIN suppressed "," suppressed)
find_program(LINTIAN lintian)
if(LINTIAN)
  execute_process(COMMAND ${LINTIAN} --allow-root --info --pedantic --fail-on error,warning,info,pedantic
    --suppress-tags ${suppressed} ${debs}
    RESULT_VARIABLE status OUTPUT_VARIABLE out ERROR_VARIABLE err)
  if(NOT status STREQUAL "0" OR NOT out STREQUAL "")
    message(FATAL_ERROR "lintian on ${debs}: status ${status}\n${out}${err}")
  endif()
else()
  message("lintian is not installed: the Debian packages are not checked with it")
endif()

if(NOT RPMBUILD)
  return()
endif()
find_program(RPM rpm REQUIRED)
set(rpms)
foreach(component IN LISTS components)
  kv_package(rpm ${${component}_rpm}-${VERSION}-*.rpm)
  list(APPEND rpms ${rpm})
  execute_process(COMMAND ${RPM} --query --list --package ${rpm} OUTPUT_VARIABLE contents COMMAND_ERROR_IS_FATAL ANY)
  kv_expect_contents(${rpm} "\n${contents}" ${component})
endforeach()

# rpmlint, where it is installed, with the project's settings (rpmlint.toml),
# warns of nothing but the licence, which waits for the project's choice.
find_program(RPMLINT rpmlint)
if(RPMLINT)
  execute_process(COMMAND ${RPMLINT} --config ${CMAKE_CURRENT_LIST_DIR}/rpmlint.toml ${rpms}
    OUTPUT_VARIABLE out ERROR_VARIABLE err)
  string(REGEX MATCHALL "[^\n]*: [EW]: [^\n]*" findings "${out}")
  list(FILTER findings EXCLUDE REGEX ": W: invalid-license ")
  if(findings OR NOT out MATCHES " 0 errors, ")
    message(FATAL_ERROR "rpmlint on ${rpms}:\n${out}${err}")
  endif()
else()
  message("rpmlint is not installed: the RPM packages are not checked with it")
endif()
