# SPDX-License-Identifier: Apache-2.0
# Run by cpack once the files of a package are staged, before it packs them
# (CPACK_PRE_BUILD_SCRIPTS). cpack strips the program of every package but
# leaves static libraries as they are and the compiler's notes in both; a
# Debian package gets its files stripped as Debian strips them: the static
# library of its debugging information, both of the .comment and .note
# sections. An RPM package keeps the static library whole, as RPM-based
# distributions want their static libraries.
if(NOT CPACK_GENERATOR STREQUAL "DEB")
  return()
endif()

set(notes --remove-section=.comment --remove-section=.note)
file(GLOB_RECURSE libraries ${CPACK_TEMPORARY_INSTALL_DIRECTORY}/*.a)
foreach(library IN LISTS libraries)
  execute_process(COMMAND ${CPACK_KV_STRIP} --strip-debug ${notes} --enable-deterministic-archives ${library}
    COMMAND_ERROR_IS_FATAL ANY)
endforeach()
file(GLOB_RECURSE programs ${CPACK_TEMPORARY_INSTALL_DIRECTORY}/*)
list(FILTER programs INCLUDE REGEX "/bin/[^/]+$")
foreach(program IN LISTS programs)
  execute_process(COMMAND ${CPACK_KV_STRIP} ${notes} ${program} COMMAND_ERROR_IS_FATAL ANY)
endforeach()
