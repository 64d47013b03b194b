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
  # The discovery flattens the property list, so a list value (two variables in
  # ENVIRONMENT) would swallow the properties after it: one variable, and it comes last.
  gtest_discover_tests(${name} DISCOVERY_MODE PRE_TEST DISCOVERY_TIMEOUT 120
    PROPERTIES ${T_PROPERTIES} ENVIRONMENT "TARNOK_SOURCE_DIR=${PROJECT_SOURCE_DIR}")
endfunction()
