# What `cmake --install` puts under the prefix: the driver in bin, its manual
# page in share/man/man1, the Debian changelog in share/doc/kvtools, the static library in lib with its headers in
# include/kvtools, and the package configuration in lib/cmake/kvtools. The
# install rules of the two targets sit next to their definitions.
#
# cpack turns the same tree into a Debian package and a tarball.

include(CMakePackageConfigHelpers)

# The maintainer named by the packages and the Debian changelog.
set(KV_PACKAGE_MAINTAINER "kvtools maintainers <maintainers@kvtools.invalid>" CACHE STRING
  "Maintainer of the packages, as Name <address>")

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
install(FILES ${PROJECT_BINARY_DIR}/compressed/dover.1.gz DESTINATION ${CMAKE_INSTALL_MANDIR}/man1)
install(FILES ${PROJECT_BINARY_DIR}/compressed/changelog.gz DESTINATION ${CMAKE_INSTALL_DOCDIR})

set(KV_PACKAGE_DIR ${CMAKE_INSTALL_LIBDIR}/cmake/kvtools)
install(EXPORT kvtoolsTargets NAMESPACE kvtools:: DESTINATION ${KV_PACKAGE_DIR})
configure_package_config_file(${CMAKE_CURRENT_LIST_DIR}/kvtoolsConfig.cmake.in
  ${PROJECT_BINARY_DIR}/kvtoolsConfig.cmake
  INSTALL_DESTINATION ${KV_PACKAGE_DIR})
# The version counts years, so any release of the same year matches.
write_basic_package_version_file(${PROJECT_BINARY_DIR}/kvtoolsConfigVersion.cmake
  COMPATIBILITY SameMajorVersion)
install(FILES ${PROJECT_BINARY_DIR}/kvtoolsConfig.cmake ${PROJECT_BINARY_DIR}/kvtoolsConfigVersion.cmake
  DESTINATION ${KV_PACKAGE_DIR})

# Windows gets a .zip that also holds the README and the manual as plain
# text, since it has no man.
if(WIN32)
  find_program(KV_GROFF groff REQUIRED)
  add_custom_command(OUTPUT ${PROJECT_BINARY_DIR}/dover.txt
    COMMAND ${KV_GROFF} -man -Tascii -P-c -P-b -P-u ${PROJECT_SOURCE_DIR}/docs/dover.1 > ${PROJECT_BINARY_DIR}/dover.txt
    DEPENDS ${PROJECT_SOURCE_DIR}/docs/dover.1 VERBATIM)
  add_custom_target(manual_text ALL DEPENDS ${PROJECT_BINARY_DIR}/dover.txt)
  install(FILES ${PROJECT_BINARY_DIR}/dover.txt ${PROJECT_SOURCE_DIR}/README.md DESTINATION .)
  set(CPACK_GENERATOR ZIP)
else()
  set(CPACK_GENERATOR "TGZ;DEB")
endif()
set(CPACK_PACKAGE_NAME kvtools)
set(CPACK_PACKAGE_VENDOR "kvtools maintainers")
set(CPACK_PACKAGE_CONTACT "${KV_PACKAGE_MAINTAINER}")
set(CPACK_PACKAGE_DESCRIPTION_SUMMARY "Object-library manager and library of a microcontroller toolchain")
set(CPACK_PACKAGE_DESCRIPTION [=[
dover gathers the toolchain's relocatable object files into libraries with
a symbol index and maintains them. The package also holds the toolchain's
static library, its headers and its CMake package configuration.]=])
set(CPACK_STRIP_FILES ON)
set(CPACK_DEBIAN_PACKAGE_MAINTAINER "${KV_PACKAGE_MAINTAINER}")
set(CPACK_DEBIAN_PACKAGE_SECTION devel)
set(CPACK_DEBIAN_FILE_NAME DEB-DEFAULT)
# The dependencies on the C and C++ runtimes come from the binary itself.
find_program(KV_DPKG_SHLIBDEPS dpkg-shlibdeps)
if(KV_DPKG_SHLIBDEPS)
  set(CPACK_DEBIAN_PACKAGE_SHLIBDEPS ON)
endif()
include(CPack)
