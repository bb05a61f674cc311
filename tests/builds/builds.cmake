# SPDX-License-Identifier: Apache-2.0
# Builds a library of 600 objects with the build tool of KIND, through the
# scripts in SCRIPTS, in the folder WORK:
#   make, make-response-file          a makefile with the manual's recipe
#                                     (the objects on the command line, or
#                                     in a file written by make)
#   ninja, ninja-response-file        a CMake project with the Ninja
#   makefiles, makefiles-response-file  or the Unix Makefiles generator,
#                                     with or without response files forced
# Then one object of the third run of dover is replaced by a file that is no
# object: the build fails and leaves the old library as it was (Unix
# Makefiles alone remove it first, as CMake's makefiles do before any
# archiver runs), and the next build fails again; mended, the object goes
# in and the library holds all 600.
#   script                            the script alone, on response files
#                                     of every form, and its refusals
include(${CMAKE_CURRENT_LIST_DIR}/../install/common.cmake)

if(CROSSCOMPILING AND NOT KIND STREQUAL "script")
  message("SKIPPED: builds with make and CMake run on the host only")
  return()
endif()
# On the host the script is silent when it succeeds; wine may say that it
# made its prefix.
if(CROSSCOMPILING)
  set(silent "^")
else()
  set(silent "^$")
endif()

# Runs the script in WORK; its status must be `status` and its output must
# match `pattern`.
function(kv_script status pattern)
  execute_process(COMMAND ${CMAKE_COMMAND} -P ${SCRIPTS}/dover_library.cmake ${DOVER} ${ARGN}
    WORKING_DIRECTORY ${WORK} RESULT_VARIABLE got OUTPUT_VARIABLE out ERROR_VARIABLE err)
  if(NOT got STREQUAL status OR NOT "${out}${err}" MATCHES "${pattern}")
    message(FATAL_ERROR "dover_library.cmake ${ARGN}: status ${got}, not ${status}, or no match for ${pattern}:\n${out}${err}")
  endif()
endfunction()

if(KIND STREQUAL "script")
  # 300 objects in a folder whose name has a space, listed by a response
  # file that quotes and escapes and names another; and one more m000.o.
  file(REMOVE_RECURSE ${WORK})
  file(MAKE_DIRECTORY "${WORK}/a dir" ${WORK}/b)
  kv_run(${EMULATOR} ${MAKE_OBJECTS} "${WORK}/a dir" 300)
  kv_run(${EMULATOR} ${MAKE_OBJECTS} ${WORK}/b 1)
  set(list "")
  set(more "")
  foreach(i RANGE 299)
    string(LENGTH "00${i}" length)
    math(EXPR from "${length} - 3")
    string(SUBSTRING "00${i}" ${from} 3 number)
    if(i LESS 100)
      string(APPEND list "'a dir/m${number}.o'\n")
    elseif(i LESS 200)
      string(APPEND list "\"a dir/m${number}.o\" ")
    else()
      string(APPEND more "a\\ dir/m${number}.o\n")
    endif()
  endforeach()
  file(WRITE ${WORK}/list "${list}@more\n")
  file(WRITE ${WORK}/more "${more}")
  file(WRITE ${WORK}/self "@self")
  file(WRITE ${WORK}/empty "")

  kv_script(0 "${silent}" lib.a @list)
  execute_process(COMMAND ${DOVER} -t lib.a WORKING_DIRECTORY ${WORK} OUTPUT_VARIABLE members COMMAND_ERROR_IS_FATAL ANY)
  string(REGEX MATCHALL "m[0-9][0-9][0-9]\\.o " names "${members}")
  list(LENGTH names found)
  if(NOT found EQUAL 300)
    message(FATAL_ERROR "lib.a holds ${found} of the 300 objects:\n${members}")
  endif()
  # One file named twice is one member; two files of one name are refused.
  kv_script(0 "${silent}" twice.a "a dir/m000.o" "./a dir/m000.o")
  kv_script(1 "objects \"a dir/m000.o\" and \"b/m000.o\" would both be member \"m000.o\"" other.a @list b/m000.o)
  kv_script(1 "response files nested more than 16 deep at \"@self\"" other.a @self)
  kv_script(1 "no object files for other.a" other.a @empty)
  kv_script(1 "usage: cmake -P dover_library.cmake DOVER LIBRARY" other.a)
  kv_script(1 "error: \"@missing\" is not a valid object file" other.a @missing)
  if(EXISTS ${WORK}/other.a OR EXISTS ${WORK}/twice.a.names)
    message(FATAL_ERROR "a refused run left a file behind")
  endif()
  return()
endif()

