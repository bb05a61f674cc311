# SPDX-License-Identifier: Apache-2.0
# What is installed, and the packages that cpack makes of it.
#
# Two parts, each an install component, which cpack makes two packages of
# on Linux:
#   dover  the driver, its manual page and its scripts for builds (in
#          share/kvtools): Debian and RPM package "dover";
#   dev    the library, its headers and its package configuration: Debian
#          package "libkvtools-dev", RPM package "libkvtools-devel".
# Neither package depends on the other: dover holds the library linked in,
# and a program built against the library does not run dover. A tarball, and
# on Windows a .zip, holds both.
#
# On Linux each part is installed in three layouts, one component each,
# since each system has its own folders for libraries and documents (on
# Windows in the first only):
#   dover, dev          what `cmake --install`, the tarball and the .zip get:
#                       the standard install folders of this build (bin,
#                       share/man, include, and the library folder that
#                       GNUInstallDirs gives for the prefix), the licence in
#                       share/doc/kvtools (on Windows beside the README);
#   dover_deb, dev_deb  the Debian packages: the library in the multiarch
#                       folder lib/<triplet>, a machine-readable copyright
#                       file and the changelog in /usr/share/doc/<package>;
#   dover_rpm, dev_rpm  the RPM packages: the library in lib64 on 64-bit
#                       systems, the licence in /usr/share/licenses/<package>.
# Only the first layout installs by default; cpack asks for the others.

include(CMakePackageConfigHelpers)

# The maintainer named by the packages and the Debian changelog, and the
# home page that the packages name.
set(KV_PACKAGE_MAINTAINER "kvtools maintainers <maintainers@kvtools.invalid>" CACHE STRING
  "Maintainer of the packages, as Name <address>")
set(KV_PACKAGE_HOMEPAGE "https://kvtools.invalid/" CACHE STRING "Home page that the packages name")
set(KV_PACKAGE_VENDOR "kvtools maintainers")
# The version counts years: the first is the year of the copyright.
set(KV_COPYRIGHT "${PROJECT_VERSION_MAJOR} ${KV_PACKAGE_VENDOR}")

# The package of each part on each system.
set(KV_PACKAGE_dover_deb dover)
set(KV_PACKAGE_dev_deb libkvtools-dev)
set(KV_PACKAGE_dover_rpm dover)
set(KV_PACKAGE_dev_rpm libkvtools-devel)

# The layouts, and the suffix of their components' names.
set(KV_LAYOUTS any)
set(KV_SUFFIX_any "")
set(KV_LIBDIR_any ${CMAKE_INSTALL_LIBDIR})
if(NOT WIN32)
  list(APPEND KV_LAYOUTS deb rpm)
  set(KV_SUFFIX_deb _deb)
  set(KV_SUFFIX_rpm _rpm)
  # Debian's multiarch folder, as GNUInstallDirs gives it for /usr.
  if(CMAKE_LIBRARY_ARCHITECTURE)
    set(KV_LIBDIR_deb lib/${CMAKE_LIBRARY_ARCHITECTURE})
  else()
    set(KV_LIBDIR_deb lib)
  endif()
  # RPM-based systems keep 64-bit libraries in lib64.
  if(CMAKE_SIZEOF_VOID_P EQUAL 8)
    set(KV_LIBDIR_rpm lib64)
  else()
    set(KV_LIBDIR_rpm lib)
  endif()
endif()

# The manual page and the Debian changelog are installed compressed with
# gzip -9n (no name, no time stamp), as Debian wants them.
find_program(KV_GZIP gzip REQUIRED)
configure_file(${CMAKE_CURRENT_LIST_DIR}/changelog.Debian.in ${PROJECT_BINARY_DIR}/changelog @ONLY)
set(kv_compressed)
foreach(source ${PROJECT_SOURCE_DIR}/docs/dover.1 ${PROJECT_BINARY_DIR}/changelog)
  get_filename_component(name ${source} NAME)
  add_custom_command(OUTPUT ${PROJECT_BINARY_DIR}/compressed/${name}.gz
    COMMAND ${CMAKE_COMMAND} -E make_directory ${PROJECT_BINARY_DIR}/compressed
    COMMAND ${KV_GZIP} -9nc ${source} > ${PROJECT_BINARY_DIR}/compressed/${name}.gz
    DEPENDS ${source} VERBATIM)
  list(APPEND kv_compressed ${PROJECT_BINARY_DIR}/compressed/${name}.gz)
