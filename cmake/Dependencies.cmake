# System libraries, found once and exposed as imported targets so that a
# layer names what it uses: roz::ssl, roz::argon2, roz::xxhash, ...
find_package(PkgConfig REQUIRED)
find_package(OpenSSL 3 REQUIRED)
find_package(Threads REQUIRED)
find_package(GTest REQUIRED)

pkg_check_modules(ARGON2 REQUIRED IMPORTED_TARGET libargon2)
pkg_check_modules(XXHASH REQUIRED IMPORTED_TARGET libxxhash)
pkg_check_modules(RE2 REQUIRED IMPORTED_TARGET re2)
pkg_check_modules(ICU REQUIRED IMPORTED_TARGET icu-uc icu-i18n)
pkg_check_modules(CURL REQUIRED IMPORTED_TARGET libcurl)

add_library(roz::ssl INTERFACE IMPORTED)
target_link_libraries(roz::ssl INTERFACE OpenSSL::SSL OpenSSL::Crypto)
add_library(roz::argon2 ALIAS PkgConfig::ARGON2)
add_library(roz::xxhash ALIAS PkgConfig::XXHASH)
add_library(roz::re2 ALIAS PkgConfig::RE2)
add_library(roz::icu ALIAS PkgConfig::ICU)
add_library(roz::curl ALIAS PkgConfig::CURL)

find_library(CCTZ_LIBRARY cctz REQUIRED)
find_path(CCTZ_INCLUDE_DIR cctz/time_zone.h REQUIRED)
add_library(roz::cctz UNKNOWN IMPORTED)
set_target_properties(roz::cctz PROPERTIES IMPORTED_LOCATION ${CCTZ_LIBRARY}
  INTERFACE_INCLUDE_DIRECTORIES ${CCTZ_INCLUDE_DIR})

find_library(STEMMER_LIBRARY stemmer REQUIRED)
find_path(STEMMER_INCLUDE_DIR libstemmer.h REQUIRED)
add_library(roz::stemmer UNKNOWN IMPORTED)
set_target_properties(roz::stemmer PROPERTIES IMPORTED_LOCATION ${STEMMER_LIBRARY}
  INTERFACE_INCLUDE_DIRECTORIES ${STEMMER_INCLUDE_DIR})

find_path(BOOST_MP_INCLUDE_DIR boost/multiprecision/cpp_int.hpp REQUIRED)
add_library(roz::boost INTERFACE IMPORTED)
set_target_properties(roz::boost PROPERTIES INTERFACE_INCLUDE_DIRECTORIES ${BOOST_MP_INCLUDE_DIR})

if(ROZ_BUILD_PYTHON)
  set(Python3_EXECUTABLE /usr/bin/python3 CACHE FILEPATH "Debian's interpreter")
  find_package(Python3 3.11 EXACT REQUIRED COMPONENTS Interpreter Development.Module)
endif()
