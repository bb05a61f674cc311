# SPDX-License-Identifier: Apache-2.0
# Makes a library of any number of object files with dover, all or nothing:
#
#   cmake -P dover_library.cmake DOVER LIBRARY [OBJECT | @FILE]...
#
# DOVER is the dover program, LIBRARY the library to make. Each @FILE is a
# response file, read as dover reads one (see "Response files" in dover(1));
# from the argument -- on, arguments are object files as they are.
#
# dover takes at most 256 object files in one run, so the library is made
# as a temporary file in LIBRARY's folder: "dover -c" with the first 256
# objects, "dover -r" with each further 256. Only when every run succeeded
# is it renamed over LIBRARY; after any failure LIBRARY is left as it was
# and the temporary file is removed, so the next build tries again. Two
# object files of one name in different folders would be one member, the
# later replacing the earlier: that is refused before dover runs. The script
# ends with status 0 when the library was made, 1 otherwise.
#
# It needs nothing but CMake, so it runs wherever the build runs, Windows
# included. Each run of dover gets its names through a response file of its
# own, so that no command line grows long.

cmake_minimum_required(VERSION 3.25)

set(kv_names_per_run 256)
# As dover: response files nested at most 16 deep, at most 1000 of them.
set(kv_depth_max 16)
set(kv_files_max 1000)

# Says why on one line of standard error, as it is (CMake's own error
# message below it is wrapped to its width), and ends with status 1.
function(kv_fail text)
  message(NOTICE "dover_library: ${text}")
  message(FATAL_ERROR "dover_library: stopped")
endfunction()

# The object files are kept in the global properties kv_object_0, ... and
# kv_count, not in a list, so that no name is split at a semicolon or at a
# backslash that ends it. kv_literal is set from the argument -- on;
# kv_files_read counts the response files read.
function(kv_object path)
  get_property(count GLOBAL PROPERTY kv_count)
  set_property(GLOBAL PROPERTY kv_object_${count} "${path}")
  math(EXPR count "${count} + 1")
  set_property(GLOBAL PROPERTY kv_count ${count})
endfunction()

# Adds each argument written in TEXT, the content of a response file: they
# are separated by white space; single or double quotes keep white space in
# an argument; a backslash, inside quotes or out, takes the character after
# it as it is; a quote left open runs to the end of the text.
function(kv_add_response text depth)
  set(bs "\\\\")
  string(ASCII 11 12 vf)  # vertical tab, form feed
  set(space " \t\r\n${vf}")
  set(squoted "'([^'${bs}]|${bs}.)*'?")
  set(dquoted "\"([^\"${bs}]|${bs}.)*\"?")
  set(piece_pattern "^(${bs}.|${squoted}|${dquoted}|[^${space}'\"${bs}]+)")
  while(TRUE)
    string(REGEX REPLACE "^[${space}]+" "" text "${text}")
    if(text STREQUAL "" OR text STREQUAL "\\")  # a backslash that ends the text stands for nothing
      break()
    endif()
    set(argument "")
    while(text MATCHES "${piece_pattern}")
      set(piece "${CMAKE_MATCH_1}")
      string(LENGTH "${piece}" length)
      string(SUBSTRING "${text}" ${length} -1 text)
      if(piece MATCHES "^'(([^'${bs}]|${bs}.)*)")
        set(piece "${CMAKE_MATCH_1}")
      elseif(piece MATCHES "^\"(([^\"${bs}]|${bs}.)*)")
        set(piece "${CMAKE_MATCH_1}")
      endif()
      string(REGEX REPLACE "${bs}(.)" "\\1" piece "${piece}")
      string(APPEND argument "${piece}")
    endwhile()
    kv_add("${argument}" ${depth})
  endwhile()
endfunction()

# Adds ARGUMENT, or the arguments that it stands for, to the object files.
function(kv_add argument depth)
  get_property(literal GLOBAL PROPERTY kv_literal)
  if(literal OR NOT argument MATCHES "^@(.+)$")
    if(argument STREQUAL "--" AND NOT literal)
      set_property(GLOBAL PROPERTY kv_literal TRUE)
    else()
      kv_object("${argument}")
    endif()
    return()
  endif()
  set(file "${CMAKE_MATCH_1}")
  if(NOT EXISTS "${file}" OR IS_DIRECTORY "${file}")
    # What cannot be read is an object file's path, as dover takes it.
    kv_object("${argument}")
    return()
  endif()
  if(depth EQUAL kv_depth_max)
    kv_fail("response files nested more than ${kv_depth_max} deep at \"${argument}\"")
  endif()
  get_property(files_read GLOBAL PROPERTY kv_files_read)
  math(EXPR files_read "${files_read} + 1")
  if(files_read GREATER kv_files_max)
    kv_fail("more than ${kv_files_max} response files at \"${argument}\"")
  endif()
  set_property(GLOBAL PROPERTY kv_files_read ${files_read})
  file(READ "${file}" text)
  math(EXPR deeper "${depth} + 1")
  kv_add_response("${text}" ${deeper})
