# The Debian libraries the project's libraries link (the `library` lines of
# scripts/packages install them). The build includes this file, and so does
# the installed CMake package, where velmora_find_dependency is find_dependency.
if(NOT COMMAND velmora_find_dependency)
  macro(velmora_find_dependency)
    find_package(${ARGV} REQUIRED)
  endmacro()
endif()

velmora_find_dependency(Threads)
velmora_find_dependency(PkgConfig)
velmora_find_dependency(nlohmann_json 3.10)
velmora_find_dependency(ZLIB)

# The pkg-config modules, by the prefix of their imported target.
set(VELMORA_PKG_CONFIG_OPENBLAS openblas)
set(VELMORA_PKG_CONFIG_FFTW fftw3f fftw3)
set(VELMORA_PKG_CONFIG_FFMPEG libavformat libavcodec libswresample libavutil)
set(VELMORA_PKG_CONFIG_ICU icu-uc icu-i18n)
set(VELMORA_PKG_CONFIG_CURL libcurl)
foreach(prefix OPENBLAS FFTW FFMPEG ICU CURL)
  if(NOT TARGET PkgConfig::VELMORA_${prefix})
    pkg_check_modules(VELMORA_${prefix} REQUIRED IMPORTED_TARGET ${VELMORA_PKG_CONFIG_${prefix}})
  endif()
endforeach()
