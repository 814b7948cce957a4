# Shared compile options and the helpers that turn a folder into a target.

add_library(velmora_warnings INTERFACE)
target_compile_options(velmora_warnings INTERFACE
  -Wall -Wextra
  # Float arithmetic is pinned: no contraction into fused multiply-add behind our back.
  -ffp-contract=off
  $<$<BOOL:${VELMORA_WERROR}>:-Werror>)

# velmora_add_library(NAME DIRECTORY dir LINK libs...)
# A static library of every .cpp below DIRECTORY; include paths are rooted at
# the source tree, so code includes "platform/foundation/Error.hpp".
function(velmora_add_library name)
  cmake_parse_arguments(ARG "" "DIRECTORY" "LINK;EXCLUDE" ${ARGN})
  file(GLOB_RECURSE sources CONFIGURE_DEPENDS "${CMAKE_SOURCE_DIR}/${ARG_DIRECTORY}/*.cpp")
  foreach(excluded ${ARG_EXCLUDE})
    list(REMOVE_ITEM sources "${CMAKE_SOURCE_DIR}/${excluded}")
  endforeach()
  if(NOT sources)
    # An empty library still exists so that dependants link.
    set(sources "${CMAKE_SOURCE_DIR}/cmake/empty.cpp")
  endif()
  add_library(${name} STATIC ${sources})
  target_include_directories(${name} PUBLIC "${CMAKE_SOURCE_DIR}")
  target_link_libraries(${name} PUBLIC ${ARG_LINK} PRIVATE velmora_warnings)
endfunction()
