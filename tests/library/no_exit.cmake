# SPDX-License-Identifier: Apache-2.0
# The library never ends the program that uses it: no object of LIBRARY
# refers to exit, _exit, _Exit or quick_exit (as NM lists them, with or
# without the leading underscore or the import prefix that some targets
# give C names), and no source in SOURCES calls them or abort.
cmake_minimum_required(VERSION 3.25)

execute_process(COMMAND ${NM} -A ${LIBRARY} OUTPUT_VARIABLE symbols RESULT_VARIABLE status)
if(NOT status STREQUAL "0" OR symbols STREQUAL "")
  message(FATAL_ERROR "${NM} could not list the symbols of ${LIBRARY} (${status})")
endif()
string(REGEX MATCHALL "[^\n]* U (__imp_)?_?(exit|_exit|_Exit|quick_exit)\n" found "${symbols}")
if(found)
  message(FATAL_ERROR "the library refers to a call that ends the program:\n${found}")
endif()

file(GLOB sources ${SOURCES}/*.cpp ${SOURCES}/*.h)
foreach(source IN LISTS sources)
  file(STRINGS ${source} calls REGEX "(^|[^A-Za-z0-9_.>])(std::|::)?(exit|_exit|_Exit|quick_exit|abort)[ ]*\\(")
  if(calls)
    message(FATAL_ERROR "${source} ends the program:\n${calls}")
  endif()
endforeach()
message("no object and no source of the library ends the program")
