# Installation. `cmake --install build --prefix <dir>` gives:
#   bin/VelmoraParakeetBridge
#   lib/       the libraries (static, or versioned shared objects with BUILD_SHARED_LIBS)
#   include/   their headers, in the source tree's folders (platform/, Ostrelline/, VelmoraCore/,
#              fastcluster/fastcluster.h, fst_text_normalizer/fst_text_normalizer.h)
#   lib/cmake/Ostrelline/   the CMake package: find_package(Ostrelline CONFIG) gives
#              Ostrelline::Ostrelline (the speech runtime, every area), Ostrelline::<Area>,
#              Ostrelline::platform, Ostrelline::fastcluster, Ostrelline::fst_text_normalizer and
#              Velmora::Core
#   lib/pkgconfig/          ostrelline.pc, velmora-core.pc, fst_text_normalizer.pc
#   share/ostrelline/resources/   the data files the runtime loads
# Components: bridge, libraries, headers, resources; cpack -G DEB makes one
# Debian package of each group (the bridge; the libraries with their data files;
# the headers).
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

install(TARGETS platform fastcluster fst_text_normalizer ${velmora_area_targets} Ostrelline VelmoraCore
  EXPORT OstrellineTargets
  ARCHIVE DESTINATION "${CMAKE_INSTALL_LIBDIR}" COMPONENT libraries
  LIBRARY DESTINATION "${CMAKE_INSTALL_LIBDIR}" COMPONENT libraries NAMELINK_COMPONENT libraries
  PUBLIC_HEADER DESTINATION "${CMAKE_INSTALL_INCLUDEDIR}/fst_text_normalizer" COMPONENT headers)
install(TARGETS VelmoraParakeetBridge RUNTIME DESTINATION "${CMAKE_INSTALL_BINDIR}" COMPONENT bridge)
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

# Debian packages: `cpack -G DEB` in the build directory. The libraries'
# package depends on the -dev packages of what they link (the `library` lines
# of scripts/packages), the headers' package on the libraries', and the
# bridge's on the shared libraries it was linked with (read by dpkg-shlibdeps).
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
set(CPACK_PACKAGE_DESCRIPTION_SUMMARY "Offline speech-to-text bridge and speech runtime")
set(CPACK_PACKAGE_VERSION "${PROJECT_VERSION}")
set(CPACK_PACKAGING_INSTALL_PREFIX "${CMAKE_INSTALL_PREFIX}")
set(CPACK_DEB_COMPONENT_INSTALL ON)
set(CPACK_DEBIAN_FILE_NAME DEB-DEFAULT)
set(CPACK_DEBIAN_PACKAGE_SECTION "sound")
set(CPACK_DEBIAN_ENABLE_COMPONENT_DEPENDS ON)
set(CPACK_COMPONENTS_GROUPING ONE_PER_GROUP)
set(CPACK_COMPONENTS_ALL bridge libraries resources headers)
set(CPACK_DEBIAN_BRIDGE_PACKAGE_NAME "velmora-parakeet-bridge")
set(CPACK_DEBIAN_BRIDGE_PACKAGE_SHLIBDEPS ON)
set(CPACK_DEBIAN_LIBRARIES_PACKAGE_NAME "libostrelline-dev")
set(CPACK_DEBIAN_LIBRARIES_PACKAGE_DEPENDS "${velmora_library_depends}")
set(CPACK_DEBIAN_HEADERS_PACKAGE_NAME "libostrelline-headers")
set(CPACK_DEBIAN_HEADERS_PACKAGE_DEPENDS "nlohmann-json3-dev")
include(CPack)
cpack_add_component_group(bridge DESCRIPTION "VelmoraParakeetBridge, the offline speech-to-text executable")
cpack_add_component_group(libraries DESCRIPTION "The Ostrelline, VelmoraCore and C-interface libraries with their CMake package, pkg-config files and data files")
cpack_add_component_group(headers DESCRIPTION "The libraries' headers")
cpack_add_component(bridge GROUP bridge)
cpack_add_component(libraries GROUP libraries)
cpack_add_component(resources GROUP libraries)
cpack_add_component(headers GROUP headers DEPENDS libraries)