endforeach()
add_custom_target(compressed_docs ALL DEPENDS ${kv_compressed})

# Debian's machine-readable copyright file, the same for both packages. The
# licence's full text is the system's own copy, as Debian wants it.
file(CONFIGURE OUTPUT ${PROJECT_BINARY_DIR}/copyright @ONLY CONTENT [=[
Format: https://www.debian.org/doc/packaging-manuals/copyright-format/1.0/
Upstream-Name: @PROJECT_NAME@
Upstream-Contact: @KV_PACKAGE_MAINTAINER@
Source: @KV_PACKAGE_HOMEPAGE@

Files: *
Copyright: @KV_COPYRIGHT@
License: Apache-2.0

License: Apache-2.0
 Licensed under the Apache License, Version 2.0 (the "License");
 you may not use this file except in compliance with the License.
 You may obtain a copy of the License at
 .
 https://www.apache.org/licenses/LICENSE-2.0
 .
 Unless required by applicable law or agreed to in writing, software
 distributed under the License is distributed on an "AS IS" BASIS,
 WITHOUT WARRANTIES OR CONDITIONS OF ANY KIND, either express or implied.
 See the License for the specific language governing permissions and
 limitations under the License.
 .
 On Debian systems, the complete text of the Apache License, Version 2.0
 can be found in "/usr/share/common-licenses/Apache-2.0".
]=])

# The layouts' own files: the documents of each part, and the folder of the
# library, which the package configuration's paths depend on.
foreach(name IN LISTS KV_LAYOUTS)
  set(layout ${KV_SUFFIX_${name}})
  if(layout)
    set(exclude EXCLUDE_FROM_ALL)
  else()
    set(exclude)
  endif()
  set(libdir ${KV_LIBDIR_${name}})

  install(TARGETS ${KV_INSTALLED_DRIVER} RUNTIME DESTINATION ${CMAKE_INSTALL_BINDIR} COMPONENT dover${layout} ${exclude})
  # Windows has no man: its .zip holds the manual as text instead.
  if(NOT WIN32)
    install(FILES ${PROJECT_BINARY_DIR}/compressed/dover.1.gz
      DESTINATION ${CMAKE_INSTALL_MANDIR}/man1 COMPONENT dover${layout} ${exclude})
  endif()
  # The way to make a library of any number of objects from make and CMake
  # (see USE IN BUILDS in the manual page): a script for CMake's script mode
  # and the module that sets CMake's archive rules to run it.
  install(FILES ${CMAKE_CURRENT_LIST_DIR}/dover_library.cmake ${CMAKE_CURRENT_LIST_DIR}/DoverLibraries.cmake
    DESTINATION ${CMAKE_INSTALL_DATADIR}/kvtools COMPONENT dover${layout} ${exclude})

  install(TARGETS kvtools EXPORT kvtoolsTargets${layout}
    ARCHIVE DESTINATION ${libdir} COMPONENT dev${layout} ${exclude})
  # Headers internal to the library (the file layer's system calls, the
  # conversions for Windows, the byte reader, the threads) are not
  # installed: no installed header includes them.
  install(DIRECTORY ${PROJECT_SOURCE_DIR}/libkvtools/ DESTINATION ${CMAKE_INSTALL_INCLUDEDIR}/kvtools
    COMPONENT dev${layout} ${exclude} FILES_MATCHING PATTERN "*.h"
    PATTERN "kvfile_platform.h" EXCLUDE PATTERN "kvtext_win32.h" EXCLUDE
    PATTERN "kvbytes.h" EXCLUDE PATTERN "kvtasks.h" EXCLUDE)
  set(package_dir ${libdir}/cmake/kvtools)
  install(EXPORT kvtoolsTargets${layout} FILE kvtoolsTargets.cmake NAMESPACE kvtools::
    DESTINATION ${package_dir} COMPONENT dev${layout} ${exclude})
  configure_package_config_file(${CMAKE_CURRENT_LIST_DIR}/kvtoolsConfig.cmake.in
    ${PROJECT_BINARY_DIR}/layout${layout}/kvtoolsConfig.cmake
    INSTALL_DESTINATION ${package_dir})
  install(FILES ${PROJECT_BINARY_DIR}/layout${layout}/kvtoolsConfig.cmake ${PROJECT_BINARY_DIR}/kvtoolsConfigVersion.cmake
    DESTINATION ${package_dir} COMPONENT dev${layout} ${exclude})

  foreach(part dover dev)
    if(layout STREQUAL "_deb")
      install(FILES ${PROJECT_BINARY_DIR}/copyright ${PROJECT_BINARY_DIR}/compressed/changelog.gz
        DESTINATION ${CMAKE_INSTALL_DATADIR}/doc/${KV_PACKAGE_${part}_deb} COMPONENT ${part}_deb ${exclude})
    elseif(layout STREQUAL "_rpm")
      install(FILES ${PROJECT_SOURCE_DIR}/LICENSE
        DESTINATION ${CMAKE_INSTALL_DATADIR}/licenses/${KV_PACKAGE_${part}_rpm} COMPONENT ${part}_rpm ${exclude})
    elseif(WIN32)
      install(FILES ${PROJECT_BINARY_DIR}/windows/LICENSE DESTINATION . COMPONENT ${part})
    else()
      install(FILES ${PROJECT_SOURCE_DIR}/LICENSE DESTINATION ${CMAKE_INSTALL_DOCDIR} COMPONENT ${part})
    endif()
  endforeach()