set(count 600)
set(broken objs/m520.o)  # in the third run of dover, objects 513 to 600
file(REMOVE_RECURSE ${WORK})
file(MAKE_DIRECTORY ${WORK}/objs)
kv_run(${MAKE_OBJECTS} ${WORK}/objs ${count})
file(GLOB objects RELATIVE ${WORK} ${WORK}/objs/*.o)
list(SORT objects)
list(JOIN objects " " object_words)

if(KIND MATCHES "^make(-response-file)?$")
  if(NOT MAKE)
    message("SKIPPED: no make")
    return()
  endif()
  if(KIND STREQUAL "make-response-file")
    set(recipe "\t$(file >$@.objects,$^)\n\t$(DOVER_LIBRARY) $@ @$@.objects\n")
  else()
    set(recipe "\t$(DOVER_LIBRARY) $@ $^\n")
  endif()
  file(WRITE ${WORK}/Makefile
    "DOVER_LIBRARY = \"${CMAKE_COMMAND}\" -P \"${SCRIPTS}/dover_library.cmake\" \"${DOVER}\"\n"
    "OBJECTS = ${object_words}\n"
    ".DELETE_ON_ERROR:\n"
    "libbsp.a: $(OBJECTS)\n"
    "${recipe}")
  set(library ${WORK}/libbsp.a)
  set(build ${MAKE} -C ${WORK})
else()
  if(KIND MATCHES "^ninja")
    if(NOT NINJA)
      message("SKIPPED: no ninja")
      return()
    endif()
    set(generator -G Ninja -DCMAKE_MAKE_PROGRAM=${NINJA})
    set(forced -DCMAKE_NINJA_FORCE_RESPONSE_FILE=ON)
  else()
    set(generator -G "Unix Makefiles")
    set(forced -DCMAKE_CXX_USE_RESPONSE_FILE_FOR_OBJECTS=ON)
  endif()
  if(NOT KIND MATCHES "response-file$")
    set(forced)
  endif()
  # The objects are the library's sources; the module is included by a
  # toolchain file for Ninja, by the project itself for the makefiles.
  file(WRITE ${WORK}/toolchain.cmake "include(\"${SCRIPTS}/DoverLibraries.cmake\")\n")
  if(KIND MATCHES "^ninja")
    list(APPEND generator -DCMAKE_TOOLCHAIN_FILE=${WORK}/toolchain.cmake)
    set(include_line "")
  else()
    set(include_line "include(\"${SCRIPTS}/DoverLibraries.cmake\")\n")
  endif()
  list(JOIN objects "\n" object_lines)
  file(WRITE ${WORK}/objects.txt "${object_lines}\n")
  file(WRITE ${WORK}/project/CMakeLists.txt
    "cmake_minimum_required(VERSION 3.25)\n"
    "project(bsp LANGUAGES CXX)\n"
    "${include_line}"
    "file(STRINGS \"${WORK}/objects.txt\" objects)\n"
    "list(TRANSFORM objects PREPEND ${WORK}/)\n"
    "add_library(bsp STATIC \${objects})\n"
    "set_target_properties(bsp PROPERTIES LINKER_LANGUAGE CXX)\n")
  kv_run(${CMAKE_COMMAND} -S ${WORK}/project -B ${WORK}/build ${generator} ${forced}
    -DCMAKE_CXX_COMPILER=${CXX_COMPILER} -DKV_DOVER=${DOVER})
  set(library ${WORK}/build/libbsp.a)
  set(build ${CMAKE_COMMAND} --build ${WORK}/build)
endif()

# Runs the build; it must succeed when `expected` is "succeeds", else fail
# for the broken object.
function(kv_build expected)
  execute_process(COMMAND ${build} RESULT_VARIABLE status OUTPUT_VARIABLE out ERROR_VARIABLE err)
  if(expected STREQUAL "succeeds" AND NOT status STREQUAL "0")
    message(FATAL_ERROR "the build failed (${status}):\n${out}${err}")
  endif()
  if(expected STREQUAL "fails" AND (status STREQUAL "0" OR NOT out MATCHES "m520.o\" is not a valid object file"))
    message(FATAL_ERROR "the build did not fail for m520.o (${status}):\n${out}${err}")
  endif()
  # Nothing is left behind beside the library.
  get_filename_component(folder ${library} DIRECTORY)
  file(GLOB left ${folder}/.libbsp.a.*)
  if(left)
    message(FATAL_ERROR "left behind: ${left}")
  endif()
  set(build_output "${out}${err}" PARENT_SCOPE)
endfunction()

# The library holds the 600 objects, m520.o with the symbol it defines.
function(kv_expect_whole_library)
  execute_process(COMMAND ${DOVER} -t ${library} OUTPUT_VARIABLE members COMMAND_ERROR_IS_FATAL ANY)
  string(REGEX MATCHALL "m[0-9][0-9][0-9]\\.o " names "${members}")
  list(LENGTH names found)
  execute_process(COMMAND ${DOVER} -s ${library} OUTPUT_VARIABLE symbols COMMAND_ERROR_IS_FATAL ANY)
  if(NOT found EQUAL count OR NOT symbols MATCHES "\nsym_520 +m520.o\n")
    message(FATAL_ERROR "${library} holds ${found} of the ${count} objects:\n${members}")
  endif()
endfunction()

kv_build(succeeds)
kv_expect_whole_library()
if(KIND MATCHES "response-file$" AND NOT KIND STREQUAL "make-response-file")
  # The object list went through a response file.
  file(GLOB_RECURSE rules ${WORK}/build/build.ninja ${WORK}/build/*/link.txt)
  file(READ ${rules} text)
  if(NOT text MATCHES "RSP_FILE = |libbsp.a @CMakeFiles/")
    message(FATAL_ERROR "no response file in ${rules}:\n${text}")
  endif()
endif()
file(SHA256 ${library} old)

file(RENAME ${WORK}/${broken} ${WORK}/good.o)
file(WRITE ${WORK}/${broken} "not an object\n")
foreach(attempt 1 2)
  kv_build(fails)
  if(KIND MATCHES "^makefiles")
    if(EXISTS ${library})
      message(FATAL_ERROR "CMake's makefiles were to remove ${library} before dover ran")
    endif()
  else()
    file(SHA256 ${library} now)
    if(NOT now STREQUAL old)
      message(FATAL_ERROR "the failed build changed ${library}")
    endif()
  endif()
endforeach()

file(RENAME ${WORK}/good.o ${WORK}/${broken})
file(TOUCH ${WORK}/${broken})
kv_build(succeeds)
kv_expect_whole_library()
