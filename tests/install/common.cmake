# Helpers of the install tests, which run as `cmake -P` scripts.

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