endforeach()
# The version counts years, so any release of the same year matches.
write_basic_package_version_file(${PROJECT_BINARY_DIR}/kvtoolsConfigVersion.cmake
  COMPATIBILITY SameMajorVersion)

# Windows gets a .zip made for its users: the README for Windows
# (docs/README-windows.txt, as README.txt), the manual as plain text, since
# Windows has no man, and the licence, all with the line ends of Windows
# (cmake/crlf.cmake), beside the driver and the library.
if(WIN32)
  find_program(KV_GROFF groff REQUIRED)
  set(kv_windows ${PROJECT_BINARY_DIR}/windows)
  add_custom_command(OUTPUT ${kv_windows}/dover.txt ${kv_windows}/README.txt ${kv_windows}/LICENSE
    COMMAND ${CMAKE_COMMAND} -E make_directory ${kv_windows}
    COMMAND ${KV_GROFF} -man -Tascii -P-c -P-b -P-u ${PROJECT_SOURCE_DIR}/docs/dover.1 > ${kv_windows}/dover.1.txt
    COMMAND ${CMAKE_COMMAND} -DIN=${kv_windows}/dover.1.txt -DOUT=${kv_windows}/dover.txt
      -P ${CMAKE_CURRENT_LIST_DIR}/crlf.cmake
    COMMAND ${CMAKE_COMMAND} -DIN=${PROJECT_SOURCE_DIR}/docs/README-windows.txt -DOUT=${kv_windows}/README.txt
      -P ${CMAKE_CURRENT_LIST_DIR}/crlf.cmake
    COMMAND ${CMAKE_COMMAND} -DIN=${PROJECT_SOURCE_DIR}/LICENSE -DOUT=${kv_windows}/LICENSE
      -P ${CMAKE_CURRENT_LIST_DIR}/crlf.cmake
    DEPENDS ${PROJECT_SOURCE_DIR}/docs/dover.1 ${PROJECT_SOURCE_DIR}/docs/README-windows.txt
      ${PROJECT_SOURCE_DIR}/LICENSE ${CMAKE_CURRENT_LIST_DIR}/crlf.cmake VERBATIM)
  add_custom_target(windows_texts ALL DEPENDS ${kv_windows}/dover.txt ${kv_windows}/README.txt ${kv_windows}/LICENSE)
  install(FILES ${kv_windows}/dover.txt ${kv_windows}/README.txt DESTINATION . COMPONENT dover)
  set(CPACK_GENERATOR ZIP)
else()
  set(CPACK_GENERATOR "TGZ;DEB")
  # An RPM package where rpmbuild is installed.
  find_program(KV_RPMBUILD rpmbuild)
  if(KV_RPMBUILD)
    list(APPEND CPACK_GENERATOR RPM)
  endif()
