# TarnokUpdater.exe: one static file of the window subsystem with its resources.
add_executable(TarnokUpdater WIN32 ${PROJECT_SOURCE_DIR}/src/main.cpp ${PROJECT_SOURCE_DIR}/src/win/dll_search.cpp
  ${TARNOK_RC})
target_link_libraries(TarnokUpdater PRIVATE tarnok_win tarnok_app)
# No link time in the PE header: the same commit and settings give the same bytes, so
# anyone can check a signed executable against the source.
target_link_options(TarnokUpdater PRIVATE -municode -mwindows -Wl,--no-insert-timestamp
  $<$<CONFIG:Release,MinSizeRel>:-s>)
set_target_properties(TarnokUpdater PROPERTIES RUNTIME_OUTPUT_DIRECTORY ${CMAKE_BINARY_DIR})
set_source_files_properties(${TARNOK_RC} PROPERTIES OBJECT_DEPENDS "${TARNOK_RC_DEPENDS}")

# Authenticode signing, when a shard gives its code-signing certificate and key.
set(TARNOK_SIGN_CERT "" CACHE FILEPATH "Code-signing certificate (PEM or DER) for TarnokUpdater.exe; empty: unsigned")
set(TARNOK_SIGN_KEY "" CACHE FILEPATH "Private key of the code-signing certificate")
set(TARNOK_SIGN_TIMESTAMP_URL "" CACHE STRING "RFC 3161 time-stamp server for the signature (optional)")
if(TARNOK_SIGN_CERT OR TARNOK_SIGN_KEY)
  if(NOT TARNOK_SIGN_CERT OR NOT TARNOK_SIGN_KEY)
    message(FATAL_ERROR "Signing needs both TARNOK_SIGN_CERT and TARNOK_SIGN_KEY.")
  endif()
  find_program(OSSLSIGNCODE osslsigncode REQUIRED)
  add_custom_command(TARGET TarnokUpdater POST_BUILD
    COMMAND ${CMAKE_COMMAND} -DEXE=$<TARGET_FILE:TarnokUpdater> -DCERT=${TARNOK_SIGN_CERT} -DKEY=${TARNOK_SIGN_KEY}
            -DTIMESTAMP_URL=${TARNOK_SIGN_TIMESTAMP_URL} -DOSSLSIGNCODE=${OSSLSIGNCODE}
            -P ${PROJECT_SOURCE_DIR}/cmake/sign-exe.cmake
    COMMENT "Signing TarnokUpdater.exe"
    VERBATIM)
endif()
