# Installation. `cmake --install build --prefix <dir>` gives:
#   bin/VelmoraParakeetBridge, bin/VelmoraFetchModels
#   lib/       the libraries (static, or versioned shared objects with BUILD_SHARED_LIBS)
#   include/   their headers, in the source tree's folders (platform/, Ostrelline/, VelmoraCore/,
#              fastcluster/fastcluster.h, fst_text_normalizer/fst_text_normalizer.h)
#   lib/cmake/Ostrelline/   the CMake package: find_package(Ostrelline CONFIG) gives
#              Ostrelline::Ostrelline (the speech runtime, every area), Ostrelline::<Area>,
#              Ostrelline::platform, Ostrelline::fastcluster, Ostrelline::fst_text_normalizer and
#              Velmora::Core
#   lib/pkgconfig/          ostrelline.pc, velmora-core.pc, fst_text_normalizer.pc
#   share/ostrelline/resources/   the data files the runtime loads
# Components: bridge, runtime (the shared objects), libraries (static
# libraries, link names, CMake package, pkg-config files), resources, headers;
# cpack -G DEB makes one Debian package of each group (see the end).
include(CMakePackageConfigHelpers)

set(VELMORA_PACKAGE_DIR "${CMAKE_INSTALL_LIBDIR}/cmake/Ostrelline")

# The runtime's areas, lowest layer first, exported as Ostrelline::<Area>.
get_property(velmora_areas GLOBAL PROPERTY OSTRELLINE_AREAS)
set(velmora_area_targets "")
foreach(area IN LISTS velmora_areas)
  string(REPLACE "/" "_" name "${area}")
  list(APPEND velmora_area_targets "Ostrelline_${name}")
  set_target_properties("Ostrelline_${name}" PROPERTIES EXPORT_NAME "${name}")
endforeach()
set_target_properties(VelmoraCore PROPERTIES EXPORT_NAME Core)

set(velmora_installed_libraries platform fastcluster fst_text_normalizer ${velmora_area_targets} VelmoraCore)
install(TARGETS ${velmora_installed_libraries} Ostrelline
  EXPORT OstrellineTargets
  ARCHIVE DESTINATION "${CMAKE_INSTALL_LIBDIR}" COMPONENT libraries
  LIBRARY DESTINATION "${CMAKE_INSTALL_LIBDIR}" COMPONENT runtime NAMELINK_COMPONENT libraries
  PUBLIC_HEADER DESTINATION "${CMAKE_INSTALL_INCLUDEDIR}/fst_text_normalizer" COMPONENT headers)
install(TARGETS VelmoraParakeetBridge VelmoraFetchModels RUNTIME DESTINATION "${CMAKE_INSTALL_BINDIR}" COMPONENT bridge)
if(BUILD_SHARED_LIBS)
  # The bridge's own code, which only the executable links.
  install(TARGETS VelmoraBridge LIBRARY DESTINATION "${CMAKE_INSTALL_LIBDIR}" COMPONENT bridge NAMELINK_SKIP)
endif()

foreach(folder platform Ostrelline VelmoraCore)
  install(DIRECTORY "${CMAKE_SOURCE_DIR}/${folder}/" DESTINATION "${CMAKE_INSTALL_INCLUDEDIR}/${folder}"
    COMPONENT headers FILES_MATCHING PATTERN "*.hpp" PATTERN "*.h")
endforeach()
install(FILES "${CMAKE_SOURCE_DIR}/fastcluster/fastcluster.h" DESTINATION "${CMAKE_INSTALL_INCLUDEDIR}/fastcluster"
  COMPONENT headers)

# The CMake package.
install(EXPORT OstrellineTargets NAMESPACE Ostrelline:: DESTINATION "${VELMORA_PACKAGE_DIR}" COMPONENT libraries)
configure_package_config_file("${CMAKE_SOURCE_DIR}/cmake/OstrellineConfig.cmake.in"
  "${CMAKE_BINARY_DIR}/package/OstrellineConfig.cmake" INSTALL_DESTINATION "${VELMORA_PACKAGE_DIR}"
  PATH_VARS CMAKE_INSTALL_DATADIR)
write_basic_package_version_file("${CMAKE_BINARY_DIR}/package/OstrellineConfigVersion.cmake"
  COMPATIBILITY SameMajorVersion)
install(FILES "${CMAKE_BINARY_DIR}/package/OstrellineConfig.cmake"
  "${CMAKE_BINARY_DIR}/package/OstrellineConfigVersion.cmake" "${CMAKE_SOURCE_DIR}/cmake/LibraryDependencies.cmake"
  DESTINATION "${VELMORA_PACKAGE_DIR}" COMPONENT libraries)

# pkg-config files. Static libraries are named highest layer first, so that a
# single pass of the linker resolves them; what they link comes from the same
# modules the CMake package finds.
set(velmora_runtime_libraries "")
list(REVERSE velmora_area_targets)
foreach(target IN LISTS velmora_area_targets)
  string(APPEND velmora_runtime_libraries "-l${target} ")
