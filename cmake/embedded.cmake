# Generated sources compiled into the program (embedded catalogs).
set(TOLO_GENERATED_SOURCES)
file(MAKE_DIRECTORY ${CMAKE_BINARY_DIR}/generated)
