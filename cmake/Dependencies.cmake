# Every dependency comes from a Debian package installed by scripts/setup.
find_package(Threads REQUIRED)
find_package(PkgConfig REQUIRED)
find_package(nlohmann_json 3.10 REQUIRED)

pkg_check_modules(VELMORA_OPENBLAS REQUIRED IMPORTED_TARGET openblas)
pkg_check_modules(VELMORA_FFTW REQUIRED IMPORTED_TARGET fftw3f fftw3)
pkg_check_modules(VELMORA_FFMPEG REQUIRED IMPORTED_TARGET libavformat libavcodec libswresample libavutil)
pkg_check_modules(VELMORA_ICU REQUIRED IMPORTED_TARGET icu-uc icu-i18n)
pkg_check_modules(VELMORA_CURL REQUIRED IMPORTED_TARGET libcurl)

# The text normaliser: zlib for its gzip members; OpenFst (no pkg-config file)
# for the generator that makes its grammars at build time.
find_package(ZLIB REQUIRED)
find_library(VELMORA_FST_LIBRARY fst REQUIRED)
find_path(VELMORA_FST_INCLUDE fst/fstlib.h REQUIRED)
add_library(Velmora::fst UNKNOWN IMPORTED)
set_target_properties(Velmora::fst PROPERTIES IMPORTED_LOCATION "${VELMORA_FST_LIBRARY}"
  INTERFACE_INCLUDE_DIRECTORIES "${VELMORA_FST_INCLUDE}" INTERFACE_LINK_LIBRARIES "${CMAKE_DL_LIBS}")

add_library(Velmora::openblas ALIAS PkgConfig::VELMORA_OPENBLAS)
add_library(Velmora::fftw ALIAS PkgConfig::VELMORA_FFTW)
add_library(Velmora::ffmpeg ALIAS PkgConfig::VELMORA_FFMPEG)
add_library(Velmora::icu ALIAS PkgConfig::VELMORA_ICU)
add_library(Velmora::curl ALIAS PkgConfig::VELMORA_CURL)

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