endforeach()
string(APPEND velmora_runtime_libraries "-lfastcluster -lfst_text_normalizer -lplatform")
set(velmora_pkg_config_modules "")
foreach(prefix OPENBLAS FFTW FFMPEG ICU CURL)
  list(APPEND velmora_pkg_config_modules ${VELMORA_PKG_CONFIG_${prefix}})
endforeach()
list(APPEND velmora_pkg_config_modules nlohmann_json zlib)
list(JOIN velmora_pkg_config_modules " " velmora_pkg_config_requires)
# The files find the prefix from their own place, so the tree can move.
file(RELATIVE_PATH velmora_pc_prefix "/prefix/${CMAKE_INSTALL_LIBDIR}/pkgconfig" "/prefix")
# Static libraries need what they link on every link line; shared ones only
# when the consumer links statically.
function(velmora_pkg_config file libraries requires private)
  if(BUILD_SHARED_LIBS)
    set(pc_libs "Libs: -L\${libdir} ${libraries}\nLibs.private: ${private}")
    set(pc_requires "Requires.private: ${requires}")
  else()
    set(pc_libs "Libs: -L\${libdir} ${libraries} ${private}")
    set(pc_requires "Requires: ${requires}")
  endif()
  configure_file("${CMAKE_SOURCE_DIR}/cmake/pkgconfig/${file}.pc.in" "${CMAKE_BINARY_DIR}/package/${file}.pc" @ONLY)
  install(FILES "${CMAKE_BINARY_DIR}/package/${file}.pc" DESTINATION "${CMAKE_INSTALL_LIBDIR}/pkgconfig"
    COMPONENT libraries)
endfunction()
velmora_pkg_config(ostrelline "${velmora_runtime_libraries}" "${velmora_pkg_config_requires}"
  "-lstdc++ -lm -lpthread -ldl")
velmora_pkg_config(velmora-core "-lVelmoraCore -lplatform" "${velmora_pkg_config_requires}" "-lstdc++ -lm -lpthread -ldl")
velmora_pkg_config(fst_text_normalizer "-lfst_text_normalizer" "zlib" "-lstdc++ -lm -lpthread")

# Debian packages: `cpack -G DEB` in the build directory. They install under
# /usr whatever CMAKE_INSTALL_PREFIX says: /usr/local is the local
# administrator's, and the system's packages may not own its folders.
#   velmora-parakeet-bridge  the bridge; depends on the shared libraries it was
#                            linked with (read by dpkg-shlibdeps)
#   libostrelline1           with BUILD_SHARED_LIBS: the shared objects and the
#                            runtime's data files
#   libostrelline-dev        the static libraries (or the shared objects' link
#                            names), the CMake package, the pkg-config files (and,
#                            static, the data files); depends on the -dev packages
#                            of what the libraries link (the `library` lines of
#                            scripts/packages)
#   libostrelline-headers    the headers; depends on libostrelline-dev
file(STRINGS "${CMAKE_SOURCE_DIR}/scripts/packages" velmora_package_lines REGEX "^[^#]+[ \t]library")
set(velmora_library_packages "")
foreach(line IN LISTS velmora_package_lines)
  string(REGEX MATCH "^[^ \t]+" package "${line}")
  list(APPEND velmora_library_packages "${package}")
endforeach()
list(JOIN velmora_library_packages ", " velmora_library_depends)

