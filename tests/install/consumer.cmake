# SPDX-License-Identifier: Apache-2.0
# Builds the consumer project against the tree installed under PREFIX, with
# the compiler, generator and build type of this build, and runs it: it
# meets each failure that a program using the library meets, in one
# process, then on two threads at once, and says which answers held. Its
# build goes to WORK/consumer.
include(${CMAKE_CURRENT_LIST_DIR}/common.cmake)

if(CROSSCOMPILING)
  message("SKIPPED: the consumer project is built and run for the host only")
  return()
endif()

set(build ${WORK}/consumer)
file(REMOVE_RECURSE ${build})
set(options
  -G ${GENERATOR}
  -DCMAKE_MAKE_PROGRAM=${MAKE_PROGRAM}
  -DCMAKE_CXX_COMPILER=${CXX_COMPILER}
  -DCMAKE_BUILD_TYPE=${BUILD_TYPE}
  -DCMAKE_PREFIX_PATH=${PREFIX}
  -DCMAKE_FIND_USE_PACKAGE_REGISTRY=OFF
  -DCMAKE_FIND_USE_SYSTEM_PACKAGE_REGISTRY=OFF)
# RPM-based systems look for packages in lib64 as well; on other systems,
# LIB64_PATHS makes the consumer look there as they do, for a tree unpacked
# from an RPM package.
if(LIB64_PATHS)
  list(APPEND options -DCMAKE_PROJECT_INCLUDE=${CMAKE_CURRENT_LIST_DIR}/lib64_paths.cmake)
endif()
# A library built with sanitizers needs their runtime in every program that
# links it.
if(SANITIZE)
  list(APPEND options -DCMAKE_CXX_FLAGS=-fsanitize=${SANITIZE} -DCMAKE_EXE_LINKER_FLAGS=-fsanitize=${SANITIZE})
endif()
kv_run(${CMAKE_COMMAND} -S ${CMAKE_CURRENT_LIST_DIR}/consumer -B ${build} ${options})

# The package must come from the prefix, not from some other installation.
file(STRINGS ${build}/CMakeCache.txt found REGEX "^kvtools_DIR:")
file(REAL_PATH ${PREFIX} prefix)
if(NOT found MATCHES "=${prefix}/")
  message(FATAL_ERROR "kvtools was not found under ${prefix}: ${found}")
endif()

kv_run(${CMAKE_COMMAND} --build ${build})
# The consumer works in a folder of its own, with a sound object file of
# the examples.
set(work ${build}/work)
file(REMOVE_RECURSE ${work})
file(MAKE_DIRECTORY ${work})
execute_process(COMMAND ${build}/consumer ${work} ${CMAKE_CURRENT_LIST_DIR}/../../examples/uart.o
  RESULT_VARIABLE status OUTPUT_VARIABLE out ERROR_VARIABLE err)
set(expected
  "missing library: kv_file_error\n"
  "text file as library: not an archive, told from an empty one\n"
  "archive cut short: damaged, one member kept, one error\n"
  "damaged member: make_index returns its errors, the same on each call\n"
  "add_member with a missing path: kv_file_error, list kept\n"
  "write into a missing folder: kv_file_error\n"
  "two threads at once: the same answers\n"
  "hash 91 found 1 processor 1 class 1 header 280\n")
string(JOIN "" expected ${expected})
if(NOT status STREQUAL "0" OR NOT out STREQUAL expected OR NOT err STREQUAL "")
  message(FATAL_ERROR "consumer: status ${status}, stdout [${out}], stderr [${err}]")
endif()
