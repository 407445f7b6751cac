# Generated sources compiled into the program: the setup catalog's files and
# the release catalog, turned into C++ constants at build time from the
# sources in tolo-setup-system/embedded/. Any byte of a catalog file survives
# the trip: every byte is written as a hexadecimal escape.
set(TOLO_EMBEDDED_DIR ${CMAKE_SOURCE_DIR}/tolo-setup-system/embedded)
include(${CMAKE_SOURCE_DIR}/cmake/embedded-files.cmake)

set(embedded_inputs ${TOLO_EMBEDDED_DIR}/releases.txt
  ${CMAKE_SOURCE_DIR}/cmake/embedded-files.cmake
  ${CMAKE_SOURCE_DIR}/cmake/embed-catalogs.cmake)
foreach(file IN LISTS TOLO_SETUP_CATALOG_FILES)
  list(APPEND embedded_inputs ${TOLO_EMBEDDED_DIR}/setup-catalog/${file})
endforeach()

file(MAKE_DIRECTORY ${CMAKE_BINARY_DIR}/generated)
set(embedded_output ${CMAKE_BINARY_DIR}/generated/embedded_catalogs.cpp)
add_custom_command(
  OUTPUT ${embedded_output}
  COMMAND ${CMAKE_COMMAND} -DEMBEDDED_DIR=${TOLO_EMBEDDED_DIR} -DOUTPUT=${embedded_output}
          -P ${CMAKE_SOURCE_DIR}/cmake/embed-catalogs.cmake
  DEPENDS ${embedded_inputs}
  COMMENT "Compiling the embedded catalogs"
  VERBATIM)
set(TOLO_GENERATED_SOURCES ${embedded_output})
