# SPDX-License-Identifier: Apache-2.0
# Read by cpack for each kind of package it makes (CPACK_PROJECT_CONFIG_FILE):
# the Debian and RPM packages take the install components of their own
# layout (see packaging.cmake); the tarball and the .zip the first one.
if(CPACK_GENERATOR STREQUAL "DEB")
  set(CPACK_COMPONENTS_ALL dover_deb dev_deb)
elseif(CPACK_GENERATOR STREQUAL "RPM")
  set(CPACK_COMPONENTS_ALL dover_rpm dev_rpm)
endif()
