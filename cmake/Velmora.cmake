# Shared compile options and the helpers that turn a folder into a target.

add_library(velmora_warnings INTERFACE)
target_compile_options(velmora_warnings INTERFACE
  -Wall -Wextra
  # Float arithmetic is pinned: no contraction into fused multiply-add behind our back.
  -ffp-contract=off
  $<$<BOOL:${VELMORA_WERROR}>:-Werror>)

# The top folders whose headers code includes by path ("platform/...").
set(VELMORA_TOP_FOLDERS Ostrelline VelmoraCore bridge platform fastcluster fst_text_normalizer tests bench fuzz)

# velmora_library_properties(NAME)
# What every library of the project shares: headers included by their path
# below the source tree (below include/ once installed), the warnings while it
# builds, and a version with an SONAME when it is a shared object.
function(velmora_library_properties name)
  target_include_directories(${name} PUBLIC "$<BUILD_INTERFACE:${CMAKE_SOURCE_DIR}>"
    "$<INSTALL_INTERFACE:${CMAKE_INSTALL_INCLUDEDIR}>")
  target_link_libraries(${name} PRIVATE $<BUILD_INTERFACE:velmora_warnings>)
  set_target_properties(${name} PROPERTIES VERSION ${PROJECT_VERSION} SOVERSION ${PROJECT_VERSION_MAJOR})
endfunction()

# velmora_build_tool(TARGET)
# An executable the build runs to make sources or data files: built without
# the flags' sanitizers when VELMORA_SANITIZE_BUILD_TOOLS is OFF.
function(velmora_build_tool target)
  if(NOT VELMORA_SANITIZE_BUILD_TOOLS)
    target_compile_options(${target} PRIVATE -fno-sanitize=all)
    target_link_options(${target} PRIVATE -fno-sanitize=all)
  endif()
endfunction()

# velmora_add_library(NAME DIRECTORY dir LINK libs... [EXCLUDE files...] [ALLOW prefixes...] [C_INTERFACE])
# A static library of every .cpp below DIRECTORY; include paths are rooted at
# the source tree, so code includes "platform/foundation/Error.hpp". With
# ALLOW, the build first checks that every project header the folder's files
# include starts with one of the prefixes (its own folder is always allowed).
# Its headers are C++20, which every user compiles with too (a usage
# requirement of the target, installed with it), unless C_INTERFACE says
# they are C.
function(velmora_add_library name)
  cmake_parse_arguments(ARG "C_INTERFACE" "DIRECTORY" "LINK;EXCLUDE;ALLOW" ${ARGN})
  file(GLOB_RECURSE sources CONFIGURE_DEPENDS "${CMAKE_SOURCE_DIR}/${ARG_DIRECTORY}/*.cpp")
  foreach(excluded ${ARG_EXCLUDE})
    list(REMOVE_ITEM sources "${CMAKE_SOURCE_DIR}/${excluded}")
  endforeach()
  if(NOT sources)
    # An empty library still exists so that dependants link.
    set(sources "${CMAKE_SOURCE_DIR}/cmake/empty.cpp")
  endif()
  add_library(${name} ${sources})
  velmora_library_properties(${name})
  target_link_libraries(${name} PUBLIC ${ARG_LINK})
  if(NOT ARG_C_INTERFACE)
    target_compile_features(${name} PUBLIC cxx_std_20)
  endif()
  if(ARG_ALLOW)
    velmora_check_includes(${name} "${ARG_DIRECTORY}" "${ARG_DIRECTORY}/" ${ARG_ALLOW})
  endif()
endfunction()

# velmora_check_includes(target directory allowed-prefixes...)
# Adds a build step to TARGET, run before its sources compile and again whenever
# a file below DIRECTORY changes, that fails on an include outside the prefixes.
function(velmora_check_includes target directory)
  file(GLOB_RECURSE files CONFIGURE_DEPENDS
    "${CMAKE_SOURCE_DIR}/${directory}/*.cpp" "${CMAKE_SOURCE_DIR}/${directory}/*.hpp"
    "${CMAKE_SOURCE_DIR}/${directory}/*.h")
  set(list "${CMAKE_BINARY_DIR}/include-checks/${target}.cmake")
  set(stamp "${CMAKE_BINARY_DIR}/include-checks/${target}.checked")
  set(content "set(NAME \"${directory}\")\nset(ROOT \"${CMAKE_SOURCE_DIR}\")\nset(STAMP \"${stamp}\")\n")
  string(APPEND content "set(ALLOWED \"${ARGN}\")\nset(TOPS \"${VELMORA_TOP_FOLDERS}\")\nset(FILES\n")
  foreach(file IN LISTS files)
    string(APPEND content "  \"${file}\"\n")
  endforeach()
  string(APPEND content ")\n")
  file(CONFIGURE OUTPUT "${list}" CONTENT "${content}")
  add_custom_command(OUTPUT "${stamp}"
    COMMAND "${CMAKE_COMMAND}" -DLIST=${list} -P "${CMAKE_SOURCE_DIR}/cmake/CheckIncludes.cmake"
    DEPENDS ${files} "${list}" "${CMAKE_SOURCE_DIR}/cmake/CheckIncludes.cmake"
    COMMENT "Checking the includes of ${directory}"
    VERBATIM)
  target_sources(${target} PRIVATE "${stamp}")