endfunction()

# Refuses two object files that would be one member: the same name, in
# folders that are not one.
function(kv_check_names count)
  set(names)
  set(firsts)
  math(EXPR last "${count} - 1")
  foreach(i RANGE ${last})
    get_property(path GLOBAL PROPERTY kv_object_${i})
    get_filename_component(name "${path}" NAME)
    string(MD5 key "${name}")  # a list entry that holds no separator
    list(FIND names ${key} at)
    if(at EQUAL -1)
      list(APPEND names ${key})
      list(APPEND firsts ${i})
      continue()
    endif()
    list(GET firsts ${at} first)
    get_property(earlier GLOBAL PROPERTY kv_object_${first})
    file(REAL_PATH "${earlier}" earlier_real)
    file(REAL_PATH "${path}" real)
    if(NOT earlier_real STREQUAL real)
      kv_fail("objects \"${earlier}\" and \"${path}\" would both be member \"${name}\"")
    endif()
  endforeach()
endfunction()

# A response file that gives dover the objects FROM to TO, after --
# and the library PATH, each as it is.
function(kv_write_names file path from to)
  set(text "--")
  foreach(i RANGE -1 ${to})
    if(i EQUAL -1)
      set(argument "${path}")
    elseif(i LESS from)
      continue()
    else()
      get_property(argument GLOBAL PROPERTY kv_object_${i})
    endif()
    string(REPLACE "\\" "\\\\" argument "${argument}")
    string(REPLACE "\"" "\\\"" argument "${argument}")
    string(APPEND text "\n\"${argument}\"")
  endforeach()
  file(WRITE "${file}" "${text}\n")
endfunction()

# The arguments after the script's own path.
set(first -1)
math(EXPR last "${CMAKE_ARGC} - 1")
foreach(i RANGE ${last})
  if(CMAKE_ARGV${i} STREQUAL "-P")
    math(EXPR first "${i} + 2")
    break()
  endif()
endforeach()
math(EXPR objects_from "${first} + 2")
if(first EQUAL -1 OR objects_from GREATER last)
  kv_fail("usage: cmake -P dover_library.cmake DOVER LIBRARY [OBJECT | @FILE]...")
endif()
set(dover "${CMAKE_ARGV${first}}")
math(EXPR at "${first} + 1")
set(library "${CMAKE_ARGV${at}}")

set_property(GLOBAL PROPERTY kv_count 0)
set_property(GLOBAL PROPERTY kv_literal FALSE)
set_property(GLOBAL PROPERTY kv_files_read 0)
foreach(i RANGE ${objects_from} ${last})
  kv_add("${CMAKE_ARGV${i}}" 0)
endforeach()
get_property(count GLOBAL PROPERTY kv_count)
if(count EQUAL 0)
  kv_fail("no object files for ${library}")
endif()
kv_check_names(${count})

# The temporary library, beside LIBRARY and named after it, and the
# response file of each run.
get_filename_component(folder "${library}" DIRECTORY)
get_filename_component(name "${library}" NAME)
if(folder STREQUAL "")
  set(folder ".")
endif()
string(RANDOM LENGTH 8 tag)
set(temporary "${folder}/.${name}.${tag}.tmp")
set(names_file "${temporary}.names")

# A library already at LIBRARY lends the new one its permissions: dover
# keeps those of the file it writes over.
if(EXISTS "${library}" AND NOT IS_DIRECTORY "${library}")
  file(COPY_FILE "${library}" "${temporary}" RESULT copied)
endif()

set(operation -c)
set(done 0)
while(done LESS count)
  math(EXPR end "${done} + ${kv_names_per_run} - 1")
  if(end GREATER_EQUAL count)
    math(EXPR end "${count} - 1")
  endif()
  kv_write_names("${names_file}" "${temporary}" ${done} ${end})
  execute_process(COMMAND "${dover}" ${operation} "@${names_file}" RESULT_VARIABLE status)
  if(NOT status STREQUAL "0")
    file(REMOVE "${temporary}" "${names_file}")
    math(EXPR first_object "${done} + 1")
    math(EXPR last_object "${end} + 1")
    kv_fail("dover ${operation} failed (${status}) on objects ${first_object} to ${last_object} of ${count}; \
${library} is left as it was")
  endif()
  set(operation -r)
  math(EXPR done "${end} + 1")
endwhile()
file(REMOVE "${names_file}")
file(RENAME "${temporary}" "${library}")
