# SPDX-License-Identifier: Apache-2.0
# The manual page renders without a single warning, and every switch that
# the usage text of DOVER lists, short and long, appears in the rendered page.
include(${CMAKE_CURRENT_LIST_DIR}/common.cmake)

if(NOT GROFF)
  message("SKIPPED: groff is not installed")
  return()
endif()

execute_process(COMMAND ${GROFF} -man -Tutf8 -ww -z ${PAGE} RESULT_VARIABLE status ERROR_VARIABLE warnings)
if(NOT status STREQUAL "0" OR NOT warnings STREQUAL "")
  message(FATAL_ERROR "groff: status ${status}\n${warnings}")
endif()

# Plain ASCII text: no escape sequences, no overstriking for bold or italics.
execute_process(COMMAND ${GROFF} -man -Tascii -P-c -P-b -P-u ${PAGE}
  OUTPUT_VARIABLE page COMMAND_ERROR_IS_FATAL ANY)
set(page "\n${page}\n")

execute_process(COMMAND ${EMULATOR} ${DOVER} -h OUTPUT_VARIABLE usage COMMAND_ERROR_IS_FATAL ANY)
string(REGEX MATCHALL "\n  -[a-z], --[a-z-]+" lines "${usage}")
if(NOT lines)
  message(FATAL_ERROR "no switches found in the usage text:\n${usage}")
endif()
foreach(line IN LISTS lines)
  string(REGEX MATCH "(-[a-z]), (--[a-z-]+)" switches "${line}")
  foreach(switch ${CMAKE_MATCH_1} ${CMAKE_MATCH_2})
    if(NOT page MATCHES "[^-A-Za-z0-9]${switch}[^-A-Za-z0-9]")
      message(FATAL_ERROR "the manual page does not mention ${switch}")
    endif()
  endforeach()
endforeach()
