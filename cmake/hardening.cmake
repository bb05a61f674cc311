# SPDX-License-Identifier: Apache-2.0
# The hardening that distributions build their packages with, for every
# target of an ELF build, each flag only where the compiler and linker take
# it: checked string and memory calls (_FORTIFY_SOURCE, which needs an
# optimised build), a guard on stack buffers and probes of large stack
# frames, control-flow protection on x86-64, position-independent
# executables, and a relocation table made read-only after start-up with
# every symbol bound at once.
#
# Sanitizer and fuzzing builds are left as they are: their runtimes do the
# checking there. Windows builds are left as they are too: the PE linker
# has its own defaults and takes none of the ELF options.
#
# KV_STATIC_LINK is the option that links a program statically: -static-pie
# where the build is hardened and the linker can, else -static. KV_HARDENING
# names what a program of the build shows of it: "pie", "relro-now" and
# "fortify" (the install tests check them with readelf).

include(CheckCXXCompilerFlag)
include(CheckLinkerFlag)
include(CheckPIESupported)

option(KV_HARDEN "Build with the hardening flags of distributions" ON)
set(KV_STATIC_LINK -static)
set(KV_HARDENING)

if(NOT KV_HARDEN OR KV_SANITIZE OR WIN32)
  return()
endif()

# _FORTIFY_SOURCE only takes effect in an optimised build, and glibc warns
# when it is defined without optimisation: the configurations whose flags
# end with an -O other than -O0 get it. Flags that already define or undefine
# it (as a distribution's may) are left to decide; otherwise a definition
# built into the compiler is replaced, since defining it twice is warned of.
function(kv_fortify)
  if(CMAKE_CXX_FLAGS MATCHES "_FORTIFY_SOURCE")
    return()
  endif()
  get_property(multi_config GLOBAL PROPERTY GENERATOR_IS_MULTI_CONFIG)
  if(multi_config)
    set(configs ${CMAKE_CONFIGURATION_TYPES})
  else()
    set(configs "${CMAKE_BUILD_TYPE}")
  endif()
  set(optimised)
  foreach(config IN LISTS configs)
    string(TOUPPER "${config}" upper)
    string(REGEX MATCHALL "(^| )-O[^ ]*" levels "${CMAKE_CXX_FLAGS} ${CMAKE_CXX_FLAGS_${upper}}")
    if(levels)
      list(GET levels -1 last)
      if(NOT last MATCHES "-O0$")
        list(APPEND optimised "${config}")
      endif()
    endif()
  endforeach()
  set(fortify -U_FORTIFY_SOURCE -D_FORTIFY_SOURCE=3)
  if(NOT optimised)
    return()
  elseif(multi_config)
    list(JOIN optimised "," optimised)
    add_compile_options("$<$<CONFIG:${optimised}>:${fortify}>")
  else()
    add_compile_options(${fortify})
  endif()
  set(KV_HARDENING ${KV_HARDENING} fortify PARENT_SCOPE)
endfunction()
kv_fortify()

set(kv_compile_flags -fstack-protector-strong -fstack-clash-protection)
if(CMAKE_SYSTEM_PROCESSOR MATCHES "^(x86_64|AMD64|amd64)$")
  list(APPEND kv_compile_flags -fcf-protection)
endif()
foreach(flag IN LISTS kv_compile_flags)
  string(MAKE_C_IDENTIFIER "KV_HAS${flag}" has_flag)
  check_cxx_compiler_flag(${flag} ${has_flag})
  if(${has_flag})
    add_compile_options(${flag})
  endif()
endforeach()

# Position-independent executables. Everything is compiled as for one, the
# library included (-fPIE, as distributions compile static libraries): the
# -fPIC that CMAKE_POSITION_INDEPENDENT_CODE would give the library makes
# its exported functions interposable, which keeps the compiler from
# inlining calls to them inside the library.
check_pie_supported(LANGUAGES CXX)
if(CMAKE_CXX_LINK_PIE_SUPPORTED)
  add_compile_options(${CMAKE_CXX_COMPILE_OPTIONS_PIE})
  add_link_options("$<$<STREQUAL:$<TARGET_PROPERTY:TYPE>,EXECUTABLE>:${CMAKE_CXX_LINK_OPTIONS_PIE}>")
  list(APPEND KV_HARDENING pie)
  check_linker_flag(CXX -static-pie KV_HAS_STATIC_PIE)
  if(KV_HAS_STATIC_PIE)
    set(KV_STATIC_LINK -static-pie)
  endif()
endif()

check_linker_flag(CXX "LINKER:-z,relro,-z,now" KV_HAS_RELRO_NOW)
if(KV_HAS_RELRO_NOW)
  add_link_options("LINKER:-z,relro,-z,now")
  list(APPEND KV_HARDENING relro-now)
endif()
