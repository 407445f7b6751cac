# A start of the program is mostly the loader's work: mapping a dozen shared
# libraries and applying their relocations and symbol lookups, the larger
# part for libcrypto, ICU and the C++ runtime. Where the system ships static
# archives, an optimised build links them into the executable instead, fmt
# is taken header-only (no archive of it is shipped), and the executable is
# linked whole and at a fixed address, the C library included, so there is
# no loader at all. The linker warns that a few functions of the C library
# it pulls in (name lookups for sockets, loading modules) need the shared
# library at run time; nothing here calls them. Sanitized builds, which the
# tests start thousands of times, link the same archives and the sanitizer
# runtimes statically too (half the cost of a start went to the loader's
# relocations of the shared ones), but keep the C library and fmt shared:
# the sanitizers need the one, and fmt header-only would be compiled into
# every source.

function(tolo_use_static_archive target archive)
  string(MAKE_C_IDENTIFIER "TOLO_STATIC_${archive}" variable)
  find_library(${variable} NAMES ${archive})
  if(NOT ${variable})
    message(STATUS "${archive} not found: ${target} stays shared")
    set(TOLO_ALL_STATIC OFF PARENT_SCOPE)
    return()
  endif()
  foreach(property IMPORTED_LOCATION IMPORTED_LOCATION_RELEASE IMPORTED_LOCATION_DEBUG
                   IMPORTED_LOCATION_RELWITHDEBINFO IMPORTED_LOCATION_MINSIZEREL)
    get_target_property(current ${target} ${property})
    if(current OR property STREQUAL "IMPORTED_LOCATION")
      set_target_properties(${target} PROPERTIES ${property} "${${variable}}")
    endif()
  endforeach()
  set_property(TARGET ${target} APPEND PROPERTY INTERFACE_LINK_LIBRARIES ${ARGN})
endfunction()

find_package(Threads REQUIRED)
set(TOLO_ALL_STATIC ON)
# ICU's data package (libicudata) is left out: platform/unicode.cpp defines
# an empty one in its place, since no call of the program reads it.
tolo_use_static_archive(ICU::uc libicuuc.a ${CMAKE_DL_LIBS} Threads::Threads)
tolo_use_static_archive(OpenSSL::Crypto libcrypto.a ${CMAKE_DL_LIBS} Threads::Threads)
tolo_use_static_archive(ZLIB::ZLIB libz.a)
tolo_use_static_archive(SQLite::SQLite3 libsqlite3.a m ${CMAKE_DL_LIBS} Threads::Threads)
if(TOLO_SANITIZE)
  add_link_options(-static-libasan -static-libubsan)
  return()
endif()
set(TOLO_FMT fmt::fmt-header-only)
find_library(TOLO_STATIC_libc_a NAMES libc.a)
if(TOLO_ALL_STATIC AND TOLO_STATIC_libc_a)
  set(TOLO_EXECUTABLE_LINK_OPTIONS -static -no-pie)
else()
  set(TOLO_EXECUTABLE_LINK_OPTIONS -static-libstdc++ -static-libgcc -no-pie)
endif()
