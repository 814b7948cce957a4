# Every dependency comes from a Debian package installed by scripts/setup.
include(${CMAKE_CURRENT_LIST_DIR}/LibraryDependencies.cmake)

# The text normaliser's generator, which makes its grammars at build time:
# OpenFst (no pkg-config file).
find_library(VELMORA_FST_LIBRARY fst REQUIRED)
find_path(VELMORA_FST_INCLUDE fst/fstlib.h REQUIRED)
add_library(Velmora::fst UNKNOWN IMPORTED)
set_target_properties(Velmora::fst PROPERTIES IMPORTED_LOCATION "${VELMORA_FST_LIBRARY}"
  INTERFACE_INCLUDE_DIRECTORIES "${VELMORA_FST_INCLUDE}" INTERFACE_LINK_LIBRARIES "${CMAKE_DL_LIBS}")

if(VELMORA_BUILD_TESTS)
  find_package(GTest REQUIRED)
  # Debian ships cpp-httplib compiled, with its feature macros in the pkg-config
  # flags (they change the library's types, so every user must see them).
  pkg_check_modules(VELMORA_HTTPLIB REQUIRED IMPORTED_TARGET cpp-httplib)
  add_library(httplib::httplib ALIAS PkgConfig::VELMORA_HTTPLIB)
endif()

if(VELMORA_BUILD_BENCH)
  find_package(benchmark REQUIRED)
endif()
