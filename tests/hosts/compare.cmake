# SPDX-License-Identifier: Apache-2.0
# cmake -DBUILDS=DIR;DIR... -DWORK=DIR -P compare.cmake
#
# The dover of each build tree of BUILDS (run through the tree's qemu-run
# where it has one: a build for another processor) makes a library from the
# example objects with SOURCE_DATE_EPOCH set; the libraries must be the same
# bytes, and every dover must list each of them, members and symbols, as
# the first build's dover lists its own.
cmake_minimum_required(VERSION 3.25)
get_filename_component(source ${CMAKE_CURRENT_LIST_DIR}/../.. ABSOLUTE)
file(GLOB objects RELATIVE ${source}/examples ${source}/examples/*.o)
list(SORT objects)
file(REMOVE_RECURSE ${WORK})
file(MAKE_DIRECTORY ${WORK})
file(COPY ${source}/examples/ DESTINATION ${WORK} FILES_MATCHING PATTERN "*.o")

set(ENV{SOURCE_DATE_EPOCH} 1700000000)
set(ENV{TZ} UTC0)
set(names)
foreach(build IN LISTS BUILDS)
  get_filename_component(build ${build} ABSOLUTE)
  get_filename_component(name ${build} NAME)
  list(APPEND names ${name})
  set(${name}_dover ${build}/kvtools/dover)
  if(EXISTS ${build}/qemu-run)
    set(${name}_dover ${build}/qemu-run ${build}/kvtools/dover)
  endif()
  execute_process(COMMAND ${${name}_dover} -c ${name}.a ${objects} WORKING_DIRECTORY ${WORK}
    RESULT_VARIABLE status COMMAND_ECHO NONE)
  if(NOT status STREQUAL "0")
    message(FATAL_ERROR "${name}: dover -c failed (${status})")
  endif()
endforeach()

list(GET names 0 first)
foreach(name IN LISTS names)
  file(SHA256 ${WORK}/${name}.a ${name}_hash)
  if(NOT ${name}_hash STREQUAL ${first}_hash)
    message(FATAL_ERROR "the library made by ${name} differs from the one made by ${first}")
  endif()
endforeach()

foreach(reader IN LISTS names)
  foreach(maker IN LISTS names)
    foreach(operation -t -s)
      execute_process(COMMAND ${${reader}_dover} ${operation} ${maker}.a WORKING_DIRECTORY ${WORK}
        RESULT_VARIABLE status OUTPUT_VARIABLE out ERROR_VARIABLE err)
      if(NOT status STREQUAL "0" OR NOT err STREQUAL "")
        message(FATAL_ERROR "${reader}: dover ${operation} ${maker}.a: status ${status}\n${out}${err}")
      endif()
      if(NOT DEFINED listing${operation})
        set(listing${operation} "${out}")
      elseif(NOT out STREQUAL listing${operation})
        message(FATAL_ERROR "${reader} lists ${maker}.a (${operation}) otherwise:\n${out}\n${first}:\n${listing${operation}}")
      endif()
    endforeach()
  endforeach()
endforeach()
list(JOIN names ", " names)
message("the builds ${names} make the same library (sha256 ${${first}_hash}) and read one another's alike")
