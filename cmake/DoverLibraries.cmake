# SPDX-License-Identifier: Apache-2.0
# Has CMake make static libraries with dover, of any number of object files
# and all or nothing, through dover_library.cmake beside this file. A
# toolchain file, or a project (before or after its project() call),
# includes it with one line:
#
#   include(/usr/share/kvtools/DoverLibraries.cmake)
#
# dover is the one in the bin folder of this file's installation, else the
# first in PATH; KV_DOVER set beforehand (on the cmake command line, for
# instance) names another. It becomes CMAKE_AR, and the rule that makes a
# static library of C, CXX or ASM objects runs the script with it: with
# the objects on the command line, or in the response file that Ninja and
# the makefiles pass where the list is long. There is no ranlib step: dover
# writes the symbol index itself.

find_program(KV_DOVER dover HINTS "${CMAKE_CURRENT_LIST_DIR}/../../bin" NO_CMAKE_FIND_ROOT_PATH REQUIRED)
# After project(), CMAKE_AR is also a variable of the directory, the archiver
# that CMake found, which hides the cache entry.
set(CMAKE_AR "${KV_DOVER}" CACHE FILEPATH "The archiver: dover" FORCE)
set(CMAKE_AR "${KV_DOVER}")
# The projects that CMake builds to try the compilers read a toolchain file
# too, and find this dover.
list(APPEND CMAKE_TRY_COMPILE_PLATFORM_VARIABLES KV_DOVER)

foreach(kv_language C CXX ASM)
  set(CMAKE_${kv_language}_CREATE_STATIC_LIBRARY
    "\"${CMAKE_COMMAND}\" -P \"${CMAKE_CURRENT_LIST_DIR}/dover_library.cmake\" \"${KV_DOVER}\" <TARGET> <OBJECTS>")
  # The rules that CMake would use in its place, which let ar append to a
  # library in pieces of its own choosing.
  set(CMAKE_${kv_language}_ARCHIVE_CREATE "")
  set(CMAKE_${kv_language}_ARCHIVE_APPEND "")
  set(CMAKE_${kv_language}_ARCHIVE_FINISH "")
endforeach()
unset(kv_language)
