include(GoogleTest)

# tarnok_test(name SOURCES a.cpp b.cpp LIBS x y): one GoogleTest executable per subsystem.
# Windows executables run under Wine through the cross-compiling emulator.
function(tarnok_test name)
  cmake_parse_arguments(T "" "" "SOURCES;LIBS;PROPERTIES" ${ARGN})
  add_executable(${name} ${T_SOURCES})
  if(WIN32)
    target_link_libraries(${name} PRIVATE ${T_LIBS} gtest gmock gtest_main)
    target_link_options(${name} PRIVATE -mconsole)
  else()
    target_link_libraries(${name} PRIVATE ${T_LIBS} GTest::gtest GTest::gmock GTest::gtest_main)
  endif()
  gtest_discover_tests(${name} DISCOVERY_MODE PRE_TEST DISCOVERY_TIMEOUT 120
    PROPERTIES ENVIRONMENT "TARNOK_SOURCE_DIR=${PROJECT_SOURCE_DIR};TARNOK_BINARY_DIR=${PROJECT_BINARY_DIR}"
    ${T_PROPERTIES})
endfunction()