endif()
set(CPACK_PACKAGE_NAME kvtools)
set(CPACK_PACKAGE_VENDOR "${KV_PACKAGE_VENDOR}")
set(CPACK_PACKAGE_CONTACT "${KV_PACKAGE_MAINTAINER}")
set(CPACK_PACKAGE_HOMEPAGE_URL "${KV_PACKAGE_HOMEPAGE}")
set(CPACK_PACKAGE_DESCRIPTION_SUMMARY "Object-library manager and library of a microcontroller toolchain")
set(CPACK_STRIP_FILES ON)
# Every package strips the library and the program alike (strip_packages.cmake).
if(CMAKE_STRIP)
  set(CPACK_KV_STRIP ${CMAKE_STRIP})
  set(CPACK_PRE_BUILD_SCRIPTS ${CMAKE_CURRENT_LIST_DIR}/strip_packages.cmake)
endif()
# The tarball and the .zip hold the first layout; the Debian and RPM
# packages their own (packaging_layout.cmake, read by cpack for each kind
# of package).
set(CPACK_COMPONENTS_ALL dover dev)
set(CPACK_PROJECT_CONFIG_FILE ${CMAKE_CURRENT_LIST_DIR}/packaging_layout.cmake)

# What each part's package says of itself.
set(kv_dover_summary "Object-library manager of a microcontroller toolchain")
set(kv_dover_description [=[
dover gathers the toolchain's relocatable object files into libraries with
a symbol index and maintains them: it creates a library, adds, replaces,
deletes and extracts members, and lists the members and the symbol index.]=])
set(kv_dev_summary "Static library and headers of a microcontroller toolchain")
set(kv_dev_description [=[
The library that the tools of the toolchain are built on: archives with a
symbol index, object files, symbol tables, the processor table and memory
images. This package holds the static library, its headers (included as
<kvtools/kvarchive.h> and the like) and the package configuration for
CMake's find_package(kvtools).]=])
foreach(part dover dev)
  string(TOUPPER ${part} upper)
  set(CPACK_DEBIAN_${upper}_DEB_PACKAGE_NAME ${KV_PACKAGE_${part}_deb})
  set(CPACK_DEBIAN_${upper}_DEB_DESCRIPTION "${kv_${part}_summary}\n${kv_${part}_description}")
  set(CPACK_RPM_${upper}_RPM_PACKAGE_NAME ${KV_PACKAGE_${part}_rpm})
  set(CPACK_RPM_${upper}_RPM_PACKAGE_SUMMARY "${kv_${part}_summary}")
  set(CPACK_RPM_${upper}_RPM_PACKAGE_DESCRIPTION "${kv_${part}_description}")
  # The licence file is marked as such, for rpm --nodocs to keep it.
  set(CPACK_RPM_${upper}_RPM_USER_FILELIST "%license /usr/${CMAKE_INSTALL_DATADIR}/licenses/${KV_PACKAGE_${part}_rpm}/LICENSE")
endforeach()

set(CPACK_DEB_COMPONENT_INSTALL ON)
set(CPACK_DEBIAN_PACKAGE_MAINTAINER "${KV_PACKAGE_MAINTAINER}")
set(CPACK_DEBIAN_PACKAGE_SOURCE kvtools)
set(CPACK_DEBIAN_FILE_NAME DEB-DEFAULT)
set(CPACK_DEBIAN_DOVER_DEB_PACKAGE_SECTION devel)
set(CPACK_DEBIAN_DEV_DEB_PACKAGE_SECTION libdevel)
# The dependencies on the C and C++ runtimes come from the binary itself.
find_program(KV_DPKG_SHLIBDEPS dpkg-shlibdeps)
if(KV_DPKG_SHLIBDEPS)
  set(CPACK_DEBIAN_DOVER_DEB_PACKAGE_SHLIBDEPS ON)
endif()

set(CPACK_RPM_COMPONENT_INSTALL ON)
set(CPACK_RPM_FILE_NAME RPM-DEFAULT)
set(CPACK_RPM_PACKAGE_LICENSE Apache-2.0)
set(CPACK_RPM_PACKAGE_GROUP Development/Tools)
# The library is stripped already, alike in every package; rpmbuild's own
# strip of static libraries would write it anew.
set(CPACK_RPM_SPEC_MORE_DEFINE "%define packager ${KV_PACKAGE_MAINTAINER}\n%define __brp_strip_static_archive %{nil}")
# Folders that the system's packages own.
set(CPACK_RPM_EXCLUDE_FROM_AUTO_FILELIST_ADDITION
  /usr/share/man /usr/share/man/man1 /usr/share/licenses /usr/${KV_LIBDIR_rpm}/cmake)
include(CPack)
