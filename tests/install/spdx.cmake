# SPDX-License-Identifier: Apache-2.0
# Every file of the source tree SOURCE_DIR that git tracks names its licence
# in its first line, or in its second after a "#!" line, but LICENSE itself
# and the files whose licence REUSE.toml gives (the strings of its `path`
# lists, where "*" stands for any name and "**" for any path).
if(NOT GIT OR NOT EXISTS ${SOURCE_DIR}/.git)
  message("SKIPPED: the source tree is not a git work tree")
  return()
endif()
execute_process(COMMAND ${GIT} -C ${SOURCE_DIR} -c core.quotePath=false ls-files
  OUTPUT_VARIABLE files COMMAND_ERROR_IS_FATAL ANY)
string(REPLACE "\n" ";" files "${files}")

file(READ ${SOURCE_DIR}/REUSE.toml reuse)
string(REGEX MATCHALL "\npath = \\[[^]]*\\]" lists "${reuse}")
string(REGEX MATCHALL "\"[^\"\n]+\"" patterns "${lists}")
set(exempt "^(LICENSE")
foreach(pattern IN LISTS patterns)
  string(REGEX REPLACE "^\"(.*)\"$" "\\1" pattern "${pattern}")
  string(REGEX REPLACE "([.+?()^$|[])" "\\\\\\1" pattern "${pattern}")
  string(REPLACE "**" "<any path>" pattern "${pattern}")
  string(REPLACE "*" "[^/]*" pattern "${pattern}")
  string(REPLACE "<any path>" ".*" pattern "${pattern}")
  string(APPEND exempt "|${pattern}")
endforeach()
string(APPEND exempt ")$")

set(missing)
foreach(path IN LISTS files)
  if(path STREQUAL "" OR path MATCHES "${exempt}" OR IS_SYMLINK ${SOURCE_DIR}/${path}
     OR NOT EXISTS ${SOURCE_DIR}/${path})
    continue()
  endif()
  file(READ ${SOURCE_DIR}/${path} head LIMIT 4096)
  if(NOT head MATCHES "^(#![^\n]*\n)?[^\n]*SPDX-License-Identifier: Apache-2\\.0")
    list(APPEND missing ${path})
  endif()
endforeach()
if(missing)
  list(JOIN missing "\n  " missing)
  message(FATAL_ERROR "files without the line \"SPDX-License-Identifier: Apache-2.0\" at their head:\n  ${missing}")
endif()
