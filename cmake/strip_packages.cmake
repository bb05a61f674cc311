# SPDX-License-Identifier: Apache-2.0
# Run by cpack once the files of a package are staged, before it packs them
# (CPACK_PRE_BUILD_SCRIPTS). cpack strips the program of every package but
# leaves static libraries as they are and the compiler's notes in both.
# Every package and archive gets its files stripped alike, as Debian strips
# them: the static library of its debugging information, deterministically
# (no time stamps, owners or modes in its member headers), so that each
# package holds the same library byte for byte; both of the .comment and
# .note sections. No package keeps the debugging information.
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