set(CPACK_PACKAGE_NAME "velmora")
set(CPACK_PACKAGE_VENDOR "Velmora")
set(CPACK_PACKAGE_CONTACT "Velmora developers <developers@velmora.invalid>")
set(CPACK_PACKAGE_VERSION "${PROJECT_VERSION}")
set(CPACK_PACKAGING_INSTALL_PREFIX "${VELMORA_PACKAGING_PREFIX}")
set(CPACK_DEB_COMPONENT_INSTALL ON)
set(CPACK_DEBIAN_FILE_NAME DEB-DEFAULT)
set(CPACK_DEBIAN_PACKAGE_SECTION "sound")
set(CPACK_DEBIAN_ENABLE_COMPONENT_DEPENDS ON)
set(CPACK_COMPONENTS_GROUPING ONE_PER_GROUP)
# Each package's description: its synopsis line, then the long description.
set(CPACK_DEBIAN_BRIDGE_PACKAGE_NAME "velmora-parakeet-bridge")
set(CPACK_DEBIAN_BRIDGE_PACKAGE_SHLIBDEPS ON)
set(CPACK_DEBIAN_BRIDGE_DESCRIPTION "Offline speech-to-text for a dictation application
 VelmoraParakeetBridge transcribes audio files and 16 kHz PCM with a Parakeet
 speech recogniser on the CPU, answering in JSON lines on standard output.
 It never downloads: VelmoraFetchModels, run by the user, fetches a
 variant's compiled model directories from the model hub into its place.")
set(CPACK_DEBIAN_LIBRARIES_PACKAGE_NAME "libostrelline-dev")
set(CPACK_DEBIAN_LIBRARIES_PACKAGE_SECTION "libdevel")
set(CPACK_DEBIAN_LIBRARIES_PACKAGE_DEPENDS "${velmora_library_depends}")
set(CPACK_DEBIAN_HEADERS_PACKAGE_NAME "libostrelline-headers")
set(CPACK_DEBIAN_HEADERS_PACKAGE_SECTION "libdevel")
set(CPACK_DEBIAN_HEADERS_PACKAGE_DEPENDS "nlohmann-json3-dev")
set(CPACK_DEBIAN_HEADERS_DESCRIPTION "Offline speech runtime (headers)
 The C++20 headers of the Ostrelline speech runtime, the model runtime, the
 VelmoraCore dictation core and the C headers of the text normaliser and the
 centroid linkage, below /usr/include.")
set(CPACK_DEBIAN_RUNTIME_PACKAGE_NAME "libostrelline1")
set(CPACK_DEBIAN_RUNTIME_PACKAGE_SECTION "libs")
set(CPACK_DEBIAN_RUNTIME_PACKAGE_SHLIBDEPS ON)
set(CPACK_DEBIAN_RUNTIME_DESCRIPTION "Offline speech runtime (shared libraries)
 The shared objects of the Ostrelline speech runtime (recognition, voice
 activity, diarization, text normalisation, speech synthesis, the model hub
 cache), its CPU model runtime, the VelmoraCore dictation core and the C
 interfaces of the text normaliser and the centroid linkage, with the data
 files the runtime loads.")
if(BUILD_SHARED_LIBS)
  set(velmora_data_group runtime)
  set(CPACK_COMPONENTS_ALL bridge runtime libraries resources headers)
  set(CPACK_DEBIAN_PACKAGE_GENERATE_SHLIBS ON)
  # The packages' own shared objects lie in other packages than the programs
  # that link them: dpkg-shlibdeps reads them in the build tree.
  set(CPACK_DEBIAN_PACKAGE_SHLIBDEPS_PRIVATE_DIRS "")
  foreach(target IN LISTS velmora_installed_libraries ITEMS VelmoraBridge)
    get_target_property(directory ${target} BINARY_DIR)
    list(APPEND CPACK_DEBIAN_PACKAGE_SHLIBDEPS_PRIVATE_DIRS "${directory}")
  endforeach()
  list(REMOVE_DUPLICATES CPACK_DEBIAN_PACKAGE_SHLIBDEPS_PRIVATE_DIRS)
  # The linker cache is brought up to date by dpkg's "ldconfig" trigger, not by
  # maintainer scripts: a package with a postrm stays behind ("rc") after
  # apt-get remove. Control files named postinst and postrm that do not exist
  # keep CPack from writing its own ldconfig scripts; it skips them.
  file(WRITE "${CMAKE_BINARY_DIR}/package/control/triggers" "activate-noawait ldconfig\n")
  set(velmora_ldconfig_control "${CMAKE_BINARY_DIR}/package/control/triggers"
    "${CMAKE_BINARY_DIR}/package/control/none/postinst" "${CMAKE_BINARY_DIR}/package/control/none/postrm")
  set(CPACK_DEBIAN_RUNTIME_PACKAGE_CONTROL_EXTRA "${velmora_ldconfig_control}")
  set(CPACK_DEBIAN_BRIDGE_PACKAGE_CONTROL_EXTRA "${velmora_ldconfig_control}")
  set(CPACK_DEBIAN_LIBRARIES_DESCRIPTION "Offline speech runtime (development files)
 The link names of the shared libraries of libostrelline1, the CMake package
 (find_package(Ostrelline)) and the pkg-config files ostrelline,
 velmora-core and fst_text_normalizer.")
else()
  set(velmora_data_group libraries)
  set(CPACK_COMPONENTS_ALL bridge libraries resources headers)
  set(CPACK_DEBIAN_LIBRARIES_DESCRIPTION "Offline speech runtime (static libraries)
 The static libraries of the Ostrelline speech runtime, its CPU model runtime,
 the VelmoraCore dictation core and the C interfaces of the text normaliser
 and the centroid linkage, with the CMake package (find_package(Ostrelline)),
 the pkg-config files ostrelline, velmora-core and fst_text_normalizer and the
 data files the runtime loads.")
endif()
include(CPack)
# The shared objects are what the bridge and the link names need.
set(velmora_runtime_depends "")
if(BUILD_SHARED_LIBS)
  cpack_add_component_group(runtime)
  cpack_add_component(runtime GROUP runtime)
  set(velmora_runtime_depends DEPENDS runtime)
endif()
cpack_add_component_group(bridge)
cpack_add_component_group(libraries)
cpack_add_component_group(headers)
cpack_add_component(bridge GROUP bridge ${velmora_runtime_depends})
cpack_add_component(libraries GROUP libraries ${velmora_runtime_depends})
cpack_add_component(resources GROUP ${velmora_data_group})
cpack_add_component(headers GROUP headers DEPENDS libraries)
