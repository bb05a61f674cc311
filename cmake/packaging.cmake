# SPDX-License-Identifier: Apache-2.0
# What `cmake --install` puts under the prefix: the driver in bin, its manual
# page in share/man/man1, the static library in lib with its headers in
# include/kvtools, the package configuration in lib/cmake/kvtools, and a
# Debian changelog in the documentation folder of each package. The install
# rules of the two targets sit next to their definitions.
#
# Two install components, which cpack makes two packages of on Linux:
#   dover  the driver and its manual page: Debian and RPM package "dover";
#   dev    the library, its headers and its package configuration: Debian
#          package "libkvtools-dev", RPM package "libkvtools-devel".
# Neither package depends on the other: dover holds the library linked in,
# and a program built against the library does not run dover. A tarball, and
# on Windows a .zip, holds both.

include(CMakePackageConfigHelpers)

# The maintainer named by the packages and the Debian changelog, and the
# home page that the packages name.
set(KV_PACKAGE_MAINTAINER "kvtools maintainers <maintainers@kvtools.invalid>" CACHE STRING
  "Maintainer of the packages, as Name <address>")
set(KV_PACKAGE_HOMEPAGE "https://kvtools.invalid/" CACHE STRING "Home page that the packages name")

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
install(FILES ${PROJECT_BINARY_DIR}/compressed/dover.1.gz DESTINATION ${CMAKE_INSTALL_MANDIR}/man1 COMPONENT dover)
# Each Debian package has its documentation folder, named after it.
set(KV_DEV_PACKAGE libkvtools-dev)
install(FILES ${PROJECT_BINARY_DIR}/compressed/changelog.gz DESTINATION ${CMAKE_INSTALL_DATADIR}/doc/dover COMPONENT dover)
install(FILES ${PROJECT_BINARY_DIR}/compressed/changelog.gz
  DESTINATION ${CMAKE_INSTALL_DATADIR}/doc/${KV_DEV_PACKAGE} COMPONENT dev)

set(KV_PACKAGE_DIR ${CMAKE_INSTALL_LIBDIR}/cmake/kvtools)
install(EXPORT kvtoolsTargets NAMESPACE kvtools:: DESTINATION ${KV_PACKAGE_DIR} COMPONENT dev)
configure_package_config_file(${CMAKE_CURRENT_LIST_DIR}/kvtoolsConfig.cmake.in
  ${PROJECT_BINARY_DIR}/kvtoolsConfig.cmake
  INSTALL_DESTINATION ${KV_PACKAGE_DIR})
# The version counts years, so any release of the same year matches.
write_basic_package_version_file(${PROJECT_BINARY_DIR}/kvtoolsConfigVersion.cmake
  COMPATIBILITY SameMajorVersion)
install(FILES ${PROJECT_BINARY_DIR}/kvtoolsConfig.cmake ${PROJECT_BINARY_DIR}/kvtoolsConfigVersion.cmake
  DESTINATION ${KV_PACKAGE_DIR} COMPONENT dev)

# Windows gets a .zip that also holds the README and the manual as plain
# text, since it has no man.
if(WIN32)
  find_program(KV_GROFF groff REQUIRED)
  add_custom_command(OUTPUT ${PROJECT_BINARY_DIR}/dover.txt
    COMMAND ${KV_GROFF} -man -Tascii -P-c -P-b -P-u ${PROJECT_SOURCE_DIR}/docs/dover.1 > ${PROJECT_BINARY_DIR}/dover.txt
    DEPENDS ${PROJECT_SOURCE_DIR}/docs/dover.1 VERBATIM)
  add_custom_target(manual_text ALL DEPENDS ${PROJECT_BINARY_DIR}/dover.txt)
  install(FILES ${PROJECT_BINARY_DIR}/dover.txt ${PROJECT_SOURCE_DIR}/README.md DESTINATION . COMPONENT dover)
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
set(CPACK_PACKAGE_VENDOR "kvtools maintainers")
set(CPACK_PACKAGE_CONTACT "${KV_PACKAGE_MAINTAINER}")
set(CPACK_PACKAGE_HOMEPAGE_URL "${KV_PACKAGE_HOMEPAGE}")
set(CPACK_PACKAGE_DESCRIPTION_SUMMARY "Object-library manager and library of a microcontroller toolchain")
set(CPACK_STRIP_FILES ON)
if(CMAKE_STRIP AND NOT WIN32)
  set(CPACK_KV_STRIP ${CMAKE_STRIP})
  set(CPACK_PRE_BUILD_SCRIPTS ${CMAKE_CURRENT_LIST_DIR}/strip_debian.cmake)
endif()
set(CPACK_COMPONENTS_ALL dover dev)

# What each component's package says of itself.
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
foreach(component dover dev)
  string(TOUPPER ${component} upper)
  set(CPACK_DEBIAN_${upper}_DESCRIPTION "${kv_${component}_summary}\n${kv_${component}_description}")
  set(CPACK_RPM_${upper}_PACKAGE_SUMMARY "${kv_${component}_summary}")
  set(CPACK_RPM_${upper}_PACKAGE_DESCRIPTION "${kv_${component}_description}")
endforeach()

set(CPACK_DEB_COMPONENT_INSTALL ON)
set(CPACK_DEBIAN_PACKAGE_MAINTAINER "${KV_PACKAGE_MAINTAINER}")
set(CPACK_DEBIAN_PACKAGE_SOURCE kvtools)
set(CPACK_DEBIAN_FILE_NAME DEB-DEFAULT)
set(CPACK_DEBIAN_DOVER_PACKAGE_NAME dover)
set(CPACK_DEBIAN_DOVER_PACKAGE_SECTION devel)
set(CPACK_DEBIAN_DEV_PACKAGE_NAME ${KV_DEV_PACKAGE})
set(CPACK_DEBIAN_DEV_PACKAGE_SECTION libdevel)
# The dependencies on the C and C++ runtimes come from the binary itself.
find_program(KV_DPKG_SHLIBDEPS dpkg-shlibdeps)
if(KV_DPKG_SHLIBDEPS)
  set(CPACK_DEBIAN_DOVER_PACKAGE_SHLIBDEPS ON)
endif()

set(CPACK_RPM_COMPONENT_INSTALL ON)
set(CPACK_RPM_FILE_NAME RPM-DEFAULT)
set(CPACK_RPM_DOVER_PACKAGE_NAME dover)
set(CPACK_RPM_DEV_PACKAGE_NAME libkvtools-devel)
set(CPACK_RPM_PACKAGE_GROUP Development/Tools)
# rpmbuild strips static libraries of their debugging information unless
# told not to; RPM-based distributions keep it.
set(CPACK_RPM_SPEC_MORE_DEFINE "%define packager ${KV_PACKAGE_MAINTAINER}\n%define __brp_strip_static_archive %{nil}")
# Folders that the system's packages own.
set(CPACK_RPM_EXCLUDE_FROM_AUTO_FILELIST_ADDITION
  /usr/share/man /usr/share/man/man1 /usr/${CMAKE_INSTALL_LIBDIR}/cmake)
include(CPack)
