# SPDX-License-Identifier: Apache-2.0
# Helpers of the install tests, which run as `cmake -P` scripts, with the
# behaviour of the CMake version that the project requires.
cmake_policy(VERSION 3.25)

# Runs a command; a failure to start or a nonzero status ends the test with
# the command and all it printed.
function(kv_run)
  execute_process(COMMAND ${ARGN} RESULT_VARIABLE status OUTPUT_VARIABLE out ERROR_VARIABLE err)
  if(NOT status STREQUAL "0")
    list(JOIN ARGN " " command)
    message(FATAL_ERROR "`${command}` failed (${status})\n${out}${err}")
  endif()
endfunction()

# Every path, relative to `root`, must exist.
function(kv_expect_files root)
  foreach(path IN LISTS ARGN)
    if(NOT EXISTS "${root}/${path}")
      message(FATAL_ERROR "${root}/${path} is missing")
    endif()
  endforeach()
endfunction()

# The driver at `dover` runs and prints its version.
# A cross build runs it through EMULATOR; Windows ends its lines with "\r\n".
function(kv_expect_version dover)
  execute_process(COMMAND ${EMULATOR} ${dover} -v RESULT_VARIABLE status OUTPUT_VARIABLE out ERROR_VARIABLE err)
  string(REPLACE "\r\n" "\n" err "${err}")
  if(NOT status STREQUAL "0" OR NOT out STREQUAL "" OR NOT err STREQUAL " 2006.1.1 alpha\n")
    message(FATAL_ERROR "${dover} -v: status ${status}, stdout [${out}], stderr [${err}]")
  endif()
endfunction()

# The program shows, as readelf reads it, each hardening of CHECKS: "pie" a
# position-independent executable, "relro-now" a relocation table made
# read-only once every symbol is bound at start-up, "fortify" calls of the C
# library's checked functions (__snprintf_chk and the like).
function(kv_expect_hardened program)
  if(NOT ARGN)
    return()
  endif()
  find_program(READELF readelf REQUIRED)
  execute_process(COMMAND ${READELF} -W --file-header --program-headers --dynamic --dyn-syms ${program}
    OUTPUT_VARIABLE elf COMMAND_ERROR_IS_FATAL ANY)
  set(pie_pattern "Type: +DYN .*\\(FLAGS_1\\) +Flags:[A-Z ]* PIE")
  set(relro-now_pattern "GNU_RELRO .*\\(FLAGS\\) +BIND_NOW")
  set(fortify_pattern " __[a-z0-9_]+_chk@")
  foreach(check IN LISTS ARGN)
    if(NOT elf MATCHES "${${check}_pattern}")
      message(FATAL_ERROR "${program} is not hardened: ${check}\n${elf}")
    endif()
  endforeach()
endfunction()
