# Third-party libraries: libgcrypt, zlib, nlohmann/json and GoogleTest, for both builds.
if(WIN32)
  find_library(GCRYPT_LIB NAMES libgcrypt.a REQUIRED)
  find_library(GPGERROR_LIB NAMES libgpg-error.a REQUIRED)
  find_library(Z_LIB NAMES libz.a REQUIRED)
  add_library(tarnok_gcrypt INTERFACE)
  # After the libraries, so that what they call in ws2_32, advapi32 and (for libgcrypt's
  # entropy poll) user32 is delay-loaded too, not taken from the default import libraries.
  target_link_libraries(tarnok_gcrypt INTERFACE ${GCRYPT_LIB} ${GPGERROR_LIB}
    tarnok_delayed_ws2_32 tarnok_delayed_advapi32 tarnok_delayed_user32)
  add_library(tarnok_zlib INTERFACE)
  target_link_libraries(tarnok_zlib INTERFACE ${Z_LIB})
else()
  find_library(GCRYPT_LIB NAMES gcrypt REQUIRED)
  find_library(GPGERROR_LIB NAMES gpg-error REQUIRED)
  find_package(ZLIB REQUIRED)
  add_library(tarnok_gcrypt INTERFACE)
  target_link_libraries(tarnok_gcrypt INTERFACE ${GCRYPT_LIB} ${GPGERROR_LIB})
  add_library(tarnok_zlib INTERFACE)
  target_link_libraries(tarnok_zlib INTERFACE ZLIB::ZLIB)
endif()

# nlohmann/json is header-only; the cross build must see its headers and nothing else of the
# host's include folder, so both builds use a build-tree folder holding just a link to them.
set(TARNOK_JSON_INCLUDE ${CMAKE_BINARY_DIR}/json-include)
file(MAKE_DIRECTORY ${TARNOK_JSON_INCLUDE})
if(NOT EXISTS ${TARNOK_JSON_INCLUDE}/nlohmann)
  file(CREATE_LINK /usr/include/nlohmann ${TARNOK_JSON_INCLUDE}/nlohmann SYMBOLIC)
endif()
add_library(tarnok_json INTERFACE)
target_include_directories(tarnok_json SYSTEM INTERFACE ${TARNOK_JSON_INCLUDE})

if(BUILD_TESTING OR NOT DEFINED BUILD_TESTING)
  if(WIN32)
    set(gtest_force_shared_crt ON CACHE BOOL "" FORCE)
    set(INSTALL_GTEST OFF CACHE BOOL "" FORCE)
    add_subdirectory(/usr/src/googletest ${CMAKE_BINARY_DIR}/googletest EXCLUDE_FROM_ALL SYSTEM)
  else()
    find_package(GTest REQUIRED)
  endif()
endif()