endfunction()

# The speech runtime's areas, declared lowest layer first by ostrelline_area();
# ostrelline_finish_areas() then makes the umbrella target.
set_property(GLOBAL PROPERTY OSTRELLINE_AREAS "")

# ostrelline_area(Area [LINK areas...] [LIBRARIES top-level libraries...])
# One static library, Ostrelline_<Area> (slashes become underscores), of the
# folder Ostrelline/<Area>. It links the areas it names, which must be declared
# before it, platform, and the top-level C-interface libraries it names
# (fastcluster); its files may include only headers of those areas (and of the
# areas they link), of those libraries, of its own folder and of platform/.
function(ostrelline_area area)
  cmake_parse_arguments(ARG "" "" "LINK;LIBRARIES" ${ARGN})
  get_property(declared GLOBAL PROPERTY OSTRELLINE_AREAS)
  foreach(other IN LISTS declared)
    if(area MATCHES "^${other}/" OR other MATCHES "^${area}/" OR area STREQUAL other)
      message(FATAL_ERROR "Ostrelline area ${area} overlaps the area ${other}: areas are disjoint folders.")
    endif()
  endforeach()
  if(NOT IS_DIRECTORY "${CMAKE_SOURCE_DIR}/Ostrelline/${area}")
    message(FATAL_ERROR "Ostrelline area ${area} is declared but Ostrelline/${area} does not exist.")
  endif()
  set(links platform)
  set(allowed "platform/")
  foreach(library IN LISTS ARG_LIBRARIES)
    list(APPEND links ${library})
    list(APPEND allowed "${library}/")
  endforeach()
  foreach(dependency IN LISTS ARG_LINK)
    if(NOT dependency IN_LIST declared)
      message(FATAL_ERROR
        "Ostrelline area ${area} links ${dependency}, which is not declared above it: "
        "an area links only the areas below it (declared earlier in Ostrelline/CMakeLists.txt).")
    endif()
    string(REPLACE "/" "_" dependencyTarget "Ostrelline_${dependency}")
    list(APPEND links ${dependencyTarget})
    get_property(below GLOBAL PROPERTY OSTRELLINE_AREA_USES_${dependencyTarget})
    list(APPEND allowed ${below})
  endforeach()
  list(REMOVE_DUPLICATES allowed)
  string(REPLACE "/" "_" target "Ostrelline_${area}")
  velmora_add_library(${target} DIRECTORY "Ostrelline/${area}" LINK ${links})
  velmora_check_includes(${target} "Ostrelline/${area}" "Ostrelline/${area}/" ${allowed})
  # What a dependant of this area may include: this area and all it may include.
  set_property(GLOBAL PROPERTY OSTRELLINE_AREA_USES_${target} "Ostrelline/${area}/" ${allowed})
  set_property(GLOBAL APPEND PROPERTY OSTRELLINE_AREAS ${area})
endfunction()

# ostrelline_finish_areas()
# Fails when a file below Ostrelline/ lies in no declared area (it would be
# built into no library), then makes `Ostrelline`, the library of every area.
function(ostrelline_finish_areas)
  get_property(declared GLOBAL PROPERTY OSTRELLINE_AREAS)
  file(GLOB_RECURSE files CONFIGURE_DEPENDS RELATIVE "${CMAKE_SOURCE_DIR}/Ostrelline"
    "${CMAKE_SOURCE_DIR}/Ostrelline/*")
  set(undeclared "")
  foreach(file IN LISTS files)
    if(file STREQUAL "CMakeLists.txt" OR file STREQUAL "README.md")
      continue()
    endif()
    set(covered FALSE)
    foreach(area IN LISTS declared)
      if(file MATCHES "^${area}/")
        set(covered TRUE)
        break()
      endif()
    endforeach()
    if(covered)
      continue()
    endif()
    # Name the folder to declare: the top folder, or its sub-folder when the
    # top folder only holds areas (as TTS/ does).
    string(REGEX MATCH "^[^/]+" folder "${file}")
    foreach(area IN LISTS declared)
      if(area MATCHES "^${folder}/" AND file MATCHES "^${folder}/[^/]+/")
        string(REGEX MATCH "^[^/]+/[^/]+" folder "${file}")
        break()
      endif()
    endforeach()
    list(APPEND undeclared "Ostrelline/${folder}")
  endforeach()
  if(undeclared)
    list(REMOVE_DUPLICATES undeclared)
    string(REPLACE ";" ", " shown "${undeclared}")
    message(FATAL_ERROR
      "Undeclared area folder: ${shown}. Its files would be built into no library; declare each "
      "folder in Ostrelline/CMakeLists.txt, below the areas it uses, as\n"
      "  ostrelline_area(<Area> LINK <the areas it uses>)")
  endif()
  add_library(Ostrelline INTERFACE)
  foreach(area IN LISTS declared)
    string(REPLACE "/" "_" target "Ostrelline_${area}")
    target_link_libraries(Ostrelline INTERFACE ${target})
  endforeach()
endfunction()
