# SPDX-License-Identifier: Apache-2.0
# Makes the packages of the build tree with cpack, unpacks the tarball and
# runs the driver in it, and checks the fields and contents of the Debian
# and RPM packages, the library that each holds, a project built against
# each, and what lintian and rpmlint say of them.
include(${CMAKE_CURRENT_LIST_DIR}/common.cmake)

set(packages ${WORK}/packages)
file(REMOVE_RECURSE ${packages})
kv_run(${CPACK_COMMAND} --config ${BUILD_DIR}/CPackConfig.cmake -B ${packages})

# Windows: a .zip made for Windows users, with the driver, the README for
# Windows, the manual as text and the licence, text files with the line
# ends of Windows, and nothing gzipped nor made for Debian alone.
if(EXE STREQUAL ".exe")
  file(GLOB zip ${packages}/kvtools-${VERSION}-*.zip)
  if(NOT zip)
    file(GLOB made ${packages}/*)
    message(FATAL_ERROR "expected a .zip, cpack made: ${made}")
  endif()
  file(ARCHIVE_EXTRACT INPUT ${zip} DESTINATION ${packages}/unpacked)
  file(GLOB top ${packages}/unpacked/kvtools-${VERSION}-*)
  kv_expect_files(${top} bin/dover.exe dover.txt README.txt LICENSE)
  file(GLOB_RECURSE unwanted ${top}/*.gz ${top}/*changelog* ${top}/*copyright* ${top}/*.md ${top}/share/man/*)
  if(unwanted)
    message(FATAL_ERROR "the .zip holds files that Windows users cannot use: ${unwanted}")
  endif()
  # Read as bytes: file(READ) drops carriage returns from text.
  foreach(text dover.txt README.txt LICENSE)
    file(READ ${top}/${text} hex HEX)
    string(REGEX REPLACE "(..)" "\\1," bytes "${hex}")
    string(REGEX MATCHALL "0a," line_feeds "${bytes}")
    string(REGEX MATCHALL "0d,0a," line_ends "${bytes}")
    list(LENGTH line_feeds feeds)
    list(LENGTH line_ends ends)
    if(feeds EQUAL 0 OR NOT feeds EQUAL ends)
      message(FATAL_ERROR "${text} in the .zip does not end its lines with a carriage return and a line feed")
    endif()
  endforeach()
  file(READ ${top}/README.txt readme)
  foreach(said "bin\\" "PATH" "PowerShell" "chcp 65001" "dir /a:h" "held open by another program")
    string(FIND "${readme}" "${said}" at)
    if(at EQUAL -1)
      message(FATAL_ERROR "README.txt in the .zip does not say ${said}")
    endif()
  endforeach()
  file(READ ${top}/dover.txt manual)
  string(ASCII 27 escape)
  if(NOT manual MATCHES "SOURCE_DATE_EPOCH" OR manual MATCHES "${escape}")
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
kv_expect_files(${top} share/man/man1/dover.1.gz include/kvtools/kvarchive.h share/doc/kvtools/LICENSE)
kv_expect_version(${top}/bin/dover)
set(libraries ${top}/${LIBDIR}/libkvtools.a)

# Each system's library folder below /usr.
set(deb_libdir ${DEB_LIBDIR})
set(rpm_libdir ${RPM_LIBDIR})

# The package of each component on each system, by its name, and files that
# it must hold and that the other one must not.
set(components dover dev)
set(deb_dover_name dover)
set(deb_dev_name libkvtools-dev)
set(rpm_dover_name dover)
set(rpm_dev_name libkvtools-devel)
set(dover_section devel)
set(dev_section libdevel)
foreach(system deb rpm)
  set(libdir usr/${${system}_libdir})
  if(system STREQUAL "deb")
    set(dover_docs usr/share/doc/dover/changelog.gz usr/share/doc/dover/copyright)
    set(dev_docs usr/share/doc/libkvtools-dev/changelog.gz usr/share/doc/libkvtools-dev/copyright)
  else()
    set(dover_docs usr/share/licenses/dover/LICENSE)
    set(dev_docs usr/share/licenses/libkvtools-devel/LICENSE)
  endif()
  set(${system}_dover_files usr/bin/dover usr/share/man/man1/dover.1.gz ${dover_docs}
    usr/share/kvtools/dover_library.cmake usr/share/kvtools/DoverLibraries.cmake)
  set(${system}_dev_files usr/include/kvtools/kvarchive.h usr/include/kvtools/kvsymbol.h ${libdir}/libkvtools.a
    ${libdir}/cmake/kvtools/kvtoolsConfig.cmake ${dev_docs})
endforeach()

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
# break, with "/" or "./" before it) holds the files of `component` of
# `system` and none of the other component's.
function(kv_expect_contents package contents system component)
  foreach(other IN LISTS components)
    foreach(path IN LISTS ${system}_${other}_files)
      string(REGEX MATCH "[ \n]\\.?/${path}\n" found "${contents}")
      if(other STREQUAL component AND NOT found)
        message(FATAL_ERROR "${package} lacks ${path}:\n${contents}")
      elseif(NOT other STREQUAL component AND found)
        message(FATAL_ERROR "${package} holds ${path} of the other package")
      endif()
    endforeach()
  endforeach()
endfunction()

# The project built against the tree unpacked from a system's packages finds
# the library in that system's folder.
function(kv_expect_consumer system root)
  set(options -DWORK=${packages}/${system} -DPREFIX=${root}/usr -DGENERATOR=${GENERATOR}
    -DMAKE_PROGRAM=${MAKE_PROGRAM} -DCXX_COMPILER=${CXX_COMPILER} -DBUILD_TYPE=${BUILD_TYPE} -DSANITIZE=${SANITIZE})
  if(system STREQUAL "rpm")
    list(APPEND options -DLIB64_PATHS=ON)
  endif()
  kv_run(${CMAKE_COMMAND} ${options} -P ${CMAKE_CURRENT_LIST_DIR}/consumer.cmake)
  file(STRINGS ${packages}/${system}/consumer/CMakeCache.txt found REGEX "^kvtools_DIR:")
  if(NOT found MATCHES "=${root}/usr/${${system}_libdir}/cmake/kvtools$")
    message(FATAL_ERROR "the ${system} tree's package was found elsewhere: ${found}")
  endif()
endfunction()

set(debs)
foreach(component IN LISTS components)
  kv_package(${component}_deb_file ${deb_${component}_name}_${VERSION}_*.deb)
  list(APPEND debs ${${component}_deb_file})
endforeach()

# The Debian packages are checked with the system's tools when there are any.
find_program(DPKG_DEB dpkg-deb)
if(DPKG_DEB)
  set(root ${packages}/deb/root)
  file(MAKE_DIRECTORY ${root})
  foreach(component IN LISTS components)
    set(deb ${${component}_deb_file})
    execute_process(COMMAND ${DPKG_DEB} --field ${deb} Package Version Maintainer Section
      OUTPUT_VARIABLE fields COMMAND_ERROR_IS_FATAL ANY)
    if(NOT fields MATCHES "^Package: ${deb_${component}_name}\nVersion: ${VERSION}\nMaintainer: [^\n<]+ <[^\n>]+>\nSection: ${${component}_section}\n$")
      message(FATAL_ERROR "unexpected fields of ${deb}:\n${fields}")
    endif()
    execute_process(COMMAND ${DPKG_DEB} --contents ${deb} OUTPUT_VARIABLE contents COMMAND_ERROR_IS_FATAL ANY)
    kv_expect_contents(${deb} "${contents}" deb ${component})
    kv_run(${DPKG_DEB} --extract ${deb} ${root})
  endforeach()
  list(APPEND libraries ${root}/usr/${deb_libdir}/libkvtools.a)
  kv_expect_consumer(deb ${root})
endif()

# lintian, where it is installed, finds nothing to report, not even with
# the tags of information and the pedantic ones, but the hardening that the
# build leaves out (HARDENING lists what it has, joined with ",").
set(suppressed)
set(pie_tags hardening-no-pie)
set(relro-now_tags hardening-no-bindnow hardening-no-relro)
set(fortify_tags hardening-no-fortify-functions)
foreach(hardening pie relro-now fortify)
  if(NOT ",${HARDENING}," MATCHES ",${hardening},")
    list(APPEND suppressed ${${hardening}_tags})
  endif()
endforeach()
if(suppressed)
  list(JOIN suppressed "," suppressed)
  set(suppressed --suppress-tags ${suppressed})
endif()
find_program(LINTIAN lintian)
if(LINTIAN)
  execute_process(COMMAND ${LINTIAN} --allow-root --info --pedantic --fail-on error,warning,info,pedantic
    ${suppressed} ${debs}
    RESULT_VARIABLE status OUTPUT_VARIABLE out ERROR_VARIABLE err)
  if(NOT status STREQUAL "0" OR NOT out STREQUAL "")
    message(FATAL_ERROR "lintian on ${debs}: status ${status}\n${out}${err}")
  endif()
else()
  message("lintian is not installed: the Debian packages are not checked with it")
endif()

if(RPMBUILD)
  find_program(RPM rpm REQUIRED)
  find_program(RPM2CPIO rpm2cpio REQUIRED)
  find_program(CPIO cpio REQUIRED)
  set(root ${packages}/rpm/root)
  file(MAKE_DIRECTORY ${root})
  set(rpms)
  foreach(component IN LISTS components)
    kv_package(rpm ${rpm_${component}_name}-${VERSION}-*.rpm)
    list(APPEND rpms ${rpm})
    execute_process(COMMAND ${RPM} --query --queryformat "%{LICENSE}\n" --list --package ${rpm}
      OUTPUT_VARIABLE contents COMMAND_ERROR_IS_FATAL ANY)
    if(NOT contents MATCHES "^Apache-2.0\n")
      message(FATAL_ERROR "${rpm} does not declare the licence Apache-2.0:\n${contents}")
    endif()
    kv_expect_contents(${rpm} "\n${contents}" rpm ${component})
    execute_process(COMMAND ${RPM2CPIO} ${rpm} COMMAND ${CPIO} --extract --make-directories --quiet
      WORKING_DIRECTORY ${root} COMMAND_ERROR_IS_FATAL ANY)
  endforeach()
  list(APPEND libraries ${root}/usr/${rpm_libdir}/libkvtools.a)
  kv_expect_consumer(rpm ${root})

  # rpmlint, where it is installed, with the project's settings
  # (rpmlint.toml, whose filters say why), finds nothing to report.
  find_program(RPMLINT rpmlint)
  if(RPMLINT)
    execute_process(COMMAND ${RPMLINT} --config ${CMAKE_CURRENT_LIST_DIR}/rpmlint.toml ${rpms}
      OUTPUT_VARIABLE out ERROR_VARIABLE err)
    if(out MATCHES ": [EW]: " OR NOT out MATCHES " 0 errors, 0 warnings, ")
      message(FATAL_ERROR "rpmlint on ${rpms}:\n${out}${err}")
    endif()
  else()
    message("rpmlint is not installed: the RPM packages are not checked with it")
  endif()
endif()

# Every package and archive holds the same library, stripped of its
# debugging information.
find_program(READELF readelf REQUIRED)
list(GET libraries 0 first)
file(SHA256 ${first} expected)
foreach(library IN LISTS libraries)
  file(SHA256 ${library} hash)
  if(NOT hash STREQUAL expected)
    message(FATAL_ERROR "${library} differs from ${first}")
  endif()
endforeach()
execute_process(COMMAND ${READELF} --wide --section-headers ${first} OUTPUT_VARIABLE sections COMMAND_ERROR_IS_FATAL ANY)
if(sections MATCHES " \\.debug_[a-z]+ ")
  message(FATAL_ERROR "${first} holds debugging information:\n${sections}")
endif()
